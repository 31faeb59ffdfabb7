// A loopback store for the headless browser's download: cpp-httplib over
// HTTPS on 127.0.0.1 with a free port and the given certificate, answering
// the Chrome for Testing path of the pinned build in one of a few ways, and
// counting those requests.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "render/browser_install.h"
#include "support/http_server_lib.h"
#include "support/test_pki.h"

namespace mlk::testing {

class ArchiveServer {
 public:
  enum class Mode {
    with_length,     // Content-Length and the body
    without_length,  // chunked, no length
    not_found,       // 404
    redirect,        // 302 to another path that answers with_length
    redirect_http,   // 302 to that path over plain HTTP
    redirect_host,   // 302 to that path on another host name (localhost)
    stall,           // a length, the first 1,000 bytes, then nothing until released
    hold,            // waits until released, then answers with_length
  };

  ArchiveServer(std::string body, Mode mode, const TlsFiles& tls)
      : body_(std::move(body)), mode_(mode), server_(tls.cert.c_str(), tls.key.c_str()) {
    if (!server_.is_valid()) throw std::runtime_error("the archive server cannot load its certificate");
    server_.Get(chromium_download_path(), [this](const httplib::Request&, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        ++hits_;
      }
      cv_.notify_all();
      answer(res);
    });
    server_.Get("/moved.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/zip");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ArchiveServer() {
    release();
    server_.stop();
    thread_.join();
  }
  ArchiveServer(const ArchiveServer&) = delete;
  ArchiveServer& operator=(const ArchiveServer&) = delete;

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

  int hits() const {
    std::lock_guard lock(mu_);
    return hits_;
  }
  // Returns once at least one download request has arrived.
  void wait_for_request() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return hits_ > 0; });
  }
  // Lets stalled and held answers go on.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  void wait_release() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
  }

  void answer(httplib::Response& res) {
    switch (mode_) {
      case Mode::hold:
        wait_release();
        [[fallthrough]];
      case Mode::with_length:
        res.set_content(body_, "application/zip");
        return;
      case Mode::without_length:
        res.set_chunked_content_provider("application/zip", [this](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body_.size()) {
            sink.done();
            return true;
          }
          const std::size_t n = std::min<std::size_t>(16 * 1024, body_.size() - offset);
          return sink.write(body_.data() + offset, n);
        });
        return;
      case Mode::not_found:
        res.status = 404;
        res.set_content("no such build", "text/plain");
        return;
      case Mode::redirect:
        res.set_redirect("/moved.zip", 302);
        return;
      case Mode::redirect_http:
        res.set_redirect("http://127.0.0.1:" + std::to_string(port_) + "/moved.zip", 302);
        return;
      case Mode::redirect_host:
        res.set_redirect("https://localhost:" + std::to_string(port_) + "/moved.zip", 302);
        return;
      case Mode::stall:
        res.set_content_provider(body_.size(), "application/zip",
                                 [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   if (offset == 0) return sink.write(body_.data(), std::min<std::size_t>(1000, body_.size()));
                                   wait_release();
                                   return false;
                                 });
        return;
    }
  }

  const std::string body_;
  const Mode mode_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int hits_ = 0;
  bool released_ = false;
};

}  // namespace mlk::testing
