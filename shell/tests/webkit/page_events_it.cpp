// Events from the native side to the listeners of a page in a window of the shell: a burst from
// another thread reaches each listener once per event, in order, with its own payload; a listener
// that throws loses nothing; events keep their place among the other work queued for the main thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/shell_window.hpp"

using namespace korvel;

namespace {

// Listeners of the page: "burst" has one that records and throws now and then, registered first so
// that it runs first, and one that logs; "tick" has one that logs into the same log.
constexpr const char* kListen = R"(
  window.__log = [];
  window.__thrower = [];
  const log = e => window.__log.push(e.event + ' ' + JSON.stringify(e.payload));
  await window.__KORVEL__.event.listen('burst', e => {
    window.__thrower.push(e.payload.seq);
    if (e.payload.seq % 997 === 3) throw new Error('a failing listener');
  });
  await window.__KORVEL__.event.listen('burst', log);
  await window.__KORVEL__.event.listen('tick', log);
  return 'listening';
)";

class PageEvents : public ::testing::Test {
 protected:
  static inline std::optional<shell::App> app_;
  static inline WebKitWebView* view_ = nullptr;

  static void SetUpTestSuite() {
    if (shell::testing::window_tests_skipped() || !std::getenv("DISPLAY")) return;
    shell::Context ctx;
    auto authority = shell::AccessAuthority::resolve(
        shell::builtin_manifests(), {shell::Capability{"events", true, {"main"}, {"core:event:default"}}});
    if (!authority) return;
    ctx.authority = std::move(*authority);
    view_ = shell::testing::open_window(std::move(ctx), app_, "events");
  }

  void SetUp() override {
    if (shell::testing::window_tests_skipped()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    ASSERT_TRUE(app_ && view_) << "no window of the shell";
    // A fresh page, with no listeners.
    ASSERT_TRUE(shell::testing::load(view_, "korvel://localhost/index.html")) << "the page never finished loading";
    ASSERT_EQ(call(kListen), "listening");
  }

  static std::string call(const std::string& body) { return shell::testing::call(view_, body); }

  // The page's log once it holds `count` entries, as "<event> <payload>" lines.
  static std::vector<std::string> log_of(std::size_t count) {
    const std::string want = std::to_string(count);
    std::string have;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((have = call("return String(window.__log.length);")) != want) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the page logged " << have << " events of " << count;
        break;
      }
    }
    return strings(call("return JSON.stringify(window.__log);"));
  }

  static std::vector<std::string> strings(const std::string& json_array) {
    std::vector<std::string> out;
    auto v = json::read(json_array);
    if (!v || !v->is_array()) {
      ADD_FAILURE() << "not a JSON array: " << json_array.substr(0, 200);
      return out;
    }
    for (const auto& s : v->get_array()) out.push_back(s.is_string() ? std::string(s.get_string()) : json::to_text(s));
    return out;
  }
};

// A payload whose JSON.stringify in the page gives back the same text: quotes, backslashes, a line
// break, non-ASCII text and the line separator U+2028 that a script source must take as it is.
std::string payload_of(int seq) {
  return "{\"seq\":" + std::to_string(seq) + ",\"text\":\"say \\\"hi\\\" \\\\ then\\nnext \xC3\xA9 \xE2\x9C\x93 \xE2\x80\xA8 " +
         std::string(static_cast<std::size_t>(seq % 13), 'x') + "\"}";
}

TEST_F(PageEvents, ABurstFromAnotherThreadArrivesWholeAndInOrder) {
  constexpr int kEvents = 5000;
  std::vector<std::string> expected;
  std::vector<int> bursts;
  for (int i = 0; i < kEvents; ++i) {
    const char* name = i % 5 == 4 ? "tick" : "burst";
    expected.push_back(std::string(name) + " " + payload_of(i));
    if (i % 5 != 4) bursts.push_back(i);
  }
  std::thread sender([app = *app_] {
    for (int i = 0; i < kEvents; ++i) {
      app.emit(i % 5 == 4 ? "tick" : "burst", payload_of(i));
      if (i % 7 == 0) app.emit("unheard", "{\"seq\":-1}");  // no listener: reaches nobody
    }
  });
  const std::vector<std::string> log = log_of(expected.size());
  sender.join();
  ASSERT_EQ(log.size(), expected.size());
  for (std::size_t i = 0; i < log.size(); ++i) ASSERT_EQ(log[i], expected[i]) << "entry " << i;

  // The throwing listener saw every one of its events, and the logging listener after it saw each
  // event that it threw on.
  std::vector<int> thrower;
  for (const auto& s : strings(call("return JSON.stringify(window.__thrower);"))) thrower.push_back(std::stoi(s));
  EXPECT_EQ(thrower, bursts);
}

TEST_F(PageEvents, EventsKeepTheirPlaceAmongOtherMainThreadWork) {
  // Queued from the main thread before it runs any of it: event, other work touching the page, event.
  app_->emit("tick", payload_of(1));
  app_->emit("burst", payload_of(2));
  app_->post_main([] {
    constexpr std::string_view mark = "window.__log.push('other work')";
    webkit_web_view_evaluate_javascript(view_, mark.data(), static_cast<gssize>(mark.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
  app_->emit("tick", payload_of(3));
  const std::vector<std::string> expected = {"tick " + payload_of(1), "burst " + payload_of(2), "other work",
                                             "tick " + payload_of(3)};
  EXPECT_EQ(log_of(expected.size()), expected);
}

}  // namespace
