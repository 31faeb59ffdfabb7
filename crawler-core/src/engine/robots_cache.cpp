#include "engine/robots_cache.h"

namespace mlk {

std::pair<std::shared_ptr<RobotsCache::Slot>, bool> RobotsCache::claim(const std::string& origin) {
  std::lock_guard lock(mu_);
  for (Entry& e : slots_) {
    if (e.origin == origin) return {e.slot, false};
  }
  auto slot = std::make_shared<Slot>();
  slots_.push_back(Entry{origin, slot});
  return {std::move(slot), true};
}

void RobotsCache::fill(Slot& slot, std::shared_ptr<const RobotsFile> file) {
  if (slot.filled.is_set()) return;
  slot.file = std::move(file);
  slot.filled.set();
}

std::vector<RobotsRow> RobotsCache::take_new_rows() {
  std::vector<RobotsRow> rows;
  std::lock_guard lock(mu_);
  for (Entry& e : slots_) {
    if (e.taken || !e.slot->filled.is_set()) continue;
    e.taken = true;
    rows.push_back(RobotsRow{e.origin, e.slot->file->status, e.slot->file->body});
  }
  return rows;
}

namespace {

// Fills the slot with "no answer" if the filler ends without filling it (a
// fault, or its coroutine destroyed mid-fetch).
struct FillGuard {
  std::shared_ptr<RobotsCache::Slot> slot;
  ~FillGuard() {
    if (slot && !slot->filled.is_set()) RobotsCache::fill(*slot, std::make_shared<RobotsFile>());
  }
};

}  // namespace

asio::awaitable<std::shared_ptr<const RobotsFile>> robots_for_origin(
    RobotsCache& cache, HttpClient& client, const Url& url, std::shared_ptr<CancelSignal> cancel) {
  const std::string origin = url.origin();
  auto [slot, first] = cache.claim(origin);
  if (!first) {
    co_await slot->filled.wait();
    co_return slot->file;
  }
  FillGuard guard{slot};
  // A non-2xx body is not read; a 2xx body is kept up to one byte past the
  // cap, so that a longer file is known to be longer.
  BodyPolicy policy = [](const HttpHead& head) {
    if (head.status >= 200 && head.status <= 299) {
      return BodyPlan{BodyPlan::Mode::kKeep, ROBOTS_MAX_BYTES + 1};
    }
    return BodyPlan{BodyPlan::Mode::kSkip, 0};
  };
  std::string robots_url = origin + "/robots.txt";
  auto answer = co_await client.get(std::move(robots_url), std::move(policy), std::move(cancel));
  std::shared_ptr<const RobotsFile> file;
  if (!answer) {
    file = std::make_shared<RobotsFile>();
  } else {
    const HttpResponse& r = *answer;
    std::optional<std::string_view> body;
    if (!r.body_error) body = std::string_view(r.body);
    file = std::make_shared<RobotsFile>(robots_file_from_answer(r.head.status, body, cache.agent()));
  }
  RobotsCache::fill(*slot, file);
  co_return file;
}

}  // namespace mlk
