/*
 * Feeds hand-built conversations to the code that mends tool calls and tool results that do not
 * match up, and compares what comes back with the expected messages. Most of the work is a table:
 * each row holds a damaged list, the repaired list and the exact lines that report the fixes, and
 * one loop runs them all through Repair. The remaining tests cover the pieces around it: finding
 * the calls left open at the end, building the results that answer them, and clearing pruned blobs
 * from a view. The small builders at the top make parts and messages that the shared fixtures do
 * not cover, such as parts without a payload.
 */
#include "contextmgr/repair.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contextmgr/build.h"
#include "fixtures.h"

namespace kestro::contextmgr {
namespace {

using namespace fixtures;
using Messages = std::vector<llm::Message>;
using Lines = std::vector<std::string>;

// Builds the result that Repair is expected to put in for an unanswered call. The name is always
// "tool", so it fits only calls made with the fixture's default name; a call named otherwise, like
// "view_file" further down, needs its own expectation.
llm::Part interrupted(std::string id, bool synthetic = false) {
  return llm::Part{.Type = llm::kPartToolResult,
                   .Result = llm::ToolResult{.CallID = std::move(id), .CallSynthetic = synthetic, .Name = "tool",
                                             .Output = kInterruptedOutput, .IsError = true}};
}

// Takes the role as free text, so that a case can use roles other than the user and assistant
// ones, such as "system" or "tool".
llm::Message withRole(std::string role, std::vector<llm::Part> parts) {
  return llm::Message{.Role = std::move(role), .Parts = std::move(parts), .PartsPresent = true};
}

// Neither message has parts, yet they fare differently: this one has nothing at all and is
// dropped, while the next carries a native form and has to survive the repair.
const llm::Message kEmpty{.Role = llm::kRoleUser};
const llm::Message kNativeOnly{.Role = llm::kRoleAssistant,
                               .Native = llm::Native{.Format = llm::kFormatAnthropic, .Raw = R"({"content":[]})"}};

// The type says tool call or tool result, but the matching payload is left unset. Code that goes
// by the type alone would read an absent optional, so these parts check that the payload itself is
// looked at.
llm::Part callWithoutPayload() { return llm::Part{.Type = llm::kPartToolCall}; }
llm::Part resultWithoutPayload() { return llm::Part{.Type = llm::kPartToolResult}; }

// Marks the id as synthetic. The mark has to travel from the call to the result that answers it,
// where it appears as CallSynthetic.
llm::Part syntheticCall(std::string id) {
  llm::Part part = Call(std::move(id));
  part.Call->Synthetic = true;
  return part;
}

// One row of the table. The fixes are compared as a whole list, so their number, order and wording
// all count, and an empty list means that nothing may be reported.
struct RepairCase {
  const char* name;
  Messages in;
  Messages want;
  Lines fixes;
};

// The number is part of the text, so each count needs its own constant. There are also two
// wordings for dropped results: kOrphan stands for one result dropped while calls were pending and
// is repeated for each, whereas results that come with nothing pending are counted in a single
// line per message.
const std::string kAdded1 = "added interrupted results for 1 unanswered tool call(s)";
const std::string kAdded2 = "added interrupted results for 2 unanswered tool call(s)";
const std::string kOrphan = "dropped an orphaned tool result";

// Take the row with calls a and b and the results b, b again and x. The first b answers its call,
// the second b and x match nothing still open and give two kOrphan lines, and a is left over. Its
// interrupted result goes in front of the real b, and the line for the one added result comes
// last.
std::vector<RepairCase> repairCases() {
  return {
      {"empty list", {}, {}, {}},
      {"well formed conversation stays",
       {User({Text("hi")}), Assistant({Text("look"), Call("a")}), User({Result("a"), Text("note")}),
        Assistant({Text("done")})},
       {User({Text("hi")}), Assistant({Text("look"), Call("a")}), User({Result("a"), Text("note")}),
        Assistant({Text("done")})},
       {}},
      {"empty message dropped, calls stay pending",
       {Assistant({Call("a")}), kEmpty, User({Result("a")})},
       {Assistant({Call("a")}), User({Result("a")})},
       {"dropped an empty message"}},
      {"duplicate and unknown results dropped, missing call answered first",
       {Assistant({Call("a"), Call("b")}), User({Result("b"), Result("b", "again"), Result("x")})},
       {Assistant({Call("a"), Call("b")}), User({interrupted("a"), Result("b")})},
       {kOrphan, kOrphan, kAdded1}},
      {"no result at all: every call answered in call order, other parts after",
       {Assistant({Call("a"), Call("b")}), User({Text("stop")})},
       {Assistant({Call("a"), Call("b")}), User({interrupted("a"), interrupted("b"), Text("stop")})},
       {kAdded2}},
      {"assistant after assistant with calls",
       {Assistant({Call("a")}), Assistant({Text("again")})},
       {Assistant({Call("a")}), User({interrupted("a")}), Assistant({Text("again")})},
       {kAdded1}},
      {"conversation ending with a call",
       {User({Text("go")}), Assistant({Call("a"), Call("b")})},
       {User({Text("go")}), Assistant({Call("a"), Call("b")}), User({interrupted("a"), interrupted("b")})},
       {kAdded2}},
      {"results with nothing pending remove their message",
       {User({Text("go")}), User({Result("a"), Result("b")}), Assistant({Text("ok")})},
       {User({Text("go")}), Assistant({Text("ok")})},
       {"dropped 2 orphaned tool result(s)"}},
      {"results with nothing pending leave the rest",
       {User({Result("a"), Text("go")})},
       {User({Text("go")})},
       {"dropped 1 orphaned tool result(s)"}},
      {"assistant with only a native form stays", {User({Text("hi")}), kNativeOnly}, {User({Text("hi")}), kNativeOnly}, {}},
      {"other roles dropped silently",
       {withRole("system", {Text("x")}), User({Text("hi")}), withRole("tool", {Result("a")})},
       {User({Text("hi")})},
       {}},
      {"result part without payload is orphaned",
       {Assistant({Call("a")}), User({resultWithoutPayload(), Result("a")})},
       {Assistant({Call("a")}), User({Result("a")})},
       {kOrphan}},
      {"result part without payload and nothing pending is removed",
       {User({Text("hi"), resultWithoutPayload()})},
       {User({Text("hi")})},
       {"dropped 1 orphaned tool result(s)"}},
      {"call part without payload is no call",
       {Assistant({callWithoutPayload()}), User({Text("hi")})},
       {Assistant({callWithoutPayload()}), User({Text("hi")})},
       {}},
      {"synthetic call ids are carried to the interrupted result",
       {Assistant({syntheticCall("s1")})},
       {Assistant({syntheticCall("s1")}), User({interrupted("s1", true)})},
       {kAdded1}},
      {"calls sharing an id are answered once each",
       {Assistant({Call("a"), Call("a")}), User({Result("a"), Result("a"), Result("a")})},
       {Assistant({Call("a"), Call("a")}), User({Result("a"), Result("a")})},
       {kOrphan}},
      {"pending calls end with the user message that follows",
       {Assistant({Call("a")}), User({Result("a")}), User({Result("a")})},
       {Assistant({Call("a")}), User({Result("a")})},
       {"dropped 1 orphaned tool result(s)"}},
  };
}

// A fatal size mismatch leaves the whole test, so the rows after it are not run; differing fixes
// or messages are only recorded and the loop goes on.
TEST(RepairTest, Cases) {
  for (const RepairCase& c : repairCases()) {
    SCOPED_TRACE(c.name);
    Repaired got = Repair(c.in);
    EXPECT_EQ(got.Fixes, c.fixes);
    // Has to be fatal, because the loop below indexes both lists up to the size of the wanted one.
    ASSERT_EQ(got.Messages.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Comparing the JSON text makes a failure show both messages in readable form.
      EXPECT_EQ(llm::ToJSONString(got.Messages[i]), llm::ToJSONString(c.want[i])) << "message " << i;
    }
  }
}

// Pins the wording as well as the JSON, since the text is stored in the log and read by the model
// as the output of the call.
TEST(RepairTest, InterruptedResultText) {
  EXPECT_STREQ(kInterruptedOutput,
               "This tool call was interrupted before it completed (the session was stopped or restarted). Its "
               "effects are unknown: check the current state before repeating it.");
  // One call has a name of its own and a plain id, the other the default name and a synthetic id.
  // So the expected JSON has "call_synthetic" only in the second result, and "view_file" only in
  // the first.
  llm::Message m = InterruptedResults({Call("a", "view_file").Call.value(), syntheticCall("b").Call.value()});
  // The output is pasted between the quotes as it is, which works only while the text holds no
  // character that JSON has to escape.
  EXPECT_EQ(llm::ToJSONString(m),
            std::string(R"({"role":"user","parts":[)") +
                R"({"type":"tool_result","result":{"call_id":"a","name":"view_file","output":")" +
                kInterruptedOutput + R"(","is_error":true}},)" +
                R"({"type":"tool_result","result":{"call_id":"b","call_synthetic":true,"name":"tool","output":")" +
                kInterruptedOutput + R"(","is_error":true}}]})");
}

