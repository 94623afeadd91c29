/*
 * Checks the rounding, palette, avatar and heading rules against fixed expected values. The colour
 * variables are globals shared by the tests, so the palette test ends by installing the dark
 * palette again.
 */
#include "kit/look.h"

#include <gtest/gtest.h>

namespace quillfort::kit {
namespace {

TEST(Look, RoundsEachLengthHalvesAwayFromZero) {
  // The table includes exact ties (5 × 1.5 = 7.5 gives 8), a scale of 0 counted as 1, and 0.5 ×
  // 0.5 = 0.25, which falls to 0.
  struct Case {
    double v, scale;
    int want;
  } cases[] = {{0, 2, 0},   {16, 2, 32}, {8, 1.5, 12}, {5, 1.5, 8}, {3, 1.25, 4},
               {58, 1.5, 87}, {28, 1.5, 42}, {16, 0, 16}, {0.5, 1, 1}, {0.5, 0.5, 0}};
  for (auto c : cases) EXPECT_EQ(px(c.v, c.scale), c.want) << c.v << " at " << c.scale;
  // The floating button at 1.5: 87 − 42 = 45, so the icon sits 22 px in (the half rounded down).
  EXPECT_EQ((px(58, 1.5) - px(28, 1.5)) / 2, 22);
  EXPECT_EQ(hairline(1), 1);
  EXPECT_EQ(hairline(0.5), 1);
  EXPECT_EQ(hairline(3), 2);
}

TEST(Look, PalettesAndTheme) {
  EXPECT_EQ(rgb(0x1E5BC6), (Colour{0x1E, 0x5B, 0xC6, 255}));
  Theme fresh = newTheme();
  // Copied by value, because the next usePalette overwrites the variables.
  Colour freshVars[] = {paper, surface, ink, muted, line, accent, onAcc, danger, good, chip};
  Theme th = fresh;
  usePalette(lightPalette, &th);
  EXPECT_EQ(paper, rgb(0xF5F3EE));
  EXPECT_EQ(th.bg, paper);
  EXPECT_EQ(th.fg, rgb(0x1B2530));
  EXPECT_EQ(accent, rgb(0x1E5BC6));
  usePalette(darkPalette, &th);
  // Going to light and back must leave no trace in the theme.
  EXPECT_EQ(th, fresh);
  Colour now[] = {paper, surface, ink, muted, line, accent, onAcc, danger, good, chip};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(now[i], freshVars[i]) << i;
    EXPECT_EQ(now[i].a, 255) << i;
  }
  // Without a theme only the variables change.
  Theme untouched = th;
  usePalette(lightPalette, nullptr);
  EXPECT_EQ(th, untouched);
  EXPECT_EQ(ink, rgb(0x1B2530));
  EXPECT_EQ(gold, rgb(0xF2B93B));
  EXPECT_EQ(th.textSize, 16);
  usePalette(darkPalette, nullptr);
}

TEST(Look, Avatars) {
  // The three spellings of one word share an index because the hash runs over lower-cased text.
  // The last title is compared with its own lower-case form, not with a fixed number.
  struct Case {
    const char* title;
    size_t index;
    const char* letter;
  } cases[] = {{"Mail", 6, "M"}, {"mail", 6, "M"}, {"MAIL", 6, "M"}, {"Bank", 7, "B"},
               {"", 5, "?"},     {"élan", 4, "É"},  {"1Password", avatarIndex("1password"), "1"}};
  for (auto c : cases) {
    EXPECT_EQ(avatarIndex(c.title), c.index) << c.title;
    EXPECT_EQ(avatarLetter(c.title), c.letter) << c.title;
  }
  // The literal is split because a hex escape would otherwise swallow the letters abc as further
  // digits.
  EXPECT_EQ(avatarLetter("\xFF" "abc"), "\xEF\xBF\xBD");  // malformed first byte
  EXPECT_EQ(avatarLetter("ßx"), "ß");                        // simple mapping keeps one character
}

TEST(Look, HeadingsAndVersion) {
  EXPECT_EQ(upperHeading("Paired"), "PAIRED");
  EXPECT_EQ(upperHeading("3 logins"), "3 LOGINS");
  EXPECT_EQ(upperHeading("This device"), "THIS DEVICE");
  EXPECT_EQ(upperHeading("Straße"), "STRASSE");
  EXPECT_EQ(versionLabel("0.1.8"), "  v0.1.8");
  EXPECT_EQ(versionLabel("v0.1.8"), "  v0.1.8");
  EXPECT_EQ(versionLabel(""), "  v");
}

}  // namespace
}  // namespace quillfort::kit
