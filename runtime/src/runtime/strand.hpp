// Strands on the run time's executor.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "runtime/awaitable.hpp"

namespace korvel::runtime {

// A new strand of `ex`. On an io_context's executor the strand is made on the concrete executor
// type, so that it fits an Executor's small buffer: copying it, or the outstanding work that every
// asynchronous operation claims on it, then allocates nothing (a strand of an Executor does, each
// time).
inline Executor make_strand(const Executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) return boost::asio::make_strand(*io);
  return boost::asio::make_strand(ex);
}

}  // namespace korvel::runtime
