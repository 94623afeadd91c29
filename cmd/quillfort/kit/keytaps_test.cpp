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

}  // namespace
}  // namespace quillfort::kit
