/*
 * Looks for a newer version and installs it over the file at settings_.program. create validates
 * the settings and builds the check address; check reads the server's manifest and files a newer
 * version in found_ under a rid; download_and_install takes that rid, downloads to a staging file,
 * verifies the signature and only then replaces the target. mu_ guards found_ and next_rid_ and is
 * not held during network or file work. Errors gain context on their way up.
 */
#include "update/updater.h"

#include <set>
#include <utility>

#include "platform/staging_file.h"
#include "util/json.h"
#include "util/url.h"

namespace mlk::update {

namespace {

// The search goes on behind the inserted text, so a placeholder inside `to` is not expanded again.
// `from` must not be empty, as it would match at every position.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// A member's name as the errors show it: `key`.
std::string quoted_key(std::string_view key) {
  std::string quoted = "`";
  quoted += key;
  quoted += '`';
  return quoted;
}

// A member that must be a text.
Result<std::string> required_text(const JsonValue& manifest, std::string_view key) {
  const JsonValue* v = manifest.find(key);
  if (!v) return Error(quoted_key(key) + " is missing");
  if (!v->is_string()) return Error(quoted_key(key) + " must be a text");
  return v->as_string();
}

// A member that may be absent or null.
Result<std::optional<std::string>> optional_text(const JsonValue& manifest, std::string_view key) {
  const JsonValue* v = manifest.find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Error(quoted_key(key) + " must be a text or null");
  return std::optional<std::string>(v->as_string());
}

// Hands the download's messages to the channel, coalescing the pieces.
class ProgressReporter {
 public:
  ProgressReporter(const UpdateChannel& channel, std::chrono::milliseconds interval)
      : channel_(channel), interval_(interval) {}

