// The widget kit: clickables, editors, switches and the widget functions every screen is built
// from, drawn with Dear ImGui. This header keeps the toolkit's own headers out of its readers:
// only kit's sources include ImGui.
//
// A widget is a callable that takes the layout context (constraints, pixels per dp, origin) and
// returns the size it took. Containers measure a child first (a context with `measure` set draws
// and submits nothing) and then lay it out once, at its final place, because ImGui hit-tests an
// item at the rectangle it was submitted with. Of two overlapping items the one submitted first
// takes the press, so the top-most area is always submitted first.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/look.h"

struct ImFont;

namespace quillfort::kit {

class Kit;

// What a widget took: width and height in pixels and its first text baseline from its top (-1
// when it has none).
struct Dims {
  int w = 0, h = 0;
  int baseline = -1;
};

// The layout context of one widget.
struct Ctx {
  Kit* kit = nullptr;
  double scale = 1;  // pixels per dp
  int x = 0, y = 0;  // top-left corner on the window, whole pixels
  int minW = 0, maxW = 0;
  int minH = 0, maxH = INT_MAX / 4;
  bool measure = false;  // size only: draw nothing, submit nothing

  int px(double dp) const;
  Ctx at(int nx, int ny) const {
    Ctx c = *this;
    c.x = nx;
    c.y = ny;
    return c;
  }
  Ctx measuring() const {
    Ctx c = *this;
    c.measure = true;
    return c;
  }
  Ctx widths(int mn, int mx) const {
    Ctx c = *this;
    c.minW = mn;
    c.maxW = mx;
    return c;
  }
  Ctx exact(int w, int h) const {
    Ctx c = *this;
    c.minW = c.maxW = w;
    c.minH = c.maxH = h;
    return c;
  }
  Ctx loose() const {
    Ctx c = *this;
    c.minW = 0;
    c.minH = 0;
    return c;
  }
};

using Widget = std::function<Dims(const Ctx&)>;

// An icon of the Material Design icon set, by its code point in the icon font (0: none).
struct Icon {
  uint32_t cp = 0;
  explicit operator bool() const { return cp != 0; }
};
extern const Icon eyeOpen, eyeClosed, icBack, icLock, icFingerprint, icDevices, icPhone,
    icComputer, icAdd, icSearch, icCopy, icGenerate, icDelete, icCamera, icChevron, icSync, icKey,
    icShield, icLink, icCloudOff, icClose, icHub, icPaste;
// Every kit icon with its name (for the glyph checks).
std::vector<std::pair<std::string, Icon>> kitIcons();

// The frame counter of the window thread: advanced by Kit::beginFrame.
uint64_t frameNumber();

// A control's click state, kept across frames. A click recorded while frame N is laid out is read
// in frame N+1 (before that frame's layout) and dropped when unread then, so a press just before
// an automatic lock can never fire after the next unlock.
class Clickable {
 public:
  // Whether the control was clicked in the previous frame; consumes the clicks.
  bool clicked();
  bool hovered() const { return hoveredFrame_ + 1 >= frameNumber() && hovered_; }
  // The toolkit's time (seconds) at which the pointer came over the control this time.
  double hoverSince() const { return hoverSince_; }
  bool held() const { return held_; }

  // Laid out by the kit: records what the toolkit saw this frame.
  void record(bool hovered, bool held, bool clickedNow);

 private:
  uint64_t clickFrame_ = 0;
  int clicks_ = 0;
  uint64_t hoveredFrame_ = 0;
  bool hovered_ = false, held_ = false;
  double hoverSince_ = 0;
};

// An invisible item over a rectangle that records into c, keyed by key. Returns whether it was
// pressed this frame (false when clipped or measuring); hovered and held report its state.
bool clickArea(const Ctx& ctx, Clickable& c, const void* key, int x, int y, int w, int h,
               bool* hovered = nullptr, bool* held = nullptr);

// A two-state switch with its click state.
struct Switch {
  bool on = false;
  Clickable c;
  // Whether the user flipped it in the previous frame (the value has already changed).
  bool changed() {
    return c.clicked() ? (on = !on, true) : false;
  }
};

// A text editor: its text in a buffer that is overwritten whenever it is replaced or grows, its
// flags and pending events.
class Editor {
 public:
  enum class Keyboard { Text, Password, Email, URL };
  enum class Event { Change, Submit };

