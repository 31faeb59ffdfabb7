// The rule documents: one explanatory text per issue rule, compiled into the
// library from rule_docs/<id>.md. A document is a front matter between two
// "---" lines (id, title, severity, category, summary, one "key: value" line
// each) followed by sections opened by "## " headings. Lines end with LF or
// CR LF alike. The documents are also where the rule categories come from.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mlk {

struct RuleDocSection {
  std::string heading;  // trimmed of white space
  std::string body;     // lines joined with LF, trimmed of white space at both ends

  friend bool operator==(const RuleDocSection&, const RuleDocSection&) = default;
};

struct RuleDoc {
  std::string id;
  std::string title;  // the document's own title, not the catalogue's
  std::string severity;
  std::string category;
  std::string summary;
  std::vector<RuleDocSection> sections;  // in document order

  friend bool operator==(const RuleDoc&, const RuleDoc&) = default;
};

// One stored document: the rule id and the document's bytes as written.
struct RuleDocEntry {
  std::string_view id;
  std::string_view text;
};

// The stored documents, one per rule, sorted by id in ascending byte order.
std::span<const RuleDocEntry> rule_document_table();

// The document of the rule with exactly this id, read with
// parse_rule_document; none for an unknown id or a malformed document.
std::optional<RuleDoc> rule_document(std::string_view id);

// Reads one document text. None when it does not open with a "---" line, has
// no closing "---" line, or lacks one of the five front-matter keys.
std::optional<RuleDoc> parse_rule_document(std::string_view text);

// The value of `key` in a front matter (the text between the two "---"
// lines): the rest of the first line that begins with the key and ": ",
// trimmed of white space (possibly empty). None when no line has that form.
std::optional<std::string> front_matter_value(std::string_view front_matter, std::string_view key);

}  // namespace mlk
