/*
 * Maps each Provider to its lowercase key and back; any value other than Codex gives "claude".
 */
#include "provider/provider.hpp"

namespace korvel::provider {

std::string_view key(Provider p) { return p == Provider::Codex ? "codex" : "claude"; }

std::optional<Provider> from_key(std::string_view k) {
  if (k == "claude") return Provider::Claude;
  if (k == "codex") return Provider::Codex;
  return std::nullopt;
}

}  // namespace korvel::provider