  explicit Editor(bool singleLine = true);
  ~Editor();
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  bool singleLine = true;
  bool readOnly = false;
  bool submit = false;                   // Enter is reported as a submission
  bool secret = false;                   // takes no undo history; its toolkit state is wiped
  uint32_t mask = 0;                     // the mask character, 0 for none
  Keyboard keyboard = Keyboard::Text;    // recorded: there is no on-screen keyboard here

  std::string text() const { return std::string(buf_, len_); }
  std::string_view view() const { return std::string_view(buf_, len_); }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // Replaces the text (the old bytes are zeroed); the caret goes to the end.
  void setText(std::string_view s);
  void clear() { setText({}); }
  // Pending events since they were last taken.
  std::vector<Event> takeEvents();
  void push(Event e) { events_.push_back(e); }

  // Focus and caret (caret in bytes of the text).
  // Whether the editor has the focus (as of the last frame that laid it out: an editor scrolled
  // out of view lets it go).
  bool focused() const { return focused_ && focusFrame_ + 1 >= frameNumber(); }
  void focus() { wantFocus_ = true; }
  int caret() const { return caret_; }
  void setCaret(int pos);
  // True while the text holds a character the toolkit cannot edit (above U+FFFF): then the
  // editor is drawn read-only so its bytes are kept.
  bool frozen() const { return frozen_; }

 private:
  friend class Kit;
  friend struct EditorAccess;
  void reserve(size_t n);
  char* buf_ = nullptr;
  size_t cap_ = 0, len_ = 0;
  std::vector<Event> events_;
  bool focused_ = false, wantFocus_ = false, frozen_ = false, wasActive_ = false;
  int caret_ = 0;
  uint64_t focusFrame_ = 0;
  int pendingCaret_ = -1;
  float caretX_ = 0;  // caret's x within the text area, pixels
  float scrollX_ = 0;  // the toolkit's horizontal scroll of a single-line editor
  bool reload_ = false;   // the text was replaced while the toolkit owned it
  bool hadStrip_ = false;
  int stripX0_ = 0, stripY0_ = 0, stripX1_ = 0, stripY1_ = 0;
};

// The reveal state of one secret editor.
struct secret {
  Clickable btn;
  bool shown = false;
};

// What a screen asks of the top bar for one frame.
struct bar {
  Clickable* back = nullptr;
  std::string title;
  bool version = false;
  std::vector<Widget> actions;
};

// The scroll state of a vertical list.
struct ScrollState {
  int offset = 0;  // whole pixels
  int content = 0;
  int grab = -1;   // while the scroll bar's thumb is dragged: the pointer's distance from its top
};

// One entry of the layout record: a control's rectangle with its label or description.
struct RecordEntry {
  std::string kind, label;
  int x = 0, y = 0, w = 0, h = 0;
  int baseline = -1;
};

class Kit {
 public:
  Kit();
  ~Kit();
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;

  Theme th;

  // Makes the toolkit zero every block it frees (edited text passes through its buffers). Call
  // before the toolkit context is made.
  static void installZeroingAllocator();
  // Fills the toolkit's style from the theme: its frame and button colours stay transparent.
  void applyStyle();
  // Installs a palette into the theme and the style at once, and asks for a frame: the page's
  // background of a frame under way was laid down with the old style when the frame began.
  void setPalette(const palette& p);

