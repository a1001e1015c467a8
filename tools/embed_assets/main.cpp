// korvel-embed-assets: turns a front-end directory into one Brotli blob plus a small C++ index.
//
//   korvel-embed-assets <asset dir> <out.bin> <out.cpp> [--icon <32x32 png>] [--quality N]
//
// The blob holds every file Brotli-compressed, back to back; the index names each file by its path
// from the directory root (with a leading "/"), its place in the blob, and the SHA-256 hashes (in
// content-security-policy source form) of every script file and of each HTML document's inline
// scripts. The blob is linked with an assembler .incbin, so no giant array goes through the compiler.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;  // "/a/b.js"
  std::size_t offset = 0;
  std::size_t stored = 0;
  std::size_t size = 0;
  std::vector<std::string> inline_hashes;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "'sha256-<base64>'", the policy source form.
std::string csp_hash(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Inline scripts of an HTML document: the text between a <script> tag without a src attribute and
// its </script>. A small scanner is enough for the documents a front-end build writes.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  std::vector<std::string> out;
  const std::string l = lower(html);
  std::size_t pos = 0;
  while ((pos = l.find("<script", pos)) != std::string::npos) {
    const char after = pos + 7 < l.size() ? l[pos + 7] : '\0';
    if (after != '>' && !std::isspace(static_cast<unsigned char>(after))) {
      pos += 7;
      continue;
    }
    const std::size_t tag_end = l.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string tag = l.substr(pos, tag_end - pos);
    const std::size_t close = l.find("</script", tag_end);
    if (close == std::string::npos) break;
    const bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                         tag.find("\nsrc=") != std::string::npos;
    const bool is_data = tag.find("application/json") != std::string::npos ||
                         tag.find("importmap") != std::string::npos;
    if (!has_src && !is_data) out.push_back(csp_hash(std::string_view(html).substr(tag_end + 1, close - tag_end - 1)));
    pos = close + 8;
  }
  return out;
}

std::string compress(const std::string& data, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &n, reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(n);
  return out;
}

void write_string_literal(std::ostream& o, std::string_view s) {
  o << '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') o << '\\' << c;
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      o << buf;
    } else o << c;
  }
  o << '"';
}

