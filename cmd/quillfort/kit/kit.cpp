// The widget kit over Dear ImGui. Every widget measures before it draws, submits its items at
// their final rectangles, and draws backgrounds before the content they lie under.
#include "kit/kit.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace quillfort::kit {

// Code points in the icon font. They lie below 0x10000 because drawIcon skips anything larger, and
// a glyph the font lacks leaves its place blank.
const Icon eyeOpen{0xE8F4}, eyeClosed{0xE8F5}, icBack{0xE5C4}, icLock{0xE899},
    icFingerprint{0xE90D}, icDevices{0xE337}, icPhone{0xE32C}, icComputer{0xE30A}, icAdd{0xE145},
    icSearch{0xE8B6}, icCopy{0xE14D}, icGenerate{0xE863}, icDelete{0xE872}, icCamera{0xE412},
    icChevron{0xE5CC}, icSync{0xE627}, icKey{0xE0DA}, icShield{0xE8E8}, icLink{0xE157},
    icCloudOff{0xE2C1}, icClose{0xE5CD}, icHub{0xE335}, icPaste{0xE14F};

namespace {

// The clock of the kit, shared by every Kit in the process and advanced by Kit::beginFrame.
// Clickable compares the frames it stored with this number to tell the last frame's state from
// older state.
uint64_t gFrame = 1;

ImU32 col(Colour c) { return c.packed(); }
ImDrawList* dl() { return ImGui::GetWindowDrawList(); }
ImVec2 v2(double x, double y) { return ImVec2(float(x), float(y)); }

// The right and bottom edges are excluded, so of two rectangles that share an edge only one
// contains the pointer.
bool mouseIn(float x0, float y0, float x1, float y1) {
  ImVec2 m = ImGui::GetIO().MousePos;
  return m.x >= x0 && m.x < x1 && m.y >= y0 && m.y < y1;
}

// Lines of a label: wrapped at the width, at most maxLines (0: no limit), the last cut with "…".
struct Lines {
  std::vector<std::string> lines;
  float w = 0;
};

// The width at the font's own size, not rounded. Callers that need whole pixels round it up, or
// the last glyph could be cut.
float textW(ImFont* f, std::string_view s) {
  if (!f || s.empty()) return 0;
  return f->CalcTextSizeA(f->FontSize, FLT_MAX, 0, s.data(), s.data() + s.size()).x;
}

// The index just after the UTF-8 character that starts at i: one byte on, then past the
// continuation bytes (10xxxxxx). For a two-byte character at 0 it returns 2. At the end of the
// text it still adds one, so loops must test for the end themselves.
size_t nextCp(std::string_view s, size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

// Lengthens the prefix one whole character at a time and keeps the longest that fits together with
// the dots, so no UTF-8 sequence is split. With room for "Mail…", "Mailbox" becomes "Mail…". When
// not even one character fits, the dots stand alone and may be wider than the given width.
std::string ellipsize(ImFont* f, std::string_view s, float width) {
  static const std::string dots = "\xE2\x80\xA6";
  if (textW(f, s) <= width) return std::string(s);
  size_t best = 0;
  for (size_t i = nextCp(s, 0); i <= s.size(); i = nextCp(s, i)) {
    if (textW(f, std::string(s.substr(0, i)) + dots) > width) break;
    best = i;
    if (i == s.size()) break;
  }
  std::string out(s.substr(0, best));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + dots;
}

// The rest of a text on its last line: as many whole words as fit before "…", or the first word cut.
std::string ellipsizeWords(ImFont* f, std::string_view s, float width) {
  static const std::string dots = "\xE2\x80\xA6";
  if (textW(f, s) <= width) return std::string(s);
  size_t best = 0;
  // Each space is a possible cut, and the text before it is measured with " …" added. With room
  // for "red green …", the text "red green blue" ends up as just that. The end of the text is no
  // candidate, since a text that fits whole has already been returned.
  for (size_t i = s.find(' '); i != std::string_view::npos; i = s.find(' ', i + 1)) {
    std::string_view head = s.substr(0, i);
    while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
    // Leading spaces give an empty head; counting it would let the result be the dots without a
    // word.
    if (head.empty()) continue;
    if (textW(f, std::string(head) + " " + dots) > width) break;
    best = head.size();
  }
  // No whole word fits, so the first word alone is cut by characters. The std::min covers a text
  // without spaces, where find returns npos.
  if (best == 0) return ellipsize(f, s.substr(0, std::min(s.size(), s.find(' '))), width);
  return std::string(s.substr(0, best)) + " " + dots;
}

// Splits the text into the lines that both the measuring and the drawing pass use, so the two
// agree on the height. Newlines in the text start new lines and the rest wraps at the given width.
// Without a font the result has no lines at all.
Lines layoutText(ImFont* f, std::string_view text, float wrap, int maxLines, bool wholeWords = false) {
  Lines out;
  if (!f) return out;
  if (wrap < 1) wrap = 1;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  // The second condition lets an empty text through once: it yields one empty line, so an empty
  // label still takes the height of a line.
  while (p < end || out.lines.empty()) {
    if (maxLines > 0 && int(out.lines.size()) == maxLines - 1) {
      // The last allowed line takes the rest, cut with "…" when it does not fit.
      std::string rest(p, end);
      // When more paragraphs follow, the dots are added even if this one fits, so the reader sees
      // that text is missing: "a\nb" limited to one line shows "a …".
      bool more = rest.find('\n') != std::string::npos;
      if (more) rest = rest.substr(0, rest.find('\n'));
      std::string l = wholeWords ? ellipsizeWords(f, more ? rest + " \xE2\x80\xA6" : rest, wrap)
                      : more     ? ellipsize(f, rest + " \xE2\x80\xA6", wrap)
                                 : ellipsize(f, rest, wrap);
      out.lines.push_back(l);
      break;
    }
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    const char* lineEnd = nl ? nl : end;
    const char* cut = nullptr;
    if (wholeWords) {
      // The most whole words that fit; a first word that alone does not fit is cut with "…" and its
      // rest dropped.
      for (const char* q = p; q < lineEnd;) {
        const char* we = q;
        while (we < lineEnd && *we != ' ') ++we;
        if (textW(f, std::string_view(p, size_t(we - p))) > wrap) break;
        cut = we;
        q = we;
        while (q < lineEnd && *q == ' ') ++q;
      }
      if (!cut) {
        const char* we = p;
        while (we < lineEnd && *we != ' ') ++we;
        out.lines.push_back(ellipsize(f, std::string_view(p, size_t(we - p)), wrap));
        cut = we;
      } else {
        out.lines.emplace_back(p, cut);
      }
    } else {
      cut = f->CalcWordWrapPositionA(1.0f, p, lineEnd, wrap);
      // The toolkit may find no place to break when the width is less than one character. Taking
      // one character regardless keeps the loop moving; otherwise p would stay where it is
      // forever.
      if (cut == p && p < lineEnd) cut = p + nextCp(std::string_view(p, size_t(lineEnd - p)), 0);
      out.lines.emplace_back(p, cut);
    }
    while (!out.lines.back().empty() && out.lines.back().back() == ' ') out.lines.back().pop_back();
    p = cut;
    // A line that ended at a newline steps over it, and a newline at the very end adds an empty
    // line, so "a\n" makes two lines. A wrapped line instead drops the spaces at the break, so the
    // next line does not begin with a blank.
    if (p == lineEnd && nl) {
      ++p;
      if (p == end) out.lines.emplace_back();
    } else {
      while (p < lineEnd && *p == ' ') ++p;
    }
    if (p >= end) break;
  }
  for (auto& l : out.lines) out.w = std::max(out.w, textW(f, l));
  return out;
}

// Rounded to whole pixels, as the height of a label is the number of lines times this value and
// drawLines advances by the same step.
int lineH(ImFont* f) { return f ? int(std::lround(f->FontSize)) : 0; }
int ascentOf(ImFont* f) { return f ? int(std::lround(f->Ascent)) : 0; }

// Draws the lines at whole pixels; returns nothing.
void drawLines(ImFont* f, const Lines& ls, int x, int y, Colour c) {
  int lh = lineH(f);
  for (size_t i = 0; i < ls.lines.size(); ++i)
    if (!ls.lines[i].empty())
      dl()->AddText(f, f->FontSize, v2(x, y + int(i) * lh), col(c), ls.lines[i].c_str());
}

}  // namespace

uint64_t frameNumber() { return gFrame; }

// Lays an invisible toolkit button over the rectangle and stores its state in c. The ID comes from
// the address in key, so two areas with the same key in one window would act as one item. Where
// areas overlap, the one submitted first takes the pointer, which is why callers choose their
// order with care. Measuring submits nothing.
bool clickArea(const Ctx& ctx, Clickable& c, const void* key, int x, int y, int w, int h,
               bool* hovered, bool* held) {
  if (ctx.measure) return false;
  ImGui::PushID(key);
  ImGuiID id = ImGui::GetID("##click");
  ImGui::PopID();
  ImRect bb(v2(x, y), v2(x + w, y + h));
  bool hv = false, hd = false, pressed = false;
  // An area that is clipped away is not added, and all three flags stay false. They are still
  // recorded below, so hover and hold from an earlier frame do not linger.
  if (ImGui::ItemAdd(bb, id)) pressed = ImGui::ButtonBehavior(bb, id, &hv, &hd);
  c.record(hv, hd, pressed);
  if (hovered) *hovered = hv;
  if (held) *held = hd;
  return pressed;
}

int Ctx::px(double dp) const { return kit::px(dp, scale); }

// Clickable --------------------------------------------------------------------------------------

bool Clickable::clicked() {
  // True only for a click recorded in the frame just before this one; the count is cleared either
  // way, so a second call in the same frame returns false. Ask before the widget is drawn: after
  // drawing, clickFrame_ is the current frame, the comparison fails and the new click is thrown
  // away.
  bool any = clicks_ > 0 && clickFrame_ + 1 == frameNumber();
  clicks_ = 0;
  return any;
}

void Clickable::record(bool hovered, bool held, bool clickedNow) {
  // Hovering goes on if it was seen in this frame or the last one. A widget that was not drawn for
  // a whole frame starts its hover time afresh, and with it the delay of its tooltip.
  const bool was = hovered_ && hoveredFrame_ + 1 >= frameNumber();
  if (hovered && !was) hoverSince_ = ImGui::GetCurrentContext() ? ImGui::GetTime() : 0;
  hovered_ = hovered;
  held_ = held;
  hoveredFrame_ = frameNumber();
  if (clickedNow) {
    // Clicks of an older frame that nobody read do not add to the new one.
    if (clickFrame_ != frameNumber()) clicks_ = 0;
    clickFrame_ = frameNumber();
    ++clicks_;
  }
}

// Editor -----------------------------------------------------------------------------------------

Editor::Editor(bool single) : singleLine(single) { reserve(64); }

// Clears the whole capacity, not only the current length, because a longer earlier text may have
// left its tail there. explicit_bzero is used since a plain memset just before delete may be
// optimised away.
Editor::~Editor() {
  if (buf_) {
    explicit_bzero(buf_, cap_);
    delete[] buf_;
  }
}

// Grows only. The copy takes the terminator along (len_ + 1), and the old block is zeroed before
// it is freed. Pointers and views into the old buffer are invalid afterwards.
void Editor::reserve(size_t n) {
  if (n <= cap_) return;
  char* nb = new char[n]();
  if (buf_) {
    std::memcpy(nb, buf_, len_ + 1);
    explicit_bzero(buf_, cap_);
    delete[] buf_;
  }
  buf_ = nb;
  cap_ = n;
}

// Replaces the text and puts the caret at its end. Zeroing the buffer first removes the old text
// and also provides the terminator. The argument must not be a view of this editor's own buffer,
// which is cleared, and perhaps freed, before the copy.
void Editor::setText(std::string_view s) {
  if (s.size() + 1 > cap_) reserve(std::max(s.size() + 1, cap_ * 2));
  explicit_bzero(buf_, cap_);
  if (!s.empty()) std::memcpy(buf_, s.data(), s.size());
  len_ = s.size();
  caret_ = int(len_);
  pendingCaret_ = -1;
  // Tells the toolkit callback to replace the text it is editing, in case this editor is active. A
  // caret set before this call is dropped by the line above.
  reload_ = true;
  // A lead byte from 0xF0 up starts a four-byte UTF-8 character, which does not fit ImGui's
  // default 16-bit characters. editorBox then submits the editor as read-only, so the text is not
  // rewritten from a copy that lacks the character.
  frozen_ = false;
  for (unsigned char c : s)
    if (c >= 0xF0) frozen_ = true;  // a character above U+FFFF
}

// Swaps the queue out, so an event is delivered once. The events come from editorBox while it
// draws, so a caller that asks at the start of a frame gets those of the frame before.
std::vector<Editor::Event> Editor::takeEvents() {
  std::vector<Event> e;
  e.swap(events_);
  return e;
}

// pos is a byte offset, clamped to the text. It is also left pending because an active field keeps
// a cursor of its own, which can be set only from the callback; -1 means nothing is pending.
void Editor::setCaret(int pos) {
  pos = std::clamp(pos, 0, int(len_));
  caret_ = pos;
  pendingCaret_ = pos;
}

// Reaches the editor's private fields from the toolkit's callback.
struct EditorAccess {
  static int callback(ImGuiInputTextCallbackData* d) {
    auto* ed = static_cast<Editor*>(d->UserData);
    // The toolkit needs a larger buffer before it writes the text back. reserve frees the old
    // block, so d->Buf has to point to the new one or the toolkit would write into freed memory.
    if (d->EventFlag == ImGuiInputTextFlags_CallbackResize) {
      ed->reserve(size_t(d->BufSize));
      d->Buf = ed->buf_;
      return 0;
    }
    if (d->EventFlag == ImGuiInputTextFlags_CallbackAlways) {
      // An active field edits the toolkit's copy, and that copy would overwrite a text set by the
      // program. So the new text is put into the copy here, with the caret at its end and nothing
      // selected.
      if (ed->reload_) {
        ed->reload_ = false;
        d->DeleteChars(0, d->BufTextLen);
        d->InsertChars(0, ed->buf_, ed->buf_ + ed->len_);
        d->CursorPos = d->SelectionStart = d->SelectionEnd = int(ed->len_);
      }
      // Comes after the reload, which moves the caret to the end: a setCaret that follows a
      // setText has to win.
      if (ed->pendingCaret_ >= 0) {
        int p = std::min(ed->pendingCaret_, d->BufTextLen);
        d->CursorPos = d->SelectionStart = d->SelectionEnd = p;
        ed->pendingCaret_ = -1;
      }
      ed->caret_ = d->CursorPos;
    }
    return 0;
  }
};

// Kit --------------------------------------------------------------------------------------------

namespace {
void* zeroingAlloc(size_t n, void*) { return std::malloc(n); }
// The toolkit passes no size when it frees, so the whole usable size of the block is asked from
// malloc and cleared. That works because the matching allocator is plain malloc.
void zeroingFree(void* p, void*) {
  if (!p) return;
  explicit_bzero(p, malloc_usable_size(p));
  std::free(p);
}

// Zeroes the toolkit's copy of an editor's text (current text, the text at activation, undo).
void wipeState(ImGuiInputTextState& st) {
  // Clears by capacity and not by size, since a text that was shortened leaves its old tail behind
  // the new end.
  if (st.TextW.Data) explicit_bzero(st.TextW.Data, size_t(st.TextW.Capacity) * sizeof(ImWchar));
  if (st.TextA.Data) explicit_bzero(st.TextA.Data, size_t(st.TextA.Capacity));
  if (st.InitialTextA.Data) explicit_bzero(st.InitialTextA.Data, size_t(st.InitialTextA.Capacity));
  explicit_bzero(&st.Stb, sizeof(st.Stb));
  st.CurLenW = st.CurLenA = 0;
  st.TextW.clear();
  st.TextA.clear();
  st.InitialTextA.clear();
  st.TextAIsValid = false;
  // Without an ID the state belongs to no field, so the toolkit does not resume it when the same
  // editor is activated again.
  st.ID = 0;
}
}  // namespace

// Blocks freed before this call are not cleared, so it belongs before the creation of the
// toolkit's context.
void Kit::installZeroingAllocator() { ImGui::SetAllocatorFunctions(zeroingAlloc, zeroingFree); }




// The kit computes every rectangle and draws the backgrounds itself, so the toolkit's paddings are
// zero and its frames and buttons transparent. A padding other than zero would move the text of an
// editor away from the place the kit measured for it.
void Kit::applyStyle() {
  if (!ImGui::GetCurrentContext()) return;
  ImGuiStyle& s = ImGui::GetStyle();
  auto c4 = [](Colour c) {
    return ImVec4(c.r / 255.f, c.g / 255.f, c.b / 255.f, c.a / 255.f);
  };
  const ImVec4 clear(0, 0, 0, 0);
  s.WindowPadding = ImVec2(0, 0);
  s.FramePadding = ImVec2(0, 0);
  s.WindowBorderSize = 0;
  s.ItemSpacing = ImVec2(0, 0);
  s.Colors[ImGuiCol_WindowBg] = c4(th.bg);
  s.Colors[ImGuiCol_ChildBg] = clear;
  s.Colors[ImGuiCol_Text] = c4(th.fg);
  s.Colors[ImGuiCol_TextDisabled] = c4(muted);
  s.Colors[ImGuiCol_FrameBg] = clear;
  s.Colors[ImGuiCol_FrameBgHovered] = clear;
  s.Colors[ImGuiCol_FrameBgActive] = clear;
  s.Colors[ImGuiCol_Button] = clear;
  s.Colors[ImGuiCol_ButtonHovered] = clear;
  s.Colors[ImGuiCol_ButtonActive] = clear;
  s.Colors[ImGuiCol_TextSelectedBg] = c4(th.contrastBg.withAlpha(96));
  s.Colors[ImGuiCol_ScrollbarBg] = clear;
  s.Colors[ImGuiCol_ScrollbarGrab] = c4(muted.withAlpha(120));
  s.Colors[ImGuiCol_NavHighlight] = clear;
}

void Kit::setPalette(const palette& p) {
  usePalette(p, &th);
  applyStyle();
  askFrameIn(0);
}

// Prepares the state that lasts one frame. The number goes up first, because the Clickables
// compare against it. The tab order and focus of the frame just drawn are kept as lastOrder_ and
// focusedLast_ before they are cleared, and applyTabs comes last because it works from both.
void Kit::beginFrame(double scale) {
  ++gFrame;
  scale_ = scale <= 0 ? 1 : scale;
  // -1 means that nobody has asked for a later frame yet.
  dueIn_ = -1;
  sawClick_ = false;
  if (recording) record.clear();
  applyStyle();
  lastOrder_.clear();
  for (const TabStop& t : tabOrder_) lastOrder_.push_back(t.ed);
  tabOrder_.clear();
  focusedLast_ = focusedNow_;
  lastFocusMulti_ = nowMulti_;
  focusedNow_ = nullptr;
  nowMulti_ = false;
  tabbed_ = false;
  // A Tab whose focus never landed (its editor left the page) is forgotten after a few frames.
  if (tabTarget_ && gFrame > tabFrame_ + 3) tabTarget_ = nullptr;
  applyTabs();
}

// Only queues the press; the next beginFrame acts on it, when the order of the editors last drawn
// is known.
void Kit::tabKey(bool backwards) { tabs_.push_back(backwards); }

void Kit::applyTabs() {
  if (tabs_.empty()) return;
  std::vector<bool> presses;
  presses.swap(tabs_);
  // Set even when the page has no editors, so that sawInput and endFrame still count the key as
  // input.
  tabbed_ = true;
  if (lastOrder_.empty()) return;
  // Returns -1 for null and for an editor that the last frame did not contain. Pointers are only
  // compared here, so an editor that has left the page is not touched.
  auto indexOf = [&](Editor* e) -> int {
    auto it = std::find(lastOrder_.begin(), lastOrder_.end(), e);
    return e && it != lastOrder_.end() ? int(it - lastOrder_.begin()) : -1;
  };
  // From the editor a Tab just chose (its focus lands a frame later), else the focused one.
  int i = indexOf(tabTarget_);
  if (i < 0) i = indexOf(focusedLast_);
  // Several presses are applied in turn and wrap at both ends. With three editors and the focus on
  // index 2, Tab gives (2 + 1) % 3 = 0, and going back from 0 gives (0 + 3 - 1) % 3 = 2. Without a
  // focused editor, Tab starts at the first and going back starts at the last.
  const int n = int(lastOrder_.size());
  for (bool back : presses) i = i < 0 ? (back ? n - 1 : 0) : (back ? (i + n - 1) % n : (i + 1) % n);
  Editor* target = lastOrder_[size_t(i)];
  // The field left behind lets go at once, as on a press elsewhere (its copies in the toolkit
  // are zeroed; the toolkit's one editing state would be taken over by the next field anyway).
  wipeEditorState();
  target->focus();
  tabTarget_ = target;
  tabFrame_ = gFrame;
  reveal_ = target;
}

// Called from editorBox in the measuring pass as well as when drawing, and only the first call
// counts. Since scrollList measures all its rows, Tab also reaches editors scrolled out of view;
// curRow_ remembers the row to bring into sight, and is -1 outside a list.
void Kit::noteEditor(Editor& ed) {
  for (const TabStop& t : tabOrder_)
    if (t.ed == &ed) return;
  tabOrder_.push_back({&ed, curRow_});
}

// Returns whether another frame should follow at once. The mouse state that a caret drag hid is
// put back first, so the press is counted below like any other.
bool Kit::endFrame() {
  ImGuiIO& io = ImGui::GetIO();
  if (mouseHidden_) {
    io.MouseClicked[0] = savedClicked_;
    io.MouseDown[0] = savedDown_;
    mouseHidden_ = false;
  }
  // A button's press and release each ask for the frame after (where a click is read); a button
  // held still asks for nothing: what a drag does follows the pointer's moves, which wake the
  // window themselves. A key held down does ask (the toolkit repeats it by the time it was held).
  bool input = sawClick_;
  for (int i = 0; i < 5; ++i)
    if (io.MouseClicked[i] || io.MouseReleased[i]) input = true;
  if (io.MouseWheel != 0 || io.InputQueueCharacters.Size > 0) input = true;
  for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k)
    if (io.KeysDown[k]) input = true;
  if (tabbed_) input = true;
  // Both requests last one frame: if no list or editor has taken them by now, they lapse.
  reveal_ = nullptr;
  focusFirst_ = false;
  return input;
}

