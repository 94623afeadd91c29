// The screens' actions over the application object, without a window.
#include <gtest/gtest.h>

#include "app.h"
#include "app_testing_test.h"
#include "base/files.h"
#include "base/net.h"
#include "vault/mem_backend_test.h"

namespace quillfort {
namespace {

using namespace std::chrono_literals;

using testing::FreePort;
using testing::Home;
using testing::WaitIdle;
Seams TestSeams() { return testing::FastSeams(); }

// An App whose vault lives in memory, unlocked with a known password.
struct MemApp {
  Home h;
  std::shared_ptr<vault::testing::MemBackend> mem = std::make_shared<vault::testing::MemBackend>();
  App a{TestSeams(), h.dir};
  MemApp() {
    a.v = vault::Vault::New(mem, "studio", a.seams.vaultOpts);
    EXPECT_TRUE(a.v->Create("correct horse battery").ok());
    a.scr = scrList;
  }
};

TEST(Actions, SaveWhoseReReadFailedKeepsTheStoredLogin) {
  MemApp m;
  App& a = m.a;
  a.openEntry("");
  a.fTitle.setText("   ");
  a.save();  // stores nothing: the form stays
  EXPECT_EQ(a.scr, scrEntry);
  EXPECT_EQ(a.err, "give the entry a title");
  EXPECT_TRUE(a.editing.ID.empty());

  a.fTitle.setText(" Bank ");
  a.fPass.setText(" pw ");
  m.mem->after_put = [&] { m.mem->heads_error = base::Error("the disk went away"); };
  a.save();
  EXPECT_EQ(a.scr, scrList);
  EXPECT_EQ(a.flash, "Saved.");
  EXPECT_EQ(a.err, "the disk went away");
  ASSERT_FALSE(a.editing.ID.empty());
  const std::string id = a.editing.ID;

  // Saving the same form again writes a new version of the same login, not a second login.
  m.mem->after_put = nullptr;
  m.mem->heads_error = base::Status();
  a.scr = scrEntry;
  a.fPass.setText("pw2");
  a.save();
  EXPECT_EQ(a.err, "");
  ASSERT_EQ(a.rows.size(), 1u);
  EXPECT_EQ(a.rows[0].ID, id);
  EXPECT_EQ(a.v->Get(id)->Password, "pw2");
}

TEST(Actions, OpenReadsTheLoginByIdAndMasksIt) {
  MemApp m;
  App& a = m.a;
  vault::Entry e;
  e.Title = "Mail";
  e.Username = "ann";
  e.Password = "s3cret";
  e.URL = "https://mail.example";
  ASSERT_TRUE(a.v->Save(e).ok());
  a.reloadRows();
  ASSERT_EQ(a.rows.size(), 1u);
  EXPECT_EQ(screens::subtitle(a.rows[0]), "ann · mail.example");
  a.kit.reveal(a.fPass, true);
  a.err = "old";
  a.flash = "old";
  a.openEntry(a.rows[0].ID);
  EXPECT_EQ(a.fPass.text(), "s3cret");
  EXPECT_FALSE(a.kit.secrets[&a.fPass].shown);
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.flash, "");
  EXPECT_EQ(a.scr, scrEntry);
}

TEST(Actions, ChangePassword) {
  MemApp m;
  App& a = m.a;
  a.scr = scrChangePw;
  // Read as typed: a trailing blank makes them differ; checked before any job.
  a.oldPw.setText("correct horse battery");
  a.newPw.setText("a new long password");
  a.newPwRe.setText("a new long password ");
  a.changePassword();
  EXPECT_EQ(a.err, "the two passwords are not the same");
  EXPECT_EQ(a.busy, "");

  a.oldPw.setText("wrong horse battery");
  a.newPwRe.setText("a new long password");
  a.changePassword();
  WaitIdle(a);
  EXPECT_EQ(a.err, "that master password does not open this vault");
  EXPECT_EQ(a.scr, scrChangePw);
  EXPECT_EQ(a.oldPw.text(), "wrong horse battery");

  a.oldPw.setText("correct horse battery");
  const int puts = m.mem->puts;
  a.changePassword();
  EXPECT_EQ(a.busy, "Changing the master password…");
  a.changePassword();  // a second press while the job runs is ignored
  WaitIdle(a);
  EXPECT_EQ(m.mem->puts, puts + 1);
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.scr, scrDevices);
  EXPECT_EQ(a.flash, "Master password changed. Your other devices use the new one after their next sync.");
  EXPECT_EQ(a.oldPw.text() + a.newPw.text() + a.newPwRe.text(), "");

  // Locked while the job ran: the unlock screen with the job's flash, not the devices screen.
  a.scr = scrChangePw;
  a.oldPw.setText("a new long password");
  a.newPw.setText("a third long password");
  a.newPwRe.setText("a third long password");
  a.changePassword();
  a.lock();
  WaitIdle(a);
  EXPECT_EQ(a.scr, scrLocked);
  EXPECT_EQ(a.flash, "Master password changed. Your other devices use the new one after their next sync.");
  EXPECT_TRUE(a.v->Unlock("a third long password").ok());
}

TEST(Actions, UnlockPressedTwiceRunsOneJob) {
  MemApp m;
  App& a = m.a;
  a.lock();
  ASSERT_EQ(a.scr, scrLocked);
  a.unlockPw.setText("correct horse battery");
  a.unlock();
  a.unlockPw.setText("correct horse battery");
  a.unlock();  // ignored: it would unlock again after a lock that follows the first
  WaitIdle(a);
  EXPECT_EQ(a.scr, scrList);
  a.lock();
  for (int i = 0; i < 5; ++i) a.DrainWait(20ms);
  EXPECT_EQ(a.scr, scrLocked);
  EXPECT_FALSE(a.v->Unlocked());
}

TEST(Actions, RetryWithTheNodeOpenRoutesAndInviteRowMovesOnlyWithItsLink) {
  Home h;
  App a(TestSeams(), h.dir);
  a.masterNew.setText("correct horse battery");
  a.masterRe.setText("correct horse battery");
  a.createVault();
  WaitIdle(a);
  ASSERT_EQ(a.scr, scrList);
  node::Node* n = a.node.get();

  a.inviteAddrs = {"127.0.0.1", "127.0.0.2"};
  a.inviteAt = 0;
  ASSERT_TRUE(a.makeInvite());
  const std::string first = a.inviteLink.text();
  a.nextInviteAddress();
  EXPECT_EQ(a.inviteAt, 1u);
  EXPECT_NE(a.inviteLink.text(), first);
  const std::string second = a.inviteLink.text();
  a.v->Lock();  // no link can be made now: row and link stay together
  a.nextInviteAddress();
  EXPECT_EQ(a.inviteAt, 1u);
  EXPECT_EQ(a.inviteLink.text(), second);

  // A failure shown with the node open re-reads the headers instead of opening a second node.
  a.fail(base::Error("reading the vault header: busy"));
  a.retry();
  EXPECT_EQ(a.busy, "");
  EXPECT_EQ(a.err, "");
  EXPECT_EQ(a.node.get(), n);
  EXPECT_EQ(a.scr, scrLocked);
}

}  // namespace
}  // namespace quillfort
