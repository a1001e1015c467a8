#include "proxy/listener.hpp"

#include <limits>
#include <new>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/strand.hpp"

namespace korvel::proxy {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// After an accept failure that is not ours (out of descriptors or memory).
constexpr auto accept_retry = std::chrono::milliseconds(100);
// Between looks for room when the connection asked to leave has not gone, or none could be asked.
constexpr auto room_poll = std::chrono::milliseconds(50);
}  // namespace

Listener::Serving::Serving(const asio::any_io_executor& pool)
    : strand(runtime::make_strand(pool)), pause(strand), drained(pool, 1), ended(pool, 1) {}

Listener::Listener(asio::any_io_executor pool, const ServerOptions& options)
    : acceptor_(pool), options_(options) {
  // Brings up the run time's services behind the serving part (strands, timers, channels) while
  // descriptors and memory are there: the first connection may come when they are not.
  Serving warm_up(pool);
}

error_code Listener::open_loopback() {
  error_code ec;
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error_code ignored;
    acceptor_.close(ignored);
  }
  return ec;
}

boost::system::result<tcp::endpoint> Listener::local_endpoint() const {
  error_code ec;
  auto endpoint = acceptor_.local_endpoint(ec);
  if (ec) return ec;
  return endpoint;
}

void Listener::spawn(std::shared_ptr<const ProxyState> state) {
  state_ = std::move(state);
  std::lock_guard lock(mu_);
  // A connection in the listen queue makes the socket readable; it is accepted by the loop.
  acceptor_.async_wait(tcp::acceptor::wait_read,
                       [self = shared_from_this()](error_code) { self->on_first_connection(); });
}

void Listener::on_first_connection() {
  std::unique_ptr<Serving> serving;
  try {
    serving = std::make_unique<Serving>(acceptor_.get_executor());
  } catch (const std::bad_alloc&) {
    // No memory to serve with yet: the connection stays queued and the wait is tried again, as the
    // accept loop does when accepting fails for want of memory.
    try {
      spawn(state_);
    } catch (const std::bad_alloc&) {
      request_stop();  // not even the wait: the socket closes and clients are refused
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (stop_requested_) return;  // stopped before serving: the wait was all there was
    serving_ = std::move(serving);
  }
  // Outside the lock: the loop may start right here, on this thread.
  try {
    asio::co_spawn(serving_->strand, [self = shared_from_this()]() { return self->serve(); },
                   [self = shared_from_this()](std::exception_ptr) { self->serving_->ended.try_send(error_code{}); });
  } catch (const std::bad_alloc&) {
    {
      std::lock_guard lock(mu_);
      error_code ignored;
      acceptor_.close(ignored);  // the loop never started: clients are refused, and the task ends
    }
    serving_->ended.try_send(error_code{});
  }
}

Listener::Serving* Listener::serving() {
  std::lock_guard lock(mu_);
  return serving_.get();
}

void Listener::request_stop() {
  {
    std::lock_guard lock(mu_);
    if (!serving_) {
      stop_requested_ = true;
      error_code ignored;
      acceptor_.close(ignored);  // the wait for the first connection ends, and with it the task
      return;
    }
  }
  stop_serving(*serving_, false);
}

void Listener::abort() {
  {
    std::lock_guard lock(mu_);
    if (!serving_) {
      aborted_ = true;
      stop_requested_ = true;
      error_code ignored;
      acceptor_.close(ignored);
      return;
    }
  }
  stop_serving(*serving_, true);
}

void Listener::stop_serving(Serving& s, bool abort) {
  asio::dispatch(s.strand, [self = shared_from_this(), &s, abort] {
    if (abort) self->aborted_ = true;
    self->stop_requested_ = true;
    error_code ignored;
    self->acceptor_.close(ignored);
    s.pause.cancel();
    if (!abort) return;
    s.drained.close();
    self->stop_connections(false);
  });
}

asio::awaitable<bool> Listener::join_for(std::chrono::steady_clock::duration bound) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  Serving* s = serving();
  if (!s) {
    // Never served: stopped means ended. Unstopped, it waits out the bound and has not ended.
    bool stopped = false;
    {
      std::lock_guard lock(mu_);
      stopped = stop_requested_;
    }
    if (!stopped) co_await timer.async_wait(nothrow);
    co_return stopped;
  }
  auto outcome = co_await (s->ended.async_receive(nothrow) || timer.async_wait(nothrow));
  co_return outcome.index() == 0;
}

