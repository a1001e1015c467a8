#include "session/driver.hpp"

namespace korvel::session {

namespace {

std::variant<ClaudeDriver, CodexDriver> make(provider::Provider provider, launch::LaunchSpec spec, EnvPairs env) {
  if (provider == provider::Provider::Codex)
    return std::variant<ClaudeDriver, CodexDriver>(std::in_place_type<CodexDriver>, std::move(spec), std::move(env));
  return std::variant<ClaudeDriver, CodexDriver>(std::in_place_type<ClaudeDriver>, std::move(spec), std::move(env));
}

}  // namespace

AnyDriver::AnyDriver(provider::Provider provider, launch::LaunchSpec spec, EnvPairs env)
    : driver_(make(provider, std::move(spec), std::move(env))) {}

runtime::Awaitable<boost::system::result<void, SessionError>> AnyDriver::send_turn(std::string text) {
  return visit([&](auto& d) { return d.send_turn(std::move(text)); });
}

runtime::Awaitable<std::optional<std::string>> AnyDriver::next_line() {
  return visit([](auto& d) { return d.cli().next_line(); });
}

runtime::Awaitable<boost::system::result<void, SessionError>> AnyDriver::interrupt() {
  return visit([](auto& d) { return d.interrupt(); });
}

void AnyDriver::terminate() {
  visit([](auto& d) { d.cli().terminate(); });
}

std::string AnyDriver::stderr_tail() const {
  return visit([](const auto& d) { return d.cli().stderr_tail(); });
}

bool AnyDriver::child_running() {
  return visit([](auto& d) { return d.cli().running(); });
}

void AnyDriver::parse_line(std::string_view line, std::vector<event::BridgeEvent>& out) {
  visit([&](auto& d) { d.parse_line(line, out); });
}

bool AnyDriver::take_interrupted() {
  CodexDriver* c = codex();
  return c && c->take_interrupted();
}

const std::optional<std::string>& AnyDriver::resume_id() const {
  return visit([](const auto& d) -> const std::optional<std::string>& { return d.resume_id(); });
}

}  // namespace korvel::session
