// Widgets in a toolkit context without a window: layout numbers, clicks, editors and secrets.
#include <imgui.h>
#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "kit/keytaps.h"
#include "kit/kit.h"

namespace quillfort::kit {
namespace {

// Runs a real toolkit context and Kit with no platform or renderer backend, so a test plays the
// window's part: it writes input into ImGuiIO and then draws a frame to have it seen. Each test
// gets its own context, and the Kit member outlives it, since TearDown runs before the fixture is
// destroyed.
class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Keeps the toolkit from reading or writing a settings file, which could carry state from one
    // run to another.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(440, 780);
    // Time moves only by this step per frame, so delays depend on the frames drawn and not on the
    // machine's speed.
    io.DeltaTime = 1.f / 60;
    ASSERT_TRUE(kit.buildFonts(scale));
    // Fetching the pixels builds the atlas. With no renderer backend to do it, NewFrame would
    // otherwise stop on an unbuilt atlas.
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&px, &w, &h);
  }
  void TearDown() override { ImGui::DestroyContext(); }

  // One frame; fn lays out widgets at the window's origin.
  template <class F>
  void frame(F fn) {
    // The kit's beginFrame and endFrame sit inside the toolkit window's Begin and End. Equal width
    // limits of 400 from x = 20 leave 20 px on either side of the 440 px display.
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("frame", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                       ImGuiWindowFlags_NoSavedSettings);
    kit.beginFrame(scale);
    Ctx ctx;
    ctx.kit = &kit;
    ctx.scale = scale;
    ctx.minW = ctx.maxW = 400;
    ctx.x = 20;
    ctx.y = 20;
    fn(ctx);
    kit.endFrame();
    ImGui::End();
    ImGui::Render();
  }
  // Only sets the state; the next NewFrame turns a change of it into a press or a release.
  void mouse(float x, float y, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    io.MouseDown[0] = down;
  }
  // Takes three frames: the pointer arrives, the button goes down, the button comes up. The
  // toolkit sees one button state per frame, so a press and release set before a single frame
  // would be lost.
  void click(float x, float y, std::function<void(Ctx&)> fn) {
    mouse(x, y, false);
    frame(fn);
    mouse(x, y, true);
    frame(fn);
    mouse(x, y, false);
    frame(fn);
  }
  void type(const char* s, std::function<void(Ctx&)> fn) {
    ImGui::GetIO().AddInputCharactersUTF8(s);
    frame(fn);
  }

  // At scale 1 a dp is a pixel, so the layout numbers in these tests can be read as either.
  double scale = 1;
  Kit kit;
};

TEST_F(Headless, ButtonsFillTheWidthAndAddThirtyDp) {
  Clickable a, b;
  Dims da, db;
  frame([&](const Ctx& ctx) {
    da = kit.button(a, Icon{}, "Pair", true)(ctx);
    Ctx c2 = ctx.at(ctx.x, ctx.y + 100);
    db = kit.button(b, icLink, "Pair with my other device", false)(c2);
  });
  EXPECT_EQ(da.w, 400);
  EXPECT_EQ(db.w, 400);
  // The label's height comes from the loaded font, so the expectation follows the face's real
  // pixel size.
  int label = int(std::lround(kit.font(15, Weight::SemiBold)->FontSize));
  EXPECT_EQ(da.h, label + 30);
  // With an icon the taller of label and 20 px icon counts, and the 30 px are added to that.
  EXPECT_EQ(db.h, std::max(label, 20) + 30);
}

TEST_F(Headless, RowsAndMarksHaveTheirSizes) {
  Dims withLead, bare, gap16, dot, disc;
  frame([&](const Ctx& ctx) {
    withLead = kit.listRow(nullptr, kit.iconIn(icAdd, accent), "Title", "", nullptr)(ctx);
    Ctx c2 = ctx.at(ctx.x, ctx.y + 100);
    bare = kit.listRow(nullptr, nullptr, "", "", nullptr)(c2);
    gap16 = Kit::gap(16)(ctx);
    dot = Kit::statusDot(good)(ctx);
    disc = kit.iconIn(icAdd, danger)(ctx);
  });
  EXPECT_EQ(withLead.h, 64);
  // With no lead, title or subtitle the row still keeps the height of one title line plus 24.
  EXPECT_EQ(bare.h, int(std::lround(kit.font(16, Weight::Medium)->FontSize)) + 24);
  EXPECT_EQ(gap16.w, 0);
  EXPECT_EQ(gap16.h, 16);
  EXPECT_EQ(dot.w, 10);
  EXPECT_EQ(disc.h, 40);
}

