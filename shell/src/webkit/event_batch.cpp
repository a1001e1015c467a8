// Events to the pages: emit queues an event from any thread; the queue's batches are flushed on the
// main thread in the main queue's order, each as one evaluation per window that listens to any of them.
#include <span>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "webkit/backend_parts.hpp"
#include "webkit/main_queue.hpp"

namespace korvel::webkit {

using shell::EventQueue;

void Backend::start_event_batches() {
  std::weak_ptr<Backend> weak = weak_from_this();
  events_ = std::make_unique<EventQueue>(
      [weak] {
        return post_to_main([weak] {
          if (auto backend = weak.lock()) backend->flush_events();
        });
      },
      [] { return last_posted_to_main(); });
}

// One evaluation per window that hands the page's deliver function every event that the window
// listens to, in order, with the window's listener ids as they are now. The script is one call with
// one JSON argument, a form the script engine parses as data instead of compiling it.
void Backend::deliver(std::span<const EventQueue::Event> events) const {
  std::size_t bytes = 0;
  for (const auto& e : events) bytes += e.name.size() + e.payload.size() + 32;
  for (const auto& w : windows_) {
    std::string script;
    for (const auto& e : events) {
      auto it = w->listeners.find(e.name);
      if (it == w->listeners.end() || it->second.empty()) continue;
      if (script.empty()) {
        script.reserve(bytes + 64);
        script = "window.__KORVEL_DELIVER__([";
      } else {
        script += ",";
      }
      script += "[[";
      bool first = true;
      for (auto id : it->second) {
        if (!first) script += ",";
        first = false;
        script += std::to_string(id);
      }
      script += "],";
      json::append_string(script, e.name);
      script += ",";
      script += e.payload;
      script += "]";
    }
    if (script.empty()) continue;
    script += "])";
    webkit_web_view_evaluate_javascript(w->view.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

void Backend::emit_now(const std::string& event, const std::string& payload) const {
  const EventQueue::Event e{event, payload};
  deliver(std::span(&e, 1));
}

void Backend::flush_events() {
  const std::vector<EventQueue::Event> batch = events_->take();
  deliver(batch);
}

void Backend::emit(std::string_view event, std::string payload_json) {
  events_->push(std::string(event), std::move(payload_json));
}

}  // namespace korvel::webkit
