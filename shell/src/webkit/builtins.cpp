// The built-in commands a page may call when a capability grants them: its event listeners, emitting
// an event, the window's close, size and title, the program's name and version, and opening a URL.
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "webkit/backend_parts.hpp"

namespace korvel::webkit {

namespace {

using shell::Args;
using shell::Call;
using shell::Outcome;
using Window = Backend::Window;
using Command = Outcome (*)(Backend& b, Window& w, const Call& call);

// Accepts only a non-empty name made of characters for which isalnum holds, plus '-', '/', ':' and
// '_'. For example "app:ready/1" passes, and "a b" fails at the space. Each char is read as
// unsigned char so that isalnum never gets a negative value.
bool valid_event_name(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// The success value is JSON text, so a command with nothing to return answers with the JSON
// literal null.
Outcome done() { return Outcome::success("null"); }

// append_string quotes and escapes the text, so the reply's value stays valid JSON whatever
// characters it holds.
Outcome text_value(std::string_view text) {
  std::string s;
  json::append_string(s, text);
  return Outcome::success(std::move(s));
}

Outcome listen(Backend&, Window& w, const Call& call) {
  Args args(call);
  auto ev = args.string("event");
  if (!ev) return Outcome::failure_text(ev.error().text);
  // The outer result fails on a malformed value; the inner optional is empty when the argument is
  // absent.
  auto id = args.optional_u64("handler");
  if (!id) return Outcome::failure_text(id.error().text);
  // An absent handler is refused just like a bad name. The reply's value is the handler id itself.
  if (!valid_event_name(*ev) || !*id) return Outcome::failure_text("invalid event name or handler");
  w.listeners[*ev].insert(**id);
  return Outcome::success(std::to_string(**id));
}

Outcome unlisten(Backend&, Window& w, const Call& call) {
  Args args(call);
  auto ev = args.string("event");
  if (!ev) return Outcome::failure_text(ev.error().text);
  auto id = args.optional_u64("eventId");
  if (!id) return Outcome::failure_text(id.error().text);
  // Uses find instead of operator[], so an unknown event adds no entry. An unknown event or an
  // absent eventId still succeeds without doing anything.
  if (auto it = w.listeners.find(*ev); it != w.listeners.end() && *id) it->second.erase(**id);
  return done();
}

Outcome emit(Backend& b, Window&, const Call& call) {
  auto ev = Args(call).string("event");
  if (!ev) return Outcome::failure_text(ev.error().text);
  auto it = call.args.find("payload");
  // A call without a payload delivers null. emit_now evaluates at once, in each window that
  // listens, and skips the batch queue.
  b.emit_now(*ev, it == call.args.end() ? "null" : json::to_text(it->value()));
  return done();
}

Outcome close(Backend& b, Window&, const Call&) {
  // request_exit only posts to the main queue, so this reply is sent before the loop ends.
  b.request_exit(0);
  return done();
}

Outcome set_size(Backend&, Window& w, const Call& call) {
  Args args(call);
  auto wd = args.optional_u64("width"), ht = args.optional_u64("height");
  if (!wd) return Outcome::failure_text(wd.error().text);
  if (!ht) return Outcome::failure_text(ht.error().text);
  // The resize happens only when both width and height are given; otherwise the call still
  // succeeds but changes nothing.
  if (*wd && *ht) gtk_window_resize(w.window.get(), static_cast<int>(**wd), static_cast<int>(**ht));
  return done();
}

Outcome set_title(Backend&, Window& w, const Call& call) {
  auto t = Args(call).string("title");
  if (!t) return Outcome::failure_text(t.error().text);
  gtk_window_set_title(w.window.get(), t->c_str());
  return done();
}

Outcome version(Backend& b, Window&, const Call&) { return text_value(b.context().version); }
Outcome name(Backend& b, Window&, const Call&) { return text_value(b.context().product_name); }

Outcome open_url(Backend& b, Window&, const Call& call) {
  auto u = Args(call).string("url");
  if (!u) return Outcome::failure_text(u.error().text);
  auto r = b.open_url(*u);
  if (!r) return Outcome::failure_text(r.error().text);
  return done();
}

// Every command key the shell implements; the access authority decides which a page may call.
constexpr std::pair<std::string_view, Command> commands[] = {
    {"plugin:event|listen", listen},       {"plugin:event|unlisten", unlisten},
    {"plugin:event|emit", emit},           {"plugin:window|close", close},
    {"plugin:window|set_size", set_size},  {"plugin:window|set_title", set_title},
    {"plugin:app|version", version},       {"plugin:app|name", name},
    {"plugin:opener|open_url", open_url},
};

}  // namespace

Outcome run_builtin(Backend& b, Window& w, const Call& call) {
  // The table is searched in order and the first key equal to the command runs. No key appears
  // twice in the table.
  for (const auto& [key, run] : commands)
    if (key == call.command) return run(b, w, call);
  return Outcome::failure_text("command " + call.command + " not found");
}

}  // namespace korvel::webkit
