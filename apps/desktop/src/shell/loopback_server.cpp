/*
 * Serves HTTP/1.0 and 1.1 on 127.0.0.1. One I/O thread runs a poll loop that owns the connections,
 * feeds their bytes to an incremental parser each and passes whole requests to a small worker
 * pool. Answers come back through a locked mailbox whose eventfd wakes the loop, so connection
 * state is touched by the I/O thread alone. A streamed answer leaves the loop: its socket moves to
 * a detached thread of its own, which is only counted. Shutdown runs in that order too: first the
 * loop, then the mailbox, the workers and the streams.
 */
#include "shell/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "util/text.h"

namespace mlk::desktop_lib {

namespace {

using Clock = std::chrono::steady_clock;

// Handlers run on these threads, so four that block at once hold up the requests queued behind
// them, though the I/O loop goes on.
constexpr std::size_t kWorkers = 4;
// Connections accepted per turn of the I/O loop, so that a stream of new
// ones cannot keep the loop from reading those it has.
constexpr std::size_t kAcceptBatch = 64;
// When the process has no descriptor left for a new connection and no
// connection can make room, the listening socket stays readable; it is left
// out of the loop's poll this long rather than woken for again and again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr std::size_t kReadChunk = 16 * 1024;
// A chunk-size line (size and extensions).
constexpr std::size_t kMaxChunkLine = 1024;
// After an error answer the rest of the request is read and dropped for this
// long, so that the client, still sending, gets to read the answer.
constexpr std::chrono::milliseconds kLinger{2000};
// How long stop() lets answers already made finish writing.
constexpr std::chrono::milliseconds kStopWriteGrace{1000};
// A stream's blocking write to a client that reads nothing gives up after
// this long.
constexpr int kStreamSendTimeoutSeconds = 10;

// Used for methods and header names. A blank is not in the set, so "Host : x" is refused because
// of the blank before its colon.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a malformed escape stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so "%4" at the end stays as it is. The text is decoded
    // in a single pass: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

void set_nonblocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// For a socket in blocking mode. With a send timeout set on the socket, a client that takes
// nothing ends up here as an error and gives false. MSG_NOSIGNAL turns a broken connection into an
// error too, where a SIGPIPE could end the process.
bool send_all_blocking(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct HeadError {
  int status;
  std::string text;
};

// Request line and header lines (each without its line end).
std::optional<HeadError> parse_head(const std::vector<std::string_view>& lines, HttpRequest& req,
                                    bool& http10) {
  // There is always a first line: read_head skips empty lines ahead of the request line and ends a
  // head only after a line that has text.
  const std::string_view line = lines.front();
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so "GET  / HTTP/1.1" with a doubled one is refused rather than
  // guessed at.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return HeadError{400, "malformed request line"};
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char)) {
    return HeadError{400, "malformed request line"};
  }
  if (target.empty() || target.front() != '/' ||
      std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return HeadError{400, "malformed request target"};
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return version.starts_with("HTTP/") ? HeadError{505, "HTTP version not supported"}
                                        : HeadError{400, "malformed request line"};
  }
  req.method = method;
  req.target = target;
  // The fragment is cut before the query is looked for, so "/a?b=1#c?d" gives the path "/a" and
  // the query "b=1". The path is decoded here; the query stays encoded until params() has split
  // it, so that an encoded "&" does not split a value.
  const std::string_view no_fragment = target.substr(0, target.find('#'));
  const std::size_t q = no_fragment.find('?');
  req.path = percent_decode(no_fragment.substr(0, q), false);
  req.query = q == std::string_view::npos ? "" : std::string(no_fragment.substr(q + 1));
  http10 = version == "HTTP/1.0";

  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view h = lines[i];
    // Taking front() relies on read_framing leaving out empty lines.
    if (h.front() == ' ' || h.front() == '\t')
      return HeadError{400, "folded header lines are not accepted"};
    const std::size_t colon = h.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(colon), is_token_char)) {
      return HeadError{400, "malformed header line"};
    }
    const std::string_view value = trim_blanks(h.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(), [](char c) {
          return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
        })) {
      return HeadError{400, "malformed header value"};
    }
    // Repeated fields are kept, in order of arrival; header() gives the first and header_count()
    // shows that there are more.
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }
  return std::nullopt;
}

