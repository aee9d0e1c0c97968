// The file tools: view_file shows a text file with line numbers or attaches
// an image, audio, video or PDF file; write_file creates, replaces or
// appends to a file; edit_file replaces an exact piece of text. Also the
// attachment path they share with prompt attachments and external tools.
//
// Every path goes through Env::ResolvePath before anything is opened, and
// only regular files are read. Files are replaced atomically (a new version
// is written aside and renamed over the old one, keeping its permission
// bits), so a failed or interrupted write never leaves a half-written file.
// The tools keep no state; any number of calls may run at once.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "llm/types.h"
#include "tools/paths.h"
#include "tools/tool.h"

namespace kestro::tools {

std::shared_ptr<Tool> NewViewFileTool();
std::shared_ptr<Tool> NewWriteFileTool();
std::shared_ptr<Tool> NewEditFileTool();

// Registers view_file, write_file, edit_file, list_dir, find_files and
// search_text.
void RegisterFileTools(Registry& registry);

// A file the user attached to a prompt, stored in the blob store through
// env.PutBlob: read under the path policy, checked for type, size and the
// model's capabilities. Errors are sentences for the user.
[[nodiscard]] kestro::Result<llm::Media> AttachFile(const Env& env, std::string_view path);

// A file an external tool produced, attached like AttachFile. `mime` is the
// type the tool declared; empty to detect it. The path policy applies as to
// every read (a relative path is taken from the workspace).
[[nodiscard]] kestro::Result<llm::Media> mediaFromFile(const Env& env, std::string_view path, std::string_view mime);

}  // namespace kestro::tools
