// While a FileSizeLimit lives, this process can write no file past `bytes`:
// a write beyond fails with EFBIG ("File too large"), as one on a full disk
// fails, instead of raising SIGXFSZ. The earlier limit and signal handling
// come back when it goes. ok() says whether the limit could be set.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace mlk::testing {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old_;
    tiny.rlim_cur = bytes;
    set_ = setrlimit(RLIMIT_FSIZE, &tiny) == 0;
  }
  ~FileSizeLimit() {
    if (set_) setrlimit(RLIMIT_FSIZE, &old_);
    if (old_handler_ != SIG_ERR) std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool ok() const { return set_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_ERR;
  bool set_ = false;
};

}  // namespace mlk::testing
