// Bounds of one tool server against peers that are slow, idle or many.
#pragma once

#include <chrono>
#include <cstddef>

namespace korvel::proxy {

struct ServerOptions {
  // A request head must be complete within this time from the connection (its first request) or
  // from its first byte (later requests).
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
  // A request body must be complete within this time from the end of its head.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  // A kept-alive connection may wait this long for the first byte of its next request.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // Connections open at once; past that the oldest one that waits for a request head is dropped.
  std::size_t max_connections = 64;
};

}  // namespace korvel::proxy
