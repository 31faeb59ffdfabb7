#include "analysis/rule_docs.h"

#include "util/text.h"

namespace mlk {

namespace {

// Walks a text line by line. A line ends at LF; one CR right before the LF
// belongs to the line end, not to the line. A last line without LF counts.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  // The next line's text, or none at the end. `start` is set to the offset
  // of the line's first byte, `next` to the offset just after its line end.
  std::optional<std::string_view> next(std::size_t* start = nullptr, std::size_t* next = nullptr) {
    if (pos_ >= text_.size()) return std::nullopt;
    const std::size_t begin = pos_;
    std::size_t end = text_.find('\n', begin);
    std::size_t after;
    if (end == std::string_view::npos) {
      end = text_.size();
      after = end;
    } else {
      after = end + 1;
    }
    std::size_t line_end = end;
    if (end < text_.size() && line_end > begin && text_[line_end - 1] == '\r') --line_end;
    pos_ = after;
    if (start) *start = begin;
    if (next) *next = after;
    return text_.substr(begin, line_end - begin);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

constexpr std::string_view kDelimiter = "---";
constexpr std::string_view kHeadingMark = "## ";

}  // namespace

std::optional<std::string> front_matter_value(std::string_view front_matter,
                                              std::string_view key) {
  LineReader lines(front_matter);
  while (auto line = lines.next()) {
    if (line->size() < key.size() + 2) continue;
    if (line->substr(0, key.size()) != key) continue;
    if (line->substr(key.size(), 2) != ": ") continue;
    return std::string(trim_white_space(line->substr(key.size() + 2)));
  }
  return std::nullopt;
}

std::optional<RuleDoc> parse_rule_document(std::string_view text) {
  LineReader lines(text);
  std::size_t front_start = 0;
  auto first = lines.next(nullptr, &front_start);
  if (!first || *first != kDelimiter) return std::nullopt;

  std::size_t front_end = 0;
  std::size_t body_start = 0;
  bool closed = false;
  while (auto line = lines.next(&front_end, &body_start)) {
    if (*line == kDelimiter) {
      closed = true;
      break;
    }
  }
  if (!closed) return std::nullopt;
  const std::string_view front_matter = text.substr(front_start, front_end - front_start);

  std::vector<RuleDocSection> sections;
  LineReader body(text.substr(body_start));
  while (auto line = body.next()) {
    if (line->size() >= kHeadingMark.size() && line->substr(0, kHeadingMark.size()) == kHeadingMark) {
      sections.push_back({std::string(trim_white_space(line->substr(kHeadingMark.size()))), {}});
    } else if (!sections.empty()) {
      sections.back().body.append(*line);
      sections.back().body.push_back('\n');
    }
  }
  for (auto& section : sections) section.body = std::string(trim_white_space(section.body));

  RuleDoc doc;
  std::string* const fields[] = {&doc.id, &doc.title, &doc.severity, &doc.category, &doc.summary};
  constexpr std::string_view keys[] = {"id", "title", "severity", "category", "summary"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    auto value = front_matter_value(front_matter, keys[i]);
    if (!value) return std::nullopt;
    *fields[i] = std::move(*value);
  }
  doc.sections = std::move(sections);
  return doc;
}

std::optional<RuleDoc> rule_document(std::string_view id) {
  for (const RuleDocEntry& entry : rule_document_table()) {
    if (entry.id == id) return parse_rule_document(entry.text);
  }
  return std::nullopt;
}

}  // namespace mlk