// A click can be read in the frame after its release, and reading consumes it, so a second
// question in that frame gets false. The second half lets that frame pass unasked and expects the
// click to be dropped, so that it cannot act later on a screen that did not expect it.
TEST_F(Headless, AnUnreadClickIsGoneAFrameLater) {
  Clickable c;
  auto lay = [&](const Ctx& ctx) { kit.button(c, Icon{}, "Go", true)(ctx); };
  click(100, 30, lay);
  // The release frame recorded the click: the next frame reads it once.
  frame([&](const Ctx& ctx) {
    EXPECT_TRUE(c.clicked());
    EXPECT_FALSE(c.clicked());
    lay(ctx);
  });
  click(100, 30, lay);
  frame(lay);  // nobody asked
  frame([&](const Ctx& ctx) {
    EXPECT_FALSE(c.clicked());
    lay(ctx);
  });
}

TEST_F(Headless, CaretToTakesTheNearestBoundary) {
  Editor ed;
  ed.setText("abc");
  ImFont* f = kit.font(16, Weight::Regular);
  float wa = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, "a").x;
  float wab = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, "ab").x;
  kit.caretTo(ed, wa / 2);  // a tie goes to the earlier boundary
  EXPECT_EQ(ed.caret(), 0);
  // The midpoint between the boundaries after "a" and after "ab" is the dividing line; half a
  // pixel beyond it, the later boundary is nearer.
  kit.caretTo(ed, (wa + wab) / 2 + 0.5f);
  EXPECT_EQ(ed.caret(), 2);
  kit.caretTo(ed, 1000);
  EXPECT_EQ(ed.caret(), 3);
  kit.caretTo(ed, -50);
  EXPECT_EQ(ed.caret(), 0);
  // Masked: every character is one bullet wide.
  kit.secretField(ed);
  // Widths must come from the mask's bullet glyph here, since those of the hidden letters would
  // put the caret elsewhere and hint at the text.
  float bullet = kit.maskFont()->FindGlyph(0x2022)->AdvanceX;
  kit.caretTo(ed, bullet * 2 + 0.1f);
  EXPECT_EQ(ed.caret(), 2);
  // Multi-line: only the caret's own line competes.
  Editor notes(false);
  notes.setText("first line\nxy");
  // The caret's current line decides which boundaries compete, so it is first put at the end, on
  // the second line.
  notes.setCaret(int(notes.size()));
  kit.caretTo(notes, 0);
  // "first line" is 10 characters and its newline one more, so the second line starts at 11.
  // Choosing among all lines would have allowed 0.
  EXPECT_EQ(notes.caret(), 11);  // start of "xy", not of the first line
}

TEST_F(Headless, CaretHandleDragMovesTheCaretAndKeepsFocus) {
  Editor ed;
  ed.setText("hello world");
  auto lay = [&](const Ctx& ctx) { kit.box(ctx, ed, "", Icon{}, {}); };
  frame(lay);
  click(60, 35, lay);  // into the text
  frame(lay);
  ASSERT_TRUE(ed.focused());
  // Press the strip under the text at the first characters, then type.
  ImFont* f = kit.font(16, Weight::Regular);
  float w1 = f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, "h").x;
  // The text begins 14 px inside the box, whose corner is at (20, 20). The strip is aimed at 10 px
  // below the text line's bottom edge.
  int tx = 20 + 14;
  int stripY = 20 + 14 + int(std::lround(f->FontSize)) + 10;
  // Just past the width of "h", so the nearest boundary is 1 and not 0.
  mouse(float(tx) + w1 + 0.2f, float(stripY), false);
  frame(lay);
  mouse(float(tx) + w1 + 0.2f, float(stripY), true);
  frame(lay);
  mouse(float(tx) + w1 + 0.2f, float(stripY), false);
  frame(lay);
  frame(lay);
  EXPECT_TRUE(ed.focused());
  EXPECT_EQ(ed.caret(), 1);
  // The letter must land between "h" and "e". That shows the toolkit's own edit state took the new
  // caret, not just the Editor.
  type("X", lay);
  frame(lay);
  EXPECT_EQ(ed.text(), "hXello world");
}