// A decimal Content-Length, or nothing.
std::optional<std::uint64_t> read_length(std::string_view text) {
  // Nineteen digits at most: 9999999999999999999 still fits in 64 bits, so the number cannot
  // overflow. The whole text must be digits, as the check of the end pointer below ensures.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

// A request takes its connection from idle through head, body and waiting (for the handler) to
// writing, then back to idle, or to linger when the connection is to close. An error or a refusal
// goes straight to writing.
enum class Phase { idle, head, body, waiting, writing, linger };

struct Conn {
  std::uint64_t id = 0;  // ascending: the order of arrival
  int fd = -1;
  Phase phase = Phase::idle;
  // A request of this connection presented the client's credentials.
  bool trusted = false;
  // What it limits depends on the phase. The head and body deadlines are set once, so bytes that
  // trickle in do not extend them; the one for writing moves with progress. It is ignored while
  // waiting.
  Clock::time_point deadline;
  HttpRequestParser parser;
  bool keep_alive = true;
  bool head_only = false;
  // The answer.
  std::string out;
  // How much of `out` has been sent; the file's bytes follow only when all of it has gone.
  std::size_t out_pos = 0;
  std::shared_ptr<FileBody> file;
  std::uint64_t file_sent = 0;
  bool close_after = false;
  std::size_t lingered = 0;
};

// The one place where an answer's file is closed and its owner told whether all of it was sent.
// The pointer is reset, so a second call through the same pointer does nothing.
void finish_file(std::shared_ptr<FileBody>& file, bool whole) {
  if (!file) return;
  if (file->fd >= 0) ::close(file->fd);
  file->fd = -1;
  if (file->done) file->done(whole);
  file.reset();
}

// Answers handed back by handlers, for the I/O thread.
struct Mailbox {
  // The descriptor lives as long as the mailbox, not the loop: a handler that answers late may
  // hold the mailbox for a moment and still write to it.
  ~Mailbox() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
  std::mutex mu;
  std::deque<std::pair<std::uint64_t, HttpResponse>> answers;
  bool closed = false;
  int wake_fd = -1;

  void post(std::uint64_t id, HttpResponse res) {
    {
      std::lock_guard lock(mu);
      // Once the loop has ended nobody would take the answer, so its file is released below
      // instead. That happens outside the lock, because the file's callback is the handler's code.
      if (!closed) {
        answers.emplace_back(id, std::move(res));
        res = HttpResponse();
      }
    }
    if (res.file) finish_file(res.file, false);
    wake();
  }
  // The eventfd adds up what is written to it, so several wakes before the loop gets to read count
  // as one. The loop therefore takes all the waiting answers each time.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
};

// A plain job queue with a fixed number of threads. Jobs start in the order they were posted, but
// may finish in another.
class WorkerPool {
 public:
  void start(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock, so that a worker that has just found nothing to do cannot miss the
      // notification before it starts to wait.
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // Checked on the queue and not on `stopping_`: jobs posted before stop() are still run,
        // and a worker leaves only when none is left.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// Stream threads still running.
struct StreamCount {
  // The block is held by shared_ptr from each stream thread, so the last notification still finds
  // its condition variable in place.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

}  // namespace

void HttpResponse::set_content(std::string content, std::string content_type) {
  body = std::move(content);
  set_header("Content-Type", std::move(content_type));
}

std::size_t HttpRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return ascii_iequals(h.first, name); }));
}

std::string HttpRequest::header(std::string_view name) const {
  // The first match wins. An absent field and an empty one both give ""; header_count() tells them
  // apart.
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return "";
}

std::vector<std::string> HttpRequest::params(std::string_view name) const {
  std::vector<std::string> out;
  std::string_view rest = query;
  // Splits first and decodes afterwards. For "a=1&b&a=" the name "a" gives "1" and "", and the
  // name "b" gives one empty value.
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq), true) != name) continue;
    out.push_back(eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true));
  }
  return out;
}

HttpRequestParser::HttpRequestParser(HttpLimits limits) : limits_(limits) {}

// Only stores the bytes; parsing happens in next(), which the caller repeats until it asks for
// more or gives a final event.
void HttpRequestParser::feed(std::string_view bytes) { in_.append(bytes); }

// The failed stage sticks: later calls of next() report the same error and read nothing further.
HttpRequestParser::Event HttpRequestParser::fail(int status, std::string text) {
  stage_ = Stage::failed;
  error_status_ = status;
  error_text_ = std::move(text);
  return Event::error;
}

// Drops the consumed bytes and moves the other offsets along with them. With pos_ at 100, a scan_
// of 140 becomes 40, and one that lies behind pos_ becomes 0.
void HttpRequestParser::compact() {
  if (pos_ == 0) return;
  in_.erase(0, pos_);
  scan_ -= std::min(scan_, pos_);
  line_start_ -= std::min(line_start_, pos_);
  pos_ = 0;
}

// To be called once next() has reported the whole request. The buffer and pos_ are left alone,
// because bytes after this request may be the beginning of the next one; the scan for its head
// starts at pos_.
HttpRequest HttpRequestParser::take() {
  HttpRequest out = std::move(req_);
  req_ = HttpRequest();
  stage_ = Stage::head;
  scan_ = line_start_ = pos_;
  lines_ = 0;
  http10_ = chunked_ = false;
  length_ = left_ = 0;
  trailer_bytes_ = trailer_lines_ = 0;
  return out;
}

