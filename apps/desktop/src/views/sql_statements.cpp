#include "views/sql_statements.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace mlk::desktop_lib {

namespace {

// Table and scalar functions that reach past the console's connection (see
// the header). Every table, table-macro and pragma function of DuckDB 1.5
// and its scalar functions were reviewed for this list; the file readers are
// not on it, as external access being off refuses them with DuckDB's text.
constexpr std::array<std::string_view, 16> kRefusedFunctions = {
    "enable_logging", "disable_logging", "truncate_duckdb_logs", "enable_profiling", "disable_profiling",
    "checkpoint", "force_checkpoint", "enable_peg_parser", "disable_peg_parser", "query", "query_table",
    "json_execute_serialized_sql", "json_serialize_plan", "arrow_scan", "arrow_scan_dumb", "write_log"};

// PRAGMAs that DuckDB replaces with a query that reads.
constexpr std::array<std::string_view, 14> kReadingPragmas = {
    "table_info",    "show",          "show_tables",  "show_tables_expanded", "show_databases",
    "database_list", "database_size", "storage_info", "metadata_info",        "collations",
    "functions",     "version",       "platform",     "user_agent"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view lower_name) {
  return std::find(list.begin(), list.end(), lower_name) != list.end();
}

// The length of the Unicode space DuckDB reads as white space at `pos`, or 0.
std::size_t unicode_space_at(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned a = byte(pos);
  if (a == 0xC2 && byte(pos + 1) == 0xA0) return 2;                      // U+00A0
  if (a == 0xE2 && byte(pos + 1) == 0x80) {
    const unsigned c = byte(pos + 2);
    if ((c >= 0x80 && c <= 0x8B) || c == 0xAF) return 3;                 // U+2000..U+200B, U+202F
  }
  if (a == 0xE2 && byte(pos + 1) == 0x81 && (byte(pos + 2) == 0x9F || byte(pos + 2) == 0xA0)) return 3;
  if (a == 0xE3 && byte(pos + 1) == 0x80 && byte(pos + 2) == 0x80) return 3;  // U+3000
  if (a == 0xEF && byte(pos + 1) == 0xBB && byte(pos + 2) == 0xBF) return 3;  // U+FEFF
  return 0;
}

struct Token {
  enum class Kind { word, identifier, string, symbol, end } kind = Kind::end;
  std::size_t begin = 0;
  std::size_t end = 0;
};

bool word_start(char c) { return is_ascii_alpha(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool word_char(char c) { return word_start(c) || (c >= '0' && c <= '9') || c == '$'; }

// Words, strings, "identifiers", comments and single characters, as
// DuckDB's lexer cuts them; enough to find statement ends, leading keywords
// and function calls.
class SqlScanner {
 public:
  explicit SqlScanner(std::string_view text) : s_(text) {}

  Token next() {
    skip_space();
    Token t;
    t.begin = pos_;
    if (pos_ >= s_.size()) {
      t.end = pos_;
      return t;
    }
    const char c = s_[pos_];
    if (c == '\'') {
      quoted('\'', false);
      t.kind = Token::Kind::string;
    } else if (c == '"') {
      quoted('"', false);
      t.kind = Token::Kind::identifier;
    } else if (c == '$' && dollar_quote()) {
      t.kind = Token::Kind::string;
    } else if (word_start(c)) {
      while (pos_ < s_.size() && word_char(s_[pos_]) && unicode_space_at(s_, pos_) == 0) ++pos_;
      t.kind = Token::Kind::word;
      if (pos_ - t.begin == 1 && (c == 'e' || c == 'E') && pos_ < s_.size() && s_[pos_] == '\'') {
        quoted('\'', true);
        t.kind = Token::Kind::string;
      }
    } else if (c >= '0' && c <= '9') {
      while (pos_ < s_.size() && (word_char(s_[pos_]) || s_[pos_] == '.') && unicode_space_at(s_, pos_) == 0) {
        ++pos_;
      }
      t.kind = Token::Kind::symbol;
    } else {
      ++pos_;
      t.kind = Token::Kind::symbol;
    }
    t.end = pos_;
    return t;
  }

  bool is_symbol(const Token& t, char c) const { return t.kind == Token::Kind::symbol && s_[t.begin] == c; }

  // The name a word or "identifier" stands for, in lower case ("" for other
  // tokens); DuckDB matches function names in any case.
  std::string name(const Token& t) const {
    if (t.kind == Token::Kind::word) return ascii_lower(s_.substr(t.begin, t.end - t.begin));
    if (t.kind != Token::Kind::identifier) return {};
    std::string out;
    const std::size_t last = t.end > t.begin + 1 && s_[t.end - 1] == '"' ? t.end - 1 : t.end;
    for (std::size_t i = t.begin + 1; i < last; ++i) {
      out.push_back(ascii_lower_char(s_[i]));
      if (s_[i] == '"') ++i;  // a doubled quote stands for one
    }
    return out;
  }

 private:
  void skip_space() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (const std::size_t n = unicode_space_at(s_, pos_); n > 0) {
        pos_ += n;
      } else if (s_.substr(pos_, 2) == "--") {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else if (s_.substr(pos_, 2) == "/*") {
        std::size_t depth = 0;
        while (pos_ < s_.size()) {
          if (s_.substr(pos_, 2) == "/*") {
            ++depth;
            pos_ += 2;
          } else if (s_.substr(pos_, 2) == "*/") {
            pos_ += 2;
            if (--depth == 0) break;
          } else {
            ++pos_;
          }
        }
      } else {
        return;
      }
    }
  }

  // From the opening quote at pos_ to just past the closing one (a doubled
  // quote stays inside; with backslashes, a backslash escapes what follows).
  void quoted(char q, bool backslashes) {
    ++pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (backslashes && c == '\\') {
        if (pos_ < s_.size()) ++pos_;
      } else if (c == q) {
        if (pos_ < s_.size() && s_[pos_] == q) {
          ++pos_;
        } else {
          return;
        }
      }
    }
  }

  // $tag$ ... $tag$ (the tag may be empty); false, and nothing consumed, when
  // the $ at pos_ does not open one ($1 is a parameter).
  bool dollar_quote() {
    std::size_t i = pos_ + 1;
    if (i < s_.size() && word_start(s_[i])) {
      while (i < s_.size() && word_char(s_[i]) && s_[i] != '$') ++i;
    }
    if (i >= s_.size() || s_[i] != '$') return false;
    const std::string_view tag = s_.substr(pos_, i + 1 - pos_);
    const std::size_t close = s_.find(tag, i + 1);
    pos_ = close == std::string_view::npos ? s_.size() : close + tag.size();
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Past a parenthesised list at `t` (an opening parenthesis), to the token
// after its closing one.
Token skip_parenthesised(SqlScanner& scan, Token t) {
  for (int depth = 1; depth > 0 && t.kind != Token::Kind::end;) {
    t = scan.next();
    if (scan.is_symbol(t, '(')) ++depth;
    if (scan.is_symbol(t, ')')) --depth;
  }
  return scan.next();
}

// Whether the rest of the statement has the word `word` outside every
// parenthesis.
bool has_top_level_word(SqlScanner& scan, std::string_view word) {
  int depth = 0;
  for (Token t = scan.next(); t.kind != Token::Kind::end; t = scan.next()) {
    if (scan.is_symbol(t, '(')) ++depth;
    if (scan.is_symbol(t, ')') && depth > 0) --depth;
    if (depth == 0 && t.kind == Token::Kind::word && scan.name(t) == word) return true;
  }
  return false;
}

// The refusals of one statement's text.
Status admit_statement(std::string_view text) {
  SqlScanner scan(text);
  // The statement's keyword, past EXPLAIN [ANALYZE] [(options)] and
  // PREPARE name [(types)] AS, which run or keep the statement they lead.
  Token t = scan.next();
  for (;;) {
    if (t.kind != Token::Kind::word) break;
    const std::string lead = scan.name(t);
    if (lead == "explain") {
      t = scan.next();
      if (t.kind == Token::Kind::word && scan.name(t) == "analyze") t = scan.next();
      if (scan.is_symbol(t, '(')) t = skip_parenthesised(scan, t);
    } else if (lead == "prepare") {
      scan.next();  // the name
      t = scan.next();
      if (scan.is_symbol(t, '(')) t = skip_parenthesised(scan, t);
      if (t.kind == Token::Kind::word && scan.name(t) == "as") t = scan.next();
    } else {
      break;
    }
  }
  if (t.kind == Token::Kind::word) {
    const std::string keyword = scan.name(t);
    if (keyword == "checkpoint") return Error(std::string(kSqlCheckpointRefusedMessage));
    if (keyword == "force") {
      const Token second = scan.next();
      if (second.kind == Token::Kind::word && scan.name(second) == "checkpoint") {
        return Error(std::string(kSqlCheckpointRefusedMessage));
      }
    }
    if (keyword == "pragma" && !listed(kReadingPragmas, scan.name(scan.next()))) {
      return Error(std::string(kSqlPragmaRefusedMessage));
    }
    // Whatever the target, the crawl's own file among them.
    if (keyword == "copy" && has_top_level_word(scan, "to")) {
      return Error(std::string(kSqlFileWriteRefusedMessage) + "COPY ... TO" + std::string(kSqlFileWriteRefusedEnd));
    }
    if (keyword == "export") {
      const Token second = scan.next();
      if (second.kind == Token::Kind::word && scan.name(second) == "database") {
        return Error(std::string(kSqlFileWriteRefusedMessage) + "EXPORT DATABASE" +
                     std::string(kSqlFileWriteRefusedEnd));
      }
    }
  }
  // Every call of a refused function, anywhere in the statement.
  SqlScanner calls(text);
  std::string previous;
  for (Token c = calls.next(); c.kind != Token::Kind::end; c = calls.next()) {
    if (calls.is_symbol(c, '(') && listed(kRefusedFunctions, previous)) {
      return Error(std::string(kSqlFunctionRefusedMessage) + previous);
    }
    previous = calls.name(c);
  }
  return ok();
}

}  // namespace

std::string_view trim_sql(std::string_view sql) {
  std::string_view t = trim_white_space(sql);
  while (!t.empty() && t.back() == ';') t.remove_suffix(1);
  return t;
}

std::vector<std::string_view> split_statements(std::string_view sql) {
  std::vector<std::string_view> parts;
  SqlScanner scan(sql);
  std::size_t start = 0;
  bool any = false;
  for (;;) {
    const Token t = scan.next();
    if (t.kind == Token::Kind::end || scan.is_symbol(t, ';')) {
      if (any) parts.push_back(sql.substr(start, t.begin - start));
      if (t.kind == Token::Kind::end) return parts;
      start = t.end;
      any = false;
    } else {
      any = true;
    }
  }
}

Status admit_sql_text(std::string_view sql) {
  for (std::string_view part : split_statements(sql)) MLK_TRY(admit_statement(part));
  return ok();
}

bool is_refused_sql_function(std::string_view name) { return listed(kRefusedFunctions, ascii_lower(name)); }

}  // namespace mlk::desktop_lib
