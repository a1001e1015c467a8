/*
 * HostClient talks to the host over HTTP for the sidecar: it lists the host's tools, caching the
 * first list that reads whole, and posts tool calls, turning every failure into an error outcome
 * that carries a code. The free functions read the secret file, join endpoint URLs, make call ids
 * and read the host's replies. The tool list is fetched under a one-slot channel used as a lock,
 * so concurrent listers wait for a single fetch instead of each sending their own.
 */
#include "host_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <boost/asio/use_awaitable.hpp>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "common/json_scan.hpp"
#include "common/utf8.hpp"

namespace korvel::mcp::host_client {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// A channel with room for one message serves as the lock: a send fills the slot and a receive
// empties it.
HostClient::HostClient(asio::any_io_executor executor, HostConfig config)
    : config_(std::move(config)),
      http_(HttpClient::create(executor, config_.base_url)),
      tools_lock_(executor, 1) {}

// What the host sends is bounded, but reading it still allocates: running out of memory fails
// this one request, never the program.
asio::awaitable<boost::system::result<std::vector<HostTool>, ListFailed>> HostClient::list_tools() {
  try {
    co_return co_await cached_or_fetched_tools();
  } catch (const std::exception&) {
  }
  co_return ListFailed{};
}

asio::awaitable<ToolCallResponse> HostClient::call_tool(std::string name, std::string arguments) {
  try {
    co_return co_await exchange_call(std::move(name), std::move(arguments));
  } catch (const std::exception&) {
  }
  co_return error_outcome("host_unavailable");
}

asio::awaitable<boost::system::result<std::vector<HostTool>, ListFailed>> HostClient::cached_or_fetched_tools() {
  // This send waits while another lister holds the slot, so at most one fetch is in flight and
  // later callers find the cached list.
  co_await tools_lock_.async_send(boost::system::error_code{}, asio::use_awaitable);
  struct Unlock {
    decltype(tools_lock_)& lock;
    // The destructor empties the slot on every way out of the coroutine, including a thrown
    // exception.
    ~Unlock() { lock.try_receive([](boost::system::error_code) {}); }
  } unlock{tools_lock_};
  if (tools_) co_return *tools_;
  auto fetched = co_await fetch_tools();
  // Only a successful list is kept; after a failure the next call fetches again.
  if (fetched) tools_ = *fetched;
  co_return fetched;
}

asio::awaitable<boost::system::result<std::vector<HostTool>, ListFailed>> HostClient::fetch_tools() {
  // The secret is sent as a header value, so a secret unfit for a header fails here without a
  // request.
  if (!http_ || !is_header_value(config_.secret)) co_return ListFailed{};
  HttpClient::Request request;
  request.method = http::verb::get;
  request.url = endpoint(config_.base_url, "/v1/tools");
  request.session = config_.secret;
  request.deadline = std::chrono::steady_clock::now() + config_.list_timeout;
  auto reply = co_await http_->exchange(std::move(request));
  if (!reply || reply->status != 200) co_return ListFailed{};
  auto body = json::read(reply->body);
  if (!body) co_return ListFailed{};
  const bj::array* items = body->if_array();
  // The host may answer with a bare array or with an object holding a "tools" array.
  if (const bj::object* o = body->if_object()) items = json::array_member(*o, "tools");
  if (!items) co_return ListFailed{};
  std::vector<HostTool> tools;
  tools.reserve(items->size());
  for (const bj::value& item : *items) {
    auto tool = protocol::read_host_tool(item);
    // One unreadable tool fails the whole list rather than returning a partial one.
    if (!tool) co_return ListFailed{};
    tools.push_back(std::move(*tool));
  }
  co_return tools;
}

asio::awaitable<ToolCallResponse> HostClient::exchange_call(std::string name, std::string arguments) {
  // The size limit is checked before the body is built.
  if (arguments.size() > kMaxArgumentsBytes) co_return error_outcome("invalid_arguments");
  std::string body;
  body.reserve(arguments.size() + name.size() + 64);
  // The arguments text is written into the body as it stands, unquoted, so it must already be JSON
  // text.
  json::ObjectWriter(body).raw("arguments", arguments).string("call_id", new_call_id()).string("name", name).close();
  if (!http_ || !is_header_value(config_.secret)) co_return error_outcome("host_unavailable");

  HttpClient::Request request;
  request.method = http::verb::post;
  request.url = endpoint(config_.base_url, "/v1/tool-calls");
  request.session = config_.secret;
  request.json_body = std::move(body);
  request.deadline = std::chrono::steady_clock::now() + config_.call_timeout;
  auto reply = co_await http_->exchange(std::move(request));
  // Only a timeout gets its own code; every other transport failure reads as the host being
  // unavailable.
  if (!reply) co_return error_outcome(reply.error() == HttpError::timeout ? "tool_timeout" : "host_unavailable");
  // A non-200 reply yields the host's own error code, or "host_error" when the body does not carry
  // one.
  if (reply->status != 200) co_return error_outcome(refusal_code(reply->body));
  auto outcome = read_call_response(reply->body);
  if (!outcome) co_return error_outcome("host_unavailable");
  co_return std::move(*outcome);
}

std::optional<std::string> read_secret(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utf8::is_valid(text)) return std::nullopt;
  // Surrounding whitespace, such as a trailing newline, is dropped; a file of whitespace alone
  // counts as having no secret.
  std::string_view secret = utf8::trim(text);
  if (secret.empty()) return std::nullopt;
  return std::string(secret);
}

ToolCallResponse error_outcome(std::string_view code) {
  return {bj::object{{"error", bj::object{{"code", code}}}}, true};
}

std::string endpoint(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string out(base_url);
  out += path;
  return out;
}

std::string new_call_id() {
  std::array<std::uint8_t, 16> uuid{};
  if (!bytes::random_fill(uuid)) {
    // Call ids are not secrets; any fresh randomness serves when the kernel refuses.
    std::random_device device;
    for (auto& b : uuid) b = static_cast<std::uint8_t>(device());
  }
  // These two bytes set the version 4 and variant bits; the id is "c-" and 32 lower-case hex
  // digits, with no dashes.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
  return "c-" + bytes::hex_lower(uuid);
}

std::optional<ToolCallResponse> read_call_response(std::string_view body) {
  auto value = json::read(body);
  if (!value || !value->is_object()) return std::nullopt;
  const bj::object& o = value->get_object();
  const bj::value* result = o.if_contains("result");
  const bj::value* is_error = o.if_contains("is_error");
  // "result" may be any JSON value, but "is_error" must be a boolean.
  if (!result || !is_error || !is_error->is_bool()) return std::nullopt;
  // Boost.JSON keeps the last of a repeated member; a reply that names one twice is refused.
  if (json::scan::outer_object_repeats(body, {"result", "is_error"})) return std::nullopt;
  return ToolCallResponse{*result, is_error->get_bool()};
}

std::string refusal_code(std::string_view body) {
  auto value = json::read(body);
  if (value && value->is_object())
    if (const bj::object* error = json::object_member(value->get_object(), "error"))
      if (auto code = json::string_member(*error, "code")) return std::string(*code);
  return "host_error";
}

}  // namespace korvel::mcp::host_client