// Moves through the stages until it has something to tell. The head is reported once, before any
// of the body is read, so the caller can refuse the request at that point; after that come more,
// request or error.
HttpRequestParser::Event HttpRequestParser::next() {
  for (;;) {
    switch (stage_) {
      case Stage::failed:
        return Event::error;
      case Stage::done:
        return Event::request;
      case Stage::head: {
        const Event e = read_head();
        if (e == Event::more) compact();
        return e;
      }
      case Stage::framed:
        // The size is checked on the call after the head was reported, so the caller's own check
        // of the head comes first and its refusal wins over a 413.
        if (length_ > limits_.max_body) return fail(413, "the request body is too large");
        if (chunked_) {
          stage_ = Stage::chunk_size;
        } else if (length_ > 0) {
          left_ = length_;
          stage_ = Stage::length_body;
        } else {
          stage_ = Stage::done;
        }
        break;
      case Stage::length_body: {
        // Takes no more than the stated length; anything beyond it stays in the buffer for the
        // next request.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffered()));
        req_.body.append(in_, pos_, n);
        pos_ += n;
        left_ -= n;
        if (left_ > 0) {
          // The bytes just copied into the body are dropped from the buffer, or a large body would
          // be held twice while it arrives.
          compact();
          return Event::more;
        }
        stage_ = Stage::done;
        break;
      }
      case Stage::chunk_size:
      case Stage::chunk_data:
      case Stage::chunk_end:
      case Stage::trailer: {
        const Event e = read_chunks();
        if (e == Event::more) compact();
        return e;
      }
    }
  }
}

