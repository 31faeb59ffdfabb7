#include "parse/html_document.h"

#include <dlfcn.h>

#include <cassert>  // the C library's declaration of __assert_fail, which is replaced below
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "parse/html_text_runs.h"
#include "util/text.h"

namespace mlk {

namespace {

// Why a parse was abandoned (the value handed to siglongjmp).
enum ParseFailure : int {
  kParsed = 0,
  kAssertionFailed = 1,
  kOutOfMemory = 2,
};

// Debian's gumbo is built with assertions on, and a few malformed inputs
// trip one (for example "<table><svg><select><title><select><tr>"): the
// failed assertion would abort the whole process. A crawled page must never
// do that, so each parse runs under a recovery point of its own thread, and
// __assert_fail (defined below; the program's definition comes before the C
// library's for gumbo and every other caller) jumps back to that point
// instead of aborting: the parse then fails for that page alone. The parse
// state lives in the document's arena, so nothing of it outlives the failed
// parse. An assertion outside a parse, and every other abort (the C
// library's own on a corrupt heap among them), ends the process as usual.
// The arena leaves the parse the same way when memory runs out.
//
// The point is set and cleared by RAII, so no way out of the parse can leave
// it pointing at a dead frame.
struct RecoveryPoint;
thread_local RecoveryPoint* t_parse_recovery = nullptr;

struct RecoveryPoint {
  RecoveryPoint() : previous(t_parse_recovery) { t_parse_recovery = this; }
  RecoveryPoint(const RecoveryPoint&) = delete;
  RecoveryPoint& operator=(const RecoveryPoint&) = delete;
  ~RecoveryPoint() { t_parse_recovery = previous; }

  sigjmp_buf jump;
  RecoveryPoint* previous;
};

[[noreturn]] void leave_parse(ParseFailure why) {
  // Only reached from inside gumbo, under a point set by parse_with_recovery.
  if (RecoveryPoint* point = t_parse_recovery) siglongjmp(point->jump, why);
  std::abort();
}

thread_local HtmlArenaHook t_arena_hook = nullptr;

// Bump allocator handed to gumbo. Gumbo's own free walks the tree
// recursively (a stack overflow on deeply nested input); with the arena the
// whole tree goes away with the arena's blocks, in one step. Gumbo cannot
// take a failed allocation, so allocate() never throws and gumbo_alloc leaves
// the parse when memory runs out.
// The head of each arena block; the memory handed out follows it.
struct alignas(std::max_align_t) Block {
  Block* next;
  std::size_t size;  // bytes after the head
  bool reusable;     // one of the arena's regular blocks (not one large request)
};

// Each thread keeps the regular blocks of the arenas that ended on it, up to
// kMaxBytes, for the next parse: parsing page after page then neither asks
// the C library for fresh memory nor faults in new pages each time.
class BlockCache {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{8} << 20;

  BlockCache() = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;
  ~BlockCache() {
    for (Block* b : blocks_) std::free(b);
  }

  // A kept block of exactly `size` bytes, or null.
  Block* take(std::size_t size) noexcept {
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      if (blocks_[i]->size != size) continue;
      Block* b = blocks_[i];
      blocks_[i] = blocks_.back();
      blocks_.pop_back();
      bytes_ -= size;
      return b;
    }
    return nullptr;
  }

  // False when the block is not kept (the caller frees it).
  bool keep(Block* block) noexcept {
    if (!block->reusable || bytes_ + block->size > kMaxBytes) return false;
    try {
      blocks_.push_back(block);
    } catch (...) {
      return false;
    }
    bytes_ += block->size;
    return true;
  }

 private:
  std::vector<Block*> blocks_;
  std::size_t bytes_ = 0;
};

thread_local BlockCache t_block_cache;

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() { release(); }

  // Drops everything handed out so far (the blocks go back to the thread's
  // cache); the arena can be used again.
  void release() noexcept {
    while (blocks_ != nullptr) {
      Block* next = blocks_->next;
      if (!t_block_cache.keep(blocks_)) std::free(blocks_);
      blocks_ = next;
    }
    cursor_ = nullptr;
    end_ = nullptr;
    next_block_ = kFirstBlock;
  }

