// The camera screens: scanning a pairing code, the live photo of another screen with its outlined
// fields and marks, and the review of what was read.
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/log.h"
#include "frame.h"
#include "scanner/scanner.h"
#include "screens/layout.h"
#include "screens/screens.h"

namespace quillfort::screens {

using kit::clickArea;
using kit::Ctx;
using kit::Dims;
using kit::Kit;
using scanner::Image;
using scanner::Point;
using scanner::Rect;

namespace {

// Builds the rows of three camera screens and draws the pictures in them. Each frame, a row
// function first handles clicks, then takes over new state from the scanner or the application
// object, and last returns widgets that measure and draw themselves. Clicks are registered while a
// widget draws and read by name or through the candidate when the rows are next built, so both
// sides must use the same Clickable. Pictures become textures on first drawing and are cached in a
// Drawable slot, which has to be reset whenever the picture changes.
ImU32 col(kit::Colour c) { return c.packed(); }
ImDrawList* dl() { return ImGui::GetWindowDrawList(); }
ImVec2 v2(double x, double y) { return ImVec2(float(x), float(y)); }

const kit::Icon icChecked{0xE834}, icUnchecked{0xE835};

// A picture as a texture of the window, at most maxSide pixels on its long side. Its pixels are
// overwritten with zeros before the texture is deleted; the copy it was made from is wiped memory.
class Texture : public Drawable {
 public:
  Texture(const Image& img, int maxSide) {
    if (img.Empty()) return;
    // Rounded up so that the reduced long side stays within the limit: 4000 pixels with maxSide
    // 1024 give 5023 / 1024 = 4, so about 1000 remain.
    const int step = std::max(1, (std::max(img.Width, img.Height) + maxSide - 1) / maxSide);
    Image small = scanner::upright(img.Pix.data(), img.Width, img.Height, img.Width, 0, step);
    w_ = small.Width;
    h_ = small.Height;
    // id_ stays 0 here, which ok() reports as no texture.
    if (w_ <= 0 || h_ <= 0) return;
    scanner::Bytes rgba(size_t(w_) * size_t(h_) * 4);
    // The source has one grey byte per pixel; it is repeated into red, green and blue with full
    // opacity.
    for (size_t i = 0, n = size_t(w_) * size_t(h_); i < n; ++i) {
      rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = small.Pix[i];
      rgba[4 * i + 3] = 255;
    }
    // The current binding is remembered and put back, so other drawing code finds the GL state it
    // left.
    GLint prev = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &prev);
    glGenTextures(1, &id_);
    glBindTexture(GL_TEXTURE_2D, id_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w_, h_, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glBindTexture(GL_TEXTURE_2D, GLuint(prev));
  }
  ~Texture() override {
    // GL calls need a current context; once the window's context is gone, there is nothing left to
    // overwrite or delete through it.
    if (id_ == 0 || glfwGetCurrentContext() == nullptr) return;
    scanner::Bytes zeros(size_t(w_) * size_t(h_) * 4);
    GLint prev = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &prev);
    glBindTexture(GL_TEXTURE_2D, id_);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w_, h_, GL_RGBA, GL_UNSIGNED_BYTE, zeros.data());
    glBindTexture(GL_TEXTURE_2D, GLuint(prev));
    glDeleteTextures(1, &id_);
  }
  // The toolkit treats a texture as an opaque value; the GL name travels inside it and is not a
  // pointer to follow.
  ImTextureID id() const { return reinterpret_cast<ImTextureID>(uintptr_t(id_)); }
  bool ok() const { return id_ != 0; }

 private:
  GLuint id_ = 0;
  int w_ = 0, h_ = 0;
};

// The texture of a picture, made once and kept in op.
Texture* textureOf(const Image& img, std::shared_ptr<Drawable>& op) {
  // The slot is not tied to img: as long as op is set, a different picture still yields the old
  // texture. scanRows and photoRows therefore reset scanOp on each new preview. A texture that
  // could not be made is kept too and not tried again.
  if (!op) op = std::make_shared<Texture>(img, 1024);
  auto* t = static_cast<Texture*>(op.get());
  return t->ok() ? t : nullptr;
}

