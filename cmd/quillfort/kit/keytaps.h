// Key presses and releases, typed characters and the mouse, as the window system delivers them, for
// a toolkit that reads the keys' and the mouse's state once per frame. A key pressed and released
// between two frames (a quick tap, or any key while a slow frame is drawn) would be down in no
// frame, and the press would be lost; keys, characters and clicks that arrive between two frames
// would be applied out of order (characters typed into one field before a click on another would
// land in the other). So events that would are held back, in order, for the next frames.
#pragma once
#include <algorithm>
#include <vector>

namespace quillfort::kit {

class KeyTaps {
 public:
  // The window system's key actions (GLFW's values), a typed character, and the mouse: a button
  // (in `key`) pressed or released, and the pointer moved (to x, y).
  static constexpr int kRelease = 0, kPress = 1, kRepeat = 2, kChar = 3;
  static constexpr int kButtonDown = 4, kButtonUp = 5, kMove = 6;
  struct Ev {
    int key, scancode, action, mods;
    unsigned codepoint = 0;  // kChar only
    double x = 0, y = 0;     // kMove only
  };

  // An event as it arrives: the events to hand on now, in order. Between two frames a key changes
  // state at most once, and no character follows a key change (the toolkit applies a frame's
  // characters before its keys, so a Backspace then a letter would come out the other way round).
  // A frame reads the modifiers once, as they are when it begins, for every key pressed in it: so a
  // modifier (Shift, Ctrl, Alt, Super) changes in no frame after another key did, or a Ctrl+A whose
  // Ctrl is released before the frame would reach the toolkit as a plain A, and an A pressed before
  // Ctrl as a Ctrl+A.
  // A mouse button changes in a frame of its own as far as keys and characters go: what was typed
  // before a click belongs to the field that had the focus, what follows it to the one clicked;
  // and the pointer does not move after it (the frame reads one position for the click).
  // Tab (and its repeats) moves the focus as its frame begins, before the toolkit reads that frame's
  // keys and characters: so it too changes in a frame of its own, after nothing typed or pressed,
  // and nothing follows it there (the letter typed just before it belongs to the field it leaves).
  // Whatever would break that waits, with everything after it, for the next frame.
  std::vector<Ev> feed(const Ev& e) {
    std::vector<Ev> out;
    if (!held_.empty() || !fits(e))
      held_.push_back(e);
    else
      out.push_back(take(e));
    return out;
  }
  // A frame begins: it sees everything handed on so far.
  void frameBegins() {
    changed_.clear();
    keyChanged_ = typed_ = buttonChanged_ = otherChanged_ = false;
  }
  // Whether events are held back (then one more frame is due after handing them on).
  bool holding() const { return !held_.empty(); }
  // The held events that may go before the next frame, in order.
  std::vector<Ev> takeHeld() {
    std::vector<Ev> out;
    size_t n = 0;
    while (n < held_.size() && fits(held_[n])) out.push_back(take(held_[n++]));
    held_.erase(held_.begin(), held_.begin() + long(n));
    return out;
  }

 private:
  static bool has(const std::vector<int>& v, int key) { return std::find(v.begin(), v.end(), key) != v.end(); }
  // GLFW's left and right Shift, Ctrl, Alt and Super.
  static bool modifier(int key) { return key >= 340 && key <= 347; }
  // GLFW's Tab, pressed or repeating.
  static bool tab(const Ev& e) { return e.key == 258 && (e.action == kPress || e.action == kRepeat); }
  bool fits(const Ev& e) const {
    if (buttonChanged_) return false;
    if (tab(e)) return !keyChanged_ && !typed_ && !has(changed_, e.key);
    switch (e.action) {
      case kChar: return !keyChanged_;
      case kRepeat:
      case kMove: return true;
      case kButtonDown:
      case kButtonUp: return !keyChanged_ && !typed_;
      default: return !has(changed_, e.key) && !(modifier(e.key) && otherChanged_);
    }
  }
  const Ev& take(const Ev& e) {
    if (e.action == kPress || e.action == kRelease) {
      changed_.push_back(e.key);
      keyChanged_ = true;
      if (!modifier(e.key)) otherChanged_ = true;
    }
    if (e.action == kChar) typed_ = true;
    if (e.action == kButtonDown || e.action == kButtonUp || tab(e)) buttonChanged_ = true;
    return e;
  }
  std::vector<int> changed_;
  bool keyChanged_ = false, typed_ = false;
  bool buttonChanged_ = false;  // a mouse button or Tab changed: the frame takes nothing more
  bool otherChanged_ = false;  // a key other than a modifier changed in this frame
  std::vector<Ev> held_;
};

}  // namespace quillfort::kit