  // Null when memory runs out.
  void* allocate(std::size_t size) noexcept {
    if (t_arena_hook != nullptr && !t_arena_hook(size)) return nullptr;
    if (size > kMaxRequest) return nullptr;
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (size == 0) size = kAlign;
    if (size > static_cast<std::size_t>(end_ - cursor_)) {
      if (size > next_block_ / 4) return new_block(size, /*make_current=*/false);
      if (new_block(next_block_, /*make_current=*/true) == nullptr) return nullptr;
      if (next_block_ < kMaxBlock) next_block_ *= 2;
    }
    void* p = cursor_;
    cursor_ += size;
    return p;
  }

  static void* gumbo_alloc(void* userdata, std::size_t size) {
    void* p = static_cast<Arena*>(userdata)->allocate(size);
    if (p == nullptr) leave_parse(kOutOfMemory);
    return p;
  }
  static void gumbo_free(void*, void*) {}
  // For work on the tree after the parse: null when memory runs out.
  static void* tree_alloc(void* userdata, std::size_t size) {
    return static_cast<Arena*>(userdata)->allocate(size);
  }

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kMaxBlock = std::size_t{4} << 20;
  static constexpr std::size_t kFirstBlock = std::size_t{64} << 10;

  static constexpr std::size_t kMaxRequest = SIZE_MAX / 2 - sizeof(Block);

  void* new_block(std::size_t size, bool make_current) noexcept {
    Block* block = make_current ? t_block_cache.take(size) : nullptr;
    if (block == nullptr) {
      void* raw = std::malloc(sizeof(Block) + size);
      if (raw == nullptr) return nullptr;
      block = static_cast<Block*>(raw);
      block->size = size;
      block->reusable = make_current;
    }
    void* raw = block;
    block->next = blocks_;
    blocks_ = block;
    char* data = static_cast<char*>(raw) + sizeof(Block);
    if (make_current) {
      cursor_ = data;
      end_ = data + size;
    }
    return data;
  }

  Block* blocks_ = nullptr;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_block_ = kFirstBlock;
};

// Runs gumbo; null when it failed (`failure` says why). No object with a
// destructor is created between the recovery point and the return.
GumboOutput* parse_with_recovery(const GumboOptions* options, const char* data, std::size_t size,
                                 ParseFailure& failure) {
  RecoveryPoint point;
  if (const int why = sigsetjmp(point.jump, 0); why != 0) {
    failure = static_cast<ParseFailure>(why);
    return nullptr;
  }
  failure = kParsed;
  return gumbo_parse_with_options(options, data, size);
}

}  // namespace

void set_html_arena_hook_for_testing(HtmlArenaHook hook) { t_arena_hook = hook; }

namespace {
thread_local bool t_text_stand_ins = true;
}  // namespace

void set_html_text_stand_ins_for_testing(bool on) { t_text_stand_ins = on; }

}  // namespace mlk

// Takes the place of the C library's function: gumbo, a shared library,
// calls it through its PLT, and the dynamic linker finds the executable's
// definition first. It lives in this file, next to HtmlDocument::parse, so
// that every program that parses HTML links it in from the static library.
// Outside a parse it hands over to the C library's function (message, then
// abort).
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept {
  if (mlk::t_parse_recovery != nullptr) mlk::leave_parse(mlk::kAssertionFailed);
  using AssertFail = void (*)(const char*, const char*, unsigned int, const char*);
  static const auto next = reinterpret_cast<AssertFail>(dlsym(RTLD_NEXT, "__assert_fail"));
  if (next != nullptr && next != &__assert_fail) next(assertion, file, line, function);
  std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, assertion);
  std::abort();
}

