// Feeds bytes to a LineSplitter as the stdout reader does: each read lands in the bytes of a batch
// from the pool, and its lines are taken out of the batch (spans of those bytes, or strings of
// their own) before the batch goes back.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "process/lines.hpp"

namespace korvel::process::testing {

class Reads {
  LineSplitter splitter_;
  BatchPool pool_;

  void take_all(LineBatch& b, std::vector<std::string>& out) {
    for (std::size_t k = 0; k < b.lines.size(); ++k) out.push_back(b.take(k));
    pool_.give(std::move(b));
  }

 public:
  explicit Reads(std::size_t max_line_bytes) : splitter_(max_line_bytes) {}

  // `bytes` in reads of at most `chunk` bytes; the lines they finish are appended to `out`.
  void feed(std::string_view bytes, std::size_t chunk, std::vector<std::string>& out) {
    for (std::size_t i = 0, n = 0; i < bytes.size(); i += n) {
      n = std::min({chunk, kReadChunkBytes, bytes.size() - i});
      LineBatch b = pool_.take();
      std::memcpy(b.bytes.get(), bytes.data() + i, n);
      // What the previous read left in the buffer must not show through.
      std::memset(b.bytes.get() + n, '#', kReadChunkBytes - n);
      splitter_.feed(n, b);
      take_all(b, out);
    }
  }

  // The end of output: its unfinished line, if it gives one, is appended to `out`.
  void finish(std::vector<std::string>& out) {
    LineBatch b = pool_.take();
    splitter_.finish(b);
    take_all(b, out);
  }
};

}  // namespace korvel::process::testing
