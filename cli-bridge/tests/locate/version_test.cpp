/*
 * Tests version parsing and gating. parse_version scans text for the first token made of three
 * dot-separated decimal numbers that each fit in 64 bits, and ignores surrounding letters and
 * dots. gate parses the text and compares the result with a minimum, giving Ok, TooOld or
 * Unparsable together with the parsed version. find_pin holds one minimum for each provider.
 */
#include "locate/version.hpp"

#include <gtest/gtest.h>

#include "testing/script_cli.hpp"

namespace {

using korvel::locate::version::gate;
using korvel::locate::version::parse_version;
using korvel::locate::version::Version;
using korvel::locate::version::VersionCheck;
using Kind = VersionCheck::Kind;

using korvel::testing::sample;

struct ParseCase {
  std::string text;
  std::optional<Version> want;
};

TEST(ParseVersion, Table) {
  // The table covers several rules: "1.2" has too few parts, a fourth part is ignored, and a token
  // one past the 64-bit maximum is skipped so that a later valid token wins.
  const ParseCase cases[] = {
      {"", std::nullopt},
      {"no digits here", std::nullopt},
      {"1.2", std::nullopt},
      {"1..2.3", std::nullopt},
      {"..1.2.3..", Version{1, 2, 3}},
      {"2.1.302", Version{2, 1, 302}},
      {"2.1.302 (Claude Code)\n", Version{2, 1, 302}},
      {"codex-cli 0.163.0", Version{0, 163, 0}},
      {"v1.2.3-beta", Version{1, 2, 3}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"99999999999999999999.1.1 then 2.0.0", Version{2, 0, 0}},
      {"18446744073709551615.0.1", Version{18446744073709551615ull, 0, 1}},
      {"18446744073709551616.0.1", std::nullopt},
      {"1.2 then 3.4.5", Version{3, 4, 5}},
      {"build 7, 1.2.x 4.5.6", Version{4, 5, 6}},
      {"\xC3\xA9" "1.0.0\xC3\xA9", Version{1, 0, 0}},
      {"1\xD9\xA3.2.3", std::nullopt},  // a non-ASCII digit separates tokens
      {"007.010.000", Version{7, 10, 0}},
  };
  // The input text is printed with any failure.
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << "text: " << c.text;
}

TEST(ParseVersion, RecordedVersionTexts) {
  EXPECT_EQ(parse_version(sample("claude/version.stdout")), (Version{2, 1, 328}));
  EXPECT_EQ(parse_version(sample("codex/version.stdout")), (Version{0, 169, 0}));
}

TEST(VersionToString, DecimalWithoutLeadingZeros) {
  EXPECT_EQ((Version{2, 1, 302}).to_string(), "2.1.302");
  // Leading zeros are read as decimal, not octal, and are dropped when the version is printed
  // again.
  EXPECT_EQ(parse_version("007.010.000")->to_string(), "7.10.0");
}

struct GateCase {
  std::string text;
  VersionCheck want;
};

TEST(VersionGate, AgainstClaudeMinimum) {
  // Components are compared numerically from the left, so 10.0.0 passes, 1.99.999 fails, and a
  // version equal to the minimum is Ok.
  const Version min{2, 1, 302};
  const GateCase cases[] = {
      {"2.1.302", {Kind::Ok, {2, 1, 302}}},
      {"2.1.301", {Kind::TooOld, {2, 1, 301}}},
      {"2.2.0", {Kind::Ok, {2, 2, 0}}},
      {"10.0.0", {Kind::Ok, {10, 0, 0}}},
      {"1.99.999", {Kind::TooOld, {1, 99, 999}}},
      {"2.1", {Kind::Unparsable, {}}},
      {"", {Kind::Unparsable, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(gate(c.text, min), c.want) << "text: " << c.text;
}

TEST(Pins, OneRowPerProvider) {
  using korvel::locate::version::find_pin;
  using korvel::provider::Provider;
  ASSERT_NE(find_pin(Provider::Claude), nullptr);
  ASSERT_NE(find_pin(Provider::Codex), nullptr);
  EXPECT_EQ(find_pin(Provider::Claude)->minimum, (Version{2, 1, 302}));
  EXPECT_EQ(find_pin(Provider::Codex)->minimum, (Version{0, 163, 0}));
}

TEST(VersionGate, RecordedTextsPassTheirPins) {
  EXPECT_EQ(gate(sample("claude/version.stdout"), {2, 1, 302}).kind, Kind::Ok);
  EXPECT_EQ(gate(sample("codex/version.stdout"), {0, 163, 0}).kind, Kind::Ok);
  // The recorded version, 0.169.0, sits below a 0.170.0 minimum, and the check still reports the
  // version it parsed.
  EXPECT_EQ(gate(sample("codex/version.stdout"), {0, 170, 0}), (VersionCheck{Kind::TooOld, {0, 169, 0}}));
}

}  // namespace
