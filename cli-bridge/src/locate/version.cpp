/*
 * Reads the first version triple from a CLI's version text and compares it with a provider's
 * pinned minimum. parse_version walks the text in runs of digits and dots, token_version turns a
 * run into three numbers through number, and gate sorts the result into Unparsable, TooOld or Ok.
 */
#include "locate/version.hpp"

#include <charconv>

namespace korvel::locate::version {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A non-empty run of decimal digits that fits into 64 bits.
std::optional<std::uint64_t> number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars fails on overflow, and the end check refuses a part it did not read whole.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// One token of digits and dots: its first three dotted parts, once the outer dots are gone.
std::optional<Version> token_version(std::string_view token) {
  while (!token.empty() && token.front() == '.') token.remove_prefix(1);
  while (!token.empty() && token.back() == '.') token.remove_suffix(1);
  std::uint64_t parts[3];
  for (auto& part : parts) {
    auto dot = token.find('.');
    auto value = number(token.substr(0, dot));
    if (!value) return std::nullopt;
    part = *value;
    token = dot == std::string_view::npos ? std::string_view{} : token.substr(dot + 1);
    if (dot == std::string_view::npos && &part != &parts[2]) return std::nullopt;
  }
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace

std::string Version::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<Version> parse_version(std::string_view text) {
  std::size_t i = 0;
  // The bound includes size so an empty text is still tried once; a run that fails is skipped
  // together with the byte after it.
  while (i <= text.size()) {
    std::size_t start = i;
    while (i < text.size() && (is_digit(text[i]) || text[i] == '.')) ++i;
    if (auto v = token_version(text.substr(start, i - start))) return v;
    ++i;  // the separator
  }
  return std::nullopt;
}

const LockdownPin* find_pin(provider::Provider provider) {
  for (const auto& pin : LOCKDOWN_PINS)
    if (pin.provider == provider) return &pin;
  return nullptr;
}

VersionCheck gate(std::string_view text, const Version& minimum) {
  auto v = parse_version(text);
  if (!v) return VersionCheck{VersionCheck::Kind::Unparsable, {}};
  if (*v < minimum) return VersionCheck{VersionCheck::Kind::TooOld, *v};
  return VersionCheck{VersionCheck::Kind::Ok, *v};
}

}  // namespace korvel::locate::version
