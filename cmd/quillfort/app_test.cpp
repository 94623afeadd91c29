#include "app.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app_testing_test.h"
#include "base/files.h"
#include "base/net.h"
#include "harden.h"
#include "repo/repo.h"

namespace quillfort {
namespace {

using namespace std::chrono_literals;

using testing::FreePort;
using testing::Home;
using testing::WaitIdle;
Seams TestSeams() { return testing::FastSeams(); }

TEST(App, FirstStartCreateReopenUnlockAndSyncReport) {
  Home h;
  {
    App a(TestSeams(), h.dir);
    EXPECT_EQ(a.scr, scrWelcome);
    struct stat st {};
    ASSERT_EQ(::stat(h.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(base::FileExists(base::JoinPath(h.dir, "library")));

    // Refusals before any job.
    a.masterNew.setText("correct horse battery");
    a.masterRe.setText("correct horse battery ");
    a.createVault();
    EXPECT_EQ(a.err, "the two passwords are not the same");
    a.masterNew.setText("nine char");
    a.masterRe.setText("nine char");
    a.createVault();
    EXPECT_EQ(a.err, "use at least 10 characters for the master password; a few plain words is easiest");

    a.masterNew.setText("correct horse battery");
    a.masterRe.setText("correct horse battery");
    a.createVault();
    EXPECT_EQ(a.busy, "Making your vault…");
    a.createVault();  // ignored while the first job runs
    WaitIdle(a);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.scr, scrList);
    EXPECT_EQ(a.flash, "Vault created. Add your first login with “New”.");
    EXPECT_EQ(a.masterNew.text(), "");
    ASSERT_TRUE(a.node);
    EXPECT_EQ(a.node->Library().rfind("quillfort-", 0), 0u);
    EXPECT_EQ(a.node->Library().size(), 10u + 32u);

    a.openEntry("");
    a.fTitle.setText("  Bank ");
    a.fUser.setText("me");
    a.fPass.setText(" secret ");
    a.save();
    EXPECT_EQ(a.flash, "Saved.");
    ASSERT_EQ(a.rows.size(), 1u);
    EXPECT_EQ(a.rows[0].Title, "Bank");
    EXPECT_EQ(a.v->Get(a.rows[0].ID)->Password, " secret ");
    a.shutdown();
    EXPECT_FALSE(a.node);
  }

  App b(TestSeams(), h.dir);
  EXPECT_EQ(b.scr, scrStarting);
  EXPECT_EQ(b.busy, "Opening the vault…");
  WaitIdle(b);
  EXPECT_EQ(b.scr, scrLocked);

  b.unlockPw.setText("wrong password here");
  b.unlock();
  WaitIdle(b);
  EXPECT_EQ(b.scr, scrLocked);
  EXPECT_FALSE(b.err.empty());

  b.unlockPw.setText("correct horse battery");
  b.unlock();
  WaitIdle(b);
  EXPECT_EQ(b.scr, scrList);
  EXPECT_EQ(b.unlockPw.text(), "");
  ASSERT_EQ(b.rows.size(), 1u);

  b.syncNow();
  auto until = std::chrono::steady_clock::now() + 30s;
  while (b.syncAsked && std::chrono::steady_clock::now() < until) b.DrainWait(20ms);
  EXPECT_EQ(b.flash, "No other devices to sync with yet.");
  EXPECT_EQ(b.err, "");
}

// The data folder is the user's alone: directories 0700 and files 0600, the engine's library and
// what an earlier start left with wider modes included.
TEST(App, TheDataFolderIsTheUsersAlone) {
  Home h;
  ASSERT_TRUE(base::MakeDirs(base::JoinPath(h.dir, "cache"), 0755).ok());
  ASSERT_TRUE(base::WriteFile(base::JoinPath(h.dir, "settings.json"), "{}", 0644).ok());
  ASSERT_EQ(::chmod(h.dir.c_str(), 0755), 0);
  {
    App a(TestSeams(), h.dir);
    testing::CreateVault(a);
    a.openEntry("");
    a.fTitle.setText("Bank");
    a.fPass.setText("secret");
    a.save();
    ASSERT_EQ(a.flash, "Saved.");
    a.shutdown();
  }
  int dirs = 0, files = 0;
  auto check = [&](const std::string& p) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    if (S_ISDIR(st.st_mode)) {
      ++dirs;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    } else if (S_ISREG(st.st_mode)) {
      ++files;
      EXPECT_EQ(st.st_mode & 0077, 0u) << p;
      EXPECT_EQ(st.st_mode & 0600, 0600u) << p;
    }
  };
  check(h.dir);
  for (const auto& e : std::filesystem::recursive_directory_iterator(h.dir)) check(e.path());
  EXPECT_GT(dirs, 3);
  EXPECT_GT(files, 3);
}

TEST(App, AStartWithALibraryRoutesByWhatItHolds) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dataDir)> prepare;
    screen want;
  } cases[] = {
      {"a library without a vault waits for one",
       [](const std::string& dataDir) {
         node::Config c;
         c.Dir = node::Dir(dataDir);
         c.Device = "alpha";
         c.Port = FreePort();
         auto n = node::Node::Start(c);
         ASSERT_TRUE(n.ok()) << n.status().message();
         (*n)->Stop();
       },
       scrWaiting},
      {"a library that cannot be opened fails",
       [](const std::string& dataDir) {
         ASSERT_TRUE(base::MakeDirs(node::Dir(dataDir), 0700).ok());
         ASSERT_TRUE(base::WriteFile(base::JoinPath(node::Dir(dataDir), ".vexil"), "not a directory").ok());
       },
       scrFailed},
  };
  for (const Case& c : cases) {
    Home h;
    ASSERT_TRUE(base::MakeDirs(h.dir, 0700).ok());
    c.prepare(h.dir);
    App a(TestSeams(), h.dir);
    EXPECT_EQ(a.scr, scrStarting) << c.name;
    WaitIdle(a);
    EXPECT_EQ(a.scr, c.want) << c.name;
    EXPECT_EQ(a.busy, "") << c.name;
    if (c.want == scrFailed) {
      EXPECT_FALSE(a.err.empty()) << c.name;
    }
  }
}

