#include "frame.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <limits>

#include "base/encoding.h"
#include "base/log.h"
#include "screens/screens.h"

namespace quillfort {

using kit::Ctx;
using kit::Dims;
using kit::Widget;

Frame::Frame(App& app, kit::Window& win, const MonoClock& clock) : timers(clock), app_(app), win_(win) {
  win_.onFocus = [this](bool f) { timers.focus(f); };
  if (!app_.seams.setClipboard) {
    ownClipSeams_ = true;
    app_.seams.setClipboard = [this](const std::string& t) { win_.setClipboard(t); };
    app_.seams.ownsClipboard = [this] { return win_.stillOwner(); };
  }
  timers.focus(win_.focused());  // GLFW reports changes only
  loadPrefs();
}

Frame::~Frame() {
  if (ownClipSeams_) {
    app_.seams.setClipboard = nullptr;
    app_.seams.ownsClipboard = nullptr;
  }
}

void Frame::loadPrefs() {
  prefs = loadSettings(app_.dataDir);
  applyTheme();
}

void Frame::savePrefs() { (void)saveSettings(app_.dataDir, prefs); }

void Frame::applyTheme() {
  app_.kit.setPalette(prefs.Light ? kit::lightPalette : kit::darkPalette);
  lightSwitch_.on = prefs.Light;
  // A desktop window has no status or navigation bar to colour.
}

base::Status Frame::loop() {
  bool more = true;
  double due = -1;
  while (!win_.shouldClose()) {
    win_.wait(more ? 0 : due);
    if (win_.shouldClose()) break;
    win_.beginFrame();
    app_.kit.beginFrame(win_.scale());
    if (!themed) {
      themed = true;
      applyTheme();
    }
    app_.Drain();
    Ctx ctx;
    ctx.kit = &app_.kit;
    ctx.scale = win_.scale();
    ctx.minW = ctx.maxW = win_.widthPx();
    ctx.minH = ctx.maxH = win_.heightPx();
    frame(ctx);
    more = app_.kit.endFrame();
    win_.endFrame();
    due = app_.kit.dueIn();
    if (!recordPath.empty()) {
      std::string tmp = recordPath + ".tmp";
      std::ofstream(tmp, std::ios::trunc) << app_.kit.recordJson();
      std::rename(tmp.c_str(), recordPath.c_str());
    }
    if (afterFrame) afterFrame();
  }
  // Closed means gone: the window leaves the screen now, and what shutting down still waits for
  // (a job on the network, the node's last pass) goes on without it.
  win_.hide();
  // A password still waiting to be cleared goes now.
  (void)app_.clearSecretClipboard();
  return base::OkStatus();
}

void Frame::frame(const Ctx& ctx) {
  housekeeping();
  // The window is cleared to `paper` by the renderer before the frame's lists are drawn.
  layout(ctx);
  watchActivity();
}

void Frame::housekeeping() {
  bool unlocked = app_.v && app_.v->Unlocked();
  Timers::Verdict v = timers.housekeeping(unlocked, app_.scr == scrLocked);
  if (v.clearClipboard && app_.clearSecretClipboard()) app_.flash = "Clipboard cleared.";
  if (v.lock) {
    app_.lock();
    app_.flash = "Locked after a while unused.";
  }
  if (v.dueIn) app_.kit.askFrameIn(std::chrono::duration<double>(*v.dueIn).count());
  if (app_.kit.backPressed()) back();
}

void Frame::watchActivity() {
  if (app_.kit.sawInput()) timers.input();
}

void Frame::back() {
  app_.err.clear();
  switch (app_.scr) {
    case scrCreate:
    case scrJoin:
      app_.stopOffer();
      // With a library open, the screen follows the library (a device that came from the
      // waiting screen goes back to it); otherwise welcome.
      if (app_.node && app_.v)
        app_.route();
      else
        app_.scr = scrWelcome;
      break;
    case scrEntry:
      app_.leaveEntry();  // asks first when the form holds unsaved edits
      break;
    case scrDevices:
      app_.scr = scrList;
      break;
    case scrInvite:
    case scrChangePw:
      app_.scr = scrDevices;
      break;
    case scrScan:
      app_.stopScan();
      app_.scr = app_.scanForOffer ? scrInvite : scrJoin;
      app_.scanForOffer = false;
      break;
    case scrPhoto:
    case scrPhotoResult:
      if (app_.scr == scrPhoto) app_.stopScan();
      app_.dropPhoto();
      app_.scr = scrEntry;
      break;
    default:
      break;
  }
}

void Frame::setClipboard(const std::string& text, bool secret) {
  app_.setClipboard(text, secret);
  if (secret) timers.copied();
}

bool Frame::submitted(Editor& ed) {
  bool any = false;
  for (auto e : ed.takeEvents())
    if (e == Editor::Event::Submit) any = true;
  return any;
}

void Frame::followFlash() {
  if (app_.flash != flashSeen_) {
    // A new confirmation belongs to the screen the action leads to.
    flashSeen_ = app_.flash;
    flashFor_ = app_.scr;
  } else if (!app_.flash.empty() && app_.scr != flashFor_) {
    app_.flash.clear();
    flashSeen_.clear();
  }
}

// The screens whose first editor takes the keyboard when they open.
static bool typedInFirst(screen s) {
  return s == scrCreate || s == scrLocked || s == scrEntry || s == scrJoin || s == scrChangePw;
}

Dims Frame::layout(const Ctx& ctx) {
  kit::Kit& k = app_.kit;
  curBar.reset();
  curFab = nullptr;
  curAction = nullptr;
  const screen was = app_.scr;
  drawn_ = was;
  if (was != lastDrawn_ && typedInFirst(was)) k.focusFirstEditor();
  lastDrawn_ = was;
  followFlash();
  std::vector<Widget> rows = rowsFor(ctx);
  followFlash();
  // A screen chosen in this frame shows in the next one: ask for it now rather than at the next input.
  if (app_.scr != was) app_.kit.askFrameIn(0);
  // Another screen, whether chosen here or by a job's completion, starts at its top.
  if (app_.scr != scrolledScr_) {
    scrolledScr_ = app_.scr;
    page.offset = 0;
    page.grab = -1;
  }
  if (app_.removedSelf && (app_.scr == scrList || app_.scr == scrDevices || app_.scr == scrLocked)) {
    rows.insert(rows.begin(),
                {k.note(screens::removedSelfNote(*app_.removedSelf, std::chrono::system_clock::now()), kit::danger),
                 kit::Kit::gap(8)});
  }
  // The one-time notes stand until closed, on the screens of an open vault (they name logins).
  const bool notesHere = app_.v && app_.v->Unlocked() &&
                         (app_.scr == scrList || app_.scr == scrEntry || app_.scr == scrDevices ||
                          app_.scr == scrInvite || app_.scr == scrChangePw);
  if (notesHere && tap("closeNotes").clicked()) app_.closeNotes();
  if (notesHere && !app_.notes.empty()) {
    std::vector<Widget> told;
    for (const std::string& n : app_.notes) {
      told.push_back(k.note(n, kit::accent));
      told.push_back(kit::Kit::gap(4));
    }
    told.push_back(k.textButton(tap("closeNotes"), "Close", kit::accent));
    told.push_back(kit::Kit::gap(8));
    rows.insert(rows.begin(), told.begin(), told.end());
  }
  if (!app_.diskFull.empty() && (app_.scr == scrList || app_.scr == scrDevices || app_.scr == scrLocked ||
                                 app_.scr == scrWaiting || app_.scr == scrEntry)) {
    rows.insert(rows.begin(), {k.note(app_.diskFull, kit::danger), kit::Kit::gap(8)});
  }
  if (!app_.busy.empty()) curAction = k.working(app_.busy);
  if (curFab) rows.push_back(kit::Kit::gap(72));
  // The error line and the confirmation line stand under the scrolling rows, outside them, so that
  // what an action answers is in sight however long the screen is and wherever it is scrolled.
  std::vector<Widget> lines;
  if (!app_.err.empty()) lines.push_back(k.note(app_.err, kit::danger));
  if (!app_.flash.empty()) {
    if (!lines.empty()) lines.push_back(kit::Kit::gap(4));
    lines.push_back(k.note(app_.flash, kit::good));
  }

  int W = ctx.maxW, H = ctx.maxH;
  int y = 0;
  if (curBar) y += k.topBar(ctx.at(0, 0), *curBar).h;
  Ctx inner = ctx.loose().widths(0, std::max(1, W - 2 * ctx.px(18)));
  Widget footer = k.weighted(11, kit::Weight::Regular, "Your logins stay on your own devices.", kit::muted);
  Dims fd = footer(inner.measuring());
  int footH = ctx.px(6) + fd.h + ctx.px(10);
  Dims ad = curAction ? curAction(inner.measuring()) : Dims{};
  int actH = curAction ? ctx.px(8) + ad.h : 0;
  int linesH = lines.empty() ? 0 : ctx.px(8) + kit::Kit::column(inner.measuring(), lines).h;
  viewH = std::max(0, H - y - linesH - actH - footH);
  k.scrollList(ctx.at(0, y), viewH, page, rows, 6, 18, curFab ? &curFab : nullptr, 20);
  if (!lines.empty()) kit::Kit::column(inner.at(ctx.px(18), y + viewH + ctx.px(8)), lines);
  if (curAction) curAction(inner.at(ctx.px(18), y + viewH + linesH + ctx.px(8)));
  footer(inner.at((W - fd.w) / 2, y + viewH + linesH + actH + ctx.px(6)));
  return Dims{W, H, -1};
}

// The screens' rows, by the current screen.
std::vector<Widget> Frame::rowsFor(const Ctx&) {
  kit::Kit& k = app_.kit;
  using kit::Kit;
  switch (app_.scr) {
    case scrStarting:
      return {Kit::gap(80), k.hero("QuillFort", "Starting\xE2\x80\xA6")};
    case scrWelcome:
      return screens::welcomeRows(*this);
    case scrCreate:
      return screens::createRows(*this);
    case scrJoin:
      return screens::joinRows(*this);
    case scrWaiting:
      return screens::waitingRows(*this);
    case scrLocked:
      return screens::lockedRows(*this);
    case scrList:
      return screens::listRows(*this);
    case scrEntry:
      return screens::entryRows(*this);
    case scrDevices:
      return screens::devicesRows(*this);
    case scrInvite:
      return screens::inviteRows(*this);
    case scrChangePw:
      return screens::changePwRows(*this);
    case scrFailed:
      return screens::failedRows(*this);
    case scrScan:
      return screens::scanRows(*this);
    case scrPhoto:
      return screens::photoRows(*this);
    case scrPhotoResult:
      return screens::photoResultRows(*this);
  }
  return {};
}

void Frame::themeSwitch() {
  if (lightSwitch_.changed()) {
    prefs.Light = lightSwitch_.on;
    savePrefs();
    applyTheme();
  }
}

void Frame::paste(Editor& ed) {
  std::string clip = screens::clipboardText();
  std::string t = ed.text();
  size_t at = std::min(size_t(std::max(0, ed.caret())), t.size());
  t.insert(at, clip);
  ed.setText(t);
  ed.setCaret(int(at + clip.size()));
  ed.push(Editor::Event::Change);
  base::Wipe(t);
}

kit::Widget Frame::qrCard(const std::string& text) {
  if (!qr_ || qr_->text != text) {
    auto q = screens::newQR(text);
    if (!q.ok()) return app_.kit.note(q.status().message(), kit::danger);
    qr_ = std::move(q).value();
  }
  return screens::qrCard(app_.kit, *qr_);
}

}  // namespace quillfort
