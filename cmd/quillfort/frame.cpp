#include "frame.h"

#include <ctime>
#include <fstream>

#include "base/log.h"

namespace quillfort {

using kit::Ctx;
using kit::Dims;
using kit::Widget;

Frame::Frame(App& app, kit::Window& win, const MonoClock& clock) : timers(clock), app_(app), win_(win) {
  win_.onFocus = [this](bool f) { timers.focus(f); };
  timers.focus(win_.focused());  // GLFW reports changes only
  loadPrefs();
}

void Frame::loadPrefs() {
  prefs = loadSettings(app_.dataDir);
  applyTheme();
}

void Frame::savePrefs() { (void)saveSettings(app_.dataDir, prefs); }

void Frame::applyTheme() {
  kit::usePalette(prefs.Light ? kit::lightPalette : kit::darkPalette, &app_.kit.th);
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
  }
  // A password still waiting to be cleared goes now.
  if (timers.clipPending() && win_.stillOwner()) win_.setClipboard("");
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
  if (v.clearClipboard && win_.stillOwner()) {
    win_.setClipboard("");
    app_.flash = "Clipboard cleared.";
  }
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
    case scrDevices:
      app_.scr = scrList;
      break;
    case scrInvite:
    case scrChangePw:
      app_.scr = scrDevices;
      break;
    case scrScan:
      app_.scr = app_.scanForOffer ? scrInvite : scrJoin;
      app_.scanForOffer = false;
      break;
    case scrPhoto:
    case scrPhotoResult:
      app_.scr = scrEntry;
      break;
    default:
      break;
  }
}

void Frame::setClipboard(const std::string& text, bool secret) {
  win_.setClipboard(text);
  if (secret) timers.copied();
}

bool Frame::submitted(Editor& ed) {
  bool any = false;
  for (auto e : ed.takeEvents())
    if (e == Editor::Event::Submit) any = true;
  return any;
}

Dims Frame::layout(const Ctx& ctx) {
  kit::Kit& k = app_.kit;
  curBar.reset();
  curFab = nullptr;
  curAction = nullptr;
  std::vector<Widget> rows = rowsFor(ctx);
  if (app_.removedSelf && (app_.scr == scrList || app_.scr == scrDevices)) {
    std::time_t at = std::time_t(app_.removedSelf->At / 1000);
    std::tm tm{};
    localtime_r(&at, &tm);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    rows.insert(rows.begin(),
                {k.note("This device was removed from the vault on " + app_.removedSelf->By + ", " + when +
                            ". Your other devices no longer sync with it; the copy here stays locked by the "
                            "master password.",
                        kit::danger),
                 kit::Kit::gap(8)});
  }
  if (!app_.busy.empty()) curAction = k.working(app_.busy);
  if (!app_.err.empty()) {
    rows.push_back(kit::Kit::gap(12));
    rows.push_back(k.note(app_.err, kit::danger));
  }
  if (!app_.flash.empty()) {
    rows.push_back(kit::Kit::gap(8));
    rows.push_back(k.note(app_.flash, kit::good));
  }
  if (curFab) rows.push_back(kit::Kit::gap(72));

  int W = ctx.maxW, H = ctx.maxH;
  int y = 0;
  if (curBar) y += k.topBar(ctx.at(0, 0), *curBar).h;
  Ctx inner = ctx.loose().widths(0, std::max(1, W - 2 * ctx.px(18)));
  Widget footer = k.weighted(11, kit::Weight::Regular, "Your logins stay on your own devices.", kit::muted);
  Dims fd = footer(inner.measuring());
  int footH = ctx.px(6) + fd.h + ctx.px(10);
  Dims ad = curAction ? curAction(inner.measuring()) : Dims{};
  int actH = curAction ? ctx.px(8) + ad.h : 0;
  viewH = std::max(0, H - y - actH - footH);
  k.scrollList(ctx.at(0, y), viewH, page, rows, 6, 18, curFab ? &curFab : nullptr, 20);
  if (curAction) curAction(inner.at(ctx.px(18), y + viewH + ctx.px(8)));
  footer(inner.at((W - fd.w) / 2, y + viewH + actH + ctx.px(6)));
  return Dims{W, H, -1};
}

