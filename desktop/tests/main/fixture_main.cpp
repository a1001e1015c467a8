// korvel-desktop over the fixture site, with two commands of its own for the window tests:
// fixture_emit sends an event from a thread other than the main one; fixture_pid names the process.
#include <unistd.h>

#include <thread>

#include "common/json.hpp"
#include "main/entry.hpp"

int main() {
  return korvel::korvel_desktop::main(korvel::shell::embedded_assets(), [](korvel::shell::App& app, korvel::shell::Call& call) {
    if (call.command == "fixture_pid") {
      call.reply.send(korvel::shell::Outcome::success(std::to_string(getpid())));
      return true;
    }
    if (call.command == "fixture_emit") {
      auto ev = korvel::json::string_member(call.args, "event");
      std::string payload = "null";
      if (auto it = call.args.find("payload"); it != call.args.end()) payload = korvel::json::to_text(it->value());
      std::thread([app, event = std::string(ev.value_or("")), payload, reply = call.reply] {
        app.emit(event, payload);
        reply.send(korvel::shell::Outcome::success("null"));
      }).detach();
      return true;
    }
    return false;
  });
}