// Counts only what is new in this frame: presses, typed characters, Tab, and keys whose hold time
// is still 0. endFrame, by contrast, also counts releases, the wheel and keys that stay down.
bool Kit::sawInput() const {
  if (!ImGui::GetCurrentContext()) return false;
  ImGuiIO& io = ImGui::GetIO();
  for (int i = 0; i < 5; ++i)
    if (io.MouseClicked[i]) return true;
  if (io.InputQueueCharacters.Size > 0 || tabbed_) return true;
  for (int k = 0; k < IM_ARRAYSIZE(io.KeysDown); ++k)
    if (io.KeysDown[k] && io.KeysDownDuration[k] == 0.0f) return true;
  // During a caret drag the press is hidden from the toolkit, so the saved copy answers for it.
  return mouseHidden_ && savedClicked_;
}

// Mouse button 3 is the first one after left, right and middle. Alt+Left is asked for without key
// repeat, so holding it goes back once.
bool Kit::backPressed() const {
  if (!ImGui::GetCurrentContext()) return false;
  ImGuiIO& io = ImGui::GetIO();
  if (io.MouseClicked[3]) return true;
  int left = io.KeyMap[ImGuiKey_LeftArrow];
  return io.KeyAlt && left >= 0 && ImGui::IsKeyPressed(left, false);
}

