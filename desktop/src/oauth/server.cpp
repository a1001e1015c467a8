#include "oauth/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <atomic>
#include <optional>
#include <thread>

#include "common/utf8.hpp"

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

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Head {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t content_length = 0;
};

// The status that refuses the head, or 0.
int parse_head(std::string_view text, Head& head) {
  if (!utf8::is_valid(text)) return 400;
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  auto parts = utf8::split_white_space(lines[0]);
  if (parts.size() != 3 || (parts[2] != "HTTP/1.1" && parts[2] != "HTTP/1.0")) return 400;
  head.method = parts[0];
  head.target = parts[1];
  head.version = parts[2];
  bool transfer_encoding = false, have_length = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) return 400;
    std::string_view name = lines[i].substr(0, colon);
    if (!valid_header_name(name)) return 400;
    std::string lower = ascii_lower(name);
    std::string value(utf8::trim(lines[i].substr(colon + 1)));
    if (lower == "transfer-encoding") transfer_encoding = true;
    if (lower == "content-length") {
      if (have_length) return 400;
      have_length = true;
      std::string_view digits = value;
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 400;
      auto r = std::from_chars(digits.data(), digits.data() + digits.size(), head.content_length);
      if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return 400;
      if (head.content_length > kBodyLimit) return 413;
    }
    head.headers.emplace_back(std::move(lower), std::move(value));
  }
  return transfer_encoding ? 400 : 0;
}

// The first header of that name; `twice` tells whether another one follows it.
std::optional<std::string_view> first_header(const Head& head, std::string_view name, bool& twice) {
  std::optional<std::string_view> found;
  twice = false;
  for (const auto& [n, v] : head.headers) {
    if (n != name) continue;
    if (found) {
      twice = true;
      break;
    }
    found = v;
  }
  return found;
}

// The canonical host the Host value matched, or none.
std::optional<std::string> canonical_host(std::string_view value, std::uint16_t port) {
  const std::string p = std::to_string(port);
  if (ascii_lower(value) == "localhost:" + p) return "localhost:" + p;
  if (value == "127.0.0.1:" + p) return "127.0.0.1:" + p;
  if (value == "[::1]:" + p) return "[::1]:" + p;
  return std::nullopt;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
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

bool same_state(std::string_view a, std::string_view b) {
  std::size_t n = std::max(a.size(), b.size());
  unsigned diff = static_cast<unsigned>(a.size() ^ b.size()) | static_cast<unsigned>((a.size() ^ b.size()) >> 32);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view seq = query.substr(start, end - start);
    start = end + 1;
    if (seq.empty()) {
      if (end == query.size()) break;
      continue;
    }
    auto eq = seq.find('=');
    std::string name(seq.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : seq.substr(eq + 1));
    for (auto* s : {&name, &value})
      for (char& c : *s)
        if (c == '+') c = ' ';
    pairs.emplace_back(utf8::decode_lossy(percent_decode(name)), utf8::decode_lossy(percent_decode(value)));
    if (end == query.size()) break;
  }
  return pairs;
}

FragmentResult parse_fragment(std::string_view posted) {
  // The URL parser's pre-steps on "http://localhost/?" + posted: C0 controls and spaces trimmed from
  // the ends, tabs and line breaks removed; the query then ends at the first "#".
  std::string input = "http://localhost/?" + std::string(posted);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.pop_back();
  std::string cleaned;
  cleaned.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  std::string_view query = std::string_view(cleaned).substr(cleaned.find('?') + 1);
  query = query.substr(0, query.find('#'));

  std::optional<std::string> id_token, state, error;
  for (auto& [name, value] : parse_form_pairs(query)) {
    std::optional<std::string>* slot = name == "id_token" ? &id_token
                                       : name == "state"  ? &state
                                       : name == "error"  ? &error
                                                          : nullptr;
    if (!slot) continue;
    if (*slot) return 400;
    *slot = std::move(value);
  }
  if (!state || state->empty()) return 400;
  if (error) {
    OauthOutcome o = *error == "access_denied" ? std::string("access_denied") : "oauth_error:" + *error;
    return std::pair<std::string, OauthOutcome>(std::move(*state), std::move(o));
  }
  if (!id_token || id_token->empty()) return 400;
  std::string s = *state;
  return std::pair<std::string, OauthOutcome>(std::move(s), OauthCallback{std::move(*id_token), std::move(*state)});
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

  std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
  bool page = path == "/oauth/google", token = path == "/oauth/google/token";
  if (!page && !token) return answer(fd, 404, "Not found.");
  if ((page && head.method != "GET") || (token && head.method != "POST")) return answer(fd, 405, "Method not allowed.");

  bool twice = false;
  auto host = first_header(head, "host", twice);
  if (!host || twice) return answer(fd, 403, "Forbidden.");
  auto canonical = canonical_host(*host, port);
  if (!canonical) return answer(fd, 403, "Forbidden.");

  if (page) {
    write_response(fd, 200, "text/html; charset=utf-8", SIGN_IN_PAGE,
                   {{"Cache-Control", "no-store"},
                    {"Referrer-Policy", "no-referrer"},
                    {"Content-Security-Policy",
                     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'"}});
    return;
  }
  auto origin = first_header(head, "origin", twice);
  if (origin && (twice || *origin != "http://" + *canonical)) return answer(fd, 403, "Forbidden.");
  if (!utf8::is_valid(body)) return answer(fd, 400, "Invalid fragment.");
  auto parsed = parse_fragment(body);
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

}  // namespace korvel::oauth
