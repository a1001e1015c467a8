// Common names of the run time: the executor and coroutine types every module uses.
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
