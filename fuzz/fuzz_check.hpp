// Shared checks of the fuzz targets: a broken invariant aborts, which libFuzzer reports.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "event/event.hpp"

namespace korvel::fuzz {

inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Equal values, except that a double may differ in its last bits: Boost.JSON 1.81 does not round
// every long decimal to the nearest double, so a number's shortest text may read back one ulp off.
inline bool same_value(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double()) {
    double x = a.get_double(), y = b.get_double();
    return x == y || std::fabs(x - y) <= 1e-15 * std::fmax(std::fabs(x), std::fabs(y));
  }
  if (a.kind() != b.kind()) return false;
  if (a.is_array()) {
    const auto &x = a.get_array(), &y = b.get_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same_value(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object()) {
    const auto &x = a.get_object(), &y = b.get_object();
    if (x.size() != y.size()) return false;
    for (const auto& m : x) {
      auto it = y.find(m.key());
      if (it == y.end() || !same_value(m.value(), it->value())) return false;
    }
    return true;
  }
  return a == b;
}

// A JSON text that our writer made must read back to the same value, and that value must write
// to the same text up to the last bits of doubles.
inline void check_json_text(std::string_view text) {
  auto v = json::read(text);
  require(bool(v), "written JSON text does not read back");
  std::string again = json::to_text(*v);
  if (again == text) return;
  auto w = json::read(again);
  require(w && same_value(*v, *w), "written JSON text changes when written again");
}

inline void check_events(const std::vector<event::BridgeEvent>& events) {
  for (const auto& ev : events) {
    if (const auto* use = std::get_if<event::ToolUse>(&ev)) check_json_text(use->input);
  }
}

template <class F>
void for_each_line(const std::uint8_t* data, std::size_t size, F&& f) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  while (true) {
    auto nl = all.find('\n');
    f(all.substr(0, nl));
    if (nl == std::string_view::npos) break;
    all.remove_prefix(nl + 1);
  }
}

}  // namespace korvel::fuzz