TEST(App, LockEmptiesTheTenEditorsAndHidesSecrets) {
  Home h;
  App a(TestSeams(), h.dir);
  a.scr = scrList;
  for (Editor* e : a.editors()) e->setText("text of " + std::to_string(reinterpret_cast<uintptr_t>(e)));
  for (Editor* e : a.editors()) a.kit.reveal(*e, true);
  std::vector<Editor*> keep = {&a.deviceName, &a.masterNew, &a.masterRe, &a.joinLink};
  std::vector<std::string> kept;
  for (Editor* e : keep) kept.push_back(e->text());
  a.lock();
  for (Editor* e : a.lockedEditors()) EXPECT_EQ(e->text(), "");
  EXPECT_EQ(a.lockedEditors().size(), 10u);
  EXPECT_EQ(a.inviteLink.text(), "");
  for (size_t i = 0; i < keep.size(); ++i) EXPECT_EQ(keep[i]->text(), kept[i]);
  for (Editor* e : a.editors()) {
    if (a.kit.secrets.count(e)) {
      EXPECT_FALSE(a.kit.secrets[e].shown);
      EXPECT_EQ(e->mask, 0x2022u);
    }
  }
  EXPECT_EQ(a.scr, scrLocked);

  // Screens where there is nothing to lock stay.
  for (screen s : {scrStarting, scrWelcome, scrFailed}) {
    a.scr = s;
    a.lock();
    EXPECT_EQ(a.scr, s);
  }
}

TEST(App, ShutdownWithAFullQueueAndBlockedSendersLeavesNoThread) {
  Home h;
  App a(TestSeams(), h.dir);
  a.masterNew.setText("correct horse battery");
  a.masterRe.setText("correct horse battery");
  a.createVault();
  WaitIdle(a);
  ASSERT_TRUE(a.node);

  // Nobody drains: 16 posts fill the queue, the next senders wait.
  std::atomic<int> returned{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < 20; ++i) {
    senders.emplace_back([&a, &returned] {
      a.post([] {});
      ++returned;
    });
  }
  auto until = std::chrono::steady_clock::now() + 10s;
  while (a.results.Pending() < 16 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(a.results.Pending(), 16u);
  // The sync thread's report waits as well.
  a.node->Kick();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.results.Pending(), 16u);
  EXPECT_LE(returned.load(), 16);
  // The window thread itself never waits.
  a.post([] {});

  auto t0 = std::chrono::steady_clock::now();
  a.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  for (auto& t : senders) t.join();
  EXPECT_EQ(returned.load(), 20);
  EXPECT_FALSE(a.node);
  a.post([] {});  // dropped
  EXPECT_EQ(a.results.Pending(), 0u);
}

