// The issue rule run over one small crawl database: every rule's rows with
// their boundaries, NULL cases and distinct rows, reruns, and a failing rule
// stopping the run; and what a crawl cut short proves of the issues of a
// whole crawl (finding_evidence.h).
#include "analysis/rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/finding_evidence.h"
#include "analysis/rule_catalogue.h"
#include "analysis/rule_queries.h"
#include "store/crawl_store.h"
#include "support/temp_dir.h"

namespace mlk {
namespace {

using testing::TempDir;
using Opt = std::optional<std::string>;
// Short spelling of "no value" for the many designated initialisers and expected rows below; it
// converts to each of the optional field types, so the same N stands for a NULL text, number or
// flag.
constexpr std::nullopt_t N = std::nullopt;

// URL of a fixture page: the path's first segment names the scenario group.
std::string U(const std::string& segment, const std::string& name) {
  // The segment is what keeps the scenarios apart in the one shared database: rows() looks for
  // "/segment/" in the issue's URL. A new group needs a segment of its own, or its pages show up
  // in another group's expected rows.
  return "https://site.test/" + segment + "/" + name;
}

// A resources row; by default an internal, indexable HTML page that answered
// 200 and passes the on-page rules (canonical and content hash NULL).
struct Res {
  // The fields are set by designated initialisers, which C++ accepts only in declaration order, so
  // moving a field breaks the calls that name it together with a former neighbour.
  std::string url;
  bool internal = true;
  // Clicks from the start page. Depth 0 marks the start itself, which few-inlinks leaves alone
  // even when nothing links to it.
  std::optional<int> depth = 1;
  std::string outcome = "fetched";
  std::optional<int> status = 200;
  // Error text for a URL that gave no answer. Rows that use it set status to N as well, and
  // several rules then show this text as the detail in place of a status code.
  Opt error{};
  // Carries a charset on purpose, so the HTML rules have to accept a parameter after the media
  // type.
  Opt content_type = "text/html; charset=utf-8";
  std::optional<std::int64_t> size_bytes = 20000;
  std::optional<int> ttfb_ms = 100;
  Opt redirect_to{};
  // At 35 characters this passes title-length (30–60). Pages that keep the default all share it,
  // which is why the rows in the titles group each set a title of their own.
  Opt title = "An ordinary page title of good size";
  // A hundred characters lie inside the 70–160 range. As with the title, the default is shared
  // between pages, so the descriptions group overrides it in each of its rows.
  Opt meta_description = std::string(100, 'd');
  Opt meta_robots{};
  Opt canonical{};
  std::optional<int> h1_count = 1;
  std::optional<int> word_count = 500;
  Opt content_hash{};
  // Three states matter here: true, false, and NULL for not known. The rules that report
  // non-indexable targets expect a definite false and stay silent on NULL.
  std::optional<bool> indexable = true;
  Opt indexability{};
  std::string found_via = "link";
};

// One link as found on a page. Neither end needs a resources row: several scenarios link from or
// to URLs that were never stored, to show what a rule does without that row.
struct Link {
  std::string from;
  std::string to;
  std::string kind = "a";
  // For an img link this holds the alt text. NULL means the image has no alt and is reported by
  // missing-alt, while an empty string is a present, empty alt and is not.
  Opt text{};
  bool nofollow = false;
  // Not derived from the URL; a link to another host must set it to false by hand to match the
  // internal flag of its target.
  bool to_internal = true;
};

// An issue without its rule and severity, as rows() returns it and Expect lists it.
struct Row {
  std::string url;
  Opt element;
  Opt detail;
  // The defaulted comparison brings equality with it, so one line serves both std::sort and
  // EXPECT_EQ. A NULL sorts before any text and is not equal to an empty string, which keeps the
  // two apart in the expected details.
  friend auto operator<=>(const Row&, const Row&) = default;
};

// GoogleTest finds this operator through the argument's namespace and uses it to print rows when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.url << ", " << r.element.value_or("NULL") << ", " << r.detail.value_or("NULL") << "}";
}

// Owns a temporary crawl database and fills it row by row. Tests write through exec() and add(),
// run the rules on store() or db(), and read the outcome back through rows() or all_issues().
class Fixture {
 public:
  // Reports failure by throwing, because GoogleTest's ASSERT macros return from the function and
  // so cannot be used in a constructor.
  Fixture() {
    auto s = open_crawl_store(dir_.path() / "crawl.duckdb");
    if (!s) throw std::runtime_error(s.error().to_string());
    store_.emplace(std::move(s).value());
  }
  Connection& db() { return store_->connection(); }
  CrawlStore& store() { return *store_; }

