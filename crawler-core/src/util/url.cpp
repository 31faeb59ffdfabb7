/*
 * Turns URL text into one normalised string in a forward pass and records component boundaries as
 * offsets into it, so the accessors slice views instead of parsing again. parse_url strips and
 * repairs the input, then runs a state machine that appends output as it reads and borrows the
 * leading parts of a base URL for relative input. A host goes through a helper that yields an IPv6
 * or IPv4 address, a domain passed through UTS 46 processing, or an opaque host. A closing step
 * sets the offsets of an absent query or fragment, which the path view depends on. Failures travel
 * as constant text until a public function wraps them in an Error.
 */
#include "util/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "util/text.h"

namespace mlk {

namespace {

// Scheme kinds. The special ones have a default port (file has none).
enum SchemeType : std::uint8_t {
  // Every scheme outside this list. For these the parser treats '\' as plain data, keeps the host
  // opaque and writes any port that is given.
  kNotSpecial = 0,
  kHttp,
  kHttps,
  kWs,
  kWss,
  kFtp,
  kFile,
};

// The comparison is case-sensitive, so the caller passes a scheme already in lower case and
// without its ':'. Switching on the length first leaves at most two string comparisons.
SchemeType scheme_type_of(std::string_view s) {
  switch (s.size()) {
    case 2:
      if (s == "ws") return kWs;
      break;
    case 3:
      if (s == "wss") return kWss;
      if (s == "ftp") return kFtp;
      break;
    case 4:
      if (s == "http") return kHttp;
      if (s == "file") return kFile;
      break;
    case 5:
      if (s == "https") return kHttps;
      break;
    default:
      break;
  }
  return kNotSpecial;
}

// The scheme's default port, or -1 when it has none.
int default_port(std::uint8_t type) {
  switch (type) {
    case kHttp:
    case kWs:
      return 80;
    case kHttps:
    case kWss:
      return 443;
    case kFtp:
      return 21;
    default:
      // -1 can't equal a parsed port, so the port state needs no separate case for schemes without
      // a default.
      return -1;
  }
}

// Percent-encode sets, one bit each, by byte. Bytes >= 0x80 (parts of
// non-ASCII code points) and C0 controls are in every set.
enum : std::uint8_t {
  kC0Set = 1,
  kFragmentSet = 2,
  kQuerySet = 4,
  kSpecialQuerySet = 8,
  kPathSet = 16,
  kUserinfoSet = 32,
  // Not an encode set: code points a host may not contain.
  kForbiddenHost = 64,
  // Checked on a domain after ToASCII. It adds '%', the remaining C0 controls and 0x7F to the
  // forbidden host characters.
  kForbiddenDomain = 128,
};

// Builds the byte table from nested conditions: the query set is contained in the special-query
// and path sets, and the path set in the userinfo set. For example '?' is in no set before the
// path set, so it gets 16 + 32, plus 64 + 128 for the two host bits, 240 in all. A space satisfies
// every condition except the C0 one and gets 254.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    std::uint8_t v = 0;
    const bool c0 = c < 0x20 || c > 0x7E;
    if (c0) v |= kC0Set;
    // The fragment set isn't part of that nesting: it has '`', which the query set lacks, and it
    // lacks '#', which no longer separates anything once a fragment has begun.
    const bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    if (fragment) v |= kFragmentSet;
    const bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    if (query) v |= kQuerySet;
    if (query || c == '\'') v |= kSpecialQuerySet;
    const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
    if (path) v |= kPathSet;
    if (path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
        (c >= '[' && c <= '^') || c == '|')
      v |= kUserinfoSet;
    const bool forbidden_host = c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' ||
                                c == '#' || c == '/' || c == ':' || c == '<' || c == '>' ||
                                c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' ||
                                c == '^' || c == '|';
    if (forbidden_host) v |= kForbiddenHost;
    if (forbidden_host || c < 0x20 || c == '%' || c == 0x7F) v |= kForbiddenDomain;
    t[c] = v;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kTable = make_table();

// The cast matters where char is signed: a byte of 0x80 or above would otherwise become a negative
// index. `set` may combine several bits; one match is enough.
inline bool in_set(char c, std::uint8_t set) {
  return (kTable[static_cast<unsigned char>(c)] & set) != 0;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

inline void append_percent_encoded(std::string& out, char c) {
  const auto b = static_cast<unsigned char>(c);
  const char enc[3] = {'%', kHexUpper[b >> 4], kHexUpper[b & 15]};
  out.append(enc, 3);
}

// Appends `s`, percent-encoding the bytes in `set`. Runs of plain bytes are
// appended in one step.
void append_encoded(std::string& out, std::string_view s, std::uint8_t set) {
  // '%' belongs to none of the encode sets, so escapes already in the input pass through and
  // aren't encoded twice: "a b%20" becomes "a%20b%20". Each round copies the plain run [i, j),
  // then encodes the byte at j.
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t j = i;
    while (j < n && !in_set(s[j], set)) ++j;
    out.append(s.data() + i, j - i);
    if (j == n) break;
    append_percent_encoded(out, s[j]);
    i = j + 1;
  }
}

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(char c) {
  // Setting bit 0x20 maps 'A'..'F' onto 'a'..'f', so one range test covers both cases.
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// Two code points: an ASCII alpha and ':' or '|'.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
// The form with ':' is what the path state stores, so this is the test to use on paths that are
// already serialised, such as a base's.
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// A drive letter followed by the end or by '/', '\', '?' or '#'.
bool starts_with_windows_drive_letter(std::string_view s) {
  // Looks at the unparsed rest of the input, where the letter may be followed by more text. "C|/x"
  // matches, while "C|x" doesn't, as there the two characters are just the start of a longer
  // segment.
  if (s.size() < 2 || !is_ascii_alpha(s[0]) || (s[1] != ':' && s[1] != '|')) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The escaped spellings "%2e" and "%2E" count as a dot too. The path state leaves '%' alone, so
// they arrive here as they were typed.
bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}
// The length decides which mix of plain and escaped dots is possible: 2 for "..", 4 for ".%2e" or
// "%2e.", and 6 for "%2e%2e".
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && is_single_dot(s.substr(1))) ||
             (s[3] == '.' && is_single_dot(s.substr(0, 3)));
    case 6:
      return is_single_dot(s.substr(0, 3)) && is_single_dot(s.substr(3));
    default:
      return false;
  }
}

