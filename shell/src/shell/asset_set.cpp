/*
 * Looks up and decompresses the embedded files. resolve turns a request path into candidate keys,
 * find tries each with a binary search, and read Brotli-decodes an entry's slice of the blob.
 */
#include "shell/asset_set.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace korvel::shell {

const AssetEntry* AssetSet::find(std::string_view path) const {
  // This binary search is correct only because entries are sorted by path.
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

const AssetEntry* AssetSet::resolve(std::string_view decoded_path) const {
  std::string_view p = decoded_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (!p.empty()) {
    const std::string key = "/" + std::string(p);
    // For "/docs/": the key is "/docs", then "/docs.html", then "/docs/index.html". If none
    // exists, the fallback below serves "/index.html", as it also does for "" and "/".
    for (const std::string& candidate : {key, key + ".html", key + "/index.html"})
      if (const AssetEntry* e = find(candidate)) return e;
  }
  return find("/index.html");
}

std::optional<std::string> AssetSet::read(const AssetEntry& e) const {
  if (e.offset + e.stored_size > blob.size()) return std::nullopt;
  std::string out(e.size, '\0');
  std::size_t n = out.size();
  const auto rc = BrotliDecoderDecompress(e.stored_size, blob.data() + e.offset, &n,
                                          reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != e.size) return std::nullopt;
  return out;
}

}  // namespace korvel::shell
