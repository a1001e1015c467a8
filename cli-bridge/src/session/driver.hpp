// AnyDriver: the driver of a session's provider (ClaudeDriver or CodexDriver); every Driver
// operation is handed to the driver it holds.
#pragma once

#include <variant>

#include "provider/provider.hpp"
#include "session/claude.hpp"
#include "session/codex.hpp"

namespace korvel::session {

class AnyDriver {
  std::variant<ClaudeDriver, CodexDriver> driver_;

  template <class F>
  decltype(auto) visit(F&& f) { return std::visit(std::forward<F>(f), driver_); }
  template <class F>
  decltype(auto) visit(F&& f) const { return std::visit(std::forward<F>(f), driver_); }

 public:
  // No process is started.
  AnyDriver(provider::Provider provider, launch::LaunchSpec spec, EnvPairs env);

  runtime::Awaitable<boost::system::result<void, SessionError>> send_turn(std::string text);
  runtime::Awaitable<std::optional<std::string>> next_line();
  runtime::Awaitable<boost::system::result<void, SessionError>> interrupt();
  void terminate();
  std::string stderr_tail() const;
  bool child_running();
  void parse_line(std::string_view line, std::vector<event::BridgeEvent>& out);
  // Codex: true once after an interrupt killed the turn's process (which is then dropped).
  bool take_interrupted();
  // The identifier the next start would resume: the latest conversation (Claude Code) or the
  // thread of the latest turn that ended without error (Codex); else the one the session opened with.
  const std::optional<std::string>& resume_id() const;

  bool is_codex() const { return std::holds_alternative<CodexDriver>(driver_); }
  ClaudeDriver* claude() { return std::get_if<ClaudeDriver>(&driver_); }
  CodexDriver* codex() { return std::get_if<CodexDriver>(&driver_); }
};

}  // namespace korvel::session
