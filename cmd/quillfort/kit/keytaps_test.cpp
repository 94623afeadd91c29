#include "kit/keytaps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quillfort::kit {
namespace {

// What the toolkit would see: each frame reads whether the key is down; a press counts when a frame
// sees the key down after one that saw it up. Script: 'p' press, 'r' release (both arriving while
// the loop waits), 'F' a frame; as the window's loop does, held releases are handed on in the next
// wait, which then returns at once for a frame that sees them.
int pressesSeen(const std::string& script) {
  KeyTaps t;
  const int key = 257;
  bool down = false, wasDown = false;
  int presses = 0;
  auto apply = [&](const std::vector<KeyTaps::Ev>& evs) {
    for (const auto& e : evs) down = e.action != KeyTaps::kRelease;
  };
  for (char c : script) {
    if (c == 'p') apply(t.feed({key, 36, KeyTaps::kPress, 0}));
    if (c == 'r') apply(t.feed({key, 36, KeyTaps::kRelease, 0}));
    if (c == 'F') {
      auto frame = [&] {
        t.frameBegins();
        if (down && !wasDown) ++presses;
        wasDown = down;
      };
      frame();
      while (t.holding()) {
        apply(t.takeHeld());
        frame();
      }
    }
  }
  EXPECT_FALSE(t.holding()) << script;
  EXPECT_FALSE(down) << script << ": the key is left up";
  return presses;
}

TEST(KeyTaps, APressReleasedBeforeAnyFrameIsStillSeen) {
  struct {
    const char* script;
    int presses;
  } cases[] = {
      {"FpFrF", 1},    // slow tap: nothing to hold
      {"FprFF", 1},    // press and release in one batch: the frame still sees it down
      {"FprprFFF", 2},  // two taps in one batch
      {"FprFprFF", 2},
      {"FpFrpFrFF", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(pressesSeen(c.script), c.presses) << c.script;
}

TEST(KeyTaps, OnlyWhatWouldClashWaits) {
  KeyTaps t;
  EXPECT_EQ(t.feed({65, 38, KeyTaps::kPress, 0}).size(), 1u);
  EXPECT_EQ(t.feed({65, 38, KeyTaps::kRepeat, 0}).size(), 1u);
  EXPECT_EQ(t.feed({66, 56, KeyTaps::kPress, 0}).size(), 1u);  // another key: goes at once
  EXPECT_TRUE(t.feed({65, 38, KeyTaps::kRelease, 0}).empty());
  EXPECT_TRUE(t.feed({66, 56, KeyTaps::kRelease, 0}).empty());  // behind a held event: keeps its place
  EXPECT_TRUE(t.takeHeld().empty());                             // no frame yet
  t.frameBegins();
  auto held = t.takeHeld();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].key, 65);
  EXPECT_EQ(held[1].key, 66);
  EXPECT_FALSE(t.holding());
  t.frameBegins();
  EXPECT_EQ(t.feed({0, 0, KeyTaps::kChar, 0, 'a'}).size(), 1u);
  EXPECT_EQ(t.feed({259, 22, KeyTaps::kPress, 0}).size(), 1u);  // a key after characters: in order
}

// Feeds events that all arrive while one slow frame is drawn, then runs frames until nothing is
// held; checks what each frame saw against the toolkit's reading of it and that the order is kept.
void checkFrames(const std::vector<KeyTaps::Ev>& typed) {
  KeyTaps t;
  std::vector<std::vector<KeyTaps::Ev>> frames(1);
  for (const auto& e : typed)
    for (const auto& f : t.feed(e)) frames.back().push_back(f);
  while (t.holding()) {
    t.frameBegins();
    frames.emplace_back(t.takeHeld());
  }
  std::vector<KeyTaps::Ev> all;
  for (const auto& f : frames) {
    std::vector<int> changed;
    bool keyChanged = false, typedChar = false, clicked = false;
    for (const auto& e : f) {
      const bool button = e.action == KeyTaps::kButtonDown || e.action == KeyTaps::kButtonUp;
      EXPECT_FALSE(clicked) << "an event after a mouse button in one frame";
      if (button) {
        EXPECT_FALSE(keyChanged || typedChar) << "a mouse button after keys or characters in one frame";
        clicked = true;
      }
      if (e.action == KeyTaps::kChar) {
        EXPECT_FALSE(keyChanged) << "a character after a key in one frame";
        typedChar = true;
      }
      if (e.action == KeyTaps::kPress || e.action == KeyTaps::kRelease) {
        EXPECT_EQ(std::count(changed.begin(), changed.end(), e.key), 0) << "key " << e.key << " twice in a frame";
        const bool mod = e.key >= 340 && e.key <= 347;
        EXPECT_FALSE(mod && std::any_of(changed.begin(), changed.end(), [](int k) { return k < 340 || k > 347; }))
            << "modifier " << e.key << " changes after another key in one frame";
        changed.push_back(e.key);
        keyChanged = true;
      }
      all.push_back(e);
    }
  }
  ASSERT_EQ(all.size(), typed.size());
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].key, typed[i].key) << i;
    EXPECT_EQ(all[i].action, typed[i].action) << i;
    EXPECT_EQ(all[i].x, typed[i].x) << i;
  }
}

