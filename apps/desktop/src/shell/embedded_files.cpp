/*
 * Finds, unpacks and types the front-end files built into the program. A request path is decoded
 * and turned into a few candidate names; each becomes a normalised key, looked up in a hash table
 * whose entries are Brotli streams. The first candidate that unpacks is served, with its type
 * taken from the content first and the name second. Failures come back as an empty optional, which
 * sends the lookup on to the next candidate.
 */
#include "shell/embedded_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "util/text.h"

namespace mlk::desktop_lib {

namespace {

// Size of both the input slices and the output buffer when unpacking.
constexpr std::size_t kPiece = 4096;

// A '%' without two hex digits after it stays as it is: "a%20b" gives "a b", "50%" stays "50%".
// UTF-8 is decoded after all bytes are joined, since one character may span several escapes.
std::string percent_decode_lossy(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex_digit_value(path[i + 1]) >= 0 &&
        hex_digit_value(path[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_digit_value(path[i + 1]) * 16 + hex_digit_value(path[i + 2])));
      i += 2;
    } else {
      bytes.push_back(path[i]);
    }
  }
  return decode_utf8_lossy(bytes);
}

// "/" + the name's parts ("/" and "\\" both separate them; empty parts are
// no parts) joined by "/".
std::string key_of(std::string_view name) {
  // "a//b\\c" and "/a/b/c/" both give "/a/b/c". A ".." is kept as an ordinary part, because keys
  // are compared as text and no folder is walked.
  std::string key;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    if (end > start) {
      key.push_back('/');
      key.append(name.substr(start, end - start));
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

// Extensions are lower case with their dot, to match the lowered text they are compared with.
struct TypeByExtension {
  std::string_view extension;
  std::string_view type;
};

// The types a Vite build writes, and a few more a front end may carry.
constexpr std::array<TypeByExtension, 19> kTypes = {{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain"},
    {".wasm", "application/wasm"},
}};

}  // namespace

// Unpacks one whole stream, or returns nothing if it is damaged, cut short or followed by extra
// bytes. Input goes in by slices: 5000 stored bytes are fed as 4096 and then 904. Empty input is
// no valid stream and also gives nothing.
std::optional<std::string> brotli_decompress(std::string_view stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  std::array<std::uint8_t, kPiece> piece;
  std::size_t offset = 0;
  for (;;) {
    const std::size_t in_len = std::min(kPiece, stored.size() - offset);
    std::size_t available_in = in_len;
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(stored.data() + offset);
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // One input slice can unpack to far more than one buffer, so the decoder is called again with
    // an emptied buffer until it stops asking for room.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      std::size_t available_out = piece.size();
      std::uint8_t* next_out = piece.data();
      r = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(piece.data()), piece.size() - available_out);
      // Asking for input while some is left would break the slice accounting, so it counts as an
      // error.
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && available_in > 0) r = BROTLI_DECODER_RESULT_ERROR;
    }
    // Advances by what was consumed, not by the slice length, so that bytes after the stream's end
    // show up in the check below.
    offset += in_len - available_in;
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream: not what was stored.
        if (offset != stored.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (offset == stored.size()) return std::nullopt;  // the stream ends early
        break;
      default:
        return std::nullopt;
    }
  }
}

// Hashes the key to a bucket, whose displacement then picks the slot, so one lookup touches one
// entry.
std::optional<std::string> EmbeddedFiles::get(std::string_view key) const {
  const std::size_t n = table_->entries.size();
  // Keeps the modulo below from dividing by zero.
  if (n == 0 || table_->displacements.empty()) return std::nullopt;
  const EmbeddedKeyHash h = embedded_key_hash(key, table_->seed);
  const EmbeddedDisplacement d = table_->displacements[h.bucket % table_->displacements.size()];
  const EmbeddedEntry& entry = table_->entries[embedded_slot(h, d, n)];
  // A key that is not in the table still lands on some slot, so the stored key decides.
  if (entry.key != key) return std::nullopt;
  return brotli_decompress(entry.stored);
}

// The same list for whatever key is asked.
std::vector<std::string_view> EmbeddedFiles::script_hashes(std::string_view) const {
  return {table_->script_hashes.begin(), table_->script_hashes.end()};
}

// Signatures in the content win over the extension, so a PNG named "a.jpg" is image/png.
std::string_view embedded_content_type(std::string_view name, std::string_view content) {
  if (content.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (content.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (content.starts_with("GIF87a") || content.starts_with("GIF89a")) return "image/gif";
  if (content.size() >= 12 && content.starts_with("RIFF") && content.substr(8, 4) == "WEBP") return "image/webp";
  // The length is given because the literal starts with a NUL and would otherwise be read as
  // empty.
  if (content.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
  const std::size_t slash = name.find_last_of("/\\");
  // Cutting the folders off first keeps their dots out: "v1.2/readme" has no extension and ends as
  // application/octet-stream.
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string ext = ascii_lower(base.substr(dot));
    for (const TypeByExtension& t : kTypes) {
      if (t.extension == ext) return t.type;
    }
  }
  return "application/octet-stream";
}

// An exact match: a type with a charset parameter would not count as HTML, so the table holds bare
// types.
bool is_html_type(std::string_view content_type) { return content_type == "text/html"; }

std::optional<ServedFile> resolve_request(const EmbeddedFiles& files, std::string_view path) {
  // Takes off one trailing slash, so "/" becomes empty and means index.html, and "/docs/" is
  // looked up like "/docs".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const std::string decoded = percent_decode_lossy(path);
  std::string_view name = decoded;
  if (name.empty()) {
    name = "index.html";
  } else if (name.front() == '/') {
    name.remove_prefix(1);
  }
  const std::string base(name);
  // For "/docs" the order is docs, docs.html, docs/index.html, index.html. The last lets a
  // front-end route without a file get the start page, so a missing script also gets HTML rather
  // than nothing.
  const std::string candidates[] = {base, std::string(base).append(".html"), std::string(base).append("/index.html"),
                                    "index.html"};
  for (const std::string& candidate : candidates) {
    std::string key = key_of(candidate);
    if (auto content = files.get(key)) {
      // Typed by the candidate that matched, not by the request: "/docs" served from docs.html is
      // text/html.
      std::string type(embedded_content_type(candidate, *content));
      return ServedFile{std::move(key), std::move(type), std::move(*content)};
    }
  }
  // Reached when even index.html is absent or does not unpack.
  return std::nullopt;
}

}  // namespace mlk::desktop_lib
