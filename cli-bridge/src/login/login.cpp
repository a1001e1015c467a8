/*
 * Builds the unstarted sign-in child and reads what it prints. strip_ansi removes terminal escapes
 * by letting skip_escape step over each sequence. parse_login_prompt splits the cleaned text at
 * white space, chooses a link through link_in (https before http) and a device code through
 * trim_to_code and is_code. No state is kept between calls.
 */
#include "login/login.hpp"

#include "common/utf8.hpp"
#include "env/env.hpp"

namespace korvel::login {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

// Byte length of the UTF-8 scalar starting at s[i] (1 for a byte that starts none), within s.
std::size_t scalar_length(std::string_view s, std::size_t i) {
  // Lead bytes below 0xC0 and from 0xF8 up count as one byte. The length is cut short at the first
  // byte that is not a continuation and at the end of s. For example, "\xE2\x82" at the end of s
  // gives 2, not 3.
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF8 ? 4 : 1;
  std::size_t k = 1;
  while (k < n && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
  return k;
}

// Index just past an escape sequence whose ESC stands at i.
std::size_t skip_escape(std::string_view s, std::size_t i) {
  // An ESC as the last byte returns s.size(). A CSI ("ESC [") ends after its first byte in
  // 0x40–0x7E, so "\x1b[31m" is skipped through the 'm'. An unterminated sequence swallows the
  // rest of the text.
  std::size_t j = i + 1;
  if (j >= s.size()) return j;
  if (s[j] == '[') {
    for (++j; j < s.size(); ++j)
      if (s[j] >= 0x40 && s[j] <= 0x7E) return j + 1;
    return s.size();
  }
  // An OSC ("ESC ]") ends at BEL or at an ESC together with the one scalar after it.
  if (s[j] == ']') {
    for (++j; j < s.size(); ++j) {
      if (s[j] == kBel) return j + 1;
      if (s[j] == kEsc) return j + 1 < s.size() ? j + 1 + scalar_length(s, j + 1) : s.size();
    }
    return s.size();
  }
  // Any other escape is ESC plus one whole scalar, so a multibyte character after ESC is never
  // split.
  return j + scalar_length(s, j);
}

bool closing(char c) { return c == '.' || c == ',' || c == ';' || c == ')' || c == '>' || c == '"' || c == '\''; }

// The link a word holds for `scheme`; the https:// form wins within a word.
std::optional<std::string_view> link_in(std::string_view word, std::string_view scheme) {
  if (scheme != "https://" && word.find("https://") != std::string_view::npos) return std::nullopt;
  auto at = word.find(scheme);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view candidate = word.substr(at);
  while (!candidate.empty() && closing(candidate.back())) candidate.remove_suffix(1);
  if (candidate.size() <= 8) return std::nullopt;
  return candidate;
}

bool upper_or_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool code_char(char c) { return upper_or_digit(c) || (c >= 'a' && c <= 'z') || c == '-'; }

// "ABCD-1234" passes: the dash is at index 4 and the tail has 4 characters. A missing dash gives
// npos, which fails the range check. Lowercase letters fail, and so does a second dash in the
// tail.
bool is_code(std::string_view w) {
  auto dash = w.find('-');
  if (dash < 3 || dash > 5) return false;  // npos included
  std::string_view tail = w.substr(dash + 1);
  if (tail.size() < 3 || tail.size() > 5) return false;
  for (char c : w.substr(0, dash))
    if (!upper_or_digit(c)) return false;
  for (char c : tail)
    if (!upper_or_digit(c)) return false;
  return true;
}

// Only the ends are trimmed, so "(ABCD-1234)." becomes "ABCD-1234". "code:ABCD-1234" stays whole
// and then fails is_code, because its dash is at index 9.
std::string_view trim_to_code(std::string_view w) {
  while (!w.empty() && !code_char(w.front())) w.remove_prefix(1);
  while (!w.empty() && !code_char(w.back())) w.remove_suffix(1);
  return w;
}

}  // namespace

runtime::ChildOptions login_command(const std::string& program, const std::vector<std::string>& args) {
  runtime::ChildOptions o;
  o.program = program;
  o.args = args;
  o.env = env::child_environment({});
  o.stdin_mode = runtime::Stdio::null;
  o.stdout_mode = runtime::Stdio::pipe;
  o.stderr_mode = runtime::Stdio::pipe;
  o.new_process_group = true;
  o.kill_on_drop = true;
  return o;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  // Copies each run between ESC bytes as it is. The output is never longer than the input, so the
  // reserve is enough.
  while (i < text.size()) {
    auto esc = text.find(kEsc, i);
    if (esc == std::string_view::npos) esc = text.size();
    out.append(text.substr(i, esc - i));
    if (esc == text.size()) break;
    i = skip_escape(text, esc);
  }
  return out;
}

std::optional<LoginPrompt> parse_login_prompt(std::string_view output) {
  // Invalid UTF-8 is decoded lossily before splitting. The words are views into `clean`, so the
  // link and the code are copied into std::string before `clean` goes away.
  std::string clean = strip_ansi(utf8::is_valid(output) ? output : utf8::decode_lossy(output));
  auto ws = utf8::split_white_space(clean);
  std::optional<std::string_view> url;
  // The first https:// link wins over an earlier http:// one (Codex names its local helper
  // server, an http:// address, on the line before the real link).
  for (std::string_view scheme : {"https://", "http://"}) {
    for (auto w : ws)
      if ((url = link_in(w, scheme))) break;
    if (url) break;
  }
  if (!url) return std::nullopt;
  LoginPrompt prompt{std::string(*url), std::nullopt};
  // The code is searched across all words, not only those after the link, and the first match
  // wins.
  for (auto w : ws) {
    auto t = trim_to_code(w);
    if (is_code(t)) {
      prompt.code = std::string(t);
      break;
    }
  }
  return prompt;
}

}  // namespace korvel::login
