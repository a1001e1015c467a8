// Wall time of the readiness check (`readiness::probe`) for both providers against instant fake
// CLIs: shell scripts that print the recorded real texts and exit, on a PATH of their own. Each
// iteration runs every probe command anew (version, help, features for Codex, sign-in status).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "readiness/readiness.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvel;

// A temporary HOME with bin/claude and bin/codex; PATH and HOME point there while it lives.
class FakeInstall {
  fs::path root_;

  void script(const std::string& name, const std::string& cases) {
    fs::path p = root_ / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\ncase \"$*\" in\n" << cases << "esac\nexit 64\n";
    fs::permissions(p, fs::perms(0755));
  }
  static std::string answer(const std::string& args, const std::string& sample, int code = 0) {
    return "'" + args + "') cat '" + std::string(KORVEL_SAMPLES_DIR) + "/" + sample + "'; exit " +
           std::to_string(code) + ";;\n";
  }

 public:
  FakeInstall() {
    std::string tmpl = (fs::temp_directory_path() / "korvel-bench-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(root_ / "bin");
    script("claude", answer("--version", "claude/version.stdout") + answer("--help", "claude/help.stdout") +
                         "'auth status --json') echo '{\"loggedIn\":true}'; exit 0;;\n");
    script("codex", answer("--version", "codex/version.stdout") + answer("exec --help", "codex/exec-help.stdout") +
                        answer("features list", "codex/features-list.stdout") + "'login status') exit 0;;\n");
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  ~FakeInstall() { fs::remove_all(root_); }
  fs::path bin(const std::string& name) const { return root_ / "bin" / name; }
};

void BM_ProbeBothProviders(benchmark::State& state) {
  FakeInstall install;
  runtime::Runtime rt;
  for (auto _ : state) {
    auto both = []() -> boost::asio::awaitable<bool> {
      auto claude = co_await readiness::probe(provider::Provider::Claude);
      auto codex = co_await readiness::probe(provider::Provider::Codex);
      co_return claude.state == readiness::ProviderState::Ready && codex.state == readiness::ProviderState::Ready;
    };
    bool ready = boost::asio::co_spawn(rt.executor(), both(), boost::asio::use_future).get();
    if (!ready) state.SkipWithError("a fake CLI was not found Ready");
  }
}
BENCHMARK(BM_ProbeBothProviders)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The floor: the same seven fake commands started and waited for one after the other, output to
// /dev/null, without the run time, pipes or judging. The difference to the benchmark above is ours.
void BM_SameCommandsBareSpawn(benchmark::State& state) {
  FakeInstall install;
  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"claude", {"--version"}}, {"claude", {"--help"}}, {"claude", {"auth", "status", "--json"}},
      {"codex", {"--version"}},  {"codex", {"exec", "--help"}}, {"codex", {"features", "list"}},
      {"codex", {"login", "status"}},
  };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    for (const auto& [name, args] : commands) {
      std::string program = install.bin(name).string();
      std::vector<char*> argv{program.data()};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      pid_t pid = -1;
      if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        state.SkipWithError("spawn failed");
        break;
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_SameCommandsBareSpawn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
