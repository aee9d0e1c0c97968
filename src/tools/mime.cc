/*
 * Works out media types from a file's extension and its first bytes. detectMIME joins the two
 * ways: it tries the media extensions, then TypeByExtension, and turns to SniffContentType when
 * these give nothing or a text type. TypeByExtension searches the built-in web types before the
 * system's table, which is parsed once and then kept for the life of the process. The sniffer runs
 * its tests in a fixed order, from markup through byte order marks to binary signatures, and the
 * first match decides. If none matches, the presence of binary control bytes chooses between plain
 * text and unknown data.
 */
#include "tools/mime.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/text.h"
#include "platform/files.h"

namespace kestro::tools {

namespace {

struct ExtType {
  std::string_view ext;
  std::string_view type;
};

// Media types by lower-case extension; consulted before anything else.
constexpr std::array<ExtType, 26> kMediaExtensions = {{
    {".png", "image/png"},        {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},   {".webp", "image/webp"},
    {".gif", "image/gif"},        {".bmp", "image/bmp"},      {".heic", "image/heic"},   {".heif", "image/heif"},
    {".wav", "audio/wav"},        {".mp3", "audio/mpeg"},     {".m4a", "audio/mp4"},     {".aac", "audio/aac"},
    {".ogg", "audio/ogg"},        {".oga", "audio/ogg"},      {".opus", "audio/opus"},   {".flac", "audio/flac"},
    {".mp4", "video/mp4"},        {".mov", "video/quicktime"}, {".webm", "video/webm"},  {".avi", "video/x-msvideo"},
    {".mpeg", "video/mpeg"},      {".mpg", "video/mpeg"},     {".wmv", "video/x-ms-wmv"}, {".3gp", "video/3gpp"},
    {".flv", "video/x-flv"},      {".pdf", "application/pdf"},
}};

// Common web types, ahead of the system's table. A few text formats are
// here so that the system's table cannot turn them into media: it knows
// .ts, for one, as a translation file, and other tables as a video stream.
constexpr std::array<ExtType, 34> kWebTypes = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".cts", "text/x-typescript; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".jsx", "text/javascript; charset=utf-8"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mts", "text/x-typescript; charset=utf-8"},
    {".ogg", "audio/ogg"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ts", "text/x-typescript; charset=utf-8"},
    {".tsx", "text/x-typescript; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".yaml", "text/yaml; charset=utf-8"},
    {".yml", "text/yaml; charset=utf-8"},
}};

constexpr char kSystemTable[] = "/etc/mime.types";

using TypeTable = std::unordered_map<std::string, std::string>;

// Lines of "type ext ext ..."; "#" starts a comment. The first mention of
// an extension wins.
TypeTable parseMimeTypes(std::string_view text) {
  TypeTable table;
  for (const auto& raw_line : Split(text, "\n")) {
    std::string_view line = raw_line;
    // The comment is cut before the line is split, so "text/plain # txt" has a single field and
    // adds nothing.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> fields;
    size_t i = 0;
    // Splits on runs of blanks. Trailing blanks leave start equal to i and add no empty field, and
    // counting "\r" as a blank keeps it out of the last extension in files with CRLF line ends.
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() < 2 || fields[0].find('/') == std::string_view::npos) continue;
    // "video/mp4 mp4 m4v" adds ".mp4" and ".m4v", with the dot that callers pass. emplace leaves
    // an existing key alone, which is what makes the first mention win.
    for (size_t f = 1; f < fields.size(); ++f) table.emplace("." + std::string(fields[f]), std::string(fields[0]));
  }
  return table;
}

// The system's table, read on first use; empty when it cannot be read.
const TypeTable& systemTable() {
  // A local static is initialized once even when several threads arrive together. Later changes to
  // the system's file are not seen until the process restarts.
  static const TypeTable table = [] {
    auto text = platform::ReadFile(kSystemTable, 16 << 20);
    return text ? parseMimeTypes(*text) : TypeTable{};
  }();
  return table;
}

// Compares the extension exactly as given; TypeByExtension deals with letter case. The built-in
// types come first so that the system's table cannot override them.
std::string lookup(std::string_view ext) {
  for (const auto& e : kWebTypes) {
    if (e.ext == ext) return std::string(e.type);
  }
  const auto& table = systemTable();
  if (auto it = table.find(std::string(ext)); it != table.end()) return it->second;
  return "";
}

// Drops the parameters: "text/html; charset=utf-8" becomes "text/html".
std::string essence(std::string_view type) {
  if (size_t semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
  return std::string(TrimSpace(type));
}

// --- Sniffing ---

constexpr size_t kSniffLength = 512;

bool isWhitespace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// substr stops at the end of the data, so data shorter than the prefix compares unequal and needs
// no length test.
bool startsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

// The pattern with '?' standing for any byte.
bool matchesMasked(std::string_view data, std::string_view pattern) {
  // Keeps data[i] in range below. It also means that a signature cut off by the end of the data
  // does not match.
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && data[i] != pattern[i]) return false;
  }
  return true;
}

