/*
 * Turns session events into transcript blocks and draws those blocks as terminal rows. A tool call
 * makes a ToolBlock shared between its block and the tools_ map, so a later result finds it by
 * call ID and completes it in place. Drawings are kept at two levels: each block keeps its own
 * rows, and the transcript keeps the joined rows of its blocks. Version and change counters tell
 * when either is stale. The streamed answer is drawn afresh on each call and never enters blocks_.
 */
#include "tui/blocks.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "render/transcript.h"
#include "tui/markdown.h"
#include "tui/palette.h"
#include "tui/shape.h"
#include "tui/text.h"

namespace kestro::tui {

namespace {

std::string renderTool(const ToolBlock& tool, int width) {
  const std::string name = Sanitize(tool.name);
  // The 16 columns cover the marker, the gaps and the longest state, "running…". At width 80 a
  // four-letter name leaves 80 - 4 - 16 = 60 for the arguments; a narrow window still gets 10.
  const int limit = std::max(10, width - static_cast<int>(RuneCount(name)) - 16);
  const Style& marker = tool.done ? (tool.is_err ? palette::kError : palette::kOk) : palette::kMuted;
  std::string state = !tool.done     ? palette::kDim.Render("running…")
                      : tool.is_err ? palette::kError.Render("error")
                                    : palette::kOk.Render("done");
  std::string out = fmt::format("{} {} {}  {}", marker.Render("▸"), palette::kStrong.Render(name),
                                palette::kDim.Render(OneLine(Sanitize(tool.args), limit)), state);
  if (tool.done && !tool.output.empty()) {
    out += '\n';
    // The output is cut to its first lines before it is wrapped, so a long line can still take
    // several rows.
    out += palette::kDim.Render(WrapIndent(FirstLines(Sanitize(tool.output), 4), width, "    "));
  }
  for (const std::string& media : tool.media) {
    out += "\n    ";
    out += palette::kDim.Render("📎 " + Sanitize(media));
  }
  return out;
}

}  // namespace

// The reference points into the block's own cache. It holds only until the block is drawn again at
// another width or tool version, or the block itself is moved or destroyed.
const std::vector<std::string>& Block::Lines(int width) const {
  // A result changes the shared ToolBlock, not this Block, so its version shows that the rows are
  // stale. Blocks without a tool use 0. A change of kind, who or text after the first drawing
  // would go unnoticed.
  const uint64_t version = tool ? tool->version : 0;
  if (!drawing.valid || drawing.width != width || drawing.version != version) {
    drawing.rows = Split(RenderBlock(kind, who, text, tool.get(), width), "\n");
    drawing.valid = true;
    drawing.width = width;
    drawing.version = version;
  }
  return drawing.rows;
}

std::string TrimInfo(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // The prefix is six characters long: "[info: saved]" becomes " saved]", then " saved", and the
  // last trim gives "saved".
  if (s.starts_with("[info:")) s.remove_prefix(6);
  if (s.ends_with("]")) s.remove_suffix(1);
  return std::string(TrimSpace(s));
}

// The returned blocks are not yet in the transcript; the caller adds them. Kinds and status states
// without a case here give an empty list, as does an event whose payload is absent.
std::vector<Block> Transcript::BlocksForEvent(const session::Event& event) {
  if (event.Kind == session::kKindMessage) {
    if (!event.Message) return {};
    return BlocksForMessage(*event.Message);
  }
  if (event.Kind == session::kKindCompaction) {
    if (!event.Compaction) return {};
    return {Block{.kind = "divider", .text = "context compacted: " + event.Compaction->Reason}};
  }
  if (event.Kind == session::kKindPrune) {
    return {Block{.kind = "divider", .text = fmt::format("{} attachment(s) removed from context", event.Blobs.size())}};
  }
  if (event.Kind == session::kKindStatus) {
    if (event.State == "error") return {Block{.kind = "error", .text = event.Detail}};
    if (event.State == "paused" || event.State == "stopped" || event.State == "warning") {
      return {Block{.kind = "warn", .text = event.State + ": " + event.Detail}};
    }
  }
  return {};
}

std::vector<Block> Transcript::BlocksForMessage(const llm::Message& message) {
  std::vector<Block> out;
  std::vector<std::string> texts;
  if (message.Role == llm::kRoleUser) {
    std::vector<std::string> notes;
    for (const llm::Part& part : message.Parts) {
      if (part.Type == llm::kPartInfo) {
        notes.push_back(TrimInfo(part.Text));
      } else if (part.Type == llm::kPartText) {
        texts.push_back(part.Text);
      } else if (part.Type == llm::kPartMedia && part.Media) {
        texts.push_back(fmt::format("📎 {}: {} ({})", part.Media->Kind, render::MediaName(*part.Media),
                                    HumanBytes(part.Media->Size)));
      } else if (part.Type == llm::kPartToolResult) {
        // Tool results travel in user messages and make no block here. For an unknown call
        // ApplyResult adds its note to the transcript at once, ahead of the blocks this method
        // returns.
        ApplyResult(part.Result ? &*part.Result : nullptr);
      }
    }
    // The text that opens a compacted context is left out, since the compaction event draws its
    // own divider. Notes of the same message are still shown.
    if (!texts.empty() && !texts[0].starts_with("[info: context compacted]")) {
      out.push_back(Block{.kind = "text", .who = "you", .text = Join(texts, "\n")});
    }
    for (std::string& note : notes) out.push_back(Block{.kind = "note", .text = std::move(note)});
    return out;
  }
  // Calls are gathered apart so that the answer's text comes first and its tool blocks follow in
  // call order, however the parts were mixed.
  std::vector<std::shared_ptr<ToolBlock>> calls;
  for (const llm::Part& part : message.Parts) {
    if (part.Type == llm::kPartText) {
      texts.push_back(part.Text);
    } else if (part.Type == llm::kPartToolCall && part.Call) {
      auto tool = std::make_shared<ToolBlock>(ToolBlock{.name = part.Call->Name, .args = part.Call->Args});
      // The map and the block share one object; a copy here would leave the block on screen at
      // "running…" after its result came. A repeated ID points the map at the newer call.
      tools_[part.Call->ID] = tool;
      calls.push_back(std::move(tool));
    }
  }
  std::string text(TrimSpace(Join(texts, "\n")));
  if (!text.empty()) out.push_back(Block{.kind = "text", .who = "agent", .text = std::move(text)});
  for (auto& tool : calls) out.push_back(Block{.kind = "tool", .tool = std::move(tool)});
  return out;
}

void Transcript::ApplyResult(const llm::ToolResult* result) {
  if (result == nullptr) return;
  auto it = tools_.find(result->CallID);
  if (it == tools_.end()) {
    Add(Block{.kind = "note", .text = result->Name + ": " + OneLine(result->Output, 200)});
    return;
  }
  // The entry stays in tools_ after completion, so tools() lists finished calls as well.
  ToolBlock& tool = *it->second;
  tool.done = true;
  tool.is_err = result->IsError;
  tool.output = result->Output;
  for (const llm::Media& media : result->Media) {
    tool.media.push_back(fmt::format("{} {}", media.Kind, render::MediaName(media)));
  }
  // Both counters must move: version makes the block redraw its own rows, and changes_ makes
  // Render join the rows again. With only one of them raised, Render would go on showing the old
  // state.
  tool.version++;
  changes_++;
}

TranscriptRows Transcript::Render(int width, std::string_view stream) const {
  if (!head_ || head_width_ != width || head_changes_ != changes_) {
    auto rows = std::make_shared<std::vector<std::string>>();
    size_t total = 0;
    // This pass draws stale blocks and fills their caches, so the second pass only copies. One row
    // more than needed is reserved: three blocks of two rows reserve 9 and use 8.
    for (const Block& b : blocks_) total += b.Lines(width).size() + 1;
    rows->reserve(total);
    bool first = true;
    for (const Block& b : blocks_) {
      if (!first) rows->emplace_back();
      first = false;
      const auto& lines = b.Lines(width);
      rows->insert(rows->end(), lines.begin(), lines.end());
    }
    // A new vector replaces the old one instead of editing it, because rows handed out earlier may
    // still share the old one.
    head_ = std::move(rows);
    head_width_ = width;
    head_changes_ = changes_;
  }
  TranscriptRows out{.head = head_, .tail = {}};
  if (!stream.empty()) {
    // The empty row separates the stream from the block above, so an empty transcript gets none.
    if (!blocks_.empty()) out.tail.emplace_back();
    std::vector<std::string> streamed = Split(RenderBlock("text", "agent", stream, nullptr, width), "\n");
    out.tail.insert(out.tail.end(), std::make_move_iterator(streamed.begin()), std::make_move_iterator(streamed.end()));
  }
  return out;
}

LastRows Transcript::RenderLast(int width, std::string_view stream, int count) const {
  // A negative count must become 0 before the cast, which would otherwise turn it into a huge
  // number and draw the whole transcript.
  const size_t wanted = static_cast<size_t>(std::max(0, count));
  // Gathered bottom-up, then turned around.
  std::vector<std::string> reversed;
  reversed.reserve(wanted + 16);
  if (!stream.empty()) {
    std::vector<std::string> streamed = Split(RenderBlock("text", "agent", stream, nullptr, width), "\n");
    reversed.insert(reversed.end(), std::make_move_iterator(streamed.rbegin()),
                    std::make_move_iterator(streamed.rend()));
    if (!blocks_.empty()) reversed.emplace_back();
  }
  size_t next = blocks_.size();  // blocks below `next` are not drawn yet
  // Blocks are taken whole, so more rows than asked for can come back. With blocks of 10, 5 and 4
  // rows and a count of 6, the last gives 4, then an empty row and 5 more make 10; the first is
  // not drawn and all is false.
  while (next > 0 && reversed.size() < wanted) {
    // The lowest block gets no separator here: nothing lies below it, or the stream above has
    // already added one.
    if (next < blocks_.size()) reversed.emplace_back();
    next--;
    const std::vector<std::string>& lines = blocks_[next].Lines(width);
    reversed.insert(reversed.end(), lines.rbegin(), lines.rend());
  }
  // Rows went in last first within each block too, so one reversal restores both the block order
  // and the row order.
  std::reverse(reversed.begin(), reversed.end());
  return LastRows{.rows = std::move(reversed), .all = next == 0};
}

std::string RenderBlock(std::string_view kind, std::string_view who, std::string_view text, const ToolBlock* tool,
                        int width) {
  // Cleaning comes before styling, so the palette's own escape codes are not put through Sanitize.
  const std::string safe = Sanitize(text);
  if (kind == "text") {
    std::string label = who == "agent" ? palette::kAgent.Render("▌ agent") : palette::kYou.Render("▌ you");
    return label + "\n" + Wrap(FormatMarkdown(safe), width);
  }
  if (kind == "warn") return palette::kWarn.Render(Wrap("⚠ " + safe, width));
  if (kind == "note") return palette::kNote.Render(Wrap("ⓘ " + safe, width));
  if (kind == "error") return palette::kError.Render(Wrap("✖ " + safe, width));
  if (kind == "divider") return palette::kDim.Render(Wrap("── " + safe + " ──", width));
  // renderTool cleans the tool's own fields, because the text cleaned above is not used for this
  // kind. A missing tool draws as an empty string.
  if (kind == "tool") return tool != nullptr ? renderTool(*tool, width) : "";
  // "system" and unknown kinds end here, wrapped but without a style.
  return Wrap(safe, width);
}

}  // namespace kestro::tui