// Only calls still open at the end of the list count: an answered call, a last message without
// calls and an empty list all give nothing.
TEST(RepairTest, DanglingCalls) {
  EXPECT_TRUE(DanglingCalls({}).empty());
  EXPECT_TRUE(DanglingCalls({Assistant({Call("a")}), User({Result("a")})}).empty());
  EXPECT_TRUE(DanglingCalls({Assistant({Text("done")})}).empty());
  // The part without a payload sits between a and b to show that it is skipped without ending the
  // search, and that the calls keep their order.
  auto calls = DanglingCalls({User({Text("go")}), Assistant({Text("x"), Call("a"), callWithoutPayload(), Call("b")})});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ID, "a");
  EXPECT_EQ(calls[1].ID, "b");
  // No calls still gives a message, but one without parts.
  EXPECT_TRUE(InterruptedResults({}).Parts.empty());
}

// Blob b1 appears in each place a view can refer to it here: a media part, the media of a tool
// result and two attachments.
TEST(RepairTest, WithPrunedClearsBlobsAndAttachments) {
  Context view{.System = "sys",
               .Messages = {User({MediaPart(Media("b1")), Text("x")}),
                            User({Result("a", "ok", {Media("b2"), Media("b1")})})},
               .Turn = 4,
               .Attachments = {{.Blob = "b1", .Position = 0}, {.Blob = "b2", .Position = 1},
                               {.Blob = "b1", .Position = 1}},
               .Fixes = {"fix"}};
  // The id "zz" occurs nowhere in the view and has to be passed over without effect.
  Context pruned = WithPruned(view, {"b1", "zz"});
  EXPECT_EQ(pruned.System, "sys");
  EXPECT_EQ(pruned.Turn, 4);
  EXPECT_EQ(pruned.Fixes, Lines{"fix"});
  // Both attachments of b1 go, at positions 0 and 1, which leaves the one of b2 out of three.
  ASSERT_EQ(pruned.Attachments.size(), 1u);
  EXPECT_EQ(pruned.Attachments[0].Blob, "b2");
  // In messages the media entry stays and only its blob id is emptied, so parts and media keep
  // their indexes; attachments, in contrast, are removed outright.
  EXPECT_EQ(pruned.Messages[0].Parts[0].Media->Blob, "");
  EXPECT_EQ(pruned.Messages[1].Parts[0].Result->Media[0].Blob, "b2");
  EXPECT_EQ(pruned.Messages[1].Parts[0].Result->Media[1].Blob, "");
  // The original view is untouched.
  EXPECT_EQ(view.Messages[0].Parts[0].Media->Blob, "b1");
  EXPECT_EQ(view.Attachments.size(), 3u);

  // Pruning nothing has to give back equal messages and attachments.
  Context same = WithPruned(view, {});
  EXPECT_EQ(same.Attachments, view.Attachments);
  EXPECT_EQ(same.Messages, view.Messages);
}

}  // namespace
}  // namespace kestro::contextmgr
