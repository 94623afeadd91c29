/*
 * Copies pictures of one byte per pixel into tightly packed Images, either thinned out and turned
 * upright or cropped to a rectangle. upright hands a new Image to uprightTo, which can also fill
 * one the caller already holds. Source rows may be padded, as they are found through the stride,
 * while output rows follow each other without gaps. Input without pixels gives an empty Image
 * rather than an error.
 */
#include "scanner/image.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace quillfort::scanner {

namespace {
int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }
}  // namespace

// The sums are made in 64 bits and then clamped, so an edge at INT_MAX stays there instead of
// wrapping to a negative value. A negative n shrinks the rectangle.
Rect Rect::Grow(int64_t n) const {
  return {{clampInt(int64_t{Min.X} - n), clampInt(int64_t{Min.Y} - n)},
          {clampInt(int64_t{Max.X} + n), clampInt(int64_t{Max.Y} + n)}};
}

Image upright(const uint8_t* pix, int width, int height, int stride, int rotation, int step) {
  Image out;
  uprightTo(out, pix, width, height, stride, rotation, step);
  return out;
}

void uprightTo(Image& out, const uint8_t* pix, int width, int height, int stride, int rotation,
               int step) {
  if (step < 1) step = 1;
  // The division drops an incomplete last step, which keeps reads inside the picture: width 10
  // with step 4 gives 2 columns, read from 0 and 4.
  const int w = width > 0 ? width / step : 0;
  const int h = height > 0 ? height / step : 0;
  if (w == 0 || h == 0 || pix == nullptr) {
    out.Width = 0;
    out.Height = 0;
    out.Pix.clear();
    return;
  }
  const bool turned = rotation == 90 || rotation == 270;
  out.Width = turned ? h : w;
  out.Height = turned ? w : h;
  out.Pix.resize(static_cast<size_t>(w) * h);
  uint8_t* dst = out.Pix.data();
  const size_t ow = static_cast<size_t>(out.Width);
  // Any rotation other than these three, such as 360 or -90, is copied unturned.
  if (rotation != 90 && rotation != 180 && rotation != 270) {
    for (int y = 0; y < h; y++) {
      const uint8_t* row = pix + static_cast<size_t>(y) * step * static_cast<size_t>(stride);
      if (step == 1) {
        std::memcpy(dst + static_cast<size_t>(y) * ow, row, static_cast<size_t>(w));
      } else {
        for (int x = 0; x < w; x++) dst[static_cast<size_t>(y) * ow + x] = row[static_cast<size_t>(x) * step];
      }
    }
    return;
  }
  // Turned copies walk the picture in tiles, so that reads and writes both stay in the cache; the
  // inner loop writes one destination row.
  constexpr int tile = 64;
  const size_t sstride = static_cast<size_t>(step) * static_cast<size_t>(stride);
  const size_t sstep = static_cast<size_t>(step);
  for (int y0 = 0; y0 < h; y0 += tile) {
    const int y1 = std::min(h, y0 + tile);
    for (int x0 = 0; x0 < w; x0 += tile) {
      const int x1 = std::min(w, x0 + tile);
      if (rotation == 180) {
        for (int y = y0; y < y1; y++) {
          const uint8_t* row = pix + static_cast<size_t>(y) * sstride;
          // Points at the last pixel of the mirrored row, so that subtracting x fills it from
          // right to left.
          uint8_t* d = dst + static_cast<size_t>(h - 1 - y) * ow + static_cast<size_t>(w - 1);
          for (int x = x0; x < x1; x++) *(d - x) = row[static_cast<size_t>(x) * sstep];
        }
        continue;
      }
      for (int x = x0; x < x1; x++) {
        const uint8_t* col = pix + static_cast<size_t>(x) * sstep;
        if (rotation == 90) {  // (x, y) -> (h-1-y, x): destination row x, right to left
          // In a picture 3 wide and 2 high, pixel (2, 0) lands in column 1 of row 2; turned by 270
          // it lands at (0, 0).
          uint8_t* d = dst + static_cast<size_t>(x) * ow + static_cast<size_t>(h - 1);
          for (int y = y0; y < y1; y++) *(d - y) = col[static_cast<size_t>(y) * sstride];
        } else {  // 270: (x, y) -> (y, w-1-x): destination row w-1-x, left to right
          uint8_t* d = dst + static_cast<size_t>(w - 1 - x) * ow;
          for (int y = y0; y < y1; y++) d[y] = col[static_cast<size_t>(y) * sstride];
        }
      }
    }
  }
}

Image cropOut(const Image& g, const Rect& r) {
  Image out;
  // Cutting the rectangle to the picture's bounds keeps the row copies below inside the pixels.
  // Without any overlap the result is an empty Image.
  Rect c = r.Canon().Intersect(g.Bounds());
  if (c.Empty() || g.Empty()) return out;
  out.Width = static_cast<int>(c.Dx());
  out.Height = static_cast<int>(c.Dy());
  out.Pix.resize(static_cast<size_t>(out.Width) * out.Height);
  for (int y = 0; y < out.Height; y++) {
    std::memcpy(out.Pix.data() + static_cast<size_t>(y) * out.Width,
                g.Pix.data() + static_cast<size_t>(c.Min.Y + y) * g.Width + c.Min.X,
                static_cast<size_t>(out.Width));
  }
  return out;
}

}  // namespace quillfort::scanner
