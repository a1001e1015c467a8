// The serve task of one tool server: accepts connections, serves each in a task of its own, and on
// the shutdown signal stops accepting, lets requests in progress finish and ends when every
// connection has ended (or at once when aborted).
//
// Until its first connection arrives it costs one wait on the listening socket: the accept loop, its
// strand, its timer and the connection table are made then. A session whose agent never connects
// keeps no coroutine for its tool server.
//
// It holds at most max_connections sockets: with a connection waiting and no room, it drops the
// connection that has waited longest for a request head (or lingers longest after a reply), and takes
// the new one once that has gone; when every connection is inside a request, the new one waits in the
// listen queue. Accept failures (out of descriptors, say) pause the loop instead of spinning it.
//
// Invariants: mu_ guards serving_ (made once, never replaced), the flags marked "mu_" and, once
// serving, the connection table and draining_. Before serving_ exists the acceptor is touched under
// mu_ only; afterwards it, the pause timer and the flags marked "strand" are touched on the serving
// strand only. Connection tasks hold the listener (not the other way round), so they outlive an
// aborted serve task and still remove themselves.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "proxy/connection.hpp"
#include "proxy/options.hpp"

namespace korvel::proxy {

class Listener : public std::enable_shared_from_this<Listener> {
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // What the accept loop needs, made when the first connection arrives.
  struct Serving {
    explicit Serving(const boost::asio::any_io_executor& pool);
    boost::asio::any_io_executor strand;  // a strand of the pool
    boost::asio::steady_timer pause;  // after an accept failure, or while waiting for room
    std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;  // mu_
    bool draining = false;                                              // mu_
    bool waiting_for_room = false;                                      // strand
    Signal drained;  // one message once draining and no connection is left
    Signal ended;    // one message when serve() has returned
  };

  boost::asio::ip::tcp::acceptor acceptor_;  // on the run time's executor, where the strands are made
  ServerOptions options_;
  std::shared_ptr<const ProxyState> state_;

  std::mutex mu_;
  std::unique_ptr<Serving> serving_;  // mu_ (written once)
  bool stop_requested_ = false;       // mu_ before serving, strand afterwards
  bool aborted_ = false;              // mu_ before serving, strand afterwards

 public:
  // `pool` is the run time's executor (not a strand); every connection gets a strand of its own on it.
  Listener(boost::asio::any_io_executor pool, const ServerOptions& options);

  // Binds 127.0.0.1 on a port that the system picks, and listens. Call before spawn().
  boost::system::error_code open_loopback();
  boost::system::result<boost::asio::ip::tcp::endpoint> local_endpoint() const;
  // Starts serving: every request goes to `handle` with `state`. The accept loop itself starts with
  // the first connection.
  void spawn(std::shared_ptr<const ProxyState> state);
  // The shutdown signal: graceful stop (thread-safe).
  void request_stop();
  // Ends the serve task at its next wait, without waiting for connections, and closes every
  // connection whose request is not in the handler (thread-safe). Those go on to write their reply.
  void abort();
  // True when the serve task ended within `bound`. Call at most once, after request_stop() or abort().
  boost::asio::awaitable<bool> join_for(std::chrono::steady_clock::duration bound);

 private:
  // The listening socket is readable (or its wait ended): the accept loop starts unless stopped.
  void on_first_connection();
  // The serving part, or none while waiting for the first connection (thread-safe).
  Serving* serving();
  // Stops the accept loop on its strand (abort: also every connection).
  void stop_serving(Serving& s, bool abort);
  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<void> accept_loop();
  // At the cap: waits for a connection to take, asks the longest waiting one to leave and waits
  // (bounded) for it to go; true when there is room now.
  boost::asio::awaitable<bool> make_room();
  boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration duration);
  boost::asio::awaitable<void> drain();
  bool full();
  // The connection that has waited longest for a request head (or lingered), if one waits at all.
  std::shared_ptr<Connection> longest_waiting();
  // Stops every live connection (gracefully, or hard when aborting); true when there was one. With
  // `drain`, the last one to end signals drained.
  bool stop_connections(bool drain);
  void start_connection(boost::asio::ip::tcp::socket socket);
  void remove(Connection* conn);
};

}  // namespace korvel::proxy
