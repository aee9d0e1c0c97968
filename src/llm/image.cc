#include "llm/image.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

namespace kestro::llm {
namespace {

// libpng and libjpeg report errors by calling back into us, and the callback
// must not return. We longjmp out of them to a setjmp in a small function
// that holds no object with a destructor, so no C++ cleanup is ever skipped;
// everything such a pass needs lives in a plain "job" struct.

constexpr char kUTF16Message[] =
    "image contains UTF-16 text, not image bytes; capture binary output without PowerShell text "
    "redirection (for adb use adb shell screencap -p /sdcard/screen.png, then adb pull "
    "/sdcard/screen.png)";

// Ancillary PNG chunks bigger than this are skipped instead of being read
// into memory.
constexpr png_alloc_size_t kPngChunkLimit = 8 << 20;
// Enough for the coefficients of a 64-megapixel progressive JPEG with four
// components; a bomb fails instead of allocating more.
constexpr long kJpegMemoryLimit = 768L << 20;
// Progressive JPEGs can hold any number of scans, each a full pass.
constexpr int kJpegMaxScans = 1000;

struct Dimensions {
  int64_t width = 0;
  int64_t height = 0;
};

// ---- PNG ----

struct PngJob {
  std::string_view data;
  size_t pos = 0;
  bool full = false;  // decode every row, not just the header
  uint32_t width = 0;
  uint32_t height = 0;
  char message[200] = {};
  std::jmp_buf jump;
};

[[noreturn]] void PngError(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->message, sizeof job->message, "%s", message);
  std::longjmp(job->jump, 1);
}

void PngWarning(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep out, size_t n) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (job->data.size() - job->pos < n) png_error(png, "unexpected end of data");
  std::memcpy(out, job->data.data() + job->pos, n);
  job->pos += n;
}

// Reads the rows one at a time without keeping them: libpng's own row
// buffers are the only pixel memory.
void PngPass(PngJob* job, png_structp png, png_infop info) {
  png_set_read_fn(png, job, PngRead);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(png, kPngChunkLimit);
  png_read_info(png, info);
  job->width = png_get_image_width(png, info);
  job->height = png_get_image_height(png, info);
  if (!job->full) return;
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < job->height; ++y) png_read_row(png, nullptr, nullptr);
  }
  png_read_end(png, nullptr);
}

// Returns false with job->message set when libpng reported an error. The
// dimensions are set once the IHDR chunk has been read, even on failure.
bool RunPng(PngJob* job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, job, PngError, PngWarning);
  if (png == nullptr) {
    std::snprintf(job->message, sizeof job->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(job->message, sizeof job->message, "out of memory");
    return false;
  }
  if (setjmp(job->jump) != 0) {
    job->width = png_get_image_width(png, info);
    job->height = png_get_image_height(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  PngPass(job, png, info);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Result<Dimensions> PngHeader(std::string_view data) {
  PngJob job;
  job.data = data;
  bool ok = RunPng(&job);
  if (job.width > 0 && job.height > 0) return Dimensions{job.width, job.height};
  return Fail(Error(std::string("png: ") + (ok ? "missing image header" : job.message)));
}

Status PngDecode(std::string_view data) {
  PngJob job;
  job.data = data;
  job.full = true;
  if (!RunPng(&job)) return Fail(Error(std::string("png: ") + job.message));
  return Ok();
}

// ---- JPEG ----

struct JpegJob {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr errors;
  jpeg_progress_mgr progress;
  std::string_view data;
  bool full = false;  // decode every scanline, not just the header
  uint32_t width = 0;
  uint32_t height = 0;
  char message[JMSG_LENGTH_MAX] = {};
  std::jmp_buf jump;
};

[[noreturn]] void JpegFail(j_common_ptr cinfo) {
  auto* job = static_cast<JpegJob*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, job->message);
  std::longjmp(job->jump, 1);
}

// libjpeg only warns when data is cut short or damaged and goes on with
// made-up data; those warnings are errors here. Harmless ones (an unknown
// JFIF revision, stray bytes between markers) pass.
void JpegEmit(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace output
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
      JpegFail(cinfo);
    default:
      return;
  }
}

void JpegOutput(j_common_ptr) {}

void JpegProgress(j_common_ptr cinfo) {
  auto* job = static_cast<JpegJob*>(cinfo->client_data);
  if (job->cinfo.input_scan_number <= kJpegMaxScans) return;
  std::snprintf(job->message, sizeof job->message, "more than %d scans", kJpegMaxScans);
  std::longjmp(job->jump, 1);
}

// Decodes into one scanline buffer taken from libjpeg's own pool.
void JpegPass(JpegJob* job) {
  jpeg_decompress_struct& cinfo = job->cinfo;
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = kJpegMemoryLimit;
  job->progress.progress_monitor = JpegProgress;
  cinfo.progress = &job->progress;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(job->data.data()),
               static_cast<unsigned long>(job->data.size()));
  jpeg_read_header(&cinfo, TRUE);
  job->width = cinfo.image_width;
  job->height = cinfo.image_height;
  if (!job->full) return;
  jpeg_start_decompress(&cinfo);
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              cinfo.output_width * cinfo.output_components, 1);
  while (cinfo.output_scanline < cinfo.output_height) {
    if (jpeg_read_scanlines(&cinfo, row, 1) != 1) break;
  }
  jpeg_finish_decompress(&cinfo);
}

