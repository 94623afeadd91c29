#include "vault/vault.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "vault/mem_backend_test.h"

namespace quillfort::vault {
namespace {

using namespace std::chrono_literals;
using testing::MemBackend;

}  // namespace

// Notices in failure messages.
void PrintTo(const Notice& n, std::ostream* os) {
  *os << "{kind " << n.kind << ", id " << n.ID << ", title " << n.Title << ", device " << n.Device << ", field "
      << n.Field << ", value " << n.Value << ", ahead " << n.Ahead << "}";
}

namespace {

const std::string kPw = "correct horse battery staple";

// A day, as far as a clock set to the wrong date is ahead.
constexpr std::chrono::milliseconds kDay = 24h;
const std::string kPw2 = "tulip anchor violin meadow";

// One simulated device: its storage, its clock and its vault. Headers are written at the lowest
// cost unlocking accepts so the tests stay fast.
struct Device {
  explicit Device(std::string name, base::WallTime start = base::WallTime(1'700'000'000s))
      : clock(start), store(std::make_shared<MemBackend>()) {
    Options o;
    o.clock = &clock;
    o.kdf_time = 1;
    o.kdf_memory_kib = 8192;
    o.kdf_threads = 1;
    opts = o;
    store->clock = &clock;
    vault = Vault::New(store, std::move(name), o);
  }
  // The current versions of the login document name stored here, opened with the vault's key
  // (the vault unlocked).
  std::vector<Entry> Current(const std::string& name) const {
    std::vector<Entry> out;
    for (const std::string& h : store->CurrentHashes(name)) {
      out.push_back(*DecodeEntry(*open(*vault->Key(), entryAAD(name), store->Bytes(h))));
    }
    return out;
  }
  base::FakeClock clock;
  Options opts;
  std::shared_ptr<MemBackend> store;
  std::shared_ptr<Vault> vault;
};

Entry login(std::string title, std::string password = "hunter2", std::string id = "") {
  Entry e;
  e.ID = std::move(id);
  e.Title = std::move(title);
  e.Username = "ana";
  e.Password = std::move(password);
  e.URL = "https://example.test";
  return e;
}

class VaultTest : public ::testing::Test {
 protected:
  // A has made the vault; B is paired and has everything A has.
  void SetUp() override {
    ASSERT_TRUE(a.vault->Create(kPw).ok());
    a.store->CopyTo(*b.store);
    ASSERT_TRUE(b.vault->Unlock(kPw).ok());
  }
  void syncBoth() {
    a.store->CopyTo(*b.store);
    b.store->CopyTo(*a.store);
  }

  Device a{"alpha"};
  Device b{"bravo", base::WallTime(1'700'000'000s + 5s)};
};

TEST(VaultLifecycle, CreateLockUnlock) {
  Device d("laptop");
  EXPECT_FALSE(d.vault->Exists().value());
  EXPECT_TRUE(d.vault->Unlock(kPw).Is(ErrNoVault));
  EXPECT_EQ(d.vault->Unlock(kPw).message(), "there is no vault on this device yet");

  // A refused password writes nothing.
  EXPECT_EQ(d.vault->Create("too short").message(),
            "use at least 10 characters for the master password; a few plain words is easiest");
  EXPECT_EQ(d.store->puts, 0);
  EXPECT_FALSE(d.vault->Unlocked());

  ASSERT_TRUE(d.vault->Create(kPw).ok());
  EXPECT_TRUE(d.vault->Unlocked());
  EXPECT_TRUE(d.vault->Exists().value());
  EXPECT_TRUE(d.vault->Entries().empty());
  EXPECT_EQ(d.vault->Create(kPw).message(), "this device already has a vault");

  Entry e = login("Mail");
  ASSERT_TRUE(d.vault->Save(e).ok());
  auto key = d.vault->Key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);

  d.vault->Lock();
  EXPECT_FALSE(d.vault->Unlocked());
  EXPECT_FALSE(d.vault->Key().has_value());
  EXPECT_TRUE(d.vault->Entries().empty());
  EXPECT_FALSE(d.vault->Get(e.ID).has_value());
  EXPECT_TRUE(d.vault->Refresh().Is(ErrLocked));
  Entry other = login("Other");
  EXPECT_EQ(d.vault->Save(other).message(), "the vault is locked");

  base::Status wrong = d.vault->Unlock("not the password at all");
  EXPECT_TRUE(wrong.Is(ErrWrongPassword));
  EXPECT_EQ(wrong.message(), "that master password does not open this vault");
  EXPECT_FALSE(d.vault->Unlocked());

  ASSERT_TRUE(d.vault->Unlock(kPw).ok());
  EXPECT_EQ(d.vault->Key(), key);
  ASSERT_EQ(d.vault->Entries().size(), 1u);
  EXPECT_EQ(d.vault->Get(e.ID)->Password, "hunter2");
}

TEST(VaultLifecycle, CreateIgnoresHeadersThatHaveNotArrived) {
  Device a("alpha"), b("bravo");
  ASSERT_TRUE(a.vault->Create(kPw).ok());
  a.store->CopyTo(*b.store, {a.store->CurrentHashes(kHeaderName)[0]});
  EXPECT_FALSE(b.vault->Exists().value());
  EXPECT_TRUE(b.vault->Create(kPw2).ok());
}

TEST(VaultLifecycle, StorageErrorsAreReturnedUnchanged) {
  Device d("laptop");
  ASSERT_TRUE(d.vault->Create(kPw).ok());
  const base::Status broken = base::Error("database is on fire");
  d.store->heads_error = broken;
  EXPECT_EQ(d.vault->Exists().status(), broken);
  EXPECT_EQ(d.vault->Refresh(), broken);
  d.vault->Lock();
  EXPECT_EQ(d.vault->Unlock(kPw), broken);
  d.store->heads_error = {};
  ASSERT_TRUE(d.vault->Unlock(kPw).ok());

  d.store->put_error = broken;
  Entry e = login("Mail");
  EXPECT_EQ(d.vault->Save(e), broken);
  EXPECT_TRUE(e.ID.empty());  // nothing was written, the caller's login is untouched
  d.store->put_error = {};

  // A refresh failure after a stored write is reported, but the login is stored and stamped.
  d.store->after_put = [&] { d.store->heads_error = broken; };
  EXPECT_EQ(d.vault->Save(e), broken);
  EXPECT_EQ(e.ID.size(), 32u);
  EXPECT_EQ(e.Device, "laptop");
  d.store->after_put = nullptr;
  d.store->heads_error = {};
  // Saved again in the same millisecond before any re-read: the map never held the first version,
  // yet the second one must still win over it.
  e.Password = "second";
  ASSERT_TRUE(d.vault->Save(e).ok());
  EXPECT_EQ(d.vault->Get(e.ID)->Password, "second");
  EXPECT_EQ(d.store->CurrentHashes(entryName(e.ID)).size(), 2u);
}

TEST_F(VaultTest, SaveStampsAndSupersedes) {
  Entry e = login("Mail");
  ASSERT_TRUE(a.vault->Save(e).ok());
  EXPECT_EQ(e.ID.size(), 32u);
  EXPECT_EQ(e.Device, "alpha");
  EXPECT_EQ(e.Modified, a.clock.UnixMillis());
  EXPECT_TRUE(a.store->last_replaces.empty());
  auto first = a.store->CurrentHashes(entryName(e.ID));
  ASSERT_EQ(first.size(), 1u);

  e.Password = "changed";
  a.clock.Advance(1s);
  ASSERT_TRUE(a.vault->Save(e).ok());
  EXPECT_EQ(a.store->last_replaces, first);
  EXPECT_EQ(a.store->CurrentHashes(entryName(e.ID)).size(), 1u);
  EXPECT_EQ(a.vault->Get(e.ID)->Password, "changed");

  // Same millisecond: still strictly later than the version it replaces.
  int64_t before = e.Modified;
  ASSERT_TRUE(a.vault->Save(e).ok());
  EXPECT_EQ(e.Modified, before + 1);
}

// A save over a version from a clock ahead of this one is stamped after it while the clock is
// within kFarAhead; one further ahead is wrong: it is told once, and the save keeps this device's
// own time (it replaces that version all the same).
TEST(VaultStamps, ASaveOverAVersionFromAFastClock) {
  struct Case {
    const char* what;
    std::chrono::milliseconds lead;  // how far B's clock is ahead of A's
    bool raised;                     // A's save is stamped after B's version
  } cases[] = {
      {"a few seconds", 5s, true},
      {"just within the bound", kFarAhead, true},
      {"just past the bound", kFarAhead + 1ms, false},
      {"an hour", 1h, false},
      {"a day", kDay, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device a{"alpha"};
    Device b{"bravo", base::WallTime(1'700'000'000s) + c.lead};
    ASSERT_TRUE(a.vault->Create(kPw).ok());
    a.store->CopyTo(*b.store);
    ASSERT_TRUE(b.vault->Unlock(kPw).ok());
    Entry e = login("Mail");
    ASSERT_TRUE(b.vault->Save(e).ok());
    const int64_t ahead = e.Modified;
    b.store->CopyTo(*a.store);
    ASSERT_TRUE(a.vault->Refresh().ok());
    std::vector<Notice> want;
    if (!c.raised) want.push_back(Notice{Notice::kClock, "", "", "bravo", "", "", c.lead.count()});
    EXPECT_EQ(a.vault->TakeNotices(), want);
    Entry mine = *a.vault->Get(e.ID);
    ASSERT_TRUE(a.vault->Save(mine).ok());
    EXPECT_EQ(mine.Modified, c.raised ? ahead + 1 : a.clock.UnixMillis());
    EXPECT_EQ(mine.Device, "alpha");
    EXPECT_EQ(a.store->CurrentHashes(entryName(e.ID)).size(), 1u);
    EXPECT_EQ(*a.vault->Get(e.ID), mine);
    if (c.raised) continue;
    // Told once: not again for B's next version, nor after a lock.
    ASSERT_TRUE(b.vault->Save(e).ok());
    b.store->CopyTo(*a.store);
    a.vault->Lock();
    ASSERT_TRUE(a.vault->Unlock(kPw).ok());
    EXPECT_TRUE(a.vault->TakeNotices().empty());
    // B is not told of its own clock.
    a.store->CopyTo(*b.store);
    ASSERT_TRUE(b.vault->Refresh().ok());
    EXPECT_TRUE(b.vault->TakeNotices().empty());
  }
}

// C's clock is a day ahead. A and B, whose clocks are right, are told so once, whichever of C's
// versions shows it. After C's change reached them, A and B change the same field apart: the later
// change is kept, whichever device's name is greater, on all three.
TEST(VaultStamps, SavesMadeApartAfterAVersionFromAFastClockKeepTheirOrder) {
  struct Case {
    const char* what;
    bool alphaLater;
  } cases[] = {
      {"alpha saves later", true},
      {"bravo saves later", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device a{"alpha"};
    Device b{"bravo"};
    Device fast{"charlie", base::WallTime(1'700'000'000s) + kDay};
    ASSERT_TRUE(a.vault->Create(kPw).ok());
    Entry e = login("Bank", "p0");
    ASSERT_TRUE(a.vault->Save(e).ok());
    a.store->CopyTo(*b.store);
    a.store->CopyTo(*fast.store);
    ASSERT_TRUE(b.vault->Unlock(kPw).ok());
    ASSERT_TRUE(fast.vault->Unlock(kPw).ok());
    std::vector<Device*> all{&a, &b, &fast};
    auto meet = [&] {
      for (Device* from : all) {
        for (Device* to : all) {
          if (from != to) from->store->CopyTo(*to->store);
        }
      }
      for (Device* d : all) ASSERT_TRUE(d->vault->Refresh().ok());
    };

    Entry ef = *fast.vault->Get(e.ID);
    ef.Password = "from charlie";
    ASSERT_TRUE(fast.vault->Save(ef).ok());
    meet();
    for (Device* d : {&a, &b}) {
      EXPECT_EQ(d->vault->TakeNotices(),
                (std::vector<Notice>{Notice{Notice::kClock, "", "", "charlie", "", "", kDay.count()}}))
          << d->vault->Device();
      EXPECT_EQ(d->vault->Get(e.ID)->Password, "from charlie");
    }
    EXPECT_TRUE(fast.vault->TakeNotices().empty());

    // Apart, the earlier of the two first; each save keeps its device's own time.
    Device& first = c.alphaLater ? b : a;
    Device& second = c.alphaLater ? a : b;
    for (Device* d : {&first, &second}) {
      d->clock.Advance(d == &first ? 10s : 20s);
      Entry x = *d->vault->Get(e.ID);
      x.Notes = "from " + d->vault->Device();
      ASSERT_TRUE(d->vault->Save(x).ok());
      EXPECT_EQ(x.Modified, d->clock.UnixMillis()) << d->vault->Device();
    }
    for (int round = 0; round < 2; ++round) meet();
    const std::string want = "from " + second.vault->Device();
    for (Device* d : all) {
      auto got = d->vault->Get(e.ID);
      ASSERT_TRUE(got.has_value()) << d->vault->Device();
      EXPECT_EQ(got->Notes, want) << d->vault->Device();
      EXPECT_EQ(got->Password, "from charlie") << d->vault->Device();
      EXPECT_EQ(*got, *a.vault->Get(e.ID)) << d->vault->Device();
    }
    // Nobody is told of the clock again, though C's next change is as far ahead.
    ef = *fast.vault->Get(e.ID);
    ef.Username = "cy";
    ASSERT_TRUE(fast.vault->Save(ef).ok());
    meet();
    for (Device* d : all) {
      for (const Notice& n : d->vault->TakeNotices()) EXPECT_NE(n.kind, Notice::kClock) << d->vault->Device();
    }
  }
}

// A removal made on a device whose clock is a day ahead, beside a change made on A: the login
// stays, and the version that keeps it is stamped after the removal. B, which sees only that
// version, is told of C's clock, not of A's.
TEST(VaultStamps, AStampCarriedOnByAMergeIsToldOfTheClockThatMadeIt) {
  Device a{"alpha"};
  Device b{"bravo"};
  Device fast{"charlie", base::WallTime(1'700'000'000s) + kDay};
  ASSERT_TRUE(a.vault->Create(kPw).ok());
  Entry e = login("Bank", "p0");
  ASSERT_TRUE(a.vault->Save(e).ok());
  a.store->CopyTo(*b.store);
  a.store->CopyTo(*fast.store);
  ASSERT_TRUE(b.vault->Unlock(kPw).ok());
  ASSERT_TRUE(fast.vault->Unlock(kPw).ok());
  ASSERT_TRUE(fast.vault->Delete(e.ID).ok());
  Entry ea = *a.vault->Get(e.ID);
  ea.Notes = "kept";
  ASSERT_TRUE(a.vault->Save(ea).ok());
  fast.store->CopyTo(*a.store);
  ASSERT_TRUE(a.vault->Refresh().ok());
  (void)a.vault->TakeNotices();
  const std::vector<Entry> kept = a.Current(entryName(e.ID));
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_EQ(kept[0].Device, "alpha");
  ASSERT_GT(kept[0].Modified, a.clock.UnixMillis() + kFarAhead.count());

  a.store->CopyTo(*b.store);
  ASSERT_TRUE(b.vault->Refresh().ok());
  EXPECT_EQ(b.vault->Get(e.ID)->Notes, "kept");
  const auto told = b.vault->TakeNotices();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].kind, Notice::kClock);
  EXPECT_EQ(told[0].Device, "charlie");
  EXPECT_GT(told[0].Ahead, (kDay - 1min).count());
}

// A save over several versions names first the one it is not stamped after: the storage supersedes
// the first version named in the same step as it adds the save, the others a step later, and a
// device that has only the first step meanwhile must not find that version beside the save, and
// later by its stamp.
TEST(VaultStamps, ASaveNamesAVersionFromAFastClockFirstAmongThoseItReplaces) {
  Device a{"alpha"};
  Device fast{"bravo", base::WallTime(1'700'000'000s) + kDay};
  ASSERT_TRUE(a.vault->Create(kPw).ok());
  Entry e = login("Bank", "p0");
  ASSERT_TRUE(a.vault->Save(e).ok());
  a.store->CopyTo(*fast.store);
  ASSERT_TRUE(fast.vault->Unlock(kPw).ok());
  // The same change on both (nothing to merge): A's version is listed first, then B's.
  for (Device* d : {&a, &fast}) {
    Entry x = *d->vault->Get(e.ID);
    x.Password = "p1";
    ASSERT_TRUE(d->vault->Save(x).ok());
  }
  const std::string mine = a.store->CurrentHashes(entryName(e.ID)).at(0);
  const std::string ahead = fast.store->CurrentHashes(entryName(e.ID)).at(0);
  fast.store->CopyTo(*a.store);
  ASSERT_TRUE(a.vault->Refresh().ok());
  ASSERT_EQ(a.store->CurrentHashes(entryName(e.ID)), (std::vector<std::string>{mine, ahead}));
  Entry next = *a.vault->Get(e.ID);
  next.Notes = "n";
  ASSERT_TRUE(a.vault->Save(next).ok());
  EXPECT_EQ(a.store->last_replaces, (std::vector<std::string>{ahead, mine}));
}

TEST_F(VaultTest, ConcurrentSavesLeaveTwoHeadsAndTheRightWinner) {
  Entry e = login("Mail", "v1");
  ASSERT_TRUE(a.vault->Save(e).ok());
  syncBoth();
  ASSERT_TRUE(b.vault->Refresh().ok());

  // Both devices edit the same login before they sync. B's clock is 5 s ahead, so its version is
  // the later one whichever device looks.
  Entry ea = *a.vault->Get(e.ID), eb = *b.vault->Get(e.ID);
  ea.Password = "from alpha";
  eb.Password = "from bravo";
  ASSERT_TRUE(a.vault->Save(ea).ok());
  ASSERT_TRUE(b.vault->Save(eb).ok());
  syncBoth();
  for (Device* d : {&a, &b}) {
    ASSERT_TRUE(d->vault->Refresh().ok());
    EXPECT_EQ(d->store->CurrentHashes(entryName(e.ID)).size(), 2u);
    EXPECT_EQ(d->vault->Get(e.ID)->Password, "from bravo");
    EXPECT_EQ(d->vault->Skipped(), 0);
  }

  // The next save supersedes both versions.
  Entry next = *a.vault->Get(e.ID);
  next.Password = "settled";
  ASSERT_TRUE(a.vault->Save(next).ok());
  EXPECT_EQ(a.store->last_replaces.size(), 2u);
  EXPECT_EQ(a.store->CurrentHashes(entryName(e.ID)).size(), 1u);
  EXPECT_GT(next.Modified, eb.Modified);
  a.store->CopyTo(*b.store);
  ASSERT_TRUE(b.vault->Refresh().ok());
  EXPECT_EQ(b.store->CurrentHashes(entryName(e.ID)).size(), 1u);
  EXPECT_EQ(b.vault->Get(e.ID)->Password, "settled");
}

// A vault large enough to be opened on several threads settles every login as a small one does:
// the later of two versions wins, and versions that do not open or do not match their name are
// skipped. The versions are sealed straight into the store (saving each would refresh each time).
TEST_F(VaultTest, ALargeVaultSettlesEveryLogin) {
  const std::string key = *a.vault->Key();
  const std::string otherKey(32, 'k');
  auto put = [&](const Entry& e, const std::string& name, const std::string& k) {
    auto sealed = seal(k, entryAAD(name), EncodeEntry(e));
    ASSERT_TRUE(sealed.ok());
    ASSERT_TRUE(a.store->Put(name, *sealed, {}).ok());
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 600; ++i) {
    Entry e = login("login " + std::to_string(i), "pw" + std::to_string(i), NewID());
    e.Modified = 1000 + i;
    e.Device = "alpha";
    put(e, entryName(e.ID), key);
    if (i % 20 == 0) {
      ids.push_back(e.ID);
      Entry later = e;
      later.Password = "later";
      later.Modified = e.Modified + 1;
      put(later, entryName(e.ID), key);
      Entry foreign = e;
      foreign.Password = "foreign key";
      foreign.Modified = e.Modified + 2;
      put(foreign, entryName(e.ID), otherKey);
      put(foreign, entryName(NewID()), key);  // an id that is not its name's
    }
  }
  ASSERT_TRUE(a.vault->Refresh().ok());
  const auto all = a.vault->Entries();
  ASSERT_EQ(all.size(), 600u);
  size_t later = 0;
  for (const Entry& e : all) later += e.Password == "later";
  EXPECT_EQ(later, ids.size());
  for (const std::string& id : ids) EXPECT_EQ(a.vault->Get(id)->Password, "later");
  EXPECT_EQ(a.vault->Get(all.front().ID)->Title, all.front().Title);
  EXPECT_EQ(a.vault->Skipped(), static_cast<int>(2 * ids.size()));
  // The next save supersedes the two versions that opened, not the one sealed with another key.
  Entry first = *a.vault->Get(ids.front());
  ASSERT_TRUE(a.vault->Save(first).ok());
  EXPECT_EQ(a.store->last_replaces.size(), 2u);
}

TEST_F(VaultTest, TiesGoToTheGreaterDeviceName) {
  // Versions sealed directly, so the stamps can be chosen.
  std::string key = *a.vault->Key();
  const std::string id = NewID();
  auto put = [&](int64_t modified, std::string device, std::string pw) {
    Entry e = login("Mail", std::move(pw), id);
    e.Modified = modified;
    e.Device = std::move(device);
    auto sealed = seal(key, entryAAD(entryName(id)), EncodeEntry(e));
    ASSERT_TRUE(a.store->Put(entryName(id), *sealed, {}).ok());
  };
  struct Case {
    const char* what;
    std::vector<std::tuple<int64_t, std::string, std::string>> versions;
    std::string winner;
  } cases[] = {
      {"later wins over name", {{1001, "aaa", "late"}, {1000, "zzz", "early"}}, "late"},
      {"later wins, listed second", {{1000, "zzz", "early"}, {1001, "aaa", "late"}}, "late"},
      {"tie: greater name", {{1000, "Zed", "upper"}, {1000, "alpha", "lower"}}, "lower"},
      {"tie: greater name, listed second", {{1000, "alpha", "lower"}, {1000, "Zed", "upper"}},
       "lower"},
      {"full tie keeps the earlier", {{1000, "same", "first"}, {1000, "same", "second"}}, "first"},
  };
  for (const auto& c : cases) {
    // Supersede what the previous case left.
    auto old = a.store->CurrentHashes(entryName(id));
    if (!old.empty()) {
      ASSERT_TRUE(a.store->Put("quillfort.entry.scratch", "x", old).ok());
    }
    for (const auto& [m, dev, pw] : c.versions) put(m, dev, pw);
    ASSERT_TRUE(a.vault->Refresh().ok());
    EXPECT_EQ(a.vault->Get(id)->Password, c.winner) << c.what;
  }
}

TEST_F(VaultTest, ALoginWhoseNewVersionIsOnItsWayKeepsShowingTheOneHeldHere) {
  Entry e = login("Mail", "v1");
  ASSERT_TRUE(a.vault->Save(e).ok());
  syncBoth();
  ASSERT_TRUE(b.vault->Refresh().ok());
  ASSERT_FALSE(b.vault->Arriving(e.ID));

  // A's new version supersedes the one B shows; its record reaches B before its bytes.
  Entry ea = *a.vault->Get(e.ID);
  ea.Password = "v2";
  ASSERT_TRUE(a.vault->Save(ea).ok());
  const std::string v2 = a.store->CurrentHashes(entryName(e.ID))[0];
  a.store->CopyTo(*b.store, {v2});
  ASSERT_TRUE(b.vault->Refresh().ok());
  ASSERT_EQ(b.store->CurrentHashes(entryName(e.ID)), std::vector<std::string>{v2});
  EXPECT_EQ(b.vault->Skipped(), 1);
  EXPECT_TRUE(b.vault->Arriving(e.ID));
  auto shown = b.vault->Get(e.ID);
  ASSERT_TRUE(shown.has_value()) << "the login vanished while its new version was on its way";
  EXPECT_EQ(shown->Password, "v1");
  ASSERT_TRUE(b.vault->Refresh().ok());
  ASSERT_TRUE(b.vault->Get(e.ID).has_value()) << "a second pass still shows it";

  // After a lock, and after a restart (a new vault over the same storage), the version held here
  // is still listed: it is the newest one this device can read.
  b.vault->Lock();
  ASSERT_TRUE(b.vault->Unlock(kPw).ok());
  auto restarted = Vault::New(b.store, "bravo", b.opts);
  ASSERT_TRUE(restarted->Unlock(kPw).ok());
  for (Vault* v : {b.vault.get(), restarted.get()}) {
    auto again = v->Get(e.ID);
    ASSERT_TRUE(again.has_value()) << "the login vanished after a lock or a restart";
    EXPECT_EQ(again->Password, "v1");
    EXPECT_TRUE(v->Arriving(e.ID));
    EXPECT_EQ(v->Skipped(), 1);
    ASSERT_EQ(v->Entries().size(), 1u);
  }
  restarted->Lock();

  // A save here goes over the version held here; when A's version arrives the two are merged from it.
  Entry eb = *b.vault->Get(e.ID);
  eb.Notes = "from bravo";
  ASSERT_TRUE(b.vault->Save(eb).ok());
  a.store->CopyTo(*b.store);
  ASSERT_TRUE(b.vault->Refresh().ok());
  EXPECT_FALSE(b.vault->Arriving(e.ID));
  EXPECT_EQ(b.vault->Skipped(), 0);
  EXPECT_EQ(b.vault->Get(e.ID)->Password, "v2");
  EXPECT_EQ(b.vault->Get(e.ID)->Notes, "from bravo");
}

// B stores a new version of a login; only its record reaches A before A removes B. That version can
// never arrive: A and C (paired a day later) go on with the newest version they hold, listed and
// savable. A, which held the login before the removal, is told once (also across a restart, given
// what it told); C, which never had the login otherwise, lost nothing and is not told. A save
// supersedes the version that never came.
TEST_F(VaultTest, AVersionOnlyARemovedDeviceHeldNeverHoldsTheLoginBack) {
  b.store->node_id = "B0B0B0";
  Entry e = login("Netflix", "v1");
  ASSERT_TRUE(a.vault->Save(e).ok());
  syncBoth();
  ASSERT_TRUE(b.vault->Refresh().ok());
  Entry eb = *b.vault->Get(e.ID);
  eb.Password = "bravo's last";
  ASSERT_TRUE(b.vault->Save(eb).ok());
  const std::string name = entryName(e.ID);
  const std::string gone = b.store->CurrentHashes(name)[0];
  b.store->CopyTo(*a.store, {gone});
  ASSERT_TRUE(a.vault->Refresh().ok());
  EXPECT_TRUE(a.vault->Arriving(e.ID)) << "before the removal it may still come";
  EXPECT_TRUE(a.vault->TakeNotices().empty());

  ASSERT_TRUE(a.vault->RemoveDevice("b0b0b0", "bravo-phone").ok());
  ASSERT_TRUE(a.vault->Refresh().ok());
  EXPECT_FALSE(a.vault->Arriving(e.ID));
  EXPECT_EQ(a.vault->Skipped(), 0);
  ASSERT_TRUE(a.vault->Get(e.ID).has_value());
  EXPECT_EQ(a.vault->Get(e.ID)->Password, "v1");
  const std::vector<Notice> once = {Notice{Notice::kLost, e.ID, "Netflix", "bravo-phone", "", ""}};
  EXPECT_EQ(a.vault->TakeNotices(), once);
  ASSERT_TRUE(a.vault->Refresh().ok());
  EXPECT_TRUE(a.vault->TakeNotices().empty()) << "told once";

  // A device paired a day later, and A after a restart, list it too.
  Device c{"charlie"};
  c.clock.Advance(24h);
  a.store->CopyTo(*c.store);
  ASSERT_TRUE(c.vault->Unlock(kPw).ok());
  auto restarted = Vault::New(a.store, "alpha", a.opts);
  restarted->SetTold(a.vault->Told());
  ASSERT_TRUE(restarted->Unlock(kPw).ok());
  for (Vault* v : {c.vault.get(), restarted.get()}) {
    ASSERT_TRUE(v->Get(e.ID).has_value()) << v->Device();
    EXPECT_EQ(v->Get(e.ID)->Password, "v1") << v->Device();
    EXPECT_FALSE(v->Arriving(e.ID)) << v->Device();
  }
  EXPECT_TRUE(c.vault->TakeNotices().empty()) << "paired after the removal: nothing was lost here";
  EXPECT_TRUE(restarted->TakeNotices().empty()) << "told once on this device, also across a restart";
  restarted->Lock();

  // C saves without waiting; A takes C's version, and nothing is told again.
  Entry ec = *c.vault->Get(e.ID);
  ec.Notes = "carried on";
  ASSERT_TRUE(c.vault->Save(ec).ok());
  c.store->CopyTo(*a.store);
  ASSERT_TRUE(a.vault->Refresh().ok());
  // C's clock is a day ahead of A's here (A stayed at the removal's day): what A may say of that is
  // another matter; of the login, nothing more is told.
  auto aboutLogins = [](std::vector<Notice> told) {
    std::erase_if(told, [](const Notice& n) { return n.kind == Notice::kClock; });
    return told;
  };
  for (Device* d : {&a, &c}) {
    EXPECT_EQ(d->vault->Get(e.ID)->Notes, "carried on") << d->vault->Device();
    EXPECT_EQ(d->vault->Skipped(), 0) << d->vault->Device();
    EXPECT_FALSE(d->vault->Arriving(e.ID)) << d->vault->Device();
    EXPECT_TRUE(aboutLogins(d->vault->TakeNotices()).empty()) << d->vault->Device();
  }
  // Nor after a restart of C, which carried on over it. A, which has not, would say it once more
  // to a vault that was not handed what it told; handed that, it does not.
  auto cAgain = Vault::New(c.store, "charlie", c.opts);
  ASSERT_TRUE(cAgain->Unlock(kPw).ok());
  EXPECT_TRUE(cAgain->TakeNotices().empty());
  cAgain->Lock();
  auto aAgain = Vault::New(a.store, "alpha", a.opts);
  ASSERT_TRUE(aAgain->Unlock(kPw).ok());
  EXPECT_EQ(aboutLogins(aAgain->TakeNotices()).size(), 1u);
  aAgain->Lock();
  auto aTold = Vault::New(a.store, "alpha", a.opts);
  aTold->SetTold(a.vault->Told());
  ASSERT_TRUE(aTold->Unlock(kPw).ok());
  EXPECT_TRUE(aboutLogins(aTold->TakeNotices()).empty());
  aTold->Lock();
}

TEST_F(VaultTest, AVersionNotArrivedIsNeitherSupersededNorLost) {
  Entry e = login("Mail", "v1");
  ASSERT_TRUE(a.vault->Save(e).ok());
  syncBoth();
  ASSERT_TRUE(b.vault->Refresh().ok());

  Entry ea = *a.vault->Get(e.ID), eb = *b.vault->Get(e.ID);
  ea.Password = "alpha's";
  a.clock.Advance(1h);  // A's version is the newest one
  ASSERT_TRUE(a.vault->Save(ea).ok());
  eb.Password = "bravo's";
  ASSERT_TRUE(b.vault->Save(eb).ok());
  const std::string alphas = a.store->CurrentHashes(entryName(e.ID))[0];

  // A's version reaches B as a record whose bytes have not arrived.
  a.store->CopyTo(*b.store, {alphas});
  ASSERT_TRUE(b.vault->Refresh().ok());
  EXPECT_EQ(b.vault->Skipped(), 1);
  EXPECT_EQ(b.vault->Get(e.ID)->Password, "bravo's");

  // B saves again: only its own version is superseded.
  Entry again = *b.vault->Get(e.ID);
  again.Notes = "edited again";
  ASSERT_TRUE(b.vault->Save(again).ok());
  auto heads = b.store->CurrentHashes(entryName(e.ID));
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(std::find(heads.begin(), heads.end(), alphas) != heads.end());
  EXPECT_EQ(b.vault->Skipped(), 1);

  // The bytes arrive: A's version competes and wins by its later time.
  a.store->CopyTo(*b.store);
  ASSERT_TRUE(b.vault->Refresh().ok());
  EXPECT_EQ(b.vault->Skipped(), 0);
  EXPECT_EQ(b.vault->Get(e.ID)->Password, "alpha's");
  EXPECT_EQ(b.vault->Get(e.ID)->Notes, "edited again") << "B's own later change is merged in, not lost";
  Entry last = *b.vault->Get(e.ID);
  ASSERT_TRUE(b.vault->Save(last).ok());
  EXPECT_EQ(b.store->CurrentHashes(entryName(e.ID)).size(), 1u);
}

TEST_F(VaultTest, UnreadableVersionsAreSkipped) {
  Entry e1 = login("One"), e2 = login("Two");
  ASSERT_TRUE(a.vault->Save(e1).ok());
  ASSERT_TRUE(a.vault->Save(e2).ok());
  std::string key = *a.vault->Key();
  // A seal that does not open, bytes under another login's name, and a mismatched id.
  std::string h1 = a.store->CurrentHashes(entryName(e1.ID))[0];
  std::string bytes1 = a.store->Bytes(h1);
  ASSERT_TRUE(a.store->Put(entryName(NewID()), bytes1, {}).ok());
  std::string garbage = bytes1;
  garbage[30] ^= 1;
  ASSERT_TRUE(a.store->Put(entryName(e1.ID), garbage, {}).ok());
  Entry liar = login("Liar", "x", NewID());
  auto sealed = seal(key, entryAAD(entryName(e2.ID)), EncodeEntry(liar));
  ASSERT_TRUE(a.store->Put(entryName(e2.ID), *sealed, {}).ok());

  ASSERT_TRUE(a.vault->Refresh().ok());
  EXPECT_EQ(a.vault->Skipped(), 3);
  auto entries = a.vault->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(a.vault->Get(e2.ID)->Title, "Two");
}

// Any paired device holds the key and can seal a login nested ~150,000 levels deep; reading it
// used to overflow the stack (the plaintext parser set no depth, wiping recursed per level).
// Such a version is skipped like any unreadable one, at refresh and at unlock.
TEST_F(VaultTest, DeeplyNestedVersionsAreSkipped) {
  Entry e = login("Kept");
  ASSERT_TRUE(a.vault->Save(e).ok());
  std::string key = *a.vault->Key();
  const std::string deep = std::string(150'000, '[') + std::string(150'000, ']');
  const std::string deepObject = "{\"id\":\"x\",\"notes\":" + std::string(300, '[') +
                                 std::string(300, ']') + "}";
  for (const std::string& plain : {deep, deepObject}) {
    auto sealed = seal(key, entryAAD(entryName(e.ID)), plain);
    ASSERT_TRUE(a.store->Put(entryName(e.ID), *sealed, {}).ok());
  }
  ASSERT_TRUE(a.vault->Refresh().ok());
  EXPECT_EQ(a.vault->Skipped(), 2);
  EXPECT_EQ(a.vault->Get(e.ID)->Title, "Kept");
  a.vault->Lock();
  ASSERT_TRUE(a.vault->Unlock(kPw).ok());
  EXPECT_EQ(a.vault->Skipped(), 2);
  EXPECT_TRUE(DecodeEntry(R"({"title":"shallow","notes":null,"x":[[[[]]]]})").ok());
}

// Headers are not sealed, so any admitted node can plant one. A "changed" time that a WallTime
// cannot hold (years outside 1678..2261) used to overflow the conversion to nanoseconds; it now
// counts as the oldest, so the planted header is tried last.
TEST_F(VaultTest, HeaderTimesOutOfRangeCountAsOldest) {
  for (const char* t : {"0001-01-01T00:00:00Z", "1677-09-21T00:00:00Z", "2262-04-12T00:00:00Z",
                        "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59-23:59"}) {
    auto h = ParseHeader(std::string(R"({"format":"quillfort-vault/1","device":"planted","changed":")") +
                         t + "\"}");
    ASSERT_TRUE(h.ok()) << t << ": " << h.status().message();
    EXPECT_EQ(h->Changed, base::WallTime::min()) << t;
    ASSERT_TRUE(a.store->Put(kHeaderName, MarshalHeader(*h), {}).ok());
  }
  auto hs = a.vault->headers();
  ASSERT_TRUE(hs.ok());
  ASSERT_EQ(hs->size(), 6u);
  EXPECT_EQ((*hs)[0].Device, "alpha");
  a.vault->Lock();
  EXPECT_TRUE(a.vault->Unlock(kPw).ok());
  // The ends of the range still read as themselves.
  for (const char* t : {"1678-01-01T00:00:00Z", "2261-12-31T23:59:59Z"}) {
    auto h = ParseHeader(std::string(R"({"changed":")") + t + "\"}");
    ASSERT_TRUE(h.ok()) << t;
    EXPECT_NE(h->Changed, base::WallTime::min()) << t;
    EXPECT_EQ(base::FormatRFC3339Nano(h->Changed), t);
  }
}

TEST_F(VaultTest, BlankTitlesAndTombstones) {
  Entry blank = login("   ");
  EXPECT_EQ(a.vault->Save(blank).message(), "give the entry a title");
  int puts = a.store->puts;
  blank.Title = "\t\xe3\x80\x80";
  EXPECT_EQ(a.vault->Save(blank).message(), "give the entry a title");
  EXPECT_EQ(a.store->puts, puts);

  const std::string never = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(a.vault->Delete(never).message(), "no entry " + never);

  Entry e = login("Mail");
  ASSERT_TRUE(a.vault->Save(e).ok());
  ASSERT_TRUE(a.vault->Delete(e.ID).ok());
  EXPECT_FALSE(a.vault->Get(e.ID).has_value());
  EXPECT_TRUE(a.vault->Entries().empty());
  // The tombstone keeps only the id and title; the secrets are not written again.
  std::string key = *a.vault->Key();
  auto heads = a.store->CurrentHashes(entryName(e.ID));
  ASSERT_EQ(heads.size(), 1u);
  auto plain = open(key, entryAAD(entryName(e.ID)), a.store->Bytes(heads[0]));
  ASSERT_TRUE(plain.ok());
  Entry tomb = DecodeEntry(*plain).value();
  EXPECT_TRUE(tomb.Deleted);
  EXPECT_EQ(tomb.Title, "Mail");
  EXPECT_EQ(tomb.Password, "");
  EXPECT_EQ(tomb.Username, "");
  EXPECT_EQ(tomb.Device, "alpha");
  EXPECT_EQ(tomb.Modified, e.Modified + 1);  // same clock reading, still later

  // Deleting again writes another tombstone over the first.
  puts = a.store->puts;
  ASSERT_TRUE(a.vault->Delete(e.ID).ok());
  EXPECT_EQ(a.store->puts, puts + 1);
  EXPECT_EQ(a.store->last_replaces, heads);

  // A tombstone may have an empty title.
  Entry untitled;
  untitled.Deleted = true;
  EXPECT_TRUE(a.vault->Save(untitled).ok());

  a.vault->Lock();
  const int before = a.store->puts;
  EXPECT_EQ(a.vault->Delete(e.ID).message(), "no entry " + e.ID);
  EXPECT_EQ(a.store->puts, before);
}

TEST_F(VaultTest, EntriesSortedByFoldedTitleThenID) {
  for (const char* t : {"cherry", "Banana", "apple"}) {
    Entry e = login(t);
    ASSERT_TRUE(a.vault->Save(e).ok());
  }
  Entry twinB = login("Twin", "b", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  Entry twinA = login("twin", "a", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  ASSERT_TRUE(a.vault->Save(twinB).ok());
  ASSERT_TRUE(a.vault->Save(twinA).ok());
  std::vector<std::string> got;
  for (const Entry& e : a.vault->Entries()) got.push_back(e.Title + "/" + e.Password);
  EXPECT_EQ(got, (std::vector<std::string>{"apple/hunter2", "Banana/hunter2", "cherry/hunter2",
                                           "twin/a", "Twin/b"}));
}

TEST_F(VaultTest, LockDuringRefreshWins) {
  Entry e = login("Mail");
  ASSERT_TRUE(a.vault->Save(e).ok());
  a.store->on_read = [&] { a.vault->Lock(); };
  EXPECT_TRUE(a.vault->Refresh().ok());
  a.store->on_read = nullptr;
  EXPECT_FALSE(a.vault->Unlocked());
  EXPECT_TRUE(a.vault->Entries().empty());
}

TEST_F(VaultTest, UnlockTriesHeadersNewestFirst) {
  // Concurrent password changes on the two devices leave two headers; either password opens.
  b.clock.Advance(1min);
  ASSERT_TRUE(a.vault->ChangePassword(kPw, "alpha's new password").ok());
  ASSERT_TRUE(b.vault->ChangePassword(kPw, "bravo's new password").ok());
  syncBoth();
  EXPECT_EQ(a.store->CurrentHashes(kHeaderName).size(), 2u);
  auto hs = a.vault->headers();
  ASSERT_EQ(hs->size(), 2u);
  EXPECT_EQ((*hs)[0].Device, "bravo");  // the newer one first
  for (const char* pw : {"alpha's new password", "bravo's new password"}) {
    a.vault->Lock();
    EXPECT_TRUE(a.vault->Unlock(pw).ok()) << pw;
  }
  a.vault->Lock();
  EXPECT_TRUE(a.vault->Unlock(kPw).Is(ErrWrongPassword));
}

TEST_F(VaultTest, UnlockStopsAtARefusedHeader) {
  // The newest readable header has another format tag, or parameters this app refuses: the
  // attempt ends there even though an older header would open.
  Header h = *ParseHeader(a.store->Bytes(a.store->CurrentHashes(kHeaderName)[0]));
  struct Case {
    std::function<void(Header&)> change;
    std::string want;
  } cases[] = {
      {[](Header& x) { x.Format = "quillfort-vault/9"; },
       "this vault is \"quillfort-vault/9\", which this app does not read"},
      {[](Header& x) { x.Kdf.MemoryKiB = 8191; },
       "the vault header's key derivation parameters are not ones this app would have written"},
      {[](Header& x) { x.Kdf.MemoryKiB = 2u << 20; },
       "the vault header's key derivation parameters are not ones this app would have written"},
      {[](Header& x) { x.Kdf.Time = 1000; },
       "the vault header's key derivation parameters are not ones this app would have written"},
      {[](Header& x) { x.Kdf.Threads = 255; },
       "the vault header's key derivation parameters are not ones this app would have written"},
  };
  for (const auto& c : cases) {
    Device d("delta");
    a.store->CopyTo(*d.store);
    Header bad = h;
    c.change(bad);
    bad.Changed = h.Changed + 1s;
    ASSERT_TRUE(d.store->Put(kHeaderName, MarshalHeader(bad), {}).ok());
    EXPECT_EQ(d.vault->Unlock(kPw).message(), c.want);
    EXPECT_FALSE(d.vault->Unlocked());
    // An unreadable header version is invisible.
    Device e("echo");
    a.store->CopyTo(*e.store);
    ASSERT_TRUE(e.store->Put(kHeaderName, "{not json", {}).ok());
    EXPECT_TRUE(e.vault->Unlock(kPw).ok());
  }
}

TEST_F(VaultTest, ChangePasswordAcrossDevices) {
  Entry e = login("Mail");
  ASSERT_TRUE(a.vault->Save(e).ok());
  syncBoth();
  const std::string key = *a.vault->Key();

  // Refusals change nothing.
  int puts = a.store->puts;
  EXPECT_EQ(a.vault->ChangePassword(kPw, "123456789").message(),
            "use at least 10 characters for the master password; a few plain words is easiest");
  EXPECT_TRUE(a.vault->ChangePassword("wrong password here", kPw2).Is(ErrWrongPassword));
  EXPECT_EQ(a.store->puts, puts);

  // Works on a locked vault and leaves it locked.
  a.vault->Lock();
  a.clock.Advance(1s);
  ASSERT_TRUE(a.vault->ChangePassword(kPw, kPw2).ok());
  EXPECT_FALSE(a.vault->Unlocked());
  EXPECT_EQ(a.store->CurrentHashes(kHeaderName).size(), 1u);

  // On the other device, after sync, only the new password opens; the data key is the same, so
  // the logins still open.
  a.store->CopyTo(*b.store);
  b.vault->Lock();
  EXPECT_TRUE(b.vault->Unlock(kPw).Is(ErrWrongPassword));
  ASSERT_TRUE(b.vault->Unlock(kPw2).ok());
  EXPECT_EQ(*b.vault->Key(), key);
  EXPECT_EQ(b.vault->Get(e.ID)->Password, "hunter2");

  // Every current header version is superseded, even one whose bytes have not arrived: two
  // concurrent changes, and B's header reaches A without its bytes.
  b.clock.Advance(1s);
  ASSERT_TRUE(b.vault->ChangePassword(kPw2, "third password ever").ok());
  ASSERT_TRUE(a.vault->ChangePassword(kPw2, "fourth password ever").ok());
  std::string unarrived = b.store->CurrentHashes(kHeaderName)[0];
  b.store->CopyTo(*a.store, {unarrived});
  ASSERT_EQ(a.store->CurrentHashes(kHeaderName).size(), 2u);
  ASSERT_TRUE(a.vault->ChangePassword("fourth password ever", "fifth password ever").ok());
  auto heads = a.store->CurrentHashes(kHeaderName);
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0], unarrived);
  EXPECT_TRUE(a.vault->Unlock("fifth password ever").ok());
}

TEST_F(VaultTest, UnlockWithKey) {
  std::string key = *a.vault->Key();
  for (const char* t : {"One", "Two", "Three"}) {
    Entry e = login(t);
    ASSERT_TRUE(a.vault->Save(e).ok());
  }
  a.vault->Lock();

  EXPECT_TRUE(a.vault->UnlockWithKey(key.substr(0, 31)).Is(ErrWrongPassword));
  EXPECT_FALSE(a.vault->Unlocked());
  std::string wrong(32, '\x42');
  EXPECT_TRUE(a.vault->UnlockWithKey(wrong).Is(ErrWrongPassword));
  EXPECT_FALSE(a.vault->Unlocked());
  EXPECT_TRUE(a.vault->Entries().empty());

  ASSERT_TRUE(a.vault->UnlockWithKey(key).ok());
  EXPECT_EQ(a.vault->Entries().size(), 3u);

  Device empty("empty");
  EXPECT_TRUE(empty.vault->UnlockWithKey(key).Is(ErrNoVault));
}

// With no login version, nothing proves a saved key: logins saved under a wrong one would be
// unreadable on every other device. The removed-device list can prove it; the password always can.
// Nothing held to check with is not the same as a wrong key: that key may still be right.
TEST(VaultUnlockWithKey, RefusedWhenNothingVerifiesTheKey) {
  Device d("laptop");
  ASSERT_TRUE(d.vault->Create(kPw).ok());
  std::string key = *d.vault->Key();
  d.vault->Lock();
  EXPECT_TRUE(d.vault->UnlockWithKey(key).Is(ErrKeyUnchecked));
  EXPECT_TRUE(d.vault->UnlockWithKey(std::string(32, 'x')).Is(ErrKeyUnchecked));
  EXPECT_FALSE(d.vault->Unlocked());

  ASSERT_TRUE(d.vault->Unlock(kPw).ok());
  ASSERT_TRUE(d.vault->RemoveDevice("n1", "old phone").ok());
  d.vault->Lock();
  EXPECT_TRUE(d.vault->UnlockWithKey(std::string(32, 'x')).Is(ErrWrongPassword));
  EXPECT_FALSE(d.vault->Unlocked());
  ASSERT_TRUE(d.vault->UnlockWithKey(key).ok());
  EXPECT_TRUE(d.vault->Unlocked());

  // Logins that have not arrived prove nothing either; the list still does.
  Device e("phone");
  Entry x = login("Mail");
  ASSERT_TRUE(d.vault->Save(x).ok());
  d.store->CopyTo(*e.store, {d.store->CurrentHashes(entryName(x.ID))[0]});
  ASSERT_TRUE(e.vault->UnlockWithKey(key).ok());
  EXPECT_EQ(e.vault->Skipped(), 1);
  e.vault->Lock();
  EXPECT_TRUE(e.vault->UnlockWithKey(std::string(32, 'x')).Is(ErrWrongPassword));
}

TEST_F(VaultTest, KeyIsACopy) {
  auto k1 = a.vault->Key();
  ASSERT_TRUE(k1.has_value());
  Wipe(*k1);
  EXPECT_EQ(a.vault->Key()->size(), 32u);
  EXPECT_NE(*a.vault->Key(), std::string(32, '\0'));
}


// ---- Merging concurrent versions ---------------------------------------------------------------

TEST(MergeEntries, EachFieldFromTheVersionThatChangedIt) {
  Entry base;
  base.ID = "0123456789abcdef0123456789abcdef";
  base.Title = "Mail";
  base.Username = "ana";
  base.Password = "old";
  base.URL = "https://mail.example";
  base.Modified = 100;
  base.Device = "alpha";
  auto v = [&](int64_t modified, std::string device, const std::function<void(Entry&)>& edit) {
    Entry e = base;
    e.Modified = modified;
    e.Device = std::move(device);
    edit(e);
    return e;
  };
  struct Case {
    const char* what;
    std::vector<Entry> heads;
    std::string title, user, password, url, notes;
    int64_t modified;
    std::string device;
  } cases[] = {
      {"different fields: both kept",
       {v(110, "alpha", [](Entry& e) { e.Password = "new"; }), v(120, "bravo", [](Entry& e) { e.Notes = "pin"; })},
       "Mail", "ana", "new", "https://mail.example", "pin", 121, "bravo"},
      {"one field on both: the later change",
       {v(130, "alpha", [](Entry& e) { e.Password = "a"; }),
        v(120, "bravo", [](Entry& e) {
          e.Password = "b";
          e.Title = "Mail (work)";
        })},
       "Mail (work)", "ana", "a", "https://mail.example", "", 131, "alpha"},
      {"equal times: the greater device name",
       {v(120, "alpha", [](Entry& e) { e.Password = "a"; }), v(120, "bravo", [](Entry& e) { e.Password = "b"; })},
       "Mail", "ana", "b", "https://mail.example", "", 121, "bravo"},
      {"equal stamps: the greater value",
       {v(120, "same", [](Entry& e) { e.URL = "https://x.example"; }),
        v(120, "same", [](Entry& e) { e.URL = "https://y.example"; })},
       "Mail", "ana", "old", "https://y.example", "", 121, "same"},
      {"three versions",
       {v(110, "alpha", [](Entry& e) { e.Title = "Post"; }), v(120, "bravo", [](Entry& e) { e.Password = "b"; }),
        v(115, "charlie", [](Entry& e) {
          e.Password = "c";
          e.Username = "cy";
        })},
       "Post", "cy", "b", "https://mail.example", "", 121, "bravo"},
      {"a field set back to what it was counts as unchanged",
       {v(140, "alpha", [](Entry& e) { e.Notes = ""; }), v(120, "bravo", [](Entry& e) { e.Notes = "kept"; })},
       "Mail", "ana", "old", "https://mail.example", "kept", 141, "alpha"},
  };
  for (const auto& c : cases) {
    // Whatever order the versions come in.
    std::vector<Entry> heads = c.heads;
    for (int turn = 0; turn < 2; ++turn, std::reverse(heads.begin(), heads.end())) {
      Entry m = MergeEntries(base, heads);
      EXPECT_EQ(m.ID, base.ID) << c.what;
      EXPECT_EQ(m.Title, c.title) << c.what;
      EXPECT_EQ(m.Username, c.user) << c.what;
      EXPECT_EQ(m.Password, c.password) << c.what;
      EXPECT_EQ(m.URL, c.url) << c.what;
      EXPECT_EQ(m.Notes, c.notes) << c.what;
      EXPECT_EQ(m.Modified, c.modified) << c.what;
      EXPECT_EQ(m.Device, c.device) << c.what;
      EXPECT_FALSE(m.Deleted) << c.what;
    }
  }
}

// Two devices change one login while apart, in rounds; after each round they meet (both ways, or
// only A's versions reach B). Both devices end with the expected login, nothing more is written
// once they agree, the next save supersedes every current version, and each device is told once
// what it must know: a field it changed that kept the other's value, a delete that a change made
// elsewhere outlived. B's clock is 5 s ahead of A's unless a round moves A's on.
TEST(VaultMerge, EditsOnTwoDevices) {
  using Edit = std::function<void(Entry&)>;
  struct Round {
    Edit a, b;             // null: no change on that device this round
    bool aDeletes = false;  // A deletes the login instead
    bool bDeletes = false;
    bool aLater = false;    // A's clock moves 2 minutes on first: A's change is the later one
    bool bothWays = true;   // false: only A's versions reach B, and B refreshes
  };
  struct Case {
    const char* what;
    std::vector<Round> rounds;
    std::string title, user, password, url, notes;
    std::string device;  // the expected login's Device (empty: not checked)
    std::vector<Notice> toldA, toldB;  // ID filled in by the test
  };
  auto set = [](std::string Entry::*f, std::string v) -> Edit { return [f, v](Entry& e) { e.*f = v; }; };
  const std::string kU = "ana", kP = "p0", kW = "https://example.test";
  const Case cases[] = {
      {"different fields: both kept",
       {{set(&Entry::Password, "new password"), set(&Entry::Notes, "shared with the family")}},
       "Mail", kU, "new password", kW, "shared with the family", "bravo", {}, {}},
      // The merge starts from the nearest version both came from (where Notes was "x"), not from
      // the oldest, where Notes was already empty.
      {"from the nearest common version",
       {{set(&Entry::Notes, "x"), nullptr}, {set(&Entry::Title, "Mail (work)"), set(&Entry::Notes, "")}},
       "Mail (work)", kU, kP, kW, "", "", {}, {}},
      // B merged A's first change with its own; A, not knowing, changed the password again: A's
      // second change is not taken for an older one.
      {"a merge counts every version it replaced",
       {{set(&Entry::Password, "p1"), set(&Entry::Notes, "n1"), false, false, false, false},
        {set(&Entry::Password, "p2"), nullptr}},
       "Mail", kU, "p2", kW, "n1", "", {}, {}},
      {"one field on both: the later change, and the other device is told",
       {{set(&Entry::Password, "alpha's"), set(&Entry::Password, "bravo's")}},
       "Mail", kU, "bravo's", kW, "", "bravo", {Notice{Notice::kReplaced, "", "Mail", "bravo", "password", ""}}, {}},
      {"one field on both, A later",
       {{set(&Entry::Username, "alpha's"), set(&Entry::Username, "bravo's"), false, false, true}},
       "Mail", "alpha's", kP, kW, "", "alpha", {},
       {Notice{Notice::kReplaced, "", "Mail", "alpha", "username", "alpha's"}}},
      {"a title on both: the notice names the login by the title kept",
       {{set(&Entry::Title, "Post"), set(&Entry::Title, "Mailbox")}},
       "Mailbox", kU, kP, kW, "", "", {Notice{Notice::kReplaced, "", "Mailbox", "bravo", "title", "Mailbox"}}, {}},
      {"delete, then a later change elsewhere: the login stays",
       {{nullptr, set(&Entry::Password, "changed"), true}},
       "Mail", kU, "changed", kW, "", "bravo", {Notice{Notice::kKept, "", "Mail", "bravo", "", ""}}, {}},
      {"a change, then a later delete elsewhere: the login stays",
       {{nullptr, set(&Entry::Notes, "kept"), true, false, true}},
       "Mail", kU, kP, kW, "kept", "bravo", {Notice{Notice::kKept, "", "Mail", "bravo", "", ""}}, {}},
      {"a change made beside a delete on the other device",
       {{set(&Entry::URL, "https://mail.test"), nullptr, false, true}},
       "Mail", kU, kP, "https://mail.test", "", "alpha", {}, {Notice{Notice::kKept, "", "Mail", "alpha", "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device a{"alpha"};
    Device b{"bravo", base::WallTime(1'700'000'000s + 5s)};
    ASSERT_TRUE(a.vault->Create(kPw).ok());
    a.store->CopyTo(*b.store);
    ASSERT_TRUE(b.vault->Unlock(kPw).ok());
    Entry e = login("Mail", kP);
    ASSERT_TRUE(a.vault->Save(e).ok());
    const std::string name = entryName(e.ID);
    auto meet = [&] {
      a.store->CopyTo(*b.store);
      b.store->CopyTo(*a.store);
      ASSERT_TRUE(a.vault->Refresh().ok());
      ASSERT_TRUE(b.vault->Refresh().ok());
    };
    meet();
    (void)a.vault->TakeNotices();
    (void)b.vault->TakeNotices();
    std::vector<Notice> toldA, toldB;
    for (const Round& r : c.rounds) {
      if (r.aLater) a.clock.Advance(2min);
      auto change = [](Device& d, const std::string& id, const Edit& edit, bool del) {
        if (del) {
          ASSERT_TRUE(d.vault->Delete(id).ok());
        } else if (edit) {
          Entry x = *d.vault->Get(id);
          edit(x);
          ASSERT_TRUE(d.vault->Save(x).ok());
        }
        d.clock.Advance(1s);
      };
      change(a, e.ID, r.a, r.aDeletes);
      change(b, e.ID, r.b, r.bDeletes);
      if (r.bothWays) {
        meet();
      } else {
        a.store->CopyTo(*b.store);
        ASSERT_TRUE(b.vault->Refresh().ok());
      }
      for (Notice& n : a.vault->TakeNotices()) toldA.push_back(n);
      for (Notice& n : b.vault->TakeNotices()) toldB.push_back(n);
    }
    // Once more both ways: the merges either device made are one login.
    meet();
    for (Notice& n : a.vault->TakeNotices()) toldA.push_back(n);
    for (Notice& n : b.vault->TakeNotices()) toldB.push_back(n);
    for (Device* d : {&a, &b}) {
      auto got = d->vault->Get(e.ID);
      ASSERT_TRUE(got.has_value()) << d->vault->Device();
      EXPECT_EQ(got->Title, c.title) << d->vault->Device();
      EXPECT_EQ(got->Username, c.user) << d->vault->Device();
      EXPECT_EQ(got->Password, c.password) << d->vault->Device();
      EXPECT_EQ(got->URL, c.url) << d->vault->Device();
      EXPECT_EQ(got->Notes, c.notes) << d->vault->Device();
      if (!c.device.empty()) {
        EXPECT_EQ(got->Device, c.device) << d->vault->Device();
      }
      EXPECT_EQ(d->vault->Entries().size(), 1u) << d->vault->Device();
    }
    EXPECT_EQ(*a.vault->Get(e.ID), *b.vault->Get(e.ID));
    for (Device* d : {&a, &b}) {
      for (const Entry& v : d->Current(name)) {
        EXPECT_FALSE(v.Deleted) << d->vault->Device() << ": a removal stays current beside the login kept";
      }
    }
    auto withID = [&](std::vector<Notice> want) {
      for (Notice& n : want) n.ID = e.ID;
      return want;
    };
    EXPECT_EQ(toldA, withID(c.toldA));
    EXPECT_EQ(toldB, withID(c.toldB));
    // Nothing more is written, and nothing more is told.
    const int puts = a.store->puts + b.store->puts;
    for (int i = 0; i < 2; ++i) meet();
    EXPECT_EQ(a.store->puts + b.store->puts, puts);
    EXPECT_TRUE(a.vault->TakeNotices().empty());
    EXPECT_TRUE(b.vault->TakeNotices().empty());
    // A kept login leaves no removal current: after a restart the device that deleted it is not
    // told again.
    if (!c.toldA.empty() && c.toldA[0].kind == Notice::kKept) {
      auto restarted = Vault::New(a.store, "alpha", a.opts);
      ASSERT_TRUE(restarted->Unlock(kPw).ok());
      EXPECT_TRUE(restarted->TakeNotices().empty());
      restarted->Lock();
    }
    // The next save, on either device, is later than every version it replaces (whatever the
    // clocks say), and supersedes them all.
    for (Device* d : {&b, &a}) {
      Entry next = *d->vault->Get(e.ID);
      int64_t latest = 0;
      for (const Entry& v : d->Current(name)) latest = std::max(latest, v.Modified);
      next.Title = "Mail (next)";
      ASSERT_TRUE(d->vault->Save(next).ok());
      EXPECT_GT(next.Modified, latest) << d->vault->Device();
      EXPECT_EQ(d->store->CurrentHashes(name).size(), 1u) << d->vault->Device();
    }
  }
}

// A deletes a login (A's clock is an hour ahead) while B and C each change another field of it.
// When all meet, the login stays with both changes; the version that combines them is later than
// the delete it supersedes, and A is told once.
TEST(VaultMerge, ChangesOnTwoDevicesBesideADeleteOnAThird) {
  Device a{"alpha", base::WallTime(1'700'000'000s + 1h)};
  Device b{"bravo"};
  Device c{"charlie", base::WallTime(1'700'000'000s + 1s)};
  ASSERT_TRUE(b.vault->Create(kPw).ok());
  Entry e = login("Bank", "p0");
  ASSERT_TRUE(b.vault->Save(e).ok());
  b.store->CopyTo(*a.store);
  b.store->CopyTo(*c.store);
  ASSERT_TRUE(a.vault->Unlock(kPw).ok());
  ASSERT_TRUE(c.vault->Unlock(kPw).ok());
  ASSERT_TRUE(a.vault->Delete(e.ID).ok());
  const int64_t deleted = a.Current(entryName(e.ID)).at(0).Modified;
  Entry eb = *b.vault->Get(e.ID), ec = *c.vault->Get(e.ID);
  eb.Password = "pb";
  ec.Notes = "nc";
  ASSERT_TRUE(b.vault->Save(eb).ok());
  ASSERT_TRUE(c.vault->Save(ec).ok());
  std::vector<Device*> all{&a, &b, &c};
  std::vector<Notice> toldA;
  for (int round = 0; round < 2; ++round) {
    for (Device* from : all) {
      for (Device* to : all) {
        if (from != to) from->store->CopyTo(*to->store);
      }
    }
    for (Device* d : all) ASSERT_TRUE(d->vault->Refresh().ok());
    for (Notice& n : a.vault->TakeNotices()) toldA.push_back(n);
  }
  for (Device* d : all) {
    auto got = d->vault->Get(e.ID);
    ASSERT_TRUE(got.has_value()) << d->vault->Device();
    EXPECT_EQ(got->Password, "pb") << d->vault->Device();
    EXPECT_EQ(got->Notes, "nc") << d->vault->Device();
    EXPECT_GT(got->Modified, deleted) << d->vault->Device();
  }
  EXPECT_EQ(toldA, (std::vector<Notice>{Notice{Notice::kKept, e.ID, "Bank", "charlie", "", ""}}));
}

// A change and a delete made apart, the delete stamped later. On stores that refuse writes nothing
// can be written over the pair, so what each device shows comes from the rule alone: the change
// stands. The next save on each device, once writes go through again, is stamped later than every
// version it replaces, the later delete's too (the change it shows is not the newest version).
TEST(VaultMerge, AChangeBesideALaterDeleteStandsAndTheNextSaveIsLaterThanBoth) {
  struct Case {
    const char* what;
    bool aDeletes;       // else B deletes and A changes
    std::chrono::milliseconds lead;  // how far the deleting device's clock moves on before it deletes
  } cases[] = {
      {"B deletes 5 s later", false, 5s},
      {"A deletes 2 min later", true, 2min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Device a{"alpha"};
    Device b{"bravo"};
    ASSERT_TRUE(a.vault->Create(kPw).ok());
    Entry e = login("Mail", "p0");
    ASSERT_TRUE(a.vault->Save(e).ok());
    a.store->CopyTo(*b.store);
    ASSERT_TRUE(b.vault->Unlock(kPw).ok());
    Device& deleter = c.aDeletes ? a : b;
    Device& changer = c.aDeletes ? b : a;
    deleter.clock.Advance(c.lead);
    ASSERT_TRUE(deleter.vault->Delete(e.ID).ok());
    Entry changed = *changer.vault->Get(e.ID);
    changed.Notes = "changed apart";
    ASSERT_TRUE(changer.vault->Save(changed).ok());
    const base::Status refused = base::Error("no room to write");
    for (Device* d : {&a, &b}) d->store->put_error = refused;
    a.store->CopyTo(*b.store);
    b.store->CopyTo(*a.store);
    const std::string name = entryName(e.ID);
    for (Device* d : {&a, &b}) {
      SCOPED_TRACE(d->vault->Device());
      ASSERT_TRUE(d->vault->Refresh().ok());
      ASSERT_EQ(d->store->CurrentHashes(name).size(), 2u);
      auto got = d->vault->Get(e.ID);
      ASSERT_TRUE(got.has_value()) << "the change made beside the delete is hidden";
      EXPECT_EQ(got->Notes, "changed apart");
      EXPECT_EQ(d->vault->Entries().size(), 1u);
    }
    for (Device* d : {&a, &b}) {
      SCOPED_TRACE(d->vault->Device());
      d->store->put_error = {};
      int64_t latest = 0;
      for (const Entry& v : d->Current(name)) latest = std::max(latest, v.Modified);
      ASSERT_GT(latest, changed.Modified);
      Entry next = *d->vault->Get(e.ID);
      next.Title = "Mail (next)";
      ASSERT_TRUE(d->vault->Save(next).ok());
      EXPECT_GT(next.Modified, latest);
      EXPECT_EQ(d->store->CurrentHashes(name).size(), 1u);
      EXPECT_EQ(d->vault->Get(e.ID)->Title, "Mail (next)");
    }
  }
}

// B (its clock an hour ahead) stored a version that A fetched and C did not before C removed B. C
// goes on without it and saves over the version C holds; A, which holds both, merges them: the
// version B stored is not lost where it is held.
TEST_F(VaultTest, AVersionARemovedDeviceStoredIsMergedWhereItIsHeld) {
  b.store->node_id = "b0b0";
  Device c{"charlie"};
  Entry e = login("Shop", "p0");
  ASSERT_TRUE(a.vault->Save(e).ok());
  syncBoth();
  a.store->CopyTo(*c.store);
  ASSERT_TRUE(b.vault->Refresh().ok());
  ASSERT_TRUE(c.vault->Unlock(kPw).ok());
  b.clock.Advance(1h);
  Entry eb = *b.vault->Get(e.ID);
  eb.Password = "fast";
  ASSERT_TRUE(b.vault->Save(eb).ok());
  const std::string fast = b.store->CurrentHashes(entryName(e.ID))[0];
  b.store->CopyTo(*a.store);
  b.store->CopyTo(*c.store, {fast});
  ASSERT_TRUE(a.vault->Refresh().ok());
  ASSERT_TRUE(c.vault->RemoveDevice("b0b0", "bravo").ok());
  ASSERT_TRUE(c.vault->Refresh().ok());
  Entry ec = *c.vault->Get(e.ID);
  ec.Notes = "from charlie";
  ASSERT_TRUE(c.vault->Save(ec).ok());
  EXPECT_EQ(c.vault->Skipped(), 0);
  EXPECT_FALSE(c.vault->Arriving(e.ID));
  c.store->CopyTo(*a.store);
  ASSERT_TRUE(a.vault->Refresh().ok());
  a.store->CopyTo(*c.store, {fast});
  ASSERT_TRUE(c.vault->Refresh().ok());
  for (Device* d : {&a, &c}) {
    EXPECT_EQ(d->vault->Get(e.ID)->Password, "fast") << d->vault->Device();
    EXPECT_EQ(d->vault->Get(e.ID)->Notes, "from charlie") << d->vault->Device();
    EXPECT_EQ(d->store->CurrentHashes(entryName(e.ID)).size(), 1u) << d->vault->Device();
  }
}

// Three devices each change another field of one login while apart; all three end with every change.
TEST_F(VaultTest, ThreeDevicesMergeToOneLogin) {
  Device c{"charlie", base::WallTime(1'700'000'000s + 2s)};
  Entry e = login("Bank", "pw0");
  ASSERT_TRUE(a.vault->Save(e).ok());
  a.store->CopyTo(*b.store);
  a.store->CopyTo(*c.store);
  ASSERT_TRUE(b.vault->Refresh().ok());
  ASSERT_TRUE(c.vault->Unlock(kPw).ok());

  Entry ea = *a.vault->Get(e.ID), eb = *b.vault->Get(e.ID), ec = *c.vault->Get(e.ID);
  ea.Title = "Bank (joint)";
  eb.Password = "pw-b";
  ec.Password = "pw-c";
  ec.Username = "carla";
  ASSERT_TRUE(a.vault->Save(ea).ok());
  ASSERT_TRUE(b.vault->Save(eb).ok());
  ASSERT_TRUE(c.vault->Save(ec).ok());
  // A meets C first, then B meets A, and so on, each refreshing after every meeting.
  std::vector<Device*> all{&a, &b, &c};
  for (int round = 0; round < 3; ++round) {
    for (Device* from : all) {
      for (Device* to : all) {
        if (from == to) continue;
        from->store->CopyTo(*to->store);
        ASSERT_TRUE(to->vault->Refresh().ok());
      }
    }
  }
  for (Device* d : all) {
    Entry got = *d->vault->Get(e.ID);
    EXPECT_EQ(got.Title, "Bank (joint)") << d->vault->Device();
    EXPECT_EQ(got.Password, "pw-b") << d->vault->Device();  // B's clock is the furthest ahead
    EXPECT_EQ(got.Username, "carla") << d->vault->Device();
    EXPECT_EQ(got, *a.vault->Get(e.ID)) << d->vault->Device();
  }
}

// Three devices apart: C changes the user name first, A the password and the user name later, B
// adds a note last. B and C meet and merge; the merge carries B's newer stamps, yet its user name is
// C's older change. When A comes back, A's later user name wins. A, which holds only the current
// versions it fetched (not B's and C's versions that the merge superseded), cannot tell when the
// merge's values were set: it leaves the merge to B and C, and takes theirs.
TEST_F(VaultTest, AMergeOfOlderChangesDoesNotHideALaterOne) {
  Device c{"charlie", base::WallTime(1'700'000'000s + 1s)};
  Entry e = login("Bank", "p0");
  ASSERT_TRUE(a.vault->Save(e).ok());
  a.store->CopyTo(*b.store);
  a.store->CopyTo(*c.store);
  ASSERT_TRUE(b.vault->Refresh().ok());
  ASSERT_TRUE(c.vault->Unlock(kPw).ok());
  const std::string name = entryName(e.ID);

  Entry ec = *c.vault->Get(e.ID);
  ec.Title = "Bank (joint)";
  ec.Username = "carol";
  ASSERT_TRUE(c.vault->Save(ec).ok());
  a.clock.Advance(2s);
  Entry ea = *a.vault->Get(e.ID);
  ea.Password = "pa";
  ea.Username = "ann";
  ASSERT_TRUE(a.vault->Save(ea).ok());
  Entry eb = *b.vault->Get(e.ID);
  eb.Notes = "nb";
  ASSERT_TRUE(b.vault->Save(eb).ok());
  ASSERT_LT(ec.Modified, ea.Modified);
  ASSERT_LT(ea.Modified, eb.Modified);
  const std::set<std::string> apart = {b.store->CurrentHashes(name)[0], c.store->CurrentHashes(name)[0]};

  b.store->CopyTo(*c.store);
  c.store->CopyTo(*b.store);
  for (Device* d : {&b, &c}) {
    ASSERT_TRUE(d->vault->Refresh().ok());
    EXPECT_EQ(d->vault->Get(e.ID)->Username, "carol") << d->vault->Device();
    EXPECT_EQ(d->vault->Get(e.ID)->Notes, "nb") << d->vault->Device();
  }
  // A fetches the current versions only.
  auto toA = [&] {
    b.store->CopyTo(*a.store, apart);
    c.store->CopyTo(*a.store, apart);
    ASSERT_TRUE(a.vault->Refresh().ok());
  };
  toA();
  for (Device* d : {&b, &c}) {
    a.store->CopyTo(*d->store);
    ASSERT_TRUE(d->vault->Refresh().ok());
  }
  toA();
  for (Device* d : {&a, &b, &c}) {
    Entry got = *d->vault->Get(e.ID);
    EXPECT_EQ(got.Title, "Bank (joint)") << d->vault->Device();
    EXPECT_EQ(got.Username, "ann") << d->vault->Device();
    EXPECT_EQ(got.Password, "pa") << d->vault->Device();
    EXPECT_EQ(got.Notes, "nb") << d->vault->Device();
    EXPECT_EQ(got, *a.vault->Get(e.ID)) << d->vault->Device();
  }
  // The merges B and C made at once are the same login: nobody writes again.
  const int puts = a.store->puts + b.store->puts + c.store->puts;
  for (int round = 0; round < 2; ++round) {
    for (Device* from : {&a, &b, &c}) {
      for (Device* to : {&a, &b, &c}) {
        if (from != to) from->store->CopyTo(*to->store, to == &a ? apart : std::set<std::string>{});
      }
    }
    for (Device* d : {&a, &b, &c}) ASSERT_TRUE(d->vault->Refresh().ok());
  }
  EXPECT_EQ(a.store->puts + b.store->puts + c.store->puts, puts);
}

// Where the merge cannot be made, the whole-login rule stands: the version they came from is not
// held here, or the storage keeps no record of what replaced what. (A removal on one side beside a
// change on the other is a row of the merge table: the change stands.)
TEST_F(VaultTest, WithoutTheCommonVersionTheLaterLoginWins) {
  struct Case {
    const char* what;
    std::function<void(Device&, Device&, const std::string& base)> before;
  } cases[] = {
      {"common version not held", [](Device& x, Device& y, const std::string& h) {
         x.store->DropBlob(h);
         y.store->DropBlob(h);
       }},
      {"no record of what replaced what", [](Device& x, Device& y, const std::string&) {
         x.store->keep_replaced = false;
         y.store->keep_replaced = false;
       }},
  };
  for (const auto& c : cases) {
    Device x{"alpha"};
    Device y{"bravo", base::WallTime(1'700'000'000s + 5s)};
    ASSERT_TRUE(x.vault->Create(kPw).ok());
    x.store->CopyTo(*y.store);
    ASSERT_TRUE(y.vault->Unlock(kPw).ok());
    Entry e = login("Mail", "p0");
    ASSERT_TRUE(x.vault->Save(e).ok());
    const std::string base = x.store->CurrentHashes(entryName(e.ID))[0];
    x.store->CopyTo(*y.store);
    ASSERT_TRUE(y.vault->Refresh().ok());
    c.before(x, y, base);
    Entry ex = *x.vault->Get(e.ID);
    ex.Password = "from alpha";
    ASSERT_TRUE(x.vault->Save(ex).ok());
    Entry ey = *y.vault->Get(e.ID);
    ey.Notes = "from bravo";
    ASSERT_TRUE(y.vault->Save(ey).ok());
    const int puts = x.store->puts;
    y.store->CopyTo(*x.store);
    ASSERT_TRUE(x.vault->Refresh().ok());
    EXPECT_EQ(x.store->puts, puts) << c.what;
    EXPECT_EQ(x.store->CurrentHashes(entryName(e.ID)).size(), 2u) << c.what;
    auto got = x.vault->Get(e.ID);
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->Password, "p0") << c.what;
    EXPECT_EQ(got->Notes, "from bravo") << c.what;
  }
}

}  // namespace
}  // namespace quillfort::vault
