#include "tools/mime.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kestro::tools {
namespace {

using namespace std::string_literals;

TEST(MimeTest, DetectByExtensionThenContent) {
  const std::string png = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;
  struct Case {
    std::string path, head, want;
  };
  const Case cases[] = {
      {"a.png", "", "image/png"},
      {"A.PNG", "", "image/png"},
      {"clip.MOV", "", "video/quicktime"},
      {"doc.pdf", "", "application/pdf"},
      {"song.opus", "", "audio/opus"},
      // Web types beyond the media table.
      {"icon.svg", "<svg/>", "image/svg+xml"},
      {"photo.avif", "", "image/avif"},
      {"data.json", "{}", "application/json"},
      // A text type, or none, leaves the decision to the content.
      {"main.ts", "const x = 1;\n", "text/plain"},
      {"index.html", "<!doctype html><html>", "text/html"},
      {"notes.txt", "\x89PNG\r\n\x1a\n", "image/png"},
      {"README", "hello\n", "text/plain"},
      {"noext", png, "image/png"},
      {"noext", "%PDF-1.7\n", "application/pdf"},
      {"blob", "\x01\x02\x03"s, "application/octet-stream"},
      // A dot before the last slash is no extension.
      {"dir.png/file", "plain", "text/plain"},
      {"dir.png\\file", "plain", "text/plain"},
      {"trailing.", "plain", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(detectMIME(c.path, c.head), c.want) << c.path;
}

TEST(MimeTest, TypeByExtension) {
  EXPECT_EQ(TypeByExtension(".svg"), "image/svg+xml");
  EXPECT_EQ(TypeByExtension(".SVG"), "image/svg+xml");
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".no-such-extension"), "");
  EXPECT_EQ(TypeByExtension(""), "");
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types here";
  // Known only to the system's table.
  EXPECT_EQ(TypeByExtension(".tiff"), "image/tiff");
}

TEST(MimeTest, SniffByTheWebRules) {
  const std::string mp4 = "\0\0\0\x18" "ftypisom\0\0\0\0isommp41"s;
  const std::string webm = "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm"s;
  // Two MPEG-1 layer III frames, 128 kbit/s at 44.1 kHz: 417 bytes each.
  std::string mp3 = "\xff\xfb\x90\x00"s + std::string(413, '\x55');
  mp3 += "\xff\xfb\x90\x00"s;
  struct Case {
    std::string data, want;
  };
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello world", "text/plain; charset=utf-8"},
      {" \n\t<!DOCTYPE HTML>", "text/html; charset=utf-8"},
      {"<html><body>", "text/html; charset=utf-8"},
      {"<P>paragraph", "text/html; charset=utf-8"},
      {"<pre>not a marker", "text/plain; charset=utf-8"},
      {"<!-- comment -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xfe\xff\0h"s, "text/plain; charset=utf-16be"},
      {"\xff\xfeh\0"s, "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbfhi", "text/plain; charset=utf-8"},
      {"GIF89a....", "image/gif"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"BM....", "image/bmp"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\0\0\0AVI LIST"s, "video/avi"},
      {"ID3\x04", "audio/mpeg"},
      {"OggS\0\x02"s, "application/ogg"},
      {mp4, "video/mp4"},
      {webm, "video/webm"},
      {mp3, "audio/mpeg"},
      {"PK\x03\x04", "application/zip"},
      {"\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"text with a \x01 control byte", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.data), c.want) << c.data;

  // Only the first 512 bytes count.
  EXPECT_EQ(SniffContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace kestro::tools
