// Common names of the run time: the executor and coroutine types every module uses.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

// GCC 12 reports a false -Wmismatched-new-delete on Asio's coroutine frames (their operator new and
// delete are a matching pair of class members). Every file that writes coroutines includes this
// header, so the warning is switched off here for the rest of the translation unit.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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
