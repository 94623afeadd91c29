/*
 * Turns a built font atlas into one flat file and back, so that a later start can skip
 * rasterising. atlasKey hashes the inputs before anything is built; saveAtlas writes magic, key,
 * texture numbers, rectangles, fonts with their glyphs, pixels and a closing digest; loadAtlas
 * walks the same fields in the same order. No schema is shared between the two, so a field added,
 * moved or retyped on one side must change on the other, along with kMagic so that older files
 * stop matching.
 */
#include "kit/atlas_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"

namespace quillfort::kit {

namespace {

constexpr char kMagic[8] = {'Q', 'F', 'A', 'T', 'L', 'A', 'S', '1'};
constexpr size_t kDigest = 32;
// 96 MiB, checked before the buffer is sized, so that a file's length cannot ask for more memory
// than this.
constexpr size_t kMaxFile = size_t(96) << 20;
constexpr int kMaxSide = 16384;

// Fields go in as raw host bytes with no tags, padding or lengths between them, so only their
// order and types say where one ends. Callers pass scalars and not whole structs, whose padding
// bytes could make equal values hash differently.
class Out {
 public:
  template <class T>
  void put(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  void bytes(const void* p, size_t n) { s.append(static_cast<const char*>(p), n); }
  std::string s;
};

// A cursor over bytes it does not own; they must outlive it. After a failed get the position is of
// no use, and the callers give up at the first false.
class In {
 public:
  explicit In(std::string_view d) : d_(d) {}
  template <class T>
  bool get(T* v) {
    static_assert(std::is_trivially_copyable_v<T>);
    // The subtraction is unsigned, so it holds only while at_ is not past the end. get keeps to
    // that by moving on only after this test.
    if (d_.size() - at_ < sizeof *v) return false;
    std::memcpy(v, d_.data() + at_, sizeof *v);
    at_ += sizeof *v;
    // NaN and infinity are refused here, so the range checks in loadAtlas compare finite numbers.
    if constexpr (std::is_floating_point_v<T>) return std::isfinite(*v);
    return true;
  }
  // Picked over the template for vectors, so that each component goes through the finite check.
  bool get(ImVec2* v) { return get(&v->x) && get(&v->y); }
  bool get(ImVec4* v) { return get(&v->x) && get(&v->y) && get(&v->z) && get(&v->w); }
  std::string_view rest() const { return d_.substr(at_); }
  // Does not check the bound: the caller must already know that n bytes are left.
  void skip(size_t n) { at_ += n; }