// Another device's change arrives while a login is open on this one. An unedited form follows it;
// an edited form keeps the user's edits, and Save puts them over the newer version, keeping what the
// user did not touch, and says so.
TEST(App, AnOpenFormFollowsANewerVersionAndSaveKeepsTheOtherDevicesChange) {
  Home h;
  App a(TestSeams(), h.dir);
  testing::CreateVault(a);
  const std::string id = testing::AddLogin(a, "Mail", "https://mail.example", "ann", "old pass");
  a.reloadRows();
  // The other device: a vault of its own name over the same library, as when its versions have
  // arrived by sync.
  auto tablet = vault::Vault::New(std::shared_ptr<vault::Backend>(a.node.get(), [](vault::Backend*) {}), "tablet",
                                  a.seams.vaultOpts);
  ASSERT_TRUE(tablet->Unlock(testing::kMaster).ok());
  auto onTablet = [&](const std::function<void(vault::Entry&)>& edit) {
    ASSERT_TRUE(tablet->Refresh().ok());
    auto e = tablet->Get(id);
    ASSERT_TRUE(e.has_value());
    edit(*e);
    ASSERT_TRUE(tablet->Save(*e).ok());
  };
  auto stored = [&] {
    EXPECT_TRUE(tablet->Refresh().ok());
    return *tablet->Get(id);
  };

  // Unedited: the sync pass that brings the newer version shows it.
  a.openEntry(id);
  onTablet([](vault::Entry& e) { e.Password = "tablet pass"; });
  a.synced();
  EXPECT_EQ(a.scr, scrEntry);
  EXPECT_EQ(a.fPass.text(), "tablet pass");
  EXPECT_EQ(a.fTitle.text(), "Mail");
  EXPECT_EQ(a.editing.Device, "tablet");

  // Edited: the form keeps the edits; Save writes them over the newest version.
  a.fTitle.setText("Mail at work ");
  a.fUser.setText("bob");
  onTablet([](vault::Entry& e) {
    e.Password = "second tablet pass";
    e.Username = "carol";
    e.Notes = "pin 1234";
  });
  a.synced();
  EXPECT_EQ(a.fTitle.text(), "Mail at work ");
  EXPECT_EQ(a.fPass.text(), "tablet pass");
  a.save();
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.scr, scrList);
  EXPECT_EQ(a.flash,
            "Saved. This login had changed on tablet since you opened it; your edits are saved on top of that change.");
  vault::Entry got = stored();
  EXPECT_EQ(got.Title, "Mail at work");
  EXPECT_EQ(got.Username, "bob");  // edited on both: this save's edit is the later one
  EXPECT_EQ(got.Password, "second tablet pass");
  EXPECT_EQ(got.Notes, "pin 1234");
  EXPECT_EQ(got.URL, "https://mail.example");
  EXPECT_EQ(got.Device, a.node->DeviceName());

  // A version that reached the library after the last pass's re-read counts as well.
  a.openEntry(id);
  onTablet([](vault::Entry& e) { e.Password = "third tablet pass"; });
  a.fURL.setText("https://mail.example.org");
  a.save();
  got = stored();
  EXPECT_EQ(got.Password, "third tablet pass");
  EXPECT_EQ(got.URL, "https://mail.example.org");
  EXPECT_EQ(got.Title, "Mail at work");

  // Nothing newer: a plain save.
  a.openEntry(id);
  a.fNotes.setText("pin 9876");
  a.save();
  EXPECT_EQ(a.flash, "Saved.");
  EXPECT_EQ(stored().Notes, "pin 9876");
  EXPECT_EQ(stored().Password, "third tablet pass");

  // The other device's version is listed here but its bytes have not come yet: Save waits for
  // them instead of going over the version the form opened.
  a.openEntry(id);
  a.fTitle.setText("Mail (home)");
  onTablet([](vault::Entry& e) { e.Username = "dave"; });
  auto heads = a.node->Heads(vault::kEntryPrefix);
  ASSERT_TRUE(heads.ok());
  ASSERT_EQ(heads->size(), 1u);
  const std::string blob = a.node->Repo().BlobPath(heads->front().Hash);
  ASSERT_EQ(::rename(blob.c_str(), (blob + ".away").c_str()), 0);
  a.save();
  EXPECT_EQ(a.scr, scrEntry);
  EXPECT_EQ(a.err, "This login was just changed on another device and is still arriving. Save again in a moment.");
  EXPECT_EQ(a.fTitle.text(), "Mail (home)");
  // The bytes come; the held save goes over the newest version.
  ASSERT_EQ(::rename((blob + ".away").c_str(), blob.c_str()), 0);
  a.save();
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.scr, scrList);
  got = stored();
  EXPECT_EQ(got.Title, "Mail (home)");
  EXPECT_EQ(got.Username, "dave");

  // Bytes that a fetch could not bring (the other device cannot be reached): Save keeps waiting
  // after that pass too, and says that the change has still not come; it goes once they are here,
  // over the other device's change.
  a.openEntry(id);
  a.fNotes.setText("pin 1111");
  onTablet([](vault::Entry& e) { e.URL = "https://mail.example.net"; });
  heads = a.node->Heads(vault::kEntryPrefix);
  ASSERT_TRUE(heads.ok());
  const std::string gone = a.node->Repo().BlobPath(heads->front().Hash);
  ASSERT_EQ(::rename(gone.c_str(), (gone + ".away").c_str()), 0);
  a.save();
  EXPECT_EQ(a.scr, scrEntry);
  const int held = a.heldForArrival;
  EXPECT_GE(held, 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (a.node->Passes() <= held && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  a.save();
  EXPECT_EQ(a.scr, scrEntry);
  EXPECT_EQ(a.err,
            "This login was changed on another device and that change has still not reached this one (is the other "
            "device on and online?). Your edits stay here: Save again once it has arrived.");
  heads = a.node->Heads(vault::kEntryPrefix);  // nothing written over the missing version
  ASSERT_TRUE(heads.ok());
  ASSERT_EQ(heads->size(), 1u);
  EXPECT_EQ(a.node->Repo().BlobPath(heads->front().Hash), gone);
  ASSERT_EQ(::rename((gone + ".away").c_str(), gone.c_str()), 0);
  a.save();
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.scr, scrList);
  EXPECT_EQ(a.editing.Notes, "pin 1111");
  got = stored();
  EXPECT_EQ(got.Notes, "pin 1111");
  EXPECT_EQ(got.URL, "https://mail.example.net");
  tablet.reset();
  a.shutdown();
}

