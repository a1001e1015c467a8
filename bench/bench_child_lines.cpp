// Line delivery from a child: fixture_child writes 1,000,000 lines of 100 bytes (line feed
// included) and they are read through ChildProcess::next_line. Reports lines/s and bytes/s.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/runtime.hpp"
#include "process/process.hpp"

namespace {

using korvel::runtime::Awaitable;
using korvel::process::ChildProcess;
using korvel::process::ProcessSpec;

constexpr std::size_t kLines = 1'000'000;
constexpr std::size_t kLineBytes = 100;

Awaitable<std::size_t> read_all(ProcessSpec spec) {
  auto p = ChildProcess::spawn(co_await boost::asio::this_coro::executor, std::move(spec));
  if (!p) co_return 0;
  std::size_t n = 0;
  while (auto line = co_await p->next_line()) n += line->size() == kLineBytes - 1;
  co_return n;
}

void BM_ChildLines(benchmark::State& state) {
  korvel::runtime::Runtime rt(korvel::runtime::RuntimeOptions{.workers = static_cast<std::size_t>(state.range(0)),
                                                               .blocking_threads = 1});
  ProcessSpec spec;
  spec.program = std::string(KORVEL_BINARY_DIR) + "/runtime/tests/fixtures/fixture_child";
  spec.args = {"lines", std::to_string(kLines), std::to_string(kLineBytes)};
  spec.cwd = "/tmp";
  for (auto _ : state) {
    auto got = boost::asio::co_spawn(rt.executor(), read_all(spec), boost::asio::use_future).get();
    if (got != kLines) {
      state.SkipWithError("lines were lost or the fixture is missing");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kLines * kLineBytes));
}
BENCHMARK(BM_ChildLines)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