const int kEnd = 269, kBack = 259, kShift = 340, k1 = 49, kReturn = 257, kA = 65;

void tap(std::vector<KeyTaps::Ev>& evs, int key, unsigned ch = 0) {
  evs.push_back({key, 0, KeyTaps::kPress, 0});
  if (ch) evs.push_back({0, 0, KeyTaps::kChar, 0, ch});
  evs.push_back({key, 0, KeyTaps::kRelease, 0});
}

TEST(KeyTaps, KeysAndCharactersReachFramesInTheirOrder) {
  // End, Backspace, "!" (with Shift), Return.
  std::vector<KeyTaps::Ev> typed;
  tap(typed, kEnd);
  tap(typed, kBack);
  typed.push_back({kShift, 0, KeyTaps::kPress, 0});
  typed.push_back({k1, 0, KeyTaps::kPress, 1});
  typed.push_back({0, 0, KeyTaps::kChar, 0, '!'});
  typed.push_back({k1, 0, KeyTaps::kRelease, 1});
  typed.push_back({kShift, 0, KeyTaps::kRelease, 1});
  tap(typed, kReturn);
  checkFrames(typed);
}

TEST(KeyTaps, AClickComesBetweenWhatWasTypedBeforeAndAfterIt) {
  // "aa" typed into one field, the pointer moved to another and clicked, "a" typed there, then a
  // second click elsewhere with the pointer still moving.
  std::vector<KeyTaps::Ev> evs;
  tap(evs, kA, 'a');
  tap(evs, kA, 'a');
  evs.push_back({0, 0, KeyTaps::kMove, 0, 0, 10, 200});
  evs.push_back({0, 0, KeyTaps::kButtonDown, 0});
  evs.push_back({0, 0, KeyTaps::kButtonUp, 0});
  tap(evs, kA, 'a');
  evs.push_back({0, 0, KeyTaps::kMove, 0, 0, 10, 300});
  evs.push_back({0, 0, KeyTaps::kButtonDown, 0});
  evs.push_back({0, 0, KeyTaps::kMove, 0, 0, 12, 300});
  evs.push_back({0, 0, KeyTaps::kButtonUp, 0});
  checkFrames(evs);

  // With nothing typed, a click goes at once and only its release waits.
  KeyTaps t;
  EXPECT_EQ(t.feed({0, 0, KeyTaps::kMove, 0, 0, 5, 5}).size(), 1u);
  EXPECT_EQ(t.feed({0, 0, KeyTaps::kButtonDown, 0}).size(), 1u);
  EXPECT_TRUE(t.feed({0, 0, KeyTaps::kButtonUp, 0}).empty());
  t.frameBegins();
  EXPECT_EQ(t.takeHeld().size(), 1u);
  EXPECT_FALSE(t.holding());
}

