// Events for the page waiting for the main thread, gathered into batches of one script evaluation each.
//
// Invariants: events leave in the order they were pushed, each exactly once; one flush is scheduled per
// batch and each flush takes the oldest batch. A batch takes more events only while nothing else has
// been queued for the main thread after its flush, so an event never overtakes work queued before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace korvel::shell {

class EventQueue {
 public:
  struct Event {
    std::string name;
    std::string payload;  // JSON text
  };
  // The most one batch holds; an event larger than bytes still goes, alone.
  struct Limits {
    std::size_t events = 256;
    std::size_t bytes = std::size_t{1} << 20;  // names and payloads
  };
  // Schedules one flush on the main thread's queue; returns its place in that queue.
  using ScheduleFlush = std::function<std::uint64_t()>;
  // The place of the latest item queued for the main thread.
  using LastQueued = std::function<std::uint64_t()>;

 private:
  struct Batch {
    std::vector<Event> events;
    std::size_t bytes = 0;
    std::uint64_t flush_place = 0;
  };
  ScheduleFlush schedule_;
  LastQueued last_queued_;
  Limits limits_;
  std::mutex m_;
  std::deque<Batch> batches_;  // guarded by m_; the flush of each is scheduled (under m_, in this order)

 public:
  EventQueue(ScheduleFlush schedule, LastQueued last_queued);
  EventQueue(ScheduleFlush schedule, LastQueued last_queued, Limits limits);
  // From any thread.
  void push(std::string name, std::string payload);
  // For a flush: the oldest batch's events, in order; empty when none waits.
  std::vector<Event> take();
};

}  // namespace korvel::shell
