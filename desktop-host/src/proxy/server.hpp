// One session's loopback tool server: a listener on 127.0.0.1 and the session's secret file.
//
// Invariants: the secret file exists from a successful start() until shutdown() or destruction, which
// remove it (errors ignored). Destruction without shutdown() aborts the serve task at once. Connection
// tasks are not owned: a request still waiting for its handler runs on and keeps the handler alive.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include "proxy/handler.hpp"
#include "proxy/options.hpp"

namespace korvel::proxy {

class Listener;

class ProxyServer {
  boost::asio::ip::tcp::endpoint addr_;
  std::string secret_path_;  // empty once removed or moved from; a string, for an idle session's memory
  bool shutdown_tx_ = false;           // the shutdown signal is still to be given
  std::shared_ptr<Listener> task_;     // the serve task, until shutdown() takes it

 public:
  // Graceful phase of shutdown() before the serve task is aborted.
  static constexpr std::chrono::seconds shutdown_bound{2};

  // Binds 127.0.0.1 port 0, writes "secret" into `run_dir` (made 0700 where missing) and spawns the
  // serve task on `executor`, the run time's executor (not a strand). `options` bound slow, idle and
  // surplus connections.
  static boost::system::result<ProxyServer> start(boost::asio::any_io_executor executor,
                                                  const std::filesystem::path& run_dir,
                                                  std::shared_ptr<ProxyHandler> handler,
                                                  const ServerOptions& options = {});

  ProxyServer(ProxyServer&& other) noexcept;
  ProxyServer& operator=(ProxyServer&& other) noexcept;
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;
  ~ProxyServer();

  // "http://127.0.0.1:<port>", no trailing slash.
  std::string url() const;
  const boost::asio::ip::tcp::endpoint& addr() const { return addr_; }
  std::filesystem::path secret_path() const { return secret_path_; }

  // Stops accepting, lets requests in progress finish for up to shutdown_bound, then aborts the serve
  // task, and removes the secret file.
  boost::asio::awaitable<void> shutdown();

 private:
  ProxyServer() = default;
  void release();
};

}  // namespace korvel::proxy
