// Common names of the run time: the executor and coroutine types every module uses.
//
// Rules for writing coroutines here, each avoiding a fault of g++ 12 or Asio 1.81:
// - Name a closure before the co_await that uses it, or return the awaitable instead of awaiting it:
//   g++ 12 destroys a capturing closure that is a temporary inside a co_await expression twice.
// - Name an aggregate argument of a co_awaited call first (auto req = Agg{...}; co_await f(req)):
//   g++ 12 frees a bad pointer for an aggregate temporary there and rejects a braced list.
// - Name a co_await's result before testing it, and bind members one by one: g++ 12 mishandles a
//   co_await inside an if condition and structured bindings inside coroutines.
// - Swap or move-construct an asio::any_completion_handler, never move-assign one: Asio 1.81's
//   operator= wraps the handler in itself.
// - Clear a co_spawn'ed coroutine's cancellation state before it returns, and give a co_spawn that
//   must run to its end no cancellation slot: Asio 1.81's co_spawn throws operation_aborted out of a
//   coroutine that was cancelled just as it finished, which ends the program.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace korvel::runtime {

using Executor = boost::asio::any_io_executor;

template <class T = void>
using Awaitable = boost::asio::awaitable<T, Executor>;

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

// The value a coroutine of type Awaitable<T> produces: T itself, or std::monostate for void,
// so that results of any awaitable can sit in a std::optional.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

}  // namespace korvel::runtime
