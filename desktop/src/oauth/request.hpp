// The sign-in listener's reading of one request, free of sockets: the head, the route with its
// Host and Origin checks, and the posted fragment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oauth/state.hpp"

namespace korvel::oauth {

inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::size_t kBodyLimit = 16384;

// A parsed head: header names lower-cased, values trimmed, in arrival order with duplicates.
struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t content_length = 0;
};

// The head's text without its blank line; the status that refuses it (400 or 413), or 0.
int parse_head(std::string_view text, Head& head);

enum class Route { page, token };
struct Refusal {
  int status;
  std::string_view body;
};

// The route of a parsed head once its path, method, Host (for the flow's port) and, for a post,
// Origin are accepted; else the refusal to answer.
std::variant<Route, Refusal> check_request(const Head& head, std::uint16_t port);

// The posted fragment: (state, outcome), or the failure status 400.
using FragmentResult = std::variant<std::pair<std::string, OauthOutcome>, int>;
FragmentResult parse_fragment(std::string_view posted);

// The posted body, which must be UTF-8, read by parse_fragment.
FragmentResult parse_posted(std::string_view body);

// Form-urlencoded pairs of a query, as the WHATWG URL standard reads them.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);

// Constant-time comparison whose time depends only on the two lengths.
bool same_state(std::string_view a, std::string_view b);

}  // namespace korvel::oauth
