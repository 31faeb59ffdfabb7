/*
 * Checks sitemap handling without any network, from raw bytes to the list of pages to crawl.
 * Parsing and gzip decoding are tested alone first, then the reader that combines them. That
 * reader does no fetching: a caller takes a URL from next_file, passes the answer to record, and
 * repeats until no file is left, while rows for files and for page URLs build up inside. Indexes
 * add further files during that loop, within caps on bytes, files and URLs. The last test covers
 * the filter that turns stored rows into crawlable URLs.
 */
#include "engine/sitemap.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <variant>

#include <re2/re2.h>

#include "support/gzip.h"

namespace mlk {
namespace {

using testing::gzip_zeros;
using Entries = std::vector<SitemapEntry>;

// Sitemap test inputs run to tens of megabytes: the quickest level.
std::string gzip(std::string_view data) { return testing::gzip(data, Z_BEST_SPEED); }

// Takes raw markup, unlike index_of, so that cases can place odd or broken elements inside a valid
// root. The fixed prefix shifts byte offsets, so an expected error position has to be computed
// from it.
std::string urlset(std::string_view body) {
  return "<?xml version=\"1.0\"?>\n<urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\">" +
         std::string(body) + "</urlset>";
}

// The root carries no namespace declaration, so these tests also rely on the reader accepting a
// bare sitemapindex.
std::string index_of(const std::vector<std::string>& locs) {
  std::string out = "<sitemapindex>";
  for (const auto& loc : locs) out += "<sitemap><loc>" + loc + "</loc></sitemap>";
  return out + "</sitemapindex>";
}

// One document and its outcome. The alternative held by expected selects the check: a pair means
// that parsing must succeed, a string that it must fail with this text.
struct ParseCase {
  const char* name;
  std::string doc;
  // Entries and is_index, or the exact error text.
  std::variant<std::pair<Entries, bool>, std::string> expected;
};

TEST(SitemapParse, Table) {
  using P = std::pair<Entries, bool>;
  const std::string not_sitemap = "not a sitemap: no <urlset> or <sitemapindex>";
  // Offsets in the errors count bytes from 0 and point at the offending construct. In "bad
  // reference in loc", <urlset> takes 8 bytes, <url> and <loc> 5 each, then "a" and a blank, so
  // the & is byte 20. For a tag or comment cut short the offset is where it began, as in 13 for
  // "<lo"; for a root left open it is the document's length, 31.
  const ParseCase cases[] = {
      {"urlset with lastmod",
       urlset("<url><loc>https://h.test/a</loc><lastmod>2024-01-02</lastmod></url>"
              "<url><loc>https://h.test/b</loc></url>"),
       P{{{"https://h.test/a", "2024-01-02"}, {"https://h.test/b", std::nullopt}}, false}},
      {"sitemap index",
       "<sitemapindex><sitemap><loc>https://h.test/s1.xml</loc><lastmod>x</lastmod></sitemap>"
       "</sitemapindex>",
       P{{{"https://h.test/s1.xml", "x"}}, true}},
      {"either entry name under either root",
       "<urlset><sitemap><loc>a</loc></sitemap><url><loc>b</loc></url></urlset>",
       P{{{"a", std::nullopt}, {"b", std::nullopt}}, false}},
      {"namespace prefixes",
       "<sm:urlset xmlns:sm=\"http://www.sitemaps.org/schemas/sitemap/0.9\"><sm:url>"
       "<sm:loc>https://h.test/p</sm:loc></sm:url></sm:urlset>",
       P{{{"https://h.test/p", std::nullopt}}, false}},
      {"BOM, declaration, comment, doctype",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- c --><!DOCTYPE urlset [ "
       "<!ENTITY e \"x>y\"> <!-- ] > --> ]><urlset><url><loc>a</loc></url></urlset>",
       P{{{"a", std::nullopt}}, false}},
      {"empty root element", "<urlset/>", not_sitemap},
      {"html root", "<html><body><url><loc>a</loc></url></body></html>", not_sitemap},
      {"names are case-sensitive", "<URLSET><url><loc>a</loc></url></URLSET>", not_sitemap},
      {"empty document", "", not_sitemap},
      {"loc trimmed across lines", urlset("<url><loc>\n   https://h.test/a \r\n </loc></url>"),
       P{{{"https://h.test/a", std::nullopt}}, false}},
      {"predefined and character references",
       urlset("<url><loc>https://h.test/?a=1&amp;b=&#65;&#x42;&#0;&lt;&gt;&apos;&quot;</loc>"
              "</url>"),
       P{{{"https://h.test/?a=1&b=AB<>'\"", std::nullopt}}, false}},
      {"CDATA and line ends", urlset("<url><loc><![CDATA[a&amp;]]></loc><lastmod>x\r\ny\rz"
                                     "</lastmod></url>"),
       P{{{"a&amp;", "x\ny\nz"}}, false}},
      {"unknown entity in loc", urlset("<url><loc>a&nbsp;</loc></url>"),
       "unknown entity &nbsp; at byte " + std::to_string(urlset("").find("</urlset>") + 11)},
      {"doctype entities are never expanded",
       "<!DOCTYPE urlset [<!ENTITY x \"https://evil.test/\">]><urlset><url><loc>&x;</loc></url>"
       "</urlset>",
       "unknown entity &x; at byte 70"},
      {"bad reference in loc", "<urlset><url><loc>a & b</loc></url></urlset>",
       "unterminated entity reference at byte 20"},
      {"references outside loc and lastmod ignored",
       "<urlset><note>&nbsp; & x</note><url><loc>a</loc><priority>&bogus;</priority></url>"
       "</urlset>",
       P{{{"a", std::nullopt}}, false}},
      {"empty and missing loc, empty-element tags",
       "<urlset><url><loc>  </loc></url><url><lastmod>x</lastmod></url><url/>"
       "<url><loc/></url></urlset>",
       P{{}, false}},
      {"second loc wins, blank lastmod is empty",
       "<urlset><url><loc>a</loc><loc>b</loc><lastmod>  </lastmod></url></urlset>",
       P{{{"b", ""}}, false}},
      {"loc below an entry's child not captured",
       "<urlset><url><x><loc>a</loc></x></url></urlset>", P{{}, false}},
      {"invalid UTF-8 in ignored text",
       "<urlset><note>\xFF</note></urlset>", "invalid XML at byte 14: invalid UTF-8"},
      {"invalid UTF-8 in loc", "<urlset><url><loc>a\xC3</loc></url></urlset>",
       "invalid XML at byte 19: invalid UTF-8"},
      {"truncated between tags", "<urlset><url><loc>a</loc></url>",
       "invalid XML at byte 31: unexpected end of document: <urlset> is not closed"},
      {"truncated inside a tag", "<urlset><url><lo",
       "invalid XML at byte 13: unexpected end of document inside a tag"},
      {"mismatched end tag", "<urlset><url><loc>a</url></urlset>",
       "invalid XML at byte 19: mismatched end tag: expected </loc>, found </url>"},
      {"stray end tag", "</urlset>", "invalid XML at byte 0: unexpected end tag </urlset>"},
      {"unterminated comment", "<urlset><!-- x", "invalid XML at byte 8: unterminated comment"},
  };
  for (const ParseCase& c : cases) {
    // Adds the case name to any failure below. A failing ASSERT leaves the whole test, so later
    // cases do not run after it.
    SCOPED_TRACE(c.name);
    auto result = parse_sitemap(c.doc);
    // get_if gives null when the case holds an error text, which selects the failure branch.
    if (const auto* want = std::get_if<std::pair<Entries, bool>>(&c.expected)) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(result->entries, want->first);
      EXPECT_EQ(result->is_index, want->second);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), std::get<std::string>(c.expected));
    }
  }
}

