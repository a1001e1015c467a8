// The argument layer: how each argument kind is read and how its refusals read.
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "shell/ipc.hpp"

using namespace korvel::shell;

namespace {

// Builds a call of command "cmd" from JSON text that must parse to an object. Setting bytes marks
// the call as having a bytes payload.
Call call_with(const char* args_json, bool bytes = false) {
  Call c;
  c.command = "cmd";
  c.args = korvel::json::read(args_json).value().as_object();
  c.bytes_payload = bytes;
  return c;
}

// Every refusal reads "invalid args `<key>` for command `<command>`: " followed by a reason. The
// reason is either a missing key, or a wrong type or value that names the JSON kind (boolean,
// floating point, map, sequence, null, or a quoted string with its inner quotes escaped) and what
// was expected.
TEST(Args, RefusalTexts) {
  struct Case {
    const char* args;
    std::function<std::string(const Args&)> read;
    const char* expected;
  } cases[] = {
      {"{}", [](const Args& a) { return a.string("k").error().text; },
       "invalid args `k` for command `cmd`: command cmd missing required key k"},
      {R"({"k": true})", [](const Args& a) { return a.string("k").error().text; },
       "invalid args `k` for command `cmd`: invalid type: boolean `true`, expected a string"},
      {R"({"k": 1.5})", [](const Args& a) { return a.string("k").error().text; },
       "invalid args `k` for command `cmd`: invalid type: floating point `1.5`, expected a string"},
      {R"({"k": {}})", [](const Args& a) { return a.boolean("k").error().text; },
       "invalid args `k` for command `cmd`: invalid type: map, expected a boolean"},
      {R"({"k": "x\"y"})", [](const Args& a) { return a.uuid("k").error().text; },
       "invalid args `k` for command `cmd`: invalid value: string \"x\\\"y\", expected a formatted UUID string"},
      {R"({"k": null})", [](const Args& a) { return a.uuid("k").error().text; },
       "invalid args `k` for command `cmd`: invalid type: null, expected a formatted UUID string"},
      {R"({"k": 2.0})", [](const Args& a) { return a.optional_u64("k").error().text; },
       "invalid args `k` for command `cmd`: invalid type: floating point `2.0`, expected u64"},
      {R"({"k": []})", [](const Args& a) { return a.object("k", "struct SessionOpen").error().text; },
       "invalid args `k` for command `cmd`: invalid type: sequence, expected struct SessionOpen"},
      {R"({"k": "no"})", [](const Args& a) { return a.optional_boolean("k").error().text; },
       "invalid args `k` for command `cmd`: invalid type: string \"no\", expected a boolean"},
  };
  // A fresh Call and Args are built for each case, so no state carries over between cases.
  for (const auto& c : cases) {
    Call call = call_with(c.args);
    EXPECT_EQ(c.read(Args(call)), c.expected) << c.args;
  }
}

// A bytes payload has no keys, so every keyed read fails with the same text. This includes
// optional reads, which would otherwise give an empty optional for an absent key.
TEST(Args, BytesPayloadRefusesEveryKeyEvenOptionalOnes) {
  Call call = call_with("{}", true);
  Args a(call);
  const char* expected = "invalid args `k` for command `cmd`: command cmd expected a value for key k but the IPC call used a bytes payload";
  EXPECT_EQ(a.string("k").error().text, expected);
  EXPECT_EQ(a.optional_boolean("k").error().text, expected);
  EXPECT_EQ(a.value("k").error().text, expected);
}

// "u" is the largest u64, so optional_u64 accepts the full range. A null value and an absent key
// both read as an empty optional boolean.
TEST(Args, ValuesAndOptionals) {
  Call call = call_with(R"({"s": "", "b": false, "n": null, "u": 18446744073709551615, "v": null,
                            "id": "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", "simple": "6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b"})");
  Args a(call);
  EXPECT_EQ(a.string("s").value(), "");
  EXPECT_FALSE(a.boolean("b").value());
  EXPECT_FALSE(a.optional_boolean("n").value().has_value());
  EXPECT_FALSE(a.optional_boolean("absent").value().has_value());
  EXPECT_EQ(a.optional_u64("u").value(), std::optional<std::uint64_t>(18446744073709551615ull));
  EXPECT_TRUE(a.value("v").value().is_null());
  EXPECT_FALSE(a.value("absent"));  // a required JSON value may be null but not missing
  // Both the upper-case hyphenated form and the 32-digit form without hyphens parse, and uuid_text
  // writes them back lower-case and hyphenated.
  EXPECT_EQ(uuid_text(a.uuid("id").value()), "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  EXPECT_EQ(uuid_text(a.uuid("simple").value()), "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
}

TEST(Uuid, RejectsNearMisses) {
  // The near misses are: empty, one digit short, one digit long, a hyphen moved to the wrong
  // place, a non-hex digit, and a braced form.
  for (const char* t : {"", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4bb",
                        "6f1c2a3b4-d5e-4f60-8a7b-9c0d1e2f3a4b", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g",
                        "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}"}) {
    EXPECT_FALSE(parse_uuid(t)) << t;
  }
}

TEST(Reply, FirstSendWinsFromAnyThread) {
  std::vector<Outcome> got;
  std::mutex m;
  Reply r([&](Outcome o) { std::lock_guard l(m); got.push_back(std::move(o)); });
  std::vector<std::thread> ts;
  // Each thread captures its own copy of r, yet the callback runs once and the original reports
  // sent(). This shows that copies share one sent state.
  for (int i = 0; i < 8; ++i) ts.emplace_back([r, i] { r.send(Outcome::success(std::to_string(i))); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(r.sent());
  // failure_text encodes its text as a JSON string literal, escaping the inner quote.
  EXPECT_EQ(Outcome::failure_text("a\"b").json, "\"a\\\"b\"");
}

}  // namespace
