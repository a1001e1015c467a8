/*
 * Searches an ordered, de-duplicated list of directories for a provider's executable. locate reads
 * HOME (or USERPROFILE) and PATH, candidate_dirs builds the list through DirList, which drops any
 * directory whose component_key was already seen, and find_binary returns the first executable
 * regular file found, made absolute.
 */
#include "locate/find.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

namespace korvel::locate::find {

namespace fs = std::filesystem;

namespace {

// A path's components as one comparable text: repeated and trailing slashes and "." parts (but a
// leading one) do not count, so "/usr/local/bin/", "/usr//local/bin" and "/usr/local/bin" are equal.
std::string component_key(const std::string& p) {
  // An absolute path keeps a leading "/" in the key, so "/usr" and "usr" differ.
  std::string key = p.starts_with('/') ? "/" : "";
  std::string_view rest = p;
  bool first = true;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty()) continue;
    // Only a "." as the very first part of a relative path is kept: "./bin" keys as ".\0bin\0"
    // while "bin/./x" keys as "bin\0x\0".
    if (part == "." && !(first && key.empty())) {
      first = false;
      continue;
    }
    first = false;
    key.append(part);
    key.push_back('\0');  // a separator no component can hold
  }
  return key;
}

class DirList {
  std::vector<fs::path> dirs_;
  std::set<std::string> seen_;  // component keys of dirs_

 public:
  void add(fs::path dir) {
    if (dir.empty()) return;
    // The first spelling of a directory wins and later equal ones are dropped, keeping PATH's
    // order ahead of the fixed directories.
    if (!seen_.insert(component_key(dir.native())).second) return;
    dirs_.push_back(std::move(dir));
  }
  std::vector<fs::path> take() { return std::move(dirs_); }
};

// Every X/bin under home/.nvm/versions/node that is a directory, by X's name, descending bytes.
std::vector<fs::path> nvm_bins(const fs::path& home) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator it(home / ".nvm/versions/node", ec);
  if (ec) return {};
  // A failed iteration step ends the listing, keeping what was found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path bin = it->path() / "bin";
    std::error_code dir_ec;
    // An entry whose bin cannot be checked is skipped, as is_directory reports false on error.
    if (fs::is_directory(bin, dir_ec)) found.emplace_back(it->path().filename().native(), std::move(bin));
  }
  // std::string compares as unsigned bytes, a prefix counting as the smaller.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<fs::path> bins;
  for (auto& [name, bin] : found) bins.push_back(std::move(bin));
  return bins;
}

bool is_executable_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  // stat follows links; any one of the three execute bits is enough.
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::vector<fs::path> candidate_dirs(const fs::path& home, const std::optional<std::string>& path_value) {
  DirList list;
  if (path_value) {
    std::string_view rest = *path_value;
    while (true) {
      auto colon = rest.find(':');
      // Every segment between colons goes to add, which drops the empty ones: "a::b:" adds only a
      // and b.
      list.add(fs::path(std::string(rest.substr(0, colon))));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  list.add("/opt/homebrew/bin");
  list.add("/usr/local/bin");
  for (const char* sub : {".npm-global/bin", ".local/bin", ".claude/local", ".volta/bin", ".bun/bin"})
    list.add(home / sub);
  for (auto& bin : nvm_bins(home)) list.add(std::move(bin));
  return list.take();
}

std::optional<fs::path> find_binary(provider::Provider provider, const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    fs::path candidate = dir / provider::key(provider);  // the key is the file name
    if (!is_executable_file(candidate)) continue;
    // An absolute hit is returned as is; a relative PATH entry gives a relative candidate, which
    // is joined onto the working directory.
    if (candidate.native().starts_with('/')) return candidate;
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::nullopt;
    return cwd / candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> locate(provider::Provider provider) {
  auto home = env_value("HOME");
  // An empty HOME counts as unset.
  if (!home || home->empty()) home = env_value("USERPROFILE");
  if (!home || home->empty()) return std::nullopt;
  return find_binary(provider, candidate_dirs(*home, env_value("PATH")));
}

}  // namespace korvel::locate::find
