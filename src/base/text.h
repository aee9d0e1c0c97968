// Text helpers in the notation kestro prints: quoted strings, durations,
// byte sizes, white space.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// s in double quotes with backslash escapes (\" \\ \n \t \r, \xNN for bytes
// that are not UTF-8, \uNNNN / \UNNNNNNNN for runes that are not printable).
std::string Quote(std::string_view s);

// The compact duration notation: 0s, 850ms, 1.234s, 45s, 2m0s, 1h0m0s,
// 1.5µs, -3s.
std::string FormatDuration(std::chrono::nanoseconds d);

// A size for people: "512 B", "12 KB", "1.5 MB", "120 MB" (ties round to even).
std::string HumanBytes(int64_t n);

// s without leading and trailing white space (Unicode white space).
std::string_view TrimSpace(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string ToLowerASCII(std::string_view s);
// s with every occurrence of `from` (not empty) replaced by `to`.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Saturating arithmetic for durations and counters built from settings.
int64_t SaturatingAdd(int64_t a, int64_t b);
int64_t SaturatingMul(int64_t a, int64_t b);
// A setting in minutes as a duration, saturating instead of overflowing.
std::chrono::nanoseconds SaturatingMinutes(int64_t minutes);

}  // namespace kestro
