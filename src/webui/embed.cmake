# Writes the web page's files into one C++ source as byte arrays, so that
# the page is part of the program and needs nothing beside it at run time.
# Run as: cmake -DOUTPUT=<file.cc> -DASSETS=<dir> -DNAMES="index.html;app.js;app.css" -P embed.cmake
cmake_minimum_required(VERSION 3.25)

set(text "// Generated from src/webui/assets by src/webui/embed.cmake; do not edit.\n")
string(APPEND text "#include \"webui/assets.h\"\n\nnamespace kestro::webui {\nnamespace {\n\n")
set(index 0)
set(table "")
foreach(name IN LISTS NAMES)
  file(READ "${ASSETS}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Sixteen bytes a line (CMake's expressions have no {n} repeat).
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n  " bytes "${bytes}")
  string(APPEND text "// ${name}\nconstexpr unsigned char kFile${index}[] = {\n  ${bytes}0x00};\n\n")
  string(APPEND table "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND text "}  // namespace\n\nstd::span<const Asset> Assets() {\n  static const Asset kAssets[] = {\n${table}  };\n  return kAssets;\n}\n\n}  // namespace kestro::webui\n")

# Rewritten only when the content changed, so that an unchanged page does not
# recompile.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