  void started(std::optional<std::uint64_t> length) {
    send({{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
    last_ = std::chrono::steady_clock::now();
  }
  // Adds pieces up until the interval has passed since the last message. With an interval of 100
  // ms, pieces at 30, 60 and 90 ms are held back and one at 120 ms sends the sum of all four.
  void received(std::size_t n) {
    pending_ += n;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ >= interval_) {
      flush();
      last_ = now;
    }
  }
  // Sends what is still held back first, so the chunk lengths add up to the whole download before
  // Finished.
  void finished() {
    flush();
    send({{"event", "Finished"}});
  }

 private:
  void flush() {
    if (pending_ == 0) return;
    send({{"event", "Progress"}, {"data", {{"chunkLength", pending_}}}});
    pending_ = 0;
  }
  void send(const Json& message) {
    // An empty channel is allowed; its messages are dropped.
    if (channel_) channel_(message);
  }

  // A reference, so the caller's channel must outlive the reporter; install keeps the reporter
  // only for its own call.
  const UpdateChannel& channel_;
  const std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_{};
  std::uint64_t pending_ = 0;
};

}  // namespace

Result<UpdateManifest> read_update_manifest(std::string_view text) {
  auto doc = read_json(text);
  if (!doc) return Error("not JSON: " + doc.error().message());
  if (!doc->is_object()) return Error("not a JSON object");
  // The views point into the keys held by `doc`, which lives longer than this set.
  std::set<std::string_view> keys;
  for (const JsonMember& m : doc->members()) {
    // With a repeated key it would be open which value counts, and the two JSON readers used here
    // could choose differently.
    if (!keys.insert(m.key).second) return Error("the key `" + m.key + "` appears twice");
  }
  UpdateManifest out;
  MLK_TRY_ASSIGN(out.version, required_text(*doc, "version"));
  auto semver = parse_semver(out.version);
  if (!semver) return Error("version `" + out.version + "` is not a semantic version");
  out.semver = std::move(*semver);
  MLK_TRY_ASSIGN(out.notes, optional_text(*doc, "notes"));
  MLK_TRY_ASSIGN(out.pub_date, optional_text(*doc, "pub_date"));
  MLK_TRY_ASSIGN(out.url, required_text(*doc, "url"));
  auto url = parse_url(out.url);
  if (!url) return Error("url `" + out.url + "` is not a URL: " + url.error().message());
  // Refuses a bad download address at the check, before the update is ever offered; http_get tests
  // it again when downloading.
  MLK_TRY(check_update_address(*url));
  MLK_TRY_ASSIGN(const std::string signature_text, required_text(*doc, "signature"));
  MLK_TRY_ASSIGN(out.signature, read_minisign_signature(signature_text));
  // A second parse that keeps the whole manifest, unknown members included, for the rawJson that
  // check returns. The `false` turns exceptions off, so a failure shows as a discarded value.
  out.raw = Json::parse(text, nullptr, false);
  if (out.raw.is_discarded()) return Error("not JSON");
  return out;
}

GetLimits default_check_limits() {
  GetLimits limits;
  limits.total_timeout = std::chrono::seconds(60);
  limits.max_bytes = 1 << 20;
  return limits;
}

// Sets no total timeout, so a slow but steady download may take as long as it needs while the
// low-speed limit ends a stalled one. The size limit is 536,870,912 bytes.
GetLimits default_download_limits() {
  GetLimits limits;
  limits.max_bytes = std::uint64_t{512} << 20;
  return limits;
}

// Everything that can fail happens before the object is built, so check and install start from a
// parsed key, version and address.
Result<std::unique_ptr<Updater>> Updater::create(UpdaterSettings settings) {
  auto key = read_minisign_key_base64(settings.pubkey);
  if (!key) return std::move(key).error().context("update public key");
  auto current = parse_semver(settings.current_version);
  if (!current) return Error("the program's version `" + settings.current_version + "` is not a semantic version");
  std::string url = settings.endpoint;
  // Fills the placeholders in a copy: with target "linux" and arch "x86_64", "{{target}}-{{arch}}"
  // becomes "linux-x86_64". The address is checked only afterwards, in its final form.
  replace_all(url, "{{target}}", settings.target);
  replace_all(url, "{{arch}}", settings.arch);
  replace_all(url, "{{current_version}}", settings.current_version);
  auto parsed = parse_url(url);
  if (!parsed) return Error("update endpoint `" + url + "` is not a URL: " + parsed.error().message());
  MLK_TRY(check_update_address(*parsed).context("update endpoint"));
  return std::unique_ptr<Updater>(
      new Updater(std::move(settings), std::move(key).value(), std::move(*current), parsed->href()));
}

Updater::Updater(UpdaterSettings settings, MinisignKey key, SemVer current, std::string check_url)
    : settings_(std::move(settings)), key_(key), current_(std::move(current)), check_url_(std::move(check_url)) {}

Result<Json> Updater::check() {
  std::optional<int> status;
  std::string body;
  GetSink sink;
  sink.on_head = [&](const GetHead& head) -> Status {
    status = head.status;
    if (head.status != 200 && head.status != 204) {
      return Error("the update server answered HTTP " + std::to_string(head.status));
    }
    return ok();
  };
  sink.on_body = [&](std::string_view piece) -> Status {
    body.append(piece);
    return ok();
  };
  MLK_TRY(http_get(check_url_, settings_.check_limits, sink).context("checking for updates"));
  // A 204 means that there is no update, and there is no manifest to read.
  if (status == 204) return Json(nullptr);

  auto manifest = read_update_manifest(body);
  if (!manifest) return std::move(manifest).error().context("malformed update manifest").context("checking for updates");
  // An equal or older version is no update either. Build metadata is ignored, so 1.2.0+5 is not
  // offered to 1.2.0.
  if (compare_semver(manifest->semver, current_) <= 0) return Json(nullptr);

  std::int64_t rid = 0;
  {
    std::lock_guard lock(mu_);
    // Every offer gets a new rid, so two checks that find the same version leave two entries. An
    // entry is removed only after it has been installed.
    rid = next_rid_++;
    found_.emplace(rid, Found{manifest->version, manifest->url, manifest->signature});
  }
  Json out;
  out["rid"] = rid;
  out["currentVersion"] = settings_.current_version;
  out["version"] = manifest->version;
  out["date"] = manifest->pub_date ? Json(*manifest->pub_date) : Json(nullptr);
  out["body"] = manifest->notes ? Json(*manifest->notes) : Json(nullptr);
  out["rawJson"] = std::move(manifest->raw);
  return out;
}

Result<Json> Updater::download_and_install(std::int64_t rid, const UpdateChannel& channel) {
  Found update;
  {
    std::lock_guard lock(mu_);
    auto it = found_.find(rid);
    if (it == found_.end()) return Error("no update with rid " + std::to_string(rid) + "; check for updates again");
    if (it->second.installing) return Error("this update is already being installed");
    // Set under the same lock as the test above, so of two calls with one rid only the first goes
    // on. The copy lets install work without the lock.
    it->second.installing = true;
    update = it->second;
  }
  Status st = install(update, channel);
  std::lock_guard lock(mu_);
  if (!st) {
    // Lets the same rid be tried again. The entry still exists, because only the call that set the
    // flag can erase it.
    found_[rid].installing = false;
    return std::move(st).error();
  }
  found_.erase(rid);
  return Json(nullptr);
}

Status Updater::install(const Found& update, const UpdateChannel& channel) {
  auto staging = platform::StagingFile::create(settings_.program);
  if (!staging) return std::move(staging).error().context("downloading the update");
  platform::StagingFile& file = *staging;

  ProgressReporter progress(channel, settings_.progress_interval);
  GetSink sink;
  sink.on_head = [&](const GetHead& head) -> Status {
    // Stricter than the check, where 204 is also an answer: here only a 200 carries the new
    // program.
    if (head.status != 200) return Error("the server answered HTTP " + std::to_string(head.status));
    progress.started(head.content_length);
    return ok();
  };
  sink.on_body = [&](std::string_view piece) -> Status {
    // Written first, so progress counts only bytes that the staging file accepted.
    MLK_TRY(file.write(piece));
    progress.received(piece.size());
    return ok();
  };
  MLK_TRY(http_get(update.url, settings_.download_limits, sink).context("downloading the update"));
  // Marks the end of the download only; the signature check or the replacement can still fail
  // after it.
  progress.finished();

  std::uint64_t offset = 0;
  // Reads the staging file back from its start, so the signature is checked against what was
  // stored rather than what came over the network.
  auto read = [&](std::uint8_t* buffer, std::size_t max) -> Result<std::size_t> {
    MLK_TRY_ASSIGN(const std::size_t n, file.read_at(offset, buffer, max));
    offset += n;
    return n;
  };
  MLK_TRY(verify_minisign(key_, update.signature, file.size(), read).context("checking the update's signature"));
  // Must stay after the verification: each earlier return leaves the target as it was. Mode 0755
  // makes the new program executable for everyone and writable for its owner only.
  MLK_TRY(file.replace_target(0755).context("installing the update"));
  return ok();
}

}  // namespace mlk::update