// The soonest request wins: a spinner asking for 0.033 s and a tooltip asking for 0.4 s lead to a
// frame after 0.033 s. Negative times become 0, because a negative dueIn_ stands for no request.
void Kit::askFrameIn(double seconds) {
  if (seconds < 0) seconds = 0;
  if (dueIn_ < 0 || seconds < dueIn_) dueIn_ = seconds;
}

// Measuring calls are skipped, so a widget that is measured and then drawn is recorded once, at
// its final place.
void Kit::recordItem(const Ctx& ctx, std::string kind, std::string label, Dims d) {
  if (!recording || ctx.measure) return;
  record.push_back({std::move(kind), std::move(label), ctx.x, ctx.y, d.w, d.h, d.baseline});
}

std::string Kit::recordJson() const {
  nlohmann::json a = nlohmann::json::array();
  for (auto& e : record)
    a.push_back({{"kind", e.kind}, {"label", e.label}, {"x", e.x}, {"y", e.y}, {"w", e.w},
                 {"h", e.h}, {"baseline", e.baseline}});
  return a.dump(1);
}

// Secret editors ---------------------------------------------------------------------------------

void Kit::secretField(Editor& ed) {
  // The entry in secrets is what makes editorBox show an eye for this editor; a second call sets
  // it back to its initial state. The key is a pointer that hideSecrets follows, so the editor
  // must live as long as its entry.
  secrets[&ed] = secret{};
  ed.mask = 0x2022;
  ed.secret = true;
  ed.keyboard = Editor::Keyboard::Password;
}

// The mask decides how editorBox draws the text: 0 shows it, any other character replaces each one
// and switches to the mask font. For an editor without an entry in secrets only the mask changes.
void Kit::reveal(Editor& ed, bool show) {
  auto it = secrets.find(&ed);
  if (it != secrets.end()) it->second.shown = show;
  ed.mask = show ? 0 : 0x2022;
}

void Kit::hideSecrets() {
  for (auto& [ed, s] : secrets) reveal(*ed, false);
}

void Kit::wipeEditorState() {
  if (!ImGui::GetCurrentContext()) return;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // Done before the wipe, which sets the state's ID to 0: after that this comparison could no
  // longer tell that the active item is the field being wiped, and the field would stay active
  // over an emptied state.
  if (g.InputTextState.ID != 0 && g.ActiveId == g.InputTextState.ID) ImGui::ClearActiveID();
  wipeState(g.InputTextState);
}

// Labels -----------------------------------------------------------------------------------------

Widget Kit::weighted(double sp, Weight w, std::string text, Colour c, int maxLines, bool wholeWords) {
  // The label behind nearly all text of the kit. It lays the text out in both passes with the same
  // width, so the measured size holds when it is drawn. The minimum size of the context enlarges
  // the result, while the record keeps the width of the text itself and the lines as shown, dots
  // included.
  return [this, sp, w, text = std::move(text), c, maxLines, wholeWords](const Ctx& ctx) -> Dims {
    ImFont* f = font(sp, w);
    Lines ls = layoutText(f, text, float(std::max(1, ctx.maxW)), maxLines, wholeWords);
    Dims d{std::max(ctx.minW, int(std::ceil(ls.w))), std::max(ctx.minH, int(ls.lines.size()) * lineH(f)),
           ascentOf(f)};
    if (ctx.measure) return d;
    drawLines(f, ls, ctx.x, ctx.y, c);
    std::string shown;
    for (auto& l : ls.lines) shown += (shown.empty() ? "" : "\n") + l;
    recordItem(ctx, "label", shown, Dims{int(std::ceil(ls.w)), d.h, d.baseline});
    return d;
  };
}

Widget Kit::body(std::string text) {
  // The label is built inside the closure, so text size and colour are read from the theme each
  // time it is drawn and not when the widget was made.
  return [this, text = std::move(text)](const Ctx& ctx) {
    return weighted(th.textSize, Weight::Regular, text, th.fg)(ctx);
  };
}

Widget Kit::note(std::string text, Colour c) { return weighted(14, Weight::Regular, std::move(text), c); }

Widget Kit::mono(std::string text, Colour c) {
  return [this, text = std::move(text), c](const Ctx& ctx) -> Dims {
    ImFont* f = monoFont();
    Lines ls = layoutText(f, text, float(std::max(1, ctx.maxW)), 0);
    Dims d{int(std::ceil(ls.w)), int(ls.lines.size()) * lineH(f), ascentOf(f)};
    if (!ctx.measure) drawLines(f, ls, ctx.x, ctx.y, c);
    return d;
  };
}

Widget Kit::gap(double dp) {
  // The width of 0 matters: scrollList takes a row without width for a gap and puts no inset
  // around it.
  return [dp](const Ctx& ctx) { return Dims{0, ctx.px(dp), -1}; };
}

Widget Kit::quiet(Clickable& c, std::string label) {
  return [this, &c, label = std::move(label)](const Ctx& ctx) -> Dims {
    // The pill grows with its label. At scale 1 a label of 60 by 14 gives 60 + 2 * 14 = 88 by 14 +
    // 2 * 8 = 30. The baseline moves down by the same padding as the text.
    int pt = ctx.px(8), pl = ctx.px(14);
    Ctx in = ctx.loose().widths(0, std::max(1, ctx.maxW - 2 * pl));
    Widget lab = weighted(14, Weight::Regular, label, ink);
    Dims ld = lab(in.measuring());
    Dims d{ld.w + 2 * pl, ld.h + 2 * pt, ld.baseline + pt};
    if (ctx.measure) return d;
    clickArea(ctx, c, &c, ctx.x, ctx.y, d.w, d.h);
    dl()->AddRectFilled(v2(ctx.x, ctx.y), v2(ctx.x + d.w, ctx.y + d.h), col(chip), float(ctx.px(16)));
    Ctx lc = in.at(ctx.x + pl, ctx.y + pt);
    lab(lc);
    recordItem(ctx, "quiet", label, d);
    return d;
  };
}

// Busy row ---------------------------------------------------------------------------------------

Widget Kit::working(std::string text) {
  return [this, text = std::move(text)](const Ctx& ctx) -> Dims {
    int pv = ctx.px(6), sp = ctx.px(22), gapL = ctx.px(12);
    Widget lab = weighted(14, Weight::Medium, text, muted);
    Ctx lc = ctx.loose().widths(0, std::max(1, ctx.maxW - sp - gapL));
    Dims ld = lab(lc.measuring());
    int inner = std::max(sp, ld.h);
    Dims d{std::max(ctx.minW, ctx.maxW), inner + 2 * pv, -1};
    if (ctx.measure) return d;
    int sy = ctx.y + pv + (inner - sp) / 2;
    // The indeterminate indicator: an arc that turns and breathes.
    double t = ImGui::GetTime();
    float cx = float(ctx.x) + sp / 2.f, cy = float(sy) + sp / 2.f;
    float r = sp / 2.f - ctx.px(2.5);
    // The start angle advances 4.2 radians a second, about one turn in 1.5 s. The length swings
    // between 0.15 and 1.05 times pi (0.6 less or plus 0.45), once in about 3 s.
    float start = float(std::fmod(t * 4.2, 2 * M_PI));
    float len = float(M_PI * (0.6 + 0.45 * std::sin(t * 2.1)));
    dl()->PathArcTo(ImVec2(cx, cy), r, start, start + len, 24);
    dl()->PathStroke(col(accent), 0, float(std::max(2, ctx.px(2.5))));
    // Nothing else wakes the window for the animation. The request is made only when the row is
    // drawn, so a spinner scrolled out of view asks for no frames.
    askFrameIn(1.0 / 30);
    recordItem(ctx.at(ctx.x, sy), "spinner", "", Dims{sp, sp, -1});
    lab(lc.at(ctx.x + sp + gapL, ctx.y + pv + (inner - ld.h) / 2));
    return d;
  };
}