asio::awaitable<void> Listener::serve() {
  co_await accept_loop();
  if (!aborted_) co_await drain();
}

asio::awaitable<void> Listener::accept_loop() {
  while (!stop_requested_) {
    if (full() && !co_await make_room()) continue;
    auto [ec, socket] = co_await acceptor_.async_accept(runtime::make_strand(acceptor_.get_executor()), nothrow);
    if (stop_requested_) break;
    if (!ec) {
      start_connection(std::move(socket));
      continue;
    }
    if (ec == asio::error::connection_aborted) continue;
    co_await pause(accept_retry);  // out of descriptors or memory: wait instead of spinning
  }
}

// Only a connection that waits to be taken makes the listener drop one of its own; the new one is
// taken once that has gone, so that no descriptor is held beyond the cap.
asio::awaitable<bool> Listener::make_room() {
  auto [ec] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, nothrow);
  if (stop_requested_) co_return false;
  if (ec) {
    co_await pause(accept_retry);
    co_return false;
  }
  if (!full()) co_return true;  // a place came free meanwhile
  if (auto victim = longest_waiting()) victim->evict();
  serving_->waiting_for_room = true;
  co_await pause(room_poll);
  serving_->waiting_for_room = false;
  co_return !stop_requested_ && !full();
}

asio::awaitable<void> Listener::pause(std::chrono::steady_clock::duration duration) {
  serving_->pause.expires_after(duration);
  co_await serving_->pause.async_wait(nothrow);
}

bool Listener::full() {
  std::lock_guard lock(mu_);
  return serving_->conns.size() >= options_.max_connections;
}

std::shared_ptr<Connection> Listener::longest_waiting() {
  std::shared_ptr<Connection> victim;
  auto oldest = std::numeric_limits<std::chrono::steady_clock::rep>::max();
  std::lock_guard lock(mu_);
  for (auto& [ptr, weak] : serving_->conns) {
    auto c = weak.lock();
    if (!c) continue;
    auto since = c->waiting_since();
    if (since != 0 && since < oldest) {
      oldest = since;
      victim = std::move(c);
    }
  }
  return victim;
}

asio::awaitable<void> Listener::drain() {
  if (stop_connections(true)) co_await serving_->drained.async_receive(nothrow);
}

bool Listener::stop_connections(bool drain) {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mu_);
    if (drain) serving_->draining = true;
    for (auto& [ptr, weak] : serving_->conns)
      if (auto c = weak.lock()) live.push_back(std::move(c));
    if (serving_->conns.empty()) return false;
  }
  for (auto& c : live) drain ? c->stop() : c->abort();
  return true;
}

void Listener::start_connection(tcp::socket socket) {
  // A reply is one gather write, but a large one may take several sends: without this, the last
  // piece would wait for the client's delayed acknowledgement.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Connection>(std::move(socket), state_, options_);
  {
    std::lock_guard lock(mu_);
    serving_->conns.emplace(conn.get(), conn);
  }
  // The function object holds the connection, and with it the interrupt's signal, until the
  // coroutine's frame is gone.
  asio::co_spawn(conn->executor(), [conn]() { return conn->run(); },
                 asio::bind_cancellation_slot(conn->interrupt_slot(), [self = shared_from_this(), raw = conn.get()](
                                                                         std::exception_ptr) { self->remove(raw); }));
}

void Listener::remove(Connection* conn) {
  {
    std::lock_guard lock(mu_);
    serving_->conns.erase(conn);
    if (serving_->draining && serving_->conns.empty()) serving_->drained.try_send(error_code{});
  }
  // A slot is free: the accept loop need not wait out its poll.
  asio::post(serving_->strand, [self = shared_from_this()] {
    if (self->serving_->waiting_for_room) self->serving_->pause.cancel();
  });
}

}  // namespace korvel::proxy