TEST_F(Headless, SecretTextLeavesNoCopyInTheToolkit) {
  Editor pw, other;
  kit.secretField(pw);
  auto lay = [&](const Ctx& ctx) {
    kit.box(ctx, pw, "", Icon{}, {});
    Ctx c2 = ctx.at(ctx.x, ctx.y + 200);
    kit.box(c2, other, "", Icon{}, {});
  };
  frame(lay);
  click(60, 35, lay);
  type("swordfish", lay);
  frame(lay);
  ASSERT_EQ(pw.text(), "swordfish");
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // Looks through the toolkit's edit buffers over their whole capacity, not just the current text,
  // so bytes left behind a shortened string count too. It searches for the tail "fish", which
  // would still be found if the first letters had been overwritten.
  auto holds = [&]() {
    auto& st = g.InputTextState;
    std::string a(st.TextA.Data ? st.TextA.Data : "", st.TextA.Data ? size_t(st.TextA.Capacity) : 0);
    // The text as it was when editing began, which the toolkit keeps so that Escape can restore
    // it.
    std::string i(st.InitialTextA.Data ? st.InitialTextA.Data : "",
                  st.InitialTextA.Data ? size_t(st.InitialTextA.Capacity) : 0);
    std::string w;
    // Wide characters are cut to seven bits, which is enough to compare with an ASCII word.
    for (int k = 0; st.TextW.Data && k < st.TextW.Capacity; ++k) w.push_back(char(st.TextW.Data[k] & 0x7F));
    std::string undo;
    // Undo keeps removed characters in a buffer of its own, apart from the text.
    for (auto ch : st.Stb.undostate.undo_char) undo.push_back(char(ch & 0x7F));
    return a.find("fish") != std::string::npos || i.find("fish") != std::string::npos ||
           w.find("fish") != std::string::npos || undo.find("fish") != std::string::npos;
  };
  EXPECT_TRUE(holds());  // while typing the toolkit holds it, of course
  click(60, 235, lay);    // into the other editor: the secret one lets go
  frame(lay);
  EXPECT_FALSE(holds());
  // Typed, still focused, then locked.
  click(60, 35, lay);
  type("more", lay);
  // The field still has the focus here, so no change of focus has cleared the buffers. The wipe
  // comes first, then the editor's own text is emptied, and the next frame must not bring the old
  // text back.
  kit.wipeEditorState();
  pw.setText("");
  frame(lay);
  EXPECT_FALSE(holds());
  EXPECT_TRUE(pw.empty());
}

TEST_F(Headless, AFieldHoldingAnAstralCharacterKeepsItsBytes) {
  Editor ed;
  // One code point above U+FFFF, four bytes in UTF-8, between two ASCII letters. The literal is
  // split so that "b" is not read as another hex digit of the escape.
  const std::string text = "a\xF0\x9F\x98\x80" "b";
  ed.setText(text);
  EXPECT_TRUE(ed.frozen());
  auto lay = [&](const Ctx& ctx) { kit.box(ctx, ed, "", Icon{}, {}); };
  frame(lay);
  click(40, 35, lay);
  // The field was clicked, yet typing must change nothing: a frozen editor keeps its bytes
  // exactly. Setting plain text later lifts the freeze.
  type("zz", lay);
  frame(lay);
  EXPECT_EQ(ed.text(), text);
  ed.setText("plain");
  EXPECT_FALSE(ed.frozen());
}

TEST_F(Headless, TheEyeTogglesTheMaskAndLeavesTheText) {
  Editor pw;
  kit.secretField(pw);
  pw.setText("secret");
  Dims d;
  auto lay = [&](const Ctx& ctx) { d = kit.box(ctx, pw, "", Icon{}, {}); };
  frame(lay);
  // The eye is the last 42 dp of the box, centred vertically.
  float ex = 20 + 400 - 21, ey = 20 + d.h / 2.f;
  click(ex, ey, lay);
  frame(lay);
  EXPECT_TRUE(kit.secrets[&pw].shown);
  EXPECT_EQ(pw.mask, 0u);
  click(ex, ey, lay);
  frame(lay);
  EXPECT_FALSE(kit.secrets[&pw].shown);
  EXPECT_EQ(pw.mask, 0x2022u);
  EXPECT_EQ(pw.text(), "secret");
  // Hiding must also cover a field revealed by a call and not by its eye.
  kit.reveal(pw, true);
  kit.hideSecrets();
  EXPECT_EQ(pw.mask, 0x2022u);
}

