// What the tool benchmarks share: one session's tool server (its run time, TurnProxy with a relay that
// answers at once, and the server), and the raw HTTP bytes of a request to it.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/uuid/random_generator.hpp>

#include "common/heap.hpp"
#include "proxy/server.hpp"
#include "relay/turn_proxy.hpp"
#include "runtime/runtime.hpp"

namespace korvel::bench {

// Answers every call at once with a small result naming the tool.
class InstantRelay : public relay::ToolRelay {
 public:
  boost::asio::awaitable<relay::ToolResult> relay(relay::ToolCall call) override {
    boost::json::object o;
    o["ok"] = call.name;
    co_return relay::ToolResult(std::move(o), true);
  }
};

// One session: its run time, TurnProxy and server, torn down in order. The tool is "read_file".
struct Session {
  runtime::Runtime rt;
  std::filesystem::path dir;
  std::shared_ptr<relay::TurnProxy> proxy;
  std::optional<proxy::ProxyServer> server;
  std::string secret;

  // The heap gets korvel-desktop's setting (the tool server runs in its process) before the run
  // time's threads start.
  explicit Session(std::size_t workers)
      : rt((heap::keep_freed_blocks(), runtime::RuntimeOptions{.workers = workers, .blocking_threads = 1})) {
    char tmpl[] = "/tmp/korvel-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto tools = boost::json::parse(R"([{"name":"read_file","description":"d","input_schema":{}}])").as_array();
    proxy = relay::TurnProxy::with_timeout(boost::uuids::random_generator()(), std::move(tools),
                                           std::make_shared<InstantRelay>(), std::chrono::seconds(30));
    proxy->begin_turn(boost::uuids::random_generator()());
    server.emplace(std::move(*proxy::ProxyServer::start(rt.executor(), dir / "run", proxy)));
    std::ifstream in(server->secret_path());
    secret.assign(std::istreambuf_iterator<char>(in), {});
  }
  ~Session() {
    boost::asio::co_spawn(rt.executor(), server->shutdown(), boost::asio::use_future).get();
    server.reset();
    std::filesystem::remove_all(dir);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  unsigned short port() const { return server->addr().port(); }
  std::string url() const { return server->url(); }
  // A fresh turn, so that the per-turn call limit does not answer the calls that follow.
  void next_turn() { proxy->begin_turn(boost::uuids::random_generator()()); }
};

// The bytes of one keep-alive request with an X-Korvel-Session header and an optional JSON body.
inline std::string request_bytes(std::string_view method, std::string_view target, std::string_view secret,
                                 std::string_view body) {
  std::string out;
  out.reserve(body.size() + 256);
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Korvel-Session: ");
  out.append(secret).append("\r\n");
  if (!body.empty())
    out.append("Content-Type: application/json\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n").append(body);
  return out;
}

// The length of the first whole HTTP response at the start of `in` (its head carries a
// Content-Length), or 0 while it is incomplete.
inline std::size_t response_length(std::string_view in) {
  std::size_t head_end = in.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  std::size_t body = 0;
  for (std::size_t at = 0; at < head_end;) {
    std::size_t eol = in.find("\r\n", at);
    std::string_view line = in.substr(at, eol - at);
    static constexpr std::string_view name = "content-length:";
    if (line.size() > name.size()) {
      bool match = true;
      for (std::size_t i = 0; i < name.size() && match; ++i)
        match = (line[i] | 0x20) == name[i];  // ':' and '-' have that bit already
      if (match) body = std::stoul(std::string(line.substr(name.size())));
    }
    at = eol + 2;
  }
  std::size_t total = head_end + 4 + body;
  return in.size() >= total ? total : 0;
}

// A JSON string body of source-like text with quotes and line feeds to escape, `bytes` long as
// written in the request.
inline std::string source_like_text(std::size_t bytes) {
  static constexpr std::string_view line = R"(  if (value.empty()) return \"none\";\n)";
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() + line.size() <= bytes) out += line;
  out.append(bytes - out.size(), 'x');
  return out;
}

// Compact tool arguments {"text":...} exactly `bytes` long: source-like text (two quotation marks and
// a line feed to escape in every 39 bytes), or plain letters with nothing to escape.
inline std::string call_arguments(std::size_t bytes, bool source_like = true) {
  static constexpr std::string_view open = R"({"text":")";
  const std::size_t text_bytes = bytes - open.size() - 2;
  std::string arguments(open);
  arguments += source_like ? source_like_text(text_bytes) : std::string(text_bytes, 'x');
  arguments += "\"}";
  return arguments;
}

// A tool-server call body whose compact arguments are exactly `argument_bytes` long.
inline std::string call_body(std::size_t argument_bytes, bool source_like = true) {
  return R"({"arguments":)" + call_arguments(argument_bytes, source_like) +
         R"(,"call_id":"c-0123456789abcdef0123456789abcdef","name":"read_file"})";
}

}  // namespace korvel::bench
