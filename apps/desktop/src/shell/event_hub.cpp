/*
 * Turns each event the application emits into one server-sent-event text frame and hands it to
 * every open subscription. The hub, its listener and the subscriptions hold the same Shared block
 * by shared_ptr, so none depends on another's lifetime. Its one mutex guards the closed flag, the
 * list of queues and each queue's contents; a reader sleeps on its own queue's condition variable
 * with that mutex.
 */
#include "shell/event_hub.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace mlk::desktop_lib {

// It has no lock of its own: Shared::mu must be held to touch it. Frames are shared pointers, so
// the queues point at one copy of the text.
struct EventSubscription::Queue {
  std::deque<std::shared_ptr<const std::string>> frames;
  bool dropped = false;
  std::condition_variable cv;
};

struct EventSubscription::Shared {
  std::mutex mu;
  bool closed = false;
  std::vector<std::shared_ptr<Queue>> queues;
};

namespace {

bool sendable_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':' || c == '/';
  });
}

}  // namespace

std::string event_frame(std::string_view name, std::string_view payload) {
  if (!sendable_name(name)) return {};
  std::string out;
  out.reserve(name.size() + payload.size() + 16);
  out.append("event: ").append(name).append("\n");
  // One data line per payload line; CR LF, CR and LF all end a line.
  std::size_t start = 0;
  // Runs at least once, so an empty payload still gives one empty data line. "a\r\nb" gives "data:
  // a" and "data: b", and a payload that ends in a line end gives a last empty data line.
  for (;;) {
    const std::size_t end = payload.find_first_of("\r\n", start);
    out.append("data: ").append(payload.substr(start, end - start)).append("\n");
    if (end == std::string_view::npos) break;
    start = end + 1;
    if (payload[end] == '\r' && start < payload.size() && payload[start] == '\n') ++start;
  }
  out.append("\n");
  return out;
}

EventSubscription::EventSubscription(std::shared_ptr<Shared> shared, std::shared_ptr<Queue> queue)
    : shared_(std::move(shared)), queue_(std::move(queue)) {}

EventSubscription::~EventSubscription() {
  std::lock_guard lock(shared_->mu);
  std::erase(shared_->queues, queue_);
}

EventSubscription::Next EventSubscription::next(std::chrono::milliseconds wait, std::string& out) {
  std::unique_lock lock(shared_->mu);
  queue_->cv.wait_for(lock, wait, [&] { return queue_->dropped || shared_->closed || !queue_->frames.empty(); });
  // The order matters: a dropped queue ends at once, while frames queued before close() are still
  // handed out before the end is reported.
  if (queue_->dropped) return Next::ended;
  if (!queue_->frames.empty()) {
    out = *queue_->frames.front();
    queue_->frames.pop_front();
    return Next::frame;
  }
  return shared_->closed ? Next::ended : Next::idle;
}

EventHub::EventHub(AppHandle& app) : app_(app), shared_(std::make_shared<EventSubscription::Shared>()) {
  listener_ = app_.listen([shared = shared_](std::string_view name, const std::string& payload) {
    std::string frame = event_frame(name, payload);
    if (frame.empty()) return;
    auto shared_frame = std::make_shared<const std::string>(std::move(frame));
    std::lock_guard lock(shared->mu);
    for (const auto& q : shared->queues) {
      if (q->dropped) continue;
      q->frames.push_back(shared_frame);
      // The frame that brings the queue to 1000 drops it, so at most 999 ever wait.
      if (q->frames.size() >= kMaxEventBacklog) {
        q->dropped = true;
        q->frames.clear();
      }
      q->cv.notify_one();
    }
  });
}

EventHub::~EventHub() {
  app_.unlisten(listener_);
  close();
}

std::unique_ptr<EventSubscription> EventHub::subscribe() {
  std::lock_guard lock(shared_->mu);
  if (shared_->closed || shared_->queues.size() >= kMaxEventStreams) return nullptr;
  auto queue = std::make_shared<EventSubscription::Queue>();
  shared_->queues.push_back(queue);
  return std::make_unique<EventSubscription>(shared_, std::move(queue));
}

void EventHub::close() {
  std::lock_guard lock(shared_->mu);
  shared_->closed = true;
  for (const auto& q : shared_->queues) q->cv.notify_all();
}

std::size_t EventHub::subscriptions() const {
  std::lock_guard lock(shared_->mu);
  return shared_->queues.size();
}

}  // namespace mlk::desktop_lib
