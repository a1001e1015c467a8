/*
 * Starts and stops one session's tool server. start() opens the loopback listener, reads its port
 * and writes the secret file, and only then spawns the serve task with the secret and handler, so
 * an early failure leaves nothing running. shutdown() gives the stop signal once, waits up to
 * shutdown_bound and aborts if that runs out. release(), reached from move-assignment onto a live
 * object and from destruction, aborts at once. Both remove the secret file while a path is still
 * held.
 */
#include "proxy/server.hpp"

#include <unistd.h>

#include "proxy/listener.hpp"
#include "proxy/secret.hpp"

namespace korvel::proxy {

namespace asio = boost::asio;

boost::system::result<ProxyServer> ProxyServer::start(asio::any_io_executor executor,
                                                      const std::filesystem::path& run_dir,
                                                      std::shared_ptr<ProxyHandler> handler,
                                                      const ServerOptions& options) {
  auto listener = std::make_shared<Listener>(executor, options);
  if (auto ec = listener->open_loopback()) return ec;
  auto addr = listener->local_endpoint();
  if (!addr) return addr.error();  // the listener closes with `listener`

  std::filesystem::path secret_path = run_dir / "secret";
  auto secret = create_secret_file(run_dir, secret_path);
  if (!secret) return secret.error();

  auto state = std::make_shared<ProxyState>();
  state->secret = std::move(*secret);
  state->handler = std::move(handler);
  listener->spawn(std::move(state));

  ProxyServer server;
  server.addr_ = *addr;
  server.secret_path_ = std::move(secret_path).native();
  server.shutdown_tx_ = true;
  server.task_ = std::move(listener);
  return server;
}

// The moved-from object keeps no task, no pending signal and an empty path, so its destructor
// neither aborts nor unlinks.
ProxyServer::ProxyServer(ProxyServer&& other) noexcept
    : addr_(other.addr_),
      secret_path_(std::exchange(other.secret_path_, {})),
      shutdown_tx_(std::exchange(other.shutdown_tx_, false)),
      task_(std::move(other.task_)) {}

ProxyServer& ProxyServer::operator=(ProxyServer&& other) noexcept {
  if (this != &other) {
    release();
    addr_ = other.addr_;
    secret_path_ = std::exchange(other.secret_path_, {});
    shutdown_tx_ = std::exchange(other.shutdown_tx_, false);
    task_ = std::move(other.task_);
  }
  return *this;
}

ProxyServer::~ProxyServer() { release(); }

void ProxyServer::release() {
  if (task_) std::exchange(task_, nullptr)->abort();
  shutdown_tx_ = false;
  if (!secret_path_.empty()) ::unlink(std::exchange(secret_path_, {}).c_str());
}

std::string ProxyServer::url() const { return "http://127.0.0.1:" + std::to_string(addr_.port()); }

asio::awaitable<void> ProxyServer::shutdown() {
  // Taking task_ out first means a later destructor finds no task and does not abort a second
  // time.
  auto task = std::exchange(task_, nullptr);
  if (std::exchange(shutdown_tx_, false) && task) task->request_stop();
  if (task && !co_await task->join_for(shutdown_bound)) task->abort();
  if (!secret_path_.empty()) ::unlink(std::exchange(secret_path_, {}).c_str());
}

}  // namespace korvel::proxy
