// The environment scrub of the CLI children, without processes.
#include <gtest/gtest.h>

#include "env/env.hpp"

namespace {

// The five credential names and every name starting with the exact prefix KORVEL_ (even with an
// empty suffix) are removed. Lower-case korvel_, KORVEL_ inside a name, and a credential name with
// a suffix all stay. The survivors keep their original order.
TEST(EnvScrub, RemovesCredentialsAndOwnVariables) {
  korvel::runtime::EnvList current = {
      {"PATH", "/bin"},          {"ANTHROPIC_API_KEY", "k1"}, {"ANTHROPIC_AUTH_TOKEN", "k2"},
      {"CODEX_API_KEY", "k3"},   {"OPENAI_API_KEY", "k4"},    {"XAI_API_KEY", "k5"},
      {"KORVEL_HOST_URL", "u"},  {"KORVEL_", "empty suffix"}, {"korvel_lower", "stays"},
      {"MY_KORVEL_X", "stays"},  {"OPENAI_API_KEY_2", "stays"}};
  auto child = current;
  korvel::env::scrub_with(child, current);
  korvel::runtime::EnvList expected = {
      {"PATH", "/bin"}, {"korvel_lower", "stays"}, {"MY_KORVEL_X", "stays"}, {"OPENAI_API_KEY_2", "stays"}};
  EXPECT_EQ(child, expected);
}

// set_var replaces the first A in place and drops the later duplicate "dup", so B keeps its
// position. The unknown name C is appended at the end.
TEST(EnvScrub, SetVarReplacesAndAppends) {
  korvel::runtime::EnvList env = {{"A", "1"}, {"B", "2"}, {"A", "dup"}};
  korvel::env::set_var(env, "A", "new");
  korvel::env::set_var(env, "C", "3");
  EXPECT_EQ(env, (korvel::runtime::EnvList{{"A", "new"}, {"B", "2"}, {"C", "3"}}));
}

}  // namespace
