// Plain-text transcripts of session events for a terminal or a log, and the
// final answer of a run. No state and no I/O: everything returns or appends
// to strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "llm/types.h"
#include "session/event.h"

namespace kestro::render {

// The lines (without line breaks) of the events whose Seq is greater than
// since. Tool outputs longer than limit bytes are cut (limit <= 0: never);
// thoughts are shown only with `thoughts`; `debug` adds every status, usage
// and system-prompt event.
std::vector<std::string> Transcript(const std::vector<session::Event>& events, int limit, bool thoughts, int64_t since,
                                    bool debug);
// The lines Transcript gives for one event, so that a long log can be
// rendered while it is read.
std::vector<std::string> EventLines(const session::Event& event, int limit, bool thoughts, bool debug);
// The same lines appended to out as text, each followed by a line feed: a
// long transcript in one buffer instead of a string per line.
void AppendEventText(std::string& out, const session::Event& event, int limit, bool thoughts, bool debug);

// The lines of one message: a header ("▌agent" / "▌you") unless it is a user
// message of only tool results and notices, then one or more lines per part.
std::vector<std::string> Message(const llm::Message& message, int limit, bool thoughts, bool debug);

// The text of the newest assistant message that has any, trimmed; "" when
// none has.
std::string FinalAnswer(const std::vector<session::Event>& events);

// The last n lines when 0 < n < lines.size(), else all of them.
std::vector<std::string> LastLines(std::vector<std::string> lines, int n);

// A media item's label: its name, else its path, else its MIME type.
std::string MediaName(const llm::Media& media);

}  // namespace kestro::render
