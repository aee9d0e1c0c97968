// Small text shapers of the terminal interface: one-line previews, the
// first lines of an output, indented wrapping, short token counts and the
// context gauge.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::tui {

// s with every run of white space made one blank (and none at the ends);
// when limit > 0 and more than limit characters remain, the first limit-1
// and "…".
std::string OneLine(std::string_view s, int limit);

// s without trailing line breaks; with more than n lines, the first n and
// "\n… (+N more lines)".
std::string FirstLines(std::string_view s, int n);

// Every line of s as prefix + the line word-wrapped to width minus the
// prefix's length (at least 20 columns); only a line's first row carries
// the prefix.
std::string WrapIndent(std::string_view s, int width, std::string_view prefix);

// 1.2M, 15k, 1.3k, 999.
std::string FmtTokens(int64_t n);

// A gauge of n cells for the fraction f (clamped to 0..1): "▕███░░░░░░░▏".
std::string Bar(int n, double f);

}  // namespace kestro::tui