// scan_ and line_start_ persist between calls, so a head that arrives in small pieces is not
// searched again from its beginning, and an unfinished line is picked up where it started.
HttpRequestParser::Event HttpRequestParser::read_head() {
  // Scan for the empty line that ends the head, counting lines.
  std::size_t end = std::string::npos;
  while (scan_ < in_.size()) {
    const std::size_t nl = in_.find('\n', scan_);
    if (nl == std::string::npos) {
      scan_ = in_.size();
      break;
    }
    std::string_view line(in_.data() + line_start_, nl - line_start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    scan_ = nl + 1;
    line_start_ = nl + 1;
    // Moving pos_ past such a line also keeps it out of the head's size.
    if (line.empty() && lines_ == 0) {
      // Empty lines before a request line are skipped.
      pos_ = nl + 1;
      continue;
    }
    if (line.empty()) {
      end = nl + 1;
      break;
    }
    if (++lines_ > limits_.max_header_count + 1) return fail(431, "too many header lines");
  }
  if (end == std::string::npos) {
    // The size is checked here for a head still unfinished, which would otherwise grow without
    // end, and again below for one that arrived whole.
    if (buffered() > limits_.max_head_bytes) return fail(431, "the request head is too large");
    return Event::more;
  }
  if (end - pos_ > limits_.max_head_bytes) return fail(431, "the request head is too large");
  // A copy, because compact() is about to erase these bytes from the buffer while read_framing
  // still needs views into them.
  const std::string head = in_.substr(pos_, end - pos_);
  pos_ = end;
  compact();
  return read_framing(head);
}

// Splits the head into lines and decides how the end of the body will be found: by chunks, by a
// length, or at once, when neither is given and length_ stays 0. The views point into `head`;
// parse_head copies what it keeps.
HttpRequestParser::Event HttpRequestParser::read_framing(std::string_view head) {
  std::vector<std::string_view> lines;
  std::string_view rest = head;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Relies on the head ending in a newline. With none found, nl + 1 would wrap to 0, nothing
    // would be removed and the loop would not end.
    rest.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  if (auto err = parse_head(lines, req_, http10_)) return fail(err->status, err->text);

  const std::size_t codings = req_.header_count("Transfer-Encoding");
  const std::size_t lengths = req_.header_count("Content-Length");
  std::optional<std::uint64_t> length;
  // Repeated fields and comma lists are accepted when they agree: "5, 5" is 5, "5, 6" is an error.
  // Two different lengths would leave it open where the next request begins.
  for (const auto& [name, value] : req_.headers) {
    if (!ascii_iequals(name, "Content-Length")) continue;
    std::string_view list = value;
    while (true) {
      const std::size_t comma = list.find(',');
      auto n = read_length(trim_blanks(list.substr(0, comma)));
      if (!n) return fail(400, "malformed Content-Length");
      if (length && *length != *n) return fail(400, "Content-Length values differ");
      length = n;
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (codings > 0) {
    // RFC 9112, 6.1: an HTTP/1.0 message with Transfer-Encoding has faulty
    // framing, whatever else it says.
    if (http10_) return fail(400, "Transfer-Encoding in an HTTP/1.0 request");
    if (lengths > 0) return fail(400, "both Transfer-Encoding and Content-Length");
    // Any other coding, even "gzip, chunked", gets a 501, since nothing here could decode it.
    if (codings > 1 || !ascii_iequals(req_.header("Transfer-Encoding"), "chunked")) {
      return fail(501, "only the chunked transfer coding is accepted");
    }
    chunked_ = true;
  } else if (length) {
    length_ = *length;
  }
  stage_ = Stage::framed;
  return Event::head;
}

// Works through a chunked body. For "5\r\nhello\r\n0\r\n\r\n" it reads the size 5, five bytes of
// data, the line end after them, the size 0 and then the empty line that ends the trailer. The
// stage and left_ survive a return for more bytes, so the cuts may fall anywhere.
HttpRequestParser::Event HttpRequestParser::read_chunks() {
  std::string& body = req_.body;
  for (;;) {
    switch (stage_) {
      case Stage::chunk_size: {
        const std::size_t nl = in_.find('\n', pos_);
        if (nl == std::string::npos) {
          if (buffered() > kMaxChunkLine) return fail(400, "malformed chunk size");
          return Event::more;
        }
        if (nl - pos_ > kMaxChunkLine) return fail(400, "malformed chunk size");
        std::string_view line(in_.data() + pos_, nl - pos_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Extensions after the semicolon are ignored: "1a;x=y" is a chunk of 26 bytes.
        line = trim_blanks(line.substr(0, line.find(';')));
        std::uint64_t size = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        // Fifteen hex digits, leading zeros included, stay below 2^60 and so fit. The end pointer
        // check refuses "0x5", which would otherwise read as 0 and end the body.
        if (line.empty() || line.size() > 15 || ec != std::errc() ||
            p != line.data() + line.size()) {
          return fail(400, "malformed chunk size");
        }
        pos_ = nl + 1;
        if (size == 0) {
          stage_ = Stage::trailer;
        } else {
          // Compares with the room that is left instead of adding, which could overflow. With a
          // limit of 100 and 90 bytes read, a chunk of 11 is refused before any of it is taken in.
          if (size > limits_.max_body - std::min(body.size(), limits_.max_body)) {
            return fail(413, "the request body is too large");
          }
          left_ = size;
          stage_ = Stage::chunk_data;
        }
        break;
      }
      case Stage::chunk_data: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffered()));
        body.append(in_, pos_, n);
        pos_ += n;
        left_ -= n;
        if (left_ > 0) return Event::more;
        stage_ = Stage::chunk_end;
        break;
      }
      case Stage::chunk_end:
        // Both bytes are awaited before they are judged. Unlike the lines elsewhere, chunk data
        // must be followed by CR LF; a lone LF is an error.
        if (buffered() < 2) return Event::more;
        if (in_.compare(pos_, 2, "\r\n") != 0) return fail(400, "malformed chunk");
        pos_ += 2;
        stage_ = Stage::chunk_size;
        break;
      case Stage::trailer: {
        const std::size_t nl = in_.find('\n', pos_);
        if (nl == std::string::npos) {
          // A lone CR may begin the empty line that ends the trailer, which
          // is let in past the limit when it arrives whole: so it is here,
          // or the answer would hang on where the network cut the bytes.
          const bool may_end = buffered() == 1 && in_[pos_] == '\r';
          if (trailer_bytes_ + buffered() > limits_.max_head_bytes && !may_end)
            return fail(431, "the request head is too large");
          return Event::more;
        }
        std::string_view line(in_.data() + pos_, nl - pos_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Counted with its line end, over the whole trailer, so that many short lines reach the
        // limit as surely as one long one.
        trailer_bytes_ += nl + 1 - pos_;
        pos_ = nl + 1;
        if (line.empty()) {
          stage_ = Stage::done;
          return Event::request;
        }
        // Trailer fields count towards the head's limits and are dropped.
        if (trailer_bytes_ > limits_.max_head_bytes ||
            req_.headers.size() + ++trailer_lines_ > limits_.max_header_count) {
          return fail(431, "too many header lines");
        }
        break;
      }
      default:  // not a stage of a chunked body
        return Event::more;
    }
  }
}

// Sends one chunk, so "hello" goes out as "5\r\nhello\r\n". Empty data must send nothing: a chunk
// of size 0 would tell the client that the body is over. False means the client can no longer be
// reached.
bool StreamWriter::write(std::string_view data) {
  if (data.empty()) return true;
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string chunk(size, static_cast<std::size_t>(n));
  chunk.append(data);
  chunk += "\r\n";
  return send_all_blocking(fd_, chunk);
}

// Asks without waiting. A client that has closed only its sending side counts as gone as well.
bool StreamWriter::client_gone() const {
  pollfd p{fd_, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
  char c;
  // Peeks, so a byte the client did send stays unread. A result of 0 is the end of the connection,
  // while having nothing to read or being interrupted is no sign of one.
  const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

std::string_view status_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Content";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

// The state of the server and the work of its I/O thread. Other threads reach only the mailbox,
// the job queue, the stream count and the `stopping` flag, each with its own lock or atomic; the
// rest needs none.
struct LoopbackServer::Impl {
  Impl(HttpHandlers h, HttpLimits l) : handlers(std::move(h)), limits(l) {}

  void loop();
  void accept_all();
  void on_readable(Conn& c);
  void on_writable(Conn& c);
  // Parses what has arrived; may dispatch or answer.
  void advance(Conn& c);
  // False when the head was answered.
  bool head_done(Conn& c);
  void dispatch(Conn& c);
  void fail(Conn& c, int status, std::string_view text);
  void answer(Conn& c, HttpResponse res);
  void start_stream(Conn& c, HttpResponse res);
  void to_idle(Conn& c);
  void close_conn(std::uint64_t id);
  // At the cap: closes a connection to make room for a new one; false when
  // none may be closed.
  bool make_room();
  std::size_t open_count();

  HttpHandlers handlers;
  HttpLimits limits;
  int listen_fd = -1;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::shared_ptr<StreamCount> streams = std::make_shared<StreamCount>();
  WorkerPool workers;
  std::thread io;
  std::atomic<bool> stopping{false};
  bool started = false;
  bool stopped = false;

  // I/O thread only.
  std::map<std::uint64_t, std::unique_ptr<Conn>> conns;
  std::uint64_t next_id = 1;
  // stop() waits for this to reach 0, so a handler must answer each request at some point, or the
  // loop never ends.
  std::size_t in_flight = 0;  // requests dispatched and not answered yet
  // Connections to be closed later. Methods that hold a Conn& put its id here, because closing at
  // once would destroy the object under their callers. An id may be listed twice.
  std::vector<std::uint64_t> doomed;
  // Set while accepting waits for descriptors to be freed.
  std::optional<Clock::time_point> accept_paused_until;
};

// Destroys the Conn, so no reference to it may be used afterwards. An unknown id is ignored. A
// descriptor of -1 means that a stream thread has taken the socket over, and a file not yet
// finished is reported as incomplete.
void LoopbackServer::Impl::close_conn(std::uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = *it->second;
  finish_file(c.file, false);
  if (c.fd >= 0) ::close(c.fd);
  conns.erase(it);
}

// The parser is left as it is, since it may already hold the next request, and so is `trusted`,
// which belongs to the connection.
void LoopbackServer::Impl::to_idle(Conn& c) {
  c.phase = Phase::idle;
  c.deadline = Clock::now() + limits.idle_timeout;
  c.out.clear();
  c.out_pos = 0;
  c.file_sent = 0;
  c.head_only = false;
}

void LoopbackServer::Impl::fail(Conn& c, int status, std::string_view text) {
  HttpResponse res;
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
  // The rest of the request has not been read, so nothing that follows on this connection could be
  // told apart from it.
  c.keep_alive = false;
  answer(c, std::move(res));
}

// Builds the head, then tries to write at once, so that a short answer usually needs no further
// turn of the loop. It may change the phase several times before it returns: a finished answer can
// lead straight on to the next request.
void LoopbackServer::Impl::answer(Conn& c, HttpResponse res) {
  if (res.stream) return start_stream(c, std::move(res));
  const bool close = !c.keep_alive || stopping;
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " +
                     std::string(status_reason(res.status)) + "\r\n";
  for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
  // For a HEAD request this is still the length the body would have, though neither body nor file
  // is sent.
  const std::uint64_t length = res.file ? res.file->size : res.body.size();
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  c.out = std::move(head);
  if (!c.head_only) c.out += res.body;
  c.out_pos = 0;
  c.file = std::move(res.file);
  c.file_sent = 0;
  // Released before writing starts, so on_writable finds no file and counts the head alone as the
  // whole answer.
  if (c.file && c.head_only) finish_file(c.file, false);
  c.close_after = close;
  c.phase = Phase::writing;
  c.deadline = Clock::now() + limits.write_stall;
  on_writable(c);
}

void LoopbackServer::Impl::start_stream(Conn& c, HttpResponse res) {
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " +
                     std::string(status_reason(res.status)) + "\r\n";
  for (const auto& [name, value] : res.headers) head += name + ": " + value + "\r\n";
  head += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  // The stream thread owns the descriptor from here on; the -1 left behind keeps close_conn from
  // closing it when the connection is swept away.
  const int fd = std::exchange(c.fd, -1);
  doomed.push_back(c.id);
  // The thread uses plain blocking sends, so the socket has to leave the mode the poll loop needs.
  set_nonblocking(fd, false);
  timeval tv{kStreamSendTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  {
    std::lock_guard lock(streams->mu);
    // Counted before the thread exists, so that no moment passes in which a stream is running but
    // neither stop() nor the connection cap knows of it.
    ++streams->running;
  }
  std::thread([fd, head = std::move(head), run = std::move(res.stream), count = streams]() {
    if (send_all_blocking(fd, head)) {
      StreamWriter writer(fd);
      run(writer);
      // The chunk of size 0 marks the proper end of the body; a client that sees the connection
      // close without it knows that the answer was cut short.
      send_all_blocking(fd, "0\r\n\r\n");
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    std::lock_guard lock(count->mu);
    --count->running;
    count->cv.notify_all();
  }).detach();
}

// Sends as much as the socket takes: first `out`, then the file. Called straight after an answer
// is built and again whenever the socket has room; the two positions in Conn tell it where to go
// on.
void LoopbackServer::Impl::on_writable(Conn& c) {
  bool progressed = false;
  while (c.out_pos < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) return doomed.push_back(c.id);
    c.out_pos += static_cast<std::size_t>(n);
    progressed = true;
  }
  if (c.out_pos == c.out.size() && c.file) {
    while (c.file_sent < c.file->size) {
      // sendfile gets its own copy of the position, so the file descriptor's offset is neither
      // used nor moved.
      off_t offset = static_cast<off_t>(c.file_sent);
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(c.file->size - c.file_sent, 1 << 20));
      const ssize_t n = ::sendfile(c.fd, c.file->fd, &offset, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // 0: the file is shorter than it was; the client sees a short body.
      if (n <= 0) return doomed.push_back(c.id);
      c.file_sent += static_cast<std::uint64_t>(n);
      progressed = true;
    }
  }
  // Only bytes actually taken extend the deadline: write_stall limits the time without progress,
  // not the time of a whole download.
  if (progressed) c.deadline = Clock::now() + limits.write_stall;
  const bool done = c.out_pos == c.out.size() && (!c.file || c.file_sent == c.file->size);
  if (!done) return;
  finish_file(c.file, true);
  if (c.close_after) {
    // The rest of the request may still be on its way: read and drop it for
    // a while, so that the client reads this answer instead of a reset.
    ::shutdown(c.fd, SHUT_WR);
    c.phase = Phase::linger;
    c.deadline = Clock::now() + kLinger;
    // A fresh parser drops what was buffered; in the linger phase nothing is parsed any more.
    c.parser = HttpRequestParser(limits);
    return;
  }
  to_idle(c);
  // Bytes of a next request may be in the parser already. The socket would not become readable for
  // them again, so they are looked at now.
  advance(c);
}

void LoopbackServer::Impl::on_readable(Conn& c) {
  char buf[kReadChunk];
  for (;;) {
    // Checked before each read, because advance() may have passed a request on. Bytes that follow
    // it then stay in the system's buffer until the answer has been written, which also limits
    // what a client can pile up here.
    if (c.phase != Phase::idle && c.phase != Phase::head && c.phase != Phase::body &&
        c.phase != Phase::linger)
      return;
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return doomed.push_back(c.id);
    if (c.phase == Phase::linger) {
      c.lingered += static_cast<std::size_t>(n);
      // A client that goes on sending after its answer is cut off at four times the body limit,
      // even if the linger time is not over.
      if (c.lingered > 4 * limits.max_body) return doomed.push_back(c.id);
      continue;
    }
    c.parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    advance(c);
  }
}

void LoopbackServer::Impl::advance(Conn& c) {
  if (c.phase == Phase::idle) {
    // The head's time starts with the first byte of a request; until then the idle deadline
    // stands.
    if (c.parser.buffered() == 0) return;
    c.phase = Phase::head;
    c.deadline = Clock::now() + limits.head_timeout;
  }
  bool offer_continue = false;
  while (c.phase == Phase::head || c.phase == Phase::body) {
    switch (c.parser.next()) {
      case HttpRequestParser::Event::more:
        // The flag is local and set only when the head was parsed in this same call, so the
        // interim answer goes out once at most. Asking the parser again first means that a body
        // announced as too large gets its 413 instead.
        if (offer_continue) {
          constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
          // Best effort: a client that gets no interim answer sends the body
          // after a pause anyway.
          [[maybe_unused]] ssize_t n =
              ::send(c.fd, go_on.data(), go_on.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        return;
      case HttpRequestParser::Event::head:
        if (!head_done(c)) return;
        // Only a client that has sent nothing of its body yet waits for it.
        offer_continue = ascii_iequals(c.parser.request().header("Expect"), "100-continue") &&
                         c.parser.buffered() == 0;
        break;
      case HttpRequestParser::Event::request:
        return dispatch(c);
      case HttpRequestParser::Event::error:
        return fail(c, c.parser.error_status(), c.parser.error_text());
    }
  }
}

bool LoopbackServer::Impl::head_done(Conn& c) {
  const HttpRequest& req = c.parser.request();
  const std::string connection = ascii_lower(req.header("Connection"));
  // HTTP/1.1 keeps the connection open unless told "close"; HTTP/1.0 closes it unless told
  // "keep-alive".
  c.keep_alive = c.parser.http10() ? connection.find("keep-alive") != std::string::npos
                                   : connection.find("close") == std::string::npos;
  // Has to be known before check_head, whose refusal is written by answer() and must leave out the
  // body for HEAD.
  c.head_only = req.method == "HEAD";
  if (handlers.check_head) {
    // Runs on the I/O thread before any of the body is read, so a slow check would hold up every
    // connection.
    if (auto res = handlers.check_head(req)) {
      // A refusal: whatever follows is not read.
      c.keep_alive = false;
      answer(c, std::move(*res));
      return false;
    }
  }
  // Once true it stays true for the connection; only make_room() reads it, to choose what to
  // close.
  if (!c.trusted && handlers.trusted) c.trusted = handlers.trusted(req);
  // Next come the body's limit and the body itself (none: the request is
  // whole at once).
  c.phase = Phase::body;
  c.deadline = Clock::now() + limits.body_timeout;
  return true;
}

void LoopbackServer::Impl::dispatch(Conn& c) {
  c.phase = Phase::waiting;
  ++in_flight;
  // A weak pointer, so a responder that is kept for long does not keep the mailbox alive. When the
  // mailbox is gone, the answer's file is released on the spot.
  std::weak_ptr<Mailbox> box = mailbox;
  // The answer finds its connection by id, not by reference, since the connection may be closed
  // before the handler is done. Ids are handed out in ascending order, so a late answer cannot
  // reach a newer connection.
  const std::uint64_t id = c.id;
  Respond respond = [box, id, once = std::make_shared<std::atomic<bool>>(false)](HttpResponse res) {
    // The flag is shared by all copies of the responder: the first call counts, later ones do
    // nothing.
    if (once->exchange(true)) return;
    if (auto b = box.lock()) {
      b->post(id, std::move(res));
    } else if (res.file) {
      finish_file(res.file, false);
    }
  };
  // take() runs here on the I/O thread, while the job is built, so the worker never touches the
  // parser. Using `this` in the job is possible because stop() joins the workers before Impl goes
  // away.
  workers.post([this, req = c.parser.take(), respond]() mutable {
    if (handlers.handle) {
      handlers.handle(std::move(req), respond);
    } else {
      HttpResponse res;
      res.status = 404;
      respond(std::move(res));
    }
  });
}

std::size_t LoopbackServer::Impl::open_count() {
  std::lock_guard lock(streams->mu);
  // Streams have left `conns` but still hold a socket, so they count towards the cap. One just
  // handed over counts twice until its id is swept from `doomed`, which make_room() does first.
  return conns.size() + streams->running;
}

bool LoopbackServer::Impl::make_room() {
  // Connections that are closing anyway go first.
  if (!doomed.empty()) {
    for (std::uint64_t id : doomed) close_conn(id);
    doomed.clear();
    if (open_count() < limits.max_connections) return true;
  }
  // Then the oldest that has shown no credentials, whatever it is doing: a
  // client that has them sends its request at once and is trusted before a
  // flood of newer connections reaches it. Then the oldest trusted one that
  // waits for its next request, as its idle timeout would.
  Conn* victim = nullptr;
  // The map is ordered by id, so the first one without credentials is also the oldest. A trusted
  // connection in the middle of a request is never chosen.
  for (auto& [id, c] : conns) {
    if (!c->trusted) {
      victim = c.get();
      break;
    }
    if (!victim && (c->phase == Phase::idle || c->phase == Phase::linger)) victim = c.get();
  }
  if (!victim) return false;
  close_conn(victim->id);
  return true;
}

void LoopbackServer::Impl::accept_all() {
  for (std::size_t accepted = 0; accepted < kAcceptBatch; ++accepted) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: room is made as at the connection cap, so that
        // idle connections without the token cannot shut the host out;
        // failing that, accepting waits a moment.
        if (make_room()) continue;
        accept_paused_until = Clock::now() + kAcceptPause;
      }
      return;
    }
    // With no room to be made, the new connection is the one that is closed, and the rest of the
    // batch is still taken from the queue.
    if (open_count() >= limits.max_connections && !make_room()) {
      ::close(fd);
      continue;
    }
    auto owned = std::make_unique<Conn>();
    Conn& c = *owned;
    c.id = next_id++;
    c.fd = fd;
    c.parser = HttpRequestParser(limits);
    c.deadline = Clock::now() + limits.idle_timeout;
    // It must be in the map before it is read: reading may dispatch a request or doom the
    // connection, and both go by its id.
    conns.emplace(c.id, std::move(owned));
    // What the client sent while it waited to be accepted (usually its whole
    // request) is read now, before more arrivals can crowd it out.
    on_readable(c);
  }
}

// Each turn closes what is overdue, polls, takes the handlers' answers, accepts new connections,
// serves the ready ones and closes the doomed. The checks for stopping come first, so a stop is
// noticed at the next turn.
void LoopbackServer::Impl::loop() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  auto next_tick = Clock::now();
  std::optional<Clock::time_point> stop_writes_by;
  bool listening = true;
  for (;;) {
    const auto now = Clock::now();
    if (stopping) {
      if (listening) {
        ::close(listen_fd);
        listen_fd = -1;
        listening = false;
      }
      for (auto& [id, c] : conns) {
        if (c->phase == Phase::idle || c->phase == Phase::head || c->phase == Phase::body ||
            c->phase == Phase::linger) {
          doomed.push_back(id);
        }
      }
      // Collected first and closed afterwards, because close_conn erases from the map that the
      // loop above walks through.
      for (std::uint64_t id : doomed) close_conn(id);
      doomed.clear();
      // Connections still waiting for a handler are kept until it answers; only then does the time
      // for writing begin to run, so it is not used up by a slow handler.
      if (in_flight == 0) {
        if (!stop_writes_by) stop_writes_by = now + kStopWriteGrace;
        if (conns.empty() || now >= *stop_writes_by) break;
      }
    }
    if (now >= next_tick) {
      next_tick = now + std::chrono::seconds(1);
      // Called about once a second on this thread, so it must not block.
      if (handlers.tick) handlers.tick();
    }
    // Deadlines.
    auto wake_at = next_tick;
    for (auto& [id, c] : conns) {
      // A handler may take as long as it needs; no deadline applies meanwhile.
      if (c->phase == Phase::waiting) continue;
      if (now >= c->deadline) {
        doomed.push_back(id);
      } else {
        wake_at = std::min(wake_at, c->deadline);
      }
    }
    for (std::uint64_t id : doomed) close_conn(id);
    doomed.clear();

    fds.clear();
    ids.clear();
    // The wake descriptor is always at index 0 and the listening socket, when polled, at 1. `ids`
    // runs parallel to `fds`, with 0 for these two, which no connection has.
    fds.push_back({mailbox->wake_fd, POLLIN, 0});
    ids.push_back(0);
    if (accept_paused_until && now >= *accept_paused_until) accept_paused_until.reset();
    if (accept_paused_until) wake_at = std::min(wake_at, *accept_paused_until);
    const bool accepting = listening && !accept_paused_until;
    if (accepting) {
      fds.push_back({listen_fd, POLLIN, 0});
      ids.push_back(0);
    }
    for (auto& [id, c] : conns) {
      short events = 0;
      if (c->phase == Phase::writing) {
        events = POLLOUT;
      } else if (c->phase != Phase::waiting) {
        events = POLLIN;
      }
      // A connection waiting for its handler is left out altogether, as poll would report a
      // hang-up even with no events asked for and wake the loop over and over.
      if (events == 0) continue;
      fds.push_back({c->fd, events, 0});
      ids.push_back(id);
    }
    // The cast rounds down, so 0.4 ms would become 0 and the loop would spin until the deadline;
    // the added 1 makes it wait just past it.
    auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(wake_at - Clock::now()).count() + 1;
    if (stopping) wait = std::min<long long>(wait, 50);
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
    if (ready < 0 && errno != EINTR) break;

    // The counter is cleared before the answers are taken. The other way round, an answer posted
    // in between would lose its wake and lie there until something else woke the loop.
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(mailbox->wake_fd, &count, sizeof count);
    }
    std::deque<std::pair<std::uint64_t, HttpResponse>> answers;
    {
      std::lock_guard lock(mailbox->mu);
      answers.swap(mailbox->answers);
    }
    for (auto& [id, res] : answers) {
      --in_flight;
      auto it = conns.find(id);
      // The connection may have been closed to make room while its handler ran. The request still
      // leaves the count above, and the file is released here.
      if (it == conns.end() || it->second->phase != Phase::waiting) {
        finish_file(res.file, false);
        continue;
      }
      answer(*it->second, std::move(res));
    }
    std::size_t first_conn = 1;
    if (accepting) {
      if (fds[1].revents & POLLIN) accept_all();
      first_conn = 2;
    }
    for (std::size_t i = first_conn; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Looked up again by id, because accepting may have closed connections that were polled a
      // moment ago.
      auto it = conns.find(ids[i]);
      if (it == conns.end()) continue;
      Conn& c = *it->second;
      // A doomed connection stays in the map until the sweep below, but must not be used any more.
      if (std::find(doomed.begin(), doomed.end(), c.id) != doomed.end()) continue;
      if (fds[i].revents & POLLOUT) {
        on_writable(c);
      } else if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        on_readable(c);
      }
    }
    for (std::uint64_t id : doomed) close_conn(id);
    doomed.clear();
  }
  std::vector<std::uint64_t> all;
  // What is still open when the grace is over is closed here, each unfinished file being reported
  // as incomplete. The ids are copied first, since closing changes the map.
  for (auto& [id, c] : conns) all.push_back(id);
  for (std::uint64_t id : all) close_conn(id);
  if (listen_fd >= 0) ::close(listen_fd);
  listen_fd = -1;
}

LoopbackServer::LoopbackServer(HttpHandlers handlers, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handlers), limits)) {}

