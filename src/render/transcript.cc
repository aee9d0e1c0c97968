/*
 * Turns session events and messages into the lines of a readable transcript. An event enters
 * addEvent, which picks the layout by kind; a message goes on to addMessage, and its parts one by
 * one to addPart. All write through a Lines sink, so the same code fills a list or extends one
 * text. No state passes between events, so a transcript can start at any of them.
 */
#include "render/transcript.h"

#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"

namespace kestro::render {

namespace {

// Both widths count UTF-8 bytes, not columns; the "…" of a cut comes on top.
constexpr size_t kThoughtWidth = 400;
constexpr size_t kArgsWidth = 200;

// White space as Unicode defines it.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The zero-width space U+200B lies just outside this range and so stays part of a word.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Where transcript lines go: a list of lines, or one text with a line feed
// after each line (what a long transcript is printed from, without a string
// per line).
class Lines {
 public:
  // Each constructor sets just one of the pointers. The target is borrowed and must outlive this
  // object.
  explicit Lines(std::vector<std::string>& list) : list_(&list) {}
  explicit Lines(std::string& text) : text_(&text) {}

  void push_back(std::string_view line) {
    if (list_ != nullptr) {
      list_->emplace_back(line);
    } else {
      text_->append(line);
      text_->push_back('\n');
    }
  }

 private:
  std::vector<std::string>* list_ = nullptr;
  std::string* text_ = nullptr;
};

// Appends text to lines, one entry per "\n"-separated piece.
void addLines(Lines& lines, std::string_view text) {
  // The piece after the last line feed is added even when empty: "a\n" gives "a" and "", and empty
  // text gives one empty line.
  for (size_t start = 0;;) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return;
    start = end + 1;
  }
}

// The first max_bytes bytes of s, never ending inside a UTF-8 sequence.
std::string_view cut(std::string_view s, size_t max_bytes) { return TruncateUTF8(s, max_bytes); }

// The words of text joined by single blanks, cut to max_bytes with "…".
std::string oneLine(std::string_view text, size_t max_bytes) {
  std::string out;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    size_t size;
    char32_t r = DecodeRune(text, i, size);
    if (isSpace(r)) {
      in_word = false;
    } else {
      // The blank waits until another word begins, so leading and trailing white space leave
      // nothing behind.
      if (!in_word && !out.empty()) out.push_back(' ');
      in_word = true;
      out.append(text.substr(i, size));
    }
    i += size;
  }
  if (out.size() > max_bytes) {
    // With max_bytes 200, 250 ASCII bytes become 200 plus the three bytes of "…".
    out.resize(cut(out, max_bytes).size());
    out += "…";
  }
  return out;
}

// Continuation lines indented to line up under the first line's text.
std::string indent(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += "      ";
  }
  return out;
}

// A limit of 0 or less keeps everything. Ten ASCII bytes with limit 4 give the first four and "…
// (+6 chars)"; a character straddling the limit is dropped whole and counted too.
std::string cutOutput(std::string_view output, int limit) {
  if (limit <= 0 || output.size() <= static_cast<size_t>(limit)) return std::string(output);
  std::string_view kept = cut(output, static_cast<size_t>(limit));
  return fmt::format("{}… (+{} chars)", kept, output.size() - kept.size());
}

// A user message made only of tool results and notices continues the
// agent's block, so it gets no header of its own.
bool needsHeader(const llm::Message& m) {
  if (m.Role != llm::kRoleUser) return true;
  for (const auto& p : m.Parts) {
    if (p.Type != llm::kPartToolResult && p.Type != llm::kPartInfo) return true;
  }
  return false;
}

// Writes one part in the layout of its type; a part of an unlisted type adds nothing.
void addPart(Lines& lines, const llm::Part& p, int limit, bool thoughts) {
  if (p.Type == llm::kPartText) {
    addLines(lines, p.Text);
  } else if (p.Type == llm::kPartInfo) {
    addLines(lines, "  " + p.Text);
  } else if (p.Type == llm::kPartMedia) {
    if (p.Media) addLines(lines, fmt::format("  📎 {}: {} ({})", p.Media->Kind, MediaName(*p.Media), HumanBytes(p.Media->Size)));
  } else if (p.Type == llm::kPartThought) {
    if (thoughts && p.Thought && !p.Thought->Text.empty()) {
      lines.push_back("  💭 " + oneLine(p.Thought->Text, kThoughtWidth));
    }
  } else if (p.Type == llm::kPartToolCall) {
    if (p.Call) lines.push_back(fmt::format("  ▸ {} {}", p.Call->Name, oneLine(p.Call->Args, kArgsWidth)));
  } else if (p.Type == llm::kPartToolResult) {
    if (!p.Result) return;
    const llm::ToolResult& r = *p.Result;
    // The output is cut before it is indented, so limit counts the tool's own bytes and not the
    // added blanks.
    addLines(lines, fmt::format("  {} {}: {}", r.IsError ? "◂ error" : "◂", r.Name, indent(cutOutput(r.Output, limit))));
    for (const auto& m : r.Media) addLines(lines, fmt::format("    📎 {}: {}", m.Kind, MediaName(m)));
  }
}