// A chord's key events split into batches in every way (each batch arrives while the loop waits and
// a frame follows it). The toolkit reads the keys and the modifiers once per frame: a key counts as
// pressed in a frame that sees it down after one that saw it up, with the modifiers that frame
// sees. Returns, per split, the presses of `key` seen with exactly the modifiers `mods` held
// (GLFW keys) and those seen with any other modifiers.
struct Seen {
  int chord = 0, other = 0;
};
std::vector<Seen> everySplit(const std::vector<KeyTaps::Ev>& evs, int key, std::vector<int> mods) {
  std::vector<Seen> out;
  const size_t n = evs.size();
  for (unsigned split = 0; split < (1u << (n - 1)); ++split) {
    KeyTaps t;
    std::vector<int> down, wasDown;
    Seen seen;
    auto apply = [&](const std::vector<KeyTaps::Ev>& got) {
      for (const auto& e : got) {
        if (e.action == KeyTaps::kPress) down.push_back(e.key);
        if (e.action == KeyTaps::kRelease) std::erase(down, e.key);
      }
    };
    auto isDown = [](const std::vector<int>& v, int k) { return std::find(v.begin(), v.end(), k) != v.end(); };
    auto frame = [&] {
      t.frameBegins();
      if (isDown(down, key) && !isDown(wasDown, key)) {
        std::vector<int> held;
        for (int k : down)
          if (k >= 340 && k <= 347) held.push_back(k);
        std::sort(held.begin(), held.end());
        std::sort(mods.begin(), mods.end());
        (held == mods ? seen.chord : seen.other)++;
      }
      wasDown = down;
    };
    for (size_t i = 0; i < n; ++i) {
      if (i == 0 || (split >> (i - 1)) & 1) {
        // A new batch: what was held back goes on first (the loop's wait), then a frame follows.
        if (t.holding()) apply(t.takeHeld());
      }
      apply(t.feed(evs[i]));
      if (i + 1 == n || (split >> i) & 1) frame();
    }
    while (t.holding()) {
      apply(t.takeHeld());
      frame();
    }
    EXPECT_TRUE(down.empty()) << "split " << split << ": every key is left up";
    out.push_back(seen);
  }
  return out;
}

TEST(KeyTaps, AChordActsOnceHoweverItsEventsFallIntoFrames) {
  const int kCtrl = 341, kRCtrl = 345, kZ = 90, kC = 67;
  auto ev = [](int key, int action) { return KeyTaps::Ev{key, 0, action, 0}; };
  const int P = KeyTaps::kPress, R = KeyTaps::kRelease;
  struct {
    const char* what;
    std::vector<KeyTaps::Ev> evs;
    int key;
    std::vector<int> mods;
    int chords, others;
  } cases[] = {
      // xdotool's order: the modifier goes up before the key.
      {"Ctrl+A, Ctrl released first", {ev(kCtrl, P), ev(kA, P), ev(kCtrl, R), ev(kA, R)}, kA, {kCtrl}, 1, 0},
      {"Ctrl+A, A released first", {ev(kCtrl, P), ev(kA, P), ev(kA, R), ev(kCtrl, R)}, kA, {kCtrl}, 1, 0},
      {"right Ctrl+C", {ev(kRCtrl, P), ev(kC, P), ev(kRCtrl, R), ev(kC, R)}, kC, {kRCtrl}, 1, 0},
      {"Ctrl+Shift+Z",
       {ev(kCtrl, P), ev(kShift, P), ev(kZ, P), ev(kCtrl, R), ev(kShift, R), ev(kZ, R)}, kZ, {kCtrl, kShift}, 1, 0},
      // A pressed before Ctrl is a plain A, however quickly Ctrl follows.
      {"A, then Ctrl", {ev(kA, P), ev(kCtrl, P), ev(kA, R), ev(kCtrl, R)}, kA, {kCtrl}, 0, 1},
      {"Ctrl tapped, then A", {ev(kCtrl, P), ev(kCtrl, R), ev(kA, P), ev(kA, R)}, kA, {kCtrl}, 0, 1},
  };
  for (const auto& c : cases) {
    auto seen = everySplit(c.evs, c.key, c.mods);
    for (size_t split = 0; split < seen.size(); ++split) {
      EXPECT_EQ(seen[split].chord, c.chords) << c.what << ", split " << split;
      EXPECT_EQ(seen[split].other, c.others) << c.what << ", split " << split;
    }
  }
}

TEST(KeyTaps, TypingAfterAChordKeepsItsPlace) {
  // Ctrl+A (xdotool's order), then "x": all while one slow frame is drawn.
  std::vector<KeyTaps::Ev> evs = {{341, 0, KeyTaps::kPress, 0}, {kA, 0, KeyTaps::kPress, 2},
                                  {341, 0, KeyTaps::kRelease, 2}, {kA, 0, KeyTaps::kRelease, 0}};
  tap(evs, 88, 'x');
  checkFrames(evs);
}

}  // namespace
}  // namespace quillfort::kit
