// Building the shell names the session bus in the environment when only an autolaunch would find it,
// so that the toolkit, WebKit and their child processes share one bus instead of each starting
// dbus-launch. Each case builds the shell in a forked child (GTK starts once per process).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "shell/app.hpp"

using namespace korvel;

namespace {

namespace fs = std::filesystem;

struct Case {
  const char* name;
  const char* given_address;  // nullptr: unset
  bool user_bus_present;      // a "bus" socket stand-in in XDG_RUNTIME_DIR
  const char* expected;       // nullptr: any address that accepts a connection; "" : still unset
};

// In the child: the environment of the case, the shell built, then the address as the libraries now see it.
[[noreturn]] void run_case(const Case& c, const fs::path& runtime_dir, int out) {
  if (c.given_address) setenv("DBUS_SESSION_BUS_ADDRESS", c.given_address, 1);
  else unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  shell::Builder b;
  auto app = b.build(shell::Context{});
  std::string report = app ? "built\n" : "not built: " + app.error().text + "\n";
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  report += address ? address : "";
  if (address && !c.expected) {
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    report += conn ? "\nconnected" : "\nno connection";
    if (conn) g_object_unref(conn);
  }
  (void)!write(out, report.data(), report.size());
  _exit(0);
}

std::string run_in_child(const Case& c, const fs::path& runtime_dir) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    run_case(c, runtime_dir, fds[1]);
  }
  close(fds[1]);
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST(SessionBus, NamedOnlyWhereAnAutolaunchWouldFindIt) {
  if (const char* skip = std::getenv("KORVEL_SKIP_WINDOW_TESTS"); skip && std::string_view(skip) != "0")
    GTEST_SKIP() << "KORVEL_SKIP_WINDOW_TESTS is set";
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  const Case cases[] = {
      {"an address given is kept", "unix:path=/nonexistent/korvel-test-bus", false,
       "unix:path=/nonexistent/korvel-test-bus"},
      {"the user bus is left to the libraries", nullptr, true, ""},
      {"the display's autolaunched bus is named", nullptr, false, nullptr},
  };
  for (const auto& c : cases) {
    if (!c.expected && !fs::exists("/usr/bin/dbus-launch")) continue;  // nothing can autolaunch here
    char tmpl[] = "/tmp/korvel-session-bus-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    if (c.user_bus_present) std::ofstream(dir / "bus") << "";
    const std::string report = run_in_child(c, dir);
    fs::remove_all(dir);
    const auto nl = report.find('\n');
    ASSERT_NE(nl, std::string::npos) << c.name << ": " << report;
    EXPECT_EQ(report.substr(0, nl), "built") << c.name;
    const std::string rest = report.substr(nl + 1);
    if (c.expected) {
      EXPECT_EQ(rest, c.expected) << c.name;
    } else {
      EXPECT_FALSE(rest.starts_with("\n")) << c.name << ": no address was named";
      EXPECT_TRUE(rest.ends_with("\nconnected")) << c.name << ": " << rest;
    }
  }
}

}  // namespace