// The size of a camera picture in the row: as wide as the row, capped in height.
Dims previewSize(const Ctx& ctx, const Image& img, int viewH) {
  // Leaving here also keeps the zero width of an empty picture out of the division below.
  if (img.Empty()) return Dims{0, 0, -1};
  int64_t w = std::max(1, ctx.maxW);
  // Products are taken in 64 bits. For a 1080 x 1920 picture in a row 400 wide, h is 711; with
  // viewH 700 at one pixel per dp the cap is 550, so the height becomes 550 and the width 550 *
  // 1080 / 1920 = 309.
  int64_t h = int64_t(img.Height) * w / img.Width;
  int64_t c = ctx.px(640);
  // 150 dp of the view are kept for the rest of the screen. In a view lower than that the cap
  // turns negative, the result is clamped to 0 and drawPicture draws nothing.
  if (viewH > 0) c = std::min<int64_t>(viewH - ctx.px(150), ctx.px(640));
  if (c < h) {
    w = c * img.Width / img.Height;
    h = c;
  }
  return Dims{int(std::max<int64_t>(0, w)), int(std::max<int64_t>(0, h)), -1};
}

// Draws the picture into (x, y, w, h).
void drawPicture(const Image& img, std::shared_ptr<Drawable>& op, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  if (Texture* t = textureOf(img, op)) dl()->AddImage(t->id(), v2(x, y), v2(x + w, y + h));
}

// The camera picture of the scan screen, centred at the top of its row.
Widget preview(Frame& f) {
  App& a = f.app();
  return [&f, &a, img = a.scanShown](const Ctx& ctx) -> Dims {
    Dims s = previewSize(ctx, *img, f.viewH);
    Dims d{std::max(ctx.minW, ctx.maxW), s.h, -1};
    // The measuring pass has to report the same size as the drawing pass, but must not draw or
    // record anything.
    if (ctx.measure) return d;
    const int x = ctx.x + std::max(0, (ctx.maxW - s.w) / 2);
    drawPicture(*img, a.scanOp, x, ctx.y, s.w, s.h);
    a.kit.recordItem(ctx.at(x, ctx.y), "preview", "", s);
    return d;
  };
}

// ---- The live page ----

void boxLabel(Kit& k, const std::string& text, kit::Colour c, const Rect& r, int x0, int y0, Dims s, bool strong,
              const Ctx& ctx) {
  ImFont* font = k.monoFont();
  if (!font || text.empty()) return;
  const float size = float(ctx.px(strong ? 13 : 11));
  const int padV = ctx.px(1), padH = ctx.px(3);
  // The text wraps at the picture's width less the padding; at least 1 is kept because the toolkit
  // reads 0 as no wrapping.
  const float wrap = float(std::max(1, s.w - 2 * padH));
  ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, wrap, text.c_str());
  const float lineH = size * 1.2f;
  // A long reading shows at most two lines, and never more than 80 dp; the clip rectangle below
  // cuts off the rest.
  const float maxH = std::min(2 * lineH, float(ctx.px(80)));
  ts.y = std::min(ts.y, maxH);
  const int lw = int(std::ceil(ts.x)) + 2 * padH, lh = int(std::ceil(ts.y)) + 2 * padV;
  // Moves the label left until it ends inside the picture: with a picture 300 wide, a label of 120
  // and a box at 250, it starts at 180. A label wider than the picture starts at its left edge.
  int x = std::min(s.w - lw, r.Min.X);
  if (x < 1) x = 0;
  const int y = r.Min.Y - lh - ctx.px(1);
  const ImVec2 p0 = v2(x0 + x, y0 + y), p1 = v2(x0 + x + lw, y0 + y + lh);
  dl()->AddRectFilled(p0, p1, IM_COL32(0, 0, 0, 180), float(ctx.px(3)));
  const ImVec4 clip(p0.x, p0.y, p1.x, p1.y);
  dl()->AddText(font, size, v2(p0.x + padH, p0.y + padV), col(c.withAlpha(255)), text.c_str(), nullptr, wrap, &clip);
}

