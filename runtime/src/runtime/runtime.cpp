#include "runtime/runtime.hpp"

#include <atomic>

#include "runtime/parked_waiters.hpp"
#include "runtime/strand.hpp"

namespace korvel::runtime {

namespace {
std::atomic<Runtime*> g_current{nullptr};
}

Runtime::Runtime(RuntimeOptions options)
    : io_(static_cast<int>(options.workers == 0 ? 1 : options.workers)),
      keep_running_(boost::asio::make_work_guard(io_)),
      blocking_(options.blocking_threads == 0 ? 1 : options.blocking_threads) {
  std::size_t n = options.workers == 0 ? 1 : options.workers;
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { io_.run(); });
  previous_ = g_current.exchange(this);
}

Runtime::~Runtime() {
  stop();
  // Restore the previous run time only if nobody replaced us meanwhile.
  Runtime* self = this;
  g_current.compare_exchange_strong(self, previous_);
}

Executor Runtime::executor() { return io_.get_executor(); }

Executor Runtime::make_strand() { return runtime::make_strand(io_.get_executor()); }

Executor Runtime::blocking_executor() { return blocking_.get_executor(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  keep_running_.reset();
  io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  blocking_.stop();
  blocking_.join();
  // Coroutines suspended in our channels, mutexes and one-shots are held by those, not by the
  // contexts: hand them over now, while no thread runs, so that destroying the contexts frees
  // their frames with every other pending handler (else each frame and what it waits on would
  // keep the other alive for ever).
  detail::ParkedWaiters::abandon_all(io_);
  detail::ParkedWaiters::abandon_all(blocking_);
}

Runtime* Runtime::current() { return g_current.load(); }

}  // namespace korvel::runtime
