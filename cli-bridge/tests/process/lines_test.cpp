// The stdout line rules of ChildProcess, without processes.
#include <gtest/gtest.h>

#include "reads.hpp"

namespace {

// max caps the bytes of a line's content, excluding its line ending; longer lines are dropped
// whole.
struct LineCase {
  const char* name;
  std::size_t max;
  std::string input;
  std::vector<std::string> lines;  // everything delivered, the unfinished last line included
};

// The input is fed in reads of chunk bytes, and finish then flushes the unfinished last line.
std::vector<std::string> split(std::size_t max, const std::string& input, std::size_t chunk) {
  korvel::process::testing::Reads reads(max);
  std::vector<std::string> out;
  reads.feed(input, chunk, out);
  reads.finish(out);
  return out;
}

TEST(LineSplitter, Rules) {
  const std::string fffd = "\xEF\xBF\xBD";
  // For example, with max 4, "abcd\r\n" is delivered as "abcd", while "abcde\r\n" is dropped and
  // the next line "ok" still arrives intact.
  const LineCase cases[] = {
      {"crlf loses the cr", 100, "a\r\nb\n", {"a", "b"}},
      {"two crs keep one", 100, "a\r\r\n", {"a\r"}},
      {"lone lf is an empty line", 100, "\n\n", {"", ""}},
      {"exactly max then crlf", 4, "abcd\r\n", {"abcd"}},
      {"exactly max then lf", 4, "abcd\n", {"abcd"}},
      {"one over max before the cr is dropped", 4, "abcde\r\nok\n", {"ok"}},
      {"over-long dropped, next intact", 4, "abcdefgh\nxy\n", {"xy"}},
      {"full line, cr, then more bytes is over-long", 3, "abc\rX\nz\n", {"z"}},
      {"full line with cr as its last byte and a second cr", 4, "abc\r\r\n", {"abc\r"}},
      {"no final lf", 100, "one\ntwo", {"one", "two"}},
      {"no final lf, trailing cr removed", 4, "abcd\r", {"abcd"}},
      {"unfinished over-long dropped", 3, "ok\ntoolong", {"ok"}},
      {"nothing after the last lf", 100, "x\n", {"x"}},
      {"invalid utf-8 replaced", 100, "a\xff" "b\n", {"a" + fffd + "b"}},
      {"valid utf-8 kept", 100, "caf\xC3\xA9\n", {"caf\xC3\xA9"}},
      {"whole, replaced and held lines in one read", 100, "one\nt\xffo\n\nthree\r\nfo",
       {"one", "t" + fffd + "o", "", "three", "fo"}},
  };
  for (const auto& c : cases) {
    // Every way of cutting the bytes into reads gives the same lines.
    for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(8192)}) {
      SCOPED_TRACE(std::string(c.name) + " / chunk " + std::to_string(chunk));
      EXPECT_EQ(split(c.max, c.input, chunk), c.lines);
    }
  }
}

}  // namespace
