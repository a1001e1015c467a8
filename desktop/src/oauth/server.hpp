// The loopback callback server of one sign-in flow: one thread polls the listeners, each accepted
// connection gets a thread of its own and exactly one response. No asynchronous machinery, fixed limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "oauth/request.hpp"
#include "oauth/state.hpp"

namespace korvel::oauth {

// An owned socket descriptor; closed on destruction.
class Socket {
  int fd_ = -1;

 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
};

// A listener on the loopback address of `family` (AF_INET or AF_INET6, the latter IPv6 only);
// on failure an empty Socket, with errno saying why.
Socket bind_listener(int family, std::uint16_t port);

// At most this many connections are served at once; the accept loop closes any beyond at once.
inline constexpr int kMaxConnections = 32;

extern const std::string_view SIGN_IN_PAGE;

struct ServerOptions {
  // The whole request, from accept to its last byte; a connection still reading then answers 408.
  std::chrono::milliseconds request_deadline{10000};
};

// Runs until the flow is closed, then closes the listeners (IPv4 first, then IPv6 if present).
void accept_loop(std::vector<Socket> listeners, std::shared_ptr<OauthFlow> flow);
void accept_loop_with(std::vector<Socket> listeners, std::shared_ptr<OauthFlow> flow, ServerOptions options);

// Serves one request on an accepted connection and closes it; reading ends at `deadline`.
void serve_connection(Socket connection, std::shared_ptr<OauthFlow> flow, std::uint16_t port,
                      std::chrono::steady_clock::time_point deadline);

// False when a write failed.
bool write_response(int fd, int status, std::string_view content_type, std::string_view body,
                    const std::vector<std::pair<std::string, std::string>>& extra_headers);

}  // namespace korvel::oauth
