// The HTTP/1.1 server under the loopback command host: one listening socket
// on 127.0.0.1, one I/O thread that reads and writes every connection without
// blocking, and a few workers that run the handler on requests read whole.
//
// A connection costs a worker only while its handler runs: waiting for a
// request, reading its head and body, waiting for the answer (which may come
// from any thread, later) and writing it all happen on the I/O thread, so
// slow or idle clients never keep the others from being served. Limits
// (HttpLimits):
// - a head (request line, header lines, and the trailer of a chunked body) of
//   at most max_head_bytes and max_header_count lines, else 431;
// - a body of at most max_body bytes however it is framed (Content-Length or
//   chunked), else 413; Transfer-Encoding other than "chunked", both framings
//   at once, Content-Length values that differ or are not a decimal number:
//   400 (501 for an unknown coding);
// - an open connection waits at most idle_timeout for the first byte of a
//   request, then head_timeout for the rest of its head and body_timeout for
//   its body; an answer that makes no progress for write_stall is dropped.
//   Each ends the connection;
// - at most max_connections open at once; a further one is closed at once.
// An error answer ends its connection, since the rest of the request is not
// read. `check_head` runs on the I/O thread once a head is read and may answer
// the request there, before any body byte is read (so a client that is not
// let in cannot make the server buffer a body).
//
// Answers carry Content-Length (or a chunked body for a stream); HEAD gets
// the head alone. A stream answer (`stream`) moves its connection to a thread
// of its own, which writes the chunks until the function returns; a file
// answer (`file`) is sent from its descriptor, and `done` reports whether it
// went out whole.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace mlk::desktop_lib {

struct HttpLimits {
  std::size_t max_head_bytes = 64 * 1024;
  std::size_t max_header_count = 100;
  std::size_t max_body = 16 * 1024 * 1024;
  std::size_t max_connections = 512;
  std::chrono::milliseconds idle_timeout{5000};
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds body_timeout{30000};
  std::chrono::milliseconds write_stall{30000};
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target before "?" or "#", percent-decoded
  std::string query;   // after "?", up to "#", as sent
  HttpHeaders headers;
  std::string body;

  // Header names compare without regard to case.
  std::size_t header_count(std::string_view name) const;
  // The first value, or "".
  std::string header(std::string_view name) const;
  // The decoded values of one query parameter, in order.
  std::vector<std::string> params(std::string_view name) const;
};

// Writes one stream answer's chunks (blocking, on the stream's thread).
class StreamWriter {
 public:
  explicit StreamWriter(int fd) : fd_(fd) {}
  // False once the client cannot be written to.
  bool write(std::string_view data);
  // Whether the client has closed its side.
  bool client_gone() const;

 private:
  int fd_;
};

struct FileBody {
  int fd = -1;  // owned by the server from here on
  std::uint64_t size = 0;
  std::function<void(bool whole)> done;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  std::shared_ptr<FileBody> file;
  std::function<void(StreamWriter&)> stream;

  void set_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
  void set_content(std::string content, std::string content_type);
};

// Called once, from any thread.
using Respond = std::function<void(HttpResponse)>;

struct HttpHandlers {
  std::function<std::optional<HttpResponse>(const HttpRequest&)> check_head;
  std::function<void(HttpRequest, Respond)> handle;
  // About once a second, on the I/O thread.
  std::function<void()> tick;
};

class LoopbackServer {
 public:
  LoopbackServer(HttpHandlers handlers, HttpLimits limits);
  // Stops.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1:port (0: a free one) and starts serving; the port bound.
  Result<std::uint16_t> start(std::uint16_t port);
  // Closes the port and the connections that wait for a request, waits until
  // every request already read has been answered (writing for at most a
  // second more) and every stream has ended (the caller ends them), then
  // ends the threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reason phrase of a status ("Not Found"); "Unknown" for others.
std::string_view status_reason(int status);

}  // namespace mlk::desktop_lib
