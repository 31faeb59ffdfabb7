/*
 * Checks parse_url, the accessors of Url and domain_to_ascii against the shared web-platform-tests
 * data and against tables written here. The data tests load a JSON file through load_json, which
 * first repairs lone surrogates in the raw text, then parse each case, count failures and go on,
 * so one run reports them all. The tables cover file URLs, error texts, joining with a base and
 * single accessors. The last test feeds random and very long inputs and checks that a URL, once
 * written out, parses back to the same text.
 */
#include "util/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

namespace mlk {
namespace {

// The code unit of a JSON "\\uXXXX" escape at text[i], or -1.
int escaped_unit(const std::string& text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  return std::stoi(text.substr(i + 2, 4), nullptr, 16);
}

// Reads a JSON file. Lone surrogate escapes become U+FFFD, as they do when a
// browser turns the test's input string into a USVString.
nlohmann::json load_json(const std::string& name) {
  std::ifstream file(std::string(MLK_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(file.good()) << name;
  std::stringstream ss;
  ss << file.rdbuf();
  std::string text = ss.str();
  for (std::size_t i = 0; i + 6 <= text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == '\\') {
      ++i;  // an escaped backslash, not the start of an escape
      continue;
    }
    const int unit = escaped_unit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) continue;
    const int next = escaped_unit(text, i + 6);
    if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
      // Eleven here and one from the loop step over both escapes, twelve characters. Otherwise the
      // low half would be seen alone and replaced.
      i += 11;  // a proper pair
      continue;
    }
    // The replacement is also six characters long, so the text keeps its length and the index
    // moves past it by five and the loop's one.
    text.replace(i, 6, "\\uFFFD");
    i += 5;
  }
  return nlohmann::json::parse(text);
}

// The host-ending code points are percent-encoded so that they reach the
// host parser as part of the host.
std::string encode_host_ending(const std::string& input) {
  std::string out;
  for (char c : input) {
    switch (c) {
      case ':':
        out += "%3A";
        break;
      case '/':
        out += "%2F";
        break;
      case '?':
        out += "%3F";
        break;
      case '#':
        out += "%23";
        break;
      case '\\':
        out += "%5C";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Merges an absent part with an empty one. The expected search and hash values make no difference
// between the two either.
std::string str(std::optional<std::string_view> v) { return v ? std::string(*v) : std::string(); }

// The web-platform-tests URL constructor cases: every object of the file is
// parsed (against its base, when it has one) and each component compared.
TEST(UrlTestData, EveryCasePasses) {
  // Cases that cannot pass, by input, with the reason. None at present.
  const std::map<std::string, std::string> known_failures = {};

  const nlohmann::json cases = load_json("urltestdata.json");
  int run = 0, failed = 0;
  for (const auto& c : cases) {
    if (c.is_string()) continue;  // comments
    const std::string input = c.at("input").get<std::string>();
    if (known_failures.count(input) != 0) continue;
    ++run;
    // Declared outside the branch because parse_url gets a pointer to it further down.
    std::optional<Url> base;
    bool base_failed = false;
    if (!c.at("base").is_null()) {
      auto b = parse_url(c.at("base").get<std::string>());
      if (b)
        base = *b;
      else
        base_failed = true;
    }
    const auto url =
        base_failed ? Result<Url>(Error("base")) : parse_url(input, base ? &*base : nullptr);
    const std::string where = "input: " + input + " base: " + c.at("base").dump();
    // The key is present only in cases that expect a failure, so a missing one reads as false.
    if (c.value("failure", false)) {
      if (url) {
        ++failed;
        ADD_FAILURE() << where << " parsed as " << url->href();
      }
      continue;
    }
    if (!url) {
      ++failed;
      ADD_FAILURE() << where << " failed: " << url.error().to_string();
      continue;
    }
    const auto port = url->port();
    const std::string port_text = port ? std::to_string(*port) : "";
    const std::string query = str(url->query());
    const std::string fragment = str(url->fragment());
    const std::map<std::string, std::string> got = {
        {"href", url->href()},
        {"protocol", std::string(url->scheme()) + ":"},
        {"username", std::string(url->username())},
        {"password", std::string(url->password())},
        {"hostname", std::string(url->host())},
        {"host", std::string(url->host()) + (port ? ":" + port_text : "")},
        {"port", port_text},
        {"pathname", std::string(url->path())},
        {"search", query.empty() ? "" : "?" + query},
        {"hash", fragment.empty() ? "" : "#" + fragment},
    };
    bool ok = true;
    for (const auto& [key, value] : got) {
      if (c.at(key).get<std::string>() != value) {
        ok = false;
        ADD_FAILURE() << where << " " << key << ": expected " << c.at(key) << " got \"" << value
                      << "\"";
      }
    }
    // Not every case lists an origin, so it is compared only where it is given.
    if (c.contains("origin") && c.at("origin").get<std::string>() != url->origin()) {
      ok = false;
      ADD_FAILURE() << where << " origin: expected " << c.at("origin") << " got " << url->origin();
    }
    // A case counts once, however many of its components differ.
    if (!ok) ++failed;
  }
  // The exact number catches a data file that lost cases or a loop that skips too many. It has to
  // be updated together with the file.
  EXPECT_EQ(run, 601);
  EXPECT_EQ(failed, 0);
}

// UTS 46 cases, each run as the host of "https://<input>/x" as the
// web-platform-tests do.
TEST(UrlTestData, EveryIdnaCasePasses) {
  const std::map<std::string, std::string> known_failures = {};
  const nlohmann::json cases = load_json("IdnaTestV2.json");
  int run = 0, failed = 0;
  for (const auto& c : cases) {
    if (c.is_string()) continue;
    const std::string input = c.at("input").get<std::string>();
    if (input.empty() || known_failures.count(input) != 0) continue;
    ++run;
    const auto url = parse_url("https://" + encode_host_ending(input) + "/x");
    const std::string comment = c.value("comment", "");
    if (c.at("output").is_null()) {
      if (url) {
        ++failed;
        ADD_FAILURE() << "input " << c.at("input") << " (" << comment << ") gave " << url->host();
      }
      continue;
    }
    const std::string expected = c.at("output").get<std::string>();
    if (!url) {
      ++failed;
      // The path and the whole href are compared as well as the host, so an input that spills out
      // of the host into a user name, port or path does not pass.
      ADD_FAILURE() << "input " << c.at("input") << " failed: " << url.error().to_string();
    } else if (url->host() != expected || url->path() != "/x" ||
               url->href() != "https://" + expected + "/x") {
      ++failed;
      ADD_FAILURE() << "input " << c.at("input") << " gave " << url->href() << " expected host "
                    << expected;
    }
  }
  // Only a lower bound, enough to notice a file that loaded with few or no cases.
  EXPECT_GT(run, 2000);
  EXPECT_EQ(failed, 0);
}

// file URLs (drive letters, localhost, hosts) are not in the shared data.
TEST(Url, FileUrls) {
  struct Case {
    const char* input;
    const char* base;
    const char* href;  // nullptr: failure
  };
  // A drive letter is never taken for a host, so "//C|/foo/bar" gives the path /C:/foo/bar, and
  // "|" becomes ":". The drive also survives "/" and any number of ".." steps. An empty reference
  // keeps the query of the base but drops its fragment. With an http base "file:a" takes nothing
  // from it, because the schemes differ. A port is refused in a file URL.
  const Case cases[] = {
      {"file:c:\\foo\\bar.html", "file:///tmp/mock/path", "file:///c:/foo/bar.html"},
      {"  File:c|////foo\\bar.html", "file:///tmp/mock/path", "file:///c:////foo/bar.html"},
      {"C|/foo/bar", "file:///tmp/mock/path", "file:///C:/foo/bar"},
      {"/C|\\foo\\bar", "file:///tmp/mock/path", "file:///C:/foo/bar"},
      {"//C|/foo/bar", "file:///tmp/mock/path", "file:///C:/foo/bar"},
      {"//server/file", "file:///tmp/mock/path", "file://server/file"},
      {"\\\\server\\file", "file:///tmp/mock/path", "file://server/file"},
      {"/\\server/file", "file:///tmp/mock/path", "file://server/file"},
      {"//", "file:///tmp/mock/path", "file:///"},
      {"///test", "file:///tmp/mock/path", "file:///test"},
      {"test", "file:///tmp/mock/path", "file:///tmp/mock/test"},
      {"file:test", "file:///tmp/mock/path", "file:///tmp/mock/test"},
      {"?q", "file:///tmp/mock/path?x#y", "file:///tmp/mock/path?q"},
      {"#f", "file:///tmp/mock/path?x#y", "file:///tmp/mock/path?x#f"},
      {"", "file:///tmp/mock/path?x#y", "file:///tmp/mock/path?x"},
      {"/", "file:///C:/a/b", "file:///C:/"},
      {"../../..", "file:///C:/a/b", "file:///C:/"},
      {"/D:/x", "file:///C:/a/b", "file:///D:/x"},
      {"file://test", nullptr, "file://test/"},
      {"file://localhost", nullptr, "file:///"},
      {"file://LocalHost/test", nullptr, "file:///test"},
      {"file://C|", nullptr, "file:///C:"},
      {"file:/C|/", nullptr, "file:///C:/"},
      {"file:///C:/../../../", nullptr, "file:///C:/"},
      {"file:..", "http://www.example.com/test", "file:///"},
      {"file:a", "http://www.example.com/test", "file:///a"},
      {"file://EXAMPLE.com/p", nullptr, "file://example.com/p"},
      {"file://[1::2]/p", nullptr, "file://[1::2]/p"},
      {"file://example:1/", nullptr, nullptr},
      {"file://a b/", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    std::optional<Url> base;
    // The result is used without a check, so each base in the table has to be a URL that parses.
    if (c.base != nullptr) base = *parse_url(c.base);
    const auto url = parse_url(c.input, base ? &*base : nullptr);
    if (c.href == nullptr) {
      // The streamed text is evaluated only when the expectation fails, which is when url holds a
      // value. The same holds for the error() call below.
      EXPECT_FALSE(url) << c.input << " gave " << url->href();
      continue;
    }
    ASSERT_TRUE(url) << c.input << ": " << url.error().to_string();
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->origin(), "null");
  }
}

TEST(Url, FailureTexts) {
  // Several rows sit just past a limit: port 65536, a last IPv4 part of 256, the address
  // 0x100000000 = 2^32, and nine IPv6 pieces. In "a%25b" the host is decoded to "a%b" before the
  // check, and the percent sign is refused. The sc scheme is not special, so its bad host gets a
  // different text from the http one.
  const std::pair<const char*, const char*> cases[] = {
      {"foo", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://user@/", "empty host"},
      {"sc://:80/", "empty host"},
      {"http://a:65536/", "invalid port number"},
      {"http://a:8x/", "invalid port number"},
      {"http://1.2.3.256/", "invalid IPv4 address"},
      {"http://0x100000000/", "invalid IPv4 address"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"http://a%25b/", "invalid domain character"},
      {"http://a<b/", "invalid domain character"},
      {"http://xn--a.com/", "invalid international domain name"},
      {"http://a\xE2\x80\x8C"
       "b/",
       "invalid international domain name"},
      {"sc://a<b/", "invalid host character"},
  };
  for (const auto& [input, text] : cases) {
    const auto url = parse_url(input);
    ASSERT_FALSE(url) << input << " gave " << url->href();
    EXPECT_EQ(url.error().to_string(), text) << input;
  }
  // "about:blank" parses well, but its path is a plain string without segments, so there is
  // nothing to resolve "x" against.
  const auto about = *parse_url("about:blank");
  const auto rel = parse_url("x", &about);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().to_string(), "relative URL with an opaque base");
}

TEST(Url, Accessors) {
  // The scheme and host are lowercased, while the user name and password keep their case.
  const auto base = *parse_url("https://User:Pw@Example.COM:8443/a/b/c?q=1#top");
  EXPECT_EQ(base.scheme(), "https");
  EXPECT_EQ(base.username(), "User");
  EXPECT_EQ(base.password(), "Pw");
  EXPECT_EQ(base.host(), "example.com");
  EXPECT_TRUE(base.has_host());
  EXPECT_EQ(base.port(), 8443);
  EXPECT_EQ(base.port_or_default(), 8443);
  EXPECT_EQ(base.path(), "/a/b/c");
  EXPECT_EQ(base.query(), "q=1");
  EXPECT_EQ(base.fragment(), "top");
  EXPECT_EQ(base.href_without_fragment(), "https://User:Pw@example.com:8443/a/b/c?q=1");
  EXPECT_EQ(base.origin(), "https://example.com:8443");
  EXPECT_TRUE(base.is_special());
  EXPECT_FALSE(base.has_opaque_path());

  struct Case {
    const char* input;
    const char* href;
  };
  // "../d?x" drops c, then b, and adds d, giving /a/d. A reference with its own host takes neither
  // the user name nor the port of the base. An empty "?" or "#" stays visible in the href. In the
  // last row %2e%2E counts as "..": x and y are each removed again and only z is left.
  const Case joins[] = {
      {"../d?x", "https://User:Pw@example.com:8443/a/d?x"},
      {"//other.org", "https://other.org/"},
      {"http://h:80/p", "http://h/p"},
      {"?", "https://User:Pw@example.com:8443/a/b/c?"},
      {"#", "https://User:Pw@example.com:8443/a/b/c?q=1#"},
      {"/./x/../y/%2e%2E/z", "https://User:Pw@example.com:8443/z"},
  };
  for (const auto& c : joins) {
    const auto url = parse_url(c.input, &base);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }

  const auto plain = *parse_url("http://h/");
  EXPECT_EQ(plain.port(), std::nullopt);
  EXPECT_EQ(plain.port_or_default(), 80);
  EXPECT_EQ(plain.query(), std::nullopt);
  EXPECT_EQ(plain.fragment(), std::nullopt);
  EXPECT_EQ(parse_url("wss://h/")->port_or_default(), 443);
  EXPECT_EQ(parse_url("ftp://h/")->port_or_default(), 21);
  EXPECT_EQ(parse_url("sc://h/")->port_or_default(), std::nullopt);
  // Ports are compared as numbers, so 0080 is the default 80 of http and is dropped.
  EXPECT_EQ(parse_url("http://h:0080/")->port(), std::nullopt);
  EXPECT_EQ(parse_url("sc://h:0/")->href(), "sc://h:0/");
  // Port 0 is a real value and not a sign for "no port"; with https it is not replaced by 443
  // either.
  EXPECT_EQ(parse_url("sc://h:0/")->port(), 0);
  EXPECT_EQ(parse_url("https://h:0/")->port_or_default(), 0);
  EXPECT_EQ(parse_url("http://h/?")->query(), "");

  const auto mail = *parse_url("mailto:a@b.c?subject=x#f");
  EXPECT_TRUE(mail.has_opaque_path());
  EXPECT_FALSE(mail.has_host());
  EXPECT_EQ(mail.host(), "");
  EXPECT_EQ(mail.path(), "a@b.c");
  EXPECT_EQ(mail.origin(), "null");
  EXPECT_EQ(mail.href_without_fragment(), "mailto:a@b.c?subject=x");

  // A path that looks like an authority keeps "/." in the href only.
  const auto dot = *parse_url("web+demo:/.//not-a-host/");
  EXPECT_EQ(dot.href(), "web+demo:/.//not-a-host/");
  EXPECT_EQ(dot.path(), "//not-a-host/");
  // "../x" removes the last two segments but not the empty first one, so the path is "//x" and the
  // href needs the "/." again. The path "/y" in the next check does not.
  EXPECT_EQ(parse_url("../x", &dot)->href(), "web+demo:/.//x");
  EXPECT_EQ(parse_url("/y", &dot)->href(), "web+demo:/y");

  // A blob URL takes its origin from the URL in its path, with the default port dropped. An inner
  // ftp URL gives "null".
  EXPECT_EQ(parse_url("blob:https://a.com:443/x")->origin(), "https://a.com");
  EXPECT_EQ(parse_url("blob:ftp://a.com/x")->origin(), "null");
  EXPECT_EQ(parse_url("HTTP://[0:0::1]:81/")->origin(), "http://[::1]:81");
}

TEST(Url, DomainToAscii) {
  EXPECT_EQ(*domain_to_ascii("EXAMPLE.com"), "example.com");
  // The ß is kept and encoded, not mapped to "ss", which would have given the plain name
  // strasse.de.
  EXPECT_EQ(*domain_to_ascii("Straße.de"), "xn--strae-oqa.de");
  // Hyphens at the edges of a label and empty labels are accepted here; an empty name, a space and
  // invalid UTF-8 are refused.
  EXPECT_EQ(*domain_to_ascii("-x-.com"), "-x-.com");
  EXPECT_EQ(*domain_to_ascii("a..b"), "a..b");
  EXPECT_EQ(*domain_to_ascii("XN--STRAE-OQA.de"), "xn--strae-oqa.de");
  EXPECT_FALSE(domain_to_ascii(""));
  EXPECT_FALSE(domain_to_ascii("a b"));
  EXPECT_FALSE(domain_to_ascii("\xFF"));
}

// Hostile input: every call returns (success or failure), in linear time.
TEST(Url, RobustAgainstHostileInput) {
  const auto base = *parse_url("https://example.com/dir/page?x#y");
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Holds the characters that steer a URL parser, so that short random strings reach many
  // branches. The NUL is added apart because it would end the literal.
  const std::string alphabet =
      std::string("/\\?#@:[].%2eE0x9fF-aZ \t\n") + '\0' + "\xC3\xA9\xFF\x80";
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 40);
    // Half of the strings are arbitrary bytes, the other half come from the alphabet; lengths run
    // from 0 to 39.
    const bool bytes = rng() % 2 == 0;
    for (int j = 0; j < len; ++j)
      s.push_back(bytes ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()]);
    const std::string prefixes[] = {"", "http://", "sc://", "file:", "https://a/"};
    const std::string input = prefixes[rng() % 5] + s;
    const auto url = parse_url(input, rng() % 2 == 0 ? &base : nullptr);
    if (url) {
      // What the parser writes reads back to itself.
      const auto again = parse_url(url->href());
      ASSERT_TRUE(again) << url->href();
      // Writing and parsing again must change nothing, or a URL stored as text could turn into
      // another one when it is read back.
      EXPECT_EQ(again->href(), url->href());
    }
  }

  // Long enough that work growing with the square of the length would be felt as a very slow run;
  // no time is measured. The loops below divide by the size of the piece they append, so that most
  // strings stay near this length.
  const std::size_t big = 100000;
  const std::string dots(big, '.'), slashes(big, '/');
  std::string updirs;
  for (std::size_t i = 0; i < big / 3; ++i) updirs += "../";
  std::string labels;
  for (std::size_t i = 0; i < big / 2; ++i) labels += "a.";
  std::string umlauts;
  for (std::size_t i = 0; i < big / 2; ++i) umlauts += "\xC3\xBC";
  std::string many_umlaut_labels;
  for (std::size_t i = 0; i < big / 8; ++i) many_umlaut_labels += "\xC3\xBC\xC3\xA4.";
  // Each text makes one step of the parser long: path segments, digits of a port or address,
  // labels, Punycode, percent signs, or repeated "@". Many of them are not valid URLs.
  const std::string inputs[] = {
      "http://a/" + dots,
      "http://a/" + slashes,
      "http://" + dots + "/",
      "http://a.b" + dots,
      slashes,
      "sc:" + slashes,
      "http://a/b/c/" + updirs + "x",
      "file:///C:/" + updirs,
      "http://a:" + std::string(big, '9') + "/",
      "http://a:" + std::string(big, '0') + "1/",
      "http://" + std::string(big, '1') + "/",
      "http://0x" + std::string(big, 'f') + "/",
      "http://" + labels + "1/",
      "http://" + umlauts + ".com/",
      "http://" + many_umlaut_labels + "com/",
      "http://xn--" + std::string(big, 'a') + "/",
      "http://xn--" + umlauts + "/",
      "http://" + std::string(big, '%') + "/",
      "http://[" + std::string(big, ':') + "]/",
      "http://" + std::string(big, '@') + "x/",
      "http://a/?" + std::string(big, '\'') + "#" + std::string(big, '`'),
  };
  // Success and failure are both accepted here, since only the return of the call matters.
  for (const auto& input : inputs) {
    const auto url = parse_url(input, &base);
    (void)url;
  }
  // Leading zeros are not counted against the size of a port, however many there are: the value is
  // 1.
  EXPECT_EQ(parse_url("http://a:" + std::string(big, '0') + "1/")->href(), "http://a:1/");
  // There are 33333 steps up but only two segments to remove; the rest have no effect at the root.
  EXPECT_EQ(parse_url("http://a/b/c/" + updirs + "x")->href(), "http://a/x");
}

}  // namespace
}  // namespace mlk