std::string_view skipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// An HTML marker: letters compared ignoring case, then a tag-terminating
// byte (space or '>').
bool matchesHTML(std::string_view data, std::string_view marker) {
  // The extra byte is the terminator read after the loop.
  if (data.size() < marker.size() + 1) return false;
  for (size_t i = 0; i < marker.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    unsigned char m = static_cast<unsigned char>(marker[i]);
    // Clearing bit 0x20 turns "a" (0x61) into "A" (0x41). It is done only where the marker has a
    // capital letter, so "<", "!" and digits must match exactly, and markers have to be written in
    // capitals.
    if (m >= 'A' && m <= 'Z') c &= 0xDF;
    if (c != m) return false;
  }
  // Without the terminator "<A" would match "<abbr>". Here the next byte is "b", so it does not.
  char end = data[marker.size()];
  return end == ' ' || end == '>';
}

constexpr std::array<std::string_view, 17> kHTMLMarkers = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P",   "<!--"};

uint32_t bigEndian32(std::string_view d, size_t at) {
  // The caller must make sure that four bytes exist at this offset. The casts to unsigned char
  // keep bytes from 0x80 up from being widened as negative numbers. Bytes 00 00 00 18 give 24.
  return (uint32_t{static_cast<unsigned char>(d[at])} << 24) | (uint32_t{static_cast<unsigned char>(d[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(d[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(d[at + 3])};
}

// An ISO base media file whose brands name MP4.
bool isMP4(std::string_view d) {
  // Twelve bytes hold the box size, the word "ftyp" and the major brand.
  if (d.size() < 12) return false;
  uint32_t box = bigEndian32(d, 0);
  // The whole box has to lie within the data, which also keeps the brand loop below in range.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Starts at 16 to step over the four bytes of minor version at 12. A box of 24 bytes is searched
  // at 16 and 20. Three letters are compared, so "mp41" and "mp42" both count.
  for (size_t at = 16; at + 3 <= box; at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// A Matroska (EBML) header whose DocType element says "webm".
bool isWebM(std::string_view d) {
  if (!startsWith(d, "\x1A\x45\xDF\xA3")) return false;
  for (size_t at = 4; at + 1 < d.size() && at < 38; ++at) {
    // 0x42 0x82 is the ID of the DocType element. The first one found decides the answer, since
    // each path after it returns.
    if (d[at] != '\x42' || d[at + 1] != '\x82') continue;
    at += 2;
    if (at >= d.size()) return false;
    // The element's size: a variable-length integer whose length is given
    // by the position of its first set bit.
    size_t size_len = 1;
    // A first byte of 0x84 has its top bit set and gives length 1; 0x40 gives 2. The count stops
    // at 8. Only the length of the size field matters here, its value is not used.
    for (unsigned mask = 0x80; size_len < 8 && !(static_cast<unsigned char>(d[at]) & mask); mask >>= 1) ++size_len;
    at += size_len;
    // Leaves room for the four letters of "webm" before the data is read. The zero bytes skipped
    // next are padding ahead of the text.
    if (at + 4 > d.size()) return false;
    while (at < d.size() && d[at] == '\0') ++at;
    return startsWith(d.substr(at), "webm");
  }
  return false;
}

// The length of the MPEG audio frame whose header starts d; 0 when d does
// not start with a valid frame header.
size_t mp3FrameLength(std::string_view d) {
  if (d.size() < 4) return 0;
  auto b1 = static_cast<unsigned char>(d[1]), b2 = static_cast<unsigned char>(d[2]);
  // A frame header starts with eleven set bits: all of the first byte and the top three of the
  // second.
  if (static_cast<unsigned char>(d[0]) != 0xFF || (b1 & 0xE0) != 0xE0) return 0;
  int version = (b1 >> 3) & 3;  // 0: MPEG-2.5, 2: MPEG-2, 3: MPEG-1
  int layer = (b1 >> 1) & 3;    // 1: III, 2: II, 3: I
  int rate_index = b2 >> 4;
  int freq_index = (b2 >> 2) & 3;
  // Refuses the reserved version, layer and frequency codes, the invalid rate 15, and rate 0,
  // which names no bit rate to compute a length from. The table lookups below depend on this to
  // stay in range.
  if (version == 1 || layer == 0 || rate_index == 0 || rate_index == 15 || freq_index == 3) return 0;
  static constexpr int kRates[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 layer I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 layers II, III
  };
  static constexpr int kFrequencies[3] = {44100, 48000, 32000};
  bool mpeg1 = version == 3;
  int table = mpeg1 ? 3 - layer : (layer == 3 ? 3 : 4);
  int64_t bitrate = int64_t{kRates[table][rate_index]} * 1000;
  // The table holds MPEG-1 rates; MPEG-2 halves them and MPEG-2.5 quarters them, so 44100 becomes
  // 22050 or 11025.
  int64_t freq = kFrequencies[freq_index] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  int64_t padding = (b2 >> 1) & 1;
  if (layer == 3) return static_cast<size_t>((12 * bitrate / freq + padding) * 4);
  int64_t factor = (layer == 1 && !mpeg1) ? 72 : 144;
  // The header FF FB 90 00 is MPEG-1 layer III at 128 kbit/s and 44100 Hz without padding: 144 *
  // 128000 / 44100 gives 417 bytes.
  return static_cast<size_t>(factor * bitrate / freq + padding);
}

// Two MPEG audio frames in a row.
bool isMP3WithoutID3(std::string_view d) {
  size_t first = mp3FrameLength(d);
  // One header can turn up by chance, so a second is required where the first frame ends. If that
  // place lies beyond the data the answer is no: a 417-byte frame can be confirmed within 512
  // bytes, a 1044-byte one cannot.
  if (first < 4 || first >= d.size()) return false;
  return mp3FrameLength(d.substr(first)) != 0;
}

bool hasBinaryBytes(std::string_view d) {
  for (unsigned char c : d) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are left out because they occur
    // in text. Bytes from 0x80 up are not counted either, so UTF-8 text passes.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) return true;
  }
  return false;
}

// Patterns that contain a zero byte are built with an explicit length, because a view made from a
// plain literal ends at the first zero.
struct Signature {
  std::string_view pattern;  // '?' matches any byte
  std::string_view type;
};

// Images, audio and video, archives, in the order they are tried.
constexpr std::array<Signature, 21> kSignatures = {{
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"RIFF????WEBPVP", "image/webp"},
    {"\x89PNG\r\n\x1A\n", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {".snd", "audio/basic"},
    {"FORM????AIFF", "audio/aiff"},
    {"ID3", "audio/mpeg"},
    {std::string_view("OggS\x00", 5), "application/ogg"},
    {std::string_view("MThd\x00\x00\x00\x06", 8), "audio/midi"},
    {"RIFF????AVI ", "video/avi"},
    {"RIFF????WAVE", "audio/wave"},
    {"", ""},  // MP4, WebM and MP3 frames are tested here, in this order
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
    {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
    {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
}};

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  if (ext.empty()) return "";
  // The spelling given is tried first, since the system's table may list an extension in capitals.
  // ".PNG" is not among the built-in types and, unless the system's table has it, is found as
  // ".png" on the second try.
  if (auto type = lookup(ext); !type.empty()) return type;
  std::string lower = ToLowerASCII(ext);
  if (lower != ext) return lookup(lower);
  return "";
}

std::string SniffContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);

  // Leading white space is skipped only for the markup tests. The other signatures are tied to
  // offsets from the true start of the data.
  std::string_view text = skipWhitespace(data);
  for (auto marker : kHTMLMarkers) {
    if (matchesHTML(text, marker)) return "text/html; charset=utf-8";
  }
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";

  // These marks have to be tested before the binary checks: UTF-16 text usually contains zero
  // bytes, which hasBinaryBytes would report, and FF FE also has the set bits that open an MPEG
  // audio frame.
  if (startsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  for (const auto& sig : kSignatures) {
    // An empty pattern would match any data in matchesMasked, so this entry must be handled before
    // that call. It only marks the place in the order where the tests that need code are run.
    if (sig.pattern.empty()) {
      if (isMP4(data)) return "video/mp4";
      if (isWebM(data)) return "video/webm";
      if (isMP3WithoutID3(data)) return "audio/mpeg";
      continue;
    }
    if (matchesMasked(data, sig.pattern)) return std::string(sig.type);
  }
  // Empty data has no binary bytes and so comes out as plain text.
  if (!hasBinaryBytes(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string detectMIME(std::string_view path, std::string_view head) {
  std::string_view ext;
  if (size_t dot = path.rfind('.'); dot != std::string_view::npos) {
    ext = path.substr(dot);
    // The last dot may belong to a directory: "conf.d/hosts" gives ".d/hosts", which is dropped.
    // "a.tar.gz" gives ".gz".
    if (ext.find_first_of("/\\") != std::string_view::npos) ext = {};
  }
  if (!ext.empty()) {
    std::string lower = ToLowerASCII(ext);
    // A hit here returns without looking at the bytes, so a file named x.png is image/png whatever
    // it holds.
    for (const auto& e : kMediaExtensions) {
      if (e.ext == lower) return std::string(e.type);
    }
    std::string registered = TypeByExtension(ext);
    // A registered text type is not taken at its word; the bytes decide. Source code in a .ts file
    // comes out as "text/plain", and binary data under the same name as whatever the sniffer
    // finds. Other types, such as application/json, are returned as registered.
    if (!registered.empty() && !HasPrefix(registered, "text/")) return essence(registered);
  }
  return essence(SniffContentType(head));
}

}  // namespace kestro::tools
