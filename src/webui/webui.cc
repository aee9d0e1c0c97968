/*
 * Serves the embedded files over HTTP from a page table built on the first request. Handler sets
 * the common headers, looks the path up with Find, then answers 404, 405, 304 or 200 in that order
 * of checks. Paths are matched whole against the table, so a request never reaches the file
 * system.
 */
#include "webui/webui.h"

#include <httplib.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "webui/assets.h"

namespace kestro::webui {
namespace {

struct Page {
  std::string Path;         // as requested, e.g. "/app.js"
  std::string ContentType;  // with the charset
  // A view into the embedded storage, so the table holds no second copy of the files.
  std::string_view Body;
  std::string ETag;  // lets a browser revalidate the "no-cache" answers cheaply
};

std::string ContentTypeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

// FNV-1a: the tag only has to change when the bytes do.
std::string ETagOf(std::string_view body) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : body) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // The quotes are part of an entity tag's syntax, and storing them lets the handler compare
  // header values directly.
  return fmt::format("\"{:016x}\"", h);
}

std::vector<Page> BuildPages() {
  std::vector<Page> pages;
  for (const Asset& a : Assets()) {
    Page p{"/" + std::string(a.Name), ContentTypeOf(a.Name), a.Body, ETagOf(a.Body)};
    // The start page is listed under "/" as well as "/index.html". Its fields are copied here
    // before p is moved from on the next line.
    if (a.Name == "index.html") pages.push_back(Page{"/", p.ContentType, p.Body, p.ETag});
    pages.push_back(std::move(p));
  }
  return pages;
}

const Page* Find(const std::string& path) {
  // Built once, with initialisation that C++ makes thread-safe, and never changed afterwards, so
  // the returned pointers stay valid.
  static const std::vector<Page> pages = BuildPages();
  for (const Page& p : pages) {
    if (p.Path == path) return &p;
  }
  return nullptr;
}

void SetCommonHeaders(httplib::Response& res) {
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Content-Security-Policy", std::string(kContentSecurityPolicy));
}

void Plain(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

}  // namespace

control::UIHandler Handler() {
  return [](const httplib::Request& req, httplib::Response& res) {
    // Set before any return, so the error and 304 answers carry these headers too.
    SetCommonHeaders(res);
    const Page* page = Find(req.path);
    // The path is checked before the method: a POST to an unknown path gets 404, not 405.
    if (page == nullptr) return Plain(res, 404, "not found");
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      return Plain(res, 405, "method not allowed");
    }
    res.set_header("ETag", page->ETag);
    // The whole header value is compared, so a list of several tags does not match and gets the
    // full body.
    if (req.get_header_value("If-None-Match") == page->ETag) {
      res.status = 304;
      return;
    }
    res.status = 200;
    res.set_content(page->Body.data(), page->Body.size(), page->ContentType);
  };
}

}  // namespace kestro::webui
