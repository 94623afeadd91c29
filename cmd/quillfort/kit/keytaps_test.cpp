#include "kit/keytaps.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(KeyTaps, OtherKeysAndRepeatsPassStraightThrough) {
  KeyTaps t;
  EXPECT_EQ(t.feed({65, 38, KeyTaps::kPress, 0}).size(), 1u);
  EXPECT_EQ(t.feed({65, 38, KeyTaps::kRepeat, 0}).size(), 1u);
  EXPECT_TRUE(t.feed({65, 38, KeyTaps::kRelease, 0}).empty());
  EXPECT_EQ(t.feed({66, 56, KeyTaps::kRelease, 0}).size(), 1u);  // released, never pressed here
  auto early = t.takeHeld();  // no frame yet: the release still waits
  EXPECT_TRUE(early.empty());
  t.frameBegins();
  EXPECT_EQ(t.feed({67, 54, KeyTaps::kPress, 0}).size(), 1u);
  t.frameBegins();
  EXPECT_EQ(t.feed({67, 54, KeyTaps::kRelease, 0}).size(), 1u);  // seen down: goes at once
  auto held = t.takeHeld();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].key, 65);
}

}  // namespace
}  // namespace quillfort::kit
