// The stdout line rules of ChildProcess and the environment scrub, without processes.
#include <gtest/gtest.h>

#include <cstring>

#include "env/env.hpp"
#include "process/process.hpp"

using korvel::process::LineSplitter;

namespace {

struct LineCase {
  const char* name;
  std::size_t max;
  std::string input;
  std::vector<std::string> lines;  // everything delivered, the unfinished last line included
};

std::vector<std::string> split(std::size_t max, const std::string& input, std::size_t chunk) {
  LineSplitter s(max);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < input.size(); i += chunk)
    s.feed(input.data() + i, std::min(chunk, input.size() - i), out);
  if (auto last = s.finish()) out.push_back(*last);
  return out;
}

// The same through batches, as the stdout reader feeds them: each read lands in a batch's own bytes,
// and its lines are taken out of the batch (spans of those bytes, or strings of their own).
std::vector<std::string> split_in_batches(std::size_t max, const std::string& input, std::size_t chunk) {
  using korvel::process::BatchPool;
  using korvel::process::LineBatch;
  LineSplitter s(max);
  BatchPool pool;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < input.size(); i += chunk) {
    LineBatch b = pool.take();
    const std::size_t n = std::min(chunk, input.size() - i);
    std::memcpy(b.bytes.get(), input.data() + i, n);
    // What the previous read left in the buffer must not show through.
    std::memset(b.bytes.get() + n, '#', korvel::process::kReadChunkBytes - n);
    s.feed(n, b);
    for (std::size_t k = 0; k < b.lines.size(); ++k) out.push_back(b.take(k));
    pool.give(std::move(b));
  }
  if (auto last = s.finish()) out.push_back(*last);
  return out;
}

TEST(LineSplitter, Rules) {
  const std::string fffd = "\xEF\xBF\xBD";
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
      EXPECT_EQ(split_in_batches(c.max, c.input, chunk), c.lines);
    }
  }
}

TEST(EnvScrub, RemovesCredentialsAndOwnVariables) {
  korvel::runtime::EnvList current = {
      {"PATH", "/bin"},          {"ANTHROPIC_API_KEY", "k1"}, {"ANTHROPIC_AUTH_TOKEN", "k2"},
      {"CODEX_API_KEY", "k3"},   {"OPENAI_API_KEY", "k4"},    {"XAI_API_KEY", "k5"},
      {"KORVEL_HOST_URL", "u"},  {"KORVEL_", "empty suffix"}, {"korvel_lower", "stays"},
      {"MY_KORVEL_X", "stays"},  {"OPENAI_API_KEY_2", "stays"}};
  auto child = current;
  korvel::env::scrub_with(child, current);
  korvel::runtime::EnvList expected = {
      {"PATH", "/bin"}, {"korvel_lower", "stays"}, {"MY_KORVEL_X", "stays"}, {"OPENAI_API_KEY_2", "stays"}};
  EXPECT_EQ(child, expected);
}

TEST(EnvScrub, SetVarReplacesAndAppends) {
  korvel::runtime::EnvList env = {{"A", "1"}, {"B", "2"}, {"A", "dup"}};
  korvel::env::set_var(env, "A", "new");
  korvel::env::set_var(env, "C", "3");
  EXPECT_EQ(env, (korvel::runtime::EnvList{{"A", "new"}, {"B", "2"}, {"C", "3"}}));
}

}  // namespace
