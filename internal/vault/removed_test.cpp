/*
 * Checks the sealed removed-device list on two simulated devices that share a vault key but have
 * separate stores and clocks. The fixture creates the vault on one, copies its store to the other
 * and unlocks there, so a list sealed on either opens on both. Some tests seal hand-written JSON
 * straight into a store to control the exact records or break their form; others call RemoveDevice
 * and sync with CopyTo, without which neither store sees the other's writes.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "base/json.h"
#include "vault/mem_backend_test.h"
#include "vault/vault.h"

namespace quillfort::vault {
namespace {

using namespace std::chrono_literals;
using testing::MemBackend;

const std::string kRemovedPw = "correct horse battery staple";

// The vault's options point at clock, so clock is declared before vault: members are destroyed in
// reverse order, and the vault is released first.
struct SimDevice {
  explicit SimDevice(std::string name) : store(std::make_shared<MemBackend>()) {
    Options o;
    o.clock = &clock;
    // The fixture derives a key twice per test, in Create and in Unlock, so the cost is kept low:
    // 8192 KiB is 8 MiB.
    o.kdf_time = 1;
    o.kdf_memory_kib = 8192;
    o.kdf_threads = 1;
    vault = Vault::New(store, std::move(name), o);
  }
  base::FakeClock clock;
  std::shared_ptr<MemBackend> store;
  std::shared_ptr<Vault> vault;
};

class RemovedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.vault->Create(kRemovedPw).ok());
    // Must come before the unlock: until the header is copied, b has no vault to open.
    a.store->CopyTo(*b.store);
    ASSERT_TRUE(b.vault->Unlock(kRemovedPw).ok());
  }

  // Stores a list version directly, beside whatever is current.
  void putList(MemBackend& store, const std::string& json) {
    // Sealed with the real key and label, so a malformed list gets through decryption and is
    // turned away only when decoded.
    std::string key = *a.vault->Key();
    auto sealed = seal(key, entryAAD(kRemovedName), json);
    ASSERT_TRUE(store.Put(kRemovedName, *sealed, {}).ok());
  }

  std::vector<std::string> ids(Vault& v) {
    std::vector<std::string> out;
    auto list = v.RemovedDevices();
    EXPECT_TRUE(list.ok());
    for (const auto& r : list.value_or({})) out.push_back(r.ID);
    return out;
  }

  SimDevice a{"alpha"};
  SimDevice b{"bravo"};
};

TEST_F(RemovedTest, MergeKeepsEachIdsEarliestRemoval) {
  putList(*a.store, R"([{"id":"A","name":"tablet","at":1000,"by":"P"}])");
  putList(*a.store, R"([{"id":"A","name":"old tablet","at":900,"by":"Q"},)"
                    R"({"id":"B","name":"phone","at":950,"by":"Q","extra":true}])");
  // A goes from 1000 to 900 with the second list, and this equal 900 does not displace it. B and C
  // tie at 950 and go by id; the absent name reads as empty and the unknown key above is ignored.
  putList(*a.store, R"([{"id":"C","at":950,"by":"R"},{"id":"A","at":900,"by":"late"}])");
  auto list = a.vault->RemovedDevices();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<RemovedDevice>{{"A", "old tablet", 900, "Q"},
                                               {"B", "phone", 950, "Q"},
                                               {"C", "", 950, "R"}}));
}

TEST_F(RemovedTest, UnreadableVersionsContributeNothing) {
  putList(*a.store, R"([{"id":"A","at":1}])");
  // From here on: an object instead of an array, JSON cut short, bytes that do not open, and a
  // name that only shares the prefix. The listing must still succeed.
  putList(*a.store, R"({"not":"a list"})");
  putList(*a.store, "[{\"id\":");
  ASSERT_TRUE(a.store->Put(kRemovedName, "sealed under nothing at all, forty bytes+", {}).ok());
  ASSERT_TRUE(a.store->Put("quillfort.removed.other", "x", {}).ok());
  EXPECT_EQ(ids(*a.vault), std::vector<std::string>{"A"});
}

// A removed device still holds the key: a list it seals ~150,000 levels deep is skipped, not a
// crash of every device that reads it.
TEST_F(RemovedTest, DeeplyNestedListContributesNothing) {
  putList(*a.store, R"([{"id":"A","at":1}])");
  putList(*a.store, std::string(150'000, '[') + std::string(150'000, ']'));
  // The nesting sits under a key the decoder does not read, yet B must be dropped with it: depth
  // counts for the whole document.
  putList(*a.store, "[{\"id\":\"B\",\"x\":" + std::string(256, '[') + std::string(256, ']') + "}]");
  EXPECT_EQ(ids(*a.vault), std::vector<std::string>{"A"});
}

TEST_F(RemovedTest, RemoveDevice) {
  EXPECT_TRUE(a.vault->RemovedDevices().value().empty());
  a.clock.Set(base::WallTime(1'700'000'000'123ms));
  ASSERT_TRUE(a.vault->RemoveDevice("ab12", "old phone").ok());
  auto list = a.vault->RemovedDevices().value();
  EXPECT_EQ(list, (std::vector<RemovedDevice>{{"ab12", "old phone", 1'700'000'000'123, "alpha"}}));

  // The stored form: a compact JSON array in declared key order.
  auto heads = a.store->CurrentHashes(kRemovedName);
  ASSERT_EQ(heads.size(), 1u);
  auto plain = open(*a.vault->Key(), entryAAD(kRemovedName), a.store->Bytes(heads[0]));
  EXPECT_EQ(plain.value(),
            R"([{"id":"ab12","name":"old phone","at":1700000000123,"by":"alpha"}])");

  // Listed already: nothing written.
  int puts = a.store->puts;
  // The new name is ignored too, since a listed id returns before anything is sealed.
  ASSERT_TRUE(a.vault->RemoveDevice("ab12", "renamed").ok());
  EXPECT_EQ(a.store->puts, puts);

  // Ids compare byte for byte.
  ASSERT_TRUE(a.vault->RemoveDevice("AB12", "old phone").ok());
  EXPECT_EQ(a.vault->RemovedDevices().value().size(), 2u);
  // The second write superseded the version it had read, so one version holds both ids.
  EXPECT_EQ(a.store->CurrentHashes(kRemovedName).size(), 1u);

  a.vault->Lock();
  EXPECT_EQ(a.vault->RemovedDevices().status().message(), "the vault is locked");
  EXPECT_EQ(a.vault->RemoveDevice("x", "y").message(), "the vault is locked");
}

TEST_F(RemovedTest, SameTimeOrderedById) {
  // "aa" has the smallest id but the latest time, so it comes last; ids decide only between the
  // two at 5.
  putList(*a.store, R"([{"id":"zz","at":5},{"id":"mm","at":5},{"id":"aa","at":6}])");
  EXPECT_EQ(ids(*a.vault), (std::vector<std::string>{"mm", "zz", "aa"}));
}

TEST_F(RemovedTest, ConcurrentRemovalsMerge) {
  ASSERT_TRUE(a.vault->RemoveDevice("X", "tablet").ok());
  // Written before any sync, so b knows nothing of X and neither version supersedes the other.
  ASSERT_TRUE(b.vault->RemoveDevice("Y", "watch").ok());
  a.store->CopyTo(*b.store);
  b.store->CopyTo(*a.store);
  EXPECT_EQ(a.store->CurrentHashes(kRemovedName).size(), 2u);
  for (SimDevice* d : {&a, &b}) {
    auto got = ids(*d->vault);
    // The listing goes by each device's own clock, which is not set here, so the ids are sorted
    // before comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"X", "Y"}));
  }
  // The next write merges both versions into one.
  ASSERT_TRUE(a.vault->RemoveDevice("Z", "laptop").ok());
  EXPECT_EQ(a.store->CurrentHashes(kRemovedName).size(), 1u);
  EXPECT_EQ(ids(*a.vault).size(), 3u);
}

// A list version whose bytes have not arrived may hold a removal made elsewhere: the next write
// must leave it current, so the removal is merged once it arrives instead of being lost.
TEST_F(RemovedTest, UnarrivedListIsNotSuperseded) {
  ASSERT_TRUE(a.vault->RemoveDevice("X", "tablet").ok());
  std::string fromA = a.store->CurrentHashes(kRemovedName)[0];
  // The version record travels without its bytes, so b lists the version but cannot read it.
  a.store->CopyTo(*b.store, {fromA});
  EXPECT_TRUE(ids(*b.vault).empty());

  ASSERT_TRUE(b.vault->RemoveDevice("Y", "watch").ok());
  // Nothing was readable when Y was added, so the write had nothing to replace and both versions
  // are current.
  EXPECT_TRUE(b.store->last_replaces.empty());
  auto heads = b.store->CurrentHashes(kRemovedName);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(std::find(heads.begin(), heads.end(), fromA) != heads.end());

  // The record is already known to b; this second sync brings the bytes that were held back.
  a.store->CopyTo(*b.store);
  auto got = ids(*b.vault);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"X", "Y"}));
}

}  // namespace
}  // namespace quillfort::vault
