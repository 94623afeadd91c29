#include "scanner/image.h"

#include <climits>
#include <cstring>

namespace quillfort::scanner {

namespace {
int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }
}  // namespace

Rect Rect::Grow(int64_t n) const {
  return {{clampInt(int64_t{Min.X} - n), clampInt(int64_t{Min.Y} - n)},
          {clampInt(int64_t{Max.X} + n), clampInt(int64_t{Max.Y} + n)}};
}

Image upright(const uint8_t* pix, int width, int height, int stride, int rotation, int step) {
  if (step < 1) step = 1;
  Image out;
  if (width <= 0 || height <= 0 || pix == nullptr) return out;
  const int w = width / step;
  const int h = height / step;
  if (w == 0 || h == 0) return out;
  const bool turned = rotation == 90 || rotation == 270;
  out.Width = turned ? h : w;
  out.Height = turned ? w : h;
  out.Pix.resize(static_cast<size_t>(w) * h);
  uint8_t* dst = out.Pix.data();
  const size_t ow = static_cast<size_t>(out.Width);
  for (int y = 0; y < h; y++) {
    const uint8_t* row = pix + static_cast<size_t>(y) * step * stride;
    switch (rotation) {
      case 90:  // (x, y) -> (h-1-y, x)
        for (int x = 0; x < w; x++) dst[static_cast<size_t>(x) * ow + (h - 1 - y)] = row[static_cast<size_t>(x) * step];
        break;
      case 180:  // (x, y) -> (w-1-x, h-1-y)
        for (int x = 0; x < w; x++) dst[static_cast<size_t>(h - 1 - y) * ow + (w - 1 - x)] = row[static_cast<size_t>(x) * step];
        break;
      case 270:  // (x, y) -> (y, w-1-x)
        for (int x = 0; x < w; x++) dst[static_cast<size_t>(w - 1 - x) * ow + y] = row[static_cast<size_t>(x) * step];
        break;
      default:
        if (step == 1) {
          std::memcpy(dst + static_cast<size_t>(y) * ow, row, static_cast<size_t>(w));
        } else {
          for (int x = 0; x < w; x++) dst[static_cast<size_t>(y) * ow + x] = row[static_cast<size_t>(x) * step];
        }
    }
  }
  return out;
}

Image cropOut(const Image& g, const Rect& r) {
  Image out;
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
