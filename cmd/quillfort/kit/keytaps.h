// Key presses and releases as the window system delivers them, for a toolkit that reads the keys'
// state once per frame. A key pressed and released between two frames (a quick tap, or any key
// while a slow frame is drawn) would be down in no frame, and the press would be lost; keys and
// characters typed between two frames would be applied out of order. So events that would are held
// back, in order, for the next frames.
#pragma once
#include <algorithm>
#include <vector>

namespace quillfort::kit {

class KeyTaps {
 public:
  // The window system's actions (GLFW's values), and a typed character.
  static constexpr int kRelease = 0, kPress = 1, kRepeat = 2, kChar = 3;
  struct Ev {
    int key, scancode, action, mods;
    unsigned codepoint = 0;  // kChar only
  };

  // An event as it arrives: the events to hand on now, in order. Between two frames a key changes
  // state at most once, and no character follows a key change (the toolkit applies a frame's
  // characters before its keys, so a Backspace then a letter would come out the other way round).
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
    keyChanged_ = false;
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
  bool fits(const Ev& e) const {
    if (e.action == kChar) return !keyChanged_;
    if (e.action == kRepeat) return true;
    return !has(changed_, e.key);
  }
  const Ev& take(const Ev& e) {
    if (e.action == kPress || e.action == kRelease) {
      changed_.push_back(e.key);
      keyChanged_ = true;
    }
    return e;
  }
  std::vector<int> changed_;
  bool keyChanged_ = false;
  std::vector<Ev> held_;
};

}  // namespace quillfort::kit