// Returns false with job->message set when libjpeg reported an error. The
// dimensions are set once the frame header has been read, even on failure.
bool RunJpeg(JpegJob* job) {
  job->cinfo.err = jpeg_std_error(&job->errors);
  job->errors.error_exit = JpegFail;
  job->errors.emit_message = JpegEmit;
  job->errors.output_message = JpegOutput;
  job->cinfo.client_data = job;
  if (setjmp(job->jump) != 0) {
    job->width = job->cinfo.image_width;
    job->height = job->cinfo.image_height;
    jpeg_destroy_decompress(&job->cinfo);
    return false;
  }
  JpegPass(job);
  jpeg_destroy_decompress(&job->cinfo);
  return true;
}

Result<Dimensions> JpegHeader(std::string_view data) {
  JpegJob job{};
  job.data = data;
  bool ok = RunJpeg(&job);
  if (job.width > 0 && job.height > 0) return Dimensions{job.width, job.height};
  return Fail(Error(std::string("jpeg: ") + (ok ? "missing frame header" : job.message)));
}

Status JpegDecode(std::string_view data) {
  JpegJob job{};
  job.data = data;
  job.full = true;
  if (!RunJpeg(&job)) return Fail(Error(std::string("jpeg: ") + job.message));
  return Ok();
}

// ---- GIF ----

struct GifSource {
  std::string_view data;
  size_t pos = 0;
};