 private:
  std::string_view d_;
  size_t at_ = 0;
};

void putV2(Out& o, ImVec2 v) {
  o.put(v.x);
  o.put(v.y);
}

// The directory holds only this user's files: owned by them, entered by nobody else.
bool privateDir(const std::string& dir) {
  struct stat st;
  // lstat does not follow a link at the end of the path, so a link to a directory fails S_ISDIR.
  // The mask refuses any group or other bit: 0700 passes, while 0750 leaves 050 and fails.
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// The file's bytes when it is a regular file of this user's that nobody else can read or write.
bool readPrivate(const std::string& path, std::string* out) {
  // The checks below run on the open descriptor, not the path, so the file examined is the file
  // read even if the name is replaced meanwhile. On false, out may hold partial bytes.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0 && st.st_size > 0 && size_t(st.st_size) <= kMaxFile;
  if (ok) {
    out->resize(size_t(st.st_size));
    size_t got = 0;
    // read may return less than asked, so it is repeated. End of file before the expected size
    // leaves got short, and the result is false.
    while (got < out->size()) {
      ssize_t n = ::read(fd, out->data() + got, out->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    ok = got == out->size();
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string atlasCachePath(const std::string& dir) { return base::JoinPath(dir, "fonts.atlas"); }

std::string atlasKey(const ImFontAtlas& a, double scale) {
  Out o;
  o.bytes(kMagic, sizeof kMagic);
  o.put(int(IMGUI_VERSION_NUM));
  o.put(sizeof(ImWchar));
  o.put(sizeof(ImFontGlyph));
  o.put(a.Flags);
  o.put(a.TexDesiredWidth);
  o.put(a.TexGlyphPadding);
  o.put(a.FontBuilderFlags);
  o.put(scale);
  std::map<const void*, std::string> digests;  // a face used at several sizes is read once
  // Configurations are hashed in the order they were added, so adding the same faces in another
  // order gives another key.
  for (const ImFontConfig& c : a.ConfigData) {
    auto [it, fresh] = digests.try_emplace(c.FontData);
    if (fresh) it->second = base::Sha256({static_cast<const char*>(c.FontData), size_t(c.FontDataSize)});
    o.bytes(it->second.data(), it->second.size());
    o.put(c.FontDataSize);
    o.put(c.FontNo);
    o.put(c.SizePixels);
    o.put(c.OversampleH);
    o.put(c.OversampleV);
    o.put(c.PixelSnapH);
    putV2(o, c.GlyphExtraSpacing);
    putV2(o, c.GlyphOffset);
    o.put(c.GlyphMinAdvanceX);
    o.put(c.GlyphMaxAdvanceX);
    o.put(c.MergeMode);
    o.put(c.FontBuilderFlags);
    o.put(c.RasterizerMultiply);
    o.put(c.EllipsisChar);
    int n = 0;
    // Ranges are pairs ended by a zero: {0x20, 0x7E, 0} puts both ends and then a count of 1. A
    // null list puts a count of 0.
    for (const ImWchar* r = c.GlyphRanges; r && r[0]; r += 2, ++n) {
      o.put(r[0]);
      o.put(r[1]);
    }
    o.put(n);
  }
  return base::Sha256(o.s);
}

base::Status saveAtlas(const ImFontAtlas& a, const std::string& dir, const std::string& key) {
  if (!a.TexReady || !a.TexPixelsAlpha8 || a.TexPixelsUseColors || key.size() != kDigest)
    return base::Error("font atlas: nothing to keep");
  // Such a rectangle points at a font, and the record written below has no field for that pointer.
  for (const ImFontAtlasCustomRect& r : a.CustomRects)
    if (r.Font) return base::Error("font atlas: custom glyphs are not kept");
  RETURN_IF_ERROR(base::MakeDirs(dir, 0700));
  // Checked after MakeDirs, because a directory that already existed may have another owner or a
  // wider mode.
  if (!privateDir(dir)) return base::Errorf("font atlas: {} is not private to this user", dir);
  Out o;
  o.bytes(kMagic, sizeof kMagic);
  o.bytes(key.data(), key.size());
  o.put(a.TexWidth);
  o.put(a.TexHeight);
  putV2(o, a.TexUvScale);
  putV2(o, a.TexUvWhitePixel);
  for (const ImVec4& l : a.TexUvLines) {
    o.put(l.x);
    o.put(l.y);
    o.put(l.z);
    o.put(l.w);
  }
  o.put(a.PackIdMouseCursors);
  o.put(a.PackIdLines);
  o.put(a.CustomRects.Size);
  for (const ImFontAtlasCustomRect& r : a.CustomRects) {
    o.put(r.Width);
    o.put(r.Height);
    o.put(r.X);
    o.put(r.Y);
    o.put(r.GlyphID);
    o.put(r.GlyphAdvanceX);
    putV2(o, r.GlyphOffset);
  }
  o.put(a.Fonts.Size);
  for (const ImFont* f : a.Fonts) {
    o.put(f->FontSize);
    o.put(f->Ascent);
    o.put(f->Descent);
    o.put(f->Scale);
    o.put(f->MetricsTotalSurface);
    o.put(f->ConfigDataCount);
    o.put(f->FallbackChar);
    o.put(f->EllipsisChar);
    o.put(f->DotChar);
    o.put(f->Glyphs.Size);
    for (const ImFontGlyph& g : f->Glyphs) {
      // Two flag bits below the codepoint: a visible, uncoloured 'A' (0x41) is 0x41 << 2 | 2 =
      // 262. With the nine floats that follow, a glyph takes 40 bytes, a size loadAtlas counts on.
      o.put(uint32_t(g.Colored | g.Visible << 1 | g.Codepoint << 2));
      for (float v : {g.AdvanceX, g.X0, g.Y0, g.X1, g.Y1, g.U0, g.V0, g.U1, g.V1}) o.put(v);
    }
  }
  o.bytes(a.TexPixelsAlpha8, size_t(a.TexWidth) * size_t(a.TexHeight));
  // Covers all that precedes it, magic and key included.
  std::string sum = base::Sha256(o.s);
  o.bytes(sum.data(), sum.size());
  return base::WriteFileAtomic(atlasCachePath(dir), o.s, 0600);
}

bool loadAtlas(ImFontAtlas& a, const std::string& dir, const std::string& key) {
  // The rectangles the build adds for itself are kept; an atlas asking for rectangles of its own
  // is baked every time.
  if (a.Locked || a.TexReady || a.Fonts.Size == 0 || a.CustomRects.Size != 0 || key.size() != kDigest ||
      !privateDir(dir))
    return false;
  std::string file;
  if (!readPrivate(atlasCachePath(dir), &file)) return false;
  // The minimum of 8 + 2 * 32 = 72 bytes keeps the subtraction and the skip below within the file.
  // The key is compared before the digest is computed, so a file for other inputs costs no
  // hashing.
  if (file.size() < sizeof kMagic + 2 * kDigest || std::memcmp(file.data(), kMagic, sizeof kMagic) != 0 ||
      file.compare(sizeof kMagic, kDigest, key) != 0)
    return false;
  std::string_view body(file.data(), file.size() - kDigest);
  if (base::Sha256(body) != std::string_view(file).substr(body.size())) return false;

  // Everything is read and checked before the atlas changes.
  In in(body);
  in.skip(sizeof kMagic + kDigest);
  int w = 0, h = 0, cursors = 0, lines = 0, nRects = 0, nFonts = 0;
  ImVec2 uvScale, uvWhite;
  ImVec4 uvLines[IM_ARRAYSIZE(a.TexUvLines)];
  if (!in.get(&w) || !in.get(&h) || w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) return false;
  // Every field is held to what a build of this atlas can leave, so that the toolkit, which trusts
  // its atlas, never meets a value its own build would not make.
  auto unit = [](float v) { return v >= 0 && v <= 1; };
  if (!in.get(&uvScale) || !in.get(&uvWhite)) return false;
  // Exact float comparison is meant: the build computes the same quotient, so a width of 512 must
  // give exactly 0.001953125.
  if (uvScale.x != 1.0f / float(w) || uvScale.y != 1.0f / float(h) || !unit(uvWhite.x) || !unit(uvWhite.y))
    return false;
  for (ImVec4& l : uvLines)
    if (!in.get(&l) || !unit(l.x) || !unit(l.y) || !unit(l.z) || !unit(l.w)) return false;
  if (!in.get(&cursors) || !in.get(&lines) || !in.get(&nRects) || nRects < 0 || nRects > 64) return false;
  // -1 stands for absent; any other id indexes the rectangles and so must be below their count.
  if (cursors < -1 || cursors >= nRects || lines < -1 || lines >= nRects) return false;
  // The build packs the mouse cursors and the lines unless the atlas's flags leave them out.
  if ((cursors < 0) != ((a.Flags & ImFontAtlasFlags_NoMouseCursors) != 0) ||
      (lines < 0) != ((a.Flags & ImFontAtlasFlags_NoBakedLines) != 0))
    return false;
  ImVector<ImFontAtlasCustomRect> rects;
  rects.resize(nRects);
  for (ImFontAtlasCustomRect& r : rects) {
    if (!in.get(&r.Width) || !in.get(&r.Height) || !in.get(&r.X) || !in.get(&r.Y) || !in.get(&r.GlyphID) ||
        !in.get(&r.GlyphAdvanceX) || !in.get(&r.GlyphOffset))
      return false;
    // Packed, and inside the texture.
    if (!r.IsPacked() || int(r.X) + int(r.Width) > w || int(r.Y) + int(r.Height) > h) return false;
  }
  if (!in.get(&nFonts) || nFonts != a.Fonts.Size) return false;
  struct Font {
    float size, ascent, descent, scale;
    int surface;
    short configs;
    ImWchar fallback, ellipsis, dot;
    ImVector<ImFontGlyph> glyphs;
  };
  std::vector<Font> fonts(static_cast<size_t>(nFonts));
  for (size_t i = 0; i < fonts.size(); ++i) {
    Font& f = fonts[i];
    int n = 0;
    if (!in.get(&f.size) || !in.get(&f.ascent) || !in.get(&f.descent) || !in.get(&f.scale) || !in.get(&f.surface) ||
        !in.get(&f.configs) || !in.get(&f.fallback) || !in.get(&f.ellipsis) || !in.get(&f.dot) || !in.get(&n))
      return false;
    // The faces merged into the font: the toolkit reads that many of its configurations.
    int configs = 0;
    // Adds one for each configuration that feeds this font, so a base face with two merged into it
    // gives 3.
    for (const ImFontConfig& c : a.ConfigData) configs += c.DstFont == a.Fonts[int(i)];
    if (!(f.size > 0) || !(f.scale > 0) || f.surface < 0 || f.configs != configs || configs == 0) return false;
    // At least one glyph (the toolkit falls back to one), and room for the tab it adds.
    if (n < 1 || n >= 0xFFFF - 1 || in.rest().size() / 40 < size_t(n)) return false;
    // The count has been held against the bytes left, at 40 per glyph, before this allocates: 1000
    // glyphs need at least 40,000 bytes remaining.
    f.glyphs.resize(n);
    for (ImFontGlyph& g : f.glyphs) {
      uint32_t bits = 0;
      float v[9];
      if (!in.get(&bits)) return false;
      for (float& x : v)
        if (!in.get(&x)) return false;
      const uint32_t cp = bits >> 2;
      // v follows the order of writing: advance, then the box X0, Y0, X1, Y1, then the four
      // texture coordinates from v[5]. Equal edges pass, since a blank glyph may have an empty
      // box.
      if (cp > IM_UNICODE_CODEPOINT_MAX || !(v[1] <= v[3]) || !(v[2] <= v[4])) return false;
      for (int k = 5; k < 9; ++k)
        if (!unit(v[k])) return false;
      g.Colored = bits & 1;
      g.Visible = bits >> 1 & 1;
      g.Codepoint = cp;
      g.AdvanceX = v[0];
      g.X0 = v[1], g.Y0 = v[2], g.X1 = v[3], g.Y1 = v[4];
      g.U0 = v[5], g.V0 = v[6], g.U1 = v[7], g.V1 = v[8];
    }
  }
  // The pixels carry no length of their own, so what is left must be exactly one byte per texel,
  // with nothing after it.
  if (in.rest().size() != size_t(w) * size_t(h)) return false;

  // From here on nothing returns false; a new check belongs above this line, or a failure would
  // leave the atlas half filled.
  a.ClearTexData();
  // Allocated with the toolkit's allocator because the atlas frees its pixels with the matching
  // call.
  a.TexPixelsAlpha8 = static_cast<unsigned char*>(IM_ALLOC(size_t(w) * size_t(h)));
  std::memcpy(a.TexPixelsAlpha8, in.rest().data(), size_t(w) * size_t(h));
  a.TexWidth = w;
  a.TexHeight = h;
  a.TexUvScale = uvScale;
  a.TexUvWhitePixel = uvWhite;
  std::memcpy(a.TexUvLines, uvLines, sizeof uvLines);
  a.CustomRects.swap(rects);
  a.PackIdMouseCursors = cursors;
  a.PackIdLines = lines;
  for (int i = 0; i < nFonts; ++i) {
    ImFont* f = a.Fonts[i];
    Font& s = fonts[size_t(i)];
    // Must come before the assignments below, as it resets the font's size, metrics, glyphs and
    // atlas pointer.
    f->ClearOutputData();
    f->ContainerAtlas = &a;
    f->ConfigData = nullptr;
    // Takes the first configuration for this font. The pointer leads into a.ConfigData, so it
    // lasts only while that vector is not reallocated.
    for (const ImFontConfig& c : a.ConfigData)
      if (c.DstFont == f) {
        f->ConfigData = &c;
        break;
      }
    f->FontSize = s.size;
    f->Ascent = s.ascent;
    f->Descent = s.descent;
    f->Scale = s.scale;
    f->MetricsTotalSurface = s.surface;
    f->ConfigDataCount = s.configs;
    f->FallbackChar = s.fallback;
    f->EllipsisChar = s.ellipsis;
    f->DotChar = s.dot;
    f->Glyphs.swap(s.glyphs);
    // Comes after the glyphs and special characters are in place, since it derives the index
    // tables and the fallback glyph from them; those are not stored in the file.
    f->BuildLookupTable();
  }
  // Marks the atlas as built, which also makes a second loadAtlas on it return false.
  a.TexReady = true;
  return true;
}

}  // namespace quillfort::kit
