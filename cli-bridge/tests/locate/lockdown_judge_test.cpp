/*
 * Tests the lockdown checks that compare a provider CLI's output against the per-provider tables
 * that requirements() returns. feature_names takes the first white-space-delimited word of each
 * line. feature_violations reports each required feature name that no line starts with, as
 * "feature:" plus the name. help_violations reports each required help mention that is missing
 * from the help text, in table order. Recorded outputs read through sample() tie the checks to
 * real output, and edited copies of those samples show which omissions get reported.
 */
#include <gtest/gtest.h>

#include "lockdown/lockdown.hpp"
#include "testing/script_cli.hpp"

namespace {

using korvel::lockdown::feature_names;
using korvel::lockdown::feature_violations;
using korvel::lockdown::help_violations;
using korvel::lockdown::requirements;
using korvel::provider::Provider;
using korvel::testing::sample;
using SV = std::vector<std::string_view>;
using Strings = std::vector<std::string>;

TEST(FeatureNames, FirstWordOfEveryLine) {
  struct Case {
    std::string text;
    SV want;
  };
  // Blank and empty lines give no name, a CR before the LF is not part of the word, duplicates are
  // kept in order, and leading tabs or spaces are skipped before the word starts.
  const Case cases[] = {
      {"", {}},
      {"\n\n  \n", {}},
      {"a b c\nd\r\n  e f\n", {"a", "d", "e"}},
      {"x\r\ny\r", {"x", "y"}},
      {"dup\ndup\n", {"dup", "dup"}},
      {"\t tab_led  stable true", {"tab_led"}},
      {"\xE3\x80\x80ideo\xE3\x80\x80" "after", {"ideo"}},  // U+3000 is white space
      {"no\xC2\xA0" "break x", {"no"}},                    // U+00A0 is white space too
  };
  for (const auto& c : cases) EXPECT_EQ(feature_names(c.text), c.want) << c.text;
}

TEST(FeatureNames, RecordedCodexList) {
  const std::string text = sample("codex/features-list.stdout");
  auto names = feature_names(text);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "agent_message_board");
  // Every required feature name is present in the recorded listing, so feature_violations on this
  // same sample must come back empty below.
  for (auto name : requirements(Provider::Codex).feature_names)
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

// These counts pin the table sizes, so they must change whenever a row is added to or removed from
// requirements().
TEST(LockdownTables, Tables) {
  const auto& claude = requirements(Provider::Claude);
  EXPECT_EQ(SV(claude.help_args.begin(), claude.help_args.end()), SV{"--help"});
  EXPECT_EQ(claude.help_mentions.size(), 10u);
  // Provider::Claude has no feature requirements, only help mentions.
  EXPECT_TRUE(claude.feature_names.empty());
  const auto& codex = requirements(Provider::Codex);
  EXPECT_EQ(SV(codex.help_args.begin(), codex.help_args.end()), (SV{"exec", "--help"}));
  EXPECT_EQ(codex.help_mentions.size(), 7u);
  EXPECT_EQ(codex.feature_names.size(), 17u);
}

TEST(HelpViolations, RecordedHelpTextsHoldEveryMention) {
  EXPECT_EQ(help_violations(requirements(Provider::Claude), sample("claude/help.stdout")), Strings{});
  EXPECT_EQ(help_violations(requirements(Provider::Codex), sample("codex/exec-help.stdout")), Strings{});
  // Claude's mentions are not Codex's.
  EXPECT_FALSE(help_violations(requirements(Provider::Codex), sample("claude/help.stdout")).empty());
}

// Each pass searches again from the start, so an occurrence formed by joining the text around an
// erased one is also removed; what must not be empty, because an empty view is always found at 0.
std::string erase_all(std::string text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what)) text.erase(at, what.size());
  return text;
}

TEST(HelpViolations, MissingMentionsInTableOrder) {
  std::string help = sample("claude/help.stdout");
  help = erase_all(help, "--allowedTools");
  help = erase_all(help, "--permission-prompts");
  // The mentions are erased in one order but reported in the other, because help_violations lists
  // results in table order.
  EXPECT_EQ(help_violations(requirements(Provider::Claude), help), (Strings{"--permission-prompts", "--allowedTools"}));
  // A Claude Code that cannot stream partial messages would show the page nothing until a reply is whole.
  EXPECT_EQ(help_violations(requirements(Provider::Claude),
                            erase_all(sample("claude/help.stdout"), "--include-partial-messages")),
            Strings{"--include-partial-messages"});
  // Exact and case-sensitive; the bracketed mention is literal.
  EXPECT_EQ(help_violations(requirements(Provider::Claude), "--RESTRICTED --append-system-prompt-file"),
            (Strings{"--include-partial-messages", "--restricted", "--tools", "--strict-mcp-config", "--mcp-config", "--permission-mode",
                     "--permission-prompts", "--disable-slash-commands", "--append-system-prompt[-file]",
                     "--allowedTools"}));
}

TEST(FeatureViolations, NamesMustBeFirstWords) {
  const auto& codex = requirements(Provider::Codex);
  std::string list = sample("codex/features-list.stdout");
  EXPECT_EQ(feature_violations(codex, list), Strings{});

  // "hooks" only as a second word; "worktrees" and "apps" gone; the requirements' order kept.
  std::string edited;
  // The listing is rebuilt with the three names dropped, and each remaining name starts its own
  // line.
  for (auto name : feature_names(list))
    if (name != "hooks" && name != "worktrees" && name != "apps") edited += std::string(name) + "  stable  true\n";
  // Here "hooks" appears only as a second word, and that does not satisfy the requirement.
  edited += "see hooks  stable  true\n";
  EXPECT_EQ(feature_violations(codex, edited), (Strings{"feature:apps", "feature:hooks", "feature:worktrees"}));
  // Equal names only: a longer name does not count.
  EXPECT_EQ(feature_violations(codex, edited + "hooks_v2\n"),
            (Strings{"feature:apps", "feature:hooks", "feature:worktrees"}));
}

}  // namespace
