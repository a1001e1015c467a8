// A launch beside a running korvel-desktop of the same desktop session, on an X server and a session
// bus of the test's own (no window manager): the running program owns its identifier on the bus, and
// a second launch makes it present its window, which takes the input focus from another window; the
// second launch ends with status 0 within 2 s and leaves the data folder as it was, and the running
// session still answers. Without a session bus the data-folder lock still stops a second launch. A
// name owner that is no instance of the program, one that never answers, or a bus whose daemon is
// stopped leaves it to the lock within about 5 s. The toolkit's accessibility bridge reaches the
// accessibility bus that the session bus names, and the one that the X display names while the
// session bus is stopped.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "launch.hpp"
#include "main/instance_lock.hpp"
#include "testing/agents.hpp"
#include "testing/chat_page.hpp"
#include "testing/processes.hpp"
#include "testing/temp_dir.hpp"
#include "testing/webdriver.hpp"

// Last: Xlib's macros (None, Status, True...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr const char* kIdentifier = "dev.korvel.desktop";

std::string text(const bj::value& v) { return json::to_text(v); }

// A process of the test's own that writes one line on descriptor 3 when it is ready; terminated and
// reaped when dropped.
class ReadyProcess {
  pid_t pid_ = -1;
  std::string line_;

 public:
  explicit ReadyProcess(std::vector<std::string> argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (pid_ > 0 && poll(&p, 1, 30000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') line_ += c;
    close(fds[0]);
  }
  ~ReadyProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ReadyProcess(const ReadyProcess&) = delete;
  ReadyProcess& operator=(const ReadyProcess&) = delete;
  const std::string& line() const { return line_; }
  pid_t pid() const { return pid_; }
};

// An X server with no window manager, as Xvfb runs under the tests: a window gets the input focus
// only when someone sets it.
class PrivateDisplay {
  ReadyProcess xvfb_{{"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}};

 public:
  std::string name() const { return xvfb_.line().empty() ? "" : ":" + xvfb_.line(); }
};

// A session bus that starts no services: nothing it would start (the accessibility bus, say) can
// outlive the test.
class PrivateBus {
  TempDir dir_;
  std::optional<ReadyProcess> daemon_;

 public:
  PrivateBus() {
    std::ofstream(dir_ / "session.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir_.path().string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "session.conf").string(),
                                             "--nofork", "--print-address=3"});
  }
  const std::string& address() const { return daemon_->line(); }
  pid_t pid() const { return daemon_->pid(); }
};

// Stops a bus's daemon (SIGSTOP) while it lives: the daemon's socket still takes connections, and
// nothing on them is answered.
class StoppedBus {
  pid_t pid_;

 public:
  explicit StoppedBus(const PrivateBus& bus) : pid_(bus.pid()) { kill(pid_, SIGSTOP); }
  ~StoppedBus() { kill(pid_, SIGCONT); }
  StoppedBus(const StoppedBus&) = delete;
  StoppedBus& operator=(const StoppedBus&) = delete;
};

// The test's own connection to a bus.
class BusClient {
  GDBusConnection* c_ = nullptr;

  GVariant* call_bus(const char* method, GVariant* args, const char* reply_type) const {
    return g_dbus_connection_call_sync(c_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                       nullptr);
  }

 public:
  explicit BusClient(const std::string& address)
      : c_(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr)) {}
  ~BusClient() {
    if (c_) {
      g_dbus_connection_close_sync(c_, nullptr, nullptr);
      g_object_unref(c_);
    }
  }
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  GDBusConnection* get() const { return c_; }
  // The process that owns the name, or 0.
  int owner_pid(const std::string& name) const {
    GVariant* r = call_bus("GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), "(u)");
    if (!r) return 0;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return static_cast<int>(pid);
  }
  // Whether a connection of the process is on the bus.
  bool has_connection_of(int pid) const {
    GVariant* r = call_bus("ListNames", nullptr, "(as)");
    if (!r) return false;
    g_autofree const gchar** names = nullptr;
    g_variant_get(r, "(^a&s)", &names);
    bool found = false;
    for (const gchar** n = names; n && *n && !found; ++n) found = (*n)[0] == ':' && owner_pid(*n) == pid;
    g_variant_unref(r);
    return found;
  }
  // Takes the name; false when another connection has it.
  bool own(const std::string& name) const {
    GVariant* r = call_bus("RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */), "(u)");
    if (!r) return false;
    guint32 answer = 0;
    g_variant_get(r, "(u)", &answer);
    g_variant_unref(r);
    return answer == 1;  // the primary owner now
  }
};

// Serves one interface (the XML of one <interface>) at a path on a connection. With an answer, a thread
// of its own answers every call with it; without one, calls are accepted and never answered, as by a
// program that hangs: nobody runs the main context where they are dispatched.
class ServedObject {
  GDBusConnection* c_;
  GVariant* answer_;  // the reply to every call; null: calls are never answered
  GMainContext* context_ = g_main_context_new();
  guint id_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;  // runs context_ while there is an answer

  static void call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer self) {
    g_dbus_method_invocation_return_value(invocation, static_cast<ServedObject*>(self)->answer_);
  }

 public:
  ServedObject(GDBusConnection* c, const char* path, const char* interface_xml, GVariant* answer = nullptr)
      : c_(c), answer_(answer ? g_variant_ref_sink(answer) : nullptr) {
    const std::string xml = std::string("<node>") + interface_xml + "</node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    // GDBus answers at once for an object without a method handler.
    static const GDBusInterfaceVTable vtable = {call, nullptr, nullptr, {}};
    g_main_context_push_thread_default(context_);
    id_ = g_dbus_connection_register_object(c_, path, info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
    g_dbus_node_info_unref(info);
    if (answer_) thread_ = std::thread([this] {
        while (!stop_) g_main_context_iteration(context_, TRUE);
      });
  }
  ~ServedObject() {
    if (id_) g_dbus_connection_unregister_object(c_, id_);
    if (thread_.joinable()) {
      stop_ = true;
      g_main_context_wakeup(context_);
      thread_.join();
    }
    g_main_context_unref(context_);
    if (answer_) g_variant_unref(answer_);
  }
  ServedObject(const ServedObject&) = delete;
  ServedObject& operator=(const ServedObject&) = delete;
  bool ok() const { return id_ != 0; }
};

// The application's action interface, as a hung instance at the identifier's object path serves it.
constexpr const char* kActions =
    "<interface name='org.gtk.Actions'><method name='DescribeAll'>"
    "<arg type='a{s(bgav)}' name='descriptions' direction='out'/></method></interface>";
// The launcher of the accessibility bus, on the session bus.
constexpr const char* kAccessibilityBusLauncher =
    "<interface name='org.a11y.Bus'><method name='GetAddress'><arg type='s' name='address' direction='out'/>"
    "</method></interface>";

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // a window may go while it is looked at

// The test's own connection to an X server, with one window of its own.
class XClient {
  Display* d_;
  ::Window own_ = 0;

 public:
  explicit XClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) { XSetErrorHandler(ignore_x_errors); }
  ~XClient() {
    if (!d_) return;
    if (own_) XDestroyWindow(d_, own_);
    XCloseDisplay(d_);
  }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;
  bool ok() const { return d_ != nullptr; }

  // Maps a window of the test's own, waits until it is shown, and gives it the input focus.
  ::Window take_focus() {
    own_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 200, 100, 0, 0, 0);
    XSelectInput(d_, own_, StructureNotifyMask);
    XMapWindow(d_, own_);
    for (XEvent e; XWindowEvent(d_, own_, StructureNotifyMask, &e), e.type != MapNotify;) {
    }
    XSetInputFocus(d_, own_, RevertToParent, CurrentTime);
    XSync(d_, False);
    return own_;
  }
  ::Window focus() const {
    ::Window w = 0;
    int revert = 0;
    XGetInputFocus(d_, &w, &revert);
    return w;
  }
  // Names an accessibility bus on the root window, as its launcher does on the display.
  void name_accessibility_bus(const std::string& address) {
    XChangeProperty(d_, DefaultRootWindow(d_), XInternAtom(d_, "AT_SPI_BUS", False), XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(address.c_str()), static_cast<int>(address.size()));
    XSync(d_, False);
  }
  // The toplevel of w: the ancestor that is a child of the root window.
  ::Window toplevel(::Window w) const {
    for (;;) {
      ::Window root = 0, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(d_, w, &root, &parent, &children, &n)) return 0;
      if (children) XFree(children);
      if (parent == root || parent == 0) return w;
      w = parent;
    }
  }
  // _NET_WM_PID of the window, or 0.
  long pid(::Window w) const {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format, &n,
                           &after, &data) == Success &&
        data && n == 1 && format == 32)
      pid = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return pid;
  }
  // The instance part of WM_CLASS, what a desktop entry's StartupWMClass names.
  std::string wm_class_instance(::Window w) const {
    XClassHint hint{};
    if (!XGetClassHint(d_, w, &hint)) return {};
    std::string instance = hint.res_name ? hint.res_name : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return instance;
  }
};

