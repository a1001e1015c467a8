#include <gtest/gtest.h>

#include "locate/auth.hpp"
#include "testing/script_cli.hpp"

namespace {

using korvel::locate::auth::AuthState;
using korvel::locate::auth::classify_claude;
using korvel::testing::sample;

TEST(ClassifyClaude, Table) {
  struct Case {
    std::optional<int> exit_code;
    std::string out;
    AuthState want;
  };
  const Case cases[] = {
      {std::nullopt, R"({"loggedIn":true})", AuthState::Unknown},  // died by a signal
      {1, R"({"loggedIn":true})", AuthState::LoggedOut},           // the exit code wins
      {2, "garbage", AuthState::LoggedOut},
      {0, R"({"loggedIn":true})", AuthState::LoggedIn},
      {0, " \n\t{\"loggedIn\":false}\r\n ", AuthState::LoggedOut},
      {0, R"({"loggedIn":true} trailing)", AuthState::Unknown},
      {0, R"({"loggedIn":true}{"loggedIn":true})", AuthState::Unknown},
      {0, R"({"loggedIn":true,"loggedIn":true})", AuthState::Unknown},  // named twice
      {0, R"({"loggedIn":false,"loggedIn":true})", AuthState::Unknown},
      {0, R"({"loggedIn":"true"})", AuthState::Unknown},
      {0, R"({"loggedIn":1})", AuthState::Unknown},
      {0, R"({"loggedIn":null})", AuthState::Unknown},
      {0, R"({"loggedIn":{"x":true}})", AuthState::Unknown},
      {0, R"({"loggedIn":[true]})", AuthState::Unknown},
      {0, R"({"other":1})", AuthState::Unknown},  // missing
      {0, R"({})", AuthState::Unknown},
      {0, R"([{"loggedIn":true}])", AuthState::Unknown},  // no object at the top
      {0, R"(true)", AuthState::Unknown},
      {0, "", AuthState::Unknown},
      {0, R"({"loggedIn":true)", AuthState::Unknown},
      // Other members are skipped whatever they hold, duplicates and nesting included.
      {0, R"({"a":[1,{"loggedIn":"no"}],"b":{"loggedIn":false},"a":null,"loggedIn":true,"c":"x"})",
       AuthState::LoggedIn},
      {0, R"({"nested":{"loggedIn":true}})", AuthState::Unknown},
      {0, "{\"loggedIn\":true,\"name\":\"\xEF\xBF\xBD\"}", AuthState::LoggedIn},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_claude(c.exit_code, c.out), c.want) << c.exit_code.value_or(-1) << " " << c.out;
}

// The signed-in recording ends with the recorder's own "rc=0" line after the object.
std::string signed_in_object() {
  std::string text = sample("claude/auth-status-signed-in.stdout");
  auto rc = text.rfind("rc=0");
  return rc == std::string::npos ? text : text.substr(0, rc);
}

TEST(ClassifyClaude, RecordedStatusOutputs) {
  EXPECT_EQ(classify_claude(0, signed_in_object()), AuthState::LoggedIn);
  EXPECT_EQ(classify_claude(0, sample("claude/auth-status-signed-in.stdout")), AuthState::Unknown);  // trailing text
  EXPECT_EQ(classify_claude(1, sample("claude/auth-status-signed-out.stdout")), AuthState::LoggedOut);
  // The signed-out object says false even with exit code 0.
  EXPECT_EQ(classify_claude(0, sample("claude/auth-status-signed-out.stdout")), AuthState::LoggedOut);
}

}  // namespace
