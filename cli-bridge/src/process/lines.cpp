#include "process/lines.hpp"

#include <cstring>
#include <new>

#include "common/utf8.hpp"

namespace korvel::process {

// ---- LineBatch, BatchPool ----

std::string LineBatch::take(std::size_t i) {
  const Line l = lines[i];
  if (l.size == kOwned) return std::move(owned[l.offset]);
  return std::string(bytes.get() + l.offset, l.size);
}

std::string_view LineBatch::view(std::size_t i) const {
  const Line l = lines[i];
  if (l.size == kOwned) return owned[l.offset];
  return {bytes.get() + l.offset, l.size};
}

void LineBatch::add_owned(std::string text) {
  owned.push_back(std::move(text));
  try {
    lines.push_back({static_cast<std::uint32_t>(owned.size() - 1), kOwned});
  } catch (...) {
    owned.pop_back();
    throw;
  }
}

LineBatch BatchPool::take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spare_.empty()) {
      LineBatch b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
  }
  LineBatch b;
  b.bytes.reset(new char[kReadChunkBytes]);
  return b;
}

void BatchPool::give(LineBatch batch) {
  batch.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  if (spare_.size() >= kKept) return;
  try {
    spare_.push_back(std::move(batch));
  } catch (const std::bad_alloc&) {
    // No room to keep it: it is freed, and a later read allocates its own.
  }
}

// ---- LineSplitter ----

namespace {

// Adds a line found whole in the read of `batch` (CR removed, not yet decoded): a valid one as a span
// of the read's bytes, another as a string of its own. A free function, so that the compiler puts it
// inline in feed()'s loop.
void add_whole(const char* p, std::size_t n, LineBatch& batch) {
  try {
    auto decoded = utf8::decode_lossy_text(std::string_view(p, n));
    if (decoded.borrowed())
      batch.lines.push_back({static_cast<std::uint32_t>(p - batch.bytes.get()), static_cast<std::uint32_t>(n)});
    else
      batch.add_owned(std::move(decoded).take());
  } catch (...) {
    // No memory for it: dropped, the lines around it are not affected.
  }
}

}  // namespace

void LineSplitter::feed(std::size_t n, LineBatch& batch) {
  const char* bytes = batch.bytes.get();
  while (n > 0) {
    const char* lf = static_cast<const char*>(std::memchr(bytes, '\n', n));
    std::size_t seg = lf ? static_cast<std::size_t>(lf - bytes) : n;
    if (lf && !seen_) {
      // The whole line is here and nothing of it was held: no copy into line_.
      std::size_t len = seg;
      if (len > 0 && bytes[len - 1] == '\r') --len;  // the one trailing CR is removed
      if (len <= max_) add_whole(bytes, len, batch);  // else over-long: dropped
      bytes += seg + 1;
      n -= seg + 1;
      continue;
    }
    if (seg > 0) {
      seen_ = true;
      if (!over_long_ && pending_cr_) {
        // The held-back carriage return was not the last byte before the line feed.
        over_long_ = true;
        line_.clear();
      }
      if (!over_long_) {
        std::size_t room = max_ - line_.size();
        try {
          if (seg <= room) {
            line_.append(bytes, seg);
          } else if (seg == room + 1 && bytes[seg - 1] == '\r') {
            line_.append(bytes, room);
            pending_cr_ = true;
          } else {
            over_long_ = true;
            line_.clear();
          }
        } catch (const std::bad_alloc&) {
          drop_line();  // no memory for it: the line is dropped like an over-long one
        }
      }
    }
    if (!lf) return;
    try {
      if (auto line = take_line()) batch.add_owned(std::move(*line));
    } catch (const std::bad_alloc&) {
      drop_line();
      take_line();  // nothing left to decode: only resets the state for the next line
    }
    bytes += seg + 1;
    n -= seg + 1;
  }
}

void LineSplitter::drop_line() {
  over_long_ = true;
  std::string().swap(line_);  // gives the memory back
}

std::optional<std::string> LineSplitter::take_line() {
  std::optional<std::string> result;
  if (!over_long_) {
    // A held-back CR is the one trailing CR that is removed anyway.
    if (!pending_cr_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
    auto decoded = utf8::decode_lossy_text(line_);
    if (decoded.borrowed())
      result.emplace(std::move(line_));  // valid as it is: the held bytes become the line
    else
      result.emplace(std::move(decoded).take());
  }
  line_.clear();
  over_long_ = false;
  pending_cr_ = false;
  seen_ = false;
  return result;
}

void LineSplitter::finish(LineBatch& batch) {
  if (!seen_) return;
  try {
    if (auto last = take_line()) batch.add_owned(std::move(*last));
  } catch (const std::bad_alloc&) {
    // No memory to hand it over: dropped like any line that cannot be held.
  }
}

}  // namespace korvel::process
