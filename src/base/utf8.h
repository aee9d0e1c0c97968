// UTF-8 checks and repair for text that reaches JSON or the screen.
#pragma once

#include <string>
#include <string_view>

namespace kestro {

bool ValidUTF8(std::string_view s);

// s with every byte that is not part of a valid UTF-8 sequence replaced by
// U+FFFD (one replacement per invalid byte). Valid input is returned as is.
std::string RepairUTF8(std::string_view s);

// The longest prefix of s of at most max_bytes bytes that does not end in the
// middle of a UTF-8 sequence.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);

// Decodes one rune at s[i]; returns the rune (U+FFFD for an invalid byte) and
// sets `size` to the bytes consumed (1 for an invalid byte).
char32_t DecodeRune(std::string_view s, size_t i, size_t& size);
void AppendRune(std::string& out, char32_t r);

// Whether a and b are equal under Unicode simple case folding, rune by rune.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kestro
