// Test support: drives the real korvel-desktop window through WebKitWebDriver (W3C WebDriver over
// loopback HTTP). One DesktopSession is one driver process, one program instance and one session.
//
// Invariants: the session owns its driver process (killed and reaped in the destructor, after the
// session is deleted, which closes the program's window and so ends the program) and its temporary
// home directory (removed in the destructor).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace korvel::testing {

struct SessionOptions {
  std::filesystem::path binary;
  std::map<std::string, std::string> env;  // added to (or replacing in) the driver's environment
  bool wait_for_page = true;               // wait until the page's bridge and document are ready
};

class DesktopSession {
  pid_t driver_ = -1;
  std::string host_;  // a loopback address of this driver's own, so no other test's socket shares its port
  unsigned short port_ = 0;
  std::string session_;
  std::filesystem::path home_;
  std::string last_error_;

  boost::json::value request(const std::string& method, const std::string& path, const std::string& body);

 public:
  // A fresh temporary home (HOME, XDG_DATA_HOME, XDG_CONFIG_HOME under it) unless env names them.
  explicit DesktopSession(SessionOptions options);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  bool ok() const { return !session_.empty(); }
  const std::string& error() const { return last_error_; }
  const std::filesystem::path& home() const { return home_; }

  // The WebDriver reply's "value"; a WebDriver error comes back as {"error": ..., "message": ...}.
  boost::json::value execute(const std::string& script, const boost::json::array& args = {});
  // The script's last argument is the callback: `arguments[arguments.length - 1](result)`.
  boost::json::value execute_async(const std::string& script, const boost::json::array& args = {});
  // invoke(cmd, args) in the page: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
  boost::json::value invoke(const std::string& cmd, const std::string& args_json = "{}");
  std::string url();
  boost::json::value command(const std::string& method, const std::string& path, const std::string& body = "{}");
  bool click(const std::string& css);
  // The script's value once it is neither null nor false (polled), else null after `seconds`; a
  // WebDriver error (the page is loading, say) counts as not yet.
  boost::json::value wait_for(const std::string& script, int seconds = 30);
  // True once the script returns true (polled), false after `seconds`.
  bool wait_until(const std::string& condition_script, int seconds = 30);
  void end();  // deletes the session (closes the window), idempotent
};

// True when KORVEL_SKIP_WINDOW_TESTS is set (to anything but "0"): the window tests skip themselves.
bool skip_window_tests();
// True while the process exists and is not a zombie (a zombie holds no file or socket any more).
bool process_running(int pid);
// Where the test programs live.
std::filesystem::path binary_dir();
// Writes a default https handler into home's XDG directories; it appends each URL it gets to the
// returned file.
std::filesystem::path install_url_recorder(const std::filesystem::path& home);
// The lines of the recorder file once it has at least n (or after the timeout).
std::vector<std::string> recorded_urls(const std::filesystem::path& file, std::size_t n, int seconds = 15);
// Opens a sentinel address through the page and returns every line of the recorder file up to and
// including it, so that an address not among them is known not to have been opened before it. A
// line saying what went wrong stands last when the sentinel was refused or never came.
std::vector<std::string> urls_until_sentinel(DesktopSession& s, const std::filesystem::path& file);

}  // namespace korvel::testing