// Every entry under the folder and the folder itself: kind, mode, time of last change, and the
// bytes of each file.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  auto describe = [](const fs::directory_entry& e) {
    const auto st = e.symlink_status();
    std::string d = std::to_string(static_cast<int>(st.type())) + " " + std::to_string(static_cast<int>(st.permissions())) +
                    " " + std::to_string(fs::last_write_time(e.path()).time_since_epoch().count());
    if (fs::is_regular_file(st)) d += " " + e2e::read_text(e.path());
    return d;
  };
  out["."] = describe(fs::directory_entry(dir));
  for (const auto& e : fs::recursive_directory_iterator(dir)) out[fs::relative(e.path(), dir).string()] = describe(e);
  return out;
}

// The StartupWMClass of the desktop entry that the package installs.
std::string startup_wm_class() {
  std::istringstream in(e2e::read_text(fs::path(KORVEL_SOURCE_DIR) / "desktop/packaging/korvel-desktop.desktop.in"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("StartupWMClass=")) return line.substr(15);
  return {};
}

// Whether every line on standard error is one the libraries logged ("(korvel-desktop:pid): ..." and
// its blank line before), none of the program's own.
bool says_nothing_itself(const std::string& err) {
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && !line.starts_with("(korvel-desktop:")) return false;
  return true;
}

