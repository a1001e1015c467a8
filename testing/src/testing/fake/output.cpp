/*
 * Writes the fakes' output through write_all to descriptors 1 and 2, builds random version-4 UUIDs
 * from random hex, and assembles Claude stream_event lines with nested JSON writers that share one
 * string. A failed write to standard output ends the process with status 0; a failed write to
 * standard error is ignored.
 */
#include "testing/fake/output.hpp"

#include <cstdlib>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "testing/write_all.hpp"

namespace fake {

using korvel::testing::write_all;

void out_bytes(std::string_view bytes) {
  if (!write_all(1, bytes)) std::_Exit(0);
}

void out_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  out_bytes(s);
}

void err_text(std::string_view text) {
  std::string s(text);
  s += '\n';
  write_all(2, s);
}

std::string uuid_v4() {
  std::string h = korvel::bytes::random_hex(16);
  // A hex string of the wrong length is replaced by zeros, so the fixed positions below stay in
  // range.
  if (h.size() != 32) h = std::string(32, '0');
  h[12] = '4';
  // The variant digit comes from the low two bits of the character minus '0': 'c' gives 51 & 3 =
  // 3, so 'b'.
  h[16] = "89ab"[(h[16] - '0') & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  // The next search starts after the inserted text, so a replacement containing the searched text,
  // "a" to "aa", does not loop forever.
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

std::string claude_delta_line(const std::string& session_id, std::string_view text) {
  std::string s;
  korvel::json::ObjectWriter w(s);
  w.string("type", "stream_event");
  w.key("event");
  // The inner writers append to the same string and are closed innermost first, before the outer
  // writer adds its next member.
  korvel::json::ObjectWriter e(s);
  e.string("type", "content_block_delta").number("index", 0);
  e.key("delta");
  korvel::json::ObjectWriter d(s);
  d.string("type", "text_delta").string("text", text);
  d.close();
  e.close();
  w.string("session_id", session_id).null("parent_tool_use_id");
  w.close();
  return s;
}

}  // namespace fake
