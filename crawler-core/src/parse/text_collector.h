// Gathers the element_text of chosen elements during one walk of the tree.
//
// Each text node met is appended to every chosen element still open around
// it, so elements nested inside each other (anchors or scripts inside SVG)
// cost their text, not one walk of their subtree each. The appended bytes are
// capped by a budget: once it is spent, texts stay as they are (cut at a
// character boundary).
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mlk {

class TextCollector {
 public:
  explicit TextCollector(std::size_t budget) : budget_(budget) {}

  // Starts the text of `element`; call before walking its children. Returns
  // the index of its text.
  std::size_t open(const GumboNode* element) {
    open_.emplace_back(element, texts_.size());
    texts_.emplace_back();
    return texts_.size() - 1;
  }

  // A text node inside the elements now open.
  void on_text(std::string_view text) {
    for (const auto& entry : open_) {
      if (budget_ == 0) return;
      std::string& out = texts_[entry.second];
      if (text.size() <= budget_) {
        out += text;
        budget_ -= text.size();
      } else {
        std::size_t n = budget_;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
        out.append(text.data(), n);
        budget_ = 0;
      }
    }
  }

  // Call after the children of every node walked into.
  void on_leave(const GumboNode* node) {
    if (!open_.empty() && open_.back().first == node) open_.pop_back();
  }

  bool any_open() const { return !open_.empty(); }
  std::vector<std::string>& texts() { return texts_; }

 private:
  std::vector<std::pair<const GumboNode*, std::size_t>> open_;
  std::vector<std::string> texts_;
  std::size_t budget_;
};

}  // namespace mlk
