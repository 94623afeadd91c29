/*
 * Checks the two parts of the window's frame that need no window. The Timers tests move a fake
 * clock by hand and read the verdict of each housekeeping step: lock, clear the clipboard, and how
 * long until the next step is due. The settings test saves and loads through a temporary directory
 * and looks at the exact bytes and modes on disk.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "settings.h"
#include "timers.h"

namespace quillfort {
namespace {

using namespace std::chrono_literals;

TEST(Timers, IdleLockIsStrictlyAboveFiveMinutes) {
  FakeMonoClock c;
  Timers t(c);
  EXPECT_FALSE(t.housekeeping(true, false).lock);
  // At exactly 300 s the vault stays open, and one more nanosecond locks it.
  c.advance(300s);
  auto v = t.housekeeping(true, false);
  EXPECT_FALSE(v.lock);
  EXPECT_EQ(v.dueIn, Ticks(5s));
  c.advance(1ns);
  EXPECT_TRUE(t.housekeeping(true, false).lock);
}

TEST(Timers, TypingAndPressesCountAsActivity) {
  FakeMonoClock c;
  Timers t(c);
  t.housekeeping(true, false);
  // Ten minutes pass in all, twice the idle limit, but each input restarts the span, so no step
  // sees more than 60 s.
  for (int i = 0; i < 10; ++i) {
    c.advance(60s);
    t.input();  // a key press or a typed character
    EXPECT_FALSE(t.housekeeping(true, false).lock);
  }
  c.advance(301s);
  EXPECT_TRUE(t.housekeeping(true, false).lock);
}

TEST(Timers, AwayLocksAfterNinetySeconds) {
  FakeMonoClock c;
  Timers t(c);
  t.housekeeping(true, false);
  t.focus(false);
  c.advance(90s);
  t.input();  // input elsewhere does not matter while away
  EXPECT_FALSE(t.housekeeping(true, false).lock);
  // Now 91 s away. Had the input at 90 s restarted the span, this step would not lock.
  c.advance(1s);
  EXPECT_TRUE(t.housekeeping(true, false).lock);
  // Focus back in time keeps it unlocked.
  Timers u(c);
  u.housekeeping(true, false);
  u.focus(false);
  c.advance(60s);
  u.focus(true);
  // 120 s since the focus was lost, yet only 60 s of them away.
  c.advance(60s);
  EXPECT_FALSE(u.housekeeping(true, false).lock);
}

TEST(Timers, AFreshUnlockStartsAFreshSpan) {
  FakeMonoClock c;
  Timers t(c);
  t.housekeeping(false, true);
  c.advance(1000s);
  EXPECT_FALSE(t.housekeeping(true, false).lock);
}

TEST(Timers, DueTimesOfEachState) {
  FakeMonoClock c;
  Timers t(c);
  EXPECT_FALSE(t.housekeeping(false, false).dueIn.has_value());  // welcome: no frames
  EXPECT_EQ(t.housekeeping(false, true).dueIn, Ticks(30s));      // unlock screen
  EXPECT_EQ(t.housekeeping(true, false).dueIn, Ticks(5s));       // unlocked
  t.copied();
  c.advance(28s);
  EXPECT_EQ(t.housekeeping(false, false).dueIn, Ticks(2s));
  // The full 30 s since the copy: the clear comes at the limit itself, not just past it as the
  // locks do.
  c.advance(2s);
  auto v = t.housekeeping(false, false);
  EXPECT_TRUE(v.clearClipboard);
  EXPECT_FALSE(v.dueIn.has_value());
  EXPECT_FALSE(t.housekeeping(false, false).clearClipboard);  // once
}

TEST(Settings, BytesModesAndBadFiles) {
  auto dir = base::MakeTempDir("qf-settings");
  ASSERT_TRUE(dir.ok());
  std::string data = base::JoinPath(*dir, "QuillFort");
  EXPECT_FALSE(loadSettings(data).Light);  // no file: dark, and nothing written
  EXPECT_FALSE(base::FileExists(settingsPath(data)));
  ASSERT_TRUE(saveSettings(data, {true}).ok());
  EXPECT_EQ(*base::ReadFile(settingsPath(data)), "{\"light\":true}");
  struct stat st {};
  ASSERT_EQ(::stat(settingsPath(data).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(loadSettings(data).Light);
  // False is stored by leaving the key out.
  ASSERT_TRUE(saveSettings(data, {false}).ok());
  EXPECT_EQ(*base::ReadFile(settingsPath(data)), "{}");
  // Only a JSON boolean counts: 1 and "yes" are not converted, and unreadable content gives the
  // default.
  for (const char* bad : {"not json", "{\"light\":\"yes\"}", "[true]", "{\"light\":1}", ""}) {
    ASSERT_TRUE(base::WriteFile(settingsPath(data), bad, 0600).ok());
    EXPECT_FALSE(loadSettings(data).Light) << bad;
  }
  ASSERT_TRUE(base::WriteFile(settingsPath(data), "{\"other\":3,\"light\":true}", 0644).ok());
  EXPECT_TRUE(loadSettings(data).Light);
  ASSERT_TRUE(saveSettings(data, {true}).ok());  // the next flip rewrites it, mode 0600
  ASSERT_EQ(::stat(settingsPath(data).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The unknown key was ignored on loading and is gone after the save.
  EXPECT_EQ(*base::ReadFile(settingsPath(data)), "{\"light\":true}");
  base::RemoveAll(*dir);
}

}  // namespace
}  // namespace quillfort
