/*
 * Tests the login-prompt scraper and the login launch spec. strip_ansi removes terminal escape
 * sequences. parse_login_prompt works on that stripped text and finds one link plus an optional
 * device code, and it gives nothing when no usable link is found. login_command builds the process
 * description used to start a provider's login, including its environment. PrintTo lets GoogleTest
 * print LoginPrompt values in failure messages.
 */
#include "login/login.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using korvel::login::LoginPrompt;
using korvel::login::parse_login_prompt;
using korvel::login::strip_ansi;

namespace korvel::login {
// PrintTo is defined in the same namespace as LoginPrompt so that GoogleTest finds it through
// argument-dependent lookup.
inline void PrintTo(const LoginPrompt& p, std::ostream* os) {
  *os << "LoginPrompt(" << p.url << ", " << (p.code ? *p.code : "no code") << ")";
}
}  // namespace korvel::login

namespace {

// The file is read in text mode from KORVEL_SAMPLES_DIR, and a file that cannot be opened gives an
// empty string.
std::string sample(const std::string& name) {
  std::string path = KORVEL_SAMPLES_DIR;
  path.append("/").append(name);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// A control sequence ends at its first final byte, or at the end of the text. An operating-system
// command ends at BEL or at ESC plus one more character, with a whole UTF-8 character counted as
// one. A lone trailing ESC is dropped, and other control bytes are kept.
TEST(StripAnsi, DropsTheFourKindsOfEscape) {
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"underlined link", "\x1b[4mhttps://a.example/x\x1b[24m", "https://a.example/x"},
      {"colour with parameters", "a\x1b[1;32;40mb\x1b[0mc", "abc"},
      {"control sequence without end", "a\x1b[12;", "a"},
      {"control sequence ends at the first final byte", "\x1b[?25lX", "X"},
      {"hidden link ended by BEL", "see \x1b]8;;https://hidden.example\x07here\x1b]8;;\x07", "see here"},
      {"command ended by ESC and one more character", "a\x1b]0;title\x1b\\b", "ab"},
      {"command ended by ESC and a multibyte character", "a\x1b]0;t\x1b\xc3\xa9z", "az"},
      {"command without end", "a\x1b]0;title", "a"},
      {"ESC last", "abc\x1b", "abc"},
      {"two-character escape", "a\x1b" "7b\x1b(c", "abc"},
      {"two-character escape with a multibyte character", "a\x1b\xe2\x80\xa6z", "az"},
      {"other controls kept", "a\r\n\tb\x07", "a\r\n\tb\x07"},
      {"text without escapes", "Opening browser \xe2\x80\xa6", "Opening browser \xe2\x80\xa6"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << c.what;
}

// Links hidden inside escape commands are gone before the search. Trailing brackets, quotes and
// full stops are trimmed. An https link anywhere wins over http, a bare scheme is passed over, and
// invalid bytes become U+FFFD.
TEST(ParseLoginPrompt, FindsTheLink) {
  struct Case {
    const char* what;
    std::string in;
    std::optional<std::string> url;
  } cases[] = {
      {"underlined", "visit: \x1b[4mhttps://a.example/x\x1b[24m now", "https://a.example/x"},
      {"hidden link of a command is not seen", "\x1b]8;;https://hidden.example/\x07open\x1b]8;;\x07 https://shown.example/",
       "https://shown.example/"},
      {"only a hidden link", "\x1b]8;;https://hidden.example/\x07open\x1b]8;;\x07", std::nullopt},
      {"in brackets with a full stop", "(https://a.example/x).", "https://a.example/x"},
      {"two closing brackets and quotes", "'https://a.example/(x))'.\"", "https://a.example/(x"},
      {"bare scheme passed over", "https:// https://b", "https://b"},
      {"bare scheme alone", "https://", std::nullopt},
      {"scheme plus one character", "https://a", "https://a"},
      {"http before https in one word", "http://x/?next=https://a.example", "https://a.example"},
      {"https wins over an earlier http word", "Starting server on http://localhost:1455.\nopen https://auth.example/a",
       "https://auth.example/a"},
      {"http when there is no https", "go to http://localhost:1455.", "http://localhost:1455"},
      {"short http passed over", "http://a http://ab", "http://ab"},
      {"word with a short https link does not fall back to http", "http://abc,https://", std::nullopt},
      {"unicode white space separates words", "link\u00a0https://a.example/x\u3000more", "https://a.example/x"},
      {"scheme inside a word", "url=https://a.example", "https://a.example"},
      {"nothing", "Paste code here if prompted >", std::nullopt},
      {"invalid UTF-8 around the link", "\xff https://a.example/\xfe", "https://a.example/\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto p = parse_login_prompt(c.in);
    // A missing expected link means the whole prompt must be absent, not a prompt with an empty
    // URL.
    if (!c.url) {
      EXPECT_EQ(p, std::nullopt) << c.what;
      continue;
    }
    ASSERT_TRUE(p) << c.what;
    EXPECT_EQ(p->url, *c.url) << c.what;
  }
}

// A code is a whole word, after quotes and brackets are trimmed, made of two groups of three to
// five uppercase letters or digits joined by one hyphen. Lowercase letters, a prefix, a leading
// hyphen or a third group reject it.
TEST(ParseLoginPrompt, FindsTheDeviceCode) {
  struct Case {
    std::string word;
    std::optional<std::string> code;
  } cases[] = {
      {"ABCD-1234", "ABCD-1234"},
      {"(WXYZ-12345).", "WXYZ-12345"},
      {"ABC-DEF", "ABC-DEF"},
      {"ABCDE-123", "ABCDE-123"},
      {"abcd-1234", std::nullopt},
      {"AB-1234", std::nullopt},
      {"ABCDEF-1234", std::nullopt},
      {"ABCD-12", std::nullopt},
      {"ABCD-123456", std::nullopt},
      {"ABCD-1234-5678", std::nullopt},
      {"code:ABCD-1234", std::nullopt},
      {"-ABCD-1234", std::nullopt},
      {"ABCD-12a4", std::nullopt},
      {"\"ABCD-1234\"", "ABCD-1234"},
  };
  for (const auto& c : cases) {
    // A link is always present here, so an empty code means the word itself was rejected.
    auto p = parse_login_prompt("open https://device.example/ and enter " + c.word);
    ASSERT_TRUE(p) << c.word;
    EXPECT_EQ(p->code, c.code) << c.word;
  }
}

TEST(ParseLoginPrompt, CodeRules) {
  EXPECT_EQ(parse_login_prompt("enter ABCD-1234"), std::nullopt) << "a code alone gives nothing";
  // The first code wins even when a later one exists, and position relative to the link does not
  // matter.
  EXPECT_EQ(parse_login_prompt("code FIRS-T111 at https://d.example/ then SECO-N222"),
            (LoginPrompt{"https://d.example/", "FIRS-T111"}))
      << "the first code in the text wins, even before the link";
  // Escape sequences are stripped before the code is matched, so bold text around a code is fine.
  EXPECT_EQ(parse_login_prompt("https://d.example/\n\x1b[1mABCD-1234\x1b[0m"), (LoginPrompt{"https://d.example/", "ABCD-1234"}));
}

TEST(ParseLoginPrompt, RecordedOutputs) {
  auto claude = parse_login_prompt(sample("claude/auth-login.stdout"));
  ASSERT_TRUE(claude);
  EXPECT_TRUE(claude->url.starts_with("https://claude.com/cai/oauth/authorize?code=true&client_id="));
  EXPECT_TRUE(claude->url.ends_with("&state=Gv7Bb3Yygc_6_d9ZBr2T8k2rn9D9dLmSPe0cZbcvc-A"));
  EXPECT_EQ(claude->code, std::nullopt);

  // The Codex login prompt is recorded from stderr, so both output pipes must be read.
  auto codex = parse_login_prompt(sample("codex/login.stderr"));
  ASSERT_TRUE(codex);
  EXPECT_TRUE(codex->url.starts_with("https://auth.openai.com/oauth/authorize?response_type=code&client_id="));
  EXPECT_TRUE(codex->url.ends_with("&originator=codex_cli_rs"));
  EXPECT_EQ(codex->code, std::nullopt);
}

// The variables are set in the test process itself and are not restored afterwards.
TEST(LoginCommand, IsReadyToStartInItsOwnGroupWithAScrubbedEnvironment) {
  ::setenv("KORVEL_HOST_URL", "http://127.0.0.1:1", 1);
  ::setenv("korvel_lower", "kept", 1);
  ::setenv("OPENAI_API_KEY", "sk-test", 1);
  auto cmd = korvel::login::login_command("/usr/bin/codex", {"login"});
  EXPECT_EQ(cmd.program, "/usr/bin/codex");
  EXPECT_EQ(cmd.args, std::vector<std::string>{"login"});
  EXPECT_EQ(cmd.stdin_mode, korvel::runtime::Stdio::null);
  EXPECT_EQ(cmd.stdout_mode, korvel::runtime::Stdio::pipe);
  EXPECT_EQ(cmd.stderr_mode, korvel::runtime::Stdio::pipe);
  // The command is marked to start in its own process group and to be killed when dropped.
  EXPECT_TRUE(cmd.new_process_group);
  EXPECT_TRUE(cmd.kill_on_drop);
  auto has = [&](const char* name) {
    return std::any_of(cmd.env.begin(), cmd.env.end(), [&](const auto& kv) { return kv.first == name; });
  };
  // The scrub removes KORVEL_HOST_URL and OPENAI_API_KEY but keeps korvel_lower, so it is
  // case-sensitive, and PATH survives.
  EXPECT_FALSE(has("KORVEL_HOST_URL"));
  EXPECT_FALSE(has("OPENAI_API_KEY"));
  EXPECT_TRUE(has("korvel_lower"));
  EXPECT_TRUE(has("PATH"));
}
