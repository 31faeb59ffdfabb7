// The application's events as server-sent-event frames, for the event
// streams of the loopback command host.
//
// EventHub is one listener of AppHandle::emit for as long as it lives. For
// each event it builds one frame, "event: NAME\n" then "data: LINE\n" per
// line of the payload and an empty line, and appends it to the queue of
// every subscription under one short lock; it never waits on a client, so
// emit never blocks. Names outside [A-Za-z0-9-_:/] (or empty) are not sent.
//
// - At most kMaxEventStreams subscriptions at a time; subscribe() gives null
//   when they are taken or the hub is closed.
// - A subscription whose client is kMaxEventBacklog frames behind (queued and
//   not yet taken by next()) is dropped: its queue is emptied, later events
//   skip it and next() reports the end.
// - close() ends every subscription (next() reports the end once its queue
//   is taken) and refuses new ones.
// A subscription leaves the hub when it is destroyed; it may outlive the hub.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "state/app_state.h"

namespace mlk::desktop_lib {

inline constexpr std::size_t kMaxEventStreams = 8;
inline constexpr std::size_t kMaxEventBacklog = 1000;

// The frame of one event, or "" for a name that is not sent.
std::string event_frame(std::string_view name, std::string_view payload);

class EventSubscription {
 public:
  enum class Next { frame, idle, ended };

  ~EventSubscription();
  EventSubscription(const EventSubscription&) = delete;
  EventSubscription& operator=(const EventSubscription&) = delete;

  // Waits up to `wait` for the next frame: frame (in `out`), idle (none came)
  // or ended (dropped, or the hub closed and nothing is left).
  Next next(std::chrono::milliseconds wait, std::string& out);

  struct Shared;
  struct Queue;
  EventSubscription(std::shared_ptr<Shared> shared, std::shared_ptr<Queue> queue);

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Queue> queue_;
};

class EventHub {
 public:
  explicit EventHub(AppHandle& app);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // A new subscription that gets every event from now on, or null.
  std::unique_ptr<EventSubscription> subscribe();
  void close();
  std::size_t subscriptions() const;

 private:
  AppHandle& app_;
  std::shared_ptr<EventSubscription::Shared> shared_;
  std::uint64_t listener_ = 0;
};

}  // namespace mlk::desktop_lib
