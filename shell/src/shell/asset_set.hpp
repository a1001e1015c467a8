// The embedded front-end files: a table generated at build time over one Brotli blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::shell {

// One embedded file. path has a leading "/"; the stored bytes are blob[offset, offset + stored_size).
struct AssetEntry {
  std::string_view path;
  std::size_t offset;
  std::size_t stored_size;
  std::size_t size;
  std::uint32_t first_inline_hash;  // this document's inline-script hashes in AssetSet::inline_hashes
  std::uint32_t inline_hash_count;
};

// The whole set; entries are sorted by path. Hashes are in policy source form ("'sha256-...'").
struct AssetSet {
  std::span<const AssetEntry> entries;
  std::span<const unsigned char> blob;
  std::span<const std::string_view> script_hashes;  // one per .js/.mjs file, for every HTML document
  std::span<const std::string_view> inline_hashes;

  const AssetEntry* find(std::string_view path) const;  // exact key, with its leading "/"
  // The lookup of a request path: trailing "/" dropped, "" -> index.html, then the path, path + ".html",
  // path + "/index.html", and finally "/index.html". The path is already percent-decoded.
  const AssetEntry* resolve(std::string_view decoded_path) const;
  // The file's bytes, decompressed; empty optional when the stored data is corrupt.
  std::optional<std::string> read(const AssetEntry& e) const;
  std::span<const std::string_view> inline_hashes_of(const AssetEntry& e) const {
    return inline_hashes.subspan(e.first_inline_hash, e.inline_hash_count);
  }
};

// Defined by the library that korvel_embed_assets() generates; an executable links exactly one.
const AssetSet& embedded_assets();
// The 32x32 RGBA default window icon (4096 bytes), made at build time from the bundle icon.
std::span<const unsigned char> embedded_window_icon();

}  // namespace korvel::shell
