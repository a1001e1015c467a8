#include "launch/codex.hpp"

#include "common/utf8.hpp"

namespace korvel::launch::codex {

namespace {

// U+0000..U+001F, the apostrophe, U+007F, and U+0080..U+009F (0xC2 0x80..0x9F in UTF-8): the
// characters a TOML literal string cannot hold. Returns the sequence length, or 0 for other bytes.
std::size_t control_at(std::string_view s, std::size_t i) {
  // Bytes are read unsigned so that 0x80 and above compare as large values, not negatives.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20 || b == 0x7F) return 1;
  // The i + 1 bound keeps a lone 0xC2 at the end from reading past the view; such a byte counts as
  // ordinary (0).
  if (b == 0xC2 && i + 1 < s.size()) {
    auto next = static_cast<unsigned char>(s[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

void append_unicode_escape(std::string& out, unsigned code) {
  constexpr char digits[] = "0123456789ABCDEF";
  out += "\\u00";
  out += digits[(code >> 4) & 0xF];
  out += digits[code & 0xF];
}

}  // namespace

std::string toml_quote(std::string_view s) {
  bool literal = true;
  // The scan stops at the first apostrophe or control byte: a path such as C:\tmp stays literal as
  // 'C:\tmp', while it's needs the quoted form.
  for (std::size_t i = 0; i < s.size() && literal; ++i) literal = s[i] != '\'' && control_at(s, i) == 0;
  std::string out;
  out.reserve(s.size() + 2);
  if (literal) {
    out += '\'';
    out += s;
    out += '\'';
    return out;
  }
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    std::size_t len = control_at(s, i);
    if (len == 1) {
      append_unicode_escape(out, static_cast<unsigned char>(c));
    } else if (len == 2) {
      append_unicode_escape(out, static_cast<unsigned char>(s[i + 1]));  // U+0080..U+009F
      ++i;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

boost::system::result<std::vector<std::string>, LaunchError> build(const LaunchSpec& spec) {
  // Checks run in this order, so the first failing one decides the error and nothing is built.
  if (!spec.prompt || spec.prompt->empty()) return LaunchError::MissingPrompt;
  if (spec.model && !valid_model(*spec.model)) return LaunchError::InvalidModel;
  if (spec.resume_id && !valid_session_id(*spec.resume_id)) return LaunchError::InvalidSessionId;
  const std::string& workdir = spec.workdir.native();
  const std::string& command = spec.mcp.command.native();
  const std::string& secret = spec.mcp.secret_file.native();
  if (!utf8::is_valid(workdir) || !utf8::is_valid(command) || !utf8::is_valid(secret)) {
    return LaunchError::InvalidPath;
  }

  std::vector<std::string> args = {
      "exec", "--json", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules",
      "--sandbox", "read-only", "-C", workdir,
  };
  if (spec.model) {
    args.push_back("--model");
    args.push_back(*spec.model);
  }
  auto config = [&](std::string value) {
    args.push_back("-c");
    args.push_back(std::move(value));
  };
  // Each override goes in as -c key=value; the paths and URL are quoted so spaces or quotes in
  // them stay inside one TOML value.
  config("mcp_servers.korvel.command=" + toml_quote(command));
  config("mcp_servers.korvel.args=[]");
  config("mcp_servers.korvel.env={KORVEL_HOST_URL=" + toml_quote(spec.mcp.host_url) +
         ",KORVEL_SECRET_FILE=" + toml_quote(secret) + "}");
  config("mcp_servers.korvel.default_tools_approval_mode=" + toml_quote("approve"));
  for (auto feature : kDisabledFeatures) {
    args.push_back("--disable");
    args.emplace_back(feature);
  }
  config("web_search='disabled'");
  config("project_doc_max_bytes=0");
  // The resume subcommand and its id come after every option, just before the prompt marker.
  if (spec.resume_id) {
    args.push_back("resume");
    args.push_back(*spec.resume_id);
  }
  // "--" ends option parsing so "-" is taken as the prompt argument, the turn text itself going on
  // standard input.
  args.push_back("--");
  args.push_back("-");
  return args;
}

}  // namespace korvel::launch::codex