namespace mlk {

struct HtmlDocument::State {
  // The source must not move while the tree lives: nodes point into it.
  std::string text;
  // The text the parser read when it was not the source: the source with
  // its long text runs stood in for (html_text_runs.h). Nodes point into it.
  std::string parsed_text;
  Arena arena;
  GumboOutput* output = nullptr;
  HtmlScan scan;
};

HtmlDocument::HtmlDocument(std::unique_ptr<State> state) : state_(std::move(state)) {}
HtmlDocument::HtmlDocument(HtmlDocument&&) noexcept = default;
HtmlDocument& HtmlDocument::operator=(HtmlDocument&&) noexcept = default;
HtmlDocument::~HtmlDocument() = default;

Result<HtmlDocument> HtmlDocument::parse(std::string text) { return parse(std::move(text), HtmlLimits{}); }

Result<HtmlDocument> HtmlDocument::parse(std::string text, const HtmlLimits& limits) {
  if (text.size() > UINT32_MAX) return Error("HTML text longer than 4294967295 bytes");
  auto state = std::make_unique<State>();
  state->text = std::move(text);
  state->scan = scan_html_limits(state->text, limits);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::gumbo_alloc;
  options.deallocator = &Arena::gumbo_free;
  options.userdata = &state->arena;
  // Parse errors are not used; recording them copies the stack of open
  // elements for each one, which explodes on deep nesting.
  options.max_errors = 0;
  options.stop_on_first_error = false;
  ParseFailure failure = kParsed;
  // Long runs of plain text go through the parser as short stand-ins and
  // are put back into the tree afterwards; when that check fails, the
  // source itself is parsed.
  const std::string_view prefix(state->text.data(), state->scan.prefix);
  TextRunStandIns stand_ins;
  if (t_text_stand_ins && stand_in_text_runs(prefix, stand_ins)) {
    state->parsed_text = std::move(stand_ins.text);
    GumboOutput* output =
        parse_with_recovery(&options, state->parsed_text.data(), state->parsed_text.size(), failure);
    if (failure == kParsed && output != nullptr && output->document != nullptr &&
        restore_text_runs(output->document, prefix, stand_ins, &Arena::tree_alloc, &state->arena)) {
      state->output = output;
    } else {
      state->arena.release();
      state->parsed_text = std::string();
      failure = kParsed;
    }
  }
  if (state->output == nullptr) {
    state->output = parse_with_recovery(&options, state->text.data(), state->scan.prefix, failure);
  }
  if (failure == kOutOfMemory) return Error("the HTML parser ran out of memory on this page");
  if (failure != kParsed) return Error("the HTML parser failed on this page");
  if (state->output == nullptr || state->output->document == nullptr) {
    return Error("HTML parser returned no document");
  }
  return HtmlDocument(std::move(state));
}

const GumboNode* HtmlDocument::document() const { return state_->output->document; }
const GumboNode* HtmlDocument::root() const { return state_->output->root; }
bool HtmlDocument::quirks_mode() const {
  return state_->output->document->v.document.doc_type_quirks_mode == GUMBO_DOCTYPE_QUIRKS;
}
std::string_view HtmlDocument::text() const { return state_->text; }
bool HtmlDocument::truncated() const { return state_->scan.reason != HtmlTruncation::none; }
HtmlTruncation HtmlDocument::truncation() const { return state_->scan.reason; }
std::size_t HtmlDocument::parsed_size() const { return state_->scan.prefix; }

std::string_view element_source_name(const GumboNode* element) {
  if (!is_element(element)) return {};
  const GumboStringPiece& tag = element->v.element.original_tag;
  if (tag.data == nullptr || tag.length < 2 || tag.data[0] != '<') return {};
  std::string_view s(tag.data + 1, tag.length - 1);
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  std::size_t n = 0;
  while (n < s.size()) {
    char c = s[n];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>') break;
    ++n;
  }
  return s.substr(0, n);
}

std::string element_local_name(const GumboNode* element) {
  if (!is_element(element)) return {};
  const GumboElement& e = element->v.element;
  std::string_view source = element_source_name(element);
  if (e.tag_namespace == GUMBO_NAMESPACE_SVG && !source.empty()) {
    GumboStringPiece piece{source.data(), source.size()};
    if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) return adjusted;
  }
  if (e.tag != GUMBO_TAG_UNKNOWN && e.tag != GUMBO_TAG_LAST) return gumbo_normalized_tagname(e.tag);
  std::string name = ascii_lower(source);
  // The tokenizer turns U+0000 in a tag name into U+FFFD; the source keeps it.
  for (std::size_t i = name.find('\0'); i != std::string::npos; i = name.find('\0', i + 3)) {
    name.replace(i, 1, "\xEF\xBF\xBD");
  }
  return name;
}

std::optional<std::string_view> element_attribute(const GumboNode* element, std::string_view name) {
  if (!is_element(element)) return std::nullopt;
  const GumboVector& attrs = element->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (attr->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && name == attr->name) return std::string_view(attr->value);
  }
  return std::nullopt;
}