  // Fonts: (re)bakes every face for the pixels per dp; call before a frame whenever the scale
  // changes (the toolkit context must exist). Returns false when the atlas could not be built.
  bool buildFonts(double scale);
  double fontScale() const { return fontScale_; }
  // Where buildFonts keeps the baked atlas between starts (a directory private to the user, made
  // when missing; empty: every start bakes afresh), and whether the last build was read from it.
  std::string atlasCacheDir;
  bool fontsCached() const { return fontsCached_; }
  ImFont* font(double sp, Weight w) const;
  ImFont* monoFont() const;
  ImFont* maskFont() const;
  ImFont* iconFont(double dp) const;
  // Whether the Inter faces (or the icon font) have a real glyph for the code point.
  bool hasGlyph(uint32_t cp) const;
  bool hasIcon(Icon ic) const;

  // Frame bookkeeping: beginFrame after the toolkit's NewFrame; endFrame returns whether the
  // frame saw input or clicks (then one more frame is due).
  void beginFrame(double scale);
  bool endFrame();
  // The earliest time (seconds from now) a widget asked to be drawn again; <0 when none.
  double dueIn() const { return dueIn_; }
  // This frame's input: any press, key press or typed character (activity for the idle lock),
  // and the Back step (the mouse's back button, or Alt+Left; never Escape, which reverts an
  // active editor).
  bool sawInput() const;
  bool backPressed() const;
  void askFrameIn(double seconds);
  // The Tab key (Shift+Tab: backwards), taken from the window's key events before the toolkit
  // sees them: the next frame moves the focus to the next (previous) editor of the page, in the
  // order the editors are laid out, scrolling it into view.
  void tabKey(bool backwards);

  // Secret editors.
  std::map<Editor*, Clickable> fieldTaps;
  struct Drag {
    bool active = false;
  };
  std::map<Editor*, Drag> caretDrags;
  std::map<Editor*, secret> secrets;
  void secretField(Editor& ed);
  void reveal(Editor& ed, bool show);
  void hideSecrets();
  // Zeroes every copy the toolkit keeps of an editor's text (state, undo stack), as at a lock.
  void wipeEditorState();

  // Labels and text.
  // wholeWords: lines break between words only; a word longer than a line is cut with "…".
  Widget weighted(double sp, Weight w, std::string text, Colour c, int maxLines = 0, bool wholeWords = false);
  Widget body(std::string text);
  Widget note(std::string text, Colour c);
  Widget quiet(Clickable& c, std::string label);
  static Widget gap(double dp);
  Widget working(std::string text);
  Widget mono(std::string text, Colour c);

  // Head of a screen.
  Dims topBar(const Ctx& ctx, const bar& b);
  static Dims mark(const Ctx& ctx, double dp);
  Widget hero(std::string title, std::string subtitle);

  // Entry box and fields.
  Dims box(const Ctx& ctx, Editor& ed, const std::string& hint, Icon lead, const std::vector<Widget>& trail);
  // The editor alone, without the box around it, in the monospace face: a text the user can select
  // and copy by keyboard and mouse (a read-only editor scrolls along its one line).
  Dims plainEditor(const Ctx& ctx, Editor& ed);
  // The first editor laid out in this frame takes the keyboard, its caret after its text (a screen
  // that has just opened).
  void focusFirstEditor() { focusFirst_ = true; }
  Dims eye(const Ctx& ctx, secret& s);
  void caretHandle(const Ctx& ctx, Editor& ed, int W, int H);
  void caretTo(Editor& ed, float x);
  Widget field(std::string label, Editor& ed, std::string hint, std::vector<Widget> trail = {});

  // Cards and rows.
  Widget section(std::string heading, std::vector<Widget> rows);
  Dims surfaceCard(const Ctx& ctx, const Widget& w);
  static Dims divider(const Ctx& ctx);
  static Widget row(std::vector<Widget> ws);