bool have_programs() {
  return fs::exists("/usr/bin/Xvfb") && fs::exists("/usr/bin/dbus-daemon");
}

// Two plain turns, one before the second launch and one after it.
constexpr const char* kScript =
    "turn\ninit\ntext before the second launch\nresult\n"
    "turn\ninit\ntext after the second launch\nresult\n";

TEST(Activation, ASecondLaunchPresentsTheRunningWindowAndEnds) {
  if (skip_window_tests()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
  if (!have_programs()) GTEST_SKIP() << "no Xvfb or dbus-daemon";
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const fs::path scenarios = fs::path(KORVEL_SOURCE_DIR) / "cli-bridge/tests/fixtures/scenarios";
  e2e::AgentsOnPath agents(binary_dir(), scenarios / "e2e-claude-chat.scenario", scenarios / "e2e-codex-chat.scenario");
  auto env = agents.env();
  env["FAKE_CLAUDE_SCRIPT"] = kScript;
  env["DISPLAY"] = display.name();
  auto session_env = env;
  session_env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  // The driver reaps the program itself: a script in between keeps its exit status and what it says.
  const fs::path ended = agents.app_dir().parent_path() / "ended";
  const fs::path driven = agents.app_dir().parent_path() / "korvel-desktop-then-status";
  std::ofstream(driven, std::ios::binary) << "#!/bin/sh\n"
                                          << e2e::shell_quote(agents.program().string()) << " \"$@\" 2>"
                                          << e2e::shell_quote(ended.string() + ".stderr") << "\necho $? > "
                                          << e2e::shell_quote(ended.string() + ".part") << " && mv "
                                          << e2e::shell_quote(ended.string() + ".part") << " "
                                          << e2e::shell_quote(ended.string()) << "\n";
  fs::permissions(driven, fs::perms(0755));
  {
    DesktopSession s(SessionOptions{driven, session_env});
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(s.error().empty()) << s.error();
    e2e::ChatPage page(s);
    std::string session;
    ASSERT_NO_FATAL_FAILURE(open_session_after_a_turn(s, page, session));

    // The program owns its identifier on the session bus.
    BusClient client(bus.address());
    ASSERT_NE(client.get(), nullptr);
    const int first = client.owner_pid(kIdentifier);
    ASSERT_GT(first, 0) << "nobody owns " << kIdentifier;
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/exe", ec), agents.program());

    XClient x(display.name());
    ASSERT_TRUE(x.ok());
    const ::Window other = x.take_focus();
    ASSERT_EQ(x.focus(), other);
    const auto before = snapshot(data_folder(s.home()));

    // Status 0 is the handover: a launch left waiting for the owner gives up after 5 s and gets the
    // lock's status 1. How quickly the program starts (about 0.4 s on an idle machine) is no matter
    // for this test, so the bound is generous.
    const Launch second = launch_directly(agents.program(), s.home(), session_env, 30s);
    EXPECT_TRUE(second.exited) << "the second launch did not end; its standard error: " << second.stderr_text;
    EXPECT_EQ(second.status, 0) << second.stderr_text;
    EXPECT_TRUE(says_nothing_itself(second.stderr_text)) << second.stderr_text;

    // The running program's window took the input focus; its class is the one the menu entry names.
    ::Window focused = 0;
    EXPECT_TRUE(eventually([&] {
      focused = x.toplevel(x.focus());
      return focused && x.pid(focused) == first;
    }, 10s)) << "the focus stayed on window " << x.focus() << " of process " << x.pid(x.toplevel(x.focus()));
    EXPECT_EQ(x.wm_class_instance(focused), startup_wm_class());
    EXPECT_EQ(snapshot(data_folder(s.home())), before);

    // With no session bus the lock still stops a launch, and it too leaves everything as it was.
    expect_already_running(launch_directly(agents.program(), s.home(), env), s.home());
    EXPECT_EQ(snapshot(data_folder(s.home())), before);

    // The session goes on.
    const std::string t2 = page.send(session, "again");
    ASSERT_FALSE(t2.empty());
    ASSERT_TRUE(page.wait_turn_done(t2)) << text(page.events(session));
    EXPECT_NE(text(page.events(session)).find("after the second launch"), std::string::npos) << text(page.events(session));
    EXPECT_EQ(client.owner_pid(kIdentifier), first);
  }
  // Its window closed, the owner ends as before: status 0, and GLib has nothing to say about how it
  // left the bus.
  ASSERT_TRUE(eventually([&] { return fs::exists(ended); }, 30s)) << "the program did not end";
  EXPECT_EQ(e2e::read_text(ended), "0\n");
  const std::string said = e2e::read_text(ended.string() + ".stderr");
  EXPECT_EQ(said.find("GLib"), std::string::npos) << said;
  EXPECT_TRUE(says_nothing_itself(said)) << said;
}

// An owner of the name that is no instance of the program answers with an error at once; one that
// hangs never answers; on a stopped bus nothing answers at all, not even the daemon that the toolkit's
// accessibility bridge asks during start-up. Each way the launch is the data-folder lock's to decide,
// here held by the test.
enum class Owner { answers, hangs, on_a_stopped_bus };

struct OwnerCase {
  const char* name;
  Owner owner;
};

TEST(Activation, AnOwnerThatDoesNotPresentLeavesItToTheLock) {
  if (skip_window_tests()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
  if (!have_programs()) GTEST_SKIP() << "no Xvfb or dbus-daemon";
  PrivateDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  const fs::path program = binary_dir() / "desktop/korvel-desktop";
  for (const OwnerCase c : {OwnerCase{"another program", Owner::answers}, OwnerCase{"a hung instance", Owner::hangs},
                            OwnerCase{"an instance on a stopped bus", Owner::on_a_stopped_bus}}) {
    SCOPED_TRACE(c.name);
    PrivateBus bus;
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    BusClient owner(bus.address());
    ASSERT_TRUE(owner.own(kIdentifier));
    std::optional<ServedObject> silent;
    if (c.owner == Owner::hangs) {
      ASSERT_TRUE(silent.emplace(owner.get(), "/dev/korvel/desktop", kActions).ok());
    }
    std::optional<StoppedBus> stopped;  // goes before the owner's connection, which closes on a running bus
    if (c.owner == Owner::on_a_stopped_bus) stopped.emplace(bus);

    const TempDir dir;
    const fs::path& home = dir.path();
    auto lock = main::InstanceLock::acquire(data_folder(home));
    ASSERT_TRUE(lock) << lock.error().text;
    const auto before = snapshot(data_folder(home));
    // GLib alone would wait 25 s for a silent owner, and the toolkit for ever for a stopped bus; the
    // program gives either 5 s. The bound is what a loaded machine keeps.
    const auto started = std::chrono::steady_clock::now();
    const Launch second =
        launch_directly(program, home, {{"DISPLAY", display.name()}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}}, 20s);
    const auto took = std::chrono::steady_clock::now() - started;
    expect_already_running(second, home);
    if (c.owner != Owner::answers) {
      EXPECT_GE(took, 5s) << "it did not wait for the bus";
    }
    EXPECT_EQ(snapshot(data_folder(home)), before);
  }
}

// The toolkit's accessibility bridge stays on: a launch connects to the accessibility bus that the
// session bus's launcher of it names, or, while the session bus is stopped, to the one that the X
// display names, as at-spi's launcher names it on the root window.
struct AccessibilityCase {
  const char* name;
  bool named_by_display;  // else by the session bus; the display's case stops the session bus
};

TEST(Activation, TheAccessibilityBridgeReachesTheAccessibilityBus) {
  if (skip_window_tests()) GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
  if (!have_programs()) GTEST_SKIP() << "no Xvfb or dbus-daemon";
  const fs::path program = binary_dir() / "desktop/korvel-desktop";
  for (const AccessibilityCase c : {AccessibilityCase{"named by the session bus", false},
                                    AccessibilityCase{"named by the display beside a stopped session bus", true}}) {
    SCOPED_TRACE(c.name);
    PrivateDisplay display;
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    PrivateBus session;
    ASSERT_FALSE(session.address().empty()) << "dbus-daemon did not start";
    PrivateBus accessibility;
    ASSERT_FALSE(accessibility.address().empty()) << "dbus-daemon did not start";
    BusClient launcher(session.address());
    std::optional<ServedObject> served;
    // Kept open: the X server resets, and forgets the root window's properties, when its last client goes.
    std::optional<XClient> x;
    std::optional<StoppedBus> stopped;
    if (c.named_by_display) {
      ASSERT_TRUE(x.emplace(display.name()).ok());
      x->name_accessibility_bus(accessibility.address());
      stopped.emplace(session);
    } else {
      ASSERT_TRUE(launcher.own("org.a11y.Bus"));
      ASSERT_TRUE(served.emplace(launcher.get(), "/org/a11y/bus", kAccessibilityBusLauncher,
                                 g_variant_new("(s)", accessibility.address().c_str()))
                      .ok());
    }

    const TempDir dir;
    const RunningLaunch running(program, dir.path(),
                                {{"DISPLAY", display.name()}, {"DBUS_SESSION_BUS_ADDRESS", session.address()}});
    ASSERT_GT(running.pid(), 0);
    BusClient observer(accessibility.address());
    EXPECT_TRUE(eventually([&] { return observer.has_connection_of(running.pid()); }, 30s))
        << e2e::read_text(dir.path() / "running.stderr");
  }
}

}  // namespace
}  // namespace korvel::testing