// ----- IPv4 -----

// The IPv4 number parser. Returns false on failure; values above 2^32 are
// clamped (they fail later either way).
bool parse_ipv4_number(std::string_view s, std::uint64_t& value) {
  // An empty part fails, which rejects "1..2". The text "0x" is not empty at this point, so it
  // passes with the value 0.
  if (s.empty()) return false;
  unsigned radix = 10;
  // The prefix selects the radix: "0x10" is 16, "010" is 8 and "10" is 10. A lone "0" is too short
  // for the octal branch and is read as decimal.
  if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  value = 0;
  // The clamp is far above the largest address yet small enough that the next step, at most 2^40 *
  // 16 + 15, can't overflow 64 bits. Digits after the clamp are still checked for validity.
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 40;
  for (char c : s) {
    unsigned d;
    if (radix == 16) {
      if (!is_ascii_hex(c)) return false;
      d = static_cast<unsigned>(hex_digit_value(c));
    } else {
      if (!is_ascii_digit(c)) return false;
      d = static_cast<unsigned>(c - '0');
      if (d >= radix) return false;
    }
    value = value * radix + d;
    if (value > kClamp) value = kClamp;
  }
  return true;
}

// Decides whether a domain has to be read as an IPv4 address. One trailing dot is ignored, and
// then the last label alone counts, so "a.b.5" and "a.0x1" both qualify and will fail later as
// addresses.
bool ends_in_a_number(std::string_view s) {
  if (s.empty()) return false;
  if (s.back() == '.') s.remove_suffix(1);
  const std::size_t dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  // All-digit labels are accepted without parsing because the number parser refuses some of them:
  // "09" is invalid octal, yet a host ending in it must be treated as a bad address and not as a
  // name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  std::uint64_t v;
  return parse_ipv4_number(last, v);
}