bool statusShown(const session::Event& e, bool debug) {
  return debug || e.State == "error" || e.State == "paused" || e.State == "stopped" || e.State == "warning";
}

// A user message without parts gets no header either, so it leaves no trace.
void addMessage(Lines& lines, const llm::Message& message, int limit, bool thoughts) {
  if (needsHeader(message)) lines.push_back(message.Role == llm::kRoleAssistant ? "▌agent" : "▌you");
  for (const auto& p : message.Parts) addPart(lines, p, limit, thoughts);
}

// limit bounds only tool output. debug brings in token usage, system prompt snapshots and the
// status states statusShown otherwise holds back. An event of an unlisted kind adds nothing.
void addEvent(Lines& lines, const session::Event& e, int limit, bool thoughts, bool debug) {
  if (e.Kind == session::kKindMessage) {
    if (e.Message) addMessage(lines, *e.Message, limit, thoughts);
  } else if (e.Kind == session::kKindCompaction) {
    if (!e.Compaction) return;
    addLines(lines, fmt::format("── context compacted ({}) ──", e.Compaction->Reason));
    for (const auto& line : Split(TrimSpace(e.Compaction->Summary), "\n")) addLines(lines, "   " + line);
  } else if (e.Kind == session::kKindPrune) {
    addLines(lines, fmt::format("── {} attachment(s) removed from context: {} ──", e.Blobs.size(), e.Detail));
  } else if (e.Kind == session::kKindStatus) {
    if (!statusShown(e, debug)) return;
    addLines(lines, fmt::format("── {}{} ──", e.State, e.Detail.empty() ? "" : ": " + e.Detail));
  } else if (e.Kind == session::kKindUsage) {
    if (!debug || !e.Usage) return;
    addLines(lines, fmt::format("   tokens: prompt {}, answer {}, thoughts {}{}", e.Usage->PromptTokens,
                                e.Usage->CompletionTokens, e.Usage->ThoughtTokens,
                                e.Usage->Estimated ? " (estimated)" : ""));
  } else if (e.Kind == session::kKindSystem) {
    if (debug) lines.push_back(fmt::format("── system prompt snapshot ({} chars) ──", e.Text.size()));
  }
}

}  // namespace

std::vector<std::string> Message(const llm::Message& message, int limit, bool thoughts, bool /*debug*/) {
  std::vector<std::string> list;
  Lines lines(list);
  addMessage(lines, message, limit, thoughts);
  return list;
}

// since is exclusive: passing 7, the last Seq already shown, gives the events from 8 on, in the
// order they stand in events.
std::vector<std::string> Transcript(const std::vector<session::Event>& events, int limit, bool thoughts, int64_t since,
                                    bool debug) {
  std::vector<std::string> list;
  Lines lines(list);
  for (const auto& e : events) {
    if (e.Seq > since) addEvent(lines, e, limit, thoughts, debug);
  }
  return list;
}

std::vector<std::string> EventLines(const session::Event& event, int limit, bool thoughts, bool debug) {
  std::vector<std::string> list;
  Lines lines(list);
  addEvent(lines, event, limit, thoughts, debug);
  return list;
}

// Keeps what out already holds and ends each line with a line feed, so calls for successive events
// build up one transcript.
void AppendEventText(std::string& out, const session::Event& event, int limit, bool thoughts, bool debug) {
  Lines lines(out);
  addEvent(lines, event, limit, thoughts, debug);
}

// Searches backwards and passes over assistant messages whose text is blank, so an earlier answer
// can be the one returned; without any, the result is empty.
std::string FinalAnswer(const std::vector<session::Event>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->Kind != session::kKindMessage || !it->Message || it->Message->Role != llm::kRoleAssistant) continue;
    const std::string text = it->Message->Text();
    if (std::string_view trimmed = TrimSpace(text); !trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// Five lines with n = 2 lose the first three; an n of 0 or less, or not below the line count,
// keeps them all.
std::vector<std::string> LastLines(std::vector<std::string> lines, int n) {
  if (n > 0 && static_cast<size_t>(n) < lines.size()) lines.erase(lines.begin(), lines.end() - n);
  return lines;
}

// The result is empty only when name, path and MIME type all are.
std::string MediaName(const llm::Media& media) {
  if (!media.Name.empty()) return media.Name;
  if (!media.Path.empty()) return media.Path;
  return media.MIME;
}

}  // namespace kestro::render