// Finds the first recorded entry of a kind; an empty label matches any. The result points into the
// kit's record, so it is to be used before another frame changes that, and it is null when nothing
// matches.
const RecordEntry* recorded(const Kit& k, const std::string& kind, const std::string& label = {}) {
  for (const auto& e : k.record)
    if (e.kind == kind && (label.empty() || e.label == label)) return &e;
  return nullptr;
}

TEST_F(Headless, IconOnlyControlsDescribeThemselvesWhenThePointerRests) {
  kit.recording = true;
  Clickable copy, add;
  Editor pw;
  kit.secretField(pw);
  Dims bd;
  auto lay = [&](const Ctx& ctx) {
    kit.iconButton(copy, icCopy, "Copy password", muted)(ctx);
    kit.fab(add, icAdd, "New login")(ctx.at(360, 700));
    bd = kit.box(ctx.at(20, 200), pw, "", Icon{}, {});
  };
  struct {
    float x, y;
    const char* text;
  } cases[] = {{42, 42, "Copy password"}, {389, 729, "New login"}, {20 + 400 - 21, 200 + 25, "Show password"}};
  // An empty spot at the left edge, used to start and to leave each control without a tooltip.
  mouse(5, 150, false);
  frame(lay);
  for (const auto& c : cases) {
    mouse(c.x, c.y, false);
    frame(lay);
    EXPECT_EQ(recorded(kit, "tooltip"), nullptr) << c.text << ": not at once";
    // A single long frame stands in for a pointer held still for 0.6 s.
    ImGui::GetIO().DeltaTime = 0.6f;  // the pointer rests
    frame(lay);
    ImGui::GetIO().DeltaTime = 1.f / 60;
    const RecordEntry* t = recorded(kit, "tooltip", c.text);
    ASSERT_NE(t, nullptr) << c.text;
    EXPECT_TRUE(t->x >= 0 && t->y >= 0 && t->x + t->w <= 440 && t->y + t->h <= 780) << c.text << ": in the window";
    // The tooltip's vertical span must not include the pointer, or it would hide the control it
    // describes.
    EXPECT_FALSE(t->y < c.y && c.y < t->y + t->h) << c.text << ": not over the control";
    mouse(5, 150, false);  // away
    frame(lay);
    EXPECT_EQ(recorded(kit, "tooltip"), nullptr) << c.text << ": gone with the pointer";
  }
}

// Each line of a wrapped label is whole words of the text, but for a last word cut with "…".
void expectWholeWords(const std::string& text, const std::string& shown) {
  // Splits at spaces and ignores empty pieces. When no space is left, j becomes the size and i
  // passes it, which ends the loop.
  std::vector<std::string> words;
  for (size_t i = 0; i <= text.size();) {
    size_t j = std::min(text.find(' ', i), text.size());
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  const std::string dots = "\xE2\x80\xA6";
  size_t start = 0;
  while (start <= shown.size()) {
    size_t nl = std::min(shown.find('\n', start), shown.size());
    std::string line = shown.substr(start, nl - start);
    bool cut = line.ends_with(dots);
    if (cut) line.resize(line.size() - dots.size());
    std::vector<std::string> got;
    for (size_t i = 0; i <= line.size();) {
      size_t j = std::min(line.find(' ', i), line.size());
      if (j > i) got.push_back(line.substr(i, j - i));
      i = j + 1;
    }
    for (size_t k = 0; k < got.size(); ++k) {
      bool whole = std::find(words.begin(), words.end(), got[k]) != words.end();
      // Only the last word of a line that ended in the ellipsis may be a mere beginning of a word.
      bool prefix = cut && k + 1 == got.size() &&
                    std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w.starts_with(got[k]); });
      EXPECT_TRUE(whole || prefix) << "line \"" << line << "\" of \"" << shown << "\": \"" << got[k] << "\"";
    }
    start = nl + 1;
  }
}

