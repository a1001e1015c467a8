// The content security policy of the served HTML documents: the fixed policy, the directives it must
// leave as written, and the per-document header with script hashes and fresh nonces.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::shell {

class ContentSecurityPolicy {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives_;
  std::vector<std::string> exceptions_;  // directives to which nothing is added

 public:
  // policy: "name src src; name src ..."; exceptions: directive names left exactly as written.
  ContentSecurityPolicy(std::string_view policy, std::vector<std::string> exceptions);
  ContentSecurityPolicy() = default;

  bool empty() const { return directives_.empty(); }
  std::string text() const;  // the policy as given, re-joined

  // The placeholder that a document writes where the shell's nonce goes (nonce="__KORVEL_CSP_NONCE__").
  static constexpr std::string_view nonce_placeholder = "__KORVEL_CSP_NONCE__";

  // Prepares one HTML document: every placeholder in html is replaced by a fresh nonce, and those
  // nonces and the given hashes are added to "script-src" unless it is an exception. Returns the
  // header value.
  std::string prepare(std::string& html, std::span<const std::string_view> hash_lists_a,
                      std::span<const std::string_view> hash_lists_b) const;
};

}  // namespace korvel::shell
