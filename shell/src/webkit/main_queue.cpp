#include "webkit/main_queue.hpp"

#include <deque>
#include <mutex>

#include <glib.h>

namespace korvel::webkit {

namespace {

struct Queue {
  std::mutex m;
  std::deque<std::function<void()>> items;  // guarded by m
  bool scheduled = false;                   // guarded by m: a drain source is attached
  std::uint64_t posted = 0;                 // guarded by m: functions queued so far
};

Queue& queue() {
  static Queue* q = new Queue;  // never destroyed: late senders may outlive static destruction
  return *q;
}

gboolean drain(gpointer) {
  Queue& q = queue();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(q.m);
      if (q.items.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(q.items.front());
      q.items.pop_front();
    }
    fn();
  }
}

}  // namespace

std::uint64_t post_to_main(std::function<void()> fn) {
  Queue& q = queue();
  std::lock_guard lock(q.m);
  q.items.push_back(std::move(fn));
  if (!q.scheduled) {
    q.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
  return ++q.posted;
}

std::uint64_t last_posted_to_main() {
  Queue& q = queue();
  std::lock_guard lock(q.m);
  return q.posted;
}

}  // namespace korvel::webkit
