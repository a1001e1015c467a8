// Test support: the two coding-agent CLIs on a PATH of the test's own, and korvel-desktop with the
// real korvel-mcp beside it, for the end-to-end window tests.
//
// Invariants: an AgentsOnPath owns one temporary directory holding the "claude" and "codex" wrapper
// scripts, hard links (or copies) of korvel-desktop and korvel-mcp in one app directory, and the
// fakes' log; the destructor removes it. The program must have ended before (the window session
// is destroyed first), since the copy runs from there.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace korvel::testing::e2e {

namespace fs = std::filesystem;

inline std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AgentsOnPath {
  fs::path dir_;
  std::map<std::string, std::string> env_;

  static void write_script(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, fs::perms(0755));
  }
  static void link_or_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to);
  }

 public:
  // build: the build tree; claude_scenario and codex_scenario: script files of the fakes.
  AgentsOnPath(const fs::path& build, const fs::path& claude_scenario, const fs::path& codex_scenario) {
    std::string tmpl = (fs::temp_directory_path() / "korvel-e2e-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::create_directories(bin_dir());
    fs::create_directories(app_dir());
    // The program is built with the window only; the command tests use the fakes and the sidecar alone.
    if (fs::exists(build / "desktop/korvel-desktop")) link_or_copy(build / "desktop/korvel-desktop", program());
    link_or_copy(build / "mcp-shim/korvel-mcp", app_dir() / "korvel-mcp");
    const fs::path fixtures = build / "cli-bridge/tests/fixtures";
    const std::string samples = shell_quote(KORVEL_SAMPLES_DIR);
    // The probes get the recorded answers of the real CLIs; a chat run first stores a history record
    // the way the real CLI does (found by its working directory), then becomes the fake CLI.
    write_script(bin_dir() / "claude",
                 "#!/bin/sh\nS=" + samples +
                     "\ncase \"$*\" in\n"
                     "'--version') cat \"$S/claude/version.stdout\"; exit 0;;\n"
                     "'--help') cat \"$S/claude/help.stdout\"; exit 0;;\n"
                     "'auth status --json') sed '/^rc=0$/d' \"$S/claude/auth-status-signed-in.stdout\"; exit 0;;\n"
                     "esac\n"
                     "d=\"$HOME/.claude/projects/$(pwd -P | sed 's/[^A-Za-z0-9]/-/g')\"\n"
                     "mkdir -p \"$d\" && echo '{\"type\":\"summary\"}' > \"$d/$$.jsonl\"\n"
                     "exec " + shell_quote((fixtures / "fixture_fake_claude").string()) + " \"$@\"\n");
    write_script(bin_dir() / "codex",
                 "#!/bin/sh\nS=" + samples +
                     "\ncase \"$*\" in\n"
                     "'--version') cat \"$S/codex/version.stdout\"; exit 0;;\n"
                     "'exec --help') cat \"$S/codex/exec-help.stdout\"; exit 0;;\n"
                     "'features list') cat \"$S/codex/features-list.stdout\"; exit 0;;\n"
                     "'login status') echo 'Logged in using ChatGPT'; exit 0;;\n"
                     "esac\n"
                     "d=\"$HOME/.codex/sessions/2026/12/16\"\n"
                     "mkdir -p \"$d\" && printf '{\"type\":\"session_meta\",\"payload\":{\"cwd\":\"%s\"}}\\n' "
                     "\"$(pwd -P)\" > \"$d/rollout-2026-12-16-$$.jsonl\"\n"
                     "exec " + shell_quote((fixtures / "fixture_fake_codex").string()) + " \"$@\"\n");
    env_ = {{"PATH", bin_dir().string() + ":/usr/bin:/bin"},
            {"FAKE_CLAUDE_SCENARIO", claude_scenario.string()},
            {"FAKE_CODEX_SCENARIO", codex_scenario.string()},
            {"FAKE_CLI_LOG", (dir_ / "fake-cli.log").string()}};
  }
  ~AgentsOnPath() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  AgentsOnPath(const AgentsOnPath&) = delete;
  AgentsOnPath& operator=(const AgentsOnPath&) = delete;

  fs::path bin_dir() const { return dir_ / "bin"; }
  fs::path app_dir() const { return dir_ / "app"; }
  fs::path program() const { return app_dir() / "korvel-desktop"; }
  fs::path log() const { return dir_ / "fake-cli.log"; }
  // The environment pairs for the program (and so for the CLIs it starts).
  const std::map<std::string, std::string>& env() const { return env_; }
};

}  // namespace korvel::testing::e2e