// The IPv4 parser; on success returns the address in `out`.
bool parse_ipv4(std::string_view s, std::uint32_t& out) {
  // One trailing dot is allowed, as in "1.2.3.4.". A second one leaves an empty part, which the
  // number parser rejects.
  if (!s.empty() && s.back() == '.' && s.size() > 1) s.remove_suffix(1);
  std::uint64_t numbers[4];
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Tested before the write, so a fifth part can't run past the end of `numbers`.
    if (count == 4) return false;
    if (!parse_ipv4_number(part, numbers[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return false;
  const std::uint64_t last = numbers[count - 1];
  // The last number fills all the bytes that the earlier ones leave, so its limit is 256^(5 -
  // count): 2^32 for a single number, 2^24 for two and 256 for four.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return false;
  std::uint64_t ipv4 = last;
  // Earlier numbers take the top bytes in order. "127.1" gives numbers 127 and 1, hence (127 <<
  // 24) + 1, which is written as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  out = static_cast<std::uint32_t>(ipv4);
  return true;
}

void append_decimal(std::string& out, std::uint32_t v) {
  // Ten digits hold the largest 32-bit value, 4294967295. They are produced lowest first and then
  // copied out in reverse; the do loop makes 0 yield one digit.
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

void append_ipv4(std::string& out, std::uint32_t a) {
  // Goes from the most significant byte down, matching the order in which parse_ipv4 packs the
  // address.
  for (int i = 3; i >= 0; --i) {
    append_decimal(out, (a >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
}

// ----- IPv6 -----

bool parse_ipv6(std::string_view s, std::uint16_t (&address)[8]) {
  std::fill(std::begin(address), std::end(address), std::uint16_t{0});
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = s.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(s[i]) : -1; };
  if (at(p) == ':') {
    // A leading ':' is valid only as half of "::".
    if (at(p + 1) != ':') return false;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return false;
    if (at(p) == ':') {
      // A second "::" would make the split of the zero pieces ambiguous, so it fails.
      if (compress != -1) return false;
      ++p;
      // "::" itself uses up one piece, so it stands for at least one zero. Eight written pieces
      // plus a "::" are therefore rejected.
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < n && is_ascii_hex(s[p])) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(s[p]));
      ++p;
      ++length;
    }
    // A '.' shows that the digits just read were the first decimal number of an embedded IPv4
    // address. The position goes back by `length` so that they are read again in base 10.
    if (at(p) == '.') {
      if (length == 0) return false;
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail needs two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return false;
        }
        if (p >= n || !is_ascii_digit(s[p])) return false;
        while (p < n && is_ascii_digit(s[p])) {
          const int number = s[p] - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return false;
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return false;
          ++p;
        }
        // Two decimal numbers share a piece, the first ending up in the high byte: "1.2" gives 1 *
        // 0x100 + 2 = 0x0102. `piece` advances after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' at the end promises a piece that never comes. A final "::" passes, because
      // its second ':' is still there to be read by the next round.
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }
  return true;
}

void append_ipv6(std::string& out, const std::uint16_t (&a)[8]) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equally long runs, and best_len starting at 1
    // leaves a single zero piece uncompressed.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  out.push_back('[');
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // A piece before the run has already written its own ':', so one more completes the "::". At
      // index 0 nothing has been written and both are needed: seven zeros and a 1 give "[::1]".
      out.append(i == 0 ? "::" : ":");
      ignore0 = true;
      continue;
    }
    static constexpr char kHexLower[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (a[i] >> shift) & 15;
      // Leading zero digits are skipped, but the last digit is written even when it is 0, so a
      // zero piece outside the compressed run reads "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(kHexLower[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
}

// ----- Domains -----

const UIDNA* uts46() {
  // Opened once, on first use, with thread-safe initialisation, and kept for the life of the
  // process. If opening fails, the null result is kept as well, and each domain that needs UTS 46
  // then fails.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? u : nullptr;
  }();
  return instance;
}

// Whether some dot-separated label starts with "xn--" (any case).
bool has_ace_label(std::string_view s) {
  // Starts are tested at the beginning and after a dot, so "a.xn--b" matches and "axn--b" doesn't.
  // Such a label is pure ASCII but still needs its Punycode decoded and validated, which rules out
  // the lower-casing shortcut.
  for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
    if ((i == 0 || s[i - 1] == '.') && (s[i] | 0x20) == 'x' && (s[i + 1] | 0x20) == 'n' &&
        s[i + 2] == '-' && s[i + 3] == '-')
      return true;
  }
  return false;
}

constexpr const char* kInvalidIdn = "invalid international domain name";
constexpr const char* kInvalidDomainChar = "invalid domain character";

// UTS 46 ToASCII (non-transitional, CheckHyphens and VerifyDnsLength off,
// CheckBidi and CheckJoiners on) of a UTF-8 domain, then the forbidden domain
// code point check; appends the result. Returns an error text or nullptr.
const char* append_domain_to_ascii(std::string_view domain, std::string& out) {
  // `domain` must not view `out`, since the resizes below may move that buffer. On failure `out`
  // is cut back to its former length, so text already there survives.
  const bool ascii = std::none_of(domain.begin(), domain.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  const std::size_t begin = out.size();
  if (ascii && !has_ace_label(domain)) {
    // UTS 46 maps ASCII to lower case and changes nothing else.
    out.resize(begin + domain.size());
    char* dst = out.data() + begin;
    for (char c : domain) *dst++ = ascii_lower_char(c);
    if (domain.empty()) return kInvalidIdn;
  } else {
    // Declared outside the inner block because `domain` may be pointed at it and is read until the
    // conversion ends.
    std::string repaired;
    if (!ascii && !is_valid_utf8(domain)) {
      repaired = decode_utf8_lossy(domain);
      domain = repaired;
    }
    // Keeps the 32-bit arithmetic in range: at this limit size * 2 + 16 is still only about half
    // of the int32 maximum.
    if (domain.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4))
      return kInvalidIdn;
    const UIDNA* idna = uts46();
    if (idna == nullptr) return kInvalidIdn;
    std::int32_t capacity = static_cast<std::int32_t>(domain.size()) * 2 + 16;
    for (int attempt = 0; attempt < 2; ++attempt) {
      out.resize(begin + static_cast<std::size_t>(capacity));
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      UErrorCode status = U_ZERO_ERROR;
      const std::int32_t len =
          uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                 out.data() + begin, capacity, &info, &status);
      // On overflow ICU reports the length it needs, so one retry with exactly that capacity is
      // enough. A second overflow is handled as a failure.
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        capacity = len;
        continue;
      }
      if (U_FAILURE(status)) {
        out.resize(begin);
        return kInvalidIdn;
      }
      // CheckHyphens and VerifyDnsLength are off: these errors do not count.
      std::uint32_t errors = info.errors;
      errors &= ~static_cast<std::uint32_t>(
          UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
          UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG);
      if (errors != 0) {
        out.resize(begin);
        return kInvalidIdn;
      }
      out.resize(begin + static_cast<std::size_t>(len));
      break;
    }
    // Input that isn't empty can still map to nothing, for instance when it consists of ignored
    // code points, and a domain may not be empty.
    if (out.size() == begin) return kInvalidIdn;
  }
  for (std::size_t i = begin; i < out.size(); ++i) {
    // The check is on the result because the mapping, or percent-decoding before it, can produce
    // separators that the raw text didn't show: "a%2Fb" arrives here as "a/b" and is rejected.
    if (in_set(out[i], kForbiddenDomain)) {
      out.resize(begin);
      return kInvalidDomainChar;
    }
  }
  return nullptr;
}

}  // namespace

// ----- The parser -----

class UrlParser {
 public:
  // Neither the input nor the base is copied or owned, so both must outlive run(). `base` may be
  // null, in which case relative input fails.
  UrlParser(std::string_view input, const Url* base) : in_(input), n_(input.size()), base_(base) {}

  // Returns nullptr on success (the URL is in url_), else the failure text.
  const char* run();

