// The event source of the event-rate benchmark, the same for both programs: `count` payloads, paced at
// `rate` per second (0: as fast as the sink takes them), each stamped with its emit time.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace korvel::bench {

struct SenderOptions {
  long count = 20000;
  long rate = 0;
  long pad = 200;  // bytes of filler in each payload, about a small envelope
};

// Reads "<count> <rate> <pad>" from the arguments after the first `skip` of them.
inline SenderOptions sender_options(int argc, char** argv, int skip) {
  SenderOptions o;
  if (argc > skip) o.count = std::atol(argv[skip]);
  if (argc > skip + 1) o.rate = std::atol(argv[skip + 1]);
  if (argc > skip + 2) o.pad = std::atol(argv[skip + 2]);
  return o;
}

inline long long wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Calls emit(payload) for each event from the calling thread.
template <class Emit>
void send_events(const SenderOptions& o, Emit emit) {
  const std::string pad(static_cast<std::size_t>(o.pad), 'x');
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < o.count; ++i) {
    if (o.rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1000000 / o.rate));
    std::string p = "{\"seq\":" + std::to_string(i) + ",\"t\":" + std::to_string(wall_us()) +
                    ",\"last\":" + (i + 1 == o.count ? "true" : "false") + ",\"pad\":\"" + pad + "\"}";
    emit(std::move(p));
  }
}

}  // namespace korvel::bench
