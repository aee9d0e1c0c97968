// The transcript of the terminal interface: blocks made from session
// events, tool blocks completed by results that arrive later, and how each
// block is drawn. Blocks keep their drawing for the last width they were
// drawn at, so that a new block or a streamed delta draws only what is new.
// Used by the interface's loop thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.h"
#include "session/event.h"
#include "tui/viewport.h"

namespace kestro::tui {

// One tool call, shared by the "tool" block that shows it and the map of
// calls still open, so that a result arriving later completes the block
// already on screen.
struct ToolBlock {
  std::string name{};
  std::string args{};    // the argument JSON as text
  std::string output{};
  bool done = false;
  bool is_err = false;
  std::vector<std::string> media{};  // "<kind> <label>"
  uint64_t version = 0;              // changes whenever a field does
};

// The rows of a block as last drawn, and for which width and tool version.
struct BlockDrawing {
  bool valid = false;
  int width = 0;
  uint64_t version = 0;
  std::vector<std::string> rows{};
};

struct Block {
  std::string kind{};  // "text", "note", "warn", "error", "divider", "tool", "system"
  std::string who{};   // "you" or "agent", for "text"
  std::string text{};
  std::shared_ptr<ToolBlock> tool{};
  mutable BlockDrawing drawing{};

  // The drawing for `width`, from the cache when it is still good.
  const std::vector<std::string>& Lines(int width) const;
};

// The drawn transcript: the rows of the blocks (shared, kept until a block
// is added or changes) and the rows of the streamed answer after them.
using TranscriptRows = Rows;

// The last rows of the drawn transcript, and whether they are all of them.
struct LastRows {
  std::vector<std::string> rows;
  bool all = false;
};

// The blocks of a session and the tool calls seen.
class Transcript {
 public:
  // The blocks of an event (registering its tool calls); results in it
  // complete earlier tool blocks.
  std::vector<Block> BlocksForEvent(const session::Event& event);
  std::vector<Block> BlocksForMessage(const llm::Message& message);
  // Completes the tool block of the result's call, or adds a note when the
  // call was never seen.
  void ApplyResult(const llm::ToolResult* result);
  void Add(Block block) {
    blocks_.push_back(std::move(block));
    changes_++;
  }
  void Reserve(size_t blocks) { blocks_.reserve(blocks); }

  const std::vector<Block>& blocks() const { return blocks_; }
  const std::map<std::string, std::shared_ptr<ToolBlock>>& tools() const { return tools_; }

  // Every block drawn at width with an empty row between blocks, and the
  // streamed answer (when not empty) as a last "agent" block. Only what
  // changed since the last call is drawn again.
  TranscriptRows Render(int width, std::string_view stream) const;
  // The same rows from the bottom up, drawing blocks only until there are
  // at least `count` rows (or every block is drawn).
  LastRows RenderLast(int width, std::string_view stream, int count) const;

 private:
  std::vector<Block> blocks_;
  std::map<std::string, std::shared_ptr<ToolBlock>> tools_;
  uint64_t changes_ = 0;  // counts added blocks and completed tool blocks
  mutable std::shared_ptr<const std::vector<std::string>> head_;
  mutable int head_width_ = 0;
  mutable uint64_t head_changes_ = 0;
};

// White space trimmed, a leading "[info:" and one trailing "]" dropped,
// trimmed again.
std::string TrimInfo(std::string_view text);

// The drawing of one block (width < 1: no wrapping). Text from the model,
// tools or files is made safe to print first.
std::string RenderBlock(std::string_view kind, std::string_view who, std::string_view text, const ToolBlock* tool,
                        int width);

}  // namespace kestro::tui
