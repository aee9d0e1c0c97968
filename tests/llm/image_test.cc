/*
 * Checks ValidateImageData against images that libpng, libjpeg and giflib encode in memory, so no
 * sample files are needed. The broken inputs are made from those valid ones by cutting them short,
 * flipping a byte or overwriting the dimensions in a header. Tables of cases go through RunCases,
 * which expects success, an exact message, or a prefix followed by the decoder's own error.
 */
#include "llm/image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

namespace kestro::llm {
namespace {

// ---- Images made with the libraries' own writers ----

struct PngOptions {
  // The defaults describe a small RGB image. Designated initializers must name the fields in this
  // order.
  uint32_t width = 16;
  uint32_t height = 16;
  int color_type = PNG_COLOR_TYPE_RGB;
  bool interlaced = false;
  bool zeros = false;  // all-zero pixels: compresses to almost nothing
};

std::string MakePNG(const PngOptions& o) {
  std::string out;
  // No error handler or setjmp is set up, so a libpng error aborts the whole test program. The
  // options must therefore describe a valid image.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // The output string is passed as libpng's I/O pointer and each chunk of bytes is appended to it.
  // Flushing does nothing because the target is memory.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, o.width, o.height, 8, o.color_type,
               o.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Four entries match the pixel values 0 to 3 made below, so each index in a palette image has a
  // colour. The palette must be set before png_write_info.
  png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  if (o.color_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 4);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  // Gives 7 for Adam7 and 1 otherwise. Every pass is handed all the full rows, and libpng picks
  // the pixels that belong to it.
  int passes = png_set_interlace_handling(png);
  // The size is in bytes, so 16 RGB pixels need 48. The row starts out zeroed, which is all the
  // zeros option needs.
  std::vector<png_byte> row(png_get_rowbytes(png, info));
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < o.height; ++y) {
      // x counts bytes, not pixels, and the modulo keeps values in 0 to 3; for x = 1, y = 0 it
      // gives 7 % 4 = 3. With zeros set the loop never runs.
      for (size_t x = 0; x < row.size() && !o.zeros; ++x) row[x] = static_cast<png_byte>((x * 7 + y * 13) % 4);
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string MakeJPEG(int width, int height, bool progressive = false) {
  jpeg_compress_struct c;
  jpeg_error_mgr errors;
  // The standard handler exits the process on a fatal libjpeg error, so no error result is checked
  // below.
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // As buffer is null, libjpeg allocates the memory itself. The pointer and size are final only
  // after jpeg_finish_compress.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Needs the component count and colour space set above. It also resets the other parameters, so
  // quality and progression have to come after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  // Progressive output has an FF C2 frame header where baseline has FF C0, which is why
  // WithJPEGSize looks for both.
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(width * 3);
  // jpeg_write_scanlines advances next_scanline, and that is what ends this loop.
  while (c.next_scanline < c.image_height) {
    for (size_t x = 0; x < row.size(); ++x) row[x] = static_cast<JSAMPLE>((x * 31 + c.next_scanline * 17) & 0xFF);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buffer), size);
  jpeg_destroy_compress(&c);
  // jpeg_destroy_compress does not release the memory destination's buffer. It is freed here,
  // after its bytes were copied into out.
  std::free(buffer);
  return out;
}

std::string MakeGIF(int width, int height) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(
      &out,
      [](GifFileType* g, const GifByteType* data, int n) {
        static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
        // giflib takes any count other than n as a failed write.
        return n;
      },
      &error);
  GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  // giflib requires a power of two as the number of colours. The map remains ours, so it is freed
  // at the end.
  ColorMapObject* map = GifMakeMapObject(4, colors);
  EGifPutScreenDesc(gif, width, height, 2, 0, map);
  EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
  std::vector<GifPixelType> line(width);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) line[x] = static_cast<GifPixelType>((x + y) % 4);
    EGifPutLine(gif, line.data(), width);
  }
  // Closing writes the trailer byte, so out is a complete GIF only from here on.
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

std::string Truncated(const std::string& data, size_t keep) { return data.substr(0, keep); }

// A JPEG whose frame header claims other dimensions.
std::string WithJPEGSize(std::string jpeg, int width, int height) {
  // The marker takes two bytes, the segment length two and the precision one. Height is therefore
  // at offsets 5 and 6 and width at 7 and 8, high byte first: 65000 is stored as FD E8.
  size_t sof = jpeg.find("\xff\xc0");
  if (sof == std::string::npos) sof = jpeg.find("\xff\xc2");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xFF);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xFF);
  return jpeg;
}

