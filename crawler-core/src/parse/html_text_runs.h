// Short stand-ins for the long text runs of a page, so that the HTML parser
// does not tokenize them character by character.
//
// Gumbo turns every character of text into a token of its own and hands each
// one to the tree builder: on a text-heavy page that is most of the parse.
// Yet a run of plain text between two tags does nothing to the tree but add
// its characters to a text node. stand_in_text_runs() finds such runs - text
// the HTML tokenizer reads in its data state, without character references,
// U+0000, CR, form feeds or characters the parser replaces, starting and
// ending with a non-white-space character - and writes each as a marker (a
// private-use character that neither the source nor any numeric character
// reference in it names) followed by the run's number in fixed-width decimal.
// The tree builder treats the marker text exactly as the run: both start with
// a character that is not white space, and after that first character every
// insertion mode treats the rest of a run the same whatever it holds (the
// frameset modes, which drop non-white-space characters one by one, are
// caught by the check below).
//
// restore_text_runs() then puts every run back into the text node that holds
// its marker, and checks that the stand-ins went where plain text goes: every
// marker found exactly once, in a text node that is not inside a script, none
// in a comment or CDATA section (a marker outside a text node is simply not
// found). When the check fails the caller parses the original text instead,
// so a scan that misjudged the tokenizer's state costs time, never a
// different tree.
#pragma once

#include <gumbo.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mlk {

struct TextRunStandIns {
  std::string text;  // the source with each run replaced by its stand-in
  std::string marker;  // the marker's UTF-8 bytes
  std::size_t width = 0;  // decimal digits of each run number
  // The runs, by number: offsets into the original source.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // begin, end
};

// Runs shorter than this are left as they are.
inline constexpr std::size_t kMinStandInRun = 24;

// The source with its long plain-text runs replaced by stand-ins; false (and
// `out` unspecified) when there is nothing worth replacing or no marker is
// free.
bool stand_in_text_runs(std::string_view source, TextRunStandIns& out);

// Allocates `size` bytes that live as long as the tree (null when memory runs
// out).
using TreeAllocator = void* (*)(void* userdata, std::size_t size);

// Puts the runs of `source` back into the tree parsed from `stand_ins.text`;
// false when a stand-in did not end up in plain text (see above) or memory
// ran out. The tree is left partly restored then and must be dropped.
bool restore_text_runs(GumboNode* document, std::string_view source, const TextRunStandIns& stand_ins,
                       TreeAllocator allocate, void* userdata);

}  // namespace mlk
