// A window's command channel: the relay script in a script world of its own posts each call of the
// page to the user content manager's message handler, which reads it into a Call, and dispatch answers
// it by the access authority's decision with the program's handler, a built-in command or a refusal.
// The page's promise waits for the one reply.
#include <string>

#include "common/json.hpp"
#include "shell/embed_text.hpp"
#include "webkit/backend_parts.hpp"
#include "webkit/main_queue.hpp"

KORVEL_EMBED_TEXT(korvel_relay_js, KORVEL_RELAY_JS_PATH)

namespace korvel::webkit {

using shell::Outcome;

namespace {

constexpr const char* kChannel = "korvelIpc";
// The script world that holds the command channel's message handler and the relay to it. Page
// scripts run in the default world and never see this one's objects; the relay runs in the top frame only.
constexpr const char* kChannelWorld = "korvel-ipc";

void return_text(WebKitScriptMessageReply* reply, JSCContext* js, const char* text) {
  auto v = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(js, text));
  webkit_script_message_reply_return_value(reply, v.get());
}

// Holds the page's pending promise, and a reference to its reply, until the one answer; an unanswered
// call is rejected when dropped. It may be dropped on any thread: the reply is let go on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> js;
  bool answered = false;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(GObjectPtr<JSCContext>::share(c)) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  void answer(const Outcome& o) {
    if (answered) return;
    answered = true;
    std::string text = o.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
    text += o.json;
    text += "}";
    return_text(reply, js.get(), text.c_str());
  }
  ~PendingReply() {
    post_to_main([r = reply, c = std::move(js), done = answered] {
      if (!done) return_text(r, c.get(), "{\"ok\":false,\"error\":\"the command was dropped without a reply\"}");
      webkit_script_message_reply_unref(r);
    });
  }
};

std::string js_string_property(JSCValue* obj, const char* name, bool& present) {
  present = false;
  if (!jsc_value_is_object(obj) || !jsc_value_object_has_property(obj, name)) return {};
  auto v = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(obj, name));
  std::string out;
  if (jsc_value_is_string(v.get())) {
    g_autofree char* s = jsc_value_to_string(v.get());
    out = s ? s : "";
    present = true;
  } else if (!jsc_value_is_undefined(v.get())) {
    present = true;
  }
  return out;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* msg, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<Backend::Window*>(data);
  auto holder = std::make_shared<PendingReply>(reply, jsc_value_get_context(msg));
  shell::Call call;
  call.window = w->label;
  call.reply = shell::Reply([holder](Outcome o) { post_to_main([holder, o = std::move(o)] { holder->answer(o); }); });
  bool has_cmd = false, has_args = false, has_bytes = false;
  call.command = js_string_property(msg, "cmd", has_cmd);
  const std::string args = js_string_property(msg, "args", has_args);
  js_string_property(msg, "bytes", has_bytes);
  call.bytes_payload = has_bytes;
  if (has_args) {
    auto v = json::read(args);
    if (v && v->is_object()) call.args = std::move(v->get_object());
  }
  // Both the view's address and that of the document the relay runs in: during a navigation a call
  // of the page that is being left must not count as one of the page that comes next.
  bool has_page = false;
  const std::string page = js_string_property(msg, "page", has_page);
  const bool local = is_local_page(webkit_web_view_get_uri(w->view.get())) && is_local_page(page.c_str());
  w->backend->dispatch(*w, std::move(call), local);
  return TRUE;
}

}  // namespace

void open_command_channel(Backend::Window& w) {
  const std::string relay(korvel_relay_js, korvel_relay_js_end);
  g_autoptr(WebKitUserScript) s =
      webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kChannelWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(w.ucm.get(), s);
  webkit_user_content_manager_register_script_message_handler_with_reply(w.ucm.get(), kChannel, kChannelWorld);
  g_signal_connect(w.ucm.get(), "script-message-with-reply-received::korvelIpc", G_CALLBACK(on_script_message), &w);
}

void Backend::dispatch(Window& w, shell::Call call, bool local) {
  switch (ctx_.authority.decide(call.command, local, w.label)) {
    case shell::AccessAuthority::Decision::program_command: {
      shell::App a = app();
      if (!handler_ || !handler_(a, call)) call.reply.send(Outcome::failure_text("command " + call.command + " not found"));
      return;
    }
    case shell::AccessAuthority::Decision::allowed:
      call.reply.send(run_builtin(*this, w, call));
      return;
    case shell::AccessAuthority::Decision::refused:
      call.reply.send(Outcome::failure_text(call.command + " not allowed: no capability grants it to window `" + w.label +
                                            "`" + (local ? "" : " on this page")));
      return;
  }
}

}  // namespace korvel::webkit
