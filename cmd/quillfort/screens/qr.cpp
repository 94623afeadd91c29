/*
 * Turns a text into a grid of QR modules and paints that grid as a card with ImGui. newQR encodes
 * once and copies the symbol, with its quiet zone, into a QR value, or returns an error. qrCard
 * wraps such a value in a widget that needs nothing from the encoder when it draws. A separate
 * helper reads the clipboard as a string.
 */
#include "screens/qr.h"

#include <imgui.h>
#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstring>

namespace quillfort::screens {

base::Result<QR> newQR(const std::string& text) {
  // Cleared first because a failure below is explained from errno, and an older value would give
  // the wrong reason.
  errno = 0;
  QRcode* c = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (c == nullptr) {
    return base::Error(std::string("the code cannot be drawn: ") +
                       (errno == ERANGE ? "the text is too long for a QR code" : std::strerror(errno ? errno : EINVAL)));
  }
  constexpr int quiet = 4;
  QR q;
  q.text = text;
  q.side = c->width + 2 * quiet;
  q.dark.assign(size_t(q.side) * size_t(q.side), 0);
  // Only the low bit of a libqrencode module says whether it is dark; the other bits describe its
  // role, so they are masked off.
  for (int y = 0; y < c->width; ++y)
    for (int x = 0; x < c->width; ++x)
      q.dark[size_t(y + quiet) * size_t(q.side) + size_t(x + quiet)] = c->data[y * c->width + x] & 1;
  QRcode_free(c);
  return q;
}

kit::Widget qrCard(kit::Kit& k, const QR& q) {
  // The symbol is captured by value because the widget runs after this call returns; the kit is
  // held by reference and must outlive it.
  return [&k, q](const kit::Ctx& ctx) -> kit::Dims {
    const int card = ctx.px(272), img = ctx.px(240), pad = (card - img) / 2;
    kit::Dims d{std::max(ctx.minW, ctx.maxW), card, -1};
    if (ctx.measure) return d;
    const int x0 = ctx.x + std::max(0, (ctx.maxW - card) / 2), y0 = ctx.y;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 white = IM_COL32(255, 255, 255, 255), black = IM_COL32(0, 0, 0, 255);
    dl->AddRectFilled(ImVec2(float(x0), float(y0)), ImVec2(float(x0 + card), float(y0 + card)), white,
                      float(ctx.px(16)));
    const int ix = x0 + pad, iy = y0 + pad;
    // Neighbours share an edge, so rounding leaves no gap or overlap: with side 33 and img 240,
    // edges 1 to 4 fall at 7, 14, 21 and 29.
    auto edge = [&](int i) { return int((int64_t(i) * img) / q.side); };  // nearest: whole pixels
    for (int y = 0; y < q.side; ++y) {
      for (int x = 0; x < q.side;) {
        if (!q.dark[size_t(y) * size_t(q.side) + size_t(x)]) {
          ++x;
          continue;
        }
        // A run of dark modules in a row becomes one rectangle.
        int e = x;
        while (e < q.side && q.dark[size_t(y) * size_t(q.side) + size_t(e)]) ++e;
        dl->AddRectFilled(ImVec2(float(ix + edge(x)), float(iy + edge(y))),
                          ImVec2(float(ix + edge(e)), float(iy + edge(y + 1))), black);
        x = e;
      }
    }
    kit::Ctx at = ctx;
    at.x = x0;
    k.recordItem(at, "qr", q.text, kit::Dims{card, card, -1});
    return d;
  };
}

}  // namespace quillfort::screens

namespace quillfort::screens {

}  // namespace quillfort::screens

namespace quillfort::screens {

std::string clipboardText() {
  const char* t = ImGui::GetClipboardText();
  return t ? std::string(t) : std::string();
}

}  // namespace quillfort::screens
