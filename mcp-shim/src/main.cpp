// korvel-mcp: the MCP server that an agent CLI starts over standard input and output; it lists and
// calls the tools of the session's loopback tool API named by KORVEL_HOST_URL and KORVEL_SECRET_FILE.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/utf8.hpp"
#include "host_client.hpp"
#include "server.hpp"

namespace {

namespace asio = boost::asio;
using namespace korvel::mcp;

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The variable's text when it is set and valid UTF-8.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !korvel::utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

int serve(asio::io_context& io) {
  auto secret_file = unicode_env("KORVEL_SECRET_FILE");
  std::optional<std::string> secret;
  if (secret_file) secret = host_client::read_secret(*secret_file);
  if (!secret) {
    write_all(STDERR_FILENO, "secret_unavailable\n");
    return 1;
  }
  auto url = unicode_env("KORVEL_HOST_URL");
  std::optional<std::string> base_url;
  if (url) base_url = server::loopback_base_url(*url);
  if (!base_url) {
    write_all(STDERR_FILENO, "host_url_invalid\n");
    return 1;
  }
  host_client::HostClient host(io.get_executor(), host_client::HostConfig{*base_url, *secret});
  asio::posix::stream_descriptor in(io, STDIN_FILENO);
  asio::posix::stream_descriptor out(io, STDOUT_FILENO);
  int status = 1;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto done = co_await server::run(in, out, host);
        status = done ? 0 : 1;
      },
      asio::detached);
  io.run();
  // The descriptors are the process's own standard streams: leave them open for exit.
  in.release();
  out.release();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    write_all(STDERR_FILENO, std::string("Failed building the Runtime: ") + e.what() + "\n");
    return 101;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    write_all(STDOUT_FILENO, "korvel-mcp 0.1.0\n");
    return 0;
  }
  return serve(*io);
}
