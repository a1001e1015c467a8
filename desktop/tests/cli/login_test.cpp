/*
 * Checks the sign-in pieces that start no process: the JSON of each login event, the arguments per
 * provider, cancelling against a registry, and the refusal of unknown providers.
 */
#include "cli/login.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>

using namespace korvel;
using cli::LoginEventPayload;

namespace {

// Written in upper case so that the payload test shows the identifier comes out lower-cased.
const cli::LoginId kId = boost::uuids::string_generator()("0F8FAD5B-D9CB-469F-A165-70867728950E");

}  // namespace

TEST(LoginEventPayload, KeysSortedAndIdLowerCase) {
  struct Case {
    LoginEventPayload payload;
    const char* json;
  } cases[] = {
      {LoginEventPayload::url(kId, "https://a.example/x?y=\"z\""),
       R"({"kind":"url","loginId":"0f8fad5b-d9cb-469f-a165-70867728950e","url":"https://a.example/x?y=\"z\""})"},
      {LoginEventPayload::code(kId, "ABCD-1234"),
       R"({"code":"ABCD-1234","kind":"code","loginId":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
      {LoginEventPayload::done(kId), R"({"kind":"done","loginId":"0f8fad5b-d9cb-469f-a165-70867728950e"})"},
      {LoginEventPayload::error(kId, "login_timeout"),
       R"({"kind":"error","loginId":"0f8fad5b-d9cb-469f-a165-70867728950e","message":"login_timeout"})"},
  };
  // The expected texts have their keys in alphabetical order, and the quotes inside the url are
  // escaped.
  for (const auto& c : cases) EXPECT_EQ(c.payload.to_json(), c.json);
}

TEST(LoginArgs, PerProvider) {
  EXPECT_EQ(cli::login_args(provider::Provider::Claude), (std::vector<std::string>{"auth", "login"}));
  EXPECT_EQ(cli::login_args(provider::Provider::Codex), (std::vector<std::string>{"login"}));
}

TEST(LoginCancel, UnknownAndRepeatedIdentifiersReplyEmptyObject) {
  cli::LoginRegistry logins;
  // Cancelling replies "{}" whether or not the identifier is known, so cancelling first,
  // cancelling the held entry and cancelling again all look the same.
  EXPECT_EQ(cli::cancel_login(logins, kId), "{}");
  // A handle built from std::nullopt and an empty value is enough for the registry to hold the
  // identifier.
  logins.insert(kId, cli::LoginHandle{std::nullopt, {}});
  EXPECT_TRUE(logins.contains(kId));
  EXPECT_EQ(cli::cancel_login(logins, kId), "{}");
  EXPECT_FALSE(logins.contains(kId));
  EXPECT_EQ(cli::cancel_login(logins, kId), "{}");
  EXPECT_EQ(logins.size(), 0u);
}

TEST(LoginStart, UnknownProviderIsRefusedBeforeAnythingStarts) {
  auto logins = std::make_shared<cli::LoginRegistry>();
  boost::asio::io_context io;
  // The executor comes from an io_context that never runs and the sink is empty, so nothing here
  // may start.
  cli::LoginStart start{io.get_executor(), {}, logins};
  // Keys match exactly: "Claude" is refused for its case, and so is the empty key.
  for (const char* key : {"Claude", "", "gemini"}) {
    auto r = cli::start_login(start, key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "invalid_arguments");
    EXPECT_EQ(r.error().message, "unknown provider " + cli::quoted(key));
  }
  EXPECT_EQ(logins->size(), 0u);
}
