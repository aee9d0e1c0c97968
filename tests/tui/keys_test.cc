// Terminal input bytes decoded into key names, mouse reports and pastes.
#include "tui/keys.h"

#include <gtest/gtest.h>

namespace kestro::tui {
namespace {

// An event holds exactly one of the three types, so a single name is added for it and the order of
// the input is kept. The "paste:" prefix tells pasted text from typed keys.
std::vector<std::string> names(const std::vector<InputEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (const auto* k = std::get_if<KeyMsg>(&e)) out.push_back(k->name);
    if (const auto* m = std::get_if<MouseMsg>(&e)) {
      out.push_back(m->action == MouseMsg::kWheelUp     ? "wheelup"
                    : m->action == MouseMsg::kWheelDown ? "wheeldown"
                                                        : "mouse");
    }
    if (const auto* p = std::get_if<PasteMsg>(&e)) out.push_back("paste:" + p->text);
  }
  return out;
}

TEST(KeyDecoder, Names) {
  // The ESC and b literal is written in two pieces because a hex escape takes in every hex digit
  // that follows, and b is one. In the paste case, the arrow sequence between the markers stays
  // text and is not decoded as a key.
  struct Case {
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"\r", {"enter"}},
      {"\n", {"ctrl+j"}},
      {"\x1b", {"esc"}},
      {"\x1b\r", {"alt+enter"}},
      {"\x03", {"ctrl+c"}},
      {"\x04", {"ctrl+d"}},
      {"\x15", {"ctrl+u"}},
      {"\x06\x02", {"ctrl+f", "ctrl+b"}},
      {"\x7f", {"backspace"}},
      {"\t", {"tab"}},
      {"\x1b[5~\x1b[6~", {"pgup", "pgdown"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"up", "down", "right", "left"}},
      {"\x1bOA", {"up"}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", {"home", "end", "home", "end"}},
      {"\x1b[3~", {"delete"}},
      {"\x1b[1;5C", {"ctrl+right"}},
      {"\x1b[Z", {"shift+tab"}},
      {"ab", {"a", "b"}},
      {"é日", {"é", "日"}},
      {" ", {"space"}},
      {"\x1b" "b", {"alt+b"}},
      {"\x1b\x7f", {"alt+backspace"}},
      {"\x1b\x1b", {"esc", "esc"}},
      {"\x1b[<64;10;5M\x1b[<65;10;5M", {"wheelup", "wheeldown"}},
      {"\x1b[<0;1;1M", {"mouse"}},
      {"\x1b[200~line one\nline \x1b[A two\x1b[201~x", {"paste:line one\nline \x1b[A two", "x"}},
      {"\x1b[99x", {}},  // unknown sequences are dropped whole
  };
  for (const auto& c : cases) {
    // A decoder keeps unfinished input between calls, so each case starts with a new one.
    KeyDecoder d;
    EXPECT_EQ(names(d.Feed(c.bytes)), c.want) << testing::PrintToString(c.bytes);
  }
}

// A lone ESC at the end of a read is reported at once as esc, but ESC followed by [ waits for the
// rest, as does an incomplete UTF-8 character.
TEST(KeyDecoder, SequencesSplitAcrossReads) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b[").empty());
  EXPECT_EQ(names(d.Feed("5~")), std::vector<std::string>{"pgup"});
  EXPECT_TRUE(d.Feed("\xe6\x97").empty());  // half of 日
  EXPECT_EQ(names(d.Feed("\xa5")), std::vector<std::string>{"日"});
  EXPECT_TRUE(d.Feed("\x1b[200~first half ").empty());
  // The read ends inside the closing marker. Those bytes must be held back until "1~" completes
  // them, or they would end up in the pasted text.
  EXPECT_TRUE(d.Feed("second half\x1b[20").empty());
  EXPECT_EQ(names(d.Feed("1~")), std::vector<std::string>{"paste:first half second half"});
}

TEST(KeyDecoder, PrintableKeysCarryTheirText) {
  KeyDecoder d;
  auto events = d.Feed("x\r");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<KeyMsg>(events[0]).text, "x");
  EXPECT_EQ(std::get<KeyMsg>(events[1]).text, "");
  auto mouse = d.Feed("\x1b[<65;12;7M");
  ASSERT_EQ(mouse.size(), 1u);
  // Mouse reports count columns and rows from 1, MouseMsg from 0: 12;7 becomes 11 and 6.
  EXPECT_EQ(std::get<MouseMsg>(mouse[0]).x, 11);
  EXPECT_EQ(std::get<MouseMsg>(mouse[0]).y, 6);
}

}  // namespace
}  // namespace kestro::tui