// A parser that recursed per element would need 200000 nested calls; at only 100 bytes a frame
// that is 20 MB, more than a usual 8 MB stack. The url after the nested elements also shows that
// the depth is tracked correctly on the way back, since it counts as an entry only directly below
// the root.
TEST(SitemapParse, DeepNestingIsNotRecursive) {
  std::string doc = "<urlset>";
  const int depth = 200000;
  for (int i = 0; i < depth; ++i) doc += "<a>";
  for (int i = 0; i < depth; ++i) doc += "</a>";
  doc += "<url><loc>x</loc></url></urlset>";
  auto result = parse_sitemap(doc);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->entries.size(), 1u);
}

TEST(SitemapGzip, DecodeAndErrors) {
  const std::string doc = urlset("<url><loc>https://h.test/a</loc></url>");
  const std::string packed = gzip(doc);
  EXPECT_TRUE(is_gzip(packed));
  EXPECT_FALSE(is_gzip(doc));
  // The gzip magic is two bytes, 1F 8B. A body of one byte must give false without a read past its
  // end.
  EXPECT_FALSE(is_gzip("\x1F"));

  // The second argument caps the decoded size, here at 1048576 bytes, far more than this document
  // needs.
  auto decoded = decode_gzip(packed, 1 << 20);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, doc);

  // Reaching the cap is no error: the first 10 decoded bytes come back as a success. A caller that
  // must tell a full result from a cut one has to allow for that in the limit it passes.
  auto cut_output = decode_gzip(packed, 10);
  ASSERT_TRUE(cut_output.has_value());
  EXPECT_EQ(*cut_output, doc.substr(0, 10));

  // Running out of input is an error even though part of the text could be decoded, so a partial
  // download cannot pass for a short document.
  auto truncated = decode_gzip(std::string_view(packed).substr(0, packed.size() / 2), 1 << 20);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().message(), "unexpected end of stream");

  std::string corrupt = packed;
  corrupt[3] = '\xFF';  // reserved header flags
  // Offset 12 lies beyond the fixed 10-byte header. With two kinds of damage at once, only the
  // failure is checked and not its wording.
  corrupt[12] ^= 0x55;
  EXPECT_FALSE(decode_gzip(corrupt, 1 << 20).has_value());

  // Input without the magic gets a message of its own, distinct from that of a damaged stream.
  auto plain = decode_gzip(doc, 1 << 20);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message(), "not in gzip format");
}