// Head -------------------------------------------------------------------------------------------

Dims Kit::mark(const Ctx& ctx, double dp) {
  int s = ctx.px(dp);
  Dims d{s, s, -1};
  if (ctx.measure) return d;
  // Maps fractions of the square's side to pixels, so one outline serves every size.
  auto P = [&](double fx, double fy) { return v2(ctx.x + fx * s, ctx.y + fy * s); };
  ImDrawList* l = dl();
  l->PathLineTo(P(0.5, 0));
  l->PathLineTo(P(0.92, 0.14));
  l->PathLineTo(P(0.92, 0.46));
  l->PathBezierCubicCurveTo(P(0.92, 0.74), P(0.72, 0.9), P(0.5, 1));
  l->PathBezierCubicCurveTo(P(0.28, 0.9), P(0.08, 0.74), P(0.08, 0.46));
  l->PathLineTo(P(0.08, 0.14));
  l->PathFillConvex(col(accent));
  double cx = 0.5 * s, cy = 0.42 * s, r = 0.12 * s;
  // The bounds of the circle are cut to whole pixels, and centre and radii are taken from them
  // again. For a side of 28: cx = 14, r = 3.36, so x runs from 10 to 17, which gives a centre of
  // 13.5 and a radius of 3.5.
  double x0 = std::trunc(cx - r), y0 = std::trunc(cy - r), x1 = std::trunc(cx + r), y1 = std::trunc(cy + r);
  double ex = (x0 + x1) / 2, ey = (y0 + y1) / 2, rx = (x1 - x0) / 2, ry = (y1 - y0) / 2;
  for (int i = 0; i < 48; ++i) {
    double a = 2 * M_PI * i / 48;
    l->PathLineTo(v2(ctx.x + ex + rx * std::cos(a), ctx.y + ey + ry * std::sin(a)));
  }
  l->PathFillConvex(col(gold));
  l->AddQuadFilled(v2(ctx.x + cx - 0.45 * r, ctx.y + cy + 0.4 * r), v2(ctx.x + cx + 0.45 * r, ctx.y + cy + 0.4 * r),
                   v2(ctx.x + cx + 0.75 * r, ctx.y + 0.72 * s), v2(ctx.x + cx - 0.75 * r, ctx.y + 0.72 * s),
                   col(gold));
  ctx.kit->recordItem(ctx, "mark", "", d);
  return d;
}

Dims Kit::topBar(const Ctx& ctx, const bar& b) {
  int pt = ctx.px(4), pl = ctx.px(6);
  int W = std::max(ctx.minW, ctx.maxW);
  Ctx in = ctx.loose().widths(0, W - 2 * pl);
  // Leading: back button or logo.
  Widget backBtn = b.back ? iconButton(*b.back, icBack, "Back", ink) : Widget();
  Dims lead = b.back ? backBtn(in.measuring())
                     : Dims{ctx.px(10) + ctx.px(28) + ctx.px(12), ctx.px(28), -1};
  std::vector<Dims> acts;
  int actW = 0;
  for (auto& a : b.actions) {
    acts.push_back(a(in.measuring()));
    actW += acts.back().w;
  }
  // The title gets what the leading part and the actions leave, and the version is measured before
  // it, so a long title wraps instead of pushing the version out. At scale 1 and a width of 440:
  // 428 inside the padding, less 50 + 4 for the logo and 2 * 44 for two icon buttons, leaves 286.
  int titleX = lead.w + ctx.px(4);
  int titleW = std::max(1, in.maxW - titleX - actW);
  Widget ver = weighted(12, Weight::Regular, b.version ? versionLabel(version) : "", muted);
  Dims vd = b.version ? ver(in.widths(0, titleW).measuring()) : Dims{};
  Widget title = weighted(20, Weight::SemiBold, b.title, ink);
  Dims td = title(in.widths(0, std::max(1, titleW - vd.w)).measuring());
  int th_ = std::max(td.h, vd.h);
  int H = std::max({lead.h, th_, 0});
  for (auto& a : acts) H = std::max(H, a.h);
  Dims d{W, H + 2 * pt, -1};
  if (ctx.measure) return d;
  int y0 = ctx.y + pt, x0 = ctx.x + pl;
  // Actions first: nothing overlaps, but keep the order of the bar's reading.
  if (b.back) {
    backBtn(in.at(x0, y0 + (H - lead.h) / 2));
  } else {
    Ctx mc = in.at(x0 + ctx.px(10), y0 + (H - ctx.px(28)) / 2);
    mark(mc, 28);
  }
  int ty = y0 + (H - th_) / 2;
  Ctx tc = in.widths(0, std::max(1, titleW - vd.w)).at(x0 + titleX, ty);
  title(tc);
  if (b.version) {
    // The version stands right after the title. The difference of the two baselines is added so
    // that the smaller text sits on the same line as the larger one.
    Ctx vc = in.widths(0, titleW).at(x0 + titleX + td.w, ty + td.baseline - vd.baseline);
    ver(vc);
  }
  int ax = x0 + in.maxW - actW;
  for (size_t i = 0; i < b.actions.size(); ++i) {
    Ctx ac = in.at(ax, y0 + (H - acts[i].h) / 2);
    b.actions[i](ac);
    ax += acts[i].w;
  }
  recordItem(ctx, "topBar", b.title, d);
  return d;
}

Widget Kit::hero(std::string title, std::string subtitle) {
  return [this, title = std::move(title), subtitle = std::move(subtitle)](const Ctx& ctx) -> Dims {
    int W = std::max(ctx.minW, ctx.maxW);
    Ctx in = ctx.loose().widths(0, W);
    // The height is the 72 dp mark, 16 dp and the title, with 6 dp and the subtitle added only
    // when there is one. The drawing below walks down by the same steps, so a change here needs
    // one there.
    int m = ctx.px(72);
    Widget t = weighted(26, Weight::SemiBold, title, ink);
    Widget s = weighted(14, Weight::Regular, subtitle, muted);
    Dims td = t(in.measuring());
    Dims sd = subtitle.empty() ? Dims{} : s(in.measuring());
    int H = m + ctx.px(16) + td.h + (subtitle.empty() ? 0 : ctx.px(6) + sd.h);
    Dims d{W, H, -1};
    if (ctx.measure) return d;
    Ctx mc = in.at(ctx.x + (W - m) / 2, ctx.y);
    mark(mc, 72);
    int y = ctx.y + m + ctx.px(16);
    t(in.at(ctx.x + (W - td.w) / 2, y));
    y += td.h;
    if (!subtitle.empty()) s(in.at(ctx.x + (W - sd.w) / 2, y + ctx.px(6)));
    return d;
  };
}

// Icons ------------------------------------------------------------------------------------------

void Kit::drawIcon(const Ctx& ctx, Icon ic, int side, Colour c) {
  if (ctx.measure || !ic) return;
  // side is in pixels while iconFont is asked in dp, hence the division by the scale. The glyph is
  // then stretched by side / FontSize, so the icon keeps its size when the font that comes back
  // has another: 30 / 24 enlarges it by 1.25.
  ImFont* f = iconFont(side / (ctx.scale <= 0 ? 1 : ctx.scale));
  if (!f || ic.cp > 0xFFFF) return;
  const ImFontGlyph* g = f->FindGlyphNoFallback(ImWchar(ic.cp));
  if (!g) return;  // an absent icon draws nothing
  float sc = float(side) / f->FontSize;
  ImVec2 p0 = v2(ctx.x + g->X0 * sc, ctx.y + g->Y0 * sc), p1 = v2(ctx.x + g->X1 * sc, ctx.y + g->Y1 * sc);
  dl()->AddImage(ImGui::GetIO().Fonts->TexID, p0, p1, ImVec2(g->U0, g->V0), ImVec2(g->U1, g->V1), col(c));
}

Dims Kit::chevron(const Ctx& ctx) {
  int s = ctx.px(20);
  Dims d{s, s, -1};
  // No early return is needed for measuring, as drawIcon and recordItem both do nothing then.
  drawIcon(ctx, icChevron, s, muted);
  recordItem(ctx, "chevron", "", d);
  return d;
}

Widget Kit::iconIn(Icon ic, Colour c) {
  return [this, ic, c](const Ctx& ctx) -> Dims {
    int s = ctx.px(40);
    Dims d{s, s, 0};
    if (ctx.measure) return d;
    dl()->AddCircleFilled(v2(ctx.x + s / 2.0, ctx.y + s / 2.0), s / 2.f, col(c.withAlpha(51)), 48);
    Ctx ic_ = ctx.at(ctx.x + ctx.px(10), ctx.y + ctx.px(10));
    drawIcon(ic_, ic, ctx.px(20), c);
    recordItem(ctx, "iconIn", "", d);
    return d;
  };
}

Widget Kit::avatar(std::string title) {
  return [this, title = std::move(title)](const Ctx& ctx) -> Dims {
    int s = ctx.px(40);
    Dims d{s, s, -1};
    if (ctx.measure) return d;
    Colour c = rgb(avatarColours[avatarIndex(title)]);
    dl()->AddCircleFilled(v2(ctx.x + s / 2.0, ctx.y + s / 2.0), s / 2.f, col(c), 48);
    std::string letter = avatarLetter(title);
    Widget lab = weighted(17, Weight::SemiBold, letter, rgb(0x10161C));
    Ctx lc = ctx.loose().widths(0, s);
    Dims ld = lab(lc.measuring());
    lab(lc.at(ctx.x + (s - ld.w) / 2, ctx.y + (s - ld.h) / 2));
    recordItem(ctx, "avatar", letter, d);
    return d;
  };
}

Widget Kit::statusDot(Colour c) {
  return [c](const Ctx& ctx) -> Dims {
    int s = ctx.px(10);
    Dims d{s, s, -1};
    if (ctx.measure) return d;
    dl()->AddCircleFilled(v2(ctx.x + s / 2.0, ctx.y + s / 2.0), s / 2.f, col(c), 24);
    ctx.kit->recordItem(ctx, "statusDot", "", d);
    return d;
  };
}

