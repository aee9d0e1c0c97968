/*
 * Follows a compaction from the request for a summary to the record written to the log.
 * SummaryRequest adds the instruction as a last user message, and Repair can then close any open
 * tool call in front of it. NewCompaction combines the returned summary with prompts and
 * attachment names taken from the current view, and Build later turns that record into the resume
 * message that opens the new context.
 */
#include "contextmgr/compact.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "contextmgr/build.h"
#include "contextmgr/policy.h"
#include "contextmgr/repair.h"
#include "fixtures.h"

namespace kestro::contextmgr {
namespace {

using namespace fixtures;
using Lines = std::vector<std::string>;

TEST(CompactTest, SummaryRequestAppendsTheInstruction) {
  std::vector<llm::Message> messages = {User({Text("go")}), Assistant({Text("done")})};
  std::vector<llm::Message> request = SummaryRequest(messages);
  ASSERT_EQ(request.size(), 3u);
  EXPECT_EQ(request[0], messages[0]);
  EXPECT_EQ(request[1], messages[1]);
  EXPECT_EQ(request[2].Role, llm::kRoleUser);
  ASSERT_EQ(request[2].Parts.size(), 1u);
  EXPECT_EQ(request[2].Parts[0].Type, llm::kPartText);
  EXPECT_EQ(request[2].Parts[0].Text, kCompactionInstruction);

  // Even an empty conversation yields a request, holding just the instruction.
  ASSERT_EQ(SummaryRequest({}).size(), 1u);
}

TEST(CompactTest, InstructionLayout) {
  const std::string text = kCompactionInstruction;
  Lines lines = Split(text, "\n");
  ASSERT_EQ(lines.size(), 11u) << text;
  EXPECT_EQ(lines[0], "[info: context compaction]");
  EXPECT_NE(lines[1].find("context limit"), std::string::npos);
  EXPECT_NE(lines[1].find("only your summary survives"), std::string::npos);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "Cover, concisely but completely:");
  // The numbered items sit at indexes 4 to 8, so item i is at 3 + i; the check for view_file below
  // is on item 4.
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(HasPrefix(lines[3 + i], std::to_string(i) + ". ")) << lines[3 + i];
  EXPECT_NE(lines[7].find("view_file"), std::string::npos);
  EXPECT_EQ(lines[9], "");
  EXPECT_EQ(lines[10], "Do not call tools. Output only the summary text.");
}

// The call "a" has no answer when the summary is requested. Its interrupted result joins the
// instruction's message instead of forming a new one, and must come first so that it directly
// follows the call.
TEST(CompactTest, SummaryRequestIsRepairedBeforeTheInstruction) {
  Repaired repaired = Repair(SummaryRequest({User({Text("go")}), Assistant({Call("a")})}));
  ASSERT_EQ(repaired.Messages.size(), 3u);
  ASSERT_EQ(repaired.Messages[2].Parts.size(), 2u);
  EXPECT_EQ(repaired.Messages[2].Parts[0].Result->Output, kInterruptedOutput);
  EXPECT_EQ(repaired.Messages[2].Parts[1].Text, kCompactionInstruction);
}

TEST(CompactTest, NewCompaction) {
  Context view{
      .Messages = {User({Text("[info: context compacted]\nold")}), User({Text("first")}), Assistant({Text("ok")}),
                   User({Text("second")}), User({Result("a")})},
      .Turn = 4,
      .Attachments = {Attachment{.Blob = "b1", .Name = "a.png", .Path = "/w/a.png"},
                      Attachment{.Blob = "b2", .Name = "b.pdf"},
                      Attachment{.Blob = "b1", .Name = "a.png", .Path = "/w/a.png"},
                      Attachment{.Blob = "b3"},
                      Attachment{.Blob = "b4", .Name = "other-name", .Path = "/w/a.png"}},
  };
  // Of the prompts only the newest is kept, as the count is 1; the trailing tool result is not a
  // prompt. RemovedBlobs counts distinct blobs, b1 to b4. RemovedPaths takes the path, or else the
  // name, once each: b3 has neither, and b4 repeats the path of b1.
  session::Compaction c = NewCompaction("\n  the summary \n", "requested by the user", 1, 1234, 5678, view);
  EXPECT_EQ(c, (session::Compaction{.Summary = "the summary",
                                    .KeptPrompts = {"second"},
                                    .Reason = "requested by the user",
                                    .TokensBefore = 1234,
                                    .BytesBefore = 5678,
                                    .RemovedBlobs = 4,
                                    .RemovedPaths = {"/w/a.png", "b.pdf"}}));
  EXPECT_EQ(c.MessagesAfter, 0);
  // A zero count is left out of the JSON rather than written as 0.
  EXPECT_EQ(llm::ToJSONString(c).find("messages_after"), std::string::npos);

  session::Compaction bare = NewCompaction("s", "r", 0, 0, 0, Context{});
  EXPECT_TRUE(bare.KeptPrompts.empty());
  EXPECT_TRUE(bare.RemovedPaths.empty());
  EXPECT_EQ(bare.RemovedBlobs, 0);
}

TEST(CompactTest, RecordBecomesTheResumeMessage) {
  std::vector<session::Event> events = {
      MessageEvent(1, User({Text("draw it"), MediaPart(Media("b1", llm::kMediaImage, 10, "/w/sketch.png"))})),
      MessageEvent(1, Assistant({Text("drawn")})),
  };
  // The record must be made from the view before the compaction event is added, since afterwards
  // the prompt and the sketch are gone from it.
  Context before = Build(events);
  events.push_back(CompactionEvent(1, NewCompaction("Drew the sketch.", "r", 2, 0, 0, before)));
  events.push_back(MessageEvent(2, User({Text("next")})));

  Context after = Build(events);
  ASSERT_EQ(after.Messages.size(), 2u);
  const std::string& text = after.Messages[0].Parts[0].Text;
  EXPECT_NE(text.find("## Summary of the earlier work\nDrew the sketch.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("## Attachments you can re-open\n- /w/sketch.png\n"), std::string::npos) << text;
  EXPECT_NE(text.find("## Recent user requests (verbatim)\n1. draw it\n"), std::string::npos) << text;
  // The sketch survives only as a path in the text.
  EXPECT_TRUE(after.Attachments.empty());
  // The resume message is never taken for a prompt of the user's own.
  EXPECT_EQ(KeptPrompts(after.Messages, 5), Lines{"next"});
}

}  // namespace
}  // namespace kestro::contextmgr
