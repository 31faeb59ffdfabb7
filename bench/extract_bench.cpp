// HTML extraction throughput: parse_page against gumbo's bare parse of the
// same pages.
//
// The corpus is the HTML documentation installed on this machine (every
// .html file under /usr/share/doc, or the folder given as the first
// argument); without any, a generated page stands in. Each pass runs over
// the whole corpus on one thread; the best of several passes counts.
//
//   extract_bench [folder] [passes]
#include <gumbo.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "parse/extractors.h"
#include "parse/html_document.h"
#include "parse/page.h"
#include "parse/selector.h"
#include "util/text.h"
#include "util/url.h"

namespace {

using Clock = std::chrono::steady_clock;

// One corpus entry: the path serves as sort key and report label, and the text is already decoded,
// so no timed pass touches the disk.
struct Page {
  std::string path;
  std::string text;
};

// Returns an empty list when root is not a directory, which main answers with the generated page.
// The walk uses the error-code overloads, so a traversal error ends it and keeps the pages
// gathered so far.
std::vector<Page> load_corpus(const std::filesystem::path& root) {
  std::vector<Page> pages;
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return pages;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    if (!it->is_regular_file(ec) || (p.extension() != ".html" && p.extension() != ".htm")) continue;
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Decoding happens here, outside the timings, so gumbo and the mlk parsers get identical
    // bytes.
    std::string text = mlk::decode_utf8_lossy(ss.str());
    // The size is taken after decoding: 511 bytes is skipped, 512 is kept.
    if (text.size() < 512) continue;
    pages.push_back({p.string(), std::move(text)});
  }
  // Directory iteration order is unspecified; sorting by path gives the same order on each run
  // over the same files.
  std::sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.path < b.path; });
  return pages;
}

// The path "(generated)" is also a marker: main compares against it when naming the corpus, so
// both must change together.
Page generated_page() {
  std::string html = "<!doctype html><html><head><title>Generated</title>"
                     "<meta name=description content='A generated page'>"
                     "<link rel=stylesheet href=/s.css><link rel=canonical href=/g></head><body>";
  for (int i = 0; i < 2000; ++i) {
    html += "<div class=item><h2>Item " + std::to_string(i) + "</h2><p>Some text about item " +
            std::to_string(i) + " with <a href='/item/" + std::to_string(i) + "'>a link</a> and "
            "<img src='/img/" + std::to_string(i) + ".png' alt='picture'>.</p></div>";
  }
  html += "<script src=/app.js></script></body></html>";
  return {"(generated)", std::move(html)};
}

// Gumbo alone, as a parser user would call it: no error records.
void bare_parse(const std::string& text) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  // The tree is freed inside the timed call, so the baseline includes teardown. The same options
  // go to both calls because they carry the allocator and deallocator.
  GumboOutput* out = gumbo_parse_with_options(&options, text.data(), text.size());
  gumbo_destroy_output(&options, out);
}

// Takes the minimum because interference from the rest of the system only adds time. With zero
// passes it would return the 1e100 start value, so callers pass at least 1.
template <class F>
double best_seconds(int passes, F&& f) {
  double best = 1e100;
  for (int p = 0; p < passes; ++p) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path root = argc > 1 ? argv[1] : "/usr/share/doc";
  // atoi gives 0 for text that is not a number, which the clamp turns into one pass.
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::vector<Page> pages = load_corpus(root);
  // From here on pages is never empty, which the per-page divisions and the indexing into ratios
  // rely on.
  if (pages.empty()) pages.push_back(generated_page());
  std::size_t bytes = 0;
  for (const Page& p : pages) bytes += p.text.size();
  const mlk::Url page_url = *mlk::parse_url("https://docs.example/manual/page.html");

  // A typical set of custom extractors for the second run.
  struct Compiled {
    std::string name;
    std::optional<mlk::Selector> selector;
    std::optional<std::string> attr;
    std::shared_ptr<const re2::RE2> regex;
  };
  // One extractor of each shape: selector alone, selector with an attribute, regex alone. The
  // regex captures "1.2.3" from "version 1.2.3".
  const std::vector<Compiled> compiled = {
      {"headings", *mlk::compile_selector("h2, h3"), std::nullopt, nullptr},
      {"code-classes", *mlk::compile_selector("pre[class], code[class]"), std::string("class"), nullptr},
      {"versions", std::nullopt, std::nullopt, std::make_shared<const re2::RE2>(R"(version (\d+(?:\.\d+)*))")},
  };
  const std::vector<mlk::PageExtractor> extractors = mlk::make_page_extractors(compiled);

  // Collects a count from each mlk run, so the results are used and the work cannot be optimised
  // away; the exit status reads it at the end.
  std::size_t sink = 0;
  const double bare = best_seconds(passes, [&] {
    for (const Page& p : pages) bare_parse(p.text);
  });
  const double document = best_seconds(passes, [&] {
    // The time covers building the document, collecting its text and destroying both.
    for (const Page& p : pages) sink += mlk::HtmlDocument::parse(p.text)->text().size();
  });
  const double extract = best_seconds(passes, [&] {
    for (const Page& p : pages) sink += mlk::parse_page(p.text, page_url).links.size();
  });
  const double extract_custom = best_seconds(passes, [&] {
    for (const Page& p : pages) sink += mlk::parse_page(p.text, page_url, extractors).extractions.size();
  });

  // Per-page ratios, to show the spread.
  std::vector<double> ratios;
  double worst = 0;
  std::string worst_page;
  // Corpus totals are dominated by large pages, while here each page counts once. Rounds are fixed
  // at 3, whatever the passes argument says.
  for (const Page& p : pages) {
    const double b = best_seconds(3, [&] { bare_parse(p.text); });
    const double e = best_seconds(3, [&] { sink += mlk::parse_page(p.text, page_url).word_count; });
    ratios.push_back(e / b);
    if (e / b > worst) {
      worst = e / b;
      worst_page = p.path + " (" + std::to_string(p.text.size()) + " bytes)";
    }
  }
  std::sort(ratios.begin(), ratios.end());

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("corpus: %zu pages, %.1f MB from %s, best of %d passes\n", pages.size(), mb,
              pages.size() == 1 && pages[0].path == "(generated)" ? "a generated page" : root.c_str(), passes);
  std::printf("gumbo bare parse:              %7.1f MB/s  %8.3f ms/page\n", mb / bare,
              1e3 * bare / static_cast<double>(pages.size()));
  std::printf("HtmlDocument::parse (arena):   %7.1f MB/s  %8.3f ms/page\n", mb / document,
              1e3 * document / static_cast<double>(pages.size()));
  std::printf("parse_page:                    %7.1f MB/s  %8.3f ms/page  ratio to bare %.2f\n", mb / extract,
              1e3 * extract / static_cast<double>(pages.size()), extract / bare);
  std::printf("parse_page + 3 extractors:     %7.1f MB/s  %8.3f ms/page  ratio to bare %.2f\n",
              mb / extract_custom, 1e3 * extract_custom / static_cast<double>(pages.size()),
              extract_custom / bare);
  // Indexes round down: with 10 pages the median is element 5 and p90 is element 9, the same as
  // the maximum. With one page all three are element 0.
  std::printf("per-page ratio parse_page/bare: median %.2f, p90 %.2f, max %.2f\n", ratios[ratios.size() / 2],
              ratios[ratios.size() * 9 / 10], ratios.back());
  std::printf("highest ratio: %s\n", worst_page.c_str());
  return sink == 0 ? 1 : 0;
}
