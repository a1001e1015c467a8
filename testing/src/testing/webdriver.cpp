/*
 * Runs the real desktop program under WebKitWebDriver and reads back what it does. The constructor
 * copies the current environment, points the home directories at a fresh temporary directory, and
 * spawns the driver on a random loopback address and port. It then waits for /status and creates a
 * session. Every call goes through request, which opens a new connection for each HTTP exchange.
 * command adds the session prefix and unwraps "value"; execute, execute_async, invoke, url, click
 * and the polling wait_for and wait_until all build on it. The recorder helpers install a handler
 * script that appends each opened address to a file, which recorded_urls and urls_until_sentinel
 * then poll.
 */
#include "testing/webdriver.hpp"

#include <spawn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/json.hpp"
#include "testing/processes.hpp"

// Read by the constructor, which copies the current environment into the child's before overriding
// entries.
extern char** environ;

namespace korvel::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// A random address of 127.0.0.0/8 other than 127.0.0.x: the tests' other sockets (the programs'
// listeners, crowds of clients and their ephemeral ports) live on 127.0.0.1, where a port picked
// here could be taken again before the driver binds it.
std::string driver_host() {
  std::random_device r;
  std::uniform_int_distribution<int> byte(1, 254);
  return "127." + std::to_string(byte(r)) + "." + std::to_string(byte(r)) + "." + std::to_string(byte(r));
}

// Binding port 0 makes the kernel pick a free port; the acceptor closes on return, so the port can
// be taken again before the driver binds it, which is why the constructor retries.
unsigned short free_port(const std::string& host) {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address(host), 0));
  return a.local_endpoint().port();
}

// The result is spliced into JSON bodies and page scripts wherever a string literal belongs.
std::string quote(const std::string& s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

}  // namespace

std::filesystem::path binary_dir() { return KORVEL_BINARY_DIR; }

// A /proc stat line reads "pid (comm) state ...", and comm may itself contain ')'. Taking the last
// ')' handles that: in "9 (a) b) Z" the state is the 'Z' two characters past it. A missing process
// has no file, so the result is false.
bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool skip_window_tests() {
  const char* v = std::getenv("KORVEL_SKIP_WINDOW_TESTS");
  // An empty value counts as unset, just as "0" does.
  return v && *v && std::string_view(v) != "0";
}

