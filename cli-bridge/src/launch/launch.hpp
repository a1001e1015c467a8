// The launch configuration shared by the Claude Code and Codex command-line builders, the launch
// failure, the model-name check and the owner-only session files the Claude Code command line names.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include "runtime/io_error.hpp"

namespace korvel::launch {

// How the agent CLI starts the tool-server sidecar.
struct McpServerConfig {
  std::filesystem::path command;      // the sidecar executable
  std::string host_url;               // the session's loopback URL of the tool host
  std::filesystem::path secret_file;  // the session's secret file
};

// The launch configuration of one session; the drivers update resume_id before each start.
struct LaunchSpec {
  std::filesystem::path program;  // the CLI executable
  std::filesystem::path workdir;  // the session's working directory
  McpServerConfig mcp;
  std::optional<std::string> model;
  std::optional<std::string> resume_id;
  std::optional<std::filesystem::path> instructions_file;  // Claude Code only
  std::optional<std::filesystem::path> mcp_config_file;    // Claude Code only
  std::optional<std::string> prompt;                       // Codex only: the turn text
  std::optional<std::filesystem::path> run_dir;            // the session's run directory: CLI groups are recorded there
};

enum class LaunchError {
  InvalidModel,
  InvalidSessionId,
  MissingPrompt,
  InvalidPath,
};
std::string_view to_string(LaunchError e);
// Lets result<T, LaunchError>::value() throw (tests only; program code checks the result).
[[noreturn]] void throw_exception_from_error(LaunchError e, const boost::source_location& loc);

// A model name the CLIs may be given: a letter or digit, then letters, digits and "._:/[]-",
// at most 64 bytes, and none of the reserved words that would switch the lockdown off.
bool valid_model(std::string_view name);

// A resume identifier: exactly 36 characters, a UUID in hyphenated form, hex digits of either case.
bool valid_session_id(std::string_view id);

// Creates (0600) or truncates the file and writes all bytes; an existing file keeps its mode. A failure
// carries the system's error and its description.
boost::system::result<void, runtime::IoError> write_private_file(const std::filesystem::path& path,
                                                                 std::string_view bytes);

// {dir}/"mcp.json" with the sidecar's MCP configuration; every failure is InvalidPath.
boost::system::result<std::filesystem::path, LaunchError> write_mcp_config_file(const std::filesystem::path& dir,
                                                                                const McpServerConfig& mcp);

// {dir}/"instructions.md" with the session's instructions text.
boost::system::result<std::filesystem::path, runtime::IoError> write_instructions_file(
    const std::filesystem::path& dir, std::string_view text);

}  // namespace korvel::launch
