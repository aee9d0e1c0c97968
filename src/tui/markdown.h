// The small Markdown subset the transcript shows styled: fenced code
// blocks, headings, inline code and **bold**. Everything else (single-star
// emphasis, links, lists, quotes) is shown as written.
#pragma once

#include <string>
#include <string_view>

namespace kestro::tui {

// The text line by line: a line that starts (after blanks) with ``` opens
// or closes a code block and is dropped; code lines are indented by two
// blanks in the code style; a line starting with "#" is a heading (the
// marks removed, in the strong style); other lines go through
// InlineMarkdown. A fence never closed leaves the rest in code.
std::string FormatMarkdown(std::string_view text);

// One line with `code` in the code style and **bold** in the strong style
// (bold text may hold code); an opening mark without its closing one is
// copied.
std::string InlineMarkdown(std::string_view line);

}  // namespace kestro::tui
