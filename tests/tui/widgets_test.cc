// The line-diff renderer, the scrollable view and the composer.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "tui/screen.h"
#include "tui/textinput.h"
#include "tui/viewport.h"

namespace kestro::tui {
namespace {

TEST(Renderer, WritesOnlyChangedRows) {
  Renderer r;
  std::string first = r.Frame("a\nb\nc", 10, 5);
  EXPECT_TRUE(first.starts_with("\x1b[2J")) << first;
  EXPECT_EQ(r.Frame("a\nb\nc", 10, 5), "");
  EXPECT_EQ(r.Frame("a\nB\nc", 10, 5), "\x1b[2;1HB\x1b[0m\x1b[K");
  // Rows that are gone are cleared; rows past the height are never drawn.
  EXPECT_EQ(r.Frame("a", 10, 5), "\x1b[2;1H\x1b[K\x1b[3;1H\x1b[K");
  EXPECT_EQ(r.Frame("a\nb\nc\nd", 10, 2), "\x1b[2;1Hb\x1b[0m\x1b[K");
  // Rows are cut to the width so the terminal never wraps them.
  EXPECT_EQ(r.Frame("a\n日本語", 3, 2), "\x1b[2;1H日\x1b[0m\x1b[K");
  r.Invalidate();
  EXPECT_TRUE(r.Frame("a\n日本語", 3, 2).starts_with("\x1b[2J"));
}

TEST(Viewport, ScrollsAndKnowsItsBottom) {
  Viewport v;
  v.SetSize(10, 3);
  std::string content;
  for (int i = 0; i < 10; i++) content += (i ? "\n" : "") + std::to_string(i);
  v.SetContent(content);
  EXPECT_EQ(v.TotalLines(), 10);
  EXPECT_FALSE(v.AtBottom());
  v.GotoBottom();
  EXPECT_EQ(v.YOffset(), 7);
  EXPECT_EQ(v.View(), "7\n8\n9");
  v.HandleMouse(MouseMsg{.action = MouseMsg::kWheelUp});
  EXPECT_EQ(v.YOffset(), 4);
  EXPECT_FALSE(v.AtBottom());
  v.HandleKey(KeyMsg{"pgdown", ""});
  EXPECT_TRUE(v.AtBottom());
  v.HandleKey(KeyMsg{"ctrl+u", ""});
  EXPECT_EQ(v.YOffset(), 6);
  v.HandleKey(KeyMsg{"ctrl+b", ""});
  EXPECT_EQ(v.YOffset(), 3);
  v.HandleKey(KeyMsg{"ctrl+f", ""});
  EXPECT_EQ(v.YOffset(), 6);
  // Short content: the bottom is offset 0 and the view is padded.
  v.SetContent("only");
  EXPECT_TRUE(v.AtBottom());
  EXPECT_EQ(v.View(), "only\n\n");
}

TEST(Viewport, GivenTheLastRowsFetchesTheRestOnlyWhenNeeded) {
  std::vector<std::string> every;
  for (int i = 0; i < 10; i++) every.push_back(std::to_string(i));
  // The same content given whole, to compare with.
  Viewport whole;
  whole.SetSize(10, 3);
  whole.SetLines(every);
  whole.GotoBottom();

  int fetched = 0;
  auto all = [&] {
    fetched++;
    return Rows{.head = std::make_shared<const std::vector<std::string>>(every), .tail = {}};
  };
  auto partial = [&](int height) {
    auto v = std::make_unique<Viewport>();
    v->SetSize(10, height);
    v->SetLastRows({"6", "7", "8", "9"}, all);
    return v;
  };

  // At the bottom: the same view, nothing fetched, scrolling down or
  // resizing within the known rows changes nothing.
  auto v = partial(3);
  EXPECT_TRUE(v->AtBottom());
  EXPECT_EQ(v->View(), whole.View());
  v->HandleMouse(MouseMsg{.action = MouseMsg::kWheelDown});
  v->HandleKey(KeyMsg{"pgdown", ""});
  v->SetSize(20, 4);
  EXPECT_EQ(v->View(), "6\n7\n8\n9");
  EXPECT_EQ(fetched, 0);

  // Each need for the rows above fetches them once, and the view is then
  // the one of the whole content.
  struct Need {
    const char* what;
    std::function<void(Viewport&)> act;
    std::function<void(Viewport&)> same_on_whole;
  };
  const std::vector<Need> needs = {
      {"wheel up", [](Viewport& x) { x.HandleMouse(MouseMsg{.action = MouseMsg::kWheelUp}); },
       [](Viewport& x) { x.HandleMouse(MouseMsg{.action = MouseMsg::kWheelUp}); }},
      {"page up", [](Viewport& x) { x.HandleKey(KeyMsg{"pgup", ""}); }, [](Viewport& x) { x.HandleKey(KeyMsg{"pgup", ""}); }},
      {"offset", [](Viewport& x) { EXPECT_EQ(x.YOffset(), 7); }, [](Viewport&) {}},
      {"row count", [](Viewport& x) { EXPECT_EQ(x.TotalLines(), 10); }, [](Viewport&) {}},
      {"taller window", [](Viewport& x) { x.SetSize(10, 6); }, [](Viewport& x) { x.SetSize(10, 6); }},
  };
  for (const Need& need : needs) {
    SCOPED_TRACE(need.what);
    fetched = 0;
    auto p = partial(3);
    Viewport w = whole;
    need.act(*p);
    need.same_on_whole(w);
    EXPECT_EQ(fetched, 1);
    EXPECT_FALSE(p->Partial());
    EXPECT_EQ(p->YOffset(), w.YOffset());
    EXPECT_EQ(p->View(), w.View());
    p->LineUp(1);
    EXPECT_EQ(fetched, 1);
  }

  // New rows given whole replace the partial ones at the bottom.
  fetched = 0;
  v = partial(3);
  v->SetLines({"a", "b", "c", "d", "e"});
  EXPECT_EQ(fetched, 0);
  EXPECT_EQ(v->YOffset(), 2);
  EXPECT_EQ(v->View(), "c\nd\ne");
}

TEST(TextInput, EditsAndShows) {
  TextInput t;
  t.prompt = "│ ";
  t.placeholder = "Type here";
  t.newline_keys = {"alt+enter", "ctrl+j"};
  t.SetWidth(20);
  t.Focus();
  EXPECT_EQ(t.View(), "│ \x1b[7mT\x1b[0m\x1b[2mype here\x1b[0m");
  for (const char* k : {"h", "i"}) t.HandleKey(KeyMsg{k, k});
  t.HandleKey(KeyMsg{"alt+enter", ""});
  t.HandleKey(KeyMsg{"日", "日"});
  EXPECT_EQ(t.Value(), "hi\n日");
  EXPECT_EQ(t.LineCount(), 2);
  t.HandleKey(KeyMsg{"backspace", ""});
  t.HandleKey(KeyMsg{"backspace", ""});
  EXPECT_EQ(t.Value(), "hi");
  t.HandleKey(KeyMsg{"left", ""});
  EXPECT_EQ(t.View(), "│ h\x1b[7mi\x1b[0m");
  t.HandleKey(KeyMsg{"ctrl+k", ""});
  EXPECT_EQ(t.Value(), "h");
  t.HandlePaste("a\r\nb\tc\x1b[31m");
  EXPECT_EQ(t.Value(), "ha\nb    c[31m");  // controls never reach the composer
  t.HandleKey(KeyMsg{"ctrl+w", ""});
  EXPECT_EQ(t.Value(), "ha\nb    ");
  t.Reset();
  EXPECT_EQ(t.Value(), "");
  t.char_limit = 3;
  t.HandlePaste("abcdef");
  EXPECT_EQ(t.Value(), "abc");
}

TEST(TextInput, LongLineScrollsToTheCursor) {
  TextInput t;
  t.prompt = "> ";
  t.SetWidth(10);
  t.Focus();
  t.HandlePaste("abcdefghijklmnop");
  std::string view = t.View();
  EXPECT_NE(view.find("p\x1b[7m \x1b[0m"), std::string::npos) << view;
  EXPECT_EQ(view.find("abc"), std::string::npos) << view;
}

}  // namespace
}  // namespace kestro::tui
