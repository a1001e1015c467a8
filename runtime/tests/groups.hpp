// Test helpers for process groups: a child leading a group of its own with a grandchild in it
// (fixture_child "grandchild": both sleep; "orphan": the leader exits at once), and a look at
// whether a process still runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "runtime/group_record.hpp"
#include "runtime/child.hpp"
#include "testing/processes.hpp"

namespace korvel::runtime::testing {

// True while the process exists and is not a zombie.
inline bool running(pid_t pid) {
  char s = korvel::testing::process_state(pid);
  return s != 0 && s != 'Z';
}

// The first line the descriptor gives (blocking), without its line feed.
inline std::string read_line(boost::asio::posix::stream_descriptor& d) {
  boost::asio::streambuf buf;
  boost::system::error_code ec;
  boost::asio::read_until(d, buf, '\n', ec);
  std::string line;
  std::istream in(&buf);
  std::getline(in, line);
  return line;
}

struct Group {
  runtime::Child leader;
  pid_t grandchild;
  std::uint64_t start_time;  // the leader's
};

inline Group start_group(runtime::Runtime& rt, const char* mode = "grandchild") {
  runtime::ChildOptions o;
  o.program = korvel::testing::fixture("child");
  o.args = {mode};
  o.env = {{"PATH", "/usr/bin:/bin"}};
  o.stderr_mode = runtime::Stdio::null;
  o.new_process_group = true;
  auto c = runtime::start_child(rt.executor(), o);
  if (!c) throw std::runtime_error("spawn failed: " + c.error().text);
  auto st = runtime::process_stat(c->pid());
  if (!st) throw std::runtime_error("the leader has no stat");
  auto out = c->take_stdout();
  const pid_t grandchild = static_cast<pid_t>(std::stol(read_line(*out)));
  return Group{std::move(*c), grandchild, st->start_time};
}

}  // namespace korvel::runtime::testing