// 32x32 RGBA, fully opaque, from the bundle icon.
std::vector<unsigned char> icon_pixels(const std::string& png) {
  GError* err = nullptr;
  GdkPixbuf* src = gdk_pixbuf_new_from_file(png.c_str(), &err);
  if (!src) throw std::runtime_error(std::string("cannot read icon: ") + (err ? err->message : "?"));
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(src, 32, 32, GDK_INTERP_BILINEAR);
  g_object_unref(src);
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(scaled, FALSE, 0, 0, 0);
  g_object_unref(scaled);
  std::vector<unsigned char> out(32 * 32 * 4);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_get_pixels(rgba);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x)
      for (int c = 0; c < 4; ++c) out[(y * 32 + x) * 4 + c] = c == 3 ? 255 : px[y * stride + x * 4 + c];
  g_object_unref(rgba);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: korvel-embed-assets <dir> <out.bin> <out.cpp> [--icon png] [--quality N]\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path out_bin = argv[2];
  const fs::path out_cpp = argv[3];
  std::string icon;
  int quality = 9;
  for (int i = 4; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--icon") icon = argv[i + 1];
    else if (a == "--quality") quality = std::stoi(argv[i + 1]);
  }
  try {
    std::vector<File> files;
    std::vector<std::string> script_hashes;
    std::ofstream bin(out_bin, std::ios::binary | std::ios::trunc);
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end(),
              [&](const fs::path& a, const fs::path& b) { return a.lexically_relative(root).generic_string() < b.lexically_relative(root).generic_string(); });
    std::size_t offset = 0;
    for (const auto& p : paths) {
      File f;
      f.path = "/" + p.lexically_relative(root).generic_string();
      const std::string data = read_all(p);
      if (ends_with(f.path, ".js") || ends_with(f.path, ".mjs")) script_hashes.push_back(csp_hash(data));
      if (ends_with(f.path, ".html")) f.inline_hashes = inline_script_hashes(data);
      const std::string stored = compress(data, quality);
      bin.write(stored.data(), static_cast<std::streamsize>(stored.size()));
      f.offset = offset;
      f.stored = stored.size();
      f.size = data.size();
      offset += stored.size();
      files.push_back(std::move(f));
    }
    bin.close();
    if (!bin) throw std::runtime_error("cannot write " + out_bin.string());

    std::ofstream o(out_cpp, std::ios::trunc);
    o << "// Generated by korvel-embed-assets from " << root.generic_string() << "; do not edit.\n"
      << "#include \"shell/asset_set.hpp\"\n\n"
      << "__asm__(\".section .rodata\\n.balign 16\\n.global korvel_asset_blob\\nkorvel_asset_blob:\\n.incbin \\\""
      << fs::absolute(out_bin).generic_string() << "\\\"\\n.global korvel_asset_blob_end\\nkorvel_asset_blob_end:\\n.byte 0\\n.previous\\n\");\n"
      << "extern \"C\" const unsigned char korvel_asset_blob[];\n"
      << "extern \"C\" const unsigned char korvel_asset_blob_end[];\n\n"
      << "namespace {\nusing korvel::shell::AssetEntry;\n";
    std::vector<std::string> inline_all;
    o << "const AssetEntry kEntries[] = {\n";
    for (const auto& f : files) {
      o << "  {";
      write_string_literal(o, f.path);
      o << ", " << f.offset << "u, " << f.stored << "u, " << f.size << "u, " << inline_all.size() << "u, "
        << f.inline_hashes.size() << "u},\n";
      inline_all.insert(inline_all.end(), f.inline_hashes.begin(), f.inline_hashes.end());
    }
    if (files.empty()) o << "  {\"\", 0, 0, 0, 0, 0},\n";
    o << "};\nconst std::string_view kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) o << "  \"" << h << "\",\n";
    if (script_hashes.empty()) o << "  \"\",\n";
    o << "};\nconst std::string_view kInlineHashes[] = {\n";
    for (const auto& h : inline_all) o << "  \"" << h << "\",\n";
    if (inline_all.empty()) o << "  \"\",\n";
    o << "};\n";
    std::vector<unsigned char> px = icon.empty() ? std::vector<unsigned char>() : icon_pixels(icon);
    o << "const unsigned char kIcon[] = {";
    for (std::size_t i = 0; i < px.size(); ++i) o << (i % 32 == 0 ? "\n  " : "") << static_cast<int>(px[i]) << ",";
    if (px.empty()) o << "0";
    o << "\n};\n}  // namespace\n\n"
      << "namespace korvel::shell {\n"
      << "const AssetSet& embedded_assets() {\n"
      << "  static const AssetSet set{\n"
      << "      std::span<const AssetEntry>(kEntries, " << files.size() << "),\n"
      << "      std::span<const unsigned char>(korvel_asset_blob, static_cast<std::size_t>(korvel_asset_blob_end - korvel_asset_blob)),\n"
      << "      std::span<const std::string_view>(kScriptHashes, " << script_hashes.size() << "),\n"
      << "      std::span<const std::string_view>(kInlineHashes, " << inline_all.size() << ")};\n"
      << "  return set;\n}\n"
      << "std::span<const unsigned char> embedded_window_icon() {\n"
      << "  return std::span<const unsigned char>(kIcon, " << px.size() << ");\n}\n"
      << "}  // namespace korvel::shell\n";
    o.close();
    if (!o) throw std::runtime_error("cannot write " + out_cpp.string());
  } catch (const std::exception& e) {
    std::cerr << "korvel-embed-assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
