/*
 * Wraps widgets in closures that set where a child goes when they run; the same closure serves
 * measuring and drawing, and column stacks its children through centred.
 */
#include "screens/layout.h"

#include <algorithm>

namespace quillfort::screens {

using kit::Ctx;
using kit::Dims;

Widget centred(Widget w) {
  return [w = std::move(w)](const Ctx& ctx) -> Dims {
    Ctx in = ctx.loose();
    Dims d = w(in.measuring());
    Dims out{std::max(ctx.minW, std::max(d.w, ctx.maxW)), d.h, d.baseline};
    if (ctx.measure) return out;
    // A child of 100 px in 300 starts 100 px in; one wider than the room starts at the left edge.
    w(in.at(ctx.x + std::max(0, (ctx.maxW - d.w) / 2), ctx.y));
    return out;
  };
}

Widget column(std::vector<Widget> ws) {
  return [ws = std::move(ws)](const Ctx& ctx) -> Dims {
    int y = ctx.y, w = 0;
    for (const auto& c : ws) {
      Dims d = centred(c)(ctx.at(ctx.x, y));
      y += d.h;
      w = std::max(w, d.w);
    }
    return Dims{w, y - ctx.y, -1};
  };
}

Widget inset(Widget w, double left, double top, double bottom) {
  return [w = std::move(w), left, top, bottom](const Ctx& ctx) -> Dims {
    int l = ctx.px(left), t = ctx.px(top), b = ctx.px(bottom);
    // At least 1 px of width stays, however large the indent.
    Ctx in = ctx.widths(std::max(0, ctx.minW - l), std::max(1, ctx.maxW - l)).at(ctx.x + l, ctx.y + t);
    Dims d = w(ctx.measure ? in.measuring() : in);
    return Dims{d.w + l, d.h + t + b, d.baseline < 0 ? -1 : d.baseline + t};
  };
}

}  // namespace quillfort::screens
