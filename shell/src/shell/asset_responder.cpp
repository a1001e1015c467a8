/*
 * Turns one request address into an embedded file or a refusal. The address is parsed and must
 * carry the shell's own scheme and host; its path is then resolved in the context's asset set, and
 * the stored bytes are decompressed. The MIME type comes from the resolved entry, and HTML
 * documents also get a per-document Content-Security-Policy header built from the context's
 * policy.
 */
#include "shell/asset_responder.hpp"

#include "shell/web_url.hpp"

namespace korvel::shell {

std::string_view to_string(AssetRefusal r) {
  switch (r) {
    case AssetRefusal::unknown_host: return "unknown asset host";
    case AssetRefusal::no_asset_set: return "no asset set";
    case AssetRefusal::no_such_asset: return "no such asset";
    case AssetRefusal::corrupt_asset: return "corrupt asset";
  }
  // Reached only for a value outside the four enumerators.
  return "no such asset";
}

std::string_view mime_of(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> table[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},          {".json", "application/json"}, {".map", "application/json"},
      {".wasm", "application/wasm"}, {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},     {".gif", "image/gif"},
      {".webp", "image/webp"},       {".ico", "image/x-icon"},    {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},        {".otf", "font/otf"},
      {".txt", "text/plain"},        {".gz", "application/gzip"}, {".br", "application/x-brotli"},
      {".webmanifest", "application/manifest+json"},
  };
  for (const auto& [ext, mime] : table)
    if (path.ends_with(ext)) return mime;
  return "application/octet-stream";
}

boost::system::result<AssetResponse, AssetRefusal> respond_asset(const Context& ctx, std::string_view uri) {
  auto u = parse_web_url(uri);
  if (!u || !is_asset_url(*u)) return AssetRefusal::unknown_host;
  if (!ctx.assets) return AssetRefusal::no_asset_set;
  const AssetEntry* entry = ctx.assets->resolve(u->path());
  if (!entry) return AssetRefusal::no_such_asset;
  auto body = ctx.assets->read(*entry);
  if (!body) return AssetRefusal::corrupt_asset;
  // The type follows the resolved entry, not the request: "/about" resolved to "/about.html" is
  // served as text/html.
  AssetResponse out{std::move(*body), mime_of(entry->path), {}};
  // prepare edits out.body in place, writing fresh nonces over the placeholders, so the body must
  // already be moved into out. The hashes are the set's script hashes plus this document's inline
  // ones.
  if (entry->path.ends_with(".html") && !ctx.csp.empty()) {
    out.headers.emplace_back("Content-Security-Policy",
                             ctx.csp.prepare(out.body, ctx.assets->script_hashes, ctx.assets->inline_hashes_of(*entry)));
  }
  return out;
}

}  // namespace korvel::shell