TEST_F(Headless, ListSubtitlesBreakBetweenWordsAndCutALongOne) {
  kit.recording = true;
  // This text ends in one long run without spaces, while the next consists of short words;
  // together they try both the cut and the break.
  const std::string site = "ann@example.org \xC2\xB7 accounts.example.com/signin/v2/identifier?flow=login&hl=en";
  const std::string device = "synced 3m ago (9:41 AM) \xC2\xB7 192.168.77.3:27930 \xC2\xB7 tap to remove";
  for (const auto& sub : {site, device}) {
    frame([&](const Ctx& ctx) {
      kit.listRow(nullptr, kit.avatar("Mail"), "Mail", sub, [&](const Ctx& c) { return kit.chevron(c); })(ctx);
    });
    const RecordEntry* e = nullptr;
    // Matched by the first six bytes, because the drawn label may contain line breaks or a cut and
    // so differ from the full text.
    for (const auto& r : kit.record)
      if (r.kind == "label" && r.label.starts_with(sub.substr(0, 6))) e = &r;
    ASSERT_NE(e, nullptr) << sub;
    // One line break at most, so the subtitle takes no more than two lines.
    EXPECT_LE(std::count(e->label.begin(), e->label.end(), '\n'), 1) << e->label;
    expectWholeWords(sub, e->label);
  }
}

TEST_F(Headless, TheFirstEditorOfAnOpeningScreenTakesTheKeyboard) {
  Editor first, second;
  first.setText("My bank");
  auto lay = [&](const Ctx& ctx) {
    kit.box(ctx, first, "", Icon{}, {});
    kit.box(ctx.at(ctx.x, ctx.y + 120), second, "", Icon{}, {});
  };
  frame(lay);
  EXPECT_FALSE(first.focused());
  kit.focusFirstEditor();
  // The request is taken up by the next frame that draws editors; the focus is checked after a
  // second one.
  frame(lay);
  frame(lay);
  EXPECT_TRUE(first.focused());
  EXPECT_FALSE(second.focused());
  type("!", lay);  // after the text, nothing selected
  frame(lay);
  EXPECT_EQ(first.text(), "My bank!");
  // Asked in a frame without editors, it is dropped.
  kit.focusFirstEditor();
  // This frame uses the request up. Had it survived, the first editor could take the focus from
  // the click that follows.
  frame([](const Ctx&) {});
  click(60, 155, lay);
  frame(lay);
  EXPECT_TRUE(second.focused());
}

// Keys typed while one slow frame is drawn, handed on through the tap keeper as the window does
// (characters to the toolkit, Tab to the kit), then frames until nothing is held: the letter typed
// just before Tab stays in the field Tab leaves, the one after it lands in the next field.
TEST_F(Headless, KeysReachTheFieldsInTheOrderTyped) {
  const int kTab = 258;
  struct Case {
    const char* what;
    std::string before, after;
  } cases[] = {{"a word, then Tab and a letter", "xyzb", "q"}, {"one letter each side", "b", "q"}};
  for (const Case& c : cases) {
    Editor first, second;
    auto lay = [&](const Ctx& ctx) {
      kit.box(ctx, first, "", Icon{}, {});
      kit.box(ctx.at(ctx.x, ctx.y + 120), second, "", Icon{}, {});
    };
    frame(lay);
    kit.focusFirstEditor();
    frame(lay);
    frame(lay);
    ASSERT_TRUE(first.focused()) << c.what;
    KeyTaps taps;
    ImGuiIO& io = ImGui::GetIO();
    // Sorts events as the window does: characters go to the toolkit, Tab goes to the kit on press
    // or repeat, and other keys set the toolkit's key state.
    auto handOn = [&](const std::vector<KeyTaps::Ev>& evs) {
      for (const auto& e : evs) {
        if (e.action == KeyTaps::kChar) io.AddInputCharacter(e.codepoint);
        else if (e.key == kTab) {
          if (e.action != KeyTaps::kRelease) kit.tabKey(false);
        } else {
          io.KeysDown[e.key] = e.action != KeyTaps::kRelease;
        }
      }
    };
    auto letter = [&](char ch) {
      // Letter keys carry the codes of the capitals, so 'b' becomes 66.
      const int key = ch - 'a' + 65;
      handOn(taps.feed({key, 0, KeyTaps::kPress, 0}));
      handOn(taps.feed({0, 0, KeyTaps::kChar, 0, unsigned(ch)}));
      handOn(taps.feed({key, 0, KeyTaps::kRelease, 0}));
    };
    for (char ch : c.before) letter(ch);
    handOn(taps.feed({kTab, 0, KeyTaps::kPress, 0}));
    handOn(taps.feed({kTab, 0, KeyTaps::kRelease, 0}));
    for (char ch : c.after) letter(ch);
    // All the events were fed before this call, as if they had arrived during one slow frame. What
    // the keeper held back comes out in the loop below, one batch per frame, and the limit of 100
    // ends the test if it never empties.
    taps.frameBegins();
    frame(lay);
    for (int guard = 0; taps.holding() && guard < 100; ++guard) {
      handOn(taps.takeHeld());
      taps.frameBegins();
      frame(lay);
    }
    frame(lay);
    frame(lay);
    EXPECT_EQ(first.text(), c.before) << c.what;
    EXPECT_EQ(second.text(), c.after) << c.what;
    EXPECT_TRUE(second.focused()) << c.what;
  }
}