// Draws the outlines and readings of the last page over the picture. Boxes are in page pixels and
// are scaled to the drawn size: a page 1200 wide shown 300 wide has fx 0.25, so an edge at 400
// lands at 100. A zero page size means there is nothing to scale and would otherwise divide by
// zero.
void drawPage(App& a, const Ctx& ctx, int x0, int y0, Dims s) {
  if (a.pageSize.X == 0 || a.pageSize.Y == 0) return;
  const double fx = double(s.w) / a.pageSize.X, fy = double(s.h) / a.pageSize.Y;
  for (const liveBox& b : a.livePage) {
    Rect r = Rect{{int(b.rect.Min.X * fx), int(b.rect.Min.Y * fy)}, {int(b.rect.Max.X * fx), int(b.rect.Max.Y * fy)}}.Canon();
    const bool tagged = b.field != ocr::NoField;
    // A field's own colour wins over the label colour, and the thicker line sets recognised fields
    // apart from other text.
    kit::Colour c = tagged ? fieldColour(b.field) : (b.label ? labelColour : otherColour);
    const int width = ctx.px(tagged ? 3 : 1.5);
    dl()->AddRect(v2(x0 + r.Min.X, y0 + r.Min.Y), v2(x0 + r.Max.X, y0 + r.Max.Y), col(c), float(ctx.px(3)), 0,
                  float(std::max(1, width)));
    // Overlap is tested in page pixels, with b.rect and not the scaled r, because a.selected uses
    // page coordinates. The white frame sits 4 dp outside the box so that its field colour stays
    // visible.
    if (!a.selected.Empty() && overlaps(b.rect, a.selected)) {
      const int g = ctx.px(4);
      dl()->AddRect(v2(x0 + r.Min.X - g, y0 + r.Min.Y - g), v2(x0 + r.Max.X + g, y0 + r.Max.Y + g),
                    IM_COL32(255, 255, 255, 255), float(ctx.px(5)), 0, float(ctx.px(2)));
    }
    std::string label = tagged ? std::string(fieldName(b.field)) + ": " + std::string(b.text.view())
                               : std::string(b.text.view());
    boxLabel(a.kit, label, c, r, x0, y0, s, tagged, ctx);
    base::Wipe(label);
  }
}

// The focus point is kept as fractions of the picture, so the ring stays on the same spot when the
// picture is drawn at another size.
void focusRing(App& a, const Ctx& ctx, int x0, int y0, Dims s) {
  const base::WallTime t = a.now();
  if (t >= a.focusUntil) return;
  const int cx = int(s.w * a.focusU), cy = int(s.h * a.focusV);
  dl()->AddCircle(v2(x0 + cx, y0 + cy), float(ctx.px(22)), col(kit::onAcc), 0, float(ctx.px(2)));
  // Frames run only on request, so one is asked for at the moment the ring expires; otherwise it
  // would stay on screen until something else caused a frame.
  a.kit.askFrameIn(std::chrono::duration<double>(a.focusUntil - t).count());
}

// Lives outside the widget because pagePreview is built anew for every set of rows, while the
// click state and the address used as its identity must last across frames.
kit::Clickable focusTap;

