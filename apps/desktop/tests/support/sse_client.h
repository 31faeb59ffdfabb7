// A raw HTTP/1.1 client for the command host's event stream: it sends one
// GET over its own socket, reads the answer's head, decodes the chunked body
// and splits it into server-sent-event frames (each frame without its
// closing empty line: ": subscribed", "event: NAME\ndata: PAYLOAD"). Reading
// only when asked, it can also play a client that falls behind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

namespace mlk::testing {

class SseClient {
 public:
  // Connects and sends "GET target" with the Host of `port` and `headers`
  // (each "Name: value\r\n").
  SseClient(int port, const std::string& target, const std::string& headers = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A generous bound so a broken host fails the test instead of hanging it.
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close();
      return;
    }
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n" + headers + "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) close();
  }
  ~SseClient() { close(); }
  SseClient(const SseClient&) = delete;
  SseClient& operator=(const SseClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The status of the answer (reads its head first); -1 without one.
  int status() {
    while (!head_done_ && read_some()) {
    }
    return status_;
  }
  const std::string& head() const { return head_; }
  // Reads to the end; what was not split into frames (all of the body for
  // an answer that is no event stream).
  const std::string& body() {
    while (read_some()) {
    }
    return body_;
  }
  bool ended() const { return ended_; }

  // Reads until `count` frames were received in all or the stream ended;
  // returns the frames received so far.
  const std::vector<std::string>& frames(std::size_t count) {
    while (frames_.size() < count && read_some()) {
    }
    return frames_;
  }
  // Reads to the end of the stream.
  const std::vector<std::string>& all_frames() {
    while (read_some()) {
    }
    return frames_;
  }

 private:
  // One recv and what it completes; false once nothing more will come.
  bool read_some() {
    if (fd_ < 0 || ended_) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    raw_.append(buf, static_cast<std::size_t>(n));
    if (!head_done_) {
      const std::size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      head_ = raw_.substr(0, end);
      raw_.erase(0, end + 4);
      head_done_ = true;
      if (head_.size() > 12) status_ = std::stoi(head_.substr(9, 3));
      chunked_ = head_.find("Transfer-Encoding: chunked") != std::string::npos;
    }
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
    } else {
      for (;;) {
        const std::size_t line_end = raw_.find("\r\n");
        if (line_end == std::string::npos) break;
        const std::size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
        if (raw_.size() < line_end + 2 + size + 2) break;
        if (size == 0) {
          ended_ = true;
          break;
        }
        body_.append(raw_, line_end + 2, size);
        raw_.erase(0, line_end + 2 + size + 2);
      }
    }
    std::size_t scanned = 0;
    for (std::size_t end; (end = body_.find("\n\n", scanned)) != std::string::npos;) {
      frames_.push_back(body_.substr(scanned, end - scanned));
      scanned = end + 2;
    }
    body_.erase(0, scanned);
    return !ended_;
  }

  int fd_ = -1;
  std::string raw_;
  std::string head_;
  std::string body_;
  bool head_done_ = false;
  bool chunked_ = false;
  bool ended_ = false;
  int status_ = -1;
  std::vector<std::string> frames_;
};

}  // namespace mlk::testing
