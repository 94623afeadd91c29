// The program's one window over GLFW and OpenGL 3.3 core, with the toolkit's platform and
// renderer backends. It lives on the main thread (GLFW requires it). Frames run only when
// something asks: an event, a posted wake-up, a due time, or a frame that asked for another; the
// swap is never paced by vsync.
#pragma once

#include <functional>
#include <string>

#include "kit/keytaps.h"
#include "kit/kit.h"

namespace quillfort::kit {

class Window {
 public:
  struct Options {
    std::string title;
    double widthDp = 440, heightDp = 780;
    double minWidthDp = 340, minHeightDp = 520;
  };

  // A window that is not open yet answers as an idle, focused window of no size.
  Window();
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Opens the window and the toolkit context; false with a message on failure.
  bool open(const Options& o, std::string* err);
  // Draws with this kit from now on (bakes its fonts for the window's scale).
  void attach(Kit& kit);
  bool shouldClose() const;
  // Pixels per dp: the window's content scale (X: Xft.dpi / 96), 1 when it reports none.
  double scale() const { return scale_; }
  int widthPx() const;
  int heightPx() const;
  bool focused() const;
  // Brings the window to the front and gives it focus (window thread).
  void raise();

  // Sleeps until an event arrives or the timeout (seconds) passes; a negative timeout waits
  // without limit.
  void wait(double timeout);
  // Wakes the waiting thread (safe from any thread).
  static void post();
  // Asks the window to close: the loop ends at its next wake-up, without another frame (safe
  // from any thread).
  void requestClose();
  // Takes the window off the screen (it stays open for the clipboard and the toolkit until it is
  // destroyed); nothing is drawn in it any more.
  void hide();

  // One frame: beginFrame starts the toolkit frame and one full-window page; endFrame renders and
  // presents it. Returns whether the frame saw input (then one more frame is due).
  void beginFrame();
  bool endFrame();

  // Writes what the last frame drew as PNG (before the swap: call between endFrame's render and
  // the next frame; endFrame keeps a copy when asked).
  void keepPixels(bool on) { keep_ = on; }
  bool savePng(const std::string& path) const;

  // The clipboard: writes text; `stillOwner` tells whether this program still owns the selection
  // it took with its last write (another program's copy since then means no).
  void setClipboard(const std::string& text);
  bool stillOwner() const;

  // Called on focus changes, on the window thread.
  std::function<void(bool)> onFocus;

 private:
  void applyScale(double s);
  // The atlas into the window's own fonts texture.
  void uploadFonts();
  unsigned fontTex_ = 0;
  void handOn(const std::vector<KeyTaps::Ev>& evs);
  void* win_ = nullptr;
  Kit* kit_ = nullptr;
  Options opts_;
  double scale_ = 1;
  bool keep_ = false;
  std::vector<unsigned char> pixels_;
  int pixW_ = 0, pixH_ = 0;
  unsigned long owner_ = 0;
  KeyTaps taps_;
  // The mouse as the events handed on so far leave it.
  static constexpr int kButtons = 5;
  struct {
    bool down[kButtons] = {}, pressed[kButtons] = {};
    double x = 0, y = 0;
    bool moved = false;
  } mouse_;
};

}  // namespace quillfort::kit