// A gzip file may hold several members (RFC 1952); gzip(1) decodes them all,
// ignores trailing bytes that are not a member, and fails on a cut member.
TEST(SitemapGzip, Members) {
  // The middle member decodes to nothing, so an empty member must not be taken for the end of the
  // data. The members give 6, 0 and 6 bytes, 12 in all.
  const std::string two = gzip("first,") + gzip("") + gzip("second");
  // With a cap of 8, the first member uses 6 bytes and leaves 2 for "se". What follows a member
  // decides the outcome: zeros or "junk" are ignored, but 1F 8B opens a new member, so with
  // nothing behind it that member counts as cut. The 15 bytes kept of "second" are the 10-byte
  // header and 5 more.
  const struct {
    const char* name;
    std::string data;
    std::size_t limit;
    bool ok;
    std::string expected;  // the decoded text, or the error's message
  } cases[] = {
      {"every member", two, 1 << 20, true, "first,second"},
      {"the cap counts all members", two, 8, true, "first,se"},
      {"cap at a member's end", two, 6, true, "first,"},
      {"trailing zeros", two + std::string(512, '\0'), 1 << 20, true,
       "first,second"},
      {"trailing garbage", two + "junk\x1F", 1 << 20, true, "first,second"},
      {"cut second member", gzip("first,") + gzip("second").substr(0, 15), 1 << 20,
       false, "unexpected end of stream"},
      {"bare magic after a member", gzip("first,") + "\x1F\x8B", 1 << 20,
       false, "unexpected end of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = decode_gzip(c.data, c.limit);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(*result, c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.expected);
    }
  }
}

// Feeds a reader from a table of answers by URL; unknown URLs answer 404.
std::vector<std::string> drive(SitemapReader& reader,
                               const std::function<SitemapAnswer(const std::string&)>& fetch) {
  std::vector<std::string> fetched;
  // next_file and record must alternate, since record receives no URL and its answer belongs to
  // the file handed out last. The loop asks again after each record because an index may just have
  // added files. The returned list shows the order of fetching.
  while (auto file = reader.next_file()) {
    fetched.push_back(*file);
    reader.record(fetch(*file));
  }
  return fetched;
}

// The empty third field means that the transfer itself reported no error.
SitemapAnswer ok_answer(const std::string& body) { return SitemapAnswer{200, body, std::nullopt}; }

