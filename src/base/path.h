// Lexical operations on slash-separated paths. Nothing here touches the disk.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kestro {

// The shortest path equal to `path` by purely lexical processing: repeated
// slashes collapse, "." elements go, ".." removes the element before it (and
// is dropped right after the root), a trailing slash goes. "" gives ".".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Everything before the last element, cleaned ("a/b" -> "a", "b" -> ".").
std::string PathDir(std::string_view path);

// The last element, trailing slashes ignored ("a/b/" -> "b", "" -> ".", "/" -> "/").
std::string PathBase(std::string_view path);

bool IsAbsolutePath(std::string_view path);

}  // namespace kestro