// The live picture with its overlays. A tap selects the text under it and focuses there; without
// one, the first drawing asks for focus at the centre.
Widget pagePreview(Frame& f) {
  App& a = f.app();
  return [&f, &a, img = a.scanShown](const Ctx& ctx) -> Dims {
    Dims s = previewSize(ctx, *img, f.viewH);
    Dims d{std::max(ctx.minW, ctx.maxW), s.h, -1};
    if (ctx.measure) return d;
    const int x0 = ctx.x + std::max(0, (ctx.maxW - s.w) / 2), y0 = ctx.y;
    drawPicture(*img, a.scanOp, x0, y0, s.w, s.h);
    if (s.w > 0 && s.h > 0 && clickArea(ctx, focusTap, &focusTap, x0, y0, s.w, s.h)) {
      const ImVec2 m = ImGui::GetIO().MousePos;
      // Clamped to the last pixel, so a press right on the far edge still gives a point inside the
      // picture and fractions below 1: in a picture 300 wide, x is at most 299.
      const int x = std::clamp(int(m.x) - x0, 0, s.w - 1), y = std::clamp(int(m.y) - y0, 0, s.h - 1);
      // The drawn size goes along with the point, since the tap is in screen pixels and the boxes
      // are in page pixels.
      a.selectBox(Point{x, y}, Point{s.w, s.h});
      a.focusManual = true;
      const double u = double(x) / s.w, v = double(y) / s.h;
      base::Logf("focus: tapped at ({:.2f}, {:.2f}); auto-focus off", u, v);
      a.focusAt(u, v);
    }
    // The flag makes this a single request; without it every drawn frame would ask for focus
    // again.
    if (!a.focused0) {
      a.focused0 = true;
      a.focusAt(0.5, 0.5);
    }
    // The overlays come after the picture so they lie on top of it, and after the tap handling so
    // they use the state it left.
    drawPage(a, ctx, x0, y0, s);
    focusRing(a, ctx, x0, y0, s);
    a.kit.recordItem(ctx.at(x0, y0), "preview", "", s);
    return d;
  };
}

// The marking buttons, present only while some text is selected. Their clicks are read in
// photoRows by the same tap names, so a renamed button must be changed in both places.
Rows markRow(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  if (a.selected.Empty()) return {};
  return {k.note("Mark the selected text as:", kit::muted),
          Kit::row({k.quiet(f.tap("markPassword"), "Password"), k.quiet(f.tap("markUsername"), "Username"),
                    k.quiet(f.tap("markTitle"), "Title")}),
          Kit::row({k.quiet(f.tap("markURL"), "Website"), k.quiet(f.tap("markNotes"), "Notes line"),
                    k.quiet(f.tap("markNeither"), "Neither")})};
}

// ---- The result cards ----

Widget checkRow(Kit& k, std::shared_ptr<candidate> c) {
  return [&k, c](const Ctx& ctx) -> Dims {
    const kit::Colour colr = c->bring.on ? fieldColour(c->c.Field) : kit::muted;
    const int box = ctx.px(26), gapX = ctx.px(8);
    Widget lab = k.weighted(13, kit::Weight::SemiBold, kit::upperHeading(fieldName(c->c.Field)), colr);
    // The label is measured first, with the room left beside the box, so the row can take the
    // taller of the two and centre both. A 26 high box beside a 16 high label puts the label 5
    // lower.
    Dims ld = lab(ctx.loose().widths(0, std::max(1, ctx.maxW - box - gapX)).measuring());
    const int h = std::max(box, ld.h);
    Dims d{box + gapX + ld.w, h, -1};
    if (ctx.measure) return d;
    // The click area spans box and label. photoResultRows takes up the toggle through changed()
    // when it next builds the rows.
    clickArea(ctx, c->bring.c, &c->bring, ctx.x, ctx.y, d.w, d.h);
    k.drawIcon(ctx.at(ctx.x, ctx.y + (h - box) / 2), c->bring.on ? icChecked : icUnchecked, box, colr);
    lab(ctx.loose().at(ctx.x + box + gapX, ctx.y + (h - ld.h) / 2));
    k.recordItem(ctx, c->bring.on ? "checkOn" : "checkOff", std::string(fieldName(c->c.Field)), d);
    return d;
  };
}

