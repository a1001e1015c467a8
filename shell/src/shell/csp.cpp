/*
 * Parses a policy string into directives once. For each served HTML document it then writes a
 * fresh nonce over every placeholder and builds the header value, appending those nonces and the
 * given hashes to script-src unless that directive is listed as an exception.
 */
#include "shell/csp.hpp"

#include <algorithm>

#include "common/bytes.hpp"

namespace korvel::shell {

namespace {

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  // Only spaces and tabs separate words.
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

ContentSecurityPolicy::ContentSecurityPolicy(std::string_view policy, std::vector<std::string> exceptions)
    : exceptions_(std::move(exceptions)) {
  std::size_t start = 0;
  // The loop runs while start is <= the size, so the text after the last ';' is read too. "a b; c
  // d" gives directives a [b] and c [d], while empty pieces such as "; ;" add none.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto words = split_ws(policy.substr(start, end - start));
    if (!words.empty()) {
      Directive d{words.front(), {words.begin() + 1, words.end()}};
      directives_.push_back(std::move(d));
    }
    start = end + 1;
  }
}

std::string ContentSecurityPolicy::text() const {
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

std::string ContentSecurityPolicy::prepare(std::string& html, std::span<const std::string_view> hashes_a,
                                           std::span<const std::string_view> hashes_b) const {
  std::vector<std::string> nonces;
  for (std::size_t pos = html.find(nonce_placeholder); pos != std::string::npos;
       pos = html.find(nonce_placeholder, pos)) {
    // 16 random bytes; an all-zero fallback would be guessable, so a failed draw leaves no nonce.
    std::string nonce = bytes::random_hex(16);
    html.replace(pos, nonce_placeholder.size(), nonce);
    // Resumes the search after the inserted nonce, so each placeholder gets its own draw.
    pos += nonce.size();
    if (!nonce.empty()) nonces.push_back(std::move(nonce));
  }
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
    const bool exempt = std::find(exceptions_.begin(), exceptions_.end(), d.name) != exceptions_.end();
    // Only script-src receives nonces and hashes; a policy with no script-src directive gets none
    // added.
    if (d.name != "script-src" || exempt) continue;
    for (const auto& n : nonces) out += " 'nonce-" + n + "'";
    for (auto h : hashes_a) out += " " + std::string(h);
    for (auto h : hashes_b) out += " " + std::string(h);
  }
  return out;
}

}  // namespace korvel::shell