// The screens' rows. These are the frame's stand-ins until the screens land: each shows its
// screen's head and the controls that drive the application's own actions.
std::vector<Widget> Frame::rowsFor(const Ctx&) {
  kit::Kit& k = app_.kit;
  using kit::Kit;
  auto back = [&](std::string title) {
    if (tap("back").clicked()) this->back();
    curBar = kit::bar{&tap("back"), std::move(title), false, {}};
  };
  switch (app_.scr) {
    case scrStarting:
      return {Kit::gap(80), k.hero("QuillFort", "Starting\xE2\x80\xA6")};
    case scrWelcome:
      if (tap("create").clicked()) app_.scr = scrCreate;
      if (tap("pair").clicked()) app_.scr = scrJoin;
      return {Kit::gap(40),
              k.hero("QuillFort", "Your passwords, on your own devices"),
              Kit::gap(28),
              k.section("", {k.feature(kit::icCloudOff, "No cloud, no account", "Stored on your devices and nowhere else."),
                             k.feature(kit::icSync, "Phone and PC, directly", "Synced over your own network."),
                             k.feature(kit::icShield, "Encrypted on the device", "Only your master password opens the vault.")}),
              Kit::gap(20),
              k.field("What to call this device", app_.deviceName, "phone"),
              Kit::gap(16),
              k.button(tap("create"), kit::icAdd, "Start a new vault", true),
              Kit::gap(4),
              k.button(tap("pair"), kit::icLink, "Pair with my other device", false)};
    case scrCreate: {
      back("New vault");
      bool go = tap("doCreate").clicked();
      if (submitted(app_.masterNew) | submitted(app_.masterRe)) go = true;
      if (go) app_.createVault();
      return {k.field("Master password", app_.masterNew, "at least 10 characters"), Kit::gap(12),
              k.field("Again", app_.masterRe, ""), Kit::gap(20),
              k.button(tap("doCreate"), kit::Icon{}, "Create the vault", true)};
    }
    case scrJoin:
      back("Pair a device");
      if (tap("doJoin").clicked()) app_.startNode(app_.joinLink.text());
      return {k.field("Pairing link", app_.joinLink, "vexil://\xE2\x80\xA6"), Kit::gap(12),
              k.button(tap("doJoin"), kit::icLink, "Pair", false)};
    case scrWaiting:
      if (tap("create").clicked()) app_.scr = scrCreate;
      if (tap("syncNow").clicked()) app_.syncNow();
      return {Kit::gap(60), k.hero("No vault here yet", ""), Kit::gap(28),
              k.button(tap("syncNow"), kit::icSync, "Sync now", false), Kit::gap(4),
              k.button(tap("create"), kit::icAdd, "Make a new vault here", true)};
    case scrLocked: {
      bool go = tap("doUnlock").clicked() || submitted(app_.unlockPw);
      if (go) app_.unlock();
      return {Kit::gap(60), k.hero("QuillFort", std::string("Locked \xC2\xB7 v") + kit::version), Kit::gap(28),
              k.field("Master password", app_.unlockPw, ""), Kit::gap(16),
              k.button(tap("doUnlock"), kit::icLock, "Unlock", true)};
    }
    case scrList: {
      if (tap("devices").clicked()) app_.scr = scrDevices;
      if (tap("lock").clicked()) {
        app_.lock();
        return rowsFor(Ctx{});
      }
      if (tap("new").clicked()) app_.openEntry("");
      curBar = kit::bar{nullptr, "QuillFort", true,
                        {k.iconButton(tap("devices"), kit::icDevices, "Devices", kit::ink),
                         k.iconButton(tap("lock"), kit::icLock, "Lock", kit::ink)}};
      curFab = k.fab(tap("new"), kit::icAdd);
      std::vector<Widget> list;
      int n = 0;
      if (app_.v) {
        for (const auto& e : app_.v->Entries()) {
          if (!e.Matches(app_.search.text())) continue;
          auto& c = tap("entry." + e.ID);
          if (c.clicked()) app_.openEntry(e.ID);
          list.push_back(k.listRow(&c, k.avatar(e.Title), e.Title, e.Username,
                                   [&k](const Ctx& x) { return k.chevron(x); }));
          ++n;
        }
      }
      return {[&k, this](const Ctx& x) { return k.box(x, app_.search, "Search logins", kit::icSearch, {}); },
              Kit::gap(16), k.section(std::to_string(n) + " logins", list)};
    }
    case scrEntry:
      back(app_.editing.ID.empty() ? "New login" : app_.editing.Title);
      if (tap("save").clicked()) app_.save();
      return {k.field("Title", app_.fTitle, "e.g. Bank"), Kit::gap(12),
              k.field("Username or email", app_.fUser, ""), Kit::gap(12),
              k.field("Password", app_.fPass, ""), Kit::gap(12),
              k.field("Website", app_.fURL, "https://"), Kit::gap(12),
              k.field("Notes", app_.fNotes, ""), Kit::gap(20),
              k.button(tap("save"), kit::Icon{}, "Save", true)};
    case scrDevices:
      back("Devices");
      if (lightSwitch_.changed()) {
        prefs.Light = lightSwitch_.on;
        savePrefs();
        applyTheme();
      }
      return {k.section("Appearance",
                        {k.listRow(nullptr, nullptr, "Light theme", "", k.toggle(lightSwitch_, "Light theme"))})};
    case scrInvite:
      back("Add a device");
      return {};
    case scrChangePw:
      back("Master password");
      return {};
    case scrFailed:
      if (tap("retry").clicked()) app_.startNode("");
      return {Kit::gap(60), k.hero("QuillFort could not start", ""), Kit::gap(28),
              k.button(tap("retry"), kit::Icon{}, "Try again", true)};
    case scrScan:
      back("Scan the code");
      return {};
    case scrPhoto:
      back("Read another screen");
      return {};
    case scrPhotoResult:
      back("Check what was read");
      return {};
  }
  return {};
}

}  // namespace quillfort