// A GIF whose logical screen claims other dimensions.
std::string WithGIFScreen(std::string gif, int width, int height) {
  // The screen size follows the six-byte signature, width first and low byte first, so 10000
  // (0x2710) is stored as 10 27.
  gif[6] = static_cast<char>(width & 0xFF);
  gif[7] = static_cast<char>(width >> 8);
  gif[8] = static_cast<char>(height & 0xFF);
  gif[9] = static_cast<char>(height >> 8);
  return gif;
}

// The message names no MIME type, so the same text is expected for each declared type.
constexpr char kUTF16Message[] =
    "image contains UTF-16 text, not image bytes; capture binary output without PowerShell text "
    "redirection (for adb use adb shell screencap -p /sdcard/screen.png, then adb pull "
    "/sdcard/screen.png)";

struct Case {
  std::string name;
  std::string mime;
  std::string data;
  std::string want;  // "" for success; a message, or a prefix ending in ": "
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Status st = ValidateImageData(c.mime, c.data);
    if (c.want.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
      continue;
    }
    // Must be fatal because the error is read next. It leaves RunCases, so the cases after a
    // failing one are not run.
    ASSERT_FALSE(st.has_value()) << c.name;
    const std::string& got = st.error().Message();
    // A prefix alone is not enough: some decoder text has to follow it.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << c.name << ": " << got;
      // The decoder's own error is kept as the cause.
      ASSERT_NE(st.error().Cause(), nullptr) << c.name;
      EXPECT_EQ(c.want + st.error().Cause()->Message(), got) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(ValidateImageDataTest, UTF16AndUncheckedTypes) {
  // The UTF-16 mark is rejected whatever the declared type. Beyond that, only exactly spelled png,
  // jpeg and gif types are decoded, so webp data and "image/PNG" pass. One FF byte is not yet a
  // mark.
  RunCases({
      {"UTF-16 LE mark as webp", "image/webp", "\xff\xfe<\0s\0", kUTF16Message},
      {"UTF-16 BE mark as png", "image/png", "\xfe\xff\0<", kUTF16Message},
      {"UTF-16 mark as text", "text/plain", "\xff\xfe", kUTF16Message},
      {"webp passes unchecked", "image/webp", "RIFF\x10\0\0\0WEBPVP8 garbage", ""},
      {"empty webp", "image/webp", "", ""},
      {"one byte", "image/webp", "\xff", ""},
      {"other types unchecked", "application/octet-stream", "\x89PNG broken", ""},
      {"MIME match is exact", "image/PNG", "not an image", ""},
  });
}

TEST(ValidateImageDataTest, ValidImages) {
  // The interlaced image is 33x17, one more than a multiple of 8 each way, so the 8x8 Adam7
  // pattern ends in partial blocks.
  RunCases({
      {"png rgb", "image/png", MakePNG({}), ""},
      {"png gray", "image/png", MakePNG({.width = 3, .height = 5, .color_type = PNG_COLOR_TYPE_GRAY}), ""},
      {"png rgba interlaced",
       "image/png", MakePNG({.width = 33, .height = 17, .color_type = PNG_COLOR_TYPE_RGBA, .interlaced = true}), ""},
      {"png palette", "image/png", MakePNG({.color_type = PNG_COLOR_TYPE_PALETTE}), ""},
      {"jpeg", "image/jpeg", MakeJPEG(40, 30), ""},
      {"progressive jpeg", "image/jpeg", MakeJPEG(64, 48, true), ""},
      {"gif", "image/gif", MakeGIF(20, 10), ""},
  });
}

TEST(ValidateImageDataTest, WrongFormatOrNotAnImage) {
  // Bytes recognised as another format are reported by name, while unknown bytes or an unreadable
  // header give "invalid". The PNG cut at 20 ends after the width (8 signature, 8 chunk length and
  // type, 4 width), and the GIF cut at 8 also lacks its height.
  RunCases({
      {"png declared as jpeg", "image/jpeg", MakePNG({}),
       "image bytes are png, but declared MIME is image/jpeg"},
      {"jpeg declared as gif", "image/gif", MakeJPEG(8, 8), "image bytes are jpeg, but declared MIME is image/gif"},
      {"gif declared as png", "image/png", MakeGIF(4, 4), "image bytes are gif, but declared MIME is image/png"},
      {"text declared as png", "image/png", "hello, world", "invalid image/png image: "},
      {"empty declared as gif", "image/gif", "", "invalid image/gif image: "},
      {"png cut inside its header", "image/png", Truncated(MakePNG({}), 20), "invalid image/png image: "},
      {"jpeg start only", "image/jpeg", "\xff\xd8\xff", "invalid image/jpeg image: "},
      {"gif cut inside its header", "image/gif", Truncated(MakeGIF(4, 4), 8), "invalid image/gif image: "},
  });
}

TEST(ValidateImageDataTest, CorruptOrTruncated) {
  std::string png = MakePNG({.width = 64, .height = 64});
  std::string jpeg = MakeJPEG(64, 64);
  std::string progressive = MakeJPEG(64, 64, true);
  std::string gif = MakeGIF(64, 64);
  std::string damaged_png = png;
  // Skips the four type bytes and changes a byte 36 further on. XOR with a nonzero value always
  // alters it, whatever it was.
  damaged_png[damaged_png.find("IDAT") + 40] ^= 0x55;

  // All these headers can be read, so the failure comes from decoding. The last 12 PNG bytes are
  // the empty end chunk (4 length, 4 type, 4 checksum) and the last two JPEG bytes its end marker;
  // FF DA starts the scan. The GIF without a frame keeps 13 bytes of header and screen plus 4
  // colours of 3 bytes, then the trailer.
  RunCases({
      {"png without its end", "image/png", Truncated(png, png.size() - 12), "corrupt or truncated image/png image: "},
      {"png cut in the pixel data", "image/png", Truncated(png, png.size() / 2), "corrupt or truncated image/png image: "},
      {"png with damaged pixel data", "image/png", damaged_png, "corrupt or truncated image/png image: "},
      {"jpeg without its end marker", "image/jpeg", Truncated(jpeg, jpeg.size() - 2), "corrupt or truncated image/jpeg image: "},
      {"jpeg cut in the scan", "image/jpeg", Truncated(jpeg, jpeg.size() * 3 / 4), "corrupt or truncated image/jpeg image: "},
      {"jpeg cut before the scan", "image/jpeg", Truncated(jpeg, jpeg.find("\xff\xda")), "corrupt or truncated image/jpeg image: "},
      {"progressive jpeg cut", "image/jpeg", Truncated(progressive, progressive.size() / 2), "corrupt or truncated image/jpeg image: "},
      {"gif cut in the pixel data", "image/gif", Truncated(gif, gif.size() / 2), "corrupt or truncated image/gif image: "},
      {"gif without a frame", "image/gif", Truncated(gif, 13 + 12) + ";", "corrupt or truncated image/gif image: "},
  });
}

TEST(ValidateImageDataTest, MegapixelLimitComesFromTheHeader) {
  // Both PNGs are complete and valid; the all-zero pixels keep them small.
  std::string over = MakePNG({.width = 8001, .height = 8000, .color_type = PNG_COLOR_TYPE_GRAY, .zeros = true});
  // 8000 x 8000 is exactly 64,000,000 pixels and passes, so the limit is inclusive. One more
  // column gives 64,008,000 and fails.
  std::string at = MakePNG({.width = 8000, .height = 8000, .color_type = PNG_COLOR_TYPE_GRAY, .zeros = true});
  // These really hold 16x16 pixels, and only their headers are changed to claim more. Getting the
  // limit message and not "corrupt" shows that the size is checked before the pixels are decoded.
  std::string jpeg = MakeJPEG(16, 16);
  std::string progressive = MakeJPEG(16, 16, true);
  std::string gif = MakeGIF(16, 16);
  // 65000 x 65000 is 4,225,000,000, which does not fit in a signed 32-bit integer, so the product
  // needs a wider type. A 0x0 screen gets the limit message too. The 8x8 screen is within the
  // limit, so its 16x16 frame fails later, in decoding.
  RunCases({
      {"8001x8000 png", "image/png", over,
       "image dimensions 8001x8000 exceed the 64 megapixel decoding limit; use a smaller copy"},
      {"8000x8000 png", "image/png", at, ""},
      {"jpeg claiming 65000x65000", "image/jpeg", WithJPEGSize(jpeg, 65000, 65000),
       "image dimensions 65000x65000 exceed the 64 megapixel decoding limit; use a smaller copy"},
      {"progressive jpeg claiming 9000x9000", "image/jpeg", WithJPEGSize(progressive, 9000, 9000),
       "image dimensions 9000x9000 exceed the 64 megapixel decoding limit; use a smaller copy"},
      {"gif screen 10000x10000", "image/gif", WithGIFScreen(gif, 10000, 10000),
       "image dimensions 10000x10000 exceed the 64 megapixel decoding limit; use a smaller copy"},
      {"gif screen 0x0", "image/gif", std::string("GIF89a\0\0\0\0\0\0\0;", 14),
       "image dimensions 0x0 exceed the 64 megapixel decoding limit; use a smaller copy"},
      {"gif frame outside its screen", "image/gif", WithGIFScreen(gif, 8, 8),
       "corrupt or truncated image/gif image: "},
  });
}

}  // namespace
}  // namespace kestro::llm