TEST_F(Headless, ARevealedRowComesIntoViewWithItsButtons) {
  kit.recording = true;
  Clickable yes;
  for (bool reveal : {false, true}) {
    // A fresh scroll state for each pass, so that the offset of one cannot help the other.
    ScrollState st;
    frame([&](const Ctx& ctx) {
      // Twelve rows of 60 px make 720 px, well past the 400 px view, so the button starts below
      // the fold. The pass without reveal proves this, or the second pass would show nothing.
      std::vector<Widget> rows(12, Kit::gap(60));
      Widget confirm = kit.textButton(yes, "Delete", danger);
      rows.push_back(reveal ? kit.revealed(confirm) : confirm);
      rows.push_back(Kit::gap(60));
      kit.scrollList(ctx.at(0, 0), 400, st, rows, 6, 18, nullptr, 20);
    });
    const RecordEntry* b = recorded(kit, "textButton", "Delete");
    if (!reveal) {
      EXPECT_EQ(b, nullptr) << "below the fold unless revealed";
      continue;
    }
    ASSERT_NE(b, nullptr);
    EXPECT_GE(b->y, 0);
    EXPECT_LE(b->y + b->h, 400);
  }
}

TEST_F(Headless, AReadOnlyLinkIsSelectedByMouseAndCopiedByKeyboard) {
  ImGuiIO& io = ImGui::GetIO();
  // No backend fills the key map here, and without these two entries the toolkit would not
  // recognise Ctrl+C and Ctrl+A.
  io.KeyMap[ImGuiKey_C] = 67;
  io.KeyMap[ImGuiKey_A] = 65;
  Editor link;
  link.readOnly = true;
  const std::string text = "vexil://192.168.77.2:27930/quillfort-0123456789abcdef?n=5a5a5a5a&s=secretsecretsecret";
  link.setText(text);
  Dims d;
  auto lay = [&](const Ctx& ctx) { d = kit.plainEditor(ctx.widths(300, 300), link); };
  frame(lay);
  // Press at the start, drag right, let go: part of the link is selected; Ctrl+C copies it.
  mouse(21, 20 + d.h / 2.f, false);
  frame(lay);
  mouse(21, 20 + d.h / 2.f, true);
  frame(lay);
  // Moves in steps of 20 px with a frame for each, so that the toolkit sees a drag and extends the
  // selection.
  for (float x = 40; x <= 140; x += 20) {
    mouse(x, 20 + d.h / 2.f, true);
    frame(lay);
  }
  mouse(140, 20 + d.h / 2.f, false);
  frame(lay);
  // Down in one frame and up in the next, so that the shortcut is seen as a fresh press each time.
  auto copy = [&] {
    io.KeyCtrl = true;
    io.KeysDown[67] = true;
    frame(lay);
    io.KeysDown[67] = false;
    io.KeyCtrl = false;
    frame(lay);
  };
  copy();
  const char* clip = ImGui::GetClipboardText();
  const std::string got = clip ? clip : "";
  EXPECT_FALSE(got.empty());
  // Shorter than the link but a beginning of it: the selection started at the press and ended
  // inside the text.
  EXPECT_LT(got.size(), text.size());
  EXPECT_TRUE(text.starts_with(got)) << got;
  // Typing changes nothing; Ctrl+A then Ctrl+C copies all of it.
  type("zz", lay);
  EXPECT_EQ(link.text(), text);
  io.KeyCtrl = true;
  io.KeysDown[65] = true;
  frame(lay);
  io.KeysDown[65] = false;
  io.KeyCtrl = false;
  frame(lay);
  copy();
  EXPECT_EQ(std::string(ImGui::GetClipboardText()), text);
}

}  // namespace
}  // namespace quillfort::kit

