// embed_files --dir DIR --function NAME --output FILE.cpp
//
// Compiles every regular file below DIR into a C++ source that defines
// `const EmbeddedTable& NAME()` in mlk::desktop_lib (shell/embedded_files.h):
// each file Brotli-compressed (quality 11) under the key "/" + its path
// relative to DIR with "/" between the parts, the perfect hash of
// shell/embedded_hash.h over the keys, and one 'sha256-…' hash source per
// script file (.js, .mjs) in key order. The output is rewritten only when its
// content changes. Symbolic links and other non-regular entries are refused,
// so nothing outside DIR is ever embedded. Exit 0, or 1 with one line on
// standard error.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/embedded_hash.h"

namespace {

namespace fs = std::filesystem;
using mlk::desktop_lib::EmbeddedDisplacement;
using mlk::desktop_lib::embedded_key_hash;
using mlk::desktop_lib::embedded_slot;

struct File {
  std::string key;
  std::string content;
  std::string stored;
};

struct Layout {
  std::uint64_t seed = 0;
  std::vector<EmbeddedDisplacement> displacements;
  std::vector<std::size_t> slot_of_file;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "embed_files: %s\n", message.c_str());
  std::exit(1);
}

std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

std::string compress(const std::string& content) {
  std::size_t size = BrotliEncoderMaxCompressedSize(content.size());
  if (size == 0) size = content.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                             reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("Brotli cannot compress a file");
  }
  out.resize(size);
  return out;
}

std::string script_hash(const std::string& content) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(content.data()), content.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::vector<File> read_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fail(dir.string() + " is not a folder");
  std::vector<File> files;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) fail("reading " + dir.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) fail("reading " + dir.string() + ": " + ec.message());
    const fs::directory_entry& e = *it;
    if (e.is_symlink()) fail(e.path().string() + " is a symbolic link");
    if (e.is_directory()) continue;
    if (!e.is_regular_file()) fail(e.path().string() + " is not a regular file");
    std::string key;
    for (const fs::path& part : fs::relative(e.path(), dir)) {
      key.push_back('/');
      key.append(part.string());
    }
    auto content = read_bytes(e.path());
    if (!content) fail("cannot read " + e.path().string());
    files.push_back({key, std::move(*content), {}});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  return files;
}

// Hash and displace: buckets of about five keys, the largest placed first,
// each with the first displacement pair that puts all its keys in free slots.
std::optional<Layout> try_layout(const std::vector<File>& files, std::uint64_t seed) {
  const std::size_t n = files.size();
  Layout layout;
  layout.seed = seed;
  layout.displacements.assign((n + 4) / 5, {});
  layout.slot_of_file.assign(n, 0);
  std::vector<std::vector<std::size_t>> buckets(layout.displacements.size());
  for (std::size_t i = 0; i < n; ++i) {
    buckets[embedded_key_hash(files[i].key, seed).bucket % buckets.size()].push_back(i);
  }
  std::vector<std::size_t> order(buckets.size());
  for (std::size_t b = 0; b < order.size(); ++b) order[b] = b;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
  std::vector<bool> taken(n, false);
  for (std::size_t b : order) {
    if (buckets[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        std::vector<std::size_t> slots;
        bool fits = true;
        for (std::size_t i : buckets[b]) {
          const std::size_t s = embedded_slot(embedded_key_hash(files[i].key, seed), {d1, d2}, n);
          if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
            fits = false;
            break;
          }
          slots.push_back(s);
        }
        if (!fits) continue;
        for (std::size_t k = 0; k < slots.size(); ++k) {
          taken[slots[k]] = true;
          layout.slot_of_file[buckets[b][k]] = slots[k];
        }
        layout.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

Layout find_layout(const std::vector<File>& files) {
  for (std::uint64_t seed = 0x6d61727277; seed < 0x6d61727277 + 1000; ++seed) {
    if (auto layout = try_layout(files, seed)) return *layout;
  }
  fail("no perfect hash found for the keys");
}

// Every byte as \xHH (so no escape can swallow the next byte), 32 per line.
std::string literal(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 32 == 0) out += "\"\n    \"";
    const auto c = static_cast<unsigned char>(bytes[i]);
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  out += "\"";
  return out;
}

bool is_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string generate(const std::vector<File>& files, const Layout& layout, const std::string& function,
                     const fs::path& dir) {
  std::ostringstream out;
  out << "// Generated by embed_files from " << dir.filename().string() << ". Do not edit.\n"
      << "#include <array>\n#include <string_view>\n\n#include \"shell/embedded_files.h\"\n\n"
      << "namespace mlk::desktop_lib {\n\nnamespace {\n\n";
  std::vector<const File*> by_slot(files.size(), nullptr);
  for (std::size_t i = 0; i < files.size(); ++i) by_slot[layout.slot_of_file[i]] = &files[i];
  for (std::size_t s = 0; s < by_slot.size(); ++s) {
    out << "// " << by_slot[s]->key << ": " << by_slot[s]->content.size() << " bytes\n"
        << "constexpr std::string_view kStored" << s << "(\n    " << literal(by_slot[s]->stored) << ",\n    "
        << by_slot[s]->stored.size() << ");\n";
  }
  out << "\nconstexpr std::array<EmbeddedEntry, " << files.size() << "> kEntries = {{\n";
  for (std::size_t s = 0; s < by_slot.size(); ++s) {
    out << "    {std::string_view(" << literal(by_slot[s]->key) << ", " << by_slot[s]->key.size() << "), kStored" << s
        << "},\n";
  }
  out << "}};\n\nconstexpr std::array<EmbeddedDisplacement, " << layout.displacements.size()
      << "> kDisplacements = {{\n";
  for (const EmbeddedDisplacement& d : layout.displacements) out << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  std::vector<std::string> hashes;
  for (const File& f : files) {
    const fs::path ext = fs::path(f.key).extension();
    if (ext == ".js" || ext == ".mjs") hashes.push_back(script_hash(f.content));
  }
  out << "}};\n\nconstexpr std::array<std::string_view, " << hashes.size() << "> kScriptHashes = {{\n";
  for (const std::string& h : hashes) out << "    " << literal(h) << ",\n";
  out << "}};\n\nconstexpr EmbeddedTable kTable{" << layout.seed << "ull, kDisplacements, kEntries, kScriptHashes};\n\n"
      << "}  // namespace\n\nconst EmbeddedTable& " << function << "() { return kTable; }\n\n"
      << "}  // namespace mlk::desktop_lib\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opts;
  for (int i = 1; i + 1 < argc; i += 2) opts[argv[i]] = argv[i + 1];
  if (argc != 7 || !opts.count("--dir") || !opts.count("--function") || !opts.count("--output")) {
    fail("usage: embed_files --dir DIR --function NAME --output FILE.cpp");
  }
  if (!is_identifier(opts["--function"])) fail("the function name must be a C++ identifier");
  if (sodium_init() < 0) fail("libsodium cannot be initialised");
  const fs::path dir = opts["--dir"];
  const fs::path output = opts["--output"];
  std::vector<File> files = read_folder(dir);
  for (File& f : files) f.stored = compress(f.content);
  const Layout layout = files.empty() ? Layout{} : find_layout(files);
  const std::string text = generate(files, layout, opts["--function"], dir);
  if (read_bytes(output) == text) return 0;
  const fs::path tmp = output.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, output, ec);
  if (ec) fail("cannot write " + output.string() + ": " + ec.message());
  return 0;
}
