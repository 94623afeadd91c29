// The faces the program carries (embedded at build time) and their baking into the toolkit's font
// atlas: one font per (size, weight) the kit uses, the monospace face, the icon font at its four
// sizes, and the masked editors' own Inter 16 in which "*" draws as a bullet.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <tuple>

#include "kit/atlas_cache.h"
#include "kit/kit.h"

// The font files, included as constant data.
#define QF_EMBED(sym, path)                                                    \
  __asm__(".section .rodata\n.global " #sym "\n.balign 16\n" #sym ":\n.incbin \"" path \
          "\"\n.global " #sym "_end\n" #sym "_end:\n.byte 0\n.previous\n");   \
  extern "C" const unsigned char sym[];                                        \
  extern "C" const unsigned char sym##_end[];

QF_EMBED(qf_inter_regular, QF_INTER_REGULAR)
QF_EMBED(qf_inter_medium, QF_INTER_MEDIUM)
QF_EMBED(qf_inter_semibold, QF_INTER_SEMIBOLD)
QF_EMBED(qf_mono, QF_MONO_FONT)
QF_EMBED(qf_icons, QF_ICON_FONT)

namespace quillfort::kit {

namespace {

struct Face {
  const unsigned char* data;
  size_t size;
};

Face faceOf(Weight w) {
  switch (w) {
    case Weight::Medium:
      return {qf_inter_medium, size_t(qf_inter_medium_end - qf_inter_medium)};
    case Weight::SemiBold:
      return {qf_inter_semibold, size_t(qf_inter_semibold_end - qf_inter_semibold)};
    default:
      return {qf_inter_regular, size_t(qf_inter_regular_end - qf_inter_regular)};
  }
}

uint16_t be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The toolkit sizes a font by ascent − descent; a text size is the em. The ratio of the two is
// read from the face's 'head' and 'hhea' tables (1 when they cannot be read).
double lineToEm(const Face& f) {
  if (f.size < 12) return 1;
  uint16_t n = be16(f.data + 4);
  if (12 + size_t(n) * 16 > f.size) return 1;
  uint32_t head = 0, hhea = 0;
  for (uint16_t i = 0; i < n; ++i) {
    const unsigned char* e = f.data + 12 + size_t(i) * 16;
    if (std::memcmp(e, "head", 4) == 0) head = be32(e + 8);
    if (std::memcmp(e, "hhea", 4) == 0) hhea = be32(e + 8);
  }
  if (!head || !hhea || head + 20 > f.size || hhea + 10 > f.size) return 1;
  double upem = be16(f.data + head + 18);
  double asc = int16_t(be16(f.data + hhea + 4));
  double desc = int16_t(be16(f.data + hhea + 6));
  if (upem <= 0 || asc - desc <= 0) return 1;
  return (asc - desc) / upem;
}

// Latin-1, Latin Extended-A and B, Greek, Cyrillic, general punctuation, currency, arrows.
const ImWchar textRanges[] = {0x0020, 0x024F, 0x0370, 0x03FF, 0x0400, 0x04FF, 0x2000, 0x206F,
                              0x20A0, 0x20CF, 0x2190, 0x21FF, 0xFFFD, 0xFFFD, 0};

struct SizeKey {
  int tenths;
  Weight w;
  bool operator<(const SizeKey& o) const { return std::tie(tenths, w) < std::tie(o.tenths, o.w); }
};

const std::pair<double, Weight> textSizes[] = {
    {11, Weight::Regular},  {12, Weight::Regular},  {12, Weight::SemiBold}, {13, Weight::Regular},
    {13, Weight::Medium},   {14, Weight::Regular},  {14, Weight::Medium},   {15, Weight::SemiBold},
    {16, Weight::Regular},  {16, Weight::Medium},   {17, Weight::SemiBold}, {20, Weight::SemiBold},
    {26, Weight::SemiBold},
};
const int iconSizes[] = {20, 22, 24, 28};

}  // namespace

struct Kit::Fonts {
  std::map<SizeKey, ImFont*> text;
  std::map<int, ImFont*> icons;
  ImFont* mono = nullptr;
  ImFont* mask = nullptr;
};

std::vector<std::pair<std::string, Icon>> kitIcons() {
  return {{"eyeOpen", eyeOpen},     {"eyeClosed", eyeClosed},   {"icBack", icBack},
          {"icLock", icLock},       {"icFingerprint", icFingerprint}, {"icDevices", icDevices},
          {"icPhone", icPhone},     {"icComputer", icComputer}, {"icAdd", icAdd},
          {"icSearch", icSearch},   {"icCopy", icCopy},         {"icGenerate", icGenerate},
          {"icDelete", icDelete},   {"icCamera", icCamera},     {"icChevron", icChevron},
          {"icSync", icSync},       {"icKey", icKey},           {"icShield", icShield},
          {"icLink", icLink},       {"icCloudOff", icCloudOff}, {"icClose", icClose},
          {"icHub", icHub},         {"icPaste", icPaste}};
}

namespace {

// The icon font's glyphs that the kit draws, as glyph ranges (the font holds two thousand more).
const ImWchar* iconRanges() {
  static const std::vector<ImWchar> ranges = [] {
    std::vector<uint32_t> cps;
    for (auto& [name, ic] : kitIcons()) cps.push_back(ic.cp);
    std::sort(cps.begin(), cps.end());
    cps.erase(std::unique(cps.begin(), cps.end()), cps.end());
    std::vector<ImWchar> r;
    for (uint32_t cp : cps) {
      if (!r.empty() && r.back() + 1u == cp)
        r.back() = ImWchar(cp);
      else
        r.insert(r.end(), {ImWchar(cp), ImWchar(cp)});
    }
    r.push_back(0);
    return r;
  }();
  return ranges.data();
}

}  // namespace

bool Kit::buildFonts(double scale) {
  if (scale <= 0) scale = 1;
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  fonts_ = std::make_unique<Fonts>();
  auto add = [&](const Face& f, double em, const ImWchar* ranges) -> ImFont* {
    ImFontConfig cfg;
    cfg.FontDataOwnedByAtlas = false;
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    cfg.PixelSnapH = true;
    float size = float(em * scale * lineToEm(f));
    return io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(f.data), int(f.size), size,
                                          &cfg, ranges);
  };
  // The default font of the toolkit's own widgets: Inter 16 Regular.
  fonts_->text[{160, Weight::Regular}] = add(faceOf(Weight::Regular), 16, textRanges);
  for (auto [sp, w] : textSizes) {
    SizeKey k{int(std::lround(sp * 10)), w};
    if (!fonts_->text.count(k)) fonts_->text[k] = add(faceOf(w), sp, textRanges);
  }
  fonts_->mask = add(faceOf(Weight::Regular), 16, textRanges);
  fonts_->mono = add({qf_mono, size_t(qf_mono_end - qf_mono)}, 12, textRanges);
  for (int dp : iconSizes)
    fonts_->icons[dp] = add({qf_icons, size_t(qf_icons_end - qf_icons)}, dp, iconRanges());
  // The bake of an earlier start when it was made from the same faces, sizes and scale.
  const std::string key = atlasCacheDir.empty() ? std::string() : atlasKey(*io.Fonts, scale);
  fontsCached_ = !key.empty() && loadAtlas(*io.Fonts, atlasCacheDir, key);
  if (!fontsCached_) {
    if (!io.Fonts->Build()) return false;
    if (!key.empty()) (void)saveAtlas(*io.Fonts, atlasCacheDir, key);  // the next start bakes again
  }
  // Masked editors draw their mask through "*": in their own font it is the bullet.
  if (fonts_->mask->FindGlyphNoFallback(0x2022)) fonts_->mask->AddRemapChar('*', 0x2022);
  io.FontDefault = fonts_->text[{160, Weight::Regular}];
  fontScale_ = scale;
  return true;
}

ImFont* Kit::font(double sp, Weight w) const {
  if (!fonts_) return nullptr;
  int tenths = int(std::lround(sp * 10));
  auto it = fonts_->text.find({tenths, w});
  if (it != fonts_->text.end()) return it->second;
  ImFont* best = nullptr;
  int bestD = 1 << 30;
  for (auto& [k, f] : fonts_->text) {
    int d = std::abs(k.tenths - tenths) * 4 + (k.w == w ? 0 : 1);
    if (d < bestD) bestD = d, best = f;
  }
  return best;
}

ImFont* Kit::monoFont() const { return fonts_ ? fonts_->mono : nullptr; }
ImFont* Kit::maskFont() const { return fonts_ ? fonts_->mask : nullptr; }

ImFont* Kit::iconFont(double dp) const {
  if (!fonts_) return nullptr;
  ImFont* best = nullptr;
  double bestD = 1e9;
  for (auto& [k, f] : fonts_->icons)
    if (std::abs(k - dp) < bestD) bestD = std::abs(k - dp), best = f;
  return best;
}

bool Kit::hasGlyph(uint32_t cp) const {
  if (!fonts_) return false;
  for (auto w : {Weight::Regular, Weight::Medium, Weight::SemiBold}) {
    ImFont* f = font(16, w);
    if (!f || !f->FindGlyphNoFallback(ImWchar(cp))) return false;
  }
  return true;
}

bool Kit::hasIcon(Icon ic) const {
  ImFont* f = iconFont(24);
  return f && ic.cp <= 0xFFFF && f->FindGlyphNoFallback(ImWchar(ic.cp));
}

}  // namespace quillfort::kit

namespace quillfort::kit {
Kit::Kit() : th(newTheme()) {}
Kit::~Kit() = default;
}  // namespace quillfort::kit
