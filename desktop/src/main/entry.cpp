#include "main/entry.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "common/heap.hpp"
#include "main/app_context.hpp"
#include "main/app_state.hpp"
#include "main/commands.hpp"
#include "main/instance_lock.hpp"
#include "main/setup.hpp"
#include "shell/app.hpp"

namespace korvel::korvel_desktop {

namespace {

struct ContextJob {
  const shell::AssetSet* assets;
  std::optional<boost::system::result<shell::Context, std::string>> out;
};

// Builds the context on a thread of its own with an 8 MiB stack, as the shell expects; waits for it.
// Returns an exit status on failure.
std::optional<int> build_context(ContextJob& job) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<ContextJob*>(p);
        j->out.emplace(main::app_context(*j->assets));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "fatal: unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!job.out || !*job.out) {
    std::fprintf(stderr, "fatal: the generated application context failed during creation: %s\n",
                 job.out ? job.out->error().c_str() : "no result");
    return 101;
  }
  return std::nullopt;
}

// One instance per data folder: a second one would clear the first one's live session folders at
// its setup. Keeps the lock in the program's state for the rest of the run; returns an exit
// status when another instance holds it.
std::optional<int> lock_data_folder(main::AppState& state, const shell::App& app) {
  auto data = app.data_dir();
  if (!data) return std::nullopt;  // setup reports it
  auto lock = main::InstanceLock::acquire(*data);
  if (lock) {
    state.hold(std::move(*lock));
    return std::nullopt;
  }
  if (lock.error().kind == main::LockError::Kind::held) {
    std::fprintf(stderr, "korvel-desktop is already running (data folder %s)\n", data->c_str());
    return 1;
  }
  // Without the lock another instance may be running: its session folders are left alone.
  std::fprintf(stderr, "korvel-desktop: %s; the session folders of earlier runs are kept\n", lock.error().text.c_str());
  return std::nullopt;
}

}  // namespace

int main(const shell::AssetSet& assets, ExtraCommands extra) {
  heap::keep_freed_blocks();  // the tool server's bodies and their JSON come and go with every call
  // Made first and released last: the shell's command handler and setup step use it, and the run
  // time's tasks hold copies of the shell's handle until it stops them.
  main::AppState state;

  shell::Builder builder;
  builder.url_opener();
  builder.invoke_handler([&state, extra = std::move(extra)](shell::App& app, shell::Call& call) {
    return main::invoke_handler(state, app, call) || (extra && extra(state, app, call));
  });
  builder.setup([&state](shell::App& app) { return main::setup(state, app); });

  ContextJob job{&assets, std::nullopt};
  if (auto status = build_context(job)) return *status;

  // The shell is built while this is the only thread: the toolkit's start-up may set environment
  // variables, which is unsafe once other threads run.
  auto app = builder.build(std::move(**job.out));
  if (!app) {
    std::fprintf(stderr, "error while building the Korvel desktop shell: %s\n", app.error().text.c_str());
    return 101;
  }
  // A launch beside a running instance of this desktop session ends once that one has been asked to
  // present its window, before it touches the data folder.
  if (app->claim_identifier() == shell::Claim::handed_over) return 0;
  if (auto status = lock_data_folder(state, *app)) return *status;
  // For the task commands, the host and the forwarder; setup, which first needs it, runs once the
  // loop has started.
  state.start_runtime();
  const int status = app->run([&state](shell::App& a, shell::RunEvent event) { main::on_run_event(state, a, event); });
  // No task may run on when the shell's handle here goes: a worker would then release the shell.
  state.stop_runtime();
  return status;
}

}  // namespace korvel::korvel_desktop