// The cut-out a reading came from, in a row at most 90 dp high. The caller makes sure that
// c->picture is set.
Widget picture(Kit& k, std::shared_ptr<candidate> c) {
  return [&k, c](const Ctx& ctx) -> Dims {
    const Image& p = *c->picture;
    const int W = std::max(1, ctx.maxW);
    // The row is measured before the empty check, so a width of 0 must not reach the division.
    const int pw = std::max(1, p.Width);
    const int H = std::min<int64_t>(ctx.px(90), int64_t(W) * p.Height / pw);
    Dims d{W, H, -1};
    if (ctx.measure || p.Empty() || H <= 0) return d;
    // Scaled to fit, keeping its proportions, at the left.
    double sc = std::min(double(W) / p.Width, double(H) / p.Height);
    // With W 400 and a height cap of 90, a 200 x 100 picture gets sc = min(2, 0.9) and is drawn
    // 180 x 90; an 800 x 100 one gets 0.5 and is drawn 400 x 50.
    const int w = int(p.Width * sc), h = int(p.Height * sc);
    drawPicture(p, c->pictureOp, ctx.x, ctx.y, w, h);
    k.recordItem(ctx, "picture", std::string(fieldName(c->c.Field)), Dims{w, h, -1});
    return d;
  };
}

// One tappable chip per character, wrapped into a grid. Unsure characters get an outline, and a
// tap is turned into the next guess by photoResultRows.
Widget characters(Kit& k, std::shared_ptr<candidate> c) {
  return [&k, c](const Ctx& ctx) -> Dims {
    const int cw = ctx.px(30), gap = ctx.px(4), ch = ctx.px(38);
    // The last chip needs no gap after it, hence the added one: 336 wide with chips of 30 and gaps
    // of 4 gives 340 / 34 = 10 per line.
    const int per = std::max(1, (ctx.maxW + gap) / (cw + gap));
    const int n = int(c->runes.size());
    // Rounded up, so 23 characters at 10 per line take 3 lines, and no characters take none.
    const int rowsN = (n + per - 1) / per;
    Dims d{std::max(ctx.minW, std::min(n, per) * (cw + gap)), rowsN * (ch + gap), -1};
    if (ctx.measure) return d;
    ImFont* font = k.monoFont();
    const float size = float(ctx.px(20));
    // runes and chars run in parallel, and the loop ends with the shorter one. The address of each
    // Clickable is the chip's identity.
    for (int i = 0; i < n && size_t(i) < c->chars.size(); ++i) {
      const int x = ctx.x + (i % per) * (cw + gap), y = ctx.y + (i / per) * (ch + gap);
      clickArea(ctx, *c->chars[size_t(i)], c->chars[size_t(i)].get(), x, y, cw, ch);
      dl()->AddRectFilled(v2(x, y), v2(x + cw, y + ch), col(kit::chip), float(ctx.px(5)));
      if (ocr::Unsure(c->c, i))
        dl()->AddRect(v2(x, y), v2(x + cw, y + ch), col(kit::accent), float(ctx.px(5)), 0, float(ctx.px(2)));
      ocr::Runes one{c->runes[size_t(i)]};
      scanner::SecretText t = ocr::textOf(one);
      if (font) {
        // Passing the end pointer limits both calls to this one character, without relying on a
        // terminator.
        ImVec2 ts = font->CalcTextSizeA(size, FLT_MAX, 0, t.data(), t.data() + t.size());
        dl()->AddText(font, size, v2(x + (cw - ts.x) / 2, y + (ch - ts.y) / 2), col(kit::ink), t.data(),
                      t.data() + t.size());
      }
      // Recorded with empty text, so the character itself does not enter the record.
      k.recordItem(ctx.at(x, y), ocr::Unsure(c->c, i) ? "chipUnsure" : "chip", "", Dims{cw, ch, -1});
    }
    return d;
  };
}

