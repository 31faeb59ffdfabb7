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
//   400 (501 for an unknown coding); Transfer-Encoding in an HTTP/1.0
//   request: 400, since such a message's framing cannot be trusted;
// - an open connection waits at most idle_timeout for the first byte of a
//   request, then head_timeout for the rest of its head and body_timeout for
//   its body; an answer that makes no progress for write_stall is dropped.
//   Each ends the connection;
// - at most max_connections open at once (event streams included). At the
//   cap a new connection takes the place of the oldest one that has not
//   presented the client's credentials (`trusted`), or else of the oldest
//   trusted one that waits for its next request (or, answered, is closing);
//   when every connection is trusted and busy, the new one is closed at
//   once. So however many connections others open and re-open, they cannot
//   keep out a client that holds the credentials: what it sent is read as
//   soon as its connection is accepted, and that connection would make room
//   only after every untrusted one opened before it. When the process has
//   no descriptor left for a new connection, room is made the same way;
//   failing that, accepting waits 100 ms instead of spinning.
// An error answer ends its connection, since the rest of the request is not
// read. Requests are read by HttpRequestParser, which keeps these limits of
// the head and body; the server adds the clocks and the connections.
// `check_head` runs on the I/O thread once a head is read and may answer the
// request there, before any body byte is read (so a client that is not let in
// cannot make the server buffer a body). `trusted` then says whether the head
// it let in carries the client's credentials; its connection is trusted from
// then on.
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

// Reads the requests of one connection from its bytes, as they arrive in
// pieces of any size: no socket, no thread, no clock. The bytes go in with
// `feed`; `next` then says what they make:
// - more: every byte fed so far is used up (or waits for the rest of its
//   line); feed more;
// - head: a request's head is read and its framing known, and no byte of its
//   body is read yet: `request()` holds its line and headers (a caller may
//   refuse it here, before the body arrives, and stop);
// - request: the request is whole; `take` hands it over and starts on the
//   next one with the bytes that followed (a pipelined request);
// - error: the bytes are not a request this server takes: `error_status`
//   (400, 413, 431, 501 or 505) and `error_text` say why. It stays so.
// It keeps the limits of HttpLimits (head, header lines, body) as it reads,
// so what it holds stays within them whatever arrives: when it asks for more,
// at most max_head_bytes of an unfinished head or trailer (or one chunk-size
// line) is held unread, and a body never grows beyond max_body.
class HttpRequestParser {
 public:
  enum class Event { more, head, request, error };

  explicit HttpRequestParser(HttpLimits limits = {});

  void feed(std::string_view bytes);
  Event next();

  // The request being read: line and headers once its head is read, the body
  // as far as it has arrived.
  const HttpRequest& request() const { return req_; }
  // After `request`: the request, whole.
  HttpRequest take();

  // Of the head read: whether it said HTTP/1.0, and how its body is framed
  // (a chunked body, or content_length bytes).
  bool http10() const { return http10_; }
  bool chunked() const { return chunked_; }
  std::uint64_t content_length() const { return length_; }

  int error_status() const { return error_status_; }
  const std::string& error_text() const { return error_text_; }

  // Bytes fed and not used yet.
  std::size_t buffered() const { return in_.size() - pos_; }

 private:
  enum class Stage {
    head,
    framed,
    length_body,
    chunk_size,
    chunk_data,
    chunk_end,
    trailer,
    done,
    failed
  };

  Event read_head();
  Event read_framing(std::string_view head);
  Event read_chunks();
  Event fail(int status, std::string text);
  // Drops the bytes used.
  void compact();

  HttpLimits limits_;
  std::string in_;
  std::size_t pos_ = 0;         // the first byte not used
  std::size_t scan_ = 0;        // where the search for the head's end resumes
  std::size_t line_start_ = 0;  // of the head line being scanned
  std::size_t lines_ = 0;       // head lines seen
  Stage stage_ = Stage::head;
  HttpRequest req_;
  bool http10_ = false;
  bool chunked_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t left_ = 0;  // of the body (Content-Length) or of the chunk
  std::size_t trailer_bytes_ = 0;
  std::size_t trailer_lines_ = 0;
  int error_status_ = 0;
  std::string error_text_;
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
  // On the I/O thread, for a head that check_head let in.
  std::function<bool(const HttpRequest&)> trusted;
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
