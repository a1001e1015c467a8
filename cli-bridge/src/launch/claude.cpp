/*
 * Builds Claude Code's argument list. The MCP argument is either the path of a configuration file
 * or inline JSON made by mcp_config_json, and every check runs before any argument is assembled. A
 * failed check returns its LaunchError, so a partial list is never returned.
 */
#include "launch/claude.hpp"

#include "common/json.hpp"
#include "common/utf8.hpp"

namespace korvel::launch::claude {

namespace bj = boost::json;

boost::system::result<std::string, LaunchError> mcp_config_json(const McpServerConfig& mcp) {
  const std::string& command = mcp.command.native();
  const std::string& secret = mcp.secret_file.native();
  // Both paths end up inside JSON strings, so paths that are not UTF-8 are refused rather than
  // converted lossily.
  if (!utf8::is_valid(command) || !utf8::is_valid(secret)) return LaunchError::InvalidPath;
  bj::object env;
  env["KORVEL_HOST_URL"] = mcp.host_url;
  env["KORVEL_SECRET_FILE"] = secret;
  bj::object server;
  // The sidecar gets no arguments; it learns the host URL and secret file only through its
  // environment.
  server["args"] = bj::array();
  server["command"] = command;
  server["env"] = std::move(env);
  server["type"] = "stdio";
  bj::object servers;
  servers["korvel"] = std::move(server);
  bj::object root;
  root["mcpServers"] = std::move(servers);
  // The result has the shape
  // {"mcpServers":{"korvel":{"args":[],"command":…,"env":{…},"type":"stdio"}}}.
  return json::to_text(root);
}

boost::system::result<std::vector<std::string>, LaunchError> build(const LaunchSpec& spec) {
  std::string mcp_argument;
  if (spec.mcp_config_file) {
    // A given configuration file takes precedence, and spec.mcp is then neither read nor checked.
    mcp_argument = spec.mcp_config_file->native();
    if (!utf8::is_valid(mcp_argument)) return LaunchError::InvalidPath;
  } else {
    auto text = mcp_config_json(spec.mcp);
    if (!text) return text.error();
    mcp_argument = std::move(*text);
  }
  if (spec.model && !valid_model(*spec.model)) return LaunchError::InvalidModel;
  if (spec.resume_id && !valid_session_id(*spec.resume_id)) return LaunchError::InvalidSessionId;
  if (spec.instructions_file && !utf8::is_valid(spec.instructions_file->native())) return LaunchError::InvalidPath;

  // The empty value after "--tools" is a separate argument, and it is what leaves no built-in
  // tools enabled.
  std::vector<std::string> args = {
      "--print",
      "--input-format",
      "stream-json",
      "--output-format",
      "stream-json",
      "--verbose",
      "--include-partial-messages",  // text and thinking arrive as they are written, not only whole
      "--restricted",
      "--tools",
      "",
      "--strict-mcp-config",
      "--mcp-config",
      std::move(mcp_argument),
      "--permission-mode",
      "dontAsk",
      "--permission-prompts",
      "none",
      "--disable-slash-commands",
      "--allowedTools",
      "mcp__korvel",
  };
  // The optional flag pairs follow the fixed arguments in the order instructions, model, resume,
  // each only when its value is set.
  if (spec.instructions_file) {
    args.push_back("--append-system-prompt-file");
    args.push_back(spec.instructions_file->native());
  }
  if (spec.model) {
    args.push_back("--model");
    args.push_back(*spec.model);
  }
  if (spec.resume_id) {
    args.push_back("--resume");
    args.push_back(*spec.resume_id);
  }
  return args;
}

}  // namespace korvel::launch::claude