LoopbackServer::~LoopbackServer() { stop(); }

Result<std::uint16_t> LoopbackServer::start(std::uint16_t port) {
  Impl& m = *impl_;
  if (m.started) return Error("the server was started already");
  // Set before anything can fail, so each server gets one attempt, successful or not.
  m.started = true;
  const std::string failed = "cannot listen on 127.0.0.1:" + std::to_string(port);
  m.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (m.listen_fd < 0) return Error(failed);
  // Not SO_REUSEPORT: a second server must not share this port.
  int yes = 1;
  ::setsockopt(m.listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The longest queue of connections waiting to be accepted that the system
  // allows: past a short one, a burst of connections makes the kernel answer
  // with SYN cookies and drop what it cannot queue, leaving clients that
  // think they are connected.
  if (::bind(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(m.listen_fd, SOMAXCONN) != 0 ||
      ::getsockname(m.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(m.listen_fd);
    m.listen_fd = -1;
    return Error(failed);
  }
  // Made before any thread starts, since handlers and stop() write to it without asking whether it
  // is there.
  m.mailbox->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m.mailbox->wake_fd < 0) {
    ::close(m.listen_fd);
    m.listen_fd = -1;
    return Error(failed);
  }
  m.workers.start(kWorkers);
  m.io = std::thread([&m] { m.loop(); });
  // getsockname has filled in the real port, so a caller that passed 0 learns which one the system
  // chose.
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

// Must not be called from a handler or a stream, because it waits for those to finish. A second
// call returns at once, and so does one on a server that was never started.
void LoopbackServer::stop() {
  Impl& m = *impl_;
  if (!m.started || m.stopped) return;
  m.stopped = true;
  m.stopping = true;
  // There is no thread to join when start() failed.
  if (m.io.joinable()) {
    m.mailbox->wake();
    m.io.join();
  }
  {
    std::lock_guard lock(m.mailbox->mu);
    // With the loop gone, answers already posted are released here, and those still to come are
    // released by post() itself.
    m.mailbox->closed = true;
    for (auto& [id, res] : m.mailbox->answers) finish_file(res.file, false);
    m.mailbox->answers.clear();
  }
  // Jobs still queued are run to the end; the mailbox was closed before, so none of their answers
  // is left lying in it.
  m.workers.stop();
  {
    std::unique_lock lock(m.streams->mu);
    // No new stream can start once the loop has ended. The running ones are only waited for, not
    // told to stop, so their functions have to return on their own.
    m.streams->cv.wait(lock, [&] { return m.streams->running == 0; });
  }
}

}  // namespace mlk::desktop_lib