namespace quillfort::kit {
namespace {

// Every character of every text literal in the program's sources has a real glyph in the Inter
// faces, and every kit icon exists in the icon font.
TEST_F(Headless, EveryLiteralCharacterAndIconHasAGlyph) {
  // The variable must name the source tree, and the test fails without it instead of passing
  // unchecked.
  const char* root = std::getenv("QF_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::vector<std::string> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(std::string(root) + "/cmd/quillfort")) {
    std::string p = e.path().string();
    if (e.is_regular_file() && (p.ends_with(".cpp") || p.ends_with(".h")) && !p.ends_with("_test.cpp"))
      files.push_back(p);
  }
  ASSERT_FALSE(files.empty());
  int checked = 0;
  for (auto& path : files) {
    std::ifstream in(path);
    std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // String literals, with \xNN escapes decoded; comments and characters outside quotes are not text.
    for (size_t i = 0; i < src.size(); ++i) {
      // Slashes inside a string never get here, because a literal is read to its closing quote in
      // one go.
      if (src.compare(i, 2, "//") == 0) {
        i = src.find('\n', i);
        if (i == std::string::npos) break;
        continue;
      }
      if (src[i] == '\'' ) {
        i = src.find('\'', i + 1 + (src[i + 1] == '\\'));
        if (i == std::string::npos) break;
        continue;
      }
      if (src[i] != '"') continue;
      std::string lit;
      size_t j = i + 1;
      for (; j < src.size() && src[j] != '"'; ++j) {
        if (src[j] == '\\' && j + 1 < src.size()) {
          char c = src[++j];
          if (c == 'x') {
            // Takes exactly two hex digits, one byte each, so a character written as several
            // escapes is put together again by the decoding below.
            lit.push_back(char(std::stoi(src.substr(j + 1, 2), nullptr, 16)));
            j += 2;
          } else if (c == 'n') {
            lit.push_back('\n');
          } else {
            lit.push_back(c);
          }
        } else {
          lit.push_back(src[j]);
        }
      }
      i = j;
      for (size_t k = 0; k < lit.size();) {
        unsigned char b = static_cast<unsigned char>(lit[k]);
        uint32_t cp = b;
        int n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (n > 1) {
          // Strips the length bits from the lead byte, then adds six bits per following byte. For
          // C2 B7, n is 2, the mask is 1F and leaves 2, and 2 × 64 + 37 (hex) gives U+00B7.
          cp = b & (0xFF >> (n + 1));
          for (int m = 1; m < n && k + m < lit.size(); ++m) cp = (cp << 6) | (lit[k + m] & 0x3F);
        }
        k += size_t(n);
        if (cp < 0x20) continue;
        if (cp >= 0x80) ++checked;
        // Code points above U+FFFF and the replacement character are counted but not looked up.
        if (cp <= 0xFFFF && cp != 0xFFFD) {
          EXPECT_TRUE(kit.hasGlyph(cp)) << std::hex << "U+" << cp << " in " << path;
        }
      }
    }
  }
  EXPECT_GT(checked, 5);  // the sources do use · • … “ ” and the like
  // Checked by name as well, so these glyphs are required whatever the scan finds.
  for (uint32_t cp : {0xB7u, 0x2022u, 0x2026u, 0x2014u, 0x201Cu, 0x201Du, 0x2192u, 0xC9u})
    EXPECT_TRUE(kit.hasGlyph(cp)) << std::hex << cp;
  for (auto& [name, ic] : kitIcons()) EXPECT_TRUE(kit.hasIcon(ic)) << name;
}

}  // namespace
}  // namespace quillfort::kit
