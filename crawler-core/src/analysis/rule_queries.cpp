/*
 * Looks up the SQL text of an issue rule by its id, from a constant table built into the program.
 * Nothing is executed here: a query takes effect once run_rules pastes such text into an INSERT on
 * a connection where the prelude has already been created, since many queries name its views and
 * macros. A row that a query yields becomes an issue, so an empty result means the rule found
 * nothing. The table is constant and the lookup keeps no state, so calls may come in any order and
 * from several threads at once.
 */
#include "analysis/rule_queries.h"

#include <array>

namespace mlk {

namespace {

// Each query reads the crawl database (resources, links, sitemaps,
// sitemap_urls, traps, render_diff, structured_data, ai_bot_access,
// crawl_meta) and the prelude of the rule run: the views `html` and `inlinks`
// and the macros `origin` and `response`. The run wraps each query as
// q(url, element, detail) and keeps distinct rows, so the queries do not
// de-duplicate themselves.
//
// The start URL kept in crawl_meta is the settings' URL serialization, which
// may carry a fragment; the crawled start URL never does, so the rules that
// report it cut the text at its first '#' (a serialized URL has '#' only as
// the fragment delimiter).
struct RuleQuery {
  // The lookup key, compared byte for byte. Ids must stay unique within the table, and nothing
  // checks this: a second entry with the same id would compile but never be reached, because the
  // search stops at the first match.
  std::string_view id;
  // One SELECT with no closing semicolon, because run_rules puts it in parentheses and adds text
  // after it. For the same reason it must not end in a line comment, which would swallow the
  // closing parenthesis. It must yield three columns, with NULL holding the place of an unused
  // element or detail, or the column list of q no longer fits. It must also hold no bare question
  // mark: the run binds two values, the id and the severity. The question mark in
  // canonical-target-bad is harmless because it stands inside a string literal.
  std::string_view sql;
};

// The size must match the number of entries: a larger one would leave blank entries at the end, a
// smaller one does not compile. Limits are strict, so titles of 30 and 60 characters pass while 29
// and 61 are reported. With 100 raw words, js-only-content needs more than 100 * 1.5 + 50 = 200
// rendered words, unless links differ. A NULL status fails an ordinary comparison, hence IS
// DISTINCT FROM 200 where a missing answer must count too. Joining NULL to text gives NULL, hence
// the coalesce calls around optional parts of a detail.
constexpr std::array<RuleQuery, 45> kQueries = {{
    // ---- Response codes ----
    {"broken-internal-link", R"sql(
SELECT l.from_url, l.to_url, CAST(r.status AS VARCHAR)
FROM links l JOIN resources r ON r.url = l.to_url
WHERE l.kind = 'a' AND r.internal AND r.status BETWEEN 400 AND 499)sql"},

    {"internal-server-error", R"sql(
SELECT url, NULL, coalesce(CAST(status AS VARCHAR), error)
FROM resources
WHERE internal AND (status >= 500 OR outcome = 'error'))sql"},

    {"redirect-loop", R"sql(
SELECT a.url, a.redirect_to, response(b.status, b.outcome, b.redirect_to)
FROM resources a JOIN resources b ON b.url = a.redirect_to
WHERE a.internal AND (a.redirect_to = a.url OR b.redirect_to = a.url))sql"},

    {"redirect-chain", R"sql(
SELECT a.url, b.redirect_to,
       a.status || ' → ' || a.redirect_to || ' → ' || b.status || ' → ' || b.redirect_to
FROM resources a JOIN resources b ON b.url = a.redirect_to
WHERE a.internal AND b.redirect_to IS NOT NULL AND b.redirect_to <> a.url)sql"},

    {"temporary-host-redirect", R"sql(
SELECT url, redirect_to, status || ' → ' || redirect_to
FROM resources
WHERE internal AND status IN (302, 303, 307) AND redirect_to IS NOT NULL
  AND origin(redirect_to) <> origin(url)
  AND substr(redirect_to, length(origin(redirect_to)) + 1) = substr(url, length(origin(url)) + 1))sql"},

    {"link-to-redirect", R"sql(
SELECT l.from_url, l.to_url, response(r.status, r.outcome, r.redirect_to)
FROM links l JOIN resources r ON r.url = l.to_url
WHERE l.kind = 'a' AND r.internal AND r.status BETWEEN 300 AND 399)sql"},

    {"broken-external-link", R"sql(
SELECT l.from_url, l.to_url, coalesce(CAST(r.status AS VARCHAR), r.error)
FROM links l JOIN resources r ON r.url = l.to_url
WHERE l.kind = 'a' AND NOT r.internal AND (r.status >= 400 OR r.outcome = 'error'))sql"},

    {"internal-link-http", R"sql(
SELECT from_url, to_url, NULL
FROM links
WHERE kind = 'a' AND to_internal AND from_url LIKE 'https://%' AND to_url LIKE 'http://%')sql"},

    // ---- Indexability ----
    {"canonical-target-bad", R"sql(
SELECT p.url, p.canonical,
       CASE WHEN c.status = 200 THEN 'not indexable: ' || coalesce(c.indexability, '?')
            ELSE response(c.status, c.outcome, c.redirect_to) END
FROM html p JOIN resources c ON c.url = p.canonical
WHERE p.canonical <> p.url AND (c.status IS DISTINCT FROM 200 OR NOT c.indexable))sql"},

    {"canonical-host-mismatch", R"sql(
SELECT l.from_url, l.to_url,
       l.kind || ' on ' || origin(l.from_url) || ' points to ' || origin(l.to_url)
FROM links l
WHERE l.kind IN ('canonical', 'hreflang') AND l.to_internal
  AND l.from_url IN (SELECT url FROM html)
  AND origin(l.to_url) <> origin(l.from_url))sql"},

    {"noindex-linked", R"sql(
SELECT l.from_url, l.to_url, NULL
FROM links l JOIN resources r ON r.url = l.to_url
WHERE l.kind = 'a' AND NOT l.nofollow AND r.indexability = 'noindex')sql"},

    {"robots-blocked-linked", R"sql(
SELECT l.from_url, l.to_url, NULL
FROM links l JOIN resources r ON r.url = l.to_url
WHERE l.kind = 'a' AND NOT l.nofollow AND r.internal AND r.outcome = 'blocked_by_robots')sql"},

    {"sitemap-non-indexable", R"sql(
SELECT r.url, s.sitemap,
       CASE WHEN r.outcome = 'fetched'
            THEN coalesce(r.indexability, '') || coalesce(' (' || r.status || ')', '')
            ELSE r.outcome END
FROM (SELECT DISTINCT sitemap, url FROM sitemap_urls) s JOIN resources r ON r.url = s.url
WHERE r.internal AND NOT r.indexable)sql"},

    {"orphan-page", R"sql(
SELECT p.url, NULL, 'only found through the sitemap'
FROM html p
WHERE p.indexable
  AND EXISTS (SELECT 1 FROM sitemap_urls s WHERE s.url = p.url)
  AND NOT EXISTS (SELECT 1 FROM links l
                  WHERE l.to_url = p.url AND l.kind = 'a' AND l.from_url <> p.url))sql"},

    {"indexable-not-in-sitemap", R"sql(
SELECT p.url, NULL, NULL
FROM html p
WHERE p.indexable
  AND EXISTS (SELECT 1 FROM sitemap_urls)
  AND NOT EXISTS (SELECT 1 FROM sitemap_urls s WHERE s.url = p.url))sql"},

    {"sitemap-invalid", R"sql(
SELECT url, NULL, coalesce(error, 'invalid')
FROM sitemaps
WHERE kind = 'invalid')sql"},

    {"no-sitemap", R"sql(
SELECT split_part(m.value, '#', 1), NULL, 'robots.txt lists none and /sitemap.xml is missing'
FROM crawl_meta m
WHERE m.key = 'start_url'
  AND EXISTS (SELECT 1 FROM sitemaps WHERE kind = 'missing')
  AND NOT EXISTS (SELECT 1 FROM sitemaps WHERE kind IN ('urlset', 'index')))sql"},

    {"canonicalised", R"sql(
SELECT url, NULL, 'canonical: ' || canonical
FROM html
WHERE canonical IS NOT NULL AND canonical <> url)sql"},

    {"missing-canonical", R"sql(
SELECT url, NULL, NULL
FROM html
WHERE canonical IS NULL)sql"},

    // ---- On-page ----
    {"missing-title", R"sql(
SELECT url, NULL, NULL
FROM html
WHERE coalesce(title, '') = '')sql"},

    {"duplicate-title", R"sql(
SELECT url, NULL, title
FROM html
WHERE indexable AND title IN (
  SELECT title FROM html
  WHERE indexable AND coalesce(title, '') <> ''
  GROUP BY title HAVING count(*) > 1))sql"},

    {"title-length", R"sql(
SELECT url, NULL, length(title) || ' chars (30–60)'
FROM html
WHERE coalesce(title, '') <> '' AND (length(title) > 60 OR length(title) < 30))sql"},

    {"missing-meta-description", R"sql(
SELECT url, NULL, NULL
FROM html
WHERE coalesce(meta_description, '') = '')sql"},

    {"duplicate-meta-description", R"sql(
SELECT url, NULL, meta_description
FROM html
WHERE indexable AND meta_description IN (
  SELECT meta_description FROM html
  WHERE indexable AND coalesce(meta_description, '') <> ''
  GROUP BY meta_description HAVING count(*) > 1))sql"},

    {"meta-description-length", R"sql(
SELECT url, NULL, length(meta_description) || ' chars (70–160)'
FROM html
WHERE coalesce(meta_description, '') <> ''
  AND (length(meta_description) > 160 OR length(meta_description) < 70))sql"},

    {"missing-h1", R"sql(
SELECT url, NULL, NULL
FROM html
WHERE h1_count = 0)sql"},

    {"multiple-h1", R"sql(
SELECT url, NULL, h1_count || ' H1s'
FROM html
WHERE h1_count > 1)sql"},

    {"duplicate-content", R"sql(
SELECT url, NULL, 'content hash ' || content_hash
FROM html
WHERE indexable AND content_hash IN (
  SELECT content_hash FROM html
  WHERE indexable AND content_hash IS NOT NULL
  GROUP BY content_hash HAVING count(*) > 1))sql"},

    {"thin-content", R"sql(
SELECT url, NULL, word_count || ' words'
FROM html
WHERE indexable AND word_count < 200)sql"},

    // ---- Images ----
    {"broken-image", R"sql(
SELECT l.from_url, l.to_url, coalesce(CAST(r.status AS VARCHAR), r.error)
FROM links l JOIN resources r ON r.url = l.to_url
WHERE l.kind = 'img' AND (r.status >= 400 OR r.outcome = 'error'))sql"},

    {"missing-alt", R"sql(
SELECT from_url, to_url, NULL
FROM links
WHERE kind = 'img' AND text IS NULL)sql"},

    {"large-image", R"sql(
SELECT l.from_url, l.to_url, round(r.size_bytes / 1024) || ' KB'
FROM links l JOIN resources r ON r.url = l.to_url
WHERE l.kind = 'img' AND r.size_bytes > 200 * 1024)sql"},

    // ---- Structure & performance ----
    {"crawl-trap", R"sql(
SELECT from_url, reason, count(*) || ' URLs skipped, e.g. ' || min(url)
FROM traps
GROUP BY from_url, reason)sql"},

    {"deep-page", R"sql(
SELECT url, NULL, depth || ' clicks from start'
FROM html
WHERE indexable AND depth > 4)sql"},

    {"few-inlinks", R"sql(
SELECT p.url, NULL, coalesce(i.n, 0) || ' inlinks'
FROM html p LEFT JOIN inlinks i ON i.url = p.url
WHERE p.indexable AND p.depth > 0 AND coalesce(i.n, 0) < 2)sql"},

    {"mixed-content", R"sql(
SELECT from_url, to_url, kind
FROM links
WHERE kind IN ('img', 'css', 'js') AND from_url LIKE 'https://%' AND to_url LIKE 'http://%')sql"},

    {"slow-response", R"sql(
SELECT url, NULL, ttfb_ms || ' ms'
FROM resources
WHERE internal AND ttfb_ms > 1000)sql"},

    {"large-html", R"sql(
SELECT url, NULL, round(size_bytes / 1024) || ' KB'
FROM html
WHERE size_bytes > 512 * 1024)sql"},

    // ---- Hreflang ----
    {"hreflang-no-return", R"sql(
SELECT a.from_url, a.to_url, 'no hreflang back from ' || a.to_url
FROM links a
WHERE a.kind = 'hreflang' AND a.to_url <> a.from_url
  AND a.to_url IN (SELECT url FROM html)
  AND NOT EXISTS (SELECT 1 FROM links b
                  WHERE b.kind = 'hreflang' AND b.from_url = a.to_url AND b.to_url = a.from_url))sql"},

    {"hreflang-bad-target", R"sql(
SELECT l.from_url, l.to_url,
       CASE WHEN r.status = 200 THEN 'canonical: ' || r.canonical
            ELSE response(r.status, r.outcome, r.redirect_to) END
FROM links l JOIN resources r ON r.url = l.to_url
WHERE l.kind = 'hreflang'
  AND (r.status IS DISTINCT FROM 200 OR (r.canonical IS NOT NULL AND r.canonical <> r.url)))sql"},

    // ---- Rendering ----
    {"js-changes-critical-tags", R"sql(
SELECT f.url, f.field,
       'without JavaScript: ' || coalesce(f.raw, '(none)') || ' → rendered: ' || coalesce(f.rendered, '(none)')
FROM (
  SELECT d.url, 'title' AS field, d.raw_title AS raw, r.title AS rendered
  FROM render_diff d JOIN resources r ON r.url = d.url WHERE d.error IS NULL
  UNION ALL
  SELECT d.url, 'canonical', d.raw_canonical, r.canonical
  FROM render_diff d JOIN resources r ON r.url = d.url WHERE d.error IS NULL
  UNION ALL
  SELECT d.url, 'meta robots', d.raw_meta_robots, r.meta_robots
  FROM render_diff d JOIN resources r ON r.url = d.url WHERE d.error IS NULL
) f
WHERE f.raw IS DISTINCT FROM f.rendered)sql"},

    {"js-only-content", R"sql(
SELECT url, NULL,
       js_only_links || ' links, ' || greatest(rendered_word_count - raw_word_count, 0)
         || ' words only after JavaScript'
FROM render_diff
WHERE error IS NULL AND (js_only_links > 0 OR rendered_word_count > raw_word_count * 1.5 + 50))sql"},

    {"render-failed", R"sql(
SELECT url, NULL, error
FROM render_diff
WHERE error IS NOT NULL)sql"},

    // ---- Structured data & AI visibility ----
    {"structured-data-invalid", R"sql(
SELECT url, format, min(error)
FROM structured_data
WHERE error IS NOT NULL
GROUP BY url, format)sql"},

    {"ai-crawlers-blocked", R"sql(
SELECT split_part(m.value, '#', 1), a.bot, a.bot || ' may not crawl the start URL'
FROM ai_bot_access a JOIN crawl_meta m ON m.key = 'start_url'
WHERE NOT a.allowed)sql"},
}};

}  // namespace

// Returns a view of a string literal, which lives as long as the program, so a caller may keep it
// without copying and must not free it. The text comes back bare, without the INSERT wrapper or
// the prelude, and cannot be run alone when it uses html, inlinks, origin or response. A rule
// whose sql is left unset is skipped by run_rules without an error, so a misspelt id can go
// unnoticed there.
std::optional<std::string_view> rule_query(std::string_view id) {
  // A linear scan is enough for a table this small, and it leaves the entries free to be grouped
  // by topic instead of sorted by id. Moving an entry therefore changes no result as long as ids
  // are unique.
  for (const RuleQuery& q : kQueries) {
    // Upper and lower case differ and nothing is trimmed, so "Missing-Title" does not find
    // "missing-title". The sql view is wrapped in the optional as it is, without a copy of the
    // text.
    if (q.id == id) return q.sql;
  }
  // Reached after every entry has been compared. The empty optional tells an unknown id apart from
  // a rule that has a query, so callers need no special text to test for.
  return std::nullopt;
}

}  // namespace mlk
