// The window's side of the application: the window event loop, one frame (housekeeping, paper,
// layout, activity), the frame's layout, the Back step, the clipboard, and the light-theme
// setting. The App stays headless; this object owns what touches the window.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "base/status.h"
#include "kit/kit.h"
#include "kit/window.h"
#include "screens/qr.h"
#include "settings.h"
#include "timers.h"

namespace quillfort {

class Frame {
 public:
  Frame(App& app, kit::Window& win, const MonoClock& clock = bootClock());
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // The window event loop, until the window is closed.
  base::Status loop();
  // One frame, between the window's beginFrame and endFrame.
  void frame(const kit::Ctx& ctx);
  void housekeeping();
  void watchActivity();
  kit::Dims layout(const kit::Ctx& ctx);
  std::vector<kit::Widget> rowsFor(const kit::Ctx& ctx);
  // One step back from the current screen (the mouse's back button and Alt+Left).
  void back();
  // Writes text to the clipboard; a password's copy is cleared again after a while.
  void setClipboard(const std::string& text, bool secret);
  // Whether Enter was pressed in the editor since the last frame (consumes its events).
  bool submitted(Editor& ed);

  // The light-theme setting.
  settings prefs;
  void loadPrefs();
  void savePrefs();
  void applyTheme();

  // What the current screen asks of the frame, reset at every frame.
  std::optional<kit::bar> curBar;
  kit::Widget curFab, curAction;
  int viewH = 0;
  kit::ScrollState page;
  bool themed = false;

  Timers timers;
  // The layout record of the last frame goes here when set (test builds).
  std::string recordPath;
  // Runs after every frame when set (test builds).
  std::function<void()> afterFrame;

  // The screen whose rows the last frame drew: one chosen during a frame shows in the next.
  screen drawn() const { return drawn_; }

  // What the screens use of the frame.
  App& app() { return app_; }
  // The click state of a named control, made on first use and kept.
  kit::Clickable& tap(const std::string& name) { return taps_[name]; }
  // The login list's row clickables, by position: grown, never shrunk.
  std::vector<std::unique_ptr<kit::Clickable>> listTaps;
  // Inserts the clipboard's text at the editor's caret.
  void paste(Editor& ed);
  // The QR card of a text; the picture is made once per text and dropped with it.
  kit::Widget qrCard(const std::string& text);
  // The light-theme switch of the devices screen, and its handling (saved and applied at once).
  kit::Switch& lightSwitch() { return lightSwitch_; }
  void themeSwitch();

 private:
  App& app_;
  kit::Window& win_;
  std::map<std::string, kit::Clickable> taps_;
  kit::Switch lightSwitch_;
  std::optional<screens::QR> qr_;
  screen scrolledScr_ = scrStarting;  // the screen whose scrolling `page` holds
  screen drawn_ = scrStarting;
  screen lastDrawn_ = scrStarting;    // the screen whose rows the previous frame drew
  // The confirmation line as last seen, and the screen it was given for: it goes when another
  // screen shows, so that "Link copied." does not follow the user about.
  std::string flashSeen_;
  screen flashFor_ = scrStarting;
  void followFlash();
  bool ownClipSeams_ = false;  // the App's clipboard seams are this window's
};

}  // namespace quillfort
