// The CSS selector compiler and matcher. Input: the selector list on the
// first line, the HTML document after it.
#include "fuzz_input.h"
#include "parse/html_document.h"
#include "parse/selector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mlk;
  std::string_view html;
  const std::string_view text = fuzz::first_line(fuzz::as_text(data, size), html);

  auto selector = compile_selector(text);
  if (!selector) return 0;
  // The compiled selector must keep its source text exactly, spaces and case included.
  MLK_FUZZ_CHECK(selector->text() == text);
  auto document = HtmlDocument::parse(std::string(html));
  if (!document) return 0;
  const auto all = select(document->document(), *selector);
  const GumboNode* first = select_first(document->document(), *selector);
  // The single-match search must agree with the full one: null exactly when the list is empty,
  // otherwise its first node.
  MLK_FUZZ_CHECK((first == nullptr) == all.empty());
  if (first) MLK_FUZZ_CHECK(first == all.front());
  for (const GumboNode* node : all) MLK_FUZZ_CHECK(matches(node, *selector));
  // The null entry checks that a missing selector keeps its place: two results come back, the
  // second empty.
  const Selector* list[] = {&*selector, nullptr};
  const auto many = select_many(document->document(), list);
  MLK_FUZZ_CHECK(many.size() == 2 && many[0] == all && many[1].empty());
  return 0;
}
