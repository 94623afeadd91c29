// The baked atlas kept between starts: a start that reads it has exactly the fonts a bake gives, and
// a file that is not this user's private, intact bake for the same inputs is never read.
#include <imgui.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/crypto.h"
#include "base/files.h"
#include "kit/atlas_cache.h"
#include "kit/kit.h"

namespace quillfort::kit {
namespace {

std::string bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return std::to_string(u);
}

// Everything the fonts and the atlas hold after a build, as text.
std::string describe(const ImFontAtlas& a) {
  std::ostringstream o;
  o << "tex " << a.TexWidth << "x" << a.TexHeight << " ready " << a.TexReady << " scale " << bits(a.TexUvScale.x)
    << "," << bits(a.TexUvScale.y) << " white " << bits(a.TexUvWhitePixel.x) << "," << bits(a.TexUvWhitePixel.y)
    << " ids " << a.PackIdMouseCursors << "," << a.PackIdLines << "\n";
  for (const ImVec4& l : a.TexUvLines) o << bits(l.x) << bits(l.y) << bits(l.z) << bits(l.w) << ";";
  for (const ImFontAtlasCustomRect& r : a.CustomRects)
    o << "rect " << r.Width << "x" << r.Height << "@" << r.X << "," << r.Y << " " << r.GlyphID << "\n";
  o << "pixels " << base::Sha256Hex({reinterpret_cast<const char*>(a.TexPixelsAlpha8),
                                     size_t(a.TexWidth) * size_t(a.TexHeight)})
    << "\n";
  for (const ImFont* f : a.Fonts) {
    o << "font " << bits(f->FontSize) << " " << bits(f->Ascent) << " " << bits(f->Descent) << " " << bits(f->Scale)
      << " fallback " << f->FallbackChar << " " << bits(f->FallbackAdvanceX) << " "
      << (f->FallbackGlyph ? int(f->FallbackGlyph - f->Glyphs.Data) : -1) << " ellipsis " << f->EllipsisChar
      << " dot " << f->DotChar << " surface " << f->MetricsTotalSurface << " configs " << f->ConfigDataCount
      << " config " << (f->ConfigData && f->ConfigData->DstFont == f) << " atlas " << (f->ContainerAtlas == &a)
      << " dirty " << f->DirtyLookupTables << "\n";
    for (const ImFontGlyph& g : f->Glyphs) {
      o << g.Codepoint << "," << g.Visible << g.Colored;
      for (float v : {g.AdvanceX, g.X0, g.Y0, g.X1, g.Y1, g.U0, g.V0, g.U1, g.V1}) o << "," << bits(v);
      o << ";";
    }
    o << "\nadvance";
    for (float v : f->IndexAdvanceX) o << " " << bits(v);
    o << "\nlookup";
    for (ImWchar v : f->IndexLookup) o << " " << v;
    o << "\npages";
    for (ImU8 v : f->Used4kPagesMap) o << " " << int(v);
    o << "\n";
  }
  return o.str();
}

// Where two descriptions first differ.
std::string firstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  size_t from = i < 80 ? 0 : i - 80;
  return "at " + std::to_string(i) + ": " + a.substr(from, 160) + "\n  vs " + b.substr(from, 160);
}

struct Bake {
  bool cached = false;
  std::string fonts;
};

// One start's fonts, in a toolkit context of its own.
Bake bake(double scale, const std::string& cacheDir) {
  ImGuiContext* c = ImGui::CreateContext();
  Bake b;
  {
    Kit kit;
    kit.atlasCacheDir = cacheDir;
    EXPECT_TRUE(kit.buildFonts(scale));
    b.cached = kit.fontsCached();
    b.fonts = describe(*ImGui::GetIO().Fonts);
    // The masked editors' bullet, set up after the build.
    const ImFontGlyph* star = kit.maskFont()->FindGlyph('*');
    b.fonts += "mask " + std::to_string(star ? star->Codepoint : 0) + "\n";
  }
  ImGui::DestroyContext(c);
  return b;
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string readAll(const std::string& path) { return base::ReadFile(path).value_or(""); }

void writeAll(const std::string& path, const std::string& data, mode_t mode = 0600) {
  ::unlink(path.c_str());
  ASSERT_TRUE(base::WriteFile(path, data, mode).ok());
  ::chmod(path.c_str(), mode);
}

// A small atlas (one face at one size) through the same steps as the kit's start: read the bake
// when it is there, else bake and keep it.
Bake smallBake(const std::string& cacheDir) {
  static std::string face = base::ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf").value_or("");
  EXPECT_FALSE(face.empty()) << "scripts/setup installs the DejaVu fonts";
  ImFontAtlas a;
  ImFontConfig c;
  c.FontDataOwnedByAtlas = false;
  a.AddFontFromMemoryTTF(face.data(), int(face.size()), 13, &c, a.GetGlyphRangesDefault());
  const std::string key = atlasKey(a, 1);
  Bake b;
  b.cached = loadAtlas(a, cacheDir, key);
  if (!b.cached) {
    EXPECT_TRUE(a.Build());
    (void)saveAtlas(a, cacheDir, key);
  }
  b.fonts = describe(a);
  return b;
}

class AtlasCache : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("qf-atlas-");
    ASSERT_TRUE(d.ok());
    root = *d;
    dir = base::JoinPath(root, "cache");
    file = atlasCachePath(dir);
  }
  void TearDown() override {
    ::chmod(dir.c_str(), 0700);
    (void)base::RemoveAll(root);
  }
  std::string root, dir, file;
};