TEST(SitemapReader, Candidates) {
  // A non-default port, a path, a query and a fragment, so that the guess below shows which parts
  // of the start URL it keeps.
  auto start = parse_url("https://h.test:8443/start?x#f");
  ASSERT_TRUE(start.has_value());
  const RobotsFile robots = robots_file_from_answer(
      200, "Sitemap: https://h.test/r1.xml\nSitemap: https://h.test/r2.xml\n", "MarrowlarkBot");

  // Files from robots.txt come before those from the settings. Blanks around a name are trimmed
  // and a blank name is dropped, but the repeated r1.xml stays, because duplicates are left to the
  // reader.
  const auto both = sitemap_candidates(robots, {" https://h.test/s.xml\t", "  ", "https://h.test/r1.xml"},
                                       *start);
  EXPECT_EQ(both.files, (std::vector<std::string>{"https://h.test/r1.xml", "https://h.test/r2.xml",
                                                  "https://h.test/s.xml", "https://h.test/r1.xml"}));
  EXPECT_FALSE(both.guessed);

  // Names that are blank after trimming count as none, so the guess is made. It keeps scheme, host
  // and port 8443 and replaces path, query and fragment with /sitemap.xml.
  const auto guessed = sitemap_candidates(RobotsFile{}, {" ", ""}, *start);
  EXPECT_EQ(guessed.files, std::vector<std::string>{"https://h.test:8443/sitemap.xml"});
  EXPECT_TRUE(guessed.guessed);

  // Port 80 is the default for http and vanishes when the URL is normalised, so the guess carries
  // no port.
  auto plain = parse_url("http://h.test:80/");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(sitemap_candidates(RobotsFile{}, {}, *plain).files,
            std::vector<std::string>{"http://h.test/sitemap.xml"});
}

// One answer to a single candidate and the row it must leave. The guessed flag matters for 404 and
// 410, which otherwise count as failures.
struct FailureCase {
  const char* name;
  bool guessed;
  SitemapAnswer answer;
  std::optional<std::uint16_t> status;
  std::string_view kind;
  std::optional<std::string> error;
};

TEST(SitemapReader, OneFileAnswers) {
  const std::string good = urlset("<url><loc>https://h.test/a</loc></url>");
  const std::string packed = gzip(good);
  // 40 characters end inside the urlset start tag, so parsing would fail as well. The case expects
  // the transfer's message, which means that the transfer error is reported ahead of any parse
  // error.
  const std::string partial = good.substr(0, 40);
  // A gzip member ends with an 8-byte trailer, so dropping 12 bytes also removes the last 4 bytes
  // of compressed data.
  const std::string cut_gzip = packed.substr(0, packed.size() - 12);
  const FailureCase cases[] = {
      {"guessed 404 is missing", true, {404, "", std::nullopt}, 404, "missing", std::nullopt},
      {"guessed 410 is missing", true, {410, "", std::nullopt}, 410, "missing", std::nullopt},
      {"guessed 500", true, {500, "", std::nullopt}, 500, "invalid", "HTTP 500"},
      {"named 404", false, {404, "", std::nullopt}, 404, "invalid", "HTTP 404"},
      {"redirect not followed", false, {301, "", std::nullopt}, 301, "invalid", "HTTP 301"},
      {"no response", true, {std::nullopt, "", "Couldn't connect to server"}, std::nullopt,
       "invalid", "Couldn't connect to server"},
      {"body read fails midway", false, {200, partial, "Transferred a partial file"},
       200, "invalid", "Transferred a partial file"},
      {"broken gzip", false, {200, cut_gzip, std::nullopt}, 200,
       "invalid", "bad gzip: unexpected end of stream"},
      {"not a sitemap", false, {200, "<html></html>", std::nullopt}, 200, "invalid",
       "not a sitemap: no <urlset> or <sitemapindex>"},
      {"gzip by magic bytes", false, {200, packed, std::nullopt}, 200, "urlset", std::nullopt},
      {"plain", false, {200, good, std::nullopt}, 200, "urlset", std::nullopt},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The URL ends in .gz for every case, including those with a plain body, so the name cannot be
    // what decides whether to decode.
    SitemapReader reader(SitemapCandidates{{"https://h.test/sitemap.xml.gz"}, c.guessed});
    drive(reader, [&](const std::string&) { return c.answer; });
    ASSERT_EQ(reader.sitemap_rows().size(), 1u);
    const SitemapRow& row = reader.sitemap_rows()[0];
    EXPECT_EQ(row.url, "https://h.test/sitemap.xml.gz");
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.kind, c.kind);
    EXPECT_EQ(row.error, c.error);
    // The good document lists one URL. Any other kind must report 0 and leave no URL row, even
    // when part of a body arrived.
    EXPECT_EQ(row.url_count, c.kind == "urlset" ? 1u : 0u);
    EXPECT_EQ(reader.url_rows().size(), c.kind == "urlset" ? 1u : 0u);
  }
}

