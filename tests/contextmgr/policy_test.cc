/*
 * Checks the rules that decide what leaves the context to save space. WireSize gives the encoded
 * size that the other limits are measured in; ExpiredByAge picks attachments from old turns, and
 * PlanForLimit picks the oldest blobs, or asks for a compaction, when a request is too large.
 * BlobIDs reduces a selection to distinct ids. IsUserPrompt and KeptPrompts decide which user
 * messages are carried over word for word.
 */
#include "contextmgr/policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"

namespace kestro::contextmgr {
namespace {

using namespace fixtures;
using Lines = std::vector<std::string>;

constexpr int64_t kMB = 1024 * 1024;

Attachment attachment(std::string blob, int64_t size, int64_t turn = 1) {
  return Attachment{.Blob = std::move(blob), .Size = size, .Kind = llm::kMediaImage, .TurnNo = turn};
}

Lines blobsOf(const std::vector<Attachment>& attachments) {
  Lines out;
  for (const Attachment& a : attachments) out.push_back(a.Blob);
  return out;
}

// Every started group of 3 bytes becomes 4 characters: 7 bytes make 3 groups and so 12. Negative
// sizes count as 0.
TEST(PolicyTest, WireSizeIsPaddedBase64Length) {
  struct {
    int64_t size, want;
  } cases[] = {{0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {5, 8}, {6, 8}, {7, 12}, {-5, 0},
               {kMB, 1'398'104}, {3 * kMB, 4'194'304}};
  for (auto c : cases) EXPECT_EQ(WireSize(c.size), c.want) << c.size;
  EXPECT_EQ(WireSize(INT64_MAX), INT64_MAX);  // saturates
}

// An attachment is old once its turn is at most the current turn minus KeepTurns. KeepTurns 0
// turns expiry off instead of expiring everything. The old ones go all together or not at all,
// depending on whether their summed wire size reaches BatchBytes. Selection is per occurrence: in
// turn 5 the "t1" of turn 1 is chosen though turn 5 uses the same blob.
TEST(PolicyTest, ExpiredByAgeSelectsOldTurnsInBatches) {
  std::vector<Attachment> all = {attachment("t1", 3, 1), attachment("t2", 3, 2), attachment("t3", 3, 3),
                                 attachment("t4", 3, 4), attachment("t1", 3, 5)};
  // KeepTurns 2 in turn 5: turns 1 to 3 are candidates, 12 wire bytes.
  struct Case {
    const char* name;
    SizePolicy policy;
    int64_t turn;
    Lines want;
  } cases[] = {
      {"keep until compaction", {.KeepTurns = 0, .BatchBytes = 0}, 5, {}},
      {"batch reached", {.KeepTurns = 2, .BatchBytes = 12}, 5, {"t1", "t2", "t3"}},
      {"batch one byte short", {.KeepTurns = 2, .BatchBytes = 13}, 5, {}},
      {"no batch", {.KeepTurns = 2, .BatchBytes = 0}, 5, {"t1", "t2", "t3"}},
      {"repeated blobs repeat", {.KeepTurns = 1, .BatchBytes = 0}, 6, {"t1", "t2", "t3", "t4", "t1"}},
      {"nothing old enough", {.KeepTurns = 5, .BatchBytes = 0}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(blobsOf(ExpiredByAge(all, c.turn, c.policy)), c.want);
  }
}

TEST(PolicyTest, ExpiredByAgeCountsPaddedBase64AgainstTheBatch) {
  // Four-byte attachments travel as 8 bytes, not 6.
  std::vector<Attachment> small = {attachment("a", 4)};
  EXPECT_EQ(ExpiredByAge(small, 3, {.KeepTurns = 1, .BatchBytes = 8}).size(), 1u);
  EXPECT_TRUE(ExpiredByAge(small, 3, {.KeepTurns = 1, .BatchBytes = 9}).empty());

  // 1 MB images from turn 1, in turn 4 with two turns kept and a 4 MB batch:
  // each costs 1398104 bytes, so three (4194312) already reach the batch and
  // two (2796208) do not.
  const SizePolicy policy{.KeepTurns = 2, .BatchBytes = 4 * kMB};
  // The default turn 1 is old enough, since 4 - 2 = 2. Removing one image at a time then leaves
  // the batch size as the only thing that changes.
  std::vector<Attachment> images;
  for (const char* blob : {"i1", "i2", "i3", "i4"}) images.push_back(attachment(blob, kMB));
  EXPECT_EQ(ExpiredByAge(images, 4, policy).size(), 4u);
  images.pop_back();
  EXPECT_EQ(ExpiredByAge(images, 4, policy).size(), 3u);
  images.pop_back();
  EXPECT_TRUE(ExpiredByAge(images, 4, policy).empty());
  // The same two are enough once the batch is their exact wire size.
  EXPECT_EQ(ExpiredByAge(images, 4, {.KeepTurns = 2, .BatchBytes = 2'796'208}).size(), 2u);
  EXPECT_TRUE(ExpiredByAge(images, 4, {.KeepTurns = 2, .BatchBytes = 2'796'209}).empty());
}

// Order of first appearance is kept, not sorted order.
TEST(PolicyTest, BlobIDs) {
  EXPECT_TRUE(BlobIDs({}).empty());
  EXPECT_EQ(BlobIDs({attachment("b", 1), attachment("a", 1), attachment("b", 1), attachment("c", 1)}),
            (Lines{"b", "a", "c"}));
}

// Blobs are dropped oldest first until the size is at or under the limit. At 30 MB the excess is
// 2097152 bytes and one image saves 1398104, so two must go. If dropping everything would not
// suffice, nothing is dropped and Remaining stays at the full size; compaction is then requested
// if it is enabled.
TEST(PolicyTest, PlanForLimit) {
  const int64_t limit = 28 * kMB;
  const int64_t body = 30 * kMB;
  const int64_t wire = WireSize(kMB);
  Context three{.Attachments = {attachment("a", kMB), attachment("b", kMB), attachment("c", kMB)}};
  // "a" occurs twice: its group costs two wire sizes but is dropped once.
  Context repeated{.Attachments = {attachment("a", kMB), attachment("b", kMB), attachment("a", kMB)}};
  // Both together save only 272 bytes, far less than the excess.
  Context small{.Attachments = {attachment("a", 100), attachment("b", 100)}};

  struct Case {
    const char* name;
    int64_t size;
    SizePolicy policy;
    // Points at the contexts above, which have to outlive the table.
    const Context* view;
    Lines drop;
    bool compact;
    int64_t remaining;
  } cases[] = {
      {"no limit", body, {.LimitBytes = 0, .Autocompact = true, .RemoveOld = true}, &three, {}, false, body},
      {"negative limit", body, {.LimitBytes = -1, .Autocompact = true, .RemoveOld = true}, &three, {}, false, body},
      {"at the limit", limit, {.LimitBytes = limit, .Autocompact = true, .RemoveOld = true}, &three, {}, false, limit},
      {"removal off, compaction on", body, {.LimitBytes = limit, .Autocompact = true}, &three, {}, true, body},
      {"both off", body, {.LimitBytes = limit}, &three, {}, false, body},
      {"oldest two dropped", body, {.LimitBytes = limit, .RemoveOld = true}, &three, {"a", "b"}, false,
       body - 2 * wire},
      {"repeated blob counts twice", body, {.LimitBytes = limit, .RemoveOld = true}, &repeated, {"a"}, false,
       body - 2 * wire},
      {"one drop lands exactly on the limit", limit + wire, {.LimitBytes = limit, .RemoveOld = true}, &three,
       {"a"}, false, limit},
      {"one byte more needs a second drop", limit + wire + 1, {.LimitBytes = limit, .RemoveOld = true}, &three,
       {"a", "b"}, false, limit + 1 - wire},
      {"not enough to drop, compaction on", body, {.LimitBytes = limit, .Autocompact = true, .RemoveOld = true},
       &small, {}, true, body},
      {"not enough to drop, compaction off", body, {.LimitBytes = limit, .RemoveOld = true}, &small, {}, false,
       body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan = PlanForLimit(c.size, c.policy, *c.view);
    EXPECT_EQ(blobsOf(plan.Drop), c.drop);
    EXPECT_EQ(plan.Compact, c.compact);
    EXPECT_EQ(plan.Remaining, c.remaining);
  }
  // With no attachments, removal cannot help and the plan goes straight to compaction.
  Context none;  // nothing to drop at all
  Plan plan = PlanForLimit(body, {.LimitBytes = limit, .Autocompact = true, .RemoveOld = true}, none);
  EXPECT_TRUE(plan.Drop.empty());
  EXPECT_TRUE(plan.Compact);
  EXPECT_EQ(plan.Remaining, body);
}

// Both uses of a blob disappear together, so the plan holds one entry for it, carrying the path,
// turn and position of the earliest use.
TEST(PolicyTest, PlanForLimitKeepsTheFirstOccurrence) {
  Context view{.Attachments = {Attachment{.Blob = "a", .Path = "/first", .Size = kMB, .TurnNo = 1, .Position = 0},
                               Attachment{.Blob = "a", .Path = "/second", .Size = kMB, .TurnNo = 2, .Position = 3}}};
  Plan plan = PlanForLimit(2 * kMB, {.LimitBytes = kMB, .RemoveOld = true}, view);
  ASSERT_EQ(plan.Drop.size(), 1u);
  EXPECT_EQ(plan.Drop[0], view.Attachments[0]);
}

// A prompt needs the user role and at least one text part that is not blank. Notes and media
// neither qualify a message nor rule it out. A tool result rules it out, and so does a text part
// starting with the resume marker, even behind "hi"; otherwise an old summary could be kept as if
// the user had typed it.
TEST(PolicyTest, IsUserPrompt) {
  struct Case {
    const char* name;
    llm::Message message;
    bool want;
  } cases[] = {
      {"plain prompt", User({Text("do it")}), true},
      {"assistant", Assistant({Text("do it")}), false},
      {"tool results", User({Result("a")}), false},
      {"text then tool result", User({Text("x"), Result("a")}), false},
      {"resume message", User({Text("[info: context compacted]\nsummary")}), false},
      {"blank text before resume marker", User({Text("  "), Text("[info: context compacted] x")}), false},
      {"prompt before a resume-like text", User({Text("hi"), Text("[info: context compacted]")}), false},
      {"note only", User({Info("[info: note]")}), false},
      {"note and prompt", User({Info("[info: note]"), Text("go")}), true},
      {"media only", User({MediaPart(Media("b"))}), false},
      {"media and prompt", User({MediaPart(Media("b")), Text("what is this")}), true},
      {"blank text", User({Text(" \n\t")}), false},
      {"no parts", User({}), false},
      {"other role", llm::Message{.Role = "system", .Parts = {Text("x")}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUserPrompt(c.message), c.want) << c.name;
}

// The newest prompts are chosen but returned oldest first. Asking for 2 finds "first" and the
// mixed message, skipping the resume message, the tool result and the lone note.
TEST(PolicyTest, KeptPrompts) {
  std::vector<llm::Message> messages = {
      User({Text("[info: context compacted]\nold summary")}),
      User({Text("first")}),
      Assistant({Call("a")}),
      User({Result("a")}),
      User({Info("[info: a note]")}),
      User({Text(""), Text("a "), Info("[info: x]"), Text(" b")}),
      Assistant({Text("answer")}),
  };
  EXPECT_TRUE(KeptPrompts(messages, 0).empty());
  EXPECT_TRUE(KeptPrompts(messages, -1).empty());
  // The empty text and the note are skipped and the remaining texts joined by a line break; the
  // spaces around the joint are preserved.
  EXPECT_EQ(KeptPrompts(messages, 1), Lines{"a \n b"});
  EXPECT_EQ(KeptPrompts(messages, 2), (Lines{"first", "a \n b"}));
  // Asking for more than there are returns what exists.
  EXPECT_EQ(KeptPrompts(messages, 10), (Lines{"first", "a \n b"}));
  EXPECT_EQ(KeptPrompts({User({Text("a"), Text("b")})}, 1), Lines{"a\nb"});
}

}  // namespace
}  // namespace kestro::contextmgr
