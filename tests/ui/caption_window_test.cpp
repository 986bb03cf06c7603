/*
 * Checks the caption window's helpers through their return values alone, without opening a window.
 * They turn a row into overlay text, place the window on a monitor, build the script that puts the
 * lines into the page, and describe the window to be created.
 */
#include "ui/caption_window.h"

#include <gtest/gtest.h>

namespace {

CaptionRow row(std::string text, std::optional<std::string> translation = std::nullopt) {
  CaptionRow r;
  r.text = std::move(text);
  r.translation = std::move(translation);
  return r;
}

// A missing row and an empty text both give an empty line, even when there is a translation. An
// empty translation still adds its line break, unlike an absent one.
TEST(FormatOverlayLine, Cases) {
  struct Case {
    std::optional<CaptionRow> row;
    std::string_view label;
    std::string expected;
  } cases[] = {
      {std::nullopt, "Computer", ""},
      {row("hello", "你好"), "Computer", "Computer \u00b7 hello\n你好"},
      {row("hi"), "Mic", "Mic \u00b7 hi"},
      {row("", "translated"), "Mic", ""},
      {row("hello", ""), "Computer", "Computer \u00b7 hello\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_overlay_line(c.row, c.label), c.expected) << c.expected;
  }
}

// The window is centred across and ends 40 above the bottom of the area. For the first case x =
// (1280 - 700) / 2 = 290 and y = 720 - 220 - 40 = 460; the area's own origin is added to both.
TEST(OverlayPosition, CentresAboveTheWorkAreaBottom) {
  struct Case {
    WindowRect area;
    WindowSize outer;
    WindowPoint expected;
  } cases[] = {
      {{0, 0, 1280, 720}, {700, 220}, {290, 460}},
      // A taskbar on top and one at the bottom: the work area excludes both.
      {{0, 32, 1920, 1000}, {700, 220}, {610, 772}},
      // A second monitor to the left, at negative coordinates.
      {{-1920, 0, 1920, 1080}, {1400, 440}, {-1660, 600}},
      // Narrower than the window: -101 / 2 truncates to -50.
      {{0, 0, 599, 720}, {700, 220}, {-50, 460}},
  };
  for (const auto& c : cases) {
    auto at = overlay_position(c.area, c.outer);
    EXPECT_EQ(at.x, c.expected.x);
    EXPECT_EQ(at.y, c.expected.y);
  }
}

// Section i receives element i of the array. The line break inside a caption must appear as a
// backslash and n, since a raw one would end the string literal.
TEST(CaptionScript, AssignsTheLinesBySectionPosition) {
  EXPECT_EQ(caption_script({"Computer \u00b7 hello\n你好", ""}),
            "document.querySelectorAll('section').forEach((el,i)=>el.innerText="
            "[\"Computer \u00b7 hello\\n你好\",\"\"][i])");
}

// The quote in the caption has to come out escaped, so that the array closes only after the second
// caption.
TEST(CaptionScript, QuotesTextThatLooksLikeScript) {
  auto script = caption_script({"Mic \u00b7 \"]);alert(1);//", "</script>"});
  EXPECT_NE(script.find("[\"Mic \u00b7 \\\"]);alert(1);//\",\"</script>\"][i])"),
            std::string::npos);
}

TEST(OverlayWindowSettings, AsTheCaptionWindowNeeds) {
  auto cc = overlay_window_settings();
  EXPECT_EQ(cc.label, "cc");
  EXPECT_EQ(cc.page, "cc.html");
  EXPECT_EQ(cc.title, "Pendrel CC");
  EXPECT_EQ(cc.size.width, 700);
  EXPECT_EQ(cc.size.height, 220);
  EXPECT_FALSE(cc.visible);
  EXPECT_FALSE(cc.resizable);
  EXPECT_FALSE(cc.decorations);
  EXPECT_FALSE(cc.focusable);
  EXPECT_FALSE(cc.focused);
  EXPECT_TRUE(cc.transparent);
  EXPECT_TRUE(cc.always_on_top);
  EXPECT_TRUE(cc.skip_taskbar);
}

}  // namespace
