// Test support: drives the front end's own controls in the real window and reads back what the
// page saw (window.__korvelSeen, __korvelToolCalls, __korvelToolAnswers, __korvelCommands).
#pragma once

#include <string>

#include <boost/json.hpp>

#include "common/json.hpp"
#include "testing/webdriver.hpp"

namespace korvel::testing::e2e {

namespace bj = boost::json;

inline std::string js_string(const std::string& s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

class ChatPage {
  DesktopSession& s_;

  std::string element(const std::string& css) {
    auto el = s_.command("POST", "/element", "{\"using\":\"css selector\",\"value\":" + js_string(css) + "}");
    if (!el.is_object() || el.as_object().empty() || el.as_object().contains("error")) return {};
    const auto& v = el.as_object().begin()->value();
    return v.is_string() ? std::string(v.as_string()) : std::string();
  }

 public:
  explicit ChatPage(DesktopSession& s) : s_(s) {}

  // The script's value once it is neither null nor false (polled), else null after `seconds`.
  bj::value wait_for(const std::string& script, int seconds = 30) { return s_.wait_for(script, seconds); }

  // Types into a field as a user would (WebDriver element send keys), after clearing it.
  bool type_into(const std::string& css, const std::string& text) {
    auto id = element(css);
    if (id.empty()) return false;
    s_.command("POST", "/element/" + id + "/clear");
    // A line break is typed as the Enter key; WebDriver drops a bare line feed.
    std::string keys;
    for (char c : text) keys += c == '\n' ? std::string("\xEE\x80\x87") : std::string(1, c);
    s_.command("POST", "/element/" + id + "/value", "{\"text\":" + js_string(keys) + "}");
    return true;
  }
  bool click(const std::string& css) { return s_.click(css); }

  // The outcome of the n-th (from 0) recorded command of that name: {cmd, args, ok, value|error}.
  bj::value command_outcome(const std::string& cmd, int n, int seconds = 60) {
    return wait_for("const c = window.__korvelCommands.filter(r => r.cmd === " + js_string(cmd) + ")[" +
                        std::to_string(n) + "]; return c && c.ok !== null ? c : null;",
                    seconds);
  }
  int command_count(const std::string& cmd) {
    auto v = s_.execute("return window.__korvelCommands.filter(r => r.cmd === " + js_string(cmd) + ").length;");
    return v.is_int64() ? static_cast<int>(v.as_int64()) : -1;
  }

  // Opens a session with the page's form; its id, or "" when the open failed.
  std::string open_session(const std::string& provider) {
    const int n = command_count("cli_session_open");
    if (!click("#open-provider option[value=" + provider + "]") || !click("#open-session")) return {};
    auto r = command_outcome("cli_session_open", n);
    if (!r.is_object() || r.at("ok") != bj::value(true)) return {};
    return std::string(r.at("value").at("sessionId").as_string());
  }

  std::string card(const std::string& session) { return "article.session[data-session-id=\"" + session + "\"]"; }

  // Types the message into the session's box and presses its Send button; the reply's turn id, or "".
  std::string send(const std::string& session, const std::string& text) {
    const int n = command_count("cli_send");
    if (!type_into(card(session) + " textarea.message", text) || !click(card(session) + " button.send")) return {};
    auto r = command_outcome("cli_send", n);
    if (!r.is_object() || r.at("ok") != bj::value(true)) return {};
    return std::string(r.at("value").at("turnId").as_string());
  }

  // Every "cli://event" payload the page received for the session, in arrival order.
  bj::array events(const std::string& session) {
    auto v = s_.execute("return window.__korvelSeen.filter(p => p.sessionId === " + js_string(session) + ");");
    return v.is_array() ? v.as_array() : bj::array{};
  }
  // Waits for the turn's turn_done event; false after `seconds`.
  bool wait_turn_done(const std::string& turn, int seconds = 30) {
    return !wait_for("return window.__korvelSeen.some(p => p.turnId === " + js_string(turn) +
                         " && p.event.type === 'bridge' && p.event.data.type === 'turn_done');",
                     seconds)
                .is_null();
  }
  bj::array tool_calls() {
    auto v = s_.execute("return window.__korvelToolCalls;");
    return v.is_array() ? v.as_array() : bj::array{};
  }
  bj::array tool_answers() {
    auto v = s_.execute("return window.__korvelToolAnswers;");
    return v.is_array() ? v.as_array() : bj::array{};
  }
};

// The kind of one payload: the bridge event's type, or the host event's.
inline std::string kind_of(const bj::value& payload) {
  const auto& ev = payload.at("event");
  if (ev.at("type") == bj::value("bridge")) return std::string(ev.at("data").at("type").as_string());
  return std::string(ev.at("type").as_string());
}

}  // namespace korvel::testing::e2e