TEST(SitemapReader, GzipOfTwoMembersReadsEveryUrl) {
  const std::string doc =
      urlset("<url><loc>https://h.test/a</loc></url><url><loc>https://h.test/b</loc></url>");
  // The cut falls between the two url elements, so neither half is well-formed XML alone. Both
  // members have to be decoded and joined before parsing.
  const std::size_t split = doc.find("<url><loc>https://h.test/b");
  const std::string packed = gzip(doc.substr(0, split)) + gzip(doc.substr(split));
  SitemapReader reader(SitemapCandidates{{"https://h.test/sitemap.xml.gz"}, false});
  drive(reader, [&](const std::string&) { return ok_answer(packed); });
  ASSERT_EQ(reader.sitemap_rows().size(), 1u);
  EXPECT_EQ(reader.sitemap_rows()[0].kind, "urlset");
  EXPECT_EQ(reader.sitemap_rows()[0].error, std::nullopt);
  ASSERT_EQ(reader.url_rows().size(), 2u);
  EXPECT_EQ(reader.url_rows()[1].url, "https://h.test/b");
}

TEST(SitemapReader, OnlyTheGuessedFirstFileIsMissing) {
  // The guessed flag belongs to the candidate and is not inherited: the child named by the index
  // answers 404 and must be "invalid", not "missing".
  SitemapReader reader(SitemapCandidates{{"https://h.test/sitemap.xml"}, true});
  drive(reader, [](const std::string& url) {
    if (url == "https://h.test/sitemap.xml") {
      // Static, so the text outlives the lambda call that returns an answer built from it.
      static const std::string index = index_of({"https://h.test/child.xml"});
      return ok_answer(index);
    }
    return SitemapAnswer{404, "", std::nullopt};
  });
  ASSERT_EQ(reader.sitemap_rows().size(), 2u);
  EXPECT_EQ(reader.sitemap_rows()[0].kind, "index");
  EXPECT_EQ(reader.sitemap_rows()[1].kind, "invalid");
  EXPECT_EQ(reader.sitemap_rows()[1].error, "HTTP 404");
}

TEST(SitemapReader, SizeCapExactlyAndOneByteOver) {
  // The padding goes inside an XML comment, so the document stays valid with exactly one URL at
  // whatever size is needed.
  const std::string head = "<urlset><url><loc>https://h.test/a</loc></url><!--";
  const std::string tail = "--></urlset>";
  std::string exact = head + std::string(MAX_SITEMAP_BYTES - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), MAX_SITEMAP_BYTES);
  std::string over = exact;
  // The extra byte also lands in the comment. The document remains well-formed, which leaves its
  // size as the only reason to refuse it.
  over.insert(head.size(), "x");
  // Decoded, this is nothing but zeros and no sitemap at all. The expected error still names the
  // size, so the size check has to come before parsing.
  const std::string bomb = gzip_zeros(MAX_SITEMAP_BYTES + 4096);

  // The cap covers every member of a gzip file together.
  const auto in_halves = [](const std::string& doc) {
    return gzip(doc.substr(0, doc.size() / 2)) + gzip(doc.substr(doc.size() / 2));
  };
  const struct {
    const char* name;
    // A function rather than a string, so that a large body is built only when its case runs and
    // is released before the next one.
    std::function<std::string()> body;
    std::string_view kind;
    std::optional<std::string> error;
  } cases[] = {
      {"plain, exactly the cap", [&] { return exact; }, "urlset", std::nullopt},
      {"plain, one byte over", [&] { return over; }, "invalid", "larger than 60 MB"},
      {"gzip, decoded exactly the cap", [&] { return gzip(exact); }, "urlset", std::nullopt},
      {"gzip, decoded one byte over", [&] { return gzip(over); }, "invalid", "larger than 60 MB"},
      {"two members, exactly the cap", [&] { return in_halves(exact); }, "urlset", std::nullopt},
      {"two members, one byte over", [&] { return in_halves(over); }, "invalid",
       "larger than 60 MB"},
      {"gzip bomb", [&] { return bomb; }, "invalid", "larger than 60 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = c.body();
    SitemapReader reader(SitemapCandidates{{"https://h.test/s.xml"}, false});
    drive(reader, [&](const std::string&) { return SitemapAnswer{200, body, std::nullopt}; });
    ASSERT_EQ(reader.sitemap_rows().size(), 1u);
    EXPECT_EQ(reader.sitemap_rows()[0].kind, c.kind);
    EXPECT_EQ(reader.sitemap_rows()[0].error, c.error);
    EXPECT_EQ(reader.sitemap_rows()[0].status, 200);
  }
  // A fetcher that aborted the transfer at the cap and reported a read error:
  // the body is still judged by its size.
  SitemapReader reader(SitemapCandidates{{"https://h.test/s.xml"}, false});
  // The size takes precedence over the transfer error here. For a body below the cap the transfer
  // error is reported instead, as "body read fails midway" expects.
  drive(reader, [&](const std::string&) {
    return SitemapAnswer{200, over, "Failure writing output to destination"};
  });
  ASSERT_EQ(reader.sitemap_rows().size(), 1u);
  EXPECT_EQ(reader.sitemap_rows()[0].error, "larger than 60 MB");
}

