// A loopback HTTP server for engine tests: cpp-httplib on 127.0.0.1 with a
// free port, request counts per path, and a gate that stalling handlers wait
// on (opened when the server goes away, so no handler outlives a test).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "runtime/runtime.h"
#include "support/http_server_lib.h"

namespace mlk::testing {

class TestServer {
 public:
  explicit TestServer(int threads = 32) {
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_keep_alive_max_count(1000);
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      ++hits_[req.path];
      // The server must not compress on its own (tests send encoded bytes
      // themselves and check declared lengths): hide what the client
      // accepts. The request object is a mutable local of the server.
      accept_encoding_ = req.get_header_value("Accept-Encoding");
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~TestServer() { stop(); }

  // Call after registering the handlers.
  void start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    open_gate();
    if (thread_.joinable()) {
      server.stop();
      thread_.join();
    }
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return base() + path; }
  int port() const { return port_; }

  // The Accept-Encoding of the last request.
  std::string accept_encoding() const {
    std::lock_guard lock(mu_);
    return accept_encoding_;
  }

  int hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

  // Stalling handlers call wait_gate(); it returns once the gate opens (or
  // after a long safety bound).
  void wait_gate() {
    std::unique_lock lock(mu_);
    gate_cv_.wait_for(lock, std::chrono::seconds(30), [this] { return gate_open_; });
  }
  void open_gate() {
    {
      std::lock_guard lock(mu_);
      gate_open_ = true;
    }
    gate_cv_.notify_all();
  }

  httplib::Server server;

 private:
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, int> hits_;
  std::string accept_encoding_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;
};

// Runs a coroutine on a fresh crawl executor and returns its result.
template <class T>
T run_task(asio::awaitable<T> task) {
  CrawlExecutor executor;
  return executor.spawn(std::move(task)).get();
}

}  // namespace mlk::testing
