/*
 * Acts as an MCP client over a child's standard input and output for the fake CLIs.
 * claude_mcp_command takes the "korvel" server's command, args and env from an inline or file
 * config, and start spawns that server on two pipes. initialize does the handshake once, and
 * request numbers each message and reads lines until the reply with that id arrives. call_tool and
 * list_tools unpack results, and stop closes both pipes and reaps the child. read_line keeps any
 * bytes past a line feed in buffer_ for its next call.
 */
#include "testing/fake/mcp_client.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/json.hpp"
#include "testing/fake/script.hpp"
#include "testing/write_all.hpp"

extern char** environ;

namespace fake {

namespace bj = boost::json;

std::optional<McpServerCommand> claude_mcp_command(const std::optional<std::string>& config) {
  if (!config) return std::nullopt;
  std::optional<std::string> text = config;
  // A value beginning with '{' is taken as inline JSON. Anything else, including an empty string,
  // is treated as a path and read from disk.
  if (config->empty() || config->front() != '{') text = read_file(*config);
  if (!text) return std::nullopt;
  auto v = korvel::json::read(*text);
  if (!v || !v->is_object()) return std::nullopt;
  const bj::object* servers = korvel::json::object_member(v->get_object(), "mcpServers");
  // Only the server keyed "korvel" under mcpServers is used; any other servers are ignored.
  const bj::object* k = servers ? korvel::json::object_member(*servers, "korvel") : nullptr;
  if (!k) return std::nullopt;
  McpServerCommand cmd;
  if (auto c = korvel::json::string_member(*k, "command")) cmd.command = *c;
  // Non-string elements of args and non-string env values are skipped rather than failing the
  // whole config.
  if (const bj::array* args = korvel::json::array_member(*k, "args"))
    for (const auto& a : *args)
      if (a.is_string()) cmd.args.emplace_back(a.get_string());
  if (const bj::object* env = korvel::json::object_member(*k, "env"))
    for (const auto& m : *env)
      if (m.value().is_string()) cmd.env.emplace_back(std::string(m.key()), std::string(m.value().get_string()));
  return cmd;
}

bool McpClient::send(const std::string& line) { return korvel::testing::write_all(to_server_, line + "\n"); }

std::optional<std::string> McpClient::read_line(const McpWait& wait) {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    // When a wait is given, it is asked before each read whether from_server_ is ready, and a
    // false answer ends the read as if the stream had closed.
    if (wait && !wait(from_server_)) return std::nullopt;
    char chunk[8192];
    ssize_t n = ::read(from_server_, chunk, sizeof chunk);
    // A read interrupted by a signal is retried. End of stream or any other error ends the read.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<bj::object> McpClient::await_reply(std::uint64_t id, const McpWait& wait) {
  // Lines that are not JSON objects, notifications, and replies carrying other ids are read and
  // dropped.
  while (auto line = read_line(wait)) {
    auto v = korvel::json::read(*line);
    if (!v || !v->is_object()) continue;
    const bj::object& o = v->get_object();
    const bj::value* rid = o.if_contains("id");
    // Only a numeric id is matched, so a reply whose id is a string never matches.
    if (rid && rid->is_number() && rid->to_number<std::uint64_t>() == id) return o;
  }
  return std::nullopt;
}

std::optional<bj::object> McpClient::request(std::string_view method, const std::string& params_json,
                                             const McpWait& wait) {
  // The id grows by one per request, whether or not the send succeeds.
  std::uint64_t id = next_id_++;
  std::string line;
  korvel::json::ObjectWriter w(line);
  w.string("jsonrpc", "2.0").number("id", id).string("method", method).raw("params", params_json);
  w.close();
  if (!send(line)) return std::nullopt;
  return await_reply(id, wait);
}

std::string McpClient::start(const McpServerCommand& cmd) {
  int in_pipe[2], out_pipe[2];
  // Both pipes are close-on-exec. dup2 onto 0 and 1 clears that flag for the child's copies, so
  // the child inherits only those two standard streams from these pipes.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return "pipe failed";
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  // Entries from cmd.env come after the whole inherited environment, so a name present in both
  // appears twice in envp.
  for (auto& [k, v] : cmd.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_store{cmd.command};
  arg_store.insert(arg_store.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  // posix_spawnp searches PATH, so a bare command name from the config is found there.
  int rc = ::posix_spawnp(&pid_, cmd.command.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_server_ = in_pipe[1];
  from_server_ = out_pipe[0];
  // posix_spawn reports failure in its return value, not in errno, hence strerror(rc). The pipe
  // ends are still stored, so stop can close them.
  if (rc != 0) {
    pid_ = -1;
    return std::string("spawn failed: ") + std::strerror(rc);
  }
  return {};
}

std::string McpClient::initialize(const McpWait& wait) {
  // Repeated calls return success without a second handshake.
  if (initialized_) return {};
  auto reply = request("initialize",
                       R"({"capabilities":{},"clientInfo":{"name":"fake-cli","version":"0"},"protocolVersion":"2025-06-18"})",
                       wait);
  // Any reply without result, such as an error object, counts as failure. The initialized
  // notification is sent only after a successful reply, and its send result is not checked.
  if (!reply || !reply->contains("result")) return "initialize failed";
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  initialized_ = true;
  return {};
}

std::optional<std::vector<std::string>> McpClient::list_tools() {
  // Called without a wait, so read_line blocks until the server answers or closes.
  auto reply = request("tools/list", "{}");
  if (!reply) return std::nullopt;
  const bj::object* result = korvel::json::object_member(*reply, "result");
  const bj::array* tools = result ? korvel::json::array_member(*result, "tools") : nullptr;
  if (!tools) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& t : *tools)
    if (t.is_object())
      if (auto n = korvel::json::string_member(t.get_object(), "name")) names.emplace_back(*n);
  return names;
}

McpOutcome McpClient::call_tool(const std::string& name, const std::string& arguments_json, const McpWait& wait) {
  McpOutcome out;
  std::string params;
  korvel::json::ObjectWriter w(params);
  w.raw("arguments", arguments_json).string("name", name);
  w.close();
  auto reply = request("tools/call", params, wait);
  if (!reply) {
    out.failure = "no reply";
    return out;
  }
  const bj::object* result = korvel::json::object_member(*reply, "result");
  if (!result) {
    // An error reply is handed back whole as text in failure, with ok left false.
    out.failure = korvel::json::to_text(*reply);
    return out;
  }
  out.ok = true;
  // isError marks a tool-level error, while ok still reports that a result arrived.
  out.is_error = korvel::json::true_member(*result, "isError");
  if (const bj::value* c = result->if_contains("content")) out.content = *c;
  // Text parts are joined with line feeds, so parts "a" and "b" give "a\nb". Parts without text
  // appear only in content.
  if (const bj::array* parts = korvel::json::array_member(*result, "content")) {
    for (const auto& p : *parts) {
      if (!p.is_object()) continue;
      if (auto t = korvel::json::string_member(p.get_object(), "text")) {
        if (!out.text.empty()) out.text += '\n';
        out.text += *t;
      }
    }
  }
  return out;
}

void McpClient::stop() {
  // Closing the server's input first lets it see end of input, so that the waitpid below can
  // return; that wait has no time limit.
  if (to_server_ >= 0) ::close(to_server_);
  if (from_server_ >= 0) ::close(from_server_);
  to_server_ = from_server_ = -1;
  if (pid_ > 0) {
    int status = 0;
    // Retries the wait when a signal interrupts it.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

}  // namespace fake