Widget Kit::feature(Icon ic, std::string title, std::string sub) {
  // Without a Clickable the row has no click area and no hover shade.
  return listRow(nullptr, iconIn(ic, accent), std::move(title), std::move(sub), nullptr);
}

// Buttons ----------------------------------------------------------------------------------------

Widget Kit::button(Clickable& c, Icon ic, std::string label, bool primary) {
  return [this, &c, ic, label = std::move(label), primary](const Ctx& ctx) -> Dims {
    Colour bg = primary ? accent : chip, fg = primary ? onAcc : ink;
    int W = std::max(1, ctx.maxW);
    int pv = ctx.px(15), ph = ctx.px(16);
    // Icon and label are centred as one group. With W = 404, a label 120 wide and an icon, at
    // scale 1: iconW = 28, the group is 148 wide, and it starts at 16 + (372 - 148) / 2 = 128.
    int iconW = ic ? ctx.px(20) + ctx.px(8) : 0;
    Widget lab = weighted(15, Weight::SemiBold, label, fg);
    Ctx lc = ctx.loose().widths(0, std::max(1, W - 2 * ph - iconW));
    Dims ld = lab(lc.measuring());
    int gh = std::max(ld.h, ic ? ctx.px(20) : 0);
    Dims d{W, gh + 2 * pv, -1};
    if (ctx.measure) return d;
    clickArea(ctx, c, &c, ctx.x, ctx.y, d.w, d.h);
    dl()->AddRectFilled(v2(ctx.x, ctx.y), v2(ctx.x + d.w, ctx.y + d.h), col(bg), float(ctx.px(14)));
    int gw = iconW + ld.w;
    int gx = ctx.x + ph + (W - 2 * ph - gw) / 2, gy = ctx.y + pv;
    if (ic) {
      Ctx icx = ctx.at(gx, gy + (gh - ctx.px(20)) / 2);
      drawIcon(icx, ic, ctx.px(20), fg);
      recordItem(icx, "buttonIcon", label, Dims{ctx.px(20), ctx.px(20), -1});
    }
    lab(lc.at(gx + iconW, gy + (gh - ld.h) / 2));
    recordItem(ctx, primary ? "button" : "buttonSecondary", label, d);
    return d;
  };
}

Widget Kit::textButton(Clickable& c, std::string label, Colour colr) {
  return [this, &c, label = std::move(label), colr](const Ctx& ctx) -> Dims {
    int pv = ctx.px(10), ph = ctx.px(12);
    Widget lab = weighted(14, Weight::Medium, label, colr);
    Ctx lc = ctx.loose().widths(0, std::max(1, ctx.maxW - 2 * ph));
    Dims ld = lab(lc.measuring());
    Dims d{ld.w + 2 * ph, ld.h + 2 * pv, ld.baseline + pv};
    if (ctx.measure) return d;
    bool hv = false;
    clickArea(ctx, c, &c, ctx.x, ctx.y, d.w, d.h, &hv);
    if (hv) dl()->AddRectFilled(v2(ctx.x, ctx.y), v2(ctx.x + d.w, ctx.y + d.h), col(ink.withAlpha(20)), float(ctx.px(8)));
    lab(lc.at(ctx.x + ph, ctx.y + pv));
    recordItem(ctx, "textButton", label, d);
    return d;
  };
}

Widget Kit::iconButton(Clickable& c, Icon ic, std::string description, Colour colr) {
  return [this, &c, ic, description = std::move(description), colr](const Ctx& ctx) -> Dims {
    int icon = ctx.px(24), pad = ctx.px(10);
    int s = icon + 2 * pad;
    Dims d{s, s, -1};
    if (ctx.measure) return d;
    // Presses count only inside the circle: outside it the item is not submitted at all, so
    // whatever lies beneath takes them.
    float cx = ctx.x + s / 2.f, cy = ctx.y + s / 2.f, r = s / 2.f;
    ImVec2 m = ImGui::GetIO().MousePos;
    bool inCircle = (m.x - cx) * (m.x - cx) + (m.y - cy) * (m.y - cy) <= r * r;
    bool hv = false, hd = false;
    // A button that is held stays submitted when the pointer leaves the circle, so the toolkit
    // still sees the release and can end the press.
    if (inCircle || c.held())
      clickArea(ctx, c, &c, ctx.x, ctx.y, s, s, &hv, &hd);
    else
      c.record(false, false, false);
    if (hv || hd)
      dl()->AddCircleFilled(ImVec2(cx, cy), r, col(ink.withAlpha(hd ? 40 : 20)), 40);
    Ctx icx = ctx.at(ctx.x + pad, ctx.y + pad);
    drawIcon(icx, ic, icon, colr);
    recordItem(ctx, "iconButton", description, d);
    tooltip(ctx, c, description, ctx.x, ctx.y, s, s);
    return d;
  };
}

// Drawn on the foreground list, so neither the clip of a scrolling list nor later widgets cover
// it. It reads the hover state, so a widget must call it after its click area has been recorded
// for this frame.
void Kit::tooltip(const Ctx& ctx, const Clickable& c, const std::string& text, int x, int y, int w, int h) {
  if (ctx.measure || text.empty() || !c.hovered() || c.held()) return;
  constexpr double kDelay = 0.5;  // seconds the pointer rests before the description shows
  // A pointer at rest sends no events, so the frame that will show the text has to be asked for:
  // after 0.2 s of rest this requests one in 0.3 s.
  const double rested = ImGui::GetTime() - c.hoverSince();
  if (rested < kDelay) {
    askFrameIn(kDelay - rested);
    return;
  }
  ImFont* f = font(13, Weight::Regular);
  const int padH = ctx.px(8), padV = ctx.px(4), room = ctx.px(4);
  const int bw = int(std::ceil(textW(f, text))) + 2 * padH, bh = lineH(f) + 2 * padV;
  const ImVec2 disp = ImGui::GetIO().DisplaySize;
  // Under the control, centred on it, kept inside the window; above it where there is no room below.
  int bx = std::clamp(x + w / 2 - bw / 2, room, std::max(room, int(disp.x) - bw - room));
  int by = y + h + room;
  if (by + bh > int(disp.y) - room) by = std::max(room, y - bh - room);
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  fg->AddRectFilled(v2(bx, by), v2(bx + bw, by + bh), col(chip), float(ctx.px(6)));
  fg->AddRect(v2(bx, by), v2(bx + bw, by + bh), col(line), float(ctx.px(6)), 0, float(hairline(ctx.scale)));
  fg->AddText(f, f->FontSize, v2(bx + padH, by + padV), col(ink), text.c_str());
  recordItem(ctx.at(bx, by), "tooltip", text, Dims{bw, bh, -1});
}

Widget Kit::fab(Clickable& c, Icon ic, std::string description) {
  return [this, &c, ic, description = std::move(description)](const Ctx& ctx) -> Dims {
    int side = ctx.px(58);
    Dims d{side, side, -1};
    if (ctx.measure) return d;
    bool hv = false, hd = false;
    clickArea(ctx, c, &c, ctx.x, ctx.y, side, side, &hv, &hd);
    dl()->AddCircleFilled(v2(ctx.x + side / 2.0, ctx.y + side / 2.0), side / 2.f, col(accent), 64);
    if (hv || hd)
      dl()->AddCircleFilled(v2(ctx.x + side / 2.0, ctx.y + side / 2.0), side / 2.f,
                            col(onAcc.withAlpha(hd ? 40 : 20)), 64);
    int off = (side - ctx.px(28)) / 2;
    Ctx icx = ctx.at(ctx.x + off, ctx.y + off);
    drawIcon(icx, ic, ctx.px(28), onAcc);
    recordItem(ctx, "fab", "", d);
    tooltip(ctx, c, description, ctx.x, ctx.y, side, side);
    return d;
  };
}

Widget Kit::toggle(Switch& s, std::string description) {
  return [this, &s, description = std::move(description)](const Ctx& ctx) -> Dims {
    int w = ctx.px(44), h = ctx.px(24);
    int hit = ctx.px(44);  // taller hit area around the track
    Dims d{w, hit, -1};
    if (ctx.measure) return d;
    clickArea(ctx, s.c, &s, ctx.x, ctx.y, w, hit);
    int ty = ctx.y + (hit - h) / 2;
    // Draws s.on as it stands; a press here is only recorded in s.c. With a track 44 wide and a
    // knob of 18, the knob starts at 3 when off and at 44 - 3 - 18 = 23 when on.
    Colour track = s.on ? accent : line;
    dl()->AddRectFilled(v2(ctx.x, ty), v2(ctx.x + w, ty + h), col(track), h / 2.f);
    int k = ctx.px(18);
    int kx = s.on ? ctx.x + w - ctx.px(3) - k : ctx.x + ctx.px(3);
    dl()->AddCircleFilled(v2(kx + k / 2.0, ty + h / 2.0), k / 2.f, col(s.on ? onAcc : muted), 32);
    recordItem(ctx, s.on ? "switchOn" : "switchOff", description, d);
    return d;
  };
}

// Cards and rows ---------------------------------------------------------------------------------

Dims Kit::column(const Ctx& ctx, const std::vector<Widget>& ws) {
  // One loop serves both passes, because the measuring flag travels in the copied context. Empty
  // widgets are skipped, and no space is added between the others.
  int y = ctx.y, w = 0;
  for (auto& wd : ws) {
    if (!wd) continue;
    Ctx c = ctx.loose().at(ctx.x, y);
    Dims d = wd(c);
    y += d.h;
    w = std::max(w, d.w);
  }
  return Dims{std::max(ctx.minW, w), y - ctx.y, -1};
}

Widget Kit::revealed(Widget w) {
  return [this, w = std::move(w)](const Ctx& ctx) -> Dims {
    // Notes the row while scrollList measures it, which is before the list settles its offset.
    // Outside a list curRow_ is -1 and the wrapper changes nothing; of several such rows the last
    // one wins.
    if (ctx.measure && curRow_ >= 0) revealRow_ = curRow_;
    return w(ctx);
  };
}

Dims Kit::divider(const Ctx& ctx) {
  int h = hairline(ctx.scale);
  Dims d{ctx.maxW, h, -1};
  if (ctx.measure) return d;
  int x0 = ctx.x + ctx.px(16);
  dl()->AddRectFilled(v2(x0, ctx.y), v2(ctx.x + ctx.maxW, ctx.y + h), col(line));
  ctx.kit->recordItem(ctx.at(x0, ctx.y), "divider", "", Dims{ctx.x + ctx.maxW - x0, h, -1});
  return d;
}

