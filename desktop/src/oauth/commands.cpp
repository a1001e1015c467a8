/*
 * Implements the sign-in commands over a shared OauthState. listen binds a loopback port from
 * OAUTH_PORTS (IPv4, plus IPv6 where the machine has it), records a new flow under the state's
 * mutex and starts a detached accept thread. wait takes that flow, registers it with state.waits
 * and blocks on its outcome channel. cancel removes the current flow and cancels it. Only one flow
 * is current at a time: each listen cancels the one before it.
 */
#include "oauth/commands.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "common/bytes.hpp"
#include "common/json.hpp"
#include "oauth/server.hpp"
#include "oauth/siphash.hpp"

namespace korvel::oauth {

namespace {

// Counts started listens; it is hashed into session ids, so two ids made in the same nanosecond
// still differ.
std::atomic<std::uint64_t> g_listen_counter{0};

struct Keys {
  SipKey first, second;
};

// Random per process, and different from each other.
const Keys& process_keys() {
  // Built once, on first use, from four random 64-bit words, and redrawn if the two keys come out
  // equal, so the two hashes in session_id always use distinct keys.
  static const Keys keys = [] {
    Keys k;
    do {
      std::uint64_t words[4] = {};
      bytes::random_fill(std::span(reinterpret_cast<std::uint8_t*>(words), sizeof words));
      k = Keys{{words[0], words[1]}, {words[2], words[3]}};
    } while (k.first.k0 == k.second.k0 && k.first.k1 == k.second.k1);
    return k;
  }();
  return keys;
}

// Appends the low n bytes of v, least significant first; e.g. v = 0x0102 with n = 4 gives 02 01 00
// 00.
void put_le(std::vector<std::uint8_t>& out, unsigned __int128 v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The machine has no IPv6 loopback: the IPv4 listener alone serves. Any other failure (the port is
// taken on ::1) rules the port out, or a browser that resolves localhost to ::1 reaches someone else.
bool no_ipv6_loopback(int cause) { return cause == EADDRNOTAVAIL || cause == EAFNOSUPPORT; }

bool set_non_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) >= 0;
}

std::optional<std::uint16_t> local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) < 0) return std::nullopt;
  return ntohs(a.sin_port);
}

CommandResult<std::string> ok(std::string reply) { return {boost::system::in_place_value, std::move(reply)}; }

}  // namespace

void throw_exception_from_error(const OauthFailure& e, const boost::source_location&) {
  throw std::runtime_error(e.text);
}

std::string session_id(std::string_view oauth_state) {
  std::vector<std::uint8_t> data;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch counts as zero; the nanoseconds then take 16 little-endian bytes.
  unsigned __int128 nanos =
      since_epoch.count() < 0 ? 0 : static_cast<unsigned __int128>(
                                        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  put_le(data, nanos, 16);
  put_le(data, g_listen_counter.load(), 8);
  put_le(data, static_cast<std::uint32_t>(::getpid()), 4);
  data.insert(data.end(), oauth_state.begin(), oauth_state.end());
  data.push_back(0xFF);
  const Keys& k = process_keys();
  std::uint64_t h[2] = {siphash(k.first, data, 1, 3), siphash(k.second, data, 1, 3)};
  std::string out;
  // Each 64-bit hash prints as 16 zero-padded hex digits, so the id is always 32 characters.
  for (std::uint64_t v : h) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    out += buf;
  }
  return out;
}

std::chrono::seconds wait_timeout(std::optional<std::uint64_t> timeout_secs) {
  // E.g. absent gives 180 s, 30 gives 30 s, and 5000 is capped at 600 s.
  if (!timeout_secs) return std::chrono::seconds(180);
  return std::chrono::seconds(std::min<std::uint64_t>(*timeout_secs, 600));
}