TEST_F(AtlasCache, AStartThatReadsTheBakeHasTheFontsABakeGives) {
  for (double scale : {1.0, 2.0}) {
    SCOPED_TRACE(scale);
    const Bake first = bake(scale, dir);
    EXPECT_FALSE(first.cached) << "a scale not baked before is baked";
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    const Bake again = bake(scale, dir);
    EXPECT_TRUE(again.cached);
    EXPECT_TRUE(again.fonts == first.fonts) << firstDifference(again.fonts, first.fonts);
  }
}

TEST_F(AtlasCache, AFileThatIsNotThisUsersIntactBakeIsNotRead) {
  const Bake fresh = smallBake(dir);
  ASSERT_FALSE(fresh.cached);
  const std::string good = readAll(file);
  ASSERT_GT(good.size(), 1000u);
  ASSERT_TRUE(smallBake(dir).cached);
  // The same bytes with a digest made for them: only the reader's own checks stand in the way.
  auto forged = [&](size_t at, uint32_t v) {
    std::string f = good.substr(0, good.size() - 32);
    std::memcpy(f.data() + at, &v, sizeof v);
    return f + base::Sha256(f);
  };
  const size_t widthAt = 8 + 32;  // after the magic and the key
  struct Case {
    const char* name;
    std::function<void()> spoil;
    bool rewritten;  // a fresh bake replaces the file
  };
  const Case cases[] = {
      {"a byte of the pixels changed",
       [&] {
         std::string f = good;
         f[f.size() - 100] ^= 1;
         writeAll(file, f);
       },
       true},
      {"cut short", [&] { writeAll(file, good.substr(0, good.size() / 2)); }, true},
      {"empty", [&] { writeAll(file, ""); }, true},
      {"a width beyond any texture, digest made anew", [&] { writeAll(file, forged(widthAt, 1u << 20)); }, true},
      {"a width that does not match the pixels, digest made anew", [&] { writeAll(file, forged(widthAt, 1)); },
       true},
      {"a font count that does not match, digest made anew",
       [&] {
         // The count of fonts follows the texture's numbers, the lines' corners, the two ids and
         // the custom rectangles.
         uint32_t rects = 0;
         const size_t rectsAt = widthAt + 8 + 16 + 64 * 16 + 8;
         std::memcpy(&rects, good.data() + rectsAt, 4);
         writeAll(file, forged(rectsAt + 4 + rects * 24, 3));
       },
       true},
      {"readable by others", [&] { writeAll(file, good, 0644); }, true},
      {"a link to a good bake",
       [&] {
         const std::string other = base::JoinPath(root, "elsewhere");
         writeAll(other, good);
         ::unlink(file.c_str());
         ASSERT_EQ(::symlink(other.c_str(), file.c_str()), 0);
       },
       true},
      {"in a directory others can enter",
       [&] {
         writeAll(file, good);
         ::chmod(dir.c_str(), 0755);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const std::string before = readAll(file);
    const Bake b = smallBake(dir);
    EXPECT_FALSE(b.cached);
    EXPECT_TRUE(b.fonts == fresh.fonts);
    if (c.rewritten) {
      EXPECT_EQ(modeOf(file), 0600u) << "a private file again";
      EXPECT_TRUE(readAll(file) == good) << "the fresh bake is kept";
    } else {
      EXPECT_TRUE(readAll(file) == before) << "nothing is written where others can look";
    }
    ::chmod(dir.c_str(), 0700);
    writeAll(file, good);
  }
  const Bake b = smallBake(dir);
  EXPECT_TRUE(b.cached) << "the good bake is read";
  EXPECT_TRUE(b.fonts == fresh.fonts) << firstDifference(b.fonts, fresh.fonts);
}

// Files whose every byte is what a writer chose, digest included: each field the reader takes is held
// to what a bake can leave, and a file with one out of line is baked afresh (never handed to the
// toolkit, which would abort or read past its tables on it).
TEST_F(AtlasCache, ACraftedFieldIsBakedAfresh) {
  const Bake fresh = smallBake(dir);
  ASSERT_FALSE(fresh.cached);
  const std::string good = readAll(file);
  const std::string body = good.substr(0, good.size() - 32);
  // Where the fields are: the magic and the key, the texture's size, its two scales, the lines'
  // corners, the two ids and the custom rectangles (24 bytes each), then the fonts; the first font's
  // numbers are 32 bytes and each glyph 40.
  const size_t widthAt = 8 + 32, scaleAt = widthAt + 8, whiteAt = scaleAt + 8, linesAt = whiteAt + 8;
  const size_t cursorsAt = linesAt + 64 * 16, rectsAt = cursorsAt + 8;
  int32_t rects = 0, width = 0;
  std::memcpy(&rects, body.data() + rectsAt, 4);
  std::memcpy(&width, body.data() + widthAt, 4);
  const size_t fontAt = rectsAt + 4 + size_t(rects) * 24 + 4;
  const size_t glyphsAt = fontAt + 28;
  int32_t glyphs = 0;
  std::memcpy(&glyphs, body.data() + glyphsAt, 4);
  ASSERT_GT(rects, 0);
  ASSERT_GT(glyphs, 1);
  const size_t glyph0 = glyphsAt + 4;
  auto sealed = [](std::string b) { return b + base::Sha256(b); };
  auto with = [&](size_t at, auto v) {
    std::string b = body;
    std::memcpy(b.data() + at, &v, sizeof v);
    return sealed(b);
  };
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      // No glyph at all, the glyphs' bytes gone too, so that every length still adds up.
      {"a font without glyphs",
       [&] {
         std::string b = body;
         b.erase(glyph0, size_t(glyphs) * 40);
         const int32_t zero = 0;
         std::memcpy(b.data() + glyphsAt, &zero, 4);
         return sealed(b);
       }()},
      {"a glyph count of -1", with(glyphsAt, int32_t{-1})},
      {"more faces merged into the font than it has", with(fontAt + 20, int16_t{9})},
      {"a font size of 0", with(fontAt, 0.0f)},
      {"a negative scale", with(fontAt + 12, -1.0f)},
      {"a negative surface", with(fontAt + 16, int32_t{-5})},
      {"a texture scale that is not the texture's", with(scaleAt, 0.5f)},
      {"the white pixel outside the texture", with(whiteAt, 2.0f)},
      {"a line's corner outside the texture", with(linesAt + 4, -0.25f)},
      {"no mouse cursors in an atlas that has them", with(cursorsAt, int32_t{-1})},
      {"a rectangle past the texture's edge",
       with(rectsAt + 4 + 4, static_cast<uint16_t>(width))},  // its X
      {"a rectangle never packed", with(rectsAt + 4 + 4, uint16_t{0xFFFF})},
      {"a glyph's texture corner past 1", with(glyph0 + 4 + 5 * 4, 1.5f)},  // U0
      {"a glyph whose right edge is left of its left", with(glyph0 + 4 + 1 * 4, 1e6f)},  // X0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeAll(file, c.bytes);
    const Bake b = smallBake(dir);
    EXPECT_FALSE(b.cached);
    EXPECT_TRUE(b.fonts == fresh.fonts) << firstDifference(b.fonts, fresh.fonts);
    EXPECT_TRUE(readAll(file) == good) << "the fresh bake is kept";
  }
  writeAll(file, sealed(body));
  EXPECT_TRUE(smallBake(dir).cached) << "the untouched bake, sealed again, is read";
}

TEST(AtlasKey, FollowsTheFacesTheSizesAndTheScale) {
  auto data = base::ReadFile("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf");
  ASSERT_TRUE(data.ok()) << "scripts/setup installs the DejaVu fonts";
  std::string other = *data;
  other[other.size() / 2] ^= 1;
  static const ImWchar latin[] = {0x20, 0x7E, 0}, more[] = {0x20, 0xFF, 0};
  auto key = [](std::string& face, float px, const ImWchar* ranges, double scale) {
    ImFontAtlas a;
    ImFontConfig c;
    c.FontDataOwnedByAtlas = false;
    a.AddFontFromMemoryTTF(face.data(), int(face.size()), px, &c, ranges);
    return atlasKey(a, scale);
  };
  const std::string base = key(*data, 16, latin, 1);
  EXPECT_EQ(key(*data, 16, latin, 1), base) << "the same inputs, the same key";
  EXPECT_NE(key(other, 16, latin, 1), base) << "a face changed";
  EXPECT_NE(key(*data, 17, latin, 1), base) << "a size";
  EXPECT_NE(key(*data, 16, more, 1), base) << "the glyphs";
  EXPECT_NE(key(*data, 16, latin, 1.5), base) << "the scale";
}

}  // namespace
}  // namespace quillfort::kit