  // Being built while run() works; its href_ is the output buffer and the offsets index into it.
  // After a failure the contents are partial and must not be used.
  Url url_;

 private:
  enum class State {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
  };

  bool special() const { return url_.scheme_type_ != kNotSpecial; }
  std::uint32_t size() const { return static_cast<std::uint32_t>(out().size()); }
  std::string& out() { return url_.href_; }
  const std::string& out() const { return url_.href_; }
  // Returning int lets -1 mean the end of input without clashing with a byte value, a zero byte
  // included.
  int at(std::size_t i) const { return i < n_ ? static_cast<unsigned char>(in_[i]) : -1; }

  // Overwrites whatever scheme text was there, so it works both with an empty buffer and after the
  // input repeated the base's scheme.
  void set_scheme_from_base() {
    out().assign(base_->href_, 0, base_->scheme_end_ + 1);
    url_.scheme_end_ = base_->scheme_end_;
    url_.scheme_type_ = base_->scheme_type_;
  }
  // Marks the URL as having no host; the path starts at the end of href.
  void set_no_authority() {
    // All authority offsets collapse onto the position after "scheme:", which makes username,
    // password and host empty views.
    const std::uint32_t e = size();
    url_.username_begin_ = url_.username_end_ = url_.password_end_ = e;
    url_.host_begin_ = url_.host_end_ = url_.authority_end_ = url_.path_begin_ = e;
    url_.has_host_ = false;
    url_.has_port_ = false;
  }
  // Writes "//" and starts an authority with empty credentials.
  void begin_authority() {
    out().append("//");
    // Credentials, host and path all start out at the same spot after "//". Later states push the
    // offsets forward as they append.
    const std::uint32_t e = size();
    url_.username_begin_ = url_.username_end_ = url_.password_end_ = e;
    url_.host_begin_ = url_.host_end_ = url_.authority_end_ = url_.path_begin_ = e;
    url_.has_host_ = true;
    url_.has_port_ = false;
  }
  // Copies the base's credentials, host and port (its scheme is already
  // written and of the same length).
  void copy_base_authority() {
    out().resize(url_.scheme_end_ + 1);
    // The copy stops at authority_end_ and not at path_begin_. In a base without a host, the two
    // may be separated by a "/." that belongs to the serialisation and not to the path; run() adds
    // it again if the new path needs it.
    out().append(base_->href_, base_->scheme_end_ + 1,
                 base_->authority_end_ - (base_->scheme_end_ + 1));
    // The offsets can be taken over unchanged because the text before them has the same length in
    // both strings.
    url_.username_begin_ = base_->username_begin_;
    url_.username_end_ = base_->username_end_;
    url_.password_end_ = base_->password_end_;
    url_.host_begin_ = base_->host_begin_;
    url_.host_end_ = base_->host_end_;
    url_.authority_end_ = base_->authority_end_;
    url_.port_ = base_->port_;
    url_.has_port_ = base_->has_port_;
    url_.has_host_ = base_->has_host_;
    url_.path_begin_ = size();
  }
  void copy_base_path() {
    out().append(base_->href_, base_->path_begin_, base_->query_begin_ - base_->path_begin_);
  }
  void copy_base_query() {
    // query_begin_ stays unset without a query; run() fills it in at its end.
    if (!base_->has_query_) return;
    url_.query_begin_ = size();
    url_.has_query_ = true;
    out().append(base_->href_, base_->query_begin_, base_->fragment_begin_ - base_->query_begin_);
  }
  void begin_query() {
    // The offset points at the '?' itself, so the path ends here and Url::query() skips one
    // character.
    url_.query_begin_ = size();
    url_.has_query_ = true;
    out().push_back('?');
  }
  void begin_fragment() {
    url_.fragment_begin_ = size();
    url_.has_fragment_ = true;
    out().push_back('#');
  }
  // Removes the last path segment, except a lone normalized drive letter of
  // a file URL. The path is at the end of href.
  void shorten_path() {
    std::string& o = out();
    std::size_t i = o.size();
    // An empty path has nothing to remove, so ".." at the root has no effect.
    if (i == url_.path_begin_) return;
    do {
      --i;
    } while (i > url_.path_begin_ && o[i] != '/');
    if (url_.scheme_type_ == kFile && i == url_.path_begin_ &&
        is_normalized_windows_drive_letter(std::string_view(o).substr(i + 1)))
      return;
    o.resize(i);
  }
  // Parses a host and appends its serialisation; nullptr on success.
  const char* parse_host(std::string_view input);

  std::string_view in_;
  std::size_t n_;
  const Url* base_;
};