// One candidate's card: check row, picture if there is one, then the reading. A candidate with an
// edit field shows a text box, others show chips. The widgets share ownership of the candidate, so
// it outlives a change of the list while they exist.
Widget card(Frame& f, std::shared_ptr<candidate> c) {
  App& a = f.app();
  Kit& k = a.kit;
  Rows col = {checkRow(k, c), Kit::gap(8)};
  if (c->picture) {
    col.push_back(picture(k, c));
    col.push_back(Kit::gap(6));
  }
  if (c->edit) {
    col.push_back([&k, c](const Ctx& x) { return k.box(x, *c->edit, "", kit::Icon{}, {}); });
    if (c->rereads > 0) col.push_back(k.note(fmt::format("read again {}\xC3\x97", c->rereads), kit::muted));
  } else {
    col.push_back(characters(k, c));
    if (std::string note = App::cardNote(*c); !note.empty()) col.push_back(k.note(note, kit::muted));
  }
  col.push_back(Kit::gap(6));
  // The progress line takes the button's place, so another reading cannot be started from this
  // card in the meantime.
  if (c->reading)
    col.push_back(k.working("Reading it again…"));
  else
    col.push_back(Kit::row({k.quiet(c->again, "Wrong? Read again")}));
  Widget inner = [col = std::move(col)](const Ctx& x) -> Dims {
    // The content is inset by 16 dp on each side: at one pixel per dp, a card 400 wide leaves 368
    // for its column, and 32 are added to the height.
    const int m = x.px(16);
    Ctx in = x.loose().widths(0, std::max(1, x.maxW - 2 * m)).at(x.x + m, x.y + m);
    Dims d = Kit::column(in, col);
    return Dims{x.maxW, d.h + 2 * m, -1};
  };
  return [&k, inner](const Ctx& x) { return k.surfaceCard(x, inner); };
}

}  // namespace

// Cancelling is checked before the scanner's result, so a code that arrives in the same frame is
// not acted on. Both exits return the rows of the screen the application has moved to, not stale
// rows of this one.
Rows scanRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  if (f.tap("scanCancel").clicked()) {
    f.back();
    return f.rowsFor(Ctx{});
  }
  scanner::State st = scanner::Current();
  if (!st.Text.empty()) {
    a.scanned(st.Text);
    return f.rowsFor(Ctx{});
  }
  if (!st.Err.empty()) a.err = st.Err;
  // A new preview is recognised by comparing handles, not pixels. Dropping the cached texture with
  // it makes the next drawing upload the new picture; otherwise the first one would stay on
  // screen.
  if (st.Preview && st.Preview != a.scanShown) {
    a.scanShown = st.Preview;
    a.scanOp.reset();
  }
  f.curBar = kit::bar{&f.tap("scanCancel"), "Scan the code", false, {}};
  Rows rows = {k.body(a.scanForOffer ? "Point the camera at the QR code on the other device's screen, under “Pair with my "
                                       "other device”."
                                     : "Point the camera at the QR code on your other device's screen, under Devices → "
                                       "Add a device."),
               Kit::gap(8)};
  // The starting note shows only while there is neither a picture nor an error, so it does not
  // contradict a camera failure.
  if (a.scanShown)
    rows.push_back(preview(f));
  else if (a.err.empty())
    rows.push_back(k.note("Starting the camera…", kit::muted));
  rows.push_back(k.note("The picture stays on this phone. QuillFort reads the code from it and keeps nothing.", kit::muted));
  return rows;
}