  // ASSERT leaves just this function, which is why it returns void. After a failed statement the
  // test is marked failed, but the caller carries on with its next line.
  void exec(const std::string& sql) {
    auto st = db().execute(sql);
    ASSERT_TRUE(st) << st.error().to_string() << "\n" << sql;
  }
  // Prepares the insert on the first call and reuses it for the rows that follow, since the
  // fixture stores a few hundred. The column list, the placeholders and the arguments of execute()
  // run in one order; a new field has to be put in the same place in each.
  void add(const Res& r) {
    if (!insert_resource_) {
      auto st = db().prepare(
          "INSERT INTO resources (url, internal, depth, outcome, status, error, content_type, size_bytes, ttfb_ms, "
          "redirect_to, title, meta_description, meta_robots, canonical, h1_count, word_count, content_hash, "
          "indexable, indexability, found_via) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      ASSERT_TRUE(st) << st.error().to_string();
      insert_resource_.emplace(std::move(st).value());
    }
    auto done = insert_resource_->execute(r.url, r.internal, r.depth, r.outcome, r.status, r.error, r.content_type, r.size_bytes,
                            r.ttfb_ms, r.redirect_to, r.title, r.meta_description, r.meta_robots, r.canonical,
                            r.h1_count, r.word_count, r.content_hash, r.indexable, r.indexability, r.found_via);
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // Works like the overload for Res, with its own cached statement. The column rendered_only is
  // fixed to false, so these links count as present in the HTML before scripts ran.
  void add(const Link& l) {
    if (!insert_link_) {
      auto st = db().prepare(
          "INSERT INTO links (from_url, to_url, kind, text, nofollow, to_internal, rendered_only) "
          "VALUES (?, ?, ?, ?, ?, ?, false)");
      ASSERT_TRUE(st) << st.error().to_string();
      insert_link_.emplace(std::move(st).value());
    }
    auto done = insert_link_->execute(l.from, l.to, l.kind, l.text, l.nofollow, l.to_internal);
    ASSERT_TRUE(done) << done.error().to_string();
  }

  // Returns a rule's issues for one scenario group, sorted because the query asks for no order.
  // The segment is wrapped in slashes and may sit anywhere in the URL, so pages of the same group
  // on another host are included. An empty segment becomes "//", which occurs in each http or
  // https URL and therefore selects all of the rule's rows.
  std::vector<Row> rows(std::string_view rule, std::string_view segment) {
    auto st = db().prepare(
        "SELECT url, element, detail FROM issues WHERE rule = ? AND strpos(url, ?) > 0");
    EXPECT_TRUE(st);
    auto q = st->query(rule, "/" + std::string(segment) + "/");
    EXPECT_TRUE(q) << q.error().to_string();
    std::vector<Row> out;
    while (q->next()) out.push_back({q->text(0), q->opt_text(1), q->opt_text(2)});
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every issues row, sorted.
  std::vector<std::tuple<std::string, std::string, std::string, Opt, Opt>> all_issues() {
    // Collected into a vector and not a set, so that a row stored twice stays visible to the tests
    // that compare whole runs.
    auto q = db().query("SELECT rule, severity, url, element, detail FROM issues");
    EXPECT_TRUE(q);
    std::vector<std::tuple<std::string, std::string, std::string, Opt, Opt>> out;
    while (q->next()) out.emplace_back(q->text(0), q->text(1), q->text(2), q->opt_text(3), q->opt_text(4));
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  // Declaration order is destruction order reversed: the prepared statements go first, then the
  // store, and the directory holding the database file last. Moving this member down would remove
  // the file's directory while the store is still open.
  TempDir dir_{"mlk-rules"};
  // Optional because opening can fail; the constructor fills it or throws, so it has a value in
  // any Fixture that exists.
  std::optional<CrawlStore> store_;
  std::optional<PreparedStatement> insert_resource_;
  std::optional<PreparedStatement> insert_link_;
};

// ---- the fixture crawl --------------------------------------------------------

void build_response_codes(Fixture& f) {
  // broken-internal-link
  const auto p = U("broken-internal-link", "p");
  f.add(Res{.url = p});
  // The rule covers 400 to 499, so 399 and 500 stand just outside it and 400 and 499 just inside.
  // The linked 500 gives no row here; internal-server-error has its own group.
  for (int status : {399, 400, 404, 499, 500}) {
    f.add(Res{.url = U("broken-internal-link", std::to_string(status)), .status = status});
  }
  // External, but with the group's segment in its path, so that a row wrongly made for it would be
  // picked up by rows().
  f.add(Res{.url = "https://other.test/broken-internal-link/404", .internal = false, .status = 404});
  f.add(Link{.from = p, .to = U("broken-internal-link", "404")});
  f.add(Link{.from = p, .to = U("broken-internal-link", "404")});  // twice: one row
  // A nofollow link still counts for this rule, unlike for noindex-linked and
  // robots-blocked-linked further down: the 400 is in the expected rows.
  f.add(Link{.from = p, .to = U("broken-internal-link", "400"), .nofollow = true});
  f.add(Link{.from = p, .to = U("broken-internal-link", "499")});
  f.add(Link{.from = p, .to = U("broken-internal-link", "399")});
  f.add(Link{.from = p, .to = U("broken-internal-link", "500")});
  // The source differs from the page used above, so a row made from an img link would carry a URL
  // of its own and could not hide behind the anchor's row.
  f.add(Link{.from = U("broken-internal-link", "img"), .to = U("broken-internal-link", "404"), .kind = "img"});
  f.add(Link{.from = p, .to = "https://other.test/broken-internal-link/404", .to_internal = false});
  // The target has no resources row and so no known status; nothing is reported for it.
  f.add(Link{.from = p, .to = U("broken-internal-link", "never-fetched")});

  // internal-server-error
  f.add(Res{.url = U("internal-server-error", "500"), .status = 500});
  // Server errors have no upper case to test beside 500, so a second code shows that the rule
  // takes more than the exact value 500.
  f.add(Res{.url = U("internal-server-error", "503"), .status = 503});
  f.add(Res{.url = U("internal-server-error", "499"), .status = 499});
  // No status at all: a fetch that failed is reported along with the 5xx pages, with the error
  // text as its detail.
  f.add(Res{.url = U("internal-server-error", "err"), .outcome = "error", .status = N,
            .error = "connection refused", .content_type = N});
  f.add(Res{.url = "https://other.test/internal-server-error/500", .internal = false, .status = 500});

  // redirect-loop and redirect-chain share one group.
  auto redirect = [&](const std::string& name, std::optional<int> status, const std::string& to,
                      bool internal = true) {
    // Stores a hop without content type or title, so that these rows do not look like HTML pages
    // to the other rules.
    f.add(Res{.url = U("redirects", name), .internal = internal, .status = status, .content_type = N,
              .redirect_to = to, .title = N});
  };
  // The shortest loop. The page is its own element, and the detail shows its status and target.
  redirect("self", 301, U("redirects", "self"));
  // Both members of the loop a → b → a are reported, each from its own side. The row for a names b
  // as the element, and its detail is b's answer, "302 → " and a, which is the step that closes
  // the loop.
  redirect("a", 301, U("redirects", "b"));
  redirect("b", 302, U("redirects", "a"));
  redirect("c", 301, U("redirects", "d"));
  // The hop is external, yet the loop through it is still found. Only c gets a row, because d is
  // not an internal URL.
  redirect("d", 301, U("redirects", "c"), /*internal=*/false);
  // Two hops, e → f → g, make a chain: the element is the final g and the detail strings the steps
  // together as 301 → f → 302 → g. From f there is a single hop, which is no chain, so f gets no
  // row.
  redirect("e", 301, U("redirects", "f"));
  redirect("f", 302, U("redirects", "g"));
  f.add(Res{.url = U("redirects", "g")});
  // The walk goes on through i although i failed, because i carries a redirect target. The chain
  // ends at j, which has no row of its own, and the expected detail is NULL since i has no status
  // to show.
  f.add(Res{.url = U("redirects", "h"), .status = 301, .redirect_to = U("redirects", "i")});
  f.add(Res{.url = U("redirects", "i"), .outcome = "error", .status = N, .error = "reset",
            .redirect_to = U("redirects", "j")});
  // One hop into a URL that was never stored is neither a loop nor a chain.
  redirect("k", 301, U("redirects", "never-fetched"));

  // temporary-host-redirect
  auto temp = [&](const std::string& from, int status, const std::string& to) {
    // These cases vary one thing at a time: status, scheme, host, path or query. A row is expected
    // where the status is 302, 303 or 307 and the scheme or host changes while path and query stay
    // the same.
    f.add(Res{.url = from, .status = status, .content_type = N, .redirect_to = to});
  };
  temp("http://site.test/temporary-host-redirect/a", 302, "https://site.test/temporary-host-redirect/a");
  // Scheme changes, but so does the path, so this is not a plain move to another host or scheme.
  temp("http://site.test/temporary-host-redirect/b", 302, "https://site.test/temporary-host-redirect/other");
  // A 301 is permanent and gives no row, as does the 308 at the end of the list.
  temp("http://site.test/temporary-host-redirect/c", 301, "https://site.test/temporary-host-redirect/c");
  temp("https://site.test/temporary-host-redirect/d?q=1", 307, "https://www.site.test/temporary-host-redirect/d?q=1");
  temp("http://site.test/temporary-host-redirect/e", 303, "https://site.test/temporary-host-redirect/e");
  // Scheme and host stay the same and only a query is added, so there is nothing for this rule to
  // report.
  temp("https://site.test/temporary-host-redirect/f", 302, "https://site.test/temporary-host-redirect/f?x");
  temp("https://site.test/temporary-host-redirect/g", 308, "http://site.test/temporary-host-redirect/g");

  // link-to-redirect
  const auto l = U("link-to-redirect", "p");
  f.add(Res{.url = l});
  // With a known target the detail reads "301 → x"; the 399 next to it has none stored and gives
  // the bare status.
  f.add(Res{.url = U("link-to-redirect", "301"), .status = 301, .redirect_to = U("link-to-redirect", "x")});
  f.add(Res{.url = U("link-to-redirect", "399"), .status = 399});
  // The links added below keep the default to_internal = true even for this target, so it is the
  // target's own internal flag that keeps it out of the expected rows.
  f.add(Res{.url = U("link-to-redirect", "ext"), .internal = false, .status = 301, .redirect_to = "https://x.test/"});
  f.add(Res{.url = U("link-to-redirect", "200")});
  for (const char* t : {"301", "399", "ext", "200"}) f.add(Link{.from = l, .to = U("link-to-redirect", t)});
  f.add(Link{.from = U("link-to-redirect", "img"), .to = U("link-to-redirect", "301"), .kind = "img"});

  // broken-external-link
  const auto b = U("broken-external-link", "p");
  f.add(Res{.url = b});
  // The targets sit on a host whose paths lack the group's segment. That is harmless, since an
  // issue's url is the linking page and the target goes into element.
  f.add(Res{.url = "https://ext.test/404", .internal = false, .status = 404});
  f.add(Res{.url = "https://ext.test/500", .internal = false, .status = 500});
  f.add(Res{.url = "https://ext.test/399", .internal = false, .status = 399});
  // A failed external fetch counts as broken, with "timeout" as the detail where the others show a
  // status.
  f.add(Res{.url = "https://ext.test/err", .internal = false, .outcome = "error", .status = N, .error = "timeout"});
  f.add(Res{.url = U("broken-external-link", "internal-404"), .status = 404});
  for (const char* t : {"https://ext.test/404", "https://ext.test/500", "https://ext.test/399",
                        "https://ext.test/err"}) {
    f.add(Link{.from = b, .to = t, .to_internal = false});
  }
  // An internal 404 belongs to broken-internal-link; it must not appear among the external rows.
  f.add(Link{.from = b, .to = U("broken-external-link", "internal-404")});
  f.add(Link{.from = U("broken-external-link", "img"), .to = "https://ext.test/404", .kind = "img"});

  // internal-link-http (reads links alone)
  const auto h = U("internal-link-http", "p");
  // The one link here that is reported: an internal http anchor on an https page. The page itself
  // has no resources row, which the rule does not need.
  f.add(Link{.from = h, .to = "http://site.test/internal-link-http/x"});
  f.add(Link{.from = h, .to = "http://other.test/internal-link-http/x", .to_internal = false});
  f.add(Link{.from = h, .to = "http://site.test/internal-link-http/img", .kind = "img"});
  f.add(Link{.from = h, .to = "HTTP://site.test/internal-link-http/upper"});
  // A page that is itself on http may link to http; only https pages are reported.
  f.add(Link{.from = "http://site.test/internal-link-http/q", .to = "http://site.test/internal-link-http/x"});
}

// Fills the groups about canonicals, noindex, robots.txt and sitemaps. The targets are stored next
// to the pages that point at them, so that each expected row depends on the target's state.
void build_indexability(Fixture& f) {
  // canonical-target-bad
  auto cu = [](const std::string& n) { return U("canonical-target-bad", n); };
  f.add(Res{.url = cu("t404"), .status = 404});
  f.add(Res{.url = cu("t301"), .status = 301, .redirect_to = cu("z")});
  f.add(Res{.url = cu("t-noindex"), .indexable = false, .indexability = "noindex"});
  // Not indexable but without a stored reason: the detail then shows a question mark, "not
  // indexable: ?".
  f.add(Res{.url = cu("t-unknown"), .indexable = false});
  // Indexability unknown. The page p5 that names it as its canonical gets no issue, because only a
  // definite false counts against a target.
  f.add(Res{.url = cu("t-null"), .indexable = N});
  // There is no status for a blocked URL, so the detail for p8 is the outcome itself.
  f.add(Res{.url = cu("t-blocked"), .outcome = "blocked_by_robots", .status = N, .content_type = N,
            .indexable = false, .indexability = "blocked_by_robots"});
  f.add(Res{.url = cu("p1"), .canonical = cu("t404")});
  f.add(Res{.url = cu("p2"), .canonical = cu("t301")});
  f.add(Res{.url = cu("p3"), .canonical = cu("t-noindex")});
  f.add(Res{.url = cu("p4"), .canonical = cu("t-unknown")});
  f.add(Res{.url = cu("p5"), .canonical = cu("t-null")});
  // A canonical that points to its own page, and below it one to a URL never fetched, are both
  // left out: the first is healthy and nothing is known of the second.
  f.add(Res{.url = cu("p6"), .canonical = cu("p6")});
  f.add(Res{.url = cu("p7"), .canonical = cu("never-fetched")});
  f.add(Res{.url = cu("p8"), .canonical = cu("t-blocked")});
  // Stored with the default HTML content type but a status of 404. Its canonical leads to the same
  // bad target as that of p1, yet a page that does not answer 200 is not reported.
  f.add(Res{.url = cu("not-html"), .status = 404, .canonical = cu("t404")});

  // canonical-host-mismatch
  const auto m = U("canonical-host-mismatch", "p");
  f.add(Res{.url = m});
  f.add(Res{.url = U("canonical-host-mismatch", "404"), .status = 404});
  // The comparison is of scheme and host together. This link differs in host and the next one in
  // scheme; both are reported, and the detail names the two origins.
  f.add(Link{.from = m, .to = "https://www.site.test/canonical-host-mismatch/p", .kind = "canonical"});
  f.add(Link{.from = m, .to = "http://site.test/canonical-host-mismatch/en", .kind = "hreflang"});
  f.add(Link{.from = m, .to = U("canonical-host-mismatch", "q"), .kind = "canonical"});
  // A canonical to another site is not a mismatch within this site, so the link marked external
  // gives no row.
  f.add(Link{.from = m, .to = "https://other.test/x", .kind = "canonical", .to_internal = false});
  f.add(Link{.from = m, .to = "https://www.site.test/a", .kind = "a"});
  // The page with this canonical answers 404, so the wrong host in it is not reported.
  f.add(Link{.from = U("canonical-host-mismatch", "404"), .to = "https://www.site.test/b", .kind = "canonical"});

  // noindex-linked and robots-blocked-linked
  const auto n = U("noindex-linked", "p");
  f.add(Res{.url = U("noindex-linked", "n1"), .indexable = false, .indexability = "noindex"});
  f.add(Res{.url = U("noindex-linked", "n2"), .indexable = false, .indexability = "noindex"});
  // Not indexable for another reason. The rule asks for noindex itself, so a link to a
  // canonicalised page gives no row.
  f.add(Res{.url = U("noindex-linked", "c"), .canonical = U("noindex-linked", "p"), .indexable = false,
            .indexability = "canonicalised"});
  f.add(Link{.from = n, .to = U("noindex-linked", "n1")});
  // A nofollow link is left out here, so n2 yields nothing although it is noindex like n1.
  f.add(Link{.from = n, .to = U("noindex-linked", "n2"), .nofollow = true});
  f.add(Link{.from = U("noindex-linked", "img"), .to = U("noindex-linked", "n1"), .kind = "img"});
  f.add(Link{.from = n, .to = U("noindex-linked", "c")});
  // This linking page has no resources row. The rule reports its link all the same, and
  // ProvesTheFixesItSaw inserts the row where a case needs the page to have been fetched.
  const auto rb = U("robots-blocked-linked", "p");
  for (const char* name : {"b1", "b2"}) {
    f.add(Res{.url = U("robots-blocked-linked", name), .outcome = "blocked_by_robots", .status = N,
              .content_type = N, .indexable = false, .indexability = "blocked_by_robots"});
  }
  // Blocked as well, but external; neither the target nor the link to it counts as internal, so it
  // is not reported.
  f.add(Res{.url = "https://other.test/robots-blocked-linked/b3", .internal = false, .outcome = "blocked_by_robots",
            .status = N});
  f.add(Link{.from = rb, .to = U("robots-blocked-linked", "b1")});
  f.add(Link{.from = rb, .to = U("robots-blocked-linked", "b2"), .nofollow = true});
  f.add(Link{.from = rb, .to = "https://other.test/robots-blocked-linked/b3", .to_internal = false});

  // Sitemaps: sitemap-non-indexable, orphan-page, indexable-not-in-sitemap.
  const std::string sm1 = "https://site.test/sitemap.xml";
  const std::string sm2 = "https://site.test/sitemap-2.xml";
  auto listed = [&](const std::string& sitemap, const std::string& url) {
    // The values are pasted into the SQL text, so a URL with a single quote would break the
    // statement.
    f.exec("INSERT INTO sitemap_urls VALUES ('" + sitemap + "', '" + url + "', NULL)");
  };
  auto su = [](const std::string& n) { return U("sitemap-non-indexable", n); };
  // The detail is put together from the reason and the status in brackets. This row gives "noindex
  // (200)", x3 below gives "non_200 (404)", and the blocked x2, having no status, gives just its
  // reason.
  f.add(Res{.url = su("x1"), .indexable = false, .indexability = "noindex"});
  f.add(Res{.url = su("x2"), .outcome = "blocked_by_robots", .status = N, .content_type = N, .indexable = false,
            .indexability = "blocked_by_robots"});
  f.add(Res{.url = su("x3"), .status = 404, .indexable = false, .indexability = "non_200"});
  f.add(Res{.url = su("x4"), .indexable = N});
  f.add(Res{.url = su("x5")});
  f.add(Res{.url = su("x6"), .internal = false, .indexable = false, .indexability = "noindex"});
  // Neither a reason nor a status is stored, so the expected detail is an empty string and not
  // NULL.
  f.add(Res{.url = su("x7"), .status = N, .indexable = false});
  // Listed twice in one sitemap and once in another: the repeat collapses and the second sitemap
  // gives a row of its own, since the sitemap is the element. Two rows are expected for x1.
  listed(sm1, su("x1"));
  listed(sm1, su("x1"));
  listed(sm2, su("x1"));
  for (const char* x : {"x2", "x3", "x4", "x5", "x6", "x7"}) listed(sm1, su(x));

  auto ou = [](const std::string& n) { return U("orphan-page", n); };
  // Of these, o6 is never put into a sitemap, so it has no inlinks and still is no orphan: the
  // rule looks at listed pages.
  for (const char* o : {"o1", "o2", "o3", "o4", "o6"}) f.add(Res{.url = ou(o)});
  f.add(Res{.url = ou("o5"), .indexable = false, .indexability = "noindex"});
  for (const char* o : {"o1", "o2", "o3", "o4", "o5"}) listed(sm1, ou(o));
  // A nofollow link is enough to save o2 from being an orphan. The self-link of o3 and the img
  // link to o4 below do not count, so those two are reported along with o1, which nothing links
  // to.
  f.add(Link{.from = ou("o1"), .to = ou("o2"), .nofollow = true});
  f.add(Link{.from = ou("o3"), .to = ou("o3")});
  f.add(Link{.from = ou("o1"), .to = ou("o4"), .kind = "img"});

  auto iu = [](const std::string& n) { return U("indexable-not-in-sitemap", n); };
  // The page that is expected: indexable HTML and in no sitemap. The others each miss one
  // condition, being listed (in the second sitemap), noindex, or not HTML.
  f.add(Res{.url = iu("n1")});
  f.add(Res{.url = iu("n2")});
  f.add(Res{.url = iu("n3"), .indexable = false, .indexability = "noindex"});
  f.add(Res{.url = iu("n4"), .content_type = "application/pdf"});
  listed(sm2, iu("n2"));

  // sitemap-invalid and no-sitemap: no readable sitemap, one missing.
  f.exec("INSERT INTO sitemaps VALUES "
         "('https://site.test/sitemap-invalid/a.xml', 200, 'invalid', 'bad XML at line 3', 0), "
         "('https://site.test/sitemap-invalid/b.xml', 200, 'invalid', NULL, 0), "
         "('https://site.test/sitemap-invalid/c.xml', 404, 'missing', NULL, 0)");

  // canonicalised and missing-canonical
  f.add(Res{.url = U("canonical", "other"), .canonical = U("canonical", "target")});
  // Pointing to itself, this page is neither canonicalised nor missing a canonical, so both rules
  // that read this group must pass over it.
  f.add(Res{.url = U("canonical", "self"), .canonical = U("canonical", "self")});
  f.add(Res{.url = U("canonical", "none")});
  // An image without a canonical is normal; missing-canonical asks it of HTML pages alone.
  f.add(Res{.url = U("canonical", "not-html"), .content_type = "image/png"});
}

void build_on_page(Fixture& f) {
  auto t = [](const std::string& n) { return U("titles", n); };
  // missing-title
  f.add(Res{.url = t("null"), .title = N});
  // An empty title counts as missing and gives no title-length row of "0 chars", so a page is not
  // reported twice for one cause.
  f.add(Res{.url = t("empty"), .title = ""});
  // A single space is not treated as missing. It falls to title-length instead, which is why the
  // expected rows there contain "1 chars (30–60)".
  f.add(Res{.url = t("space"), .title = " "});
  f.add(Res{.url = t("pdf"), .content_type = "application/pdf", .title = N});
  // The media type is matched in lower case, so this row is not seen as an HTML page and its NULL
  // title is not reported.
  f.add(Res{.url = t("upper-type"), .content_type = "TEXT/HTML", .title = N});
  f.add(Res{.url = t("external"), .internal = false, .title = N});
  f.add(Res{.url = t("status-404"), .status = 404, .title = N});
  // duplicate-title
  const std::string same = "The same title on two indexable pages";
  // Only indexable pages count as duplicates: these two are reported, while the noindex page with
  // the same title neither appears nor matters.
  f.add(Res{.url = t("dup1"), .title = same});
  f.add(Res{.url = t("dup2"), .title = same});
  f.add(Res{.url = t("dup3-noindex"), .title = same, .indexable = false, .indexability = "noindex"});
  // The same words in lower case: titles are compared exactly, so this one stands alone.
  f.add(Res{.url = t("dup4"), .title = "the same title on two indexable pages"});
  // Two pages share this title but neither is indexable, so the group has no indexable page and
  // gives no rows.
  f.add(Res{.url = t("lone-noindex1"), .title = "A title only non-indexable pages share", .indexable = false});
  f.add(Res{.url = t("lone-noindex2"), .title = "A title only non-indexable pages share", .indexable = false});
  // title-length
  f.add(Res{.url = t("len29"), .title = std::string(29, 'a')});
  // Both ends of the range are allowed: 30 and 60 pass, while 29 and 61 are reported.
  f.add(Res{.url = t("len30"), .title = std::string(30, 'b')});
  f.add(Res{.url = t("len60"), .title = std::string(60, 'c')});
  // Not indexable and yet expected in the rows: title-length, unlike duplicate-title, does not ask
  // whether the page is indexable.
  f.add(Res{.url = t("len61"), .title = std::string(61, 'd'), .indexable = false});
  std::string accents;
  for (int i = 0; i < 30; ++i) accents += "é";
  f.add(Res{.url = t("len30-accents"), .title = accents});

  auto d = [](const std::string& n) { return U("descriptions", n); };
  f.add(Res{.url = d("null"), .meta_description = N});
  f.add(Res{.url = d("empty"), .meta_description = ""});
  const std::string desc = "A meta description that two indexable pages share, long enough to pass length";
  // The shared text is 77 characters long, so these pages fail on duplication and not also on
  // length.
  f.add(Res{.url = d("dup1"), .meta_description = desc});
  f.add(Res{.url = d("dup2"), .meta_description = desc});
  f.add(Res{.url = d("dup3-noindex"), .meta_description = desc, .indexable = false});
  f.add(Res{.url = d("len69"), .meta_description = std::string(69, 'a')});
  // The limits are inclusive as for titles: 70 and 160 pass, 69 and 161 do not.
  f.add(Res{.url = d("len70"), .meta_description = std::string(70, 'b')});
  f.add(Res{.url = d("len160"), .meta_description = std::string(160, 'c')});
  f.add(Res{.url = d("len161"), .meta_description = std::string(161, 'd')});

  auto h = [](const std::string& n) { return U("headings", n); };
  f.add(Res{.url = h("h0"), .h1_count = 0});
  f.add(Res{.url = h("h1")});
  f.add(Res{.url = h("h2"), .h1_count = 2});
  // An unknown number of headings is not zero: neither missing-h1 nor multiple-h1 reports it.
  f.add(Res{.url = h("h-null"), .h1_count = N});

  auto c = [](const std::string& n) { return U("content", n); };
  f.add(Res{.url = c("same1"), .content_hash = "abc"});
  f.add(Res{.url = c("same2"), .content_hash = "abc"});
  f.add(Res{.url = c("same3-noindex"), .content_hash = "abc", .indexable = false});
  // This page and the next share a hash, but just one of them is indexable. A duplicate takes at
  // least two indexable pages, so neither is reported.
  f.add(Res{.url = c("lone"), .content_hash = "def"});
  f.add(Res{.url = c("lone-noindex"), .content_hash = "def", .indexable = false});
  // Two NULL hashes do not make a pair; content that was never hashed must not be grouped as
  // identical.
  f.add(Res{.url = c("null-hash1")});
  f.add(Res{.url = c("null-hash2")});
  f.add(Res{.url = c("words199"), .word_count = 199, .content_hash = "w199"});
  // The threshold itself is enough: 200 words pass and 199 are thin. The noindex page with 10
  // words below is left out whatever its length.
  f.add(Res{.url = c("words200"), .word_count = 200, .content_hash = "w200"});
  f.add(Res{.url = c("words10-noindex"), .word_count = 10, .indexable = false});
}

void build_images_structure(Fixture& f) {
  auto i = [](const std::string& n) { return U("images", n); };
  const auto p = i("page");
  f.add(Res{.url = p});
  f.add(Res{.url = i("404.png"), .status = 404, .content_type = "text/html"});
  // Image rules report the page that embeds the image, so a broken or heavy image on another host
  // still counts against the page.
  f.add(Res{.url = "https://cdn.test/images/500.png", .internal = false, .status = 500});
  f.add(Res{.url = i("err.png"), .outcome = "error", .status = N, .error = "DNS failure"});
  // Exactly 200 × 1024 bytes and still allowed. One byte more, as in big.png, is reported, and
  // rounding shows it as "200.0 KB".
  f.add(Res{.url = i("ok.png"), .content_type = "image/png", .size_bytes = 204800});
  f.add(Res{.url = i("big.png"), .content_type = "image/png", .size_bytes = 204801});
  // 307200 / 1024 = 300, the "300.0 KB" of the expected row.
  f.add(Res{.url = "https://cdn.test/images/huge.png", .internal = false, .content_type = "image/png",
            .size_bytes = 307200});
  f.add(Link{.from = p, .to = i("404.png"), .kind = "img", .text = "broken"});
  // The empty text is an alt that is present, so missing-alt stays silent while broken-image still
  // reports the 500.
  f.add(Link{.from = p, .to = "https://cdn.test/images/500.png", .kind = "img", .text = "", .to_internal = false});
  f.add(Link{.from = p, .to = i("err.png"), .kind = "img", .text = "err"});
  f.add(Link{.from = p, .to = i("ok.png"), .kind = "img", .text = "ok"});
  f.add(Link{.from = p, .to = i("big.png"), .kind = "img", .text = "big"});
  f.add(Link{.from = p, .to = "https://cdn.test/images/huge.png", .kind = "img", .text = "huge",
             .to_internal = false});
  f.add(Link{.from = p, .to = i("never-fetched.png"), .kind = "img"});  // no alt
  // An ordinary link to the broken image. It must not add to the broken-image rows, which come
  // from img links.
  f.add(Link{.from = p, .to = i("404.png"), .kind = "a"});

  // crawl-trap
  const auto tp = U("crawl-trap", "p");
  // Rows are grouped by page and reason, with a count and one example. The variant ?page=2 goes in
  // before ?page=1, and the expected example is ?page=1, so the example must not depend on the
  // order of insertion.
  f.exec("INSERT INTO traps VALUES "
         "('" + tp + "', '" + tp + "?page=2', 'too many query-string variants of one path'), "
         "('" + tp + "', '" + tp + "?page=1', 'too many query-string variants of one path'), "
         "('" + tp + "', '" + tp + "/a/a/a', 'repeating path segments')");

  // deep-page and few-inlinks
  auto s = [](const std::string& n) { return U("structure", n); };
  // Nothing links to this page, but as the start page it is exempt from few-inlinks.
  f.add(Res{.url = s("start"), .depth = 0});
  f.add(Res{.url = s("depth4"), .depth = 4});
  // The first depth that is reported; 4 clicks are still fine, and the noindex page at depth 9 is
  // not judged.
  f.add(Res{.url = s("depth5"), .depth = 5});
  f.add(Res{.url = s("depth9-noindex"), .depth = 9, .indexable = false});
  f.add(Res{.url = s("one-inlink")});
  f.add(Res{.url = s("two-inlinks")});
  f.add(Res{.url = s("img-inlinks")});
  // depth4 and depth5 get two inlinks each so that only depth counts for them.
  for (const char* from : {"start", "two-inlinks"}) {
    f.add(Link{.from = s(from), .to = s("depth4")});
    f.add(Link{.from = s(from), .to = s("depth5")});
  }
  // Two links from the same page and a link from the page to itself add up to one inlink: linking
  // pages are counted once each and the page itself is not counted.
  f.add(Link{.from = s("start"), .to = s("one-inlink")});
  f.add(Link{.from = s("start"), .to = s("one-inlink")});
  f.add(Link{.from = s("one-inlink"), .to = s("one-inlink")});
  f.add(Link{.from = s("start"), .to = s("two-inlinks")});
  f.add(Link{.from = s("depth4"), .to = s("two-inlinks")});
  // Two pages embed this URL as an image, and neither is an inlink, so the expected detail is "0
  // inlinks".
  f.add(Link{.from = s("start"), .to = s("img-inlinks"), .kind = "img"});
  f.add(Link{.from = s("depth4"), .to = s("img-inlinks"), .kind = "img"});

  // mixed-content
  const auto mc = U("mixed-content", "p");
  for (const char* kind : {"img", "css", "js", "a"}) {
    // The kind ends the URL as well, so each of the expected rows shows by its element which kind
    // produced it. The anchor is stored like the rest and must give none, as it loads nothing into
    // the page.
    f.add(Link{.from = mc, .to = std::string("http://cdn.test/x.") + kind, .kind = kind, .to_internal = false});
  }
  // Mixed content needs an https page; here the page itself is on http.
  f.add(Link{.from = "http://site.test/mixed-content/q", .to = "http://cdn.test/y.js", .kind = "js"});

  // slow-response and large-html
  auto pf = [](const std::string& n) { return U("performance", n); };
  // The limit is exclusive: 1000 ms pass and 1001 ms are slow.
  f.add(Res{.url = pf("ttfb1000"), .ttfb_ms = 1000});
  f.add(Res{.url = pf("ttfb1001"), .ttfb_ms = 1001});
  // An image counts too, since slow-response is not limited to HTML; large-html below is, and
  // passes over the PDF of 600000 bytes.
  f.add(Res{.url = pf("image-slow"), .content_type = "image/png", .ttfb_ms = 1500});
  f.add(Res{.url = "https://ext.test/performance/slow", .internal = false, .ttfb_ms = 5000});
  f.add(Res{.url = pf("ttfb-null"), .ttfb_ms = N});
  // 512 × 1024 bytes, the largest HTML that passes. The next size up is reported and rounds to
  // "512.0 KB".
  f.add(Res{.url = pf("html524288"), .size_bytes = 524288});
  f.add(Res{.url = pf("html524289"), .size_bytes = 524289});
  f.add(Res{.url = pf("pdf-huge"), .content_type = "application/pdf", .size_bytes = 600000});
}

// Fills the groups for hreflang, rendering, structured data and AI crawlers, and stores the start
// URL that no-sitemap and ai-crawlers-blocked use as the URL of their issues.
void build_hreflang_render_data(Fixture& f) {
  auto h = [](const std::string& n) { return U("hreflang", n); };
  f.add(Res{.url = h("a")});
  f.add(Res{.url = h("b")});
  f.add(Res{.url = h("c")});
  f.add(Res{.url = h("d404"), .status = 404});
  f.add(Res{.url = h("r301"), .status = 301, .redirect_to = h("b")});
  f.add(Res{.url = h("canon"), .canonical = h("a")});
  f.add(Res{.url = h("canon-self"), .canonical = h("canon-self")});
  // For this target the expected hreflang detail is "error", the outcome, and not the stored error
  // text that the link and image rules show.
  f.add(Res{.url = h("err"), .outcome = "error", .status = N, .error = "timeout"});
  auto hl = [&](const std::string& from, const std::string& to) {
    // Page a points to one target of each kind. The healthy ones test the link back, and the ones
    // that failed, redirect or name another canonical test hreflang-bad-target.
    f.add(Link{.from = h(from), .to = h(to), .kind = "hreflang"});
  };
  // This pair is complete in both directions, so neither page is reported for it.
  hl("a", "b");
  hl("b", "a");
  hl("a", "c");
  f.add(Link{.from = h("c"), .to = h("a")});  // an anchor back is no return link
  // A page listing itself needs no link back from anywhere else.
  hl("a", "a");
  hl("a", "d404");
  // Never stored, so nothing can be said about its status or its links; both hreflang rules stay
  // silent.
  hl("a", "never-fetched");
  hl("a", "r301");
  // This target breaks both rules: it has no link back to a, and its canonical names another page.
  // The next one, whose canonical is its own URL, fails just for the missing link back.
  hl("a", "canon");
  hl("a", "canon-self");
  hl("a", "err");

  auto r = [](const std::string& n) { return U("render", n); };
  // The resources row holds the state after scripts ran and render_diff the state before, so a
  // change is made by letting the two differ: here "Old" becomes this title, and no canonical
  // becomes one.
  f.add(Res{.url = r("changed"), .title = "New title after scripts run", .canonical = r("canonical")});
  f.add(Res{.url = r("robots"), .meta_robots = N});
  // Title and word count differ from the unrendered page as well, but a failed rendering cannot be
  // compared, so render-failed alone reports it.
  f.add(Res{.url = r("failed"), .title = "Different"});
  f.add(Res{.url = r("words200")});
  f.add(Res{.url = r("words201")});
  f.add(Res{.url = r("links")});
  // The numbers are words before, words after and links that scripts added. Going from 100 to 200
  // words passes; 100 to 201 is reported as 101 words. The links page falls from 100 to 90, which
  // the detail shows as 0 words and not as a negative number.
  f.exec(
      "INSERT INTO render_diff VALUES "
      "('" + r("changed") + "', 'Old', NULL, NULL, NULL, 100, 100, 0, NULL), "
      "('" + r("robots") + "', 'An ordinary page title of good size', NULL, 'noindex', NULL, 100, 100, 0, NULL), "
      "('" + r("failed") + "', 'Old', NULL, NULL, NULL, 100, 900, 5, 'Navigation timed out'), "
      "('" + r("words200") + "', 'An ordinary page title of good size', NULL, NULL, NULL, 100, 200, 0, NULL), "
      "('" + r("words201") + "', 'An ordinary page title of good size', NULL, NULL, NULL, 100, 201, 0, NULL), "
      "('" + r("links") + "', 'An ordinary page title of good size', NULL, NULL, NULL, 100, 90, 3, NULL)");

  const auto sd = U("structured-data", "p");
  // One row is expected per page and format, with the error that sorts first: "a: unexpected end"
  // wins although it is inserted second. Blocks without an error, on this page or the other, give
  // nothing.
  f.exec("INSERT INTO structured_data VALUES "
         "('" + sd + "', 'json-ld', '', 'b: expected value'), "
         "('" + sd + "', 'json-ld', '', 'a: unexpected end'), "
         "('" + sd + "', 'json-ld', 'Product', NULL), "
         "('" + sd + "', 'microdata', 'Offer', NULL), "
         "('" + U("structured-data", "ok") + "', 'json-ld', 'Article', NULL)");

  // The start URL as the settings hold it, fragment included.
  f.exec("INSERT INTO crawl_meta VALUES ('start_url', 'https://site.test/start/#top')");
  // The flag says whether the bot may crawl. Only a definite false is reported, so ClaudeBot
  // (true) and CCBot (unknown) are missing from the expected rows, whose URL is the start URL
  // without its fragment.
  f.exec("INSERT INTO ai_bot_access VALUES "
         "('https://site.test', 'GPTBot', false), ('https://site.test', 'ClaudeBot', true), "
         "('https://site.test', 'CCBot', NULL), ('https://site.test', 'Google-Extended', false)");
}

// The rows one rule should give within one group. Rows the same rule makes in other groups are not
// compared, so a scenario may trigger further rules without being listed for them.
struct Expect {
  const char* rule;
  const char* segment;
  // May be written in any order; the test sorts a copy before it compares.
  std::vector<Row> rows;
};

// The table EveryRuleReportsItsRows walks through. Each row is URL, element, detail, with N where
// the rule leaves a column NULL. A rule added to the catalogue needs an entry with at least one
// row here, or that test fails.
std::vector<Expect> expectations() {
  const std::string cu = "https://site.test/canonical-target-bad/";
  auto r = [](const char* seg, const char* name) { return U(seg, name); };
  return {
      {"broken-internal-link", "broken-internal-link",
       {{r("broken-internal-link", "p"), r("broken-internal-link", "400"), "400"},
        {r("broken-internal-link", "p"), r("broken-internal-link", "404"), "404"},
        {r("broken-internal-link", "p"), r("broken-internal-link", "499"), "499"}}},
      {"internal-server-error", "internal-server-error",
       {{r("internal-server-error", "500"), N, "500"},
        {r("internal-server-error", "503"), N, "503"},
        {r("internal-server-error", "err"), N, "connection refused"}}},
      {"redirect-loop", "redirects",
       {{r("redirects", "self"), r("redirects", "self"), "301 → " + r("redirects", "self")},
        {r("redirects", "a"), r("redirects", "b"), "302 → " + r("redirects", "a")},
        {r("redirects", "b"), r("redirects", "a"), "301 → " + r("redirects", "b")},
        {r("redirects", "c"), r("redirects", "d"), "301 → " + r("redirects", "c")}}},
      {"redirect-chain", "redirects",
       {{r("redirects", "e"), r("redirects", "g"),
         "301 → " + r("redirects", "f") + " → 302 → " + r("redirects", "g")},
        {r("redirects", "h"), r("redirects", "j"), N}}},
      {"temporary-host-redirect", "temporary-host-redirect",
       {{"http://site.test/temporary-host-redirect/a", "https://site.test/temporary-host-redirect/a",
         "302 → https://site.test/temporary-host-redirect/a"},
        {"http://site.test/temporary-host-redirect/e", "https://site.test/temporary-host-redirect/e",
         "303 → https://site.test/temporary-host-redirect/e"},
        {"https://site.test/temporary-host-redirect/d?q=1", "https://www.site.test/temporary-host-redirect/d?q=1",
         "307 → https://www.site.test/temporary-host-redirect/d?q=1"}}},
      {"link-to-redirect", "link-to-redirect",
       {{r("link-to-redirect", "p"), r("link-to-redirect", "301"), "301 → " + r("link-to-redirect", "x")},
        {r("link-to-redirect", "p"), r("link-to-redirect", "399"), "399"}}},
      {"broken-external-link", "broken-external-link",
       {{r("broken-external-link", "p"), "https://ext.test/404", "404"},
        {r("broken-external-link", "p"), "https://ext.test/500", "500"},
        {r("broken-external-link", "p"), "https://ext.test/err", "timeout"}}},
      {"internal-link-http", "internal-link-http",
       {{r("internal-link-http", "p"), "http://site.test/internal-link-http/x", N}}},
      {"canonical-target-bad", "canonical-target-bad",
       {{cu + "p1", cu + "t404", "404"},
        {cu + "p2", cu + "t301", "301 → " + cu + "z"},
        {cu + "p3", cu + "t-noindex", "not indexable: noindex"},
        {cu + "p4", cu + "t-unknown", "not indexable: ?"},
        {cu + "p8", cu + "t-blocked", "blocked_by_robots"}}},
      {"canonical-host-mismatch", "canonical-host-mismatch",
       {{r("canonical-host-mismatch", "p"), "http://site.test/canonical-host-mismatch/en",
         "hreflang on https://site.test points to http://site.test"},
        {r("canonical-host-mismatch", "p"), "https://www.site.test/canonical-host-mismatch/p",
         "canonical on https://site.test points to https://www.site.test"}}},
      {"noindex-linked", "noindex-linked", {{r("noindex-linked", "p"), r("noindex-linked", "n1"), N}}},
      {"robots-blocked-linked", "robots-blocked-linked",
       {{r("robots-blocked-linked", "p"), r("robots-blocked-linked", "b1"), N}}},
      {"sitemap-non-indexable", "sitemap-non-indexable",
       {{r("sitemap-non-indexable", "x1"), "https://site.test/sitemap-2.xml", "noindex (200)"},
        {r("sitemap-non-indexable", "x1"), "https://site.test/sitemap.xml", "noindex (200)"},
        {r("sitemap-non-indexable", "x2"), "https://site.test/sitemap.xml", "blocked_by_robots"},
        {r("sitemap-non-indexable", "x3"), "https://site.test/sitemap.xml", "non_200 (404)"},
        {r("sitemap-non-indexable", "x7"), "https://site.test/sitemap.xml", ""}}},
      {"orphan-page", "orphan-page",
       {{r("orphan-page", "o1"), N, "only found through the sitemap"},
        {r("orphan-page", "o3"), N, "only found through the sitemap"},
        {r("orphan-page", "o4"), N, "only found through the sitemap"}}},
      {"indexable-not-in-sitemap", "indexable-not-in-sitemap", {{r("indexable-not-in-sitemap", "n1"), N, N}}},
      {"sitemap-invalid", "sitemap-invalid",
       {{"https://site.test/sitemap-invalid/a.xml", N, "bad XML at line 3"},
        {"https://site.test/sitemap-invalid/b.xml", N, "invalid"}}},
      {"no-sitemap", "start",
       {{"https://site.test/start/", N, "robots.txt lists none and /sitemap.xml is missing"}}},
      {"canonicalised", "canonical", {{r("canonical", "other"), N, "canonical: " + r("canonical", "target")}}},
      {"missing-canonical", "canonical", {{r("canonical", "none"), N, N}}},
      {"missing-title", "titles", {{r("titles", "empty"), N, N}, {r("titles", "null"), N, N}}},
      {"duplicate-title", "titles",
       {{r("titles", "dup1"), N, "The same title on two indexable pages"},
        {r("titles", "dup2"), N, "The same title on two indexable pages"}}},
      {"title-length", "titles",
       {{r("titles", "len29"), N, "29 chars (30–60)"},
        {r("titles", "len61"), N, "61 chars (30–60)"},
        {r("titles", "space"), N, "1 chars (30–60)"}}},
      {"missing-meta-description", "descriptions",
       {{r("descriptions", "empty"), N, N}, {r("descriptions", "null"), N, N}}},
      {"duplicate-meta-description", "descriptions",
       {{r("descriptions", "dup1"), N,
         "A meta description that two indexable pages share, long enough to pass length"},
        {r("descriptions", "dup2"), N,
         "A meta description that two indexable pages share, long enough to pass length"}}},
      {"meta-description-length", "descriptions",
       {{r("descriptions", "len161"), N, "161 chars (70–160)"},
        {r("descriptions", "len69"), N, "69 chars (70–160)"}}},
      {"missing-h1", "headings", {{r("headings", "h0"), N, N}}},
      {"multiple-h1", "headings", {{r("headings", "h2"), N, "2 H1s"}}},
      {"duplicate-content", "content",
       {{r("content", "same1"), N, "content hash abc"}, {r("content", "same2"), N, "content hash abc"}}},
      {"thin-content", "content", {{r("content", "words199"), N, "199 words"}}},
      {"broken-image", "images",
       {{r("images", "page"), "https://cdn.test/images/500.png", "500"},
        {r("images", "page"), r("images", "404.png"), "404"},
        {r("images", "page"), r("images", "err.png"), "DNS failure"}}},
      {"missing-alt", "images", {{r("images", "page"), r("images", "never-fetched.png"), N}}},
      {"large-image", "images",
       {{r("images", "page"), "https://cdn.test/images/huge.png", "300.0 KB"},
        {r("images", "page"), r("images", "big.png"), "200.0 KB"}}},
      {"crawl-trap", "crawl-trap",
       {{r("crawl-trap", "p"), "repeating path segments", "1 URLs skipped, e.g. " + r("crawl-trap", "p") + "/a/a/a"},
        {r("crawl-trap", "p"), "too many query-string variants of one path",
         "2 URLs skipped, e.g. " + r("crawl-trap", "p") + "?page=1"}}},
      {"deep-page", "structure", {{r("structure", "depth5"), N, "5 clicks from start"}}},
      {"few-inlinks", "structure",
       {{r("structure", "img-inlinks"), N, "0 inlinks"}, {r("structure", "one-inlink"), N, "1 inlinks"}}},
      {"mixed-content", "mixed-content",
       {{r("mixed-content", "p"), "http://cdn.test/x.css", "css"},
        {r("mixed-content", "p"), "http://cdn.test/x.img", "img"},
        {r("mixed-content", "p"), "http://cdn.test/x.js", "js"}}},
      {"slow-response", "performance",
       {{r("performance", "image-slow"), N, "1500 ms"}, {r("performance", "ttfb1001"), N, "1001 ms"}}},
      {"large-html", "performance", {{r("performance", "html524289"), N, "512.0 KB"}}},
      {"hreflang-no-return", "hreflang",
       {{r("hreflang", "a"), r("hreflang", "c"), "no hreflang back from " + r("hreflang", "c")},
        {r("hreflang", "a"), r("hreflang", "canon"), "no hreflang back from " + r("hreflang", "canon")},
        {r("hreflang", "a"), r("hreflang", "canon-self"), "no hreflang back from " + r("hreflang", "canon-self")}}},
      {"hreflang-bad-target", "hreflang",
       {{r("hreflang", "a"), r("hreflang", "canon"), "canonical: " + r("hreflang", "a")},
        {r("hreflang", "a"), r("hreflang", "d404"), "404"},
        {r("hreflang", "a"), r("hreflang", "err"), "error"},
        {r("hreflang", "a"), r("hreflang", "r301"), "301 → " + r("hreflang", "b")}}},
      {"js-changes-critical-tags", "render",
       {{r("render", "changed"), "canonical", "without JavaScript: (none) → rendered: " + r("render", "canonical")},
        {r("render", "changed"), "title", "without JavaScript: Old → rendered: New title after scripts run"},
        {r("render", "robots"), "meta robots", "without JavaScript: noindex → rendered: (none)"}}},
      {"js-only-content", "render",
       {{r("render", "links"), N, "3 links, 0 words only after JavaScript"},
        {r("render", "words201"), N, "0 links, 101 words only after JavaScript"}}},
      {"render-failed", "render", {{r("render", "failed"), N, "Navigation timed out"}}},
      {"structured-data-invalid", "structured-data", {{r("structured-data", "p"), "json-ld", "a: unexpected end"}}},
      {"ai-crawlers-blocked", "start",
       {{"https://site.test/start/", "GPTBot", "GPTBot may not crawl the start URL"},
        {"https://site.test/start/", "Google-Extended", "Google-Extended may not crawl the start URL"}}},
  };
}

// Base for the tests that need the full fixture crawl. GoogleTest makes a new object per test, so
// each one starts from a freshly built database and may change it freely.
class RuleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // One transaction around the whole build saves a commit per inserted row.
    f_.exec("BEGIN TRANSACTION");
    build_response_codes(f_);
    build_indexability(f_);
    build_on_page(f_);
    build_images_structure(f_);
    build_hreflang_render_data(f_);
    f_.exec("COMMIT");
  }
  Fixture f_;
};

// Checks in both directions: the listed rows must match exactly within their group, and each rule
// in the catalogue must have been listed with rows.
TEST_F(RuleRun, EveryRuleReportsItsRows) {
  auto st = run_rules(f_.store());
  ASSERT_TRUE(st) << st.error().to_string();

  std::set<std::string> covered;
  for (const Expect& e : expectations()) {
    // Catches a misspelt rule id in the table at once, before it shows up as a puzzling empty
    // result.
    ASSERT_NE(find_rule(e.rule), nullptr) << e.rule;
    std::vector<Row> expected = e.rows;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(f_.rows(e.rule, e.segment), expected) << e.rule << " in /" << e.segment << "/";
    // A rule expected to give no rows does not count as covered, since silence alone would not
    // show that it works.
    if (!e.rows.empty()) covered.insert(e.rule);
  }
  for (const Rule& rule : rule_catalogue()) EXPECT_TRUE(covered.count(std::string(rule.id))) << rule.id;

  // Every row carries its rule's severity.
  for (const auto& [rule, severity, url, element, detail] : f_.all_issues()) {
    // Looks at the whole issues table, so rows outside the compared groups are checked for a known
    // rule and the right severity as well.
    const Rule* r = find_rule(rule);
    ASSERT_NE(r, nullptr) << rule;
    EXPECT_EQ(severity, severity_text(r->severity)) << rule;
  }
}

// ---- crawls cut short ----------------------------------------------------------

using IssueKey = std::tuple<std::string, std::string, std::string>;  // rule, url, element ('' for none)

// Runs rules on a crawl from which URLs were removed, and asks proven_gone() which of the earlier
// issues that smaller crawl shows to be fixed.
class CutShort : public RuleRun {
 protected:
  // Many small rule runs: one thread each is quicker than a pool.
  void SetUp() override {
    // The base builds the crawl first; the setting then applies to the rule runs and not to the
    // filling of the tables.
    RuleRun::SetUp();
    f_.exec("SET threads = 1");
  }

  // Runs the given rules and returns the keys of the issues found. A run replaces the former
  // contents of the issues table, so the result belongs to this run alone. The detail is left out
  // of the key because it can change with the part fetched, as an inlink count does.
  std::set<IssueKey> issues(std::span<const Rule> rules = rule_catalogue()) {
    auto st = run_rules(f_.db(), rules);
    EXPECT_TRUE(st) << st.error().to_string();
    std::set<IssueKey> out;
    // A missing element becomes an empty string, the form in which the keys are passed on to
    // proven_gone().
    auto q = f_.db().query("SELECT rule, url, coalesce(element, '') FROM issues");
    EXPECT_TRUE(q);
    while (q->next()) out.emplace(q->text(0), q->text(1), q->text(2));
    return out;
  }

  // Takes every row of the given fetched URLs out of the crawl, as if the
  // crawl had never fetched them: their resources rows and what was stored
  // with them.
  void cut(const std::vector<std::string>& urls) {
    // Replaced on each call, so URLs from an earlier cut do not linger. Callers wrap the cut in a
    // transaction and roll it back to get the whole crawl again.
    f_.exec("CREATE OR REPLACE TEMP TABLE cut (url VARCHAR)");
    for (const std::string& url : urls) f_.exec("INSERT INTO cut VALUES ('" + url + "')");
    f_.exec("DELETE FROM resources WHERE url IN (SELECT url FROM cut)");
    // Goes by the page a link was found on. Links from remaining pages to a cut URL stay, as a
    // crawl would know them without having fetched the target.
    f_.exec("DELETE FROM links WHERE from_url IN (SELECT url FROM cut)");
    f_.exec("DELETE FROM traps WHERE from_url IN (SELECT url FROM cut)");
    f_.exec("DELETE FROM render_diff WHERE url IN (SELECT url FROM cut)");
    f_.exec("DELETE FROM structured_data WHERE url IN (SELECT url FROM cut)");
    f_.exec("DELETE FROM extractions WHERE url IN (SELECT url FROM cut)");
  }

  // Returns one answer per key, in the order of the keys, which lets the callers match them by
  // index.
  std::vector<bool> gone(const std::vector<IssueKey>& keys) {
    std::vector<FindingKeyView> views;
    for (const auto& [rule, url, element] : keys) views.push_back({rule, url, element});
    auto judged = proven_gone(f_.db(), views);
    EXPECT_TRUE(judged) << judged.error().to_string();
    // If the judging itself fails, every key is reported as gone; that also trips the expectations
    // that nothing may be proven gone, so the error cannot pass for a good result.
    return judged ? *judged : std::vector<bool>(keys.size(), true);
  }
};

// Whatever part of the site a crawl fetched, it never proves an issue of the
// whole crawl gone, and the issues it finds are issues of the whole crawl,
// but for the inlinks rules, whose issues further pages may withdraw.
TEST_F(CutShort, NeverProvesAnIssueOfTheWholeCrawlGone) {
  // Taken before anything is cut; it is the reference for all the crawls below.
  const std::set<IssueKey> whole = issues();
  std::set<std::string> rules_seen;
  for (const auto& key : whole) rules_seen.insert(std::get<0>(key));
  // Makes sure that each rule has an issue to lose. The number follows the size of the catalogue
  // and changes with it, as it does in CatalogueCarriesEveryQuery.
  ASSERT_EQ(rules_seen.size(), 45u);
  // Sorted, so that the shuffles start from the same order in each run.
  auto fetched_rows = f_.db().query("SELECT DISTINCT url FROM resources ORDER BY url");
  ASSERT_TRUE(fetched_rows);
  const std::vector<std::string> fetched =
      fetched_rows->collect([](const QueryResult& r) { return r.get_text(0); }).value();

  // Four shufflings of the URLs, each cut into five parts: every URL is
  // missing four times, each time beside other companions; then crawls that
  // fetched only a fifth of the site.
  std::vector<std::vector<std::string>> cuts;
  // A fixed seed makes a failure repeatable. The order std::shuffle produces may still differ
  // between standard libraries.
  std::mt19937 random(20240611);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> order = fetched;
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t part = 0; part < 5; ++part) {
      std::vector<std::string> some;
      // Takes each fifth URL from a different start: part 0 gets positions 0, 5, 10 and so on,
      // part 1 gets 1, 6, 11. The five parts together hold each URL once.
      for (std::size_t i = part; i < order.size(); i += 5) some.push_back(order[i]);
      cuts.push_back(some);
      // Done for the first shuffling alone, which adds five larger cuts to the twenty small ones.
      if (round == 0) {
        std::vector<std::string> rest;
        for (std::size_t i = 0; i < order.size(); ++i) {
          // The complement of the part above: cutting these four fifths leaves just that part
          // fetched.
          if (i % 5 != part) rest.push_back(order[i]);
        }
        cuts.push_back(rest);
      }
    }
  }
  std::size_t absent_total = 0;
  for (const auto& c : cuts) {
    // Both the cut and the issues written by the rule run are undone by the rollback at the end,
    // so each turn starts from the whole crawl.
    f_.exec("BEGIN TRANSACTION");
    cut(c);
    const std::set<IssueKey> part = issues();
    std::vector<IssueKey> absent;
    // Needs both ranges sorted by the same order, which the two sets give. What remains are the
    // issues that vanished because pages are missing and not because anything was fixed.
    std::set_difference(whole.begin(), whole.end(), part.begin(), part.end(), std::back_inserter(absent));
    absent_total += absent.size();
    const std::vector<bool> judged = gone(absent);
    for (std::size_t i = 0; i < absent.size(); ++i) {
      EXPECT_FALSE(judged[i]) << std::get<0>(absent[i]) << " " << std::get<1>(absent[i]) << " "
                              << std::get<2>(absent[i]) << " proven gone with " << c.size() << " URLs cut, first "
                              << c.front();
    }
    for (const IssueKey& key : part) {
      // The exception is needed for cases such as two-inlinks, which is linked from start and
      // depth4. With depth4 cut it has one inlink left and is reported, though the whole crawl has
      // no such issue.
      if (found_issue_holds_when_partial(std::get<0>(key))) {
        EXPECT_TRUE(whole.count(key)) << std::get<0>(key) << " " << std::get<1>(key) << " found only when cut";
      }
    }
    f_.exec("ROLLBACK");
  }
  // Guards against a test that passes without testing: over all the cuts, more issues must have
  // vanished than the whole crawl has.
  EXPECT_GT(absent_total, whole.size());
}

// Real fixes on fetched pages are proven, also while other URLs are missing;
// what the crawl cannot have seen is not.
TEST_F(CutShort, ProvesTheFixesItSaw) {
  // One change to the crawl and the answer expected for one finding. Many cases come in pairs that
  // differ in a single respect, with the finding absent both times but proven fixed in just one.
  struct Case {
    const char* what;
    IssueKey finding;
    std::vector<std::string> change;  // statements, then the cut URLs after "cut:"
    // Whether the finding counts as proven gone, and not merely whether the rule still reports it.
    bool gone;
  };
  auto r = [](const char* seg, const char* name) { return U(seg, name); };
  // Tags a URL so that it can stand in the same list as SQL statements; the loop below tells them
  // apart by this prefix.
  auto set_cut = [](const std::string& url) { return "cut:" + url; };
  // The URL fetched as a page of its own instead of blocked by robots.txt.
  auto unblock = [](const std::string& url) {
    // Turns a row blocked by robots.txt into an ordinary indexable page, leaving its links and
    // other columns as they are.
    return "UPDATE resources SET outcome = 'fetched', status = 200, content_type = 'text/html', indexable = true, "
           "indexability = NULL WHERE url = '" + url + "'";
  };
  // The linking page of robots-blocked-linked, fetched.
  const std::string blocked_linker =
      "INSERT INTO resources (url, internal, depth, outcome, status, content_type, indexable, found_via) VALUES ('" +
      r("robots-blocked-linked", "p") + "', true, 1, 'fetched', 200, 'text/html', true, 'link')";
  // For robots.txt, an answer of 200 with a body, even an empty one, or a 404 proves that a block
  // is gone. No stored answer, a 503, a 429, a redirect or a 200 with no body proves nothing.
  // Removing the link to a blocked page is proof on its own, whatever robots.txt answered.
  const std::vector<Case> cases = {
      {"page fixed", {"missing-title", r("titles", "null"), ""},
       {"UPDATE resources SET title = 'A title' WHERE url = '" + r("titles", "null") + "'"}, true},
      {"page not fetched", {"missing-title", r("titles", "null"), ""}, {set_cut(r("titles", "null"))}, false},
      {"link removed, target not fetched", {"broken-internal-link", r("broken-internal-link", "p"), r("broken-internal-link", "404")},
       {"DELETE FROM links WHERE to_url = '" + r("broken-internal-link", "404") + "'",
        set_cut(r("broken-internal-link", "404"))}, true},
      {"target answers 200", {"broken-internal-link", r("broken-internal-link", "p"), r("broken-internal-link", "404")},
       {"UPDATE resources SET status = 200 WHERE url = '" + r("broken-internal-link", "404") + "'"}, true},
      {"target not fetched", {"broken-internal-link", r("broken-internal-link", "p"), r("broken-internal-link", "404")},
       {set_cut(r("broken-internal-link", "404"))}, false},
      {"canonical moved away from an unfetched target", {"canonical-target-bad", r("canonical-target-bad", "p1"), r("canonical-target-bad", "t404")},
       {"UPDATE resources SET canonical = NULL WHERE url = '" + r("canonical-target-bad", "p1") + "'",
        set_cut(r("canonical-target-bad", "t404"))}, true},
      {"canonical target not fetched", {"canonical-target-bad", r("canonical-target-bad", "p1"), r("canonical-target-bad", "t404")},
       {set_cut(r("canonical-target-bad", "t404"))}, false},
      {"redirect loop broken by its page", {"redirect-loop", r("redirects", "a"), r("redirects", "b")},
       {"UPDATE resources SET status = 200, redirect_to = NULL WHERE url = '" + r("redirects", "a") + "'",
        set_cut(r("redirects", "b"))}, true},
      {"chain's middle hop now final", {"redirect-chain", r("redirects", "e"), r("redirects", "g")},
       {"UPDATE resources SET status = 200, redirect_to = NULL WHERE url = '" + r("redirects", "f") + "'"}, true},
      {"chain's middle hop not fetched", {"redirect-chain", r("redirects", "e"), r("redirects", "g")},
       {set_cut(r("redirects", "f"))}, false},
      {"duplicate made noindex", {"duplicate-title", r("titles", "dup1"), ""},
       {"UPDATE resources SET indexable = false, indexability = 'noindex' WHERE url = '" + r("titles", "dup1") + "'"},
       true},
      {"duplicate retitled: other pages may share it", {"duplicate-title", r("titles", "dup1"), ""},
       {"UPDATE resources SET title = 'Another title of a fair length' WHERE url = '" + r("titles", "dup1") + "'"},
       false},
      {"second inlink found", {"few-inlinks", r("structure", "one-inlink"), ""},
       {"INSERT INTO links (from_url, to_url, kind, nofollow, to_internal, rendered_only) VALUES ('" +
        r("structure", "depth4") + "', '" + r("structure", "one-inlink") + "', 'a', false, true, false)"},
       true},
      {"sitemap read again", {"sitemap-invalid", "https://site.test/sitemap-invalid/a.xml", ""},
       {"UPDATE sitemaps SET kind = 'urlset', error = NULL WHERE url LIKE '%/a.xml'"}, true},
      {"sitemaps not read", {"sitemap-invalid", "https://site.test/sitemap-invalid/a.xml", ""},
       {"DELETE FROM sitemaps"}, false},
      {"robots.txt read", {"ai-crawlers-blocked", "https://site.test/start/", "GPTBot"},
       {"DELETE FROM ai_bot_access", "INSERT INTO robots_files VALUES ('https://site.test', 200, '')"}, true},
      {"robots.txt not read", {"ai-crawlers-blocked", "https://site.test/start/", "GPTBot"},
       {"DELETE FROM ai_bot_access"}, false},
      {"robots.txt gone (404)", {"ai-crawlers-blocked", "https://site.test/start/", "GPTBot"},
       {"DELETE FROM ai_bot_access", "INSERT INTO robots_files VALUES ('https://site.test', 404, NULL)"}, true},
      {"robots.txt answered 503", {"ai-crawlers-blocked", "https://site.test/start/", "GPTBot"},
       {"DELETE FROM ai_bot_access", "INSERT INTO robots_files VALUES ('https://site.test', 503, NULL)"}, false},
      {"robots.txt answered 429", {"ai-crawlers-blocked", "https://site.test/start/", "GPTBot"},
       {"DELETE FROM ai_bot_access", "INSERT INTO robots_files VALUES ('https://site.test', 429, NULL)"}, false},
      {"robots.txt redirected", {"ai-crawlers-blocked", "https://site.test/start/", "GPTBot"},
       {"DELETE FROM ai_bot_access", "INSERT INTO robots_files VALUES ('https://site.test', 301, NULL)"}, false},
      {"robots.txt body unreadable", {"ai-crawlers-blocked", "https://site.test/start/", "GPTBot"},
       {"DELETE FROM ai_bot_access", "INSERT INTO robots_files VALUES ('https://site.test', 200, NULL)"}, false},
      {"robots.txt not answered", {"ai-crawlers-blocked", "https://site.test/start/", "GPTBot"},
       {"DELETE FROM ai_bot_access", "INSERT INTO robots_files VALUES ('https://site.test', NULL, NULL)"}, false},
      {"blocked target fetched under a read robots.txt",
       {"robots-blocked-linked", r("robots-blocked-linked", "p"), r("robots-blocked-linked", "b1")},
       {blocked_linker, unblock(r("robots-blocked-linked", "b1")),
        "INSERT INTO robots_files VALUES ('https://site.test', 200, 'User-agent: *')"}, true},
      {"blocked target fetched while robots.txt answered 503",
       {"robots-blocked-linked", r("robots-blocked-linked", "p"), r("robots-blocked-linked", "b1")},
       {blocked_linker, unblock(r("robots-blocked-linked", "b1")),
        "INSERT INTO robots_files VALUES ('https://site.test', 503, NULL)"}, false},
      {"blocked target fetched while robots.txt never answered",
       {"robots-blocked-linked", r("robots-blocked-linked", "p"), r("robots-blocked-linked", "b1")},
       {blocked_linker, unblock(r("robots-blocked-linked", "b1")),
        "INSERT INTO robots_files VALUES ('https://site.test', NULL, NULL)"}, false},
      {"link to the blocked target removed while robots.txt answered 503",
       {"robots-blocked-linked", r("robots-blocked-linked", "p"), r("robots-blocked-linked", "b1")},
       {blocked_linker, "DELETE FROM links WHERE to_url = '" + r("robots-blocked-linked", "b1") + "'",
        "INSERT INTO robots_files VALUES ('https://site.test', 503, NULL)"}, true},
      {"unknown rule", {"no-such-rule", r("titles", "null"), ""}, {}, false},
  };
  for (const Case& c : cases) {
    f_.exec("BEGIN TRANSACTION");
    std::vector<std::string> cut_urls;
    for (const std::string& statement : c.change) {
      // With a start position of 0, rfind can match at the beginning alone, so this is a test for
      // the prefix.
      if (statement.rfind("cut:", 0) == 0) {
        // Drops the four characters of "cut:".
        cut_urls.push_back(statement.substr(4));
      } else {
        f_.exec(statement);
      }
    }
    // The cut comes after the statements, so a page can be changed and another removed in one case
    // whatever their order in the list.
    if (!cut_urls.empty()) cut(cut_urls);
    // Null for the case with an unknown rule id; there is nothing to run then, and only the
    // judgement below is checked.
    if (const Rule* rule = find_rule(std::get<0>(c.finding))) {
      // The finding must be absent in every case, also where it is not proven gone. Just this one
      // rule is run, which is enough as the other rules' issues are not looked at.
      EXPECT_FALSE(issues(std::span<const Rule>(rule, 1)).count(c.finding)) << c.what;
    }
    EXPECT_EQ(gone({c.finding}), std::vector<bool>{c.gone}) << c.what;
    f_.exec("ROLLBACK");
  }
  // No findings to judge is a valid question with an empty answer, not an error.
  EXPECT_TRUE(gone({}).empty());
}

TEST_F(RuleRun, RunningTwiceGivesTheSameIssues) {
  // Belongs to no rule in the catalogue, so it can disappear only if a run clears the table and
  // not just the rows of the rules it runs.
  f_.exec("INSERT INTO issues VALUES ('stale', 'notice', 'https://site.test/', NULL, NULL)");
  ASSERT_TRUE(run_rules(f_.store()));
  const auto once = f_.all_issues();
  ASSERT_TRUE(run_rules(f_.store()));
  // Equal row for row, including duplicates: a second run that added to the first would double the
  // list.
  EXPECT_EQ(f_.all_issues(), once);
  // The empty segment matches any URL, so this looks for the stale rule in the whole table.
  EXPECT_TRUE(f_.rows("stale", "").empty());
}

TEST_F(RuleRun, ReadableSitemapSilencesNoSitemap) {
  // The invalid and missing sitemaps of the fixture are still stored; one readable sitemap beside
  // them is enough to silence the rule.
  f_.exec("INSERT INTO sitemaps VALUES ('https://site.test/sitemap.xml', 200, 'urlset', NULL, 10)");
  ASSERT_TRUE(run_rules(f_.store()));
  EXPECT_TRUE(f_.rows("no-sitemap", "").empty());
}

// Without sitemaps the sitemap rules report nothing.
TEST(RuleRunWithoutSitemaps, SitemapRulesAreSilent) {
  // Nothing is stored about sitemaps here, not even a missing one, and no-sitemap stays silent. In
  // the large fixture it reports because invalid and missing sitemaps are on record.
  Fixture f;
  f.exec("INSERT INTO crawl_meta VALUES ('start_url', 'https://site.test/')");
  f.add(Res{.url = "https://site.test/", .depth = 0});
  f.add(Res{.url = "https://site.test/lonely"});
  ASSERT_TRUE(run_rules(f.store()));
  for (const char* rule : {"no-sitemap", "orphan-page", "indexable-not-in-sitemap", "sitemap-non-indexable"}) {
    EXPECT_TRUE(f.rows(rule, "").empty()) << rule;
  }
  // The lonely page is still reported by the rules that do not need sitemaps.
  EXPECT_EQ(f.rows("few-inlinks", ""), (std::vector<Row>{{"https://site.test/lonely", N, "0 inlinks"}}));
}

// A URL stored twice still gives each of its issues once, also from the
// rules that share per-run tables, and a rule passed with a query of its own
// runs that query even under a catalogue id.
TEST(RuleRunDuplicates, RepeatedUrlRowsGiveEachIssueOnce) {
  // Built without the large crawl, so the rows expected for a group are easy to follow from the
  // few inserts here.
  Fixture f;
  const std::string page = U("twice", "page");
  for (int i = 0; i < 2; ++i) f.add(Res{.url = page, .title = N});
  // The target is doubled as well: joined with the one link it would match twice, and the broken
  // link must still come out as one row.
  for (int i = 0; i < 2; ++i) f.add(Res{.url = U("twice", "gone"), .status = 404});
  f.add(Link{.from = page, .to = U("twice", "gone")});
  ASSERT_TRUE(run_rules(f.store()));
  EXPECT_EQ(f.rows("missing-title", "twice"), (std::vector<Row>{{page, N, N}}));
  EXPECT_EQ(f.rows("few-inlinks", "twice"), (std::vector<Row>{{page, N, "0 inlinks"}}));
  EXPECT_EQ(f.rows("broken-internal-link", "twice"), (std::vector<Row>{{page, U("twice", "gone"), "404"}}));

  // A copy, so the shared catalogue keeps its own query for the tests that follow.
  Rule own = *find_rule("missing-title");
  // The selected columns are URL, element and detail, in that order. The result shows that html
  // holds the page that answered 200 and not the 404, and that the doubled page still gives one
  // row.
  own.sql = "SELECT url, NULL, 'own' FROM html";
  ASSERT_TRUE(run_rules(f.db(), std::span<const Rule>(&own, 1)));
  // The earlier row without a detail is gone and the new one has "own", which shows both that the
  // run replaced the table and that the query passed in was used.
  EXPECT_EQ(f.rows("missing-title", "twice"), (std::vector<Row>{{page, N, "own"}}));
}

TEST(RuleRunFailure, FailingRuleStopsTheRunWithDatabaseText) {
  // The single page lacks a title and a canonical, so the rules placed before and after the broken
  // one would both have something to report.
  Fixture f;
  f.add(Res{.url = "https://site.test/a", .title = N});
  f.exec("INSERT INTO issues VALUES ('stale', 'notice', 'https://site.test/', NULL, NULL)");
  // The order is the point: a rule that works, one without a query, which is passed over without
  // an error, one that fails, and one that must not run any more.
  const std::vector<Rule> rules = {
      *find_rule("missing-title"),
      Rule{"no-query", "No query", "Test", Severity::notice, std::nullopt},
      Rule{"broken", "Broken", "Test", Severity::warning, "SELECT url, nope, NULL FROM no_such_table"},
      *find_rule("missing-canonical"),
  };
  const Status st = run_rules(f.db(), rules);
  ASSERT_FALSE(st);
  // A single link in the chain means that the database's message is handed on without a layer of
  // context around it.
  EXPECT_EQ(st.error().chain().size(), 1u) << st.error().to_string();
  EXPECT_NE(st.error().message().find("no_such_table"), std::string::npos) << st.error().message();

  using Issues = decltype(f.all_issues());
  // Rows written before the failure stay, and the stale row is already gone. There is no
  // missing-canonical row, although the page would have earned one.
  EXPECT_EQ(f.all_issues(), (Issues{{"missing-title", "critical", "https://site.test/a", N, N}}));
}

TEST(RuleRunFailure, MissingTableFailsBeforeAnyRule) {
  Fixture f;
  // Many rules never read this table, but the run as a whole still fails and names it in the
  // error.
  f.exec("DROP TABLE links");
  const Status st = run_rules(f.store());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("links"), std::string::npos) << st.error().message();
}

TEST(RuleQueries, CatalogueCarriesEveryQuery) {
  ASSERT_EQ(rule_catalogue().size(), 45u);
  for (const Rule& rule : rule_catalogue()) {
    // Asserted first, so that the comparison below is between two real queries and not between two
    // empty values.
    ASSERT_TRUE(rule.sql.has_value()) << rule.id;
    // A rule's query can be had from the catalogue entry or by its id; both ways must give the
    // same text.
    EXPECT_EQ(rule_query(rule.id), rule.sql) << rule.id;
  }
  // An unknown id gives an empty optional, not an empty query.
  EXPECT_FALSE(rule_query("no-such-rule").has_value());
}

}  // namespace
}  // namespace mlk