int GifRead(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  size_t take = std::min(static_cast<size_t>(n), src->data.size() - src->pos);
  std::memcpy(out, src->data.data() + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
using GifFile = std::unique_ptr<GifFileType, GifCloser>;

Error GifError(int code) {
  if (code == D_GIF_ERR_READ_FAILED) return Error("gif: unexpected end of data");
  const char* text = GifErrorString(code);
  return Error(std::string("gif: ") + (text != nullptr ? text : "unknown error"));
}

Result<GifFile> GifOpen(GifSource& src) {
  int error = 0;
  GifFile gif(DGifOpen(&src, GifRead, &error));
  if (!gif) return Fail(GifError(error));
  return gif;
}

Result<Dimensions> GifHeader(std::string_view data) {
  GifSource src{data};
  auto gif = GifOpen(src);
  if (!gif) return Fail(gif.error());
  return Dimensions{(*gif)->SWidth, (*gif)->SHeight};
}

Status GifSkipBlocks(GifFileType* gif) {
  int code_size = 0;
  GifByteType* block = nullptr;
  if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) return Fail(GifError(gif->Error));
  while (block != nullptr) {
    if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return Fail(GifError(gif->Error));
  }
  return Ok();
}

Status GifReadFrame(GifFileType* gif) {
  if (DGifGetImageDesc(gif) == GIF_ERROR) return Fail(GifError(gif->Error));
  const GifImageDesc& frame = gif->Image;
  if (frame.Left < 0 || frame.Top < 0 || frame.Left + frame.Width > gif->SWidth ||
      frame.Top + frame.Height > gif->SHeight) {
    return Fail(Error("gif: frame bounds larger than image bounds"));
  }
  if (frame.ColorMap == nullptr && gif->SColorMap == nullptr) {
    return Fail(Error("gif: no color table"));
  }
  if (frame.Width <= 0 || frame.Height <= 0) return GifSkipBlocks(gif);
  std::vector<GifPixelType> line(frame.Width);
  for (int y = 0; y < frame.Height; ++y) {
    if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return Fail(GifError(gif->Error));
  }
  return Ok();
}

// Decodes the first frame, which is what the image is taken to be.
Status GifDecode(std::string_view data) {
  GifSource src{data};
  auto gif = GifOpen(src);
  if (!gif) return Fail(gif.error());
  GifFileType* g = gif->get();
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return Fail(GifError(g->Error));
    if (type == IMAGE_DESC_RECORD_TYPE) return GifReadFrame(g);
    if (type == TERMINATE_RECORD_TYPE) return Fail(Error("gif: missing image data"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(g, &code, &block) == GIF_ERROR) return Fail(GifError(g->Error));
      while (block != nullptr) {
        if (DGifGetExtensionNext(g, &block) == GIF_ERROR) return Fail(GifError(g->Error));
      }
    }
  }
}

// ---- Formats ----

struct Codec {
  std::string_view name;
  Result<Dimensions> (*header)(std::string_view data);
  Status (*decode)(std::string_view data);
};

constexpr Codec kPNG{"png", PngHeader, PngDecode};
constexpr Codec kJPEG{"jpeg", JpegHeader, JpegDecode};
constexpr Codec kGIF{"gif", GifHeader, GifDecode};

// The codec for the data's magic bytes, or nullptr.
const Codec* Sniff(std::string_view data) {
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return &kPNG;
  if (data.starts_with("\xff\xd8")) return &kJPEG;
  if (data.size() >= 6 && data.starts_with("GIF8") && data[5] == 'a') return &kGIF;
  return nullptr;
}

std::string_view ExpectedFormat(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpeg";
  if (mime == "image/gif") return "gif";
  return "";
}

bool HasUTF16Mark(std::string_view data) {
  return data.starts_with("\xff\xfe") || data.starts_with("\xfe\xff");
}

}  // namespace

Status ValidateImageData(std::string_view mime, std::string_view data) {
  if (HasUTF16Mark(data)) return Fail(Error(kUTF16Message));
  std::string_view expected = ExpectedFormat(mime);
  if (expected.empty()) return Ok();

  const Codec* codec = Sniff(data);
  if (codec == nullptr) return Fail(Wrapf(Error("unknown image format"), "invalid {} image", mime));
  auto dims = codec->header(data);
  if (!dims) return Fail(Wrapf(dims.error(), "invalid {} image", mime));
  if (codec->name != expected) {
    return Failf("image bytes are {}, but declared MIME is {}", codec->name, mime);
  }
  if (dims->width <= 0 || dims->height <= 0 || dims->width * dims->height > kMaxImagePixels) {
    return Failf("image dimensions {}x{} exceed the 64 megapixel decoding limit; use a smaller copy",
                 dims->width, dims->height);
  }
  if (auto st = codec->decode(data); !st) {
    return Fail(Wrapf(st.error(), "corrupt or truncated {} image", mime));
  }
  return Ok();
}

}  // namespace kestro::llm