Dims Kit::surfaceCard(const Ctx& ctx, const Widget& w) {
  Ctx in = ctx.widths(ctx.maxW, ctx.maxW);
  in.minH = 0;
  // The background lies under the content but needs its height, so the content is measured first
  // and drawn after. It must therefore give the same size in both calls.
  Dims d = w(in.measuring());
  d.w = std::max(d.w, ctx.maxW);
  if (ctx.measure) return d;
  if (d.h > 0)
    dl()->AddRectFilled(v2(ctx.x, ctx.y), v2(ctx.x + d.w, ctx.y + d.h), col(surface), float(ctx.px(16)));
  recordItem(ctx, "card", "", d);
  w(in);
  return d;
}

Widget Kit::section(std::string heading, std::vector<Widget> rows) {
  return [this, heading = std::move(heading), rows = std::move(rows)](const Ctx& ctx) -> Dims {
    int y = ctx.y;
    int W = ctx.maxW;
    if (!heading.empty()) {
      Widget h = weighted(12, Weight::SemiBold, upperHeading(heading), muted);
      Ctx hc = ctx.loose().widths(0, std::max(1, W - ctx.px(4))).at(ctx.x + ctx.px(4), y);
      Dims hd = h(hc);
      y += hd.h + ctx.px(6);
    }
    // Holds rows by reference, which is enough because surfaceCard uses it within this call.
    // Dividers go between rows only, so three rows have two.
    Widget inner = [&rows](const Ctx& c) -> Dims {
      int yy = c.y;
      for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) {
          Ctx dc = c.at(c.x, yy);
          yy += divider(dc).h;
        }
        Ctx rc = c.at(c.x, yy);
        rc.minH = 0;
        yy += rows[i](rc).h;
      }
      return Dims{c.maxW, yy - c.y, -1};
    };
    Ctx cc = ctx.at(ctx.x, y);
    Dims cd = surfaceCard(cc, inner);
    y += cd.h;
    return Dims{W, y - ctx.y, -1};
  };
}

Widget Kit::row(std::vector<Widget> ws) {
  return [ws = std::move(ws)](const Ctx& ctx) -> Dims {
    std::vector<Dims> ds;
    int w = 0, h = 0;
    Ctx in = ctx.loose();
    for (size_t i = 0; i < ws.size(); ++i) {
      // Each widget is offered the full width, not what its neighbours leave, and the row neither
      // wraps nor shrinks. Empty widgets are not skipped here as they are in column, so each entry
      // has to hold one.
      ds.push_back(ws[i](in.measuring()));
      w += ds.back().w + (i ? ctx.px(8) : 0);
      h = std::max(h, ds.back().h);
    }
    Dims d{std::max(ctx.minW, w), h, -1};
    if (ctx.measure) return d;
    int x = ctx.x;
    for (size_t i = 0; i < ws.size(); ++i) {
      if (i) x += ctx.px(8);
      Ctx c = in.at(x, ctx.y + (h - ds[i].h) / 2);
      ws[i](c);
      x += ds[i].w;
    }
    return d;
  };
}

Widget Kit::listRow(Clickable* c, Widget lead, std::string title, std::string sub, Widget trail) {
  return [this, c, lead = std::move(lead), title = std::move(title), sub = std::move(sub),
          trail = std::move(trail)](const Ctx& ctx) -> Dims {
    int W = std::max(1, ctx.maxW);
    int pt = ctx.px(12), pb = ctx.px(12), pl = ctx.px(16), pr = ctx.px(12);
    Ctx in = ctx.loose().widths(0, std::max(1, W - pl - pr));
    // The two ends are measured first and the text takes the rest. At scale 1, W = 404 leaves 376
    // inside the padding; a 40 dp avatar with 14 and a 20 dp chevron with 8 leave 376 - 54 - 28 =
    // 294 for the text.
    Dims ld = lead ? lead(in.measuring()) : Dims{};
    Dims trd = trail ? trail(in.measuring()) : Dims{};
    int leadW = lead ? ld.w + ctx.px(14) : 0;
    int trailW = trail ? trd.w + ctx.px(8) : 0;
    int textW_ = std::max(1, in.maxW - leadW - trailW);
    Widget t = weighted(16, Weight::Medium, title, th.fg, 1);
    Widget s = weighted(13, Weight::Regular, sub, muted, 2, true);
    Ctx tc = in.widths(0, textW_);
    Dims td = t(tc.measuring());
    Dims sd = sub.empty() ? Dims{} : s(tc.measuring());
    int textH = td.h + (sub.empty() ? 0 : ctx.px(2) + sd.h);
    int H = std::max({ld.h, textH, trd.h});
    Dims d{W, H + pt + pb, -1};
    if (ctx.measure) return d;
    if (c) {
      bool hv = false, hd = false;
      // Submitted before the trailing widget, so in a clickable row this area takes the presses
      // over a control at its end. A row that carries a switch is therefore given no Clickable.
      clickArea(ctx, *c, c, ctx.x, ctx.y, d.w, d.h, &hv, &hd);
      if (hv || hd)
        dl()->AddRectFilled(v2(ctx.x, ctx.y), v2(ctx.x + d.w, ctx.y + d.h),
                            col(th.fg.withAlpha(hd ? 28 : 14)), float(ctx.px(16)));
    }
    int x = ctx.x + pl, y0 = ctx.y + pt;
    if (lead) {
      Ctx lc = in.at(x, y0 + (H - ld.h) / 2);
      lead(lc);
    }
    int tx = x + leadW, ty = y0 + (H - textH) / 2;
    t(tc.at(tx, ty));
    if (!sub.empty()) s(tc.at(tx, ty + td.h + ctx.px(2)));
    if (trail) {
      Ctx rc = in.at(ctx.x + W - pr - trd.w, y0 + (H - trd.h) / 2);
      trail(rc);
    }
    recordItem(ctx, c ? "listRowClickable" : "listRow", title, d);
    return d;
  };
}

// Entry box --------------------------------------------------------------------------------------

Widget Kit::field(std::string label, Editor& ed, std::string hint, std::vector<Widget> trail) {
  return [this, label = std::move(label), &ed, hint = std::move(hint),
          trail = std::move(trail)](const Ctx& ctx) -> Dims {
    int y = ctx.y;
    int W = ctx.maxW;
    if (!label.empty()) {
      Widget cap = weighted(13, Weight::Medium, label, muted);
      Ctx cc = ctx.loose().widths(0, std::max(1, W - ctx.px(4))).at(ctx.x + ctx.px(4), y);
      y += cap(cc).h + ctx.px(6);
    }
    // The box gets exactly the field's width. The minimum height is cleared because it applies to
    // the field as a whole, caption included.
    Ctx bc = ctx.widths(W, W).at(ctx.x, y);
    bc.minH = 0;
    y += box(bc, ed, hint, Icon{}, trail).h;
    return Dims{W, y - ctx.y, -1};
  };
}

Dims Kit::eye(const Ctx& ctx, secret& s) {
  int icon = ctx.px(22), pad = ctx.px(10);
  int side = icon + 2 * pad;
  Dims d{side, side, -1};
  if (ctx.measure) return d;
  bool hv = false, hd = false;
  float cx = ctx.x + side / 2.f, cy = ctx.y + side / 2.f, r = side / 2.f;
  ImVec2 m = ImGui::GetIO().MousePos;
  if ((m.x - cx) * (m.x - cx) + (m.y - cy) * (m.y - cy) <= r * r || s.btn.held())
    clickArea(ctx, s.btn, &s, ctx.x, ctx.y, side, side, &hv, &hd);
  else
    s.btn.record(false, false, false);
  if (hv || hd) dl()->AddCircleFilled(ImVec2(cx, cy), r, col(ink.withAlpha(hd ? 40 : 20)), 40);
  Ctx icx = ctx.at(ctx.x + pad, ctx.y + pad);
  // The eye only shows the state and records the press. editorBox reads that press in the next
  // frame before it picks font and flags, so mask, font and icon change together.
  drawIcon(icx, s.shown ? eyeClosed : eyeOpen, icon, muted);
  recordItem(ctx, "eye", s.shown ? "Hide password" : "Show password", d);
  tooltip(ctx, s.btn, s.shown ? "Hide password" : "Show password", ctx.x, ctx.y, side, side);
  return d;
}

// Moves the caret to the character boundary nearest to x, which is measured from the left edge of
// the visible text; the scroll of the field is added to it. With mask characters 8 wide and x = 19
// the boundaries are 0, 8, 16 and 24, so the caret goes behind the second character.
void Kit::caretTo(Editor& ed, float x) {
  ImFont* f = ed.mask ? maskFont() : font(16, Weight::Regular);
  std::string_view t = ed.view();
  // Only the boundaries of the caret's own line compete.
  size_t cur = size_t(std::clamp(ed.caret_, 0, int(t.size())));
  // The search starts one before the caret, since a newline at the caret ends its line and does
  // not begin it.
  size_t ls = t.rfind('\n', cur == 0 ? std::string_view::npos : cur - 1);
  ls = (cur == 0 || ls == std::string_view::npos) ? 0 : ls + 1;
  if (cur == 0) ls = 0;
  size_t le = t.find('\n', cur);
  if (le == std::string_view::npos) le = t.size();
  if (ed.singleLine) ls = 0, le = t.size();
  float bullet = 0;
  if (ed.mask && f) {
    const ImFontGlyph* g = f->FindGlyph(ImWchar(ed.mask));
    bullet = g ? g->AdvanceX : 0;
  }
  x += ed.scrollX_;
  size_t best = ls;
  float nearest = FLT_MAX;
  int count = 0;
  // The end test stands inside the loop so that the boundary after the last character competes
  // too. A masked text is counted in characters, not bytes, because each character shows as one
  // mask character.
  for (size_t i = ls;; i = nextCp(t, i)) {
    float c = ed.mask ? bullet * float(count) : textW(f, t.substr(ls, i - ls));
    if (std::fabs(c - x) < nearest) nearest = std::fabs(c - x), best = i;
    ++count;
    if (i >= le) break;
  }
  ed.setCaret(int(best));
}

