#include "oauth/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace korvel::oauth {

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr std::size_t kHeadChunk = 1024;
constexpr std::size_t kBodyChunk = 4096;
constexpr int kIoTimeoutSeconds = 5;
constexpr auto kIdlePause = std::chrono::milliseconds(25);
// After the response: how long, and how much, the client's unread request is drained before closing,
// so that the close does not reset the connection and discard the response on the client's side.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
constexpr std::size_t kDrainBytes = 1 << 20;

using Clock = std::chrono::steady_clock;

// Linux keeps at most 15 bytes of a thread's name.
void name_this_thread(const char* name) {
  char buf[16] = {};
  std::string_view(name).copy(buf, 15);
  pthread_setname_np(pthread_self(), buf);
}

struct Response {
  int status;
  std::string_view body;
};

const std::string_view kRejected = "Request rejected.";

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

void answer(int fd, int status, std::string_view body) {
  write_response(fd, status, "text/plain; charset=utf-8", body, {});
}

// Waits until fd is readable, for at most `cap` and never past `until`; false when the time ran out.
bool wait_readable(int fd, Clock::time_point until, std::chrono::milliseconds cap) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min(left, cap).count()));
    if (r > 0) return true;
    if (r == 0 && left > cap) return false;  // the per-read time-out, not the deadline
    if (r < 0 && errno != EINTR) return true;  // let recv report the error
  }
}

// Reads into buf up to `limit` more bytes; the status to answer on failure, or 0.
int read_some(int fd, std::string& buf, std::size_t limit, Clock::time_point deadline) {
  char chunk[kBodyChunk];
  for (;;) {
    if (!wait_readable(fd, deadline, std::chrono::seconds(kIoTimeoutSeconds))) return 408;
    ssize_t n = ::recv(fd, chunk, std::min(limit, sizeof chunk), 0);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      return 0;
    }
    if (n == 0) return 400;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 408;
    return 400;
  }
}

}  // namespace

bool write_response(int fd, int status, std::string_view content_type, std::string_view body,
                    const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
  out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [n, v] : extra_headers) out += n + ": " + v + "\r\n";
  out += "\r\n";
  out.append(body);
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

// Reads one request and writes its one response.
void serve_request(int fd, OauthFlow& flow, std::uint16_t port, Clock::time_point deadline) {
  std::string buf;
  std::size_t head_end;
  for (;;) {
    if (buf.size() >= 4 && (head_end = buf.find("\r\n\r\n")) != std::string::npos) break;
    if (buf.size() >= kHeadLimit) return answer(fd, 431, kRejected);
    if (int st = read_some(fd, buf, std::min(kHeadChunk, kHeadLimit - buf.size()), deadline)) return answer(fd, st, kRejected);
  }
  Head head;
  if (int st = parse_head(std::string_view(buf).substr(0, head_end), head)) return answer(fd, st, kRejected);
  std::string body = buf.substr(head_end + 4);
  while (body.size() < head.content_length) {
    std::size_t missing = static_cast<std::size_t>(head.content_length) - body.size();
    if (int st = read_some(fd, body, std::min(missing, kBodyChunk), deadline)) return answer(fd, st, kRejected);
  }
  body.resize(static_cast<std::size_t>(head.content_length));

  const auto checked = check_request(head, port);
  if (const auto* refused = std::get_if<Refusal>(&checked)) return answer(fd, refused->status, refused->body);
  if (std::get<Route>(checked) == Route::page) {
    write_response(fd, 200, "text/html; charset=utf-8", SIGN_IN_PAGE,
                   {{"Cache-Control", "no-store"},
                    {"Referrer-Policy", "no-referrer"},
                    {"Content-Security-Policy",
                     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'"}});
    return;
  }
  auto parsed = parse_posted(body);
  auto* ok = std::get_if<std::pair<std::string, OauthOutcome>>(&parsed);
  if (!ok) return answer(fd, 400, "Invalid fragment.");
  if (!same_state(ok->first, flow.expected_state)) return answer(fd, 400, "State mismatch.");
  if (flow.deliver(std::move(ok->second)))
    write_response(fd, 204, "text/plain; charset=utf-8", "", {});
  else
    answer(fd, 410, "Session closed.");
}

// Ends the response with a FIN and reads what the client still sends, briefly, so that unread request
// bytes do not turn the close into a reset that would discard the response before the client reads it.
void linger_close(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return;
  const auto until = Clock::now() + kDrainTime;
  char sink[kBodyChunk];
  for (std::size_t drained = 0; drained < kDrainBytes;) {
    if (!wait_readable(fd, until, kDrainTime)) return;
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    drained += static_cast<std::size_t>(n);
  }
}

}  // namespace

void serve_connection(Socket connection, std::shared_ptr<OauthFlow> flow, std::uint16_t port,
                      Clock::time_point deadline) {
  const int fd = connection.fd();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return;
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  serve_request(fd, *flow, port, deadline);
  linger_close(fd);
}

void accept_loop(std::vector<Socket> listeners, std::shared_ptr<OauthFlow> flow) {
  accept_loop_with(std::move(listeners), std::move(flow), ServerOptions{});
}

void accept_loop_with(std::vector<Socket> listeners, std::shared_ptr<OauthFlow> flow, ServerOptions options) {
  name_this_thread("korvel-google-oauth");
  // Connection threads are detached and may outlive the loop, so they share the count with it.
  auto active = std::make_shared<std::atomic<int>>(0);
  while (!flow->is_closed()) {
    bool accepted = false;
    for (auto& l : listeners) {
      int fd = ::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        accepted = true;
        Socket conn(fd);
        const auto deadline = Clock::now() + options.request_deadline;
        // Past the cap the connection is closed at once, with conn.
        if (active->fetch_add(1) < kMaxConnections) {
          try {
            std::thread([c = std::move(conn), flow, port = flow->port, deadline, active]() mutable {
              name_this_thread("korvel-google-oauth-client");
              serve_connection(std::move(c), std::move(flow), port, deadline);
              active->fetch_sub(1);
            }).detach();
          } catch (const std::system_error&) {
            // The connection is closed with the lambda that failed to start.
            active->fetch_sub(1);
          }
        } else {
          active->fetch_sub(1);
        }
      }
      if (flow->is_closed()) return;  // listeners close with the vector
    }
    if (!accepted) std::this_thread::sleep_for(kIdlePause);
  }
}

Socket bind_listener(int family, std::uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Socket();
  Socket s(fd);
  // A port whose earlier connections linger in TIME_WAIT is still free for a new listener.
  int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc < 0 || ::listen(fd, 128) < 0) {
    const int cause = errno;
    s = Socket();
    errno = cause;
    return s;
  }
  return s;
}

}  // namespace korvel::oauth
