// Key presses and releases as the window system delivers them, for a toolkit that reads the keys'
// state once per frame. A key pressed and released between two frames (a quick tap, or any key
// while a slow frame is drawn) would be down in no frame, and the press would be lost. So a second
// change of a key before a frame has seen the first is held back until one has.
#pragma once
#include <algorithm>
#include <vector>

namespace quillfort::kit {

class KeyTaps {
 public:
  // The window system's actions (GLFW's values).
  static constexpr int kRelease = 0, kPress = 1, kRepeat = 2;
  struct Ev {
    int key, scancode, action, mods;
  };

  // An event as it arrives: the events to hand on now, in order. A key changes state at most once
  // between two frames; a later change of the same key waits, in order, for the next frame.
  std::vector<Ev> feed(const Ev& e) {
    std::vector<Ev> out;
    bool waiting = std::any_of(held_.begin(), held_.end(), [&](const Ev& x) { return x.key == e.key; });
    if (waiting || (e.action != kRepeat && has(changed_, e.key))) {
      held_.push_back(e);
    } else {
      if (e.action != kRepeat) changed_.push_back(e.key);
      out.push_back(e);
    }
    return out;
  }
  // A frame begins: it sees every change so far.
  void frameBegins() { changed_.clear(); }
  // Whether changes are held back (then one more frame is due after handing them on).
  bool holding() const { return !held_.empty(); }
  // The held changes that may go now (one per key), to hand on before the next frame.
  std::vector<Ev> takeHeld() {
    std::vector<Ev> out, rest;
    std::vector<int> blocked;
    for (const Ev& e : held_) {
      if (has(blocked, e.key) || (e.action != kRepeat && has(changed_, e.key))) {
        blocked.push_back(e.key);
        rest.push_back(e);
      } else {
        if (e.action != kRepeat) changed_.push_back(e.key);
        out.push_back(e);
      }
    }
    held_.swap(rest);
    return out;
  }

 private:
  static bool has(const std::vector<int>& v, int key) { return std::find(v.begin(), v.end(), key) != v.end(); }
  std::vector<int> changed_;
  std::vector<Ev> held_;
};

}  // namespace quillfort::kit
