// ParkedWaiters: the coroutines of one execution context that are suspended in the run time's own
// wait lists (channels, mutex, one-shot, task join), so that the context's owner can free them.
//
// Why: a suspended coroutine's frame is owned by its completion handler. Asio's own operations
// keep their handlers inside the io_context, which destroys them (and so the frames) when it is
// destroyed; a WaitList keeps its handlers itself, and the frame usually holds a reference to the
// list's owner (a channel end, a mutex state), so nothing would ever free either of them, and a
// list that outlived the context would later post into a destroyed context.
//
// Invariants: a waiter is registered here exactly while its handler sits in a WaitList (the list
// leaves the registry when it wakes, cancels or drops the waiter). The registry holds only weak
// references. abandon_all() first takes every registered handler out of its list, then destroys
// them with no lock held, so the frames they free may run destructors that touch other lists.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/awaitable.hpp"

namespace korvel::runtime::detail {

using WaiterHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// The handler of a waiter taken out of its list, with the outstanding work it held.
struct DetachedWaiter {
  WaiterHandler handler;
  Executor work;
};

// A suspended waiter that can be taken out of its list from outside.
class Parked {
 public:
  virtual ~Parked() = default;
  // Takes the handler out of its list if it is still queued there (never invokes it).
  virtual std::optional<DetachedWaiter> detach() = 0;
};

class ParkedWaiters : public boost::asio::execution_context::service {
 public:
  struct Core {
    std::mutex mutex;  // guards waiters
    std::unordered_map<Parked*, std::weak_ptr<Parked>> waiters;
    void abandon();
  };

  // A registered waiter's way out of the registry. Owned by the waiter; leave() is idempotent.
  class Ticket {
   public:
    Ticket() = default;
    void leave();

   private:
    friend class ParkedWaiters;
    std::shared_ptr<Core> core_;
    Parked* key_ = nullptr;
  };

  inline static boost::asio::execution_context::id id;
  explicit ParkedWaiters(boost::asio::execution_context& ctx);

  // Registers `w`, whose handler runs on `ex`. The caller holds the lock of w's list.
  static Ticket park(const Executor& ex, const std::shared_ptr<Parked>& w);
  // Frees every coroutine parked on `ctx` (none of its threads may be running).
  static void abandon_all(boost::asio::execution_context& ctx);

 private:
  // The context's own destruction: a last sweep for contexts that no Runtime owns.
  void shutdown() override;

  std::shared_ptr<Core> core_;
};

}  // namespace korvel::runtime::detail