namespace {

// The code points the parser's input stage replaces with U+FFFD (besides
// ill-formed UTF-8): gumbo's list of characters the standard calls parse
// errors in the input stream.
bool replaced_by_parser(char32_t cp) {
  return (cp >= 0x01 && cp <= 0x08) || cp == 0x0B || (cp >= 0x0E && cp <= 0x1F) || (cp >= 0x7F && cp <= 0x9F) ||
         (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// Stand-ins for the replaced characters: code points the parser keeps and
// that end a character reference the way the controls do (not alphanumeric,
// not "=", ";" or "#"). Latin-1 first, where the C library's character
// classes are defined, then the private use area. A stand-in must be in
// neither the source nor the decoded value (a character reference can give
// one).
constexpr char32_t kStandInRanges[][2] = {{0xA1, 0xFF}, {0xE000, 0xF8FF}};

// The first stand-in found in neither text.
std::optional<char32_t> pick_stand_in(std::string_view raw, std::string_view decoded) {
  std::vector<bool> used;
  for (const auto& range : kStandInRanges) used.resize(used.size() + (range[1] - range[0] + 1));
  auto slot = [](char32_t cp) -> std::optional<std::size_t> {
    std::size_t base = 0;
    for (const auto& range : kStandInRanges) {
      if (cp >= range[0] && cp <= range[1]) return base + (cp - range[0]);
      base += range[1] - range[0] + 1;
    }
    return std::nullopt;
  };
  for (std::string_view text : {raw, decoded}) {
    for (std::size_t i = 0; i < text.size();) {
      std::size_t length = 1;
      const char32_t cp = decode_utf8_at(text, i, length);
      if (auto k = slot(cp)) used[*k] = true;
      i += length;
    }
  }
  std::size_t base = 0;
  for (const auto& range : kStandInRanges) {
    for (char32_t cp = range[0]; cp <= range[1]; ++cp) {
      if (!used[base + (cp - range[0])]) return cp;
    }
    base += range[1] - range[0] + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> element_attribute_as_written(const GumboNode* element, std::string_view name,
                                                             std::string& storage) {
  if (!is_element(element)) return std::nullopt;
  const GumboAttribute* attr = nullptr;
  const GumboVector& attrs = element->v.element.attributes;
  for (unsigned i = 0; i < attrs.length && attr == nullptr; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && name == a->name) attr = a;
  }
  if (attr == nullptr) return std::nullopt;
  const std::string_view value = attr->value;
  if (value.find("\xEF\xBF\xBD") == std::string_view::npos || attr->original_value.data == nullptr) return value;

  // The source of the value (with its quotes, if any) again through the
  // parser, each replaced character swapped for a stand-in it keeps; then
  // the stand-ins swapped back. Tokenizing a value depends on nothing
  // outside it, and a character reference cannot span a control, so this
  // gives the value the parser would have given had it kept them.
  const std::string_view raw(attr->original_value.data, attr->original_value.length);
  std::u32string replaced;
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t length = 1;
    const char32_t cp = decode_utf8_at(raw, i, length);
    if (replaced_by_parser(cp)) replaced += cp;
    i += length;
  }
  if (replaced.empty()) return value;
  const std::optional<char32_t> stand_in = pick_stand_in(raw, value);
  if (!stand_in) return value;

  std::string source = "<a x=";
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t length = 1;
    const char32_t cp = decode_utf8_at(raw, i, length);
    if (replaced_by_parser(cp)) {
      append_utf8(source, *stand_in);
    } else {
      source.append(raw.substr(i, length));
    }
    i += length;
  }
  source += '>';
  Result<HtmlDocument> doc = HtmlDocument::parse(std::move(source));
  if (!doc) return value;
  const GumboNode* anchor = nullptr;
  walk_descendants(doc->document(), [&](const GumboNode* node) {
    if (anchor == nullptr && is_element(node) && node->v.element.tag == GUMBO_TAG_A) anchor = node;
    return anchor == nullptr;
  });
  const std::optional<std::string_view> again = element_attribute(anchor, "x");
  if (!again) return value;

  std::string stand_in_text;
  append_utf8(stand_in_text, *stand_in);
  std::string rebuilt;
  rebuilt.reserve(again->size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < again->size();) {
    const std::size_t at = again->find(stand_in_text, i);
    if (at == std::string_view::npos || next == replaced.size()) {
      rebuilt.append(again->substr(i));
      break;
    }
    rebuilt.append(again->substr(i, at - i));
    append_utf8(rebuilt, replaced[next++]);
    i = at + stand_in_text.size();
  }
  if (next != replaced.size() || rebuilt.find(stand_in_text) != std::string::npos) return value;
  storage = std::move(rebuilt);
  return std::string_view(storage);
}

}  // namespace mlk
