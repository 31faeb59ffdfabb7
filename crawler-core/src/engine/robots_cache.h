// RobotsCache: the robots.txt answers of one crawl run, one per origin, and
// `robots_for_origin`, which fetches an origin's robots.txt at most once.
//
// The map from origin text (WHATWG ASCII serialisation) to a one-time slot is
// behind a mutex held only to find or insert a slot, never while fetching.
// The first caller for an origin fills its slot; every other caller awaits
// the slot. A slot is filled on every path (answers, client failures,
// cancellation, a fault while fetching), so no waiter is left hanging.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/http_client.h"
#include "engine/robots.h"
#include "runtime/runtime.h"
#include "store/crawl_store.h"
#include "util/url.h"

namespace mlk {

class RobotsCache {
 public:
  // One origin's one-time slot.
  struct Slot {
    AsyncEvent filled;
    std::shared_ptr<const RobotsFile> file;  // written once, before `filled` is set
  };

  explicit RobotsCache(std::string agent) : agent_(std::move(agent)) {}

  // The robots token whose group applies to the crawl.
  const std::string& agent() const { return agent_; }

  // The origin's slot, inserted when missing; `second` is true for the one
  // caller that must fill it.
  std::pair<std::shared_ptr<Slot>, bool> claim(const std::string& origin);

  // Stores the slot's answer and releases its waiters. Once per slot.
  static void fill(Slot& slot, std::shared_ptr<const RobotsFile> file);

  // The robots_files rows of the origins filled since the last call, in the
  // order the origins were first claimed; each filled slot is handed out
  // once.
  std::vector<RobotsRow> take_new_rows();

 private:
  struct Entry {
    std::string origin;
    std::shared_ptr<Slot> slot;
    bool taken = false;  // handed out by take_new_rows
  };
  std::string agent_;
  mutable std::mutex mu_;
  std::vector<Entry> slots_;  // insertion order
};

// The RobotsFile of `url`'s origin. The first caller GETs origin +
// "/robots.txt" with the crawl's client (no rate limit, no back-off, no
// progress, no resources row) and reads a 2xx body up to ROBOTS_MAX_BYTES + 1
// bytes (robots_file_from_answer cuts it to the cap); others wait for that
// answer. Never fails: no answer is a RobotsFile with every field absent.
asio::awaitable<std::shared_ptr<const RobotsFile>> robots_for_origin(
    RobotsCache& cache, HttpClient& client, const Url& url,
    std::shared_ptr<CancelSignal> cancel = nullptr);

}  // namespace mlk
