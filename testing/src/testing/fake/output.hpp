// What the fakes print: lines on standard output and text on standard error, and the pieces their
// lines are made of.
#pragma once

#include <string>
#include <string_view>

namespace fake {

// The line and a line feed on standard output. A reader that went away ends the fake quietly, as
// a killed pipe would end the real CLI.
void out_line(std::string_view line);

// The text and a line feed on standard error.
void err_text(std::string_view text);

// The bytes as they are on standard output (many lines at once, say); a reader that went away ends
// the fake as with out_line.
void out_bytes(std::string_view bytes);

// A fresh random UUID, version 4.
std::string uuid_v4();

void replace_all(std::string& s, std::string_view from, std::string_view to);

// A Claude Code stream_event line with one text delta.
std::string claude_delta_line(const std::string& session_id, std::string_view text);

}  // namespace fake