TEST(App, LinksOnlyWhileUnlocked) {
  Home h;
  App a(TestSeams(), h.dir);
  a.masterNew.setText("correct horse battery");
  a.masterRe.setText("correct horse battery");
  a.createVault();
  WaitIdle(a);
  a.inviteAddrs = {"192.168.77.1"};
  a.inviteAt = 0;
  ASSERT_TRUE(a.makeInvite()) << a.err;
  EXPECT_EQ(a.inviteLink.text().rfind("vexil://192.168.77.1:", 0), 0u);
  a.lock();
  EXPECT_FALSE(a.makeInvite());
  EXPECT_EQ(a.inviteLink.text(), "");
  a.sendToOffer("quillfort-pair:?a=192.168.77.2&k=AAAA&p=27931");
  EXPECT_EQ(a.busy, "");
}

// Locking (by hand, or the frame's idle and away locks, which call the same lock) clears a password
// this program put on the clipboard while the clipboard still holds it, as the 30 s clear does.
TEST(App, LockClearsAPasswordItPutOnTheClipboard) {
  struct Clip {
    std::string text;
    bool ours = false;
    int writes = 0;
  };
  struct Case {
    const char* what;
    bool secret;        // a password was copied (else a username)
    bool replaced;      // another program put something on the clipboard since
    bool clearedFirst;  // the 30 s clear came before the lock
    std::string after;  // the clipboard after the lock
    int writes;         // our writes in all
  } cases[] = {
      {"a copied password", true, false, false, "", 2},
      {"another program's copy made since", true, true, false, "theirs", 1},
      {"a copied username", false, false, false, "ann", 1},
      {"a password the 30 s clear took already", true, false, true, "", 2},
  };
  for (const Case& c : cases) {
    Home h;
    auto clip = std::make_shared<Clip>();
    Seams s = TestSeams();
    s.setClipboard = [clip](const std::string& t) {
      clip->text = t;
      clip->ours = true;
      ++clip->writes;
    };
    s.ownsClipboard = [clip] { return clip->ours; };
    App a(std::move(s), h.dir);
    testing::CreateVault(a);
    a.setClipboard(c.secret ? "hunter2 pass" : "ann", c.secret);
    if (c.replaced) {
      clip->text = "theirs";
      clip->ours = false;
    }
    if (c.clearedFirst) {
      EXPECT_TRUE(a.clearSecretClipboard()) << c.what;
    }
    a.lock();
    EXPECT_EQ(a.scr, scrLocked) << c.what;
    EXPECT_EQ(clip->text, c.after) << c.what;
    EXPECT_EQ(clip->writes, c.writes) << c.what;
    EXPECT_FALSE(a.clearSecretClipboard()) << c.what << ": nothing of ours is pending after the lock";
  }
}

// The program is not dumpable and has no core limit from its first step; the memory that holds
// decrypted logins is left out of any dump the system still writes.
TEST(Harden, NotDumpableNoCoreAndHeapOutOfDumps) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int bad = 0;
    Harden();
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) bad |= 2;
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) bad |= 4;
    // A login's password on the heap: its mapping is marked "dd" (do not dump).
    std::string* pw = new std::string(200, 'p');
    KeepOutOfDumps();
    const auto at = reinterpret_cast<uintptr_t>(pw->data());
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false, found = false;
    while (std::getline(smaps, line)) {
      unsigned long lo = 0, hi = 0;
      if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
        inside = at >= lo && at < hi;
      } else if (inside && line.rfind("VmFlags:", 0) == 0) {
        found = true;
        if (line.find(" dd") == std::string::npos) bad |= 8;
      }
    }
    if (!found) bad |= 16;
    delete pw;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2 still dumpable, 4 core limit, 8 heap dumped, 16 no mapping";
}

}  // namespace
}  // namespace quillfort
