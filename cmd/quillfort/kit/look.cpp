/*
 * Converts palettes of 0xRRGGBB numbers into the shared colour variables, rounds dp lengths to
 * pixels and derives heading and avatar text. The ten variables are zero, so fully transparent,
 * until usePalette has run, directly or through newTheme. Headings go through ICU, whose full case
 * mapping may lengthen a text, while avatars go through utf8proc, which maps one code point to
 * one. Malformed UTF-8 makes neither fail: each has its own fallback.
 */
#include "kit/look.h"

#include <unicode/ustring.h>
#include <utf8proc.h>

#include <cmath>
#include <vector>

namespace quillfort::kit {

Colour rgb(uint32_t hex) {
  return Colour{uint8_t((hex >> 16) & 0xFF), uint8_t((hex >> 8) & 0xFF), uint8_t(hex & 0xFF), 255};
}

const palette darkPalette{0x121417, 0x1C2026, 0xE6E8EB, 0x98A1AB, 0x323841,
                          0x1E5BC6, 0xFFFFFF, 0xF28B82, 0x81C995, 0x282E36};
const palette lightPalette{0xF5F3EE, 0xFFFFFF, 0x1B2530, 0x66707B, 0xDAD6CD,
                           0x1E5BC6, 0xFFFFFF, 0xB3261E, 0x2F7D4F, 0xECE8E0};

Colour paper, surface, ink, muted, line, accent, onAcc, danger, good, chip;

const Colour gold = rgb(0xF2B93B);
const std::array<uint32_t, 8> avatarColours{0x4DA3FF, 0xFF9F43, 0x2BB39B, 0xB388FF,
                                            0xF06292, 0x7CB342, 0xFFB300, 0x26C6DA};

void usePalette(const palette& p, Theme* th) {
  paper = rgb(p.paper);
  surface = rgb(p.surface);
  ink = rgb(p.ink);
  muted = rgb(p.muted);
  line = rgb(p.line);
  accent = rgb(p.accent);
  onAcc = rgb(p.onAcc);
  danger = rgb(p.danger);
  good = rgb(p.good);
  chip = rgb(p.chip);
  if (th) {
    // The slots are copies, so a theme not passed here keeps the colours it had.
    th->bg = paper;
    th->fg = ink;
    th->contrastBg = accent;
    th->contrastFg = onAcc;
  }
}

Theme newTheme() {
  Theme th;
  th.face = "Inter";
  usePalette(darkPalette, &th);
  th.textSize = 16;
  return th;
}

int px(double v, double scale) {
  if (scale == 0) scale = 1;
  return int(std::round(v * scale));  // std::round takes halves away from zero
}

// At scale 0.5 the product 0.25 rounds to 0 and is lifted to 1; at scale 3, 1.5 gives 2.
int hairline(double scale) { return std::max(1, px(0.5, scale)); }

std::string upperHeading(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n16 = 0;
  u_strFromUTF8(nullptr, 0, &n16, s.data(), int32_t(s.size()), &err);
  // The measuring pass has no buffer, so overflow is its normal result. Other failures, such as
  // malformed UTF-8, return the text unchanged.
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string(s);
  std::vector<UChar> in(size_t(n16) + 1);
  // ICU calls do nothing when the code passed in already holds a failure, so it is cleared before
  // each one.
  err = U_ZERO_ERROR;
  u_strFromUTF8(in.data(), n16 + 1, nullptr, s.data(), int32_t(s.size()), &err);
  if (U_FAILURE(err)) return std::string(s);
  std::vector<UChar> up(size_t(n16) * 3 + 4);
  err = U_ZERO_ERROR;
  int32_t nu = u_strToUpper(up.data(), int32_t(up.size()), in.data(), n16, "", &err);
  if (U_FAILURE(err)) return std::string(s);
  // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two
  // units.
  std::string out(size_t(nu) * 3 + 4, '\0');
  int32_t n8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), int32_t(out.size()), &n8, up.data(), nu, &err);
  if (U_FAILURE(err)) return std::string(s);
  out.resize(size_t(n8));
  return out;
}

namespace {

// Appends one code point as UTF-8.
void appendCodepoint(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<char*>(buf), size_t(n));
}

}  // namespace

size_t avatarIndex(std::string_view title) {
  std::string lower;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(title.data());
  utf8proc_ssize_t left = utf8proc_ssize_t(title.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a malformed byte stays as it is
      lower.push_back(char(*p));
      ++p;
      --left;
      continue;
    }
    appendCodepoint(lower, utf8proc_tolower(cp));
    p += n;
    left -= n;
  }
  // An empty title skips the loop, leaving this start value: 2166136261 mod 8 is index 5. The
  // multiplication wraps at 32 bits, as the hash requires.
  uint32_t h = 2166136261u;
  for (unsigned char c : lower) {
    h ^= c;
    h *= 16777619u;
  }
  return h % avatarColours.size();
}

std::string avatarLetter(std::string_view title) {
  if (title.empty()) return "?";
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(title.data()),
                            utf8proc_ssize_t(title.size()), &cp);
  // A malformed start shows the replacement character instead.
  if (n <= 0) cp = 0xFFFD;
  std::string out;
  // "ß" has no simple upper-case mapping in the Unicode data; utf8proc gives "ẞ".
  appendCodepoint(out, cp == 0xDF ? cp : utf8proc_toupper(cp));
  return out;
}

const char* const version = "0.1.8";

std::string versionLabel(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  return "  v" + std::string(v);
}

}  // namespace quillfort::kit
