// Wiring across programs: the host opens a session whose fake CLI starts the real korvel-mcp from
// the MCP configuration it was given (the command, no arguments, the two environment variables),
// lists the tools and calls one; the call reaches the test relay, and its answer comes back through
// the sidecar into the fake CLI's output and out of the host as envelopes.
#include <gtest/gtest.h>

#include "support.hpp"

namespace korvel::host::testing {
namespace {

std::string scenario(const char* name) {
  return std::string(KORVEL_SOURCE_DIR) + "/cli-bridge/tests/fixtures/scenarios/" + name;
}

template <class T>
std::vector<T> bridge_events(const std::vector<Envelope>& es) {
  std::vector<T> out;
  for (const auto& e : es)
    if (auto* b = std::get_if<HostEvent::Bridge>(&e.event.value))
      if (auto* v = std::get_if<T>(&b->event)) out.push_back(*v);
  return out;
}

struct SidecarCase {
  Provider provider;
  const char* scenario;
};

class SidecarTest : public HostTest, public ::testing::WithParamInterface<SidecarCase> {};

TEST_P(SidecarTest, ToolCallTravelsThroughTheRealSidecar) {
  const auto& c = GetParam();
  ASSERT_TRUE(fs::exists(shim_path())) << "build the korvel-mcp target first";
  auto extra = env();
  extra.emplace_back(c.provider == Provider::Claude ? "FAKE_CLAUDE_SCENARIO" : "FAKE_CODEX_SCENARIO",
                     scenario(c.scenario));
  make_host(config(), extra);
  auto id = open_ok(c.provider);
  auto turn = send_ok(id, "call the tool");
  auto events = until_turn_done();
  auto all = events;
  for (auto& e : finish()) all.push_back(std::move(e));

  // The call reached the relay once, with the session's and the turn's identifiers.
  auto calls = relay_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].session_id, id);
  EXPECT_EQ(calls[0].turn_id, turn);
  EXPECT_EQ(calls[0].name, "echo");
  EXPECT_EQ(calls[0].arguments, R"({"text":"ping"})");
  EXPECT_EQ(calls[0].call_id.rfind("c-", 0), 0u) << calls[0].call_id;

  // The relay's answer came back into the CLI's output and out of the host.
  auto uses = bridge_events<event::ToolUse>(events);
  ASSERT_EQ(uses.size(), 1u);
  EXPECT_EQ(uses[0].name, "echo");
  EXPECT_EQ(uses[0].server, std::optional<std::string>("korvel"));
  auto results = bridge_events<event::ToolResult>(events);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].is_error);
  EXPECT_NE(results[0].output.find(R"({"echo":{"text":"ping"}})"), std::string::npos) << results[0].output;
  EXPECT_EQ(turn_done(events.back())->error, std::nullopt);
  if (c.provider == Provider::Claude) {
    // The init report lists what the sidecar's tools/list returned.
    auto inits = bridge_events<event::Init>(events);
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].tools, std::vector<std::string>{"mcp__korvel__echo"});
  }
  for (const auto& e : all) EXPECT_EQ(kind(e).rfind("violation", 0), std::string::npos) << kind(e);
  // TearDown: the sidecar ended with its session.
}

INSTANTIATE_TEST_SUITE_P(BothProviders, SidecarTest,
                         ::testing::Values(SidecarCase{Provider::Claude, "claude-sidecar.scenario"},
                                           SidecarCase{Provider::Codex, "codex-sidecar.scenario"}),
                         [](const auto& info) { return std::string(provider::key(info.param.provider)); });

}  // namespace
}  // namespace korvel::host::testing
