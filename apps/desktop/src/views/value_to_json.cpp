// value_to_json of crawl_db.h: one DuckDB value as JSON, and the debug
// rendering of the types JSON has no form for.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "util/text.h"
#include "views/crawl_db.h"

namespace mlk::desktop_lib {

namespace {

using Cell = QueryResult::Cell;

// Peels off decimal digits from the low end and inserts each at the front, so -45 goes "5", "45",
// "-45". Zero returns early because the loop would leave it as an empty string.
std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Negating in unsigned arithmetic keeps the smallest __int128 correct: its magnitude, 2^127,
  // does not fit the signed type.
  unsigned __int128 u = negative ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                                 : static_cast<unsigned __int128>(v);
  std::string digits;
  while (u > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) digits.insert(digits.begin(), '-');
  return digits;
}

// Kept apart from int128_text because values from 2^127 up would turn negative as a signed
// __int128.
std::string uint128_text(unsigned __int128 u) {
  if (u == 0) return "0";
  std::string digits;
  while (u > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return digits;
}

// Places the point by counting digits from the right, with the sign held back so that it is not
// counted. Unscaled -5 with scale 3 goes "5", "0005", "0.005", "-0.005".
std::string decimal_text(const DecimalValue& d) {
  std::string digits = int128_text(d.unscaled < 0 ? -d.unscaled : d.unscaled);
  if (d.scale > 0) {
    // Pads to scale + 1 digits, so at least one digit stands before the point: 123 with scale 3
    // becomes "0.123".
    if (digits.size() <= d.scale) digits.insert(0, d.scale - digits.size() + 1, '0');
    digits.insert(digits.size() - d.scale, 1, '.');
  }
  if (d.unscaled < 0) digits.insert(0, 1, '-');
  return digits;
}

// NaN and the infinities leave first, since their text has neither a point nor an exponent and
// would otherwise gain ".0". to_chars writes the shortest text that reads back as the same double.
std::string double_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof(buf), d);
  std::string out(buf, r.ptr);
  // A whole number keeps a fraction, so it reads as floating point.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string_view unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::second:
      return "Second";
    case TimeUnit::millisecond:
      return "Millisecond";
    case TimeUnit::microsecond:
      return "Microsecond";
    case TimeUnit::nanosecond:
      return "Nanosecond";
  }
  return "Microsecond";
}

// A text in double quotes, with quotes, backslashes and control characters
// escaped.
void append_quoted(std::string& out, std::string_view bytes) {
  std::string scratch;
  std::string_view text = bytes;
  if (!is_valid_utf8(text)) {
    scratch = decode_utf8_lossy(text);
    text = scratch;
  }
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: without it, bytes of multi-byte characters would
        // be negative and pass for control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The kind name of an integer type inside a list.
std::string_view integer_kind(int type_id) {
  switch (type_id) {
    case DUCKDB_TYPE_TINYINT:
      return "TinyInt";
    case DUCKDB_TYPE_SMALLINT:
      return "SmallInt";
    case DUCKDB_TYPE_INTEGER:
      return "Int";
    case DUCKDB_TYPE_BIGINT:
      return "BigInt";
    case DUCKDB_TYPE_HUGEINT:
      return "HugeInt";
    case DUCKDB_TYPE_UTINYINT:
      return "UTinyInt";
    case DUCKDB_TYPE_USMALLINT:
      return "USmallInt";
    case DUCKDB_TYPE_UINTEGER:
      return "UInt";
    case DUCKDB_TYPE_UBIGINT:
      return "UBigInt";
    default:
      return "Int";
  }
}

// Appends the rendering of a value that is not a list (or a NULL list).
void append_scalar(std::string& out, const Cell& cell) {
  auto kind = [&out](std::string_view name, const std::string& payload) {
    out += name;
    out += '(';
    out += payload;
    out += ')';
  };
  if (cell.is_null()) {
    out += "Null";
    return;
  }
  const int t = cell.type_id();
  if (auto b = cell.boolean()) return kind("Boolean", *b ? "true" : "false");
  if (auto i = cell.integer()) return kind(integer_kind(t), int128_text(*i));
  if (auto u = cell.uhugeint()) return kind("UHugeInt", uint128_text(*u));
  // The value is widened to double before it is rendered, so a FLOAT 0.1 reads
  // Float(0.10000000149011612).
  if (auto f = cell.floating()) return kind(t == DUCKDB_TYPE_FLOAT ? "Float" : "Double", double_text(*f));
  if (auto d = cell.decimal()) return kind("Decimal", decimal_text(*d));
  if (auto days = cell.date_days()) return kind("Date32", std::to_string(*days));
  // The raw count is written with its unit, with no calendar conversion: one second in
  // microseconds reads Timestamp(Microsecond, 1000000).
  if (auto ts = cell.timestamp()) {
    return kind("Timestamp", std::string(unit_name(ts->unit)) + ", " + std::to_string(ts->count));
  }
  if (auto tod = cell.time_of_day()) {
    return kind("Time64", std::string(unit_name(tod->unit)) + ", " + std::to_string(tod->count));
  }
  if (auto iv = cell.interval()) {
    // Multiplies in 128 bits because a 64-bit microsecond count can overflow when turned into
    // nanoseconds.
    out += "Interval { months: " + std::to_string(iv->months) + ", days: " + std::to_string(iv->days) +
           ", nanos: " + int128_text(static_cast<__int128>(iv->micros) * 1000) + " }";
    return;
  }
  if (auto label = cell.enum_label()) {
    out += "Enum(";
    append_quoted(out, *label);
    out += ')';
    return;
  }
  if (auto bytes = cell.bytes()) {
    if (t == DUCKDB_TYPE_VARCHAR) {
      out += "Text(";
      append_quoted(out, *bytes);
      out += ')';
      return;
    }
    out += "Blob([";
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      if (i > 0) out += ", ";
      // Going through unsigned char keeps a byte of 0xff at 255 instead of a sign-extended number.
      // With the separator a byte takes at most 5 characters, the figure scalar_bound uses.
      out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>((*bytes)[i])));
    }
    out += "])";
    return;
  }
  switch (t) {
    case DUCKDB_TYPE_STRUCT:
      return kind("Struct", cell.text());
    case DUCKDB_TYPE_MAP:
      return kind("Map", cell.text());
    case DUCKDB_TYPE_UNION:
      return kind("Union", cell.text());
    case DUCKDB_TYPE_LIST:
      return kind("List", cell.text());
    case DUCKDB_TYPE_ARRAY:
      return kind("Array", cell.text());
    case 40:
      return kind("Geometry", "<GEOMETRY>");
    default:
      out += cell.text();
  }
}

