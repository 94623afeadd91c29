// The look of QuillFort: the two palettes and the ten colour variables every widget reads, the
// fixed colours, the toolkit theme's four slots, dp/sp to pixel rounding, and the text rules of
// headings and letter avatars. Nothing here touches the GUI toolkit, so it is tested without a
// window.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillfort::kit {

// One colour: red, green, blue and alpha bytes, not premultiplied.
struct Colour {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Colour&) const = default;
  // The toolkit's packed form (ImU32: alpha in the top byte, red in the bottom byte).
  uint32_t packed() const {
    return uint32_t(r) | (uint32_t(g) << 8) | (uint32_t(b) << 16) | (uint32_t(a) << 24);
  }
  Colour withAlpha(uint8_t alpha) const { return Colour{r, g, b, alpha}; }
};

// The opaque colour of a 0xRRGGBB number.
Colour rgb(uint32_t hex);

// Ten colours, each 0xRRGGBB.
struct palette {
  uint32_t paper, surface, ink, muted, line, accent, onAcc, danger, good, chip;
};
extern const palette darkPalette;
extern const palette lightPalette;

// The installed palette's colours. Only usePalette writes them (window thread only).
extern Colour paper, surface, ink, muted, line, accent, onAcc, danger, good, chip;

// Colours that never change with the palette.
extern const Colour gold;
extern const std::array<uint32_t, 8> avatarColours;

enum class Weight { Regular, Medium, SemiBold };

// The toolkit theme the application keeps for its life: typeface, base text size and the four
// palette slots from which the toolkit's own widgets take their colours.
struct Theme {
  std::string face = "Inter";
  float textSize = 16;  // sp
  Colour bg, fg, contrastBg, contrastFg;
  bool operator==(const Theme&) const = default;
};

// Installs the palette into the ten variables and, when given, the theme's four slots.
void usePalette(const palette& p, Theme* th);
// A theme with the dark palette installed.
Theme newTheme();

// A length in dp (or sp) as whole pixels: v × pixels per dp, halves away from zero. A scale of 0
// counts as 1.
int px(double v, double scale);
// A hairline: round(0.5 dp) but at least one pixel.
int hairline(double scale);

// Headings are drawn in full upper case ("ß" becomes "SS").
std::string upperHeading(std::string_view s);

// The letter avatar of a title: the index into avatarColours (FNV-1a over the simply lower-cased
// title) and the letter (the first code point, simply upper-cased; "?" for an empty title).
size_t avatarIndex(std::string_view title);
std::string avatarLetter(std::string_view title);

// The version text this build carries, and the label the top bar shows after a title ("  v0.1.8").
extern const char* const version;
std::string versionLabel(std::string_view v);

}  // namespace quillfort::kit
