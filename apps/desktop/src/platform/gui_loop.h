// The toolkit's main loop (GTK 3), the one thread that may touch windows.
//
// - gui_init(): initialises GTK once per process; fails ("cannot open a
//   display: …") without a usable DISPLAY or WAYLAND_DISPLAY.
// - run_main_loop() runs until quit_main_loop(); wait_main_loop(pred,
//   timeout) runs it until `pred` holds or `timeout` has passed (tests).
// - MainQueue hands work to the main loop from any thread: post() never
//   blocks, and the jobs run on the main loop one by one in the order they
//   were posted (answers and events of one window keep their order).
//   Jobs posted after close() are dropped; close() runs on the main thread.
// - watch_readable(fd, fn) calls fn on the main loop whenever fd is
//   readable, until the returned watch is destroyed.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "util/error.h"

namespace mlk::platform {

Status gui_init();
void run_main_loop();
void quit_main_loop();
// True when `pred` held before `timeout`.
bool wait_main_loop(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  static std::shared_ptr<MainQueue> create();
  void post(std::function<void()> job);
  void close();

 private:
  MainQueue() = default;
  static int drain(void* self);

  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
  bool closed_ = false;
};

class FdWatch {
 public:
  FdWatch(int fd, std::function<void()> on_readable);
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

 private:
  static int dispatch(int fd, unsigned condition, void* self);
  std::function<void()> on_readable_;
  unsigned source_ = 0;
};

}  // namespace mlk::platform