const char* UrlParser::parse_host(std::string_view input) {
  // Needs the scheme type to be set, since it selects between domain and opaque host. Text may
  // remain appended after an error; run() then fails as a whole and the buffer is dropped.
  std::string& o = out();
  if (!input.empty() && input[0] == '[') {
    if (input.back() != ']' || input.size() < 2) return "invalid IPv6 address";
    std::uint16_t address[8];
    if (!parse_ipv6(input.substr(1, input.size() - 2), address)) return "invalid IPv6 address";
    append_ipv6(o, address);
    return nullptr;
  }
  if (!special()) {
    // Opaque host.
    for (char c : input)
      if (in_set(c, kForbiddenHost)) return "invalid host character";
    // An opaque host is neither percent-decoded nor lower-cased, and isn't examined as an IPv4
    // address.
    append_encoded(o, input, kC0Set);
    return nullptr;
  }
  const std::size_t begin = o.size();
  if (input.find('%') == std::string_view::npos) {
    if (const char* err = append_domain_to_ascii(input, o)) return err;
  } else {
    std::string decoded;
    decoded.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
      // Decodes complete escapes, so "ex%61mple" becomes "example". A '%' without two hex digits
      // is copied literally, and the forbidden domain check then rejects it.
      if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex(input[i + 1]) &&
          is_ascii_hex(input[i + 2])) {
        decoded.push_back(
            static_cast<char>(hex_digit_value(input[i + 1]) * 16 + hex_digit_value(input[i + 2])));
        i += 2;
      } else {
        decoded.push_back(input[i]);
      }
    }
    if (const char* err = append_domain_to_ascii(decoded, o)) return err;
  }
  const std::string_view domain = std::string_view(o).substr(begin);
  if (ends_in_a_number(domain)) {
    std::uint32_t address;
    if (!parse_ipv4(domain, address)) return "invalid IPv4 address";
    o.resize(begin);
    append_ipv4(o, address);
  }
  return nullptr;
}