void Kit::caretHandle(const Ctx& ctx, Editor& ed, int W, int H) {
  // The drag itself is read before the editor is submitted (see box); this draws the handle on
  // top of the whole frame and claims its strip.
  ImFont* f = ed.mask ? maskFont() : font(16, Weight::Regular);
  (void)f;
  int x = int(ed.caretX_ - ed.scrollX_ + 0.5f);
  // When the caret is scrolled out of sight the handle stays at the edge of the text, where it can
  // still be grasped.
  x = std::clamp(x, 0, W);
  int ax = ctx.x + x;
  ImDrawList* fg = ImGui::GetForegroundDrawList();
  fg->AddRectFilled(v2(ax - ctx.px(1), ctx.y + H), v2(ax + ctx.px(1), ctx.y + H + ctx.px(14)), col(accent));
  int r = ctx.px(9);
  fg->AddCircleFilled(v2(ax, ctx.y + H + ctx.px(14) + r), float(r), col(accent), 32);
  // The strip is kept for the next frame: editorBox tests a press against it before the editor is
  // submitted, when the new position of the handle is not yet known.
  ed.hadStrip_ = true;
  ed.stripX0_ = ctx.x - ctx.px(14);
  ed.stripY0_ = ctx.y + H + ctx.px(2);
  ed.stripX1_ = ctx.x + W + ctx.px(10);
  ed.stripY1_ = ctx.y + H + ctx.px(34);
  if (mouseIn(float(ed.stripX0_), float(ed.stripY0_), float(ed.stripX1_), float(ed.stripY1_)))
    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  Ctx rc = ctx.at(ed.stripX0_, ed.stripY0_);
  recordItem(rc, "caretStrip", "", Dims{ed.stripX1_ - ed.stripX0_, ed.stripY1_ - ed.stripY0_, -1});
  recordItem(ctx.at(ax - r, ctx.y + H + ctx.px(14)), "caretKnob", "", Dims{2 * r, 2 * r, -1});
}

Dims Kit::box(const Ctx& ctx, Editor& ed, const std::string& hint, Icon lead, const std::vector<Widget>& trail) {
  return editorBox(ctx, ed, hint, lead, trail, false);
}

// The same editor without its surroundings: monospaced font, no padding, background, eye or tap
// area.
Dims Kit::plainEditor(const Ctx& ctx, Editor& ed) { return editorBox(ctx, ed, "", Icon{}, {}, true); }

// Both passes register the editor for Tab and compute the same layout; focus, mask and toolkit
// state change only when drawing. The order of drawing carries meaning: background, caret drag,
// text field, eye, trailing widgets and last the tap area, with earlier items taking the pointer
// over later ones.
Dims Kit::editorBox(const Ctx& ctx, Editor& ed, const std::string& hint, Icon lead, const std::vector<Widget>& trail,
                    bool plain) {
  // 1. Taps on the box focus the editor; 2. the eye flips the mask before drawing.
  noteEditor(ed);
  Clickable& tap = fieldTaps[&ed];
  auto sec = plain ? secrets.end() : secrets.find(&ed);
  if (!ctx.measure) {
    if (tap.clicked()) ed.focus();
    if (sec != secrets.end() && sec->second.btn.clicked()) reveal(ed, !sec->second.shown);
    if (focusFirst_) {
      // A screen has just opened: its first editor takes the keyboard, nothing selected.
      focusFirst_ = false;
      if (!ed.focused()) {
        ed.focus();
        ed.setCaret(int(ed.size()));
      }
    }
  }
  int W = std::max(1, ctx.maxW);
  Ctx in = ctx.loose();
  int leadW = lead ? ctx.px(14) + ctx.px(20) : 0;
  Dims eyeD;
  if (sec != secrets.end()) eyeD = Dims{ctx.px(22) + 2 * ctx.px(10), ctx.px(22) + 2 * ctx.px(10), -1};
  std::vector<Dims> td;
  int trailW = 0, maxH = 0;
  for (auto& t : trail) {
    td.push_back(t(in.measuring()));
    trailW += td.back().w;
    maxH = std::max(maxH, td.back().h);
  }
  ImFont* f = plain ? monoFont() : ed.mask ? maskFont() : font(16, Weight::Regular);
  int lh = lineH(f);
  int lines = 1;
  if (!ed.singleLine) {
    lines = 1 + int(std::count(ed.view().begin(), ed.view().end(), '\n'));
    // A multi-line editor grows with its newlines and has at least three lines: one newline still
    // gives 3, five give 6. Lines wrapped by width are not counted.
    lines = std::max(lines, 3);
  }
  int textH = lh * lines;
  int padT = ctx.px(14), padB = ctx.px(14), padL = ctx.px(14), padR = ctx.px(10);
  if (plain) padT = padB = padL = padR = 0;
  // What the icon, the eye and the trailing buttons leave. At scale 1, W = 404 with an eye of 42
  // and one button of 44 leaves a cell of 318, and 318 - 14 - 10 = 294 for the text.
  int cellW = std::max(1, W - leadW - eyeD.w - trailW);
  int textW0 = std::max(1, cellW - padL - padR);
  int H = std::max({textH + padT + padB, eyeD.h, maxH, lead ? ctx.px(20) : 0});
  Dims d{W, H, -1};
  if (ctx.measure) return d;

  // Background, beneath everything.
  if (!plain) {
    float rad = float(ctx.px(12));
    dl()->AddRectFilled(v2(ctx.x, ctx.y), v2(ctx.x + W, ctx.y + H), col(surface), rad);
    float hl = float(hairline(ctx.scale));
    dl()->AddRect(v2(ctx.x + hl / 2, ctx.y + hl / 2), v2(ctx.x + W - hl / 2, ctx.y + H - hl / 2), col(line), rad, 0, hl);
  }

  int x = ctx.x;
  if (lead) {
    Ctx lc = ctx.at(x + ctx.px(14), ctx.y + (H - ctx.px(20)) / 2);
    drawIcon(lc, lead, ctx.px(20), muted);
    x += leadW;
  }
  // The editor.
  int tx = x + padL, ty = ctx.y + (H - textH) / 2;
  ImGuiIO& io = ImGui::GetIO();
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImGui::PushID(&ed);
  ImGuiID id = ImGui::GetID("##text");
  // A press on the caret handle's strip keeps the editor focused and moves the caret: the press
  // lies outside the editor, which would otherwise let go of the focus.
  auto& drag = caretDrags[&ed];
  // A press counts for the handle only when this editor was focused and showed a strip in the last
  // frame, and when no other item is active or already hovered. The last condition leaves the
  // press to a widget submitted earlier, such as the floating button of a list.
  bool stripPress = ed.hadStrip_ && ed.focused_ && !ed.empty() && io.MouseClicked[0] &&
                    (g.ActiveId == 0 || g.ActiveId == id) && g.HoveredId == 0 &&
                    mouseIn(float(ed.stripX0_), float(ed.stripY0_), float(ed.stripX1_), float(ed.stripY1_));
  if (stripPress) drag.active = true;
  if (drag.active && !io.MouseDown[0]) drag.active = false;
  if (drag.active) {
    // The strip takes this press: nothing submitted after it sees the button (restored when the
    // frame ends).
    caretTo(ed, io.MousePos.x - float(tx));
    // Saved once a frame: a second save would store the cleared values, and endFrame would restore
    // those.
    if (!mouseHidden_) {
      mouseHidden_ = true;
      savedClicked_ = io.MouseClicked[0];
      savedDown_ = io.MouseDown[0];
    }
    io.MouseClicked[0] = false;
    io.MouseDown[0] = false;
    if (stripPress) sawClick_ = true;
  }
  // Only an active, editable field has a toolkit copy to replace. A flag left standing would move
  // the caret to the end at some later activation.
  if (!(g.ActiveId == id) || ed.readOnly || ed.frozen_) ed.reload_ = false;
  if (ed.wantFocus_) {
    ed.wantFocus_ = false;
    sawClick_ = true;  // the toolkit moves the focus in the next frame
    ImGui::SetCursorScreenPos(v2(tx, ty));
    // This call applies to the next item submitted, so nothing may come between it and the text
    // field below.
    ImGui::SetKeyboardFocusHere(0);
  }
  ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackAlways;
  if (ed.singleLine) flags |= ImGuiInputTextFlags_EnterReturnsTrue;
  else flags |= ImGuiInputTextFlags_Multiline;
  if (ed.readOnly || ed.frozen_) flags |= ImGuiInputTextFlags_ReadOnly;
  if (ed.mask) flags |= ImGuiInputTextFlags_Password;
  // The toolkit's undo history would hold pieces of the secret after they were deleted from the
  // field.
  if (ed.secret) flags |= ImGuiInputTextFlags_NoUndoRedo;
  ImGui::PushFont(f);
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, ImGui::ColorConvertU32ToFloat4(col(muted)));
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(col(ink)));
  ImGui::SetCursorScreenPos(v2(tx, ty));
  // Taken before the call because InputTextEx may release the field; the comparison further down
  // needs to know that it was active.
  bool wasActive = g.ActiveId == id;
  bool ret = ImGui::InputTextEx("##text", hint.c_str(), ed.buf_, int(ed.cap_), v2(textW0, textH), flags,
                                EditorAccess::callback, &ed);
  bool edited = ImGui::IsItemEdited();
  ImGui::PopStyleColor(2);
  ImGui::PopFont();
  // A multi-line field lives in a child window with its own scroll bar. While that bar is held the
  // active item is another one, but the text state still belongs to this editor, which therefore
  // counts as focused.
  bool active = g.ActiveId == id || (g.InputTextState.ID == id && g.ActiveId != 0 &&
                                     g.ActiveIdWindow && (g.ActiveIdWindow->Flags & ImGuiWindowFlags_ChildWindow) &&
                                     !ed.singleLine);
  // The toolkit has written into the buffer directly, so the length is taken again before anything
  // below uses the text.
  ed.len_ = std::strlen(ed.buf_);
  if (edited) ed.push(Editor::Event::Change);
  if (ret && ed.singleLine && ed.submit) ed.push(Editor::Event::Submit);
  if (ImGuiInputTextState* st = ImGui::GetInputTextState(id)) ed.scrollX_ = ed.singleLine ? st->ScrollX : 0;
  if (wasActive && !active && ed.secret) {
    // Leaving a secret editor: the toolkit's copies of its text go.
    if (g.InputTextState.ID == id) wipeState(g.InputTextState);
  }
  // A drag of the caret handle counts as focus, so the handle does not vanish under the pointer.
  ed.focused_ = active || drag.active;
  ed.focusFrame_ = frameNumber();
  if (ed.focused_) {
    focusedNow_ = &ed;
    nowMulti_ = !ed.singleLine;
    if (tabTarget_ == &ed) tabTarget_ = nullptr;
  }
  ImGui::PopID();
  // Caret x from the prefix widths on the caret's line.
  {
    std::string_view t = ed.view();
    size_t cur = size_t(std::clamp(ed.caret_, 0, int(t.size())));
    size_t ls = ed.singleLine ? 0 : (t.rfind('\n', cur ? cur - 1 : 0) == std::string_view::npos || cur == 0
                                         ? 0 : t.rfind('\n', cur - 1) + 1);
    if (ed.mask) {
      const ImFontGlyph* gl = f ? f->FindGlyph(ImWchar(ed.mask)) : nullptr;
      int n = 0;
      for (size_t i = ls; i < cur; i = nextCp(t, i)) ++n;
      ed.caretX_ = gl ? gl->AdvanceX * float(n) : 0;
    } else {
      ed.caretX_ = textW(f, t.substr(ls, cur - ls));
    }
  }
  recordItem(ctx.at(tx, ty), "editor", hint, Dims{textW0, textH, ascentOf(f)});
  // The strip of the last frame is dropped, and caretHandle sets a new one only for a focused
  // editor with text that may be edited. Otherwise a press could hit a handle that is no longer
  // shown.
  ed.hadStrip_ = false;
  if (ed.focused_ && !ed.empty() && !ed.readOnly) {
    Ctx hc = ctx.at(tx, ty);
    caretHandle(hc, ed, textW0, textH);
  }
  x += cellW;
  if (sec != secrets.end()) {
    Ctx ec = in.at(x, ctx.y + (H - eyeD.h) / 2);
    eye(ec, sec->second);
    x += eyeD.w;
  }
  for (size_t i = 0; i < trail.size(); ++i) {
    Ctx tc = in.at(x, ctx.y + (H - td[i].h) / 2);
    trail[i](tc);
    x += td[i].w;
  }
  // The tap area goes last: the editor and the buttons above take their own presses.
  if (!plain) clickArea(ctx, tap, &tap, ctx.x, ctx.y, W, H);
  recordItem(ctx, plain ? "plainEditor" : "box", hint, d);
  return d;
}

