// The fakes' record log (FAKE_CLI_LOG): one JSON object per line, each written with one append, so
// that tests can read what each process was started with and what it was sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fake {

// Appends the line; nothing without FAKE_CLI_LOG.
void log_record(const std::string& record);

// {"cli":..,"pid":..,"<key>":<json>}
void log_json(std::string_view cli, std::string_view key, const std::string& json_text);

// As log_json, with the text as a JSON string (bytes that are not UTF-8 replaced).
void log_text(std::string_view cli, std::string_view key, std::string_view text);

// The process's arguments ("argv") and working directory ("cwd").
void log_start(std::string_view cli, int argc, char** argv);

// How many processes of this fake were started before this one (its own start already logged).
std::size_t earlier_starts(std::string_view cli);

}  // namespace fake