CommandResult<std::string> desktop_oauth_listen(OauthState& state, std::string_view oauth_state) {
  auto guard = state.mutex.lock();
  if (!guard) return OauthFailure{"oauth_state_unavailable"};
  // A new listen replaces any current flow, cancelling it first.
  if (auto previous = std::move(state.current)) previous->cancel();

  std::vector<Socket> listeners;
  std::uint16_t port = 0;
  // Ports are tried in order. The first one where the IPv4 bind, the non-blocking switch and the
  // IPv6 bind all succeed is used; a machine without IPv6 loopback also passes the IPv6 step. A
  // rejected candidate's sockets close as they leave scope.
  for (std::uint16_t candidate : OAUTH_PORTS) {
    Socket v4 = bind_listener(AF_INET, candidate);
    if (!v4) continue;
    auto p = local_port(v4.fd());
    if (!p || !set_non_blocking(v4.fd())) continue;
    Socket v6 = bind_listener(AF_INET6, *p);
    // bind_listener restores errno after closing its socket, so errno here still holds the bind or
    // listen cause.
    if (!v6 && !no_ipv6_loopback(errno)) continue;
    if (v6 && !set_non_blocking(v6.fd())) continue;
    port = *p;
    listeners.push_back(std::move(v4));
    if (v6) listeners.push_back(std::move(v6));
    break;
  }
  if (listeners.empty()) return OauthFailure{"no_free_port"};

  std::string sid = session_id(oauth_state);
  // Incremented after the id is made, so the next listen's id hashes a different counter.
  g_listen_counter.fetch_add(1);
  auto flow = std::make_shared<OauthFlow>(sid, std::string(oauth_state), port);
  state.current = flow;
  // The lock is released before the thread starts. The flow is already current, so a failed start
  // must clear it again.
  guard.reset();

  try {
    std::thread(accept_loop, std::move(listeners), flow).detach();
  } catch (const std::system_error& e) {
    flow->close();
    state.clear_flow(sid);
    return OauthFailure{"oauth_listener_failed: " + e.code().message()};
  }
  std::string reply;
  json::ObjectWriter w(reply);
  w.number("port", port).string("session", sid);
  w.close();
  return ok(std::move(reply));
}

OauthOutcome wait_for_callback(OauthFlow& flow, std::chrono::seconds timeout) {
  auto receiver = flow.take_receiver();
  if (!receiver) return std::string("session_mismatch");
  std::optional<std::chrono::steady_clock::time_point> deadline;
  auto now = std::chrono::steady_clock::now();
  // A deadline that would overflow the steady clock is left unset, which means waiting without a
  // limit.
  if (timeout < std::chrono::steady_clock::time_point::max() - now) deadline = now + timeout;
  OauthOutcome out;
  switch (receiver->channel().receive(deadline, out)) {
    case OutcomeChannel::Recv::value: return out;
    case OutcomeChannel::Recv::closed: return std::string("cancelled");
    case OutcomeChannel::Recv::timed_out: break;
  }
  // On time-out the flow is closed, which ends its accept loop.
  flow.close();
  return std::string("timeout");
}

CommandResult<std::string> desktop_oauth_wait(OauthState& state, std::string_view session,
                                              std::optional<std::uint64_t> timeout_secs) {
  std::shared_ptr<OauthFlow> flow;
  {
    auto guard = state.mutex.lock();
    if (!guard) return OauthFailure{"oauth_state_unavailable"};
    if (!state.current || state.current->session_id != session) return OauthFailure{"session_mismatch"};
    flow = state.current;
  }
  // Exit ends the waits it knows of; one that comes after it has nothing left to wait for.
  if (!state.waits.enter(flow)) return OauthFailure{"cancelled"};
  OauthOutcome outcome = wait_for_callback(*flow, wait_timeout(timeout_secs));
  // Every outcome passes through leave and clear_flow before the reply is built.
  state.waits.leave(*flow);
  state.clear_flow(flow->session_id);
  if (auto* failure = std::get_if<std::string>(&outcome)) return OauthFailure{*failure};
  const auto& cb = std::get<OauthCallback>(outcome);
  std::string reply;
  json::ObjectWriter w(reply);
  w.string("id_token", cb.id_token).string("state", cb.state);
  w.close();
  return ok(std::move(reply));
}

CommandResult<std::string> desktop_oauth_cancel(OauthState& state, std::string_view session) {
  std::shared_ptr<OauthFlow> flow;
  {
    auto guard = state.mutex.lock();
    if (!guard) return OauthFailure{"oauth_state_unavailable"};
    if (!state.current || state.current->session_id != session) return OauthFailure{"session_mismatch"};
    // The flow is moved out of the state, so the state holds no flow afterwards and a later wait
    // on this session gets session_mismatch.
    flow = std::move(state.current);
  }
  flow->cancel();
  return ok("null");
}

}  // namespace korvel::oauth