// The live page screen. Cancel returns the entry form's rows at once; taking a photo and marking
// text only act on the application object, and the rows below are then built from its state.
Rows photoRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  if (f.tap("photoCancel").clicked()) {
    f.back();
    return entryRows(f);
  }
  if (f.tap("photoTake").clicked()) a.takePage();
  // The marking buttons' clicks, before anything is drawn.
  const std::pair<const char*, ocr::Field> marks[] = {
      {"markPassword", ocr::PasswordField}, {"markUsername", ocr::UsernameField}, {"markTitle", ocr::TitleField},
      {"markURL", ocr::URLField},           {"markNotes", ocr::NotesField},       {"markNeither", ocr::NoField}};
  for (const auto& [name, field] : marks)
    if (f.tap(name).clicked()) a.mark(field);
  scanner::State st = scanner::Current();
  if (!st.Err.empty()) a.err = st.Err;
  if (st.Preview && st.Preview != a.scanShown) {
    a.scanShown = st.Preview;
    a.scanOp.reset();
  }
  f.curBar = kit::bar{&f.tap("photoCancel"), "Read another screen", false, {}};
  Rows rows = {k.note("Point at the other screen. Each field it finds is outlined in its colour; tap text to mark it "
                      "yourself. The photo never leaves this phone.",
                      kit::muted)};
  if (a.scanShown) {
    rows.push_back(pagePreview(f));
    for (auto& w : markRow(f)) rows.push_back(std::move(w));
    rows.push_back(k.note(a.pageFieldsFound(), kit::muted));
  } else if (a.err.empty()) {
    rows.push_back(k.note("Starting the camera…", kit::muted));
  }
  // The button is left out while a job runs, so no further photo can be asked for from the screen
  // until it ends.
  if (a.busy.empty()) f.curAction = k.button(f.tap("photoTake"), kit::icCamera, "Take the photo", true);
  return rows;
}

Rows photoResultRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  if (f.tap("photoRetake").clicked()) {
    // The old photo is dropped before the camera starts again, so its candidates are gone before a
    // new page is taken.
    a.dropPhoto();
    a.startPhoto();
    return photoRows(f);
  }
  if (f.tap("photoCancel").clicked()) {
    f.back();
    return entryRows(f);
  }
  // Iterates over a copy of the list, so the loop stays valid and the candidates stay alive even
  // if readAgain changes a.candidates.
  for (auto& c : std::vector<std::shared_ptr<candidate>>(a.candidates)) {
    if (c->again.clicked() && a.busy.empty()) a.readAgain(c);
  }
  // Toggles and character changes are applied before the fill request and the cards below, so both
  // work with what the user sees.
  for (auto& c : a.candidates) {
    c->bring.changed();
    for (size_t i = 0; i < c->chars.size(); ++i)
      if (c->chars[i]->clicked()) c->cycle(i);
  }
  // fillChecked runs only on a click; if it returns false, this screen stays.
  if (f.tap("useBoth").clicked() && a.fillChecked()) return entryRows(f);

  f.curBar = kit::bar{&f.tap("photoCancel"), "Check what was read", false, {}};
  Rows rows;
  if (!a.candidates.empty()) {
    rows.push_back(k.note("Reading a photo is a guess. Compare each reading with its picture; outlined characters are "
                          "the ones the reader was unsure of, and a tap changes one to its next guess. Uncheck what "
                          "should not be filled in.",
                          kit::muted));
  } else {
    rows.push_back(k.body("Nothing could be read there. Move closer so the text is larger, and hold still."));
  }
  const std::string label = a.fillLabel();
  // The wording decides the form: a label starting with "Fill in" becomes the button, other text a
  // plain note, and an empty one shows nothing. Rewording the label in App::fillLabel without
  // changing this test would remove the button.
  if (label.rfind("Fill in", 0) == 0)
    f.curAction = k.button(f.tap("useBoth"), kit::Icon{}, label, true);
  else if (!label.empty())
    f.curAction = k.note(label, kit::muted);
  for (auto& c : a.candidates) {
    rows.push_back(Kit::gap(8));
    rows.push_back(card(f, c));
  }
  rows.push_back(Kit::gap(4));
  rows.push_back(k.button(f.tap("photoRetake"), kit::icCamera, "Take another", false));
  return rows;
}

}  // namespace quillfort::screens