TEST(SitemapReader, IndexFollowedOncePerFile) {
  // The keys are the exact URLs that the reader must ask for. b.xml keeps its #frag, so a sitemap
  // URL is requested as listed, while page URLs lose their fragment.
  std::map<std::string, std::string> site = {
      {"https://h.test/index.xml",
       index_of({"https://h.test/index.xml", "https://h.test/a.xml", "https://h.test/a.xml",
                 "not a url", "https://h.test/b.xml#frag"})},
      {"https://h.test/a.xml",
       urlset("<url><loc>https://h.test/p1#top</loc><lastmod> 2024 </lastmod></url>"
              "<url><loc>/relative</loc></url><url><loc>https://h.test/p2</loc></url>")},
      {"https://h.test/b.xml#frag", urlset("<url><loc>https://h.test/p1</loc></url>")},
  };
  // a.xml is reachable three ways: as a candidate and twice through the index, which also lists
  // itself. Each of the two may be fetched only once.
  SitemapReader reader(SitemapCandidates{{"https://h.test/index.xml", "https://h.test/a.xml"}, false});
  const auto fetched = drive(reader, [&](const std::string& url) {
    auto it = site.find(url);
    return it == site.end() ? SitemapAnswer{404, "", std::nullopt} : ok_answer(it->second);
  });
  // "not a url" is never requested and leaves no sitemap row, yet the index's count of 5 below
  // includes it.
  EXPECT_EQ(fetched, (std::vector<std::string>{"https://h.test/index.xml", "https://h.test/a.xml",
                                               "https://h.test/b.xml#frag"}));
  ASSERT_EQ(reader.sitemap_rows().size(), 3u);
  EXPECT_EQ(reader.sitemap_rows()[0].kind, "index");
  EXPECT_EQ(reader.sitemap_rows()[0].url_count, 5u);
  EXPECT_EQ(reader.sitemap_rows()[1].url_count, 3u);  // the relative loc counts, no row
  // p1 appears twice because rows are kept per sitemap and are not merged here;
  // filter_sitemap_urls removes such duplicates later. The first lastmod shows trimming, from "
  // 2024 " to "2024".
  const std::vector<SitemapUrlRow> want = {
      {"https://h.test/a.xml", "https://h.test/p1", "2024"},
      {"https://h.test/a.xml", "https://h.test/p2", std::nullopt},
      {"https://h.test/b.xml#frag", "https://h.test/p1", std::nullopt},
  };
  // ASSERT rather than EXPECT, as the loop indexes url_rows by the length of want.
  ASSERT_EQ(reader.url_rows().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reader.url_rows()[i].sitemap, want[i].sitemap);
    EXPECT_EQ(reader.url_rows()[i].url, want[i].url);
    EXPECT_EQ(reader.url_rows()[i].lastmod, want[i].lastmod);
  }
}

