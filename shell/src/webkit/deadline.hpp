// A bound on waits that GLib gives no time-out of their own (a connection's authentication, an
// application's registration): a timer thread cancels the cancellable when the time is up, unless the
// Deadline goes before. Made and dropped on one thread; the cancellable may be handed to calls on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gio/gio.h>

#include "webkit/gobject_ptr.hpp"

namespace korvel::webkit {

class Deadline {
  GObjectPtr<GCancellable> cancellable_ = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  std::chrono::steady_clock::time_point end_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by m_: the waits have finished
  std::thread timer_;

 public:
  explicit Deadline(std::chrono::milliseconds d)
      : end_(std::chrono::steady_clock::now() + d), timer_([this] {
          std::unique_lock lock(m_);
          if (!cv_.wait_until(lock, end_, [this] { return done_; })) g_cancellable_cancel(cancellable_.get());
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_one();
    timer_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_.get(); }
};

}  // namespace korvel::webkit
