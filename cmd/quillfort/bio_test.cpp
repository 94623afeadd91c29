/*
 * Drives fingerprint unlock through an App and a scripted in-memory key store: switching it on
 * writes the sealed vault key to biometric.bin, switching it off deletes the file, and unlocking
 * opens the sealed bytes and gives the key to the vault. The fixture puts the store into the Seams
 * before building the App and keeps its own pointer, so a test can change the store's answers
 * later and count calls. Sealing and opening end in a later completion, so tests call WaitIdle
 * before checking results.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app.h"
#include "app_testing_test.h"
#include "bridge_app.h"

namespace quillfort {
namespace {

using namespace std::chrono_literals;
using testing::AddLogin;
using testing::CreateVault;
using testing::FastSeams;
using testing::Home;
using testing::WaitIdle;

// A key store that seals by prefixing and opens to whatever it is told.
struct FakeStore : biometric::Store {
  bool Available() const override { return true; }
  base::Result<std::string> Seal(std::string_view key) override {
    // Counted before the scripted error is looked at, so a refused prompt still counts as a call.
    ++seals;
    if (!sealErr.ok()) return sealErr;
    return "sealed:" + std::string(key);
  }
  base::Result<std::string> Open(std::string_view sealed) override {
    ++opens;
    if (!openErr.ok()) return openErr;
    if (!openAs.empty()) return openAs;
    // Drops the seven characters of "sealed:", so "sealed:abc" opens to "abc". Shorter input would
    // make substr throw.
    return std::string(sealed.substr(7));
  }
  // A default Status is ok and means no scripted failure; assigning {} clears an earlier one.
  base::Status sealErr, openErr;
  std::string openAs;
  int seals = 0, opens = 0;
};

// The kit's switch: a value and a click that flips it.
struct FakeSwitch {
  bool on = false;
  bool click = false;
  // Uses up the click, so one click flips the value once and the next call returns false.
  bool changed() {
    if (!click) return false;
    click = false;
    on = !on;
    return true;
  }
};

class Bio : public ::testing::Test {
 protected:
  void SetUp() override {
    Seams s = FastSeams();
    // Has to be set before the App is built, because bioAvail is already expected to be true right
    // after construction.
    s.bioStore = store;
    a = std::make_unique<App>(s, h.dir);
    EXPECT_TRUE(a->bioAvail);
    EXPECT_FALSE(a->bioEnabled);
  }
  void TearDown() override { a->shutdown(); }
  std::string file() const { return base::JoinPath(h.dir, "biometric.bin"); }

  // Switches fingerprint unlock on through the devices screen's switch.
  void switchOn() {
    FakeSwitch sw;
    sw.click = true;
    a->bioSwitchUpdate(sw);
    EXPECT_FALSE(sw.on);  // off until the store confirmed
    WaitIdle(*a);
    // With no click pending, this pass only copies bioEnabled into the switch. That also covers a
    // refused seal, where the switch stays off.
    a->bioSwitchUpdate(sw);
    EXPECT_EQ(sw.on, a->bioEnabled);
  }
  // Locks and shows the locked screen, as after an automatic lock.
  void lockUp() {
    a->lock();
    a->scr = scrLocked;
  }

  // Members are destroyed in reverse order, so the App goes before the store and the directory it
  // works in.
  Home h;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::unique_ptr<App> a;
};

// Covers both refusals, no vault yet and a locked one. The empty busy text and the zero count show
// that no job or prompt was started.
TEST_F(Bio, SwitchingOnNeedsAnUnlockedVault) {
  a->enableBio();
  EXPECT_EQ(a->busy, "");
  EXPECT_EQ(store->seals, 0);
  CreateVault(*a);
  a->lock();
  a->enableBio();
  EXPECT_EQ(a->busy, "");
  EXPECT_EQ(store->seals, 0);
  EXPECT_FALSE(base::FileExists(file()));
}

TEST_F(Bio, SwitchOnAndOff) {
  CreateVault(*a);
  switchOn();
  EXPECT_TRUE(a->bioEnabled);
  EXPECT_EQ(a->flash, "Fingerprint unlock is on for this device.");
  EXPECT_EQ(a->err, "");
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the mode to compare: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*base::ReadFile(file()), "sealed:" + *a->v->Key());

  FakeSwitch sw;
  a->bioSwitchUpdate(sw);
  EXPECT_TRUE(sw.on);
  sw.click = true;
  a->bioSwitchUpdate(sw);
  EXPECT_FALSE(a->bioEnabled);
  EXPECT_FALSE(base::FileExists(file()));
  EXPECT_EQ(a->flash, "Fingerprint unlock is off.");
  // Already gone: the same notice.
  a->flash.clear();
  sw.on = false;
  a->bioSwitched(sw.on);
  EXPECT_EQ(a->flash, "Fingerprint unlock is off.");
}

// A cancelled prompt leaves no error and changes no state: a cancelled seal writes no file, and a
// cancelled open keeps the file and the locked screen, so the user can try again.
TEST_F(Bio, CancelledPromptsShowNothing) {
  CreateVault(*a);
  store->sealErr = biometric::ErrCancelled;
  switchOn();
  EXPECT_FALSE(a->bioEnabled);
  EXPECT_EQ(a->flash, "");
  EXPECT_EQ(a->err, "");
  EXPECT_FALSE(base::FileExists(file()));

  store->sealErr = {};
  switchOn();
  lockUp();
  store->openErr = biometric::ErrCancelled;
  a->unlockBio();
  WaitIdle(*a);
  EXPECT_EQ(a->err, "");
  EXPECT_EQ(a->scr, scrLocked);
  EXPECT_TRUE(base::FileExists(file()));
}

TEST_F(Bio, UnlocksWithTheSavedKey) {
  CreateVault(*a);
  // The vault needs a login to check the opened key against; without one the unlock ends in
  // ErrKeyUnchecked.
  AddLogin(*a, "Mail", "example.com");
  switchOn();
  lockUp();
  a->unlockPw.setText("half typed");
  a->unlockBio();
  EXPECT_EQ(a->busy, "Waiting for your fingerprint…");
  WaitIdle(*a);
  EXPECT_EQ(a->err, "");
  EXPECT_EQ(a->scr, scrList);
  EXPECT_TRUE(a->v->Unlocked());
  EXPECT_EQ(a->unlockPw.text(), "");
  ASSERT_EQ(a->rows.size(), 1u);
  EXPECT_TRUE(a->bioEnabled);
}

TEST_F(Bio, StaleKeysSwitchItOff) {
  CreateVault(*a);
  AddLogin(*a, "Mail", "example.com");
  switchOn();

  // The enrolled fingerprints changed.
  lockUp();
  store->openErr = biometric::ErrInvalidated;
  a->unlockBio();
  WaitIdle(*a);
  EXPECT_EQ(a->err, biometric::ErrInvalidated.message());
  EXPECT_FALSE(base::FileExists(file()));
  EXPECT_FALSE(a->bioEnabled);
  EXPECT_EQ(a->scr, scrLocked);

  // A key that opens none of the logins held here.
  store->openErr = {};
  // The first half removed the file and turned the setting off, so the vault must be unlocked by
  // password before sealing can run again.
  ASSERT_TRUE(a->v->Unlock(testing::kMaster).ok());
  switchOn();
  lockUp();
  // The store succeeds here but returns a different key, so the refusal comes after the store has
  // answered.
  store->openAs = std::string(32, 'k');
  a->unlockBio();
  WaitIdle(*a);
  EXPECT_EQ(a->err,
            "the saved fingerprint key does not open this vault; unlock with the master password "
            "and turn Fingerprint unlock on again");
  EXPECT_FALSE(base::FileExists(file()));
  EXPECT_FALSE(a->bioEnabled);
  EXPECT_FALSE(a->v->Unlocked());
}

TEST_F(Bio, AKeyNothingCanCheckIsKept) {
  CreateVault(*a);  // no login and no removed device: nothing here can check a key
  switchOn();
  lockUp();
  a->unlockBio();
  WaitIdle(*a);
  EXPECT_EQ(a->err, vault::ErrKeyUnchecked.message());
  EXPECT_TRUE(base::FileExists(file()));
  EXPECT_TRUE(a->bioEnabled);
}

TEST_F(Bio, MissingFileClearsTheSwitchSilently) {
  CreateVault(*a);
  switchOn();
  lockUp();
  // The setting is still on while its file is gone. unlockBio finds this out before prompting, so
  // the store is not opened.
  std::remove(file().c_str());
  a->unlockBio();
  EXPECT_EQ(a->busy, "");
  EXPECT_EQ(a->err, "");
  EXPECT_FALSE(a->bioEnabled);
  EXPECT_EQ(store->opens, 0);
}

TEST_F(Bio, BrowserUnlockOnlyFromTheIdleLockedScreen) {
  CreateVault(*a);
  AddLogin(*a, "Mail", "example.com");
  switchOn();
  bridgeApp b(*a);

  a->lock();
  a->scr = scrList;  // not the locked screen
  // Unlock returns ok whatever state the App is in, because the conditions are checked in the
  // posted closure that Drain runs.
  EXPECT_TRUE(b.Unlock().ok());
  a->Drain();
  EXPECT_EQ(store->opens, 0);

  a->scr = scrLocked;
  a->bioAvail = false;  // switched on but not available
  EXPECT_TRUE(b.Unlock().ok());
  a->Drain();
  EXPECT_EQ(store->opens, 0);

  a->bioAvail = true;
  EXPECT_TRUE(b.Unlock().ok());
  a->Drain();
  EXPECT_EQ(a->busy, "Waiting for your fingerprint…");
  WaitIdle(*a);
  EXPECT_EQ(store->opens, 1);
  EXPECT_TRUE(a->v->Unlocked());
}

// Uses the seams as FastSeams returns them, with no fake store added. A click still runs its
// course, but ends in an error with the switch back off and no file written.
TEST(BioPlatform, NotAvailableHere) {
  Home h;
  App a(FastSeams(), h.dir);
  EXPECT_FALSE(a.bioAvail);
  EXPECT_EQ(a.bioWhy, "not on this platform");
  CreateVault(a);
  FakeSwitch sw;
  sw.click = true;
  a.bioSwitchUpdate(sw);
  WaitIdle(a);
  a.bioSwitchUpdate(sw);
  EXPECT_EQ(a.err, "biometric unlock is not available here");
  EXPECT_FALSE(sw.on);
  EXPECT_FALSE(a.bioEnabled);
  EXPECT_FALSE(base::FileExists(base::JoinPath(h.dir, "biometric.bin")));
  a.shutdown();
}

}  // namespace
}  // namespace quillfort
