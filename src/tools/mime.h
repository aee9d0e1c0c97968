// Telling what kind of file a file is: by its extension, then by its first
// bytes. Used to decide whether view_file shows text or attaches media, and
// for attachments of every other source.
//
// Every function here is safe to call from any thread. The system's table of
// types (/etc/mime.types) is read once, on first use.
#pragma once

#include <string>
#include <string_view>

namespace kestro::tools {

// The MIME type of a file (without parameters), from its path and its first
// bytes: our table of media extensions, then the table of registered types
// for the extension when that gives a type other than text, then the file's
// content sniffed as browsers do ("text/plain", "image/png",
// "application/octet-stream").
std::string detectMIME(std::string_view path, std::string_view head);

// The type registered for an extension written with its dot (".svg"):
// kestro's table of common web types first, then /etc/mime.types. The type
// is as registered, parameters included ("text/html; charset=utf-8"). An
// extension is looked up as written, then in lower case. Empty when unknown.
std::string TypeByExtension(std::string_view ext);

// The content type of data by the WHATWG MIME-sniffing rules for a resource
// of unknown type (at most the first 512 bytes count): "text/html;
// charset=utf-8", "image/png", "video/mp4", "text/plain; charset=utf-8",
// "application/octet-stream" and so on.
std::string SniffContentType(std::string_view data);

}  // namespace kestro::tools