DesktopSession::DesktopSession(SessionOptions o) {
  if (skip_window_tests()) {
    last_error_ = "window tests skipped (KORVEL_SKIP_WINDOW_TESTS)";
    return;
  }
  char tmpl[] = "/tmp/korvel-window-XXXXXX";
  home_ = mkdtemp(tmpl);
  std::map<std::string, std::string> env;
  // Copied into a map so that the overrides below replace inherited values instead of duplicating
  // them.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["HOME"] = home_.string();
  env["XDG_DATA_HOME"] = (home_ / "data").string();
  env["XDG_CONFIG_HOME"] = (home_ / "config").string();
  env["XDG_CACHE_HOME"] = (home_ / "cache").string();
  env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
  // Options are applied after this erase, so a test can still set the variable explicitly.
  env.erase("KORVEL_MCP_SHIM");
  for (auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // envp points into env_strings, so env_strings must outlive every spawn in the loop below.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // Up to five tries, each with a new address and port. Only a driver that never answers /status
  // is retried; a failed spawn or a refused session returns at once.
  for (int attempt = 0; attempt < 5 && session_.empty(); ++attempt) {
    host_ = driver_host();
    port_ = free_port(host_);
    std::string host_arg = "--host=" + host_;
    std::string port_arg = "--port=" + std::to_string(port_);
    std::string prog = "/usr/bin/WebKitWebDriver";
    char* argv[] = {prog.data(), host_arg.data(), port_arg.data(), nullptr};
    if (posix_spawn(&driver_, prog.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
      last_error_ = "cannot start WebKitWebDriver";
      return;
    }
    // The driver listens shortly after start; its status endpoint says when.
    const bool up = korvel::testing::eventually(
        [&] {
          auto v = request("GET", "/status", "");
          return v.is_object() && v.as_object().contains("value");
        },
        std::chrono::seconds(5));
    // The unresponsive driver is killed and reaped, and driver_ is reset so the destructor does
    // not signal a reused pid.
    if (!up) {
      kill(driver_, SIGKILL);
      waitpid(driver_, nullptr, 0);
      driver_ = -1;
      continue;
    }
    // Page loads time out after 2000 ms and scripts after 30000 ms.
    const std::string caps = "{\"capabilities\":{\"alwaysMatch\":{\"webkitgtk:browserOptions\":{\"binary\":" +
                             quote(o.binary.string()) + ",\"args\":[]},\"timeouts\":{\"pageLoad\":2000,\"script\":30000}}}}";
    auto v = request("POST", "/session", caps);
    if (v.is_object() && v.as_object().contains("value") && v.at("value").is_object() &&
        v.at("value").as_object().contains("sessionId")) {
      session_ = std::string(v.at("value").at("sessionId").as_string());
      last_error_.clear();
    } else {
      last_error_ = "session refused: " + json::to_text(v);
      kill(driver_, SIGKILL);
      waitpid(driver_, nullptr, 0);
      driver_ = -1;
      return;
    }
  }
  // A page that never becomes ready records an error but keeps the session, so ok() stays true.
  if (ok() && o.wait_for_page &&
      !wait_until("return !!(window.__KORVEL__ && document.readyState === 'complete')", 30)) {
    last_error_ = "the page never became ready";
  }
}

// The session is deleted before the driver is signalled. The driver gets five seconds to exit
// after SIGTERM; after that it is killed and reaped with a blocking wait.
DesktopSession::~DesktopSession() {
  end();
  if (driver_ > 0) {
    kill(driver_, SIGTERM);
    if (korvel::testing::eventually([&] { return waitpid(driver_, nullptr, WNOHANG) == driver_; }, std::chrono::seconds(5)))
      driver_ = -1;
    if (driver_ > 0) {
      kill(driver_, SIGKILL);
      waitpid(driver_, nullptr, 0);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(home_, ec);
}

void DesktopSession::end() {
  if (session_.empty()) return;
  request("DELETE", "/session/" + session_, "");
  session_.clear();
}

// Any exception, such as a refused connection or a failed read, is stored in last_error_ and
// yields null. A body that is not JSON also yields null but leaves last_error_ as it was. Replies
// are limited to 64 MiB.
boost::json::value DesktopSession::request(const std::string& method, const std::string& path, const std::string& body) {
  try {
    asio::io_context io;
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address(host_), port_));
    http::request<http::string_body> req(http::string_to_verb(method), path, 11);
    req.set(http::field::host, host_);
    if (method != "GET" && method != "DELETE") {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(sock, buf, parser);
    auto v = json::read(parser.get().body());
    if (!v) return boost::json::value();
    return *v;
  } catch (const std::exception& e) {
    last_error_ = e.what();
    return boost::json::value();
  }
}

// A reply without "value", including the null from a failed request, is passed through as it is.
boost::json::value DesktopSession::command(const std::string& method, const std::string& path, const std::string& body) {
  auto v = request(method, "/session/" + session_ + path, body);
  if (v.is_object() && v.as_object().contains("value")) return v.at("value");
  return v;
}

boost::json::value DesktopSession::execute(const std::string& script, const boost::json::array& args) {
  boost::json::object o;
  std::string body = "{\"script\":" + quote(script) + ",\"args\":" + json::to_text(args) + "}";
  return command("POST", "/execute/sync", body);
}

boost::json::value DesktopSession::execute_async(const std::string& script, const boost::json::array& args) {
  std::string body = "{\"script\":" + quote(script) + ",\"args\":" + json::to_text(args) + "}";
  return command("POST", "/execute/async", body);
}

// The callback is the last argument. An undefined result becomes null, so a successful reply
// always carries a "value" key. args_json is inserted as raw text, not quoted.
boost::json::value DesktopSession::invoke(const std::string& cmd, const std::string& args_json) {
  return execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__KORVEL__.invoke(" + quote(cmd) + ", " + args_json + ").then("
      "v => done({ok: true, value: v === undefined ? null : v}), e => done({ok: false, error: e}));");
}

std::string DesktopSession::url() {
  auto v = command("GET", "/url");
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

// A found element comes back as an object whose first member holds its id, while a failure has
// "error". The click's own reply is not checked.
bool DesktopSession::click(const std::string& css) {
  auto el = command("POST", "/element", "{\"using\":\"css selector\",\"value\":" + quote(css) + "}");
  if (!el.is_object() || el.as_object().empty()) return false;
  const auto& obj = el.as_object();
  auto it = obj.begin();
  if (!it->value().is_string() || obj.contains("error")) return false;
  command("POST", "/element/" + std::string(it->value().as_string()) + "/click");
  return true;
}

// Polls every 50 ms, so 30 seconds allows at most about 600 tries. Only null and false mean "not
// yet": values such as 0 or "" are returned at once.
boost::json::value DesktopSession::wait_for(const std::string& script, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    auto v = execute(script);
    // A WebDriver error has a stack trace beside its error.
    const bool driver_error = v.is_object() && v.as_object().contains("error") && v.as_object().contains("stacktrace");
    if (!v.is_null() && !(v.is_bool() && !v.get_bool()) && !driver_error) return v;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

bool DesktopSession::wait_until(const std::string& condition_script, int seconds) {
  // Requires exactly true. A script returning any other truthy value, such as 1, ends the wait
  // early with false.
  return wait_for(condition_script, seconds) == boost::json::value(true);
}

// The script appends its first argument to the output file. A desktop entry and mimeapps.list make
// it the default handler for https, http and mailto under this home. owner_all makes the script
// executable.
std::filesystem::path install_url_recorder(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  const fs::path apps = home / "data" / "applications";
  fs::create_directories(apps);
  fs::create_directories(home / "config");
  const fs::path out = home / "opened-urls";
  const fs::path script = home / "record-url";
  {
    std::ofstream s(script);
    s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << out.string() << "'\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  {
    std::ofstream d(apps / "korvel-test-browser.desktop");
    d << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\nNoDisplay=true\n";
  }
  {
    std::ofstream m(home / "config" / "mimeapps.list");
    m << "[Default Applications]\nx-scheme-handler/https=korvel-test-browser.desktop\n"
         "x-scheme-handler/http=korvel-test-browser.desktop\nx-scheme-handler/mailto=korvel-test-browser.desktop\n";
  }
  return out;
}

namespace {

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// At the timeout, whatever lines exist are returned, which may be fewer than n.
std::vector<std::string> recorded_urls(const std::filesystem::path& file, std::size_t n, int seconds) {
  std::vector<std::string> lines;
  korvel::testing::eventually([&] { return (lines = lines_of(file)).size() >= n; }, std::chrono::seconds(seconds));
  return lines;
}

// Anything but exactly {"ok": true, "value": null} is treated as a refusal and yields a single
// line describing it.
std::vector<std::string> urls_until_sentinel(DesktopSession& s, const std::filesystem::path& file) {
  const std::string sentinel = "https://sentinel.example/";
  auto v = s.invoke("open_external", "{\"url\": " + quote(sentinel) + "}");
  if (v != boost::json::value{{"ok", true}, {"value", nullptr}}) return {"open_external refused the sentinel: " + json::to_text(v)};
  std::vector<std::string> lines;
  if (!korvel::testing::eventually([&] {
        lines = lines_of(file);
        return !lines.empty() && lines.back() == sentinel;
      }))
    lines.push_back("the sentinel never arrived");
  return lines;
}

}  // namespace korvel::testing