// Scrolling list ---------------------------------------------------------------------------------

Dims Kit::scrollList(const Ctx& ctx, int height, ScrollState& st, const std::vector<Widget>& rows,
                     double insetV, double insetH, const Widget* over, double overInset) {
  // The list takes the height it is given, so measuring needs no look at the rows. Drawing
  // measures all rows, settles the offset from wheel, keys and requests, handles the scroll bar,
  // and then draws the rows in view.
  int W = std::max(1, ctx.maxW);
  Dims d{W, height, -1};
  if (ctx.measure) return d;
  ImDrawList* l = dl();
  // Two layers separate the order of input from the order of drawing: the floating widget is
  // submitted first and so gets the presses, yet its layer is merged above the rows.
  l->ChannelsSplit(2);
  // The floating widget first, so it takes the presses over the rows; drawn above them.
  l->ChannelsSetCurrent(1);
  if (over && *over) {
    Ctx oc = ctx.loose();
    Dims od = (*over)(oc.measuring());
    int in = ctx.px(overInset);
    Ctx at = oc.at(ctx.x + W - in - od.w, ctx.y + height - in - od.h);
    (*over)(at);
  }
  l->ChannelsSetCurrent(0);
  int iv = ctx.px(insetV), ih = ctx.px(insetH);
  Ctx rc = ctx.loose().widths(0, std::max(1, W - 2 * ih));
  std::vector<int> hs, ins;
  hs.reserve(rows.size());
  ins.reserve(rows.size());
  int total = 0;
  revealRow_ = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Tells noteEditor and revealed which row is being measured. It goes back to -1 after the
    // loop, so editors outside the list are not tied to a row.
    curRow_ = int(i);
    // A row that takes no width is a gap: its height is the whole spacing, with no inset around it.
    Dims rd = rows[i] ? rows[i](rc.measuring()) : Dims{};
    // The inset counts above and below: a row 40 high with an inset of 6 takes 52. An empty entry
    // takes nothing, but keeps its place so that the indices match.
    ins.push_back(rd.w > 0 ? iv : 0);
    int h = rows[i] ? rd.h + 2 * ins.back() : 0;
    hs.push_back(h);
    total += h;
  }
  curRow_ = -1;
  st.content = total;
  const int maxOff = std::max(0, total - height);
  ImGuiIO& io = ImGui::GetIO();
  if (io.MouseWheel != 0 && mouseIn(float(ctx.x), float(ctx.y), float(ctx.x + W), float(ctx.y + height)))
    st.offset -= int(std::lround(io.MouseWheel * ctx.px(60)));
  // Keys: a page less a little, so a line of the last page stays in sight; Home and End belong to
  // a focused editor, and Page Up and Down to a multi-line one.
  auto pressed = [&io](ImGuiKey k) {
    int key = io.KeyMap[k];
    return key >= 0 && ImGui::IsKeyPressed(key, true);
  };
  // The focus of the last frame is used because this frame's editors have not been submitted yet.
  const bool editing = focusedLast_ != nullptr;
  if (!(editing && lastFocusMulti_)) {
    int pageStep = std::max(ctx.px(40), height - ctx.px(40));
    if (pressed(ImGuiKey_PageDown)) st.offset += pageStep;
    if (pressed(ImGuiKey_PageUp)) st.offset -= pageStep;
  }
  if (!editing) {
    if (pressed(ImGuiKey_Home)) st.offset = 0;
    if (pressed(ImGuiKey_End)) st.offset = maxOff;
  }
  // The editor that Tab moved the focus to comes into view, with the whole of its row when it fits.
  if (reveal_) {
    for (const TabStop& t : tabOrder_) {
      if (t.ed != reveal_ || t.row < 0) continue;
      // With a view of 500 at offset 0, a row from 700 to 800 gives the offset 800 - 500 = 300. A
      // row taller than the view is shown from its top.
      int top = 0;
      for (int i = 0; i < t.row; ++i) top += hs[size_t(i)];
      int bottom = top + hs[size_t(t.row)];
      if (top < st.offset || bottom - top > height)
        st.offset = top;
      else if (bottom > st.offset + height)
        st.offset = bottom - height;
      reveal_ = nullptr;
      break;
    }
  }
  // A row asked to be seen: its end comes into view, and its top too where the row fits.
  if (revealRow_ >= 0 && size_t(revealRow_) < hs.size()) {
    // Unlike the case of Tab, the end matters more here: a row taller than the view is shown with
    // its bottom, and its top is sought only when the whole row fits.
    int top = 0;
    for (int i = 0; i < revealRow_; ++i) top += hs[size_t(i)];
    const int bottom = top + hs[size_t(revealRow_)];
    if (bottom > st.offset + height) st.offset = bottom - height;
    if (top < st.offset && bottom - top <= height) st.offset = top;
    revealRow_ = -1;
  }
  // Comes after all the requests, and also corrects an offset left over from longer content.
  st.offset = std::clamp(st.offset, 0, maxOff);
  recordItem(ctx, "view", "", Dims{W, height, -1});
  // The scroll bar: a thumb along the right edge, in a strip wider than it is drawn (the rows'
  // inset keeps the strip clear of them). It is submitted before the rows; a press on the thumb
  // drags it, a press beside it brings the thumb's middle under the pointer and drags from there.
  int thumbH = 0, barW = ctx.px(4), stripW = ctx.px(12);
  bool barHover = false, barHeld = false;
  if (maxOff > 0) {
    // The thumb covers the share of the content in view: 600 of 2400 makes it 150 high. It does
    // not fall below 24 dp unless the list itself is lower.
    thumbH = std::min(height, std::max(ctx.px(24), int(double(height) * height / total)));
    // At least 1, as the drag below divides by it.
    int range = std::max(1, height - thumbH);
    ImGui::PushID(&st);
    ImGuiID id = ImGui::GetID("##scrollbar");
    ImGui::PopID();
    ImRect bb(v2(ctx.x + W - stripW, ctx.y), v2(ctx.x + W, ctx.y + height));
    if (ImGui::ItemAdd(bb, id)) ImGui::ButtonBehavior(bb, id, &barHover, &barHeld);
    if (barHeld) {
      float my = io.MousePos.y;
      int ty = ctx.y + int(std::lround(double(range) * st.offset / maxOff));
      // grab is the distance from the thumb's top to the pointer, fixed when the press begins; -1
      // means no drag. Keeping it stops the thumb from jumping under the pointer while it moves.
      if (st.grab < 0) st.grab = (my >= ty && my < ty + thumbH) ? int(my) - ty : thumbH / 2;
      // The pointer moves by whole pixels and one pixel of thumb is several of content: a thumb
      // brought within a pixel of either end goes all the way there.
      double pos = double(my) - st.grab - ctx.y;
      if (pos >= range - 1) pos = range;
      if (pos <= 1) pos = 0;
      // With a range of 450 and a largest offset of 1800, the thumb's top at 225 gives t = 0.5 and
      // the offset 900, so one pixel of the thumb moves four of the content.
      double t = std::clamp(pos / range, 0.0, 1.0);
      st.offset = int(std::lround(t * maxOff));
    } else {
      st.grab = -1;
    }
    recordItem(ctx.at(ctx.x + W - stripW, ctx.y), "scrollbar", "", Dims{stripW, height, -1});
  } else {
    st.grab = -1;
  }
  ImGui::PushClipRect(v2(ctx.x, ctx.y), v2(ctx.x + W, ctx.y + height), true);
  int y = ctx.y - st.offset;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Rows wholly outside the view are not submitted, but their height still moves y on. Those
    // partly in view are drawn whole and cut by the clip rectangle.
    if (y + hs[i] > ctx.y && y < ctx.y + height && rows[i]) {
      Ctx c = rc.at(ctx.x + ih, y + ins[i]);
      rows[i](c);
    }
    y += hs[i];
  }
  if (maxOff > 0) {
    int range = std::max(1, height - thumbH);
    // Computed again because the drag above may have changed the offset in this frame; the thumb
    // would otherwise trail the rows by a frame.
    int ty = ctx.y + int(std::lround(double(range) * st.offset / maxOff));
    int x1 = ctx.x + W - ctx.px(2);
    l->AddRectFilled(v2(x1 - barW, ty), v2(x1, ty + thumbH), col(muted.withAlpha(barHeld ? 200 : barHover ? 160 : 110)),
                     barW / 2.f);
    recordItem(ctx.at(x1 - barW, ty), "scrollThumb", "", Dims{barW, thumbH, -1});
  }
  ImGui::PopClipRect();
  l->ChannelsMerge();
  return d;
}

}  // namespace quillfort::kit