const char* UrlParser::run() {
  std::string& o = out();
  // One allocation in the common case: an absolute URL needs about its own
  // length, a relative one the base's length besides.
  std::size_t scheme_len = 0;
  while (scheme_len < n_ &&
         (is_ascii_alpha(in_[scheme_len]) ||
          (scheme_len > 0 && (is_ascii_digit(in_[scheme_len]) || in_[scheme_len] == '+' ||
                              in_[scheme_len] == '-' || in_[scheme_len] == '.'))))
    ++scheme_len;
  // This scan affects the reservation alone; the scheme states below read the same characters
  // again and decide for themselves.
  const bool absolute = scheme_len > 0 && scheme_len < n_ && in_[scheme_len] == ':';
  o.reserve(n_ + 8 + (absolute || base_ == nullptr ? 0 : base_->href_.size()));
  State state = State::kSchemeStart;
  std::size_t p = 0;
  std::size_t seg_start = 0;  // index of the '/' that opens the current path segment
  // True while '/' and perhaps some text of a segment are already in href; the file host state
  // uses it to hand a drive letter over to the path state.
  bool seg_open = false;

  while (true) {
    // Read afresh in each round. Some states leave p alone and just switch, so the next state sees
    // the same character.
    const int c = at(p);
    switch (state) {
      case State::kSchemeStart:
        if (c != -1 && is_ascii_alpha(static_cast<char>(c))) {
          o.push_back(ascii_lower_char(static_cast<char>(c)));
          state = State::kScheme;
          ++p;
        } else {
          state = State::kNoScheme;
        }
        break;

      case State::kScheme: {
        while (p < n_ && (is_ascii_alpha(in_[p]) || is_ascii_digit(in_[p]) || in_[p] == '+' ||
                          in_[p] == '-' || in_[p] == '.')) {
          o.push_back(ascii_lower_char(in_[p]));
          ++p;
        }
        if (at(p) != ':') {
          // No ':' followed, so this wasn't a scheme: the output written so far is discarded and
          // the input is read from the start as relative. "a/b" takes this route.
          o.clear();
          p = 0;
          state = State::kNoScheme;
          break;
        }
        url_.scheme_end_ = size();
        // The scheme must be looked up before ':' is appended, as `o` then holds exactly the
        // scheme name. scheme_end_ is the index of the ':', 4 for "http".
        url_.scheme_type_ = scheme_type_of(o);
        o.push_back(':');
        ++p;
        if (url_.scheme_type_ == kFile) {
          state = State::kFile;
        } else if (special() && base_ != nullptr && base_->scheme_type_ == url_.scheme_type_) {
          state = State::kSpecialRelativeOrAuthority;
        } else if (special()) {
          state = State::kSpecialAuthoritySlashes;
        } else if (at(p) == '/') {
          state = State::kPathOrAuthority;
          ++p;
        } else {
          set_no_authority();
          url_.opaque_path_ = true;
          state = State::kOpaquePath;
        }
        break;
      }

      case State::kNoScheme:
        if (base_ == nullptr) return "relative URL without a base";
        if (base_->opaque_path_) {
          // An opaque path has no segments to resolve against, so just a new fragment can be
          // applied: "#x" on "mailto:a@b" gives "mailto:a@b#x". The base's query is kept.
          if (c != '#') return "relative URL with an opaque base";
          url_ = *base_;
          o.resize(base_->fragment_begin_);
          url_.has_fragment_ = false;
          begin_fragment();
          ++p;
          state = State::kFragment;
        } else if (base_->scheme_type_ != kFile) {
          state = State::kRelative;
        } else {
          state = State::kFile;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          p += 2;
        } else {
          state = State::kRelative;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
          ++p;
        } else {
          // A single '/' after the scheme begins a path. That slash has been consumed, and the
          // path state writes its own.
          set_no_authority();
          state = State::kPath;
        }
        break;

      case State::kRelative:
        set_scheme_from_base();
        if (c == '/' || (special() && c == '\\')) {
          state = State::kRelativeSlash;
          ++p;
          break;
        }
        // Authority and path are copied first and cut back afterwards if needed. A '?' keeps the
        // path and replaces the query, a '#' or empty input keeps both, and other text replaces
        // the last path segment.
        copy_base_authority();
        copy_base_path();
        if (c == '?') {
          begin_query();
          state = State::kQuery;
          ++p;
        } else if (c == '#') {
          copy_base_query();
          begin_fragment();
          state = State::kFragment;
          ++p;
        } else if (c != -1) {
          shorten_path();
          state = State::kPath;
        } else {
          copy_base_query();
          goto done;
        }
        break;

      case State::kRelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else if (c == '/') {
          state = State::kAuthority;
          ++p;
        } else {
          copy_base_authority();
          state = State::kPath;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        if (c == '/' && at(p + 1) == '/') {
          p += 2;
        }
        state = State::kSpecialAuthorityIgnoreSlashes;
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        while (p < n_ && (in_[p] == '/' || in_[p] == '\\')) ++p;
        state = State::kAuthority;
        break;

      case State::kAuthority: {
        begin_authority();
        std::size_t end = p;
        std::size_t last_at = std::string_view::npos;
        const bool sp = special();
        while (end < n_) {
          const char ch = in_[end];
          if (ch == '/' || ch == '?' || ch == '#' || (sp && ch == '\\')) break;
          if (ch == '@') last_at = end;
          ++end;
        }
        if (last_at != std::string_view::npos) {
          const std::string_view userinfo = in_.substr(p, last_at - p);
          const std::size_t colon = userinfo.find(':');
          append_encoded(o, userinfo.substr(0, colon), kUserinfoSet);
          // Equal ends mean that there is no password, and Url::password() relies on this. They
          // stay equal for "user:@h", where the ':' is dropped.
          url_.username_end_ = url_.password_end_ = size();
          if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
            o.push_back(':');
            append_encoded(o, userinfo.substr(colon + 1), kUserinfoSet);
            url_.password_end_ = size();
          }
          if (size() != url_.username_begin_) o.push_back('@');
          url_.host_begin_ = url_.host_end_ = url_.authority_end_ = url_.path_begin_ = size();
          // Credentials need a host after them, for schemes that otherwise accept an empty host
          // too.
          if (last_at + 1 == end) return "empty host";
          p = last_at + 1;
        }
        state = State::kHost;
        break;
      }

      case State::kHost: {
        const std::size_t start = p;
        bool inside_brackets = false;
        const bool sp = special();
        while (p < n_) {
          const char ch = in_[p];
          if (ch == '/' || ch == '?' || ch == '#' || (sp && ch == '\\')) break;
          // A ':' starts the port unless it stands within brackets, which keeps "[::1]:8080" from
          // being split inside the address.
          if (ch == ':' && !inside_brackets) break;
          if (ch == '[') inside_brackets = true;
          if (ch == ']') inside_brackets = false;
          ++p;
        }
        const std::string_view buffer = in_.substr(start, p - start);
        const bool to_port = at(p) == ':';
        if (buffer.empty() && (to_port || sp)) return "empty host";
        if (const char* err = parse_host(buffer)) return err;
        url_.host_end_ = url_.authority_end_ = url_.path_begin_ = size();
        if (to_port) {
          ++p;
          state = State::kPort;
        } else {
          state = State::kPathStart;
        }
        break;
      }

      case State::kPort: {
        const std::size_t start = p;
        std::uint32_t port = 0;
        while (p < n_ && is_ascii_digit(in_[p])) {
          port = port * 10 + static_cast<std::uint32_t>(in_[p] - '0');
          // Checked after each digit, so `port` can't overflow however long the run of digits is;
          // leading zeros do no harm.
          if (port > 65535) return "invalid port number";
          ++p;
        }
        const int ch = at(p);
        if (!(ch == -1 || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\')))
          return "invalid port number";
        if (p != start && static_cast<int>(port) != default_port(url_.scheme_type_)) {
          url_.has_port_ = true;
          url_.port_ = static_cast<std::uint16_t>(port);
          o.push_back(':');
          append_decimal(o, port);
        }
        url_.authority_end_ = url_.path_begin_ = size();
        state = State::kPathStart;
        break;
      }

      case State::kFile:
        // Empty output means that the input had no scheme and the base is a file URL. When "file:"
        // was read from the input, the scheme is already in place.
        if (o.empty()) {
          o.assign("file:");
          url_.scheme_end_ = 4;
        }
        url_.scheme_type_ = kFile;
        o.resize(url_.scheme_end_ + 1);
        // Gives the URL an empty host for the branches that take nothing from a base.
        // copy_base_authority() cuts this "//" off again before appending the base's own.
        begin_authority();
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
          ++p;
        } else if (base_ != nullptr && base_->scheme_type_ == kFile) {
          copy_base_authority();
          copy_base_path();
          if (c == '?') {
            begin_query();
            state = State::kQuery;
            ++p;
          } else if (c == '#') {
            copy_base_query();
            begin_fragment();
            state = State::kFragment;
            ++p;
          } else if (c != -1) {
            if (!starts_with_windows_drive_letter(in_.substr(p)))
              shorten_path();
            else
              o.resize(url_.path_begin_);
            state = State::kPath;
          } else {
            copy_base_query();
            goto done;
          }
        } else {
          state = State::kPath;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
          ++p;
        } else {
          if (base_ != nullptr && base_->scheme_type_ == kFile) {
            copy_base_authority();
            if (!starts_with_windows_drive_letter(in_.substr(p))) {
              const std::string_view base_path =
                  std::string_view(base_->href_)
                      .substr(base_->path_begin_, base_->query_begin_ - base_->path_begin_);
              if (base_path.size() >= 3 &&
                  is_normalized_windows_drive_letter(base_path.substr(1, 2)) &&
                  (base_path.size() == 3 || base_path[3] == '/'))
                o.append(base_path.substr(0, 3));
            }
          }
          state = State::kPath;
        }
        break;

      case State::kFileHost: {
        const std::size_t start = p;
        while (p < n_ && in_[p] != '/' && in_[p] != '\\' && in_[p] != '?' && in_[p] != '#') ++p;
        const std::string_view buffer = in_.substr(start, p - start);
        if (is_windows_drive_letter(buffer)) {
          // The drive letter is the first path segment, not a host.
          seg_start = size();
          o.push_back('/');
          o.append(buffer);
          seg_open = true;
          state = State::kPath;
        } else if (buffer.empty()) {
          state = State::kPathStart;
        } else {
          if (const char* err = parse_host(buffer)) return err;
          if (std::string_view(o).substr(url_.host_begin_) == "localhost")
            o.resize(url_.host_begin_);
          url_.host_end_ = url_.authority_end_ = url_.path_begin_ = size();
          state = State::kPathStart;
        }
        break;
      }

      case State::kPathStart:
        if (special()) {
          state = State::kPath;
          if (c == '/' || c == '\\') ++p;
        } else if (c == '?') {
          begin_query();
          state = State::kQuery;
          ++p;
        } else if (c == '#') {
          begin_fragment();
          state = State::kFragment;
          ++p;
        } else if (c != -1) {
          state = State::kPath;
          if (c == '/') ++p;
        } else {
          goto done;
        }
        break;

      case State::kPath: {
        const bool sp = special();
        if (!seg_open) {
          seg_start = size();
          o.push_back('/');
          seg_open = true;
        }
        // The segment's bytes up to a separator, '?', '#' or the end.
        while (p < n_) {
          std::size_t q = p;
          while (q < n_ && in_[q] != '/' && in_[q] != '\\' && !in_set(in_[q], kPathSet)) ++q;
          o.append(in_.data() + p, q - p);
          p = q;
          if (p == n_) break;
          const char ch = in_[p];
          if (ch == '/' || ch == '?' || ch == '#' || (sp && ch == '\\')) break;
          // Reached with '\' under a non-special scheme alone, where it is ordinary data and isn't
          // in the path set. The inner loop still has to stop at it, because for special schemes
          // it separates segments.
          if (ch == '\\')
            o.push_back(ch);
          else
            append_percent_encoded(o, ch);
          ++p;
        }
        const int ch = at(p);
        const bool separator = ch == '/' || (sp && ch == '\\');
        const std::string_view segment = std::string_view(o).substr(seg_start + 1);
        if (is_double_dot(segment)) {
          o.resize(seg_start);
          shorten_path();
          // If the path ends in a dot segment, the result must keep a trailing slash: "/a/b/.."
          // gives "/a/". With a separator, the next visit writes that slash.
          if (!separator) o.push_back('/');
        } else if (is_single_dot(segment)) {
          o.resize(seg_start);
          if (!separator) o.push_back('/');
        } else if (url_.scheme_type_ == kFile && seg_start == url_.path_begin_ &&
                   is_windows_drive_letter(segment)) {
          o[seg_start + 2] = ':';
        }
        seg_open = false;
        if (ch == -1) goto done;
        // Steps over the separator, '?' or '#'. After a final '/' the next visit starts at the end
        // of input and writes an empty segment, which preserves the trailing slash.
        ++p;
        if (ch == '?') {
          begin_query();
          state = State::kQuery;
        } else if (ch == '#') {
          begin_fragment();
          state = State::kFragment;
        }
        break;
      }

      case State::kOpaquePath: {
        const std::size_t start = p;
        while (p < n_ && in_[p] != '?' && in_[p] != '#') ++p;
        // There are no segments here, so dots and slashes are kept as typed, and just controls and
        // non-ASCII bytes are encoded.
        append_encoded(o, in_.substr(start, p - start), kC0Set);
        if (p == n_) goto done;
        if (in_[p] == '?')
          begin_query();
        else
          begin_fragment();
        state = in_[p] == '?' ? State::kQuery : State::kFragment;
        ++p;
        break;
      }

      case State::kQuery: {
        const std::size_t start = p;
        while (p < n_ && in_[p] != '#') ++p;
        // The two sets differ in the apostrophe, which is encoded as %27 for special schemes and
        // kept for others.
        append_encoded(o, in_.substr(start, p - start), special() ? kSpecialQuerySet : kQuerySet);
        if (p == n_) goto done;
        begin_fragment();
        ++p;
        state = State::kFragment;
        break;
      }

      case State::kFragment:
        // A further '#' is part of the fragment and stays unencoded.
        append_encoded(o, in_.substr(p), kFragmentSet);
        goto done;
    }
  }

done:
  if (!url_.has_query_) url_.query_begin_ = url_.has_fragment_ ? url_.fragment_begin_ : size();
  if (!url_.has_fragment_) url_.fragment_begin_ = size();
  // A path "//x" of a URL without host would read back as a host: the
  // serialisation puts "/." in front of it.
  if (!url_.has_host_ && !url_.opaque_path_ && url_.query_begin_ - url_.path_begin_ > 1 &&
      o[url_.path_begin_] == '/' && o[url_.path_begin_ + 1] == '/') {
    // "web:/.//x" reduces to the path "//x" and is written as "web:/.//x" again. path_begin_ moves
    // from 4 to 6, so path() returns "//x" without the "/." prefix, and the later offsets move
    // along with it.
    o.insert(url_.path_begin_, "/.");
    url_.path_begin_ += 2;
    url_.query_begin_ += 2;
    url_.fragment_begin_ += 2;
  }
  return nullptr;
}

// ----- Url -----

std::string_view Url::href_without_fragment() const {
  // fragment_begin_ is the end of the string when there is no fragment, so no test is needed.
  return std::string_view(href_).substr(0, fragment_begin_);
}
std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }
std::string_view Url::username() const {
  return std::string_view(href_).substr(username_begin_, username_end_ - username_begin_);
}
std::string_view Url::password() const {
  // Without this test the +1 that skips the ':' would make the length below wrap around. An empty
  // password and an absent one look the same to the caller.
  if (password_end_ == username_end_) return {};
  return std::string_view(href_).substr(username_end_ + 1, password_end_ - username_end_ - 1);
}
std::string_view Url::host() const {
  return std::string_view(href_).substr(host_begin_, host_end_ - host_begin_);
}
bool Url::has_host() const { return has_host_; }
std::optional<std::uint16_t> Url::port() const {
  // Empty for a port that equals the scheme's default too, as the parser dropped it;
  // port_or_default() covers that case.
  if (!has_port_) return std::nullopt;
  return port_;
}
std::optional<std::uint16_t> Url::port_or_default() const {
  if (has_port_) return port_;
  const int d = default_port(scheme_type_);
  if (d < 0) return std::nullopt;
  return static_cast<std::uint16_t>(d);
}
std::string_view Url::path() const {
  return std::string_view(href_).substr(path_begin_, query_begin_ - path_begin_);
}
bool Url::has_opaque_path() const { return opaque_path_; }
std::optional<std::string_view> Url::query() const {
  if (!has_query_) return std::nullopt;
  return std::string_view(href_).substr(query_begin_ + 1, fragment_begin_ - query_begin_ - 1);
}
std::optional<std::string_view> Url::fragment() const {
  if (!has_fragment_) return std::nullopt;
  return std::string_view(href_).substr(fragment_begin_ + 1);
}
bool Url::is_special() const { return scheme_type_ != kNotSpecial; }

