#include "xfer/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/crypto.h"
#include "xfer/fixture_test.h"
#include "xfer/torrent.h"

namespace vexil::xfer {
namespace {

using namespace testing;

std::string IH(const BlobInfo& b, const std::string& name = "blob.bin") {
  return *InfohashV2(name, static_cast<int64_t>(b.data.size()), b.pieceLength, *base::HexDecode(b.hash));
}

TEST(SeedResolver, ResolvesHeldBlobsByTheFirst20BytesOfTheirInfohash) {
  TempDir d;
  auto r = NewLib(d, "a");
  BlobInfo b = Describe(Data(40000, 1), 16384);
  AddToLib(*r, d, b, true);
  SeedResolver res(*r);

  std::string ih = IH(b);
  EXPECT_FALSE(res.Resolve(ih.substr(0, 19)));
  auto f = res.Resolve(ih);  // 32 bytes: the first 20 count
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "blob.bin");
  EXPECT_EQ(f->Path, r->BlobPath(b.hash));
  EXPECT_EQ(f->Length, 40000);
  EXPECT_EQ(f->PieceLength, 16384);
  EXPECT_EQ(base::Sha256(f->Info), ih);
  EXPECT_TRUE(res.Resolve(ih.substr(0, 20)));
  EXPECT_FALSE(res.Resolve(std::string(20, 'x')));
}

TEST(SeedResolver, FindsNewFilesAndBlobsThatArriveLater) {
  TempDir d;
  auto r = NewLib(d, "a");
  SeedResolver res(*r);
  BlobInfo first = Describe(Data(100, 1), 16384);
  AddToLib(*r, d, first, true);
  ASSERT_TRUE(res.Resolve(IH(first)));

  // Added after the previous lookup, not yet held: known but not served.
  BlobInfo later = Describe(Data(200, 2), 16384);
  AddToLib(*r, d, later, false);
  EXPECT_FALSE(res.Resolve(IH(later)));
  // The blob arrives without any new row.
  std::string src = d.Sub("later");
  ASSERT_TRUE(base::WriteFile(src, later.data).ok());
  ASSERT_TRUE(r->ImportBlob(later.hash, src).ok());
  EXPECT_TRUE(res.Resolve(IH(later)));

  // A removed file whose blob is still here is still seeded.
  ASSERT_TRUE(r->TombstoneFiles({first.hash}).ok());
  EXPECT_TRUE(res.Resolve(IH(first)));
}

TEST(SeedResolver, BlobAddedAfterAnEarlierRemovalIsFound) {
  TempDir d;
  auto r = NewLib(d, "a");
  SeedResolver res(*r);
  BlobInfo revived = Describe(Data(500, 3), 16384);
  BlobInfo other = Describe(Data(600, 4), 16384);
  // The removal comes first and leaves a row without a name; a later row is indexed past it.
  ASSERT_TRUE(r->TombstoneFiles({revived.hash}).ok());
  AddToLib(*r, d, other, true);
  ASSERT_TRUE(res.Resolve(IH(other)));
  EXPECT_FALSE(res.Resolve(IH(revived)));
  // The winning addition fills that row in place.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  AddToLib(*r, d, revived, true);
  ASSERT_EQ(r->ListFilesNamed("blob.bin")->size(), 2u);
  EXPECT_TRUE(res.Resolve(IH(revived)));
  auto all = res.Infohashes();
  EXPECT_EQ(all.size(), 2u);
}

TEST(SeedResolver, ABlobAddedAgainUnderAnotherNameIsFoundByItsNewInfohash) {
  // An identical file added again under another name takes over the row: its infohash changes.
  TempDir d;
  auto r = NewLib(d, "a");
  SeedResolver res(*r);
  BlobInfo b = Describe(Data(700, 5), 16384);
  AddToLib(*r, d, b, true, "t.delta.parquet");
  ASSERT_TRUE(res.Resolve(IH(b, "t.delta.parquet")));
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  AddToLib(*r, d, b, true, "t.compact.parquet");
  ASSERT_EQ(r->ListFilesNamed("t.compact.parquet")->size(), 1u);
  auto f = res.Resolve(IH(b, "t.compact.parquet"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Name, "t.compact.parquet");
  // A peer that has not heard of the newer addition still asks by the older name.
  EXPECT_TRUE(res.Resolve(IH(b, "t.delta.parquet")));
  auto all = res.Infohashes();
  EXPECT_NE(std::find(all.begin(), all.end(), IH(b, "t.compact.parquet").substr(0, 20)), all.end());
}

TEST(SeedResolver, EngineBookkeepingFilesAreNeverSeeded) {
  TempDir d;
  auto r = NewLib(d, "a");
  SeedResolver res(*r);
  struct Case {
    std::string name;
    bool seeded;
  } cases[] = {
      {"_vexil_stores.main", false},
      {"_vexil_kafka_offsets.t", false},
      {"_vexil_storesx", true},
      {"_vexil_stores", true},
  };
  uint32_t seed = 10;
  for (const auto& c : cases) {
    BlobInfo b = Describe(Data(300, ++seed), 16384);
    AddToLib(*r, d, b, true, c.name);
    EXPECT_EQ(res.Resolve(IH(b, c.name)).has_value(), c.seeded) << c.name;
  }
}

}  // namespace
}  // namespace vexil::xfer
