// korvel-mcp: the MCP server that an agent CLI starts over standard input and output; it lists and
// calls the tools of the session's loopback tool API named by KORVEL_HOST_URL and KORVEL_SECRET_FILE.
#include <fcntl.h>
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

#include "common/heap.hpp"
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

// A standard stream that the parent closed gets a placeholder open for the other direction, so
// that the run time's own descriptors never land on 0, 1 or 2 and using the stream still fails
// as a closed one would (a read or write error, status 1).
void hold_closed_standard_streams() {
  const int placeholder_mode[] = {O_WRONLY, O_RDONLY, O_RDONLY};
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", placeholder_mode[fd]);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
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
  asio::posix::stream_descriptor in(io);
  asio::posix::stream_descriptor out(io);
  boost::system::error_code in_ec, out_ec;
  in.assign(STDIN_FILENO, in_ec);
  out.assign(STDOUT_FILENO, out_ec);
  if (in_ec || out_ec) return 1;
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
  // A call's large buffers (its line, the parsed arguments, the request body) all go when it ends.
  korvel::heap::keep_freed_blocks();
  std::signal(SIGPIPE, SIG_IGN);
  hold_closed_standard_streams();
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
  try {
    return serve(*io);
  } catch (const std::exception&) {
    return 1;  // out of memory or the like: the loop cannot go on
  }
}