std::string Url::origin() const {
  switch (scheme_type_) {
    case kHttp:
    case kHttps:
    case kWs:
    case kWss:
    case kFtp: {
      std::string o;
      o.reserve(scheme_end_ + 3 + (authority_end_ - host_begin_));
      o.append(href_, 0, scheme_end_ + 3);  // "scheme://"
      o.append(href_, host_begin_, authority_end_ - host_begin_);
      return o;
    }
    default:
      break;
  }
  if (scheme() == "blob") {
    // The origin of the URL in the path, for http(s) URLs.
    auto inner = parse_url(path());
    if (inner && (inner->scheme_type_ == kHttp || inner->scheme_type_ == kHttps))
      return inner->origin();
  }
  // The text "null" is the serialised opaque origin, used for file URLs and other schemes. Two
  // such results being equal doesn't mean that the URLs share an origin.
  return "null";
}

Result<Url> parse_url(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces are dropped.
  std::size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  input = input.substr(b, e - b);

  // One invalid byte can grow to nine characters, as U+FFFD is written "%EF%BF%BD". With the base
  // added, that is at most 10 * 2^28, about 2.7 billion, still below 2^32.
  constexpr std::size_t kMaxInput = std::size_t{1} << 28;  // keeps offsets within 32 bits
  if (input.size() > kMaxInput || (base != nullptr && base->href().size() > kMaxInput))
    return Error("URL too long");

  // Tabs and newlines are dropped anywhere; invalid UTF-8 reads as U+FFFD.
  std::string cleaned;
  unsigned char all_bits = 0, tab_or_newline = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
  for (std::size_t i = 0; i < input.size(); ++i) {  // written to vectorise
    const unsigned char c = bytes[i];
    all_bits |= c;
    tab_or_newline |= static_cast<unsigned char>((c == '\t') | (c == '\n') | (c == '\r'));
  }
  // A clear high bit means pure ASCII, which is valid UTF-8, so the common case skips validation.
  const bool high = (all_bits & 0x80) != 0;
  const bool tabs = tab_or_newline != 0;
  if (tabs) {
    cleaned.reserve(input.size());
    for (char c : input)
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    // `input` now views `cleaned`, which therefore has to stay alive until the parser has
    // finished.
    input = cleaned;
  }
  if (high && !is_valid_utf8(input)) {
    // `input` may be a view of `cleaned` here. The repaired string is complete before it is
    // assigned, and the view is renewed straight afterwards.
    cleaned = decode_utf8_lossy(input);
    input = cleaned;
  }

  // A default-constructed Url is no URL at all: it cannot serve as a base.
  if (base != nullptr && base->href().empty()) base = nullptr;
  UrlParser parser(input, base);
  if (const char* err = parser.run()) return Error(err);
  // The parser is about to go away, so its URL is moved out rather than copying the href.
  return std::move(parser.url_);
}

// Applies the domain step alone: percent escapes aren't decoded, so a '%' is rejected, and a
// numeric name such as "127.1" is returned as text and not as an address.
Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  if (const char* err = append_domain_to_ascii(domain, out)) return Error(err);
  return out;
}

}  // namespace mlk
