// Fuzzes the sign-in listener's reading of one connection's bytes, as if the client then closed:
// the head search within its limit, the head, the route with its Host and Origin checks, and the
// posted fragment. Every refusal must be one of the listener's statuses, and what is accepted must
// hold what the later steps rely on.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "oauth/request.hpp"

namespace {

using namespace korvel::oauth;
using korvel::fuzz::require;

constexpr std::uint16_t kPort = 8123;

void check_head(const Head& head) {
  require(!head.method.empty() && !head.target.empty(), "empty method or target accepted");
  require(head.version == "HTTP/1.1" || head.version == "HTTP/1.0", "other version accepted");
  require(head.content_length <= kBodyLimit, "body over the limit accepted");
  int lengths = 0;
  for (const auto& [name, value] : head.headers) {
    require(!name.empty(), "empty header name");
    for (char c : name) require((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-', "header name not lower-case token");
    require(name != "transfer-encoding", "transfer-encoding accepted");
    if (name == "content-length") ++lengths;
    require(korvel::utf8::trim(value).size() == value.size(), "header value not trimmed");
  }
  require(lengths <= 1, "two content-length headers accepted");
  require(lengths == 1 || head.content_length == 0, "a body length without its header");
}

void check_fragment(const FragmentResult& r) {
  if (const int* status = std::get_if<int>(&r)) {
    require(*status == 400, "fragment refused with another status");
    return;
  }
  const auto& [state, outcome] = std::get<0>(r);
  require(!state.empty(), "empty state accepted");
  require(same_state(state, state), "a state differs from itself");
  require(!same_state(state, state + "x"), "a longer state compares equal");
  if (const auto* callback = std::get_if<OauthCallback>(&outcome)) {
    require(!callback->id_token.empty(), "empty id_token accepted");
    require(callback->state == state, "the callback carries another state");
  } else {
    const auto& failure = std::get<std::string>(outcome);
    require(failure == "access_denied" || failure.starts_with("oauth_error:"), "unknown failure text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const auto& [name, value] : parse_form_pairs(bytes))
    require(korvel::utf8::is_valid(name) && korvel::utf8::is_valid(value), "a form pair is not UTF-8");
  check_fragment(parse_posted(bytes));

  const std::size_t end = bytes.substr(0, kHeadLimit).find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;  // 431 at the limit, else 400 at the end of the stream
  Head head;
  const int status = parse_head(bytes.substr(0, end), head);
  if (status) {
    require(status == 400 || status == 413, "head refused with another status");
    return 0;
  }
  check_head(head);
  const std::string_view body = bytes.substr(end + 4, static_cast<std::size_t>(head.content_length));
  const auto checked = check_request(head, kPort);
  if (const auto* refused = std::get_if<Refusal>(&checked)) {
    require(refused->status == 403 || refused->status == 404 || refused->status == 405, "route refused with another status");
    return 0;
  }
  if (std::get<Route>(checked) == Route::token) {
    require(head.method == "POST", "a post route for another method");
    check_fragment(parse_posted(body));
  } else {
    require(head.method == "GET", "the page for another method");
  }
  return 0;
}