TEST(SitemapReader, FileCap) {
  // An endless tree of indexes: each file lists two new children.
  SitemapReader reader(SitemapCandidates{{"https://h.test/s0.xml"}, false});
  // Declared outside the lambda, so the text is still there after the lambda has returned its
  // answer.
  std::string body;
  const auto fetched = drive(reader, [&](const std::string& url) {
    // Takes the number after "/s"; stoi stops at the dot, so s12.xml gives 12.
    const int n = std::stoi(url.substr(url.find("/s") + 2));
    // File n lists 2n+1 and 2n+2, so s0 gives s1 and s2, s1 gives s3 and s4, and no name repeats.
    // Deduplication therefore never ends the crawl, and only the cap can.
    body = index_of({"https://h.test/s" + std::to_string(2 * n + 1) + ".xml",
                     "https://h.test/s" + std::to_string(2 * n + 2) + ".xml"});
    return ok_answer(body);
  });
  EXPECT_EQ(fetched.size(), MAX_SITEMAP_FILES);
  EXPECT_EQ(reader.sitemap_rows().size(), MAX_SITEMAP_FILES);
  // Read breadth first, the files come in numeric order, so s999 is the thousandth. Going depth
  // first would end on another number.
  EXPECT_EQ(fetched.back(), "https://h.test/s999.xml");
  // The 1000 indexes read have named 2000 children, so files remain unread and the cap must keep
  // holding on later calls.
  EXPECT_FALSE(reader.next_file().has_value());
}

TEST(SitemapReader, UrlCapKeepsCounting) {
  std::string doc = "<urlset>";
  // One short of the cap, so a single place is left for b.xml. All the URLs are identical, which
  // shows that duplicates use up the cap as well.
  for (std::size_t i = 0; i < MAX_SITEMAP_URLS - 1; ++i) doc += "<url><loc>https://h.test/</loc></url>";
  doc += "</urlset>";
  SitemapReader reader(SitemapCandidates{{"https://h.test/a.xml", "https://h.test/b.xml"}, false});
  const std::string two = urlset("<url><loc>https://h.test/x</loc></url><url><loc>https://h.test/y</loc></url>");
  drive(reader, [&](const std::string& url) {
    return ok_answer(url == "https://h.test/a.xml" ? doc : two);
  });
  ASSERT_EQ(reader.sitemap_rows().size(), 2u);
  // x takes the last place and y gets no row, but url_count still says 2, because it describes the
  // file and not what was stored.
  EXPECT_EQ(reader.sitemap_rows()[1].url_count, 2u);
  EXPECT_EQ(reader.url_rows().size(), MAX_SITEMAP_URLS);
  EXPECT_EQ(reader.url_rows().back().url, "https://h.test/x");
}

TEST(SitemapFilter, ScopePatternsDuplicatesAndOrder) {
  auto start = parse_url("https://h.test/");
  ASSERT_TRUE(start.has_value());
  const CrawlScope scope = make_crawl_scope(*start, ScopeMode::subdomain);
  // Patterns match anywhere in the URL. With an include list a URL must match it to stay; a match
  // in the exclude list drops it even if the include list matched.
  const PatternList include = {std::make_shared<const re2::RE2>("/(blog|docs)/")};
  const PatternList exclude = {std::make_shared<const re2::RE2>("draft")};
  const PatternList none;

  // Each text after the first two fails for a different reason: a duplicate, a foreign host, an
  // unparsable string, an excluded word, and a path outside the include list.
  const std::vector<std::string> texts = {
      "https://h.test/docs/z", "https://h.test/blog/a", "https://h.test/docs/z",
      "https://other.test/blog/b", "not a url", "https://h.test/blog/draft-1",
      "https://h.test/about"};
  auto hrefs = [](const std::vector<Url>& urls) {
    std::vector<std::string> out;
    for (const Url& u : urls) out.push_back(u.href());
    return out;
  };
  // docs/z stays ahead of blog/a, so the result keeps the order of first appearance and is not
  // sorted.
  EXPECT_EQ(hrefs(filter_url_list(texts, scope, include, exclude)),
            (std::vector<std::string>{"https://h.test/docs/z", "https://h.test/blog/a"}));
  // An empty include list admits everything instead of nothing, so draft-1 and about return, while
  // scope and deduplication still apply.
  EXPECT_EQ(hrefs(filter_url_list(texts, scope, none, none)),
            (std::vector<std::string>{"https://h.test/docs/z", "https://h.test/blog/a",
                                      "https://h.test/blog/draft-1", "https://h.test/about"}));

  // The same page listed by two sitemaps is two rows but must be queued once; a differing lastmod
  // does not make it distinct.
  const std::vector<SitemapUrlRow> rows = {{"s1", "https://h.test/blog/a", std::nullopt},
                                           {"s2", "https://h.test/blog/a", "x"},
                                           {"s2", "https://other.test/blog/c", std::nullopt}};
  EXPECT_EQ(hrefs(filter_sitemap_urls(rows, scope, include, exclude)),
            std::vector<std::string>{"https://h.test/blog/a"});
}

}  // namespace
}  // namespace mlk
