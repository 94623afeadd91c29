// Grey pictures and integer rectangles: camera frames turned upright, the pieces cut from them,
// and the rectangles of text found on them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "scanner/wiped.h"

namespace quillfort::scanner {

struct Point {
  int X = 0;
  int Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Min inclusive, Max exclusive; y grows downwards.
struct Rect {
  Point Min;
  Point Max;

  int64_t Dx() const { return int64_t{Max.X} - Min.X; }
  int64_t Dy() const { return int64_t{Max.Y} - Min.Y; }
  bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  // The same rectangle with its corners put in order.
  Rect Canon() const {
    return {{std::min(Min.X, Max.X), std::min(Min.Y, Max.Y)},
            {std::max(Min.X, Max.X), std::max(Min.Y, Max.Y)}};
  }
  // The common part; the zero rectangle when there is none.
  Rect Intersect(const Rect& o) const {
    Rect r{{std::max(Min.X, o.Min.X), std::max(Min.Y, o.Min.Y)},
           {std::min(Max.X, o.Max.X), std::min(Max.Y, o.Max.Y)}};
    return r.Empty() ? Rect{} : r;
  }
  // The smallest rectangle holding both; an empty one adds nothing.
  Rect Union(const Rect& o) const {
    if (Empty()) return o;
    if (o.Empty()) return *this;
    return {{std::min(Min.X, o.Min.X), std::min(Min.Y, o.Min.Y)},
            {std::max(Max.X, o.Max.X), std::max(Max.Y, o.Max.Y)}};
  }
  // Grown by n on every side (shrunk for a negative n), saturating at the int range.
  Rect Grow(int64_t n) const;
  bool Contains(Point p) const { return p.X >= Min.X && p.X < Max.X && p.Y >= Min.Y && p.Y < Max.Y; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// An 8-bit grey picture, row after row without padding, origin (0, 0).
struct Image {
  int Width = 0;
  int Height = 0;
  Bytes Pix;

  Rect Bounds() const { return {{0, 0}, {Width, Height}}; }
  bool Empty() const { return Width <= 0 || Height <= 0; }
  uint8_t At(int x, int y) const { return Pix[static_cast<size_t>(y) * Width + x]; }
};

// A new picture of the source (width × height pixels, stride bytes from one row to the next)
// sampled at every step-th pixel in both directions and turned clockwise by rotation degrees:
// 90, 180 and 270 turn it, any other value leaves it as it is. A step below 1 counts as 1. The
// caller guarantees that pix holds stride × (height − 1) + width bytes.
Image upright(const uint8_t* pix, int width, int height, int stride, int rotation, int step);
// The same into out, reusing its memory when it is large enough.
void uprightTo(Image& out, const uint8_t* pix, int width, int height, int stride, int rotation,
               int step);

// The part of g inside r (clipped to g), copied into a new picture; empty when they do not meet.
Image cropOut(const Image& g, const Rect& r);

}  // namespace quillfort::scanner
