// A tool handler for the server tests that answers at once with the size of the call's body; a call
// whose body is "hang" waits until the test releases it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "proxy/handler.hpp"

namespace korvel::proxy::testing {

class FakeHandler : public proxy::ProxyHandler {
 public:
  explicit FakeHandler(boost::asio::any_io_executor ex) : release_(ex, 64) {}

  boost::asio::awaitable<proxy::Reply> list_tools() override {
    ++lists_;
    co_return proxy::Reply(boost::json::parse(R"([{"name":"a"}])"), 200);
  }

  boost::asio::awaitable<proxy::Reply> call_tool(std::string body, proxy::Interrupt) override {
    {
      std::lock_guard lock(mu_);
      bodies_.push_back(body.size());
      if (body == "hang") ++hanging_;
    }
    changed_.notify_all();
    if (body == "hang")
      co_await release_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    boost::json::object o;
    o["size"] = body.size();
    co_return proxy::Reply(std::move(o), 200);
  }

  std::vector<std::size_t> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  int lists() const { return lists_; }
  // Blocks until `n` calls in all have started to hang.
  void wait_hanging(int n = 1) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return hanging_ >= n; });
  }
  // Lets one hanging call (present or future) answer.
  void release() { release_.try_send(boost::system::error_code{}); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> release_;
  std::mutex mu_;  // guards bodies_ and hanging_
  std::condition_variable changed_;
  std::vector<std::size_t> bodies_;
  int hanging_ = 0;
  std::atomic<int> lists_{0};
};

}  // namespace korvel::proxy::testing
