// An owning handle of one GObject reference: the reference is dropped with g_object_unref when the
// handle goes; a copy takes a reference of its own. Main-thread code of the WebKitGTK backend only.
#pragma once

#include <utility>

#include <glib-object.h>

namespace korvel::webkit {

template <class T>
class GObjectPtr {
  T* p_ = nullptr;

 public:
  GObjectPtr() = default;
  // Takes over a reference the caller owns (a *_new() result, say).
  static GObjectPtr adopt(T* p) {
    GObjectPtr h;
    h.p_ = p;
    return h;
  }
  // Takes a reference of its own on an object someone else owns.
  static GObjectPtr share(T* p) { return adopt(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }

  GObjectPtr(const GObjectPtr& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  GObjectPtr(GObjectPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GObjectPtr() {
    if (p_) g_object_unref(p_);
  }

  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
};

}  // namespace korvel::webkit
