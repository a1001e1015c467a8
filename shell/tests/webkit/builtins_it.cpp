// The shell's built-in commands as a page of its own calls them through the real window's command
// channel, with a capability that grants them; and the window's objects are let go when the run ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/json.hpp>

#include "common/json.hpp"
#include "shell/app.hpp"
#include "support/shell_window.hpp"

using namespace korvel;
namespace bj = boost::json;

namespace {

// Runs in the page: every call's reply or refusal in order, then the report, then the window's close.
constexpr const char* kPageScript = R"JS(
window.addEventListener('DOMContentLoaded', async () => {
  const K = window.__KORVEL__;
  const out = [];
  const call = async (cmd, args) => {
    try { out.push({ok: await K.invoke(cmd, args)}); } catch (e) { out.push({err: e}); }
  };
  await call('plugin:app|version', {});
  await call('plugin:app|name', {});
  await call('plugin:window|set_title', {title: 'retitled'});
  await call('plugin:window|set_title', {});
  await call('plugin:window|set_size', {width: 900, height: 650});
  await call('plugin:window|set_size', {width: -1, height: 5});
  await call('plugin:event|listen', {event: 'bad name!', handler: 7});
  let delivered;
  const got = new Promise(r => { delivered = r; });
  const unlisten = await K.event.listen('shell-test:ping', e => delivered(e.payload));
  await call('plugin:event|emit', {event: 'shell-test:ping', payload: {n: 1}});
  out.push({delivered: await got});
  out.push({ok: await unlisten()});
  await call('plugin:opener|open_url', {url: 'https://opener.example/'});
  await call('plugin:extra|missing', {});
  await call('plugin:extra|denied', {});
  await call('no_such_command', {});
  await K.invoke('report', {results: JSON.stringify(out)});
  await K.invoke('plugin:window|close', {});
});
)JS";

// One entry per reply the page pushes, in call order. Refusals carry the command and the key at
// fault, and successful set_title, set_size and unlisten reply null. open_url fails because the
// Builder gets no opener. extra|missing is allowed but has no handler, so it is not found.
// extra|denied falls under a deny permission, and the unknown plain command is not found.
constexpr const char* kExpected = R"([
  {"ok": "1.2.3"},
  {"ok": "Shell Test"},
  {"ok": null},
  {"err": "invalid args `title` for command `plugin:window|set_title`: command plugin:window|set_title missing required key title"},
  {"ok": null},
  {"err": "invalid args `width` for command `plugin:window|set_size`: invalid value: integer `-1`, expected u64"},
  {"err": "invalid event name or handler"},
  {"ok": null},
  {"delivered": {"n": 1}},
  {"ok": null},
  {"err": "the url opener facility is not added"},
  {"err": "command plugin:extra|missing not found"},
  {"err": "plugin:extra|denied not allowed: no capability grants it to window `main`"},
  {"err": "command no_such_command not found"}
])";

// Filled on the main loop by the invoke handler and the ready callback while run is active, and
// read after run returns.
struct Observed {
  std::optional<std::string> results;  // the page's report
  std::string title;                   // the window's title when the report came
  // Set by a weak reference when the view's user content manager is finalised.
  bool content_manager_gone = false;
};

// product_name and version are what the page's app|name and app|version calls must return. The
// "extra" manifest declares two commands so that a granted command without a handler and a denied
// one can both be seen.
shell::Context test_context() {
  shell::Context ctx;
  ctx.product_name = "Shell Test";
  ctx.version = "1.2.3";
  ctx.assets = &shell::embedded_assets();
  auto manifests = shell::builtin_manifests();
  manifests.push_back({"extra", "extra", {"missing", "denied"}, {}});
  const shell::Capability cap{"test",
                              true,
                              {"main"},
                              {"core:default", "core:window:allow-set_title", "core:window:allow-set_size",
                               "core:window:allow-close", "opener:allow-open_url", "extra:allow-missing",
                               "extra:deny-denied"}};
  auto authority = shell::AccessAuthority::resolve(std::move(manifests), {cap});
  // If resolve fails, the context keeps its default authority and the page's replies will not
  // match kExpected.
  if (authority) ctx.authority = std::move(*authority);
  return ctx;
}

TEST(ShellBuiltins, AnswerThePageAndTheWindowIsLetGoAtTheEnd) {
  // Any value of the variable other than "0" skips the test.
  if (const char* skip = std::getenv("KORVEL_SKIP_WINDOW_TESTS"); skip && std::string_view(skip) != "0")
    GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  Observed seen;
  shell::Builder b;  // no URL opener
  // Every command other than report is declined with false and left to the shell's own handling.
  // For report, the handler stores the page's JSON and takes the window title at that moment,
  // which the earlier set_title must already have changed. Its null reply lets the page's await
  // finish, so the page goes on to close the window.
  b.invoke_handler([&seen](shell::App&, shell::Call& call) {
    if (call.command != "report") return false;
    if (auto it = call.args.find("results"); it != call.args.end() && it->value().is_string())
      seen.results = std::string(it->value().get_string());
    if (WebKitWebView* view = shell::testing::shell_view())
      seen.title = gtk_window_get_title(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
    call.reply.send(shell::Outcome::success("null"));
    return true;
  });
  auto app = b.build(test_context());
  ASSERT_TRUE(app) << app.error().text;
  shell::WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "builtins";
  w.init_script = kPageScript;
  ASSERT_TRUE(app->create_window(std::move(w)));
  // The page ends the run itself; a page that never does fails the test here instead of hanging it.
  struct Fallback {
    shell::App* app;
    bool fired = false;
  } fallback{&*app};
  const guint fallback_source = g_timeout_add_seconds(
      60,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<Fallback*>(p);
        f->fired = true;
        f->app->exit(1);
        return G_SOURCE_REMOVE;
      },
      &fallback);
  // Only the ready event matters: the weak reference on the content manager is placed once the
  // view exists.
  const int status = app->run([&seen](shell::App&, shell::RunEvent ev) {
    if (ev != shell::RunEvent::ready) return;
    WebKitWebView* view = shell::testing::shell_view();
    if (!view) return;
    g_object_weak_ref(
        G_OBJECT(webkit_web_view_get_user_content_manager(view)),
        [](gpointer data, GObject*) { static_cast<Observed*>(data)->content_manager_gone = true; }, &seen);
  });
  // Returning G_SOURCE_REMOVE already removed a fired source, so only an unfired one is removed
  // here.
  if (!fallback.fired) g_source_remove(fallback_source);
  EXPECT_EQ(status, 0) << "the page did not close the window";
  ASSERT_TRUE(seen.results) << "no report from the page";
  // Compared as parsed JSON, so the whitespace and layout of kExpected do not matter.
  auto got = json::read(*seen.results);
  ASSERT_TRUE(got) << *seen.results;
  EXPECT_EQ(*got, bj::parse(kExpected)) << *seen.results;
  EXPECT_EQ(seen.title, "retitled");
  // The window's widgets went at the end of the run; the content manager follows once the loop has
  // let go of what it held.
  const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!seen.content_manager_gone && g_get_monotonic_time() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(2000);
  }
  EXPECT_TRUE(seen.content_manager_gone) << "the window's user content manager was never released";
}

}  // namespace
