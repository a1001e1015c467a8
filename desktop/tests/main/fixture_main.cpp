// korvel-desktop over the fixture site, with two commands of its own for the window tests:
// fixture_emit sends an event from a thread other than the main one; fixture_pid names the process;
// fixture_log prints a line on standard output (timing runs); fixture_started_at gives the wall-clock milliseconds at which main() began;
// fixture_oauth_waiting says whether a sign-in wait has taken the current flow's outcome channel;
// fixture_refused_navigations gives the navigation guard's count of refused navigations.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "common/json.hpp"
#include "main/entry.hpp"
#include "main/navigation.hpp"
#include "oauth/state.hpp"

int main() {
  static const auto started = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count();
  return korvel::korvel_desktop::main(korvel::shell::embedded_assets(), [](korvel::main::AppState& state,
                                                                          korvel::shell::App& app,
                                                                          korvel::shell::Call& call) {
    if (call.command == "fixture_started_at") {
      call.reply.send(korvel::shell::Outcome::success(std::to_string(started)));
      return true;
    }
    if (call.command == "fixture_log") {
      std::printf("%s started=%lld\n", std::string(korvel::json::string_member(call.args, "text").value_or("")).c_str(),
                  static_cast<long long>(started));
      std::fflush(stdout);
      call.reply.send(korvel::shell::Outcome::success("null"));
      return true;
    }
    if (call.command == "fixture_oauth_waiting") {
      bool waiting = false;
      auto& st = state.oauth();
      if (auto g = st.mutex.lock()) waiting = st.current && !st.current->has_receiver();
      call.reply.send(korvel::shell::Outcome::success(waiting ? "true" : "false"));
      return true;
    }
    if (call.command == "fixture_refused_navigations") {
      call.reply.send(korvel::shell::Outcome::success(std::to_string(korvel::main::refused_navigations())));
      return true;
    }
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
