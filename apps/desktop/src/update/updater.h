// The updater plug-in: asks the update service for a newer version of the
// program, then downloads, verifies and installs it.
//
// The service: a GET of the endpoint with "{{target}}", "{{arch}}" and
// "{{current_version}}" filled in. 204 means no update; 200 carries a JSON
// manifest {"version", "notes", "pub_date", "url", "signature"}: `version` a
// semantic version, `url` the new executable's address (https), `signature`
// the text of its minisign signature file, `notes` and `pub_date` texts (null
// or absent when there are none). Another status, a manifest that is not one
// JSON object with these members (no key twice), a version that is not
// semantic, a url that is not an allowed address or a signature that does not
// read fails the check; every error's outermost message is
// "checking for updates".
//
// check(): null when there is no update or its version is not newer than the
// running one (semantic precedence); otherwise {rid, currentVersion, version,
// date, body, rawJson}: `rid` the handle that download_and_install takes,
// `date` the pub_date, `body` the notes, `rawJson` the manifest object. Every
// update found keeps its rid for the updater's life (a later check that finds
// nothing does not drop it); an installed one is dropped.
//
// download_and_install(rid, channel): downloads the url into a staging file
// beside the program (".{name}.update-XXXXXX", mode 0600, close-on-exec) and
// sends into the channel, in order: {"event":"Started","data":
// {"contentLength": N or null}} once the answer's head has arrived,
// {"event":"Progress","data":{"chunkLength": N}} for the bytes received
// (coalesced: one message per `progress_interval` at most, the rest just
// before Finished; the lengths add up to the file's size) and
// {"event":"Finished"} when the download is complete. It then checks the
// signature against the trusted key, makes the file executable (0755), syncs
// it, renames it over the program and syncs the folder; it answers null. On
// any failure the staging file is removed and the program is untouched; the
// error's outermost message says which step failed ("downloading the update",
// "checking the update's signature", "installing the update") and the update
// can be tried again. An unknown rid fails with "no update with rid {rid};
// check for updates again"; a second call for an update being installed with
// "this update is already being installed".
//
// Both operations block the calling thread; they may run at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "update/http_get.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "util/error.h"

namespace mlk::update {

using Json = nlohmann::ordered_json;

// Receives the download's messages, on the thread that runs the download.
using UpdateChannel = std::function<void(const Json& message)>;

// The manifest: at most 1 MiB within a minute. The update: at most 512 MiB.
GetLimits default_check_limits();
GetLimits default_download_limits();

struct UpdaterSettings {
  // An address whose path holds the placeholders; https, or http to a
  // loopback host.
  std::string endpoint;
  // The trusted key: the base64 of a minisign public-key file.
  std::string pubkey;
  // The running program's version (semantic).
  std::string current_version;
  std::string target;
  std::string arch;
  // The executable an update replaces: the path recorded at start-up.
  std::filesystem::path program;

  GetLimits check_limits = default_check_limits();
  GetLimits download_limits = default_download_limits();
  std::chrono::milliseconds progress_interval{100};
};

// The update service's manifest (see the header comment).
struct UpdateManifest {
  std::string version;
  SemVer semver;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  MinisignSignature signature;
  Json raw;  // the manifest object as sent
};

// Reads a manifest; the error says which member is wrong.
Result<UpdateManifest> read_update_manifest(std::string_view text);

class Updater {
 public:
  // Fails on a key that does not read ("update public key: ..."), a current
  // version that is not semantic, or an endpoint that is not an allowed
  // address once its placeholders are filled.
  static Result<std::unique_ptr<Updater>> create(UpdaterSettings settings);

  Result<Json> check();
  Result<Json> download_and_install(std::int64_t rid, const UpdateChannel& channel);

  // The endpoint with its placeholders filled.
  const std::string& check_url() const { return check_url_; }

 private:
  struct Found {
    std::string version;
    std::string url;
    MinisignSignature signature;
    bool installing = false;
  };

  Updater(UpdaterSettings settings, MinisignKey key, SemVer current, std::string check_url);
  Status install(const Found& update, const UpdateChannel& channel);

  const UpdaterSettings settings_;
  const MinisignKey key_;
  const SemVer current_;
  const std::string check_url_;

  std::mutex mu_;
  std::map<std::int64_t, Found> found_;
  std::int64_t next_rid_ = 1;
};

}  // namespace mlk::update
