#include "parse/html_document.h"

#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "util/text.h"

namespace mlk {

namespace {

// Bump allocator handed to gumbo. Gumbo's own free walks the tree
// recursively (a stack overflow on deeply nested input); with the arena the
// whole tree goes away with the arena's blocks, in one step.
class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() {
    for (void* block : blocks_) std::free(block);
  }

  void* allocate(std::size_t size) {
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (size == 0) size = kAlign;
    if (size > static_cast<std::size_t>(end_ - cursor_)) {
      if (size > next_block_ / 4) return new_block(size, /*make_current=*/false);
      new_block(next_block_, /*make_current=*/true);
      if (next_block_ < kMaxBlock) next_block_ *= 2;
    }
    void* p = cursor_;
    cursor_ += size;
    return p;
  }

  static void* gumbo_alloc(void* userdata, std::size_t size) {
    return static_cast<Arena*>(userdata)->allocate(size);
  }
  static void gumbo_free(void*, void*) {}

 private:
  static constexpr std::size_t kAlign = alignof(std::max_align_t);
  static constexpr std::size_t kMaxBlock = std::size_t{4} << 20;

  void* new_block(std::size_t size, bool make_current) {
    void* block = std::malloc(size);
    // Gumbo cannot report a failed allocation; running out of memory here is
    // fatal, as it is for operator new.
    if (block == nullptr) std::abort();
    blocks_.push_back(block);
    if (make_current) {
      cursor_ = static_cast<char*>(block);
      end_ = cursor_ + size;
    }
    return block;
  }

  std::vector<void*> blocks_;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_block_ = std::size_t{64} << 10;
};

// Debian's gumbo is built with assertions on, and a few malformed inputs
// trip one (for example "<table><svg><select><title><select><tr>"): the
// failed assertion aborts the whole process. A crawled page must never do
// that, so each parse runs under a recovery point of its own thread: a
// SIGABRT raised on that thread while gumbo runs jumps back to the parse,
// which then fails for that page alone. The parse state lives in the
// document's arena, so nothing of it outlives the failed parse. Any other
// SIGABRT goes to the action that was installed before ours.
thread_local sigjmp_buf* t_parse_recovery = nullptr;
struct sigaction g_previous_abort_action;

extern "C" void on_abort_signal(int signal_number) {
  if (sigjmp_buf* recovery = t_parse_recovery) {
    t_parse_recovery = nullptr;
    siglongjmp(*recovery, 1);
  }
  // Not raised inside a parse: restore the earlier action and raise again;
  // the signal is blocked while this handler runs, so it is delivered to
  // that action as soon as the handler returns.
  sigaction(SIGABRT, &g_previous_abort_action, nullptr);
  raise(signal_number);
}

void install_abort_recovery() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = &on_abort_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGABRT, &action, &g_previous_abort_action);
  });
}

// Runs gumbo; null when the parser aborted on an internal assertion. No
// object with a destructor lives between the recovery point and gumbo.
GumboOutput* parse_with_recovery(const GumboOptions* options, const char* data, std::size_t size) {
  install_abort_recovery();
  sigjmp_buf recovery;
  if (sigsetjmp(recovery, 1) != 0) return nullptr;
  t_parse_recovery = &recovery;
  GumboOutput* output = gumbo_parse_with_options(options, data, size);
  t_parse_recovery = nullptr;
  return output;
}

}  // namespace

struct HtmlDocument::State {
  // The source must not move while the tree lives: nodes point into it.
  std::string text;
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
  state->output = parse_with_recovery(&options, state->text.data(), state->scan.prefix);
  if (state->output == nullptr) return Error("the HTML parser failed on this page");
  if (state->output->document == nullptr) return Error("HTML parser returned no document");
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

}  // namespace mlk
