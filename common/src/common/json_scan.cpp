#include "common/json_scan.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <vector>

namespace korvel::json::scan {

namespace {

// Records whether an object within `deepest` levels repeats one of the watched keys. Siblings at
// one depth come one after another, so one key set per depth, emptied when an object starts there,
// holds exactly the keys of the object being read.
class DuplicateFinder : public Scanner<DuplicateFinder> {
  std::size_t deepest_;
  std::span<const std::string_view> watched_;  // empty: every key
  std::vector<std::set<std::string, std::less<>>> keys_by_depth_;

 public:
  bool found = false;

  DuplicateFinder(std::size_t deepest, std::span<const std::string_view> watched)
      : deepest_(deepest), watched_(watched) {}

  bool value(Kind kind, error_code&) {
    std::size_t members = depth() + 1;
    if (kind != Kind::object || members > deepest_) return true;
    if (keys_by_depth_.size() <= members) keys_by_depth_.resize(members + 1);
    keys_by_depth_[members].clear();
    return true;
  }

  bool key(std::string_view k, error_code&) {
    if (depth() > deepest_) return true;
    if (!watched_.empty() && std::find(watched_.begin(), watched_.end(), k) == watched_.end()) return true;
    if (!keys_by_depth_[depth()].emplace(k).second) found = true;
    return true;
  }
};

}  // namespace

bool only_json_space(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

bool has_duplicate_keys(std::string_view text, std::size_t max_depth) {
  return run(text, DuplicateFinder(std::size_t(-1), {}), max_depth).handler.found;
}

bool outer_object_repeats(std::string_view text, std::initializer_list<std::string_view> keys) {
  return run(text, DuplicateFinder(1, std::span(keys.begin(), keys.size()))).handler.found;
}

}  // namespace korvel::json::scan