// A NULL list counts as a scalar, so it is rendered as Null and its elements are never asked for.
bool is_list(const Cell& cell) {
  return (cell.type_id() == DUCKDB_TYPE_LIST || cell.type_id() == DUCKDB_TYPE_ARRAY) && !cell.is_null();
}

// The debug rendering; lists are walked with an explicit stack, so nesting
// depth costs no call depth.
std::string debug_rendering(const Cell& top) {
  struct Open {
    Cell list;
    std::size_t size;
    std::size_t next;
  };
  std::string out;
  std::vector<Open> stack;
  // Writes a scalar at once, but for a list writes only the opening and pushes it; the loop below
  // adds the elements and the closing. A top value that is not a list leaves the stack empty, so
  // the loop does not run.
  auto enter = [&](const Cell& cell) {
    if (!is_list(cell)) {
      append_scalar(out, cell);
      return;
    }
    out += cell.type_id() == DUCKDB_TYPE_ARRAY ? "Array([" : "List([";
    stack.push_back(Open{cell, cell.list_size(), 0});
  };
  enter(top);
  while (!stack.empty()) {
    Open& open = stack.back();
    // An empty list is closed on its first visit, giving "List([])". A list holding [1] and NULL
    // gives "List([List([Int(1)]), Null])".
    if (open.next == open.size) {
      out += "])";
      stack.pop_back();
      continue;
    }
    if (open.next > 0) out += ", ";
    const Cell element = open.list.element(open.next++);
    enter(element);  // may grow the stack: `open` is not used after this
  }
  return out;
}

}  // namespace

// The NULL test must come first, because the cases below dereference the accessors' optionals
// without checking them.
Json value_to_json(const Cell& cell) {
  if (cell.is_null()) return nullptr;
  switch (cell.type_id()) {
    case DUCKDB_TYPE_BOOLEAN:
      return *cell.boolean();
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_BIGINT:
      return static_cast<std::int64_t>(*cell.integer());
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT:
    case DUCKDB_TYPE_UINTEGER:
    case DUCKDB_TYPE_UBIGINT:
      return static_cast<std::uint64_t>(*cell.integer());
    case DUCKDB_TYPE_HUGEINT: {
      const __int128 v = *cell.integer();
      // Only values in the signed 64-bit range stay JSON numbers; 9223372036854775808, one past
      // it, becomes a string of digits.
      if (v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max()) {
        return static_cast<std::int64_t>(v);
      }
      return int128_text(v);
    }
    case DUCKDB_TYPE_FLOAT:
    case DUCKDB_TYPE_DOUBLE: {
      const double d = *cell.floating();
      // JSON has no NaN or infinity, so at the top level these look the same as SQL NULL; inside a
      // list double_text still spells them out.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case DUCKDB_TYPE_VARCHAR: {
      const std::string_view text = *cell.bytes();
      if (is_valid_utf8(text)) return std::string(text);
      return decode_utf8_lossy(text);
    }
    default:
      // Everything else becomes a JSON string holding the rendering, scalars included: a DECIMAL
      // with unscaled 1250 and scale 2 arrives as "Decimal(12.50)".
      return debug_rendering(cell);
  }
}

}  // namespace mlk::desktop_lib
