// A minimal MCP client over a server's standard streams: the fakes' sidecar mode, in which they start
// the korvel server of their command line and call its tools as the real CLIs do.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace fake {

struct McpServerCommand {
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the fake's own environment
};

// The korvel server of the --mcp-config argument (a file path or the JSON text itself).
std::optional<McpServerCommand> claude_mcp_command(const std::optional<std::string>& config);

struct McpOutcome {
  bool ok = false;            // a tools/call result arrived
  boost::json::value content; // the result's "content" array (or null)
  bool is_error = false;
  std::string text;           // the content's text parts joined with "\n"
  std::string failure;        // why there was no result
};

// Waits until the server's output (the descriptor) can be read; false gives the request up. The
// fakes watch their own standard input meanwhile, as the real CLIs do.
using McpWait = std::function<bool(int server_output)>;

class McpClient {
  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  std::string buffer_;
  std::uint64_t next_id_ = 0;
  bool initialized_ = false;

 public:
  McpClient() = default;
  McpClient(const McpClient&) = delete;
  McpClient& operator=(const McpClient&) = delete;
  ~McpClient() { stop(); }

  bool started() const { return pid_ > 0; }

  // Starts the server; the reason when it could not be started, else empty.
  std::string start(const McpServerCommand& cmd);

  // The initialize request and the initialized notification, once; the reason of a failure, else empty.
  std::string initialize(const McpWait& wait = {});

  // Names of the server's tools, or none when the listing failed.
  std::optional<std::vector<std::string>> list_tools();

  // A reply that comes after the call was given up is skipped by the next request.
  McpOutcome call_tool(const std::string& name, const std::string& arguments_json, const McpWait& wait = {});

  // Ends the server as the real CLIs do: its standard input closes, then it is waited for.
  void stop();

 private:
  bool send(const std::string& line);
  std::optional<std::string> read_line(const McpWait& wait);
  // The reply whose id is the given one; other lines (notifications) are skipped.
  std::optional<boost::json::object> await_reply(std::uint64_t id, const McpWait& wait);
  std::optional<boost::json::object> request(std::string_view method, const std::string& params_json,
                                             const McpWait& wait = {});
};

}  // namespace fake
