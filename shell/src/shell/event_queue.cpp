/*
 * Batches events pushed from any thread and hands them to main-thread flushes, one batch per
 * flush, oldest first.
 */
#include "shell/event_queue.hpp"

namespace korvel::shell {

EventQueue::EventQueue(ScheduleFlush schedule, LastQueued last_queued)
    : EventQueue(std::move(schedule), std::move(last_queued), Limits{}) {}

EventQueue::EventQueue(ScheduleFlush schedule, LastQueued last_queued, Limits limits)
    : schedule_(std::move(schedule)), last_queued_(std::move(last_queued)), limits_(limits) {}

void EventQueue::push(std::string name, std::string payload) {
  const std::size_t size = name.size() + payload.size();
  std::lock_guard lock(m_);
  // An event joins the newest batch only while that batch's flush is still the latest main-thread
  // item and both limits hold. For example, the 257th event under the default limits starts a new
  // batch.
  const bool joins = !batches_.empty() && batches_.back().flush_place == last_queued_() &&
                     batches_.back().events.size() < limits_.events &&
                     batches_.back().bytes + size <= limits_.bytes;
  if (!joins) batches_.emplace_back();
  Batch& batch = batches_.back();
  batch.events.push_back(Event{std::move(name), std::move(payload)});
  batch.bytes += size;
  // The flush is scheduled after the event is in place and while m_ is held, so batch order
  // matches flush order.
  if (!joins) batch.flush_place = schedule_();
}

std::vector<EventQueue::Event> EventQueue::take() {
  std::lock_guard lock(m_);
  if (batches_.empty()) return {};
  std::vector<Event> events = std::move(batches_.front().events);
  batches_.pop_front();
  return events;
}

}  // namespace korvel::shell
