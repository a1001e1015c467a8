// The locked-down Claude Code command line and its MCP configuration JSON.
#pragma once

#include <string>
#include <vector>

#include "launch/launch.hpp"

namespace korvel::launch::claude {

// The arguments after the program: stream-json in and out with partial messages streamed, no
// built-in tools, only the "korvel" MCP server and its tools, no permission prompts, no slash
// commands; then the optional instructions file, model and resume id.
// Checks in order: MCP argument (InvalidPath), model, resume id, instructions path.
boost::system::result<std::vector<std::string>, LaunchError> build(const LaunchSpec& spec);

// Compact JSON naming the sidecar as the one stdio server "korvel"; InvalidPath when the sidecar or
// secret-file path is not UTF-8.
boost::system::result<std::string, LaunchError> mcp_config_json(const McpServerConfig& mcp);

}  // namespace korvel::launch::claude