  // Buttons.
  Widget button(Clickable& c, Icon ic, std::string label, bool primary);
  Widget textButton(Clickable& c, std::string label, Colour col);
  Widget iconButton(Clickable& c, Icon ic, std::string description, Colour col);
  Widget fab(Clickable& c, Icon ic, std::string description = {});
  // The short description of an icon-only control, shown under it once the pointer has rested on it
  // for a moment (drawn over everything; recorded as "tooltip").
  void tooltip(const Ctx& ctx, const Clickable& c, const std::string& text, int x, int y, int w, int h);
  Widget toggle(Switch& s, std::string description);

  // List rows and marks.
  // The subtitle takes at most two lines, broken between words only: a word (a website, an
  // address) longer than a line is cut with "…", never carried over in pieces.
  Widget listRow(Clickable* c, Widget lead, std::string title, std::string sub, Widget trail);
  Dims chevron(const Ctx& ctx);
  Widget iconIn(Icon ic, Colour col);
  Widget feature(Icon ic, std::string title, std::string sub);
  Widget avatar(std::string title);
  static Widget statusDot(Colour col);
  // Draws an icon filling a square of side px at the context's origin.
  void drawIcon(const Ctx& ctx, Icon ic, int side, Colour col);

  // A vertical list of rows in a window area, submitting only the rows in view; rows are inset
  // (dp) top/bottom and left/right, but for gaps (rows that take no width), which are spacing alone. It scrolls by the wheel, by dragging its scroll bar, by Page
  // Up and Page Down (unless a multi-line editor has the focus) and by Home and End (unless an
  // editor has the focus), and to an editor that Tab moves the focus to. `over` is laid out first at the
  // area's bottom-right corner (inset `overInset` dp) so it takes presses before the rows.
  Dims scrollList(const Ctx& ctx, int height, ScrollState& st, const std::vector<Widget>& rows,
                  double insetV, double insetH, const Widget* over, double overInset);
  // A vertical stack of widgets, each at its own height.
  static Dims column(const Ctx& ctx, const std::vector<Widget>& ws);
  // A row of a scrolling list that the list brings into view, its end first, in the frame it is
  // laid out in (a confirmation that has just appeared).
  Widget revealed(Widget w);

  // The layout record (test builds).
  bool recording = false;
  std::vector<RecordEntry> record;
  void recordItem(const Ctx& ctx, std::string kind, std::string label, Dims d);
  std::string recordJson() const;

 private:
  struct Fonts;
  std::unique_ptr<Fonts> fonts_;
  double fontScale_ = 0;
  bool fontsCached_ = false;
  double scale_ = 1;
  double dueIn_ = -1;
  bool sawClick_ = false;
  // Focus order: the editors as this frame reaches them (in the scrolling list, with the row
  // that holds them), and what the last frame knew.
  struct TabStop {
    Editor* ed;
    int row;
  };
  std::vector<TabStop> tabOrder_;
  std::vector<Editor*> lastOrder_;
  int curRow_ = -1;
  Editor* focusedNow_ = nullptr;
  Editor* focusedLast_ = nullptr;
  bool nowMulti_ = false, lastFocusMulti_ = false;
  std::vector<bool> tabs_;           // Tab presses not yet applied (true: backwards)
  bool tabbed_ = false;              // this frame applied one
  Editor* tabTarget_ = nullptr;      // where the last Tab sent the focus, until it lands
  uint64_t tabFrame_ = 0;
  Editor* reveal_ = nullptr;         // an editor to scroll into view
  int revealRow_ = -1;               // a row of the list to scroll into view
  bool focusFirst_ = false;
  void noteEditor(Editor& ed);
  Dims editorBox(const Ctx& ctx, Editor& ed, const std::string& hint, Icon lead, const std::vector<Widget>& trail,
                 bool plain);
  void applyTabs();
  bool mouseHidden_ = false, savedClicked_ = false, savedDown_ = false;
  friend struct EditorAccess;
};

}  // namespace quillfort::kit
