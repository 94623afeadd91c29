/*
 * Checks how puts are grouped into members, by holding commits back and then counting the rows of
 * each stored member with DuckDB. The fixture opens a fresh repository in a temporary directory
 * and switches member batching on for the process. QueuedBehindBacklog builds a known queue, so
 * two tests can expect exact member sizes. The last test leaves grouping to thread timing and
 * checks totals only.
 */
#include "lake/docs/batcher.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/files.h"
#include "lake/duck.h"
#include "lake/docs/group.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/libfixture_test.h"

namespace vexil::lake {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::kDuck;

class Batcher : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-batch");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "batch-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    ResetMemberCaches();
    SetMemberBatchForTest(true);
    SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kDuck;
      return std::nullopt;
    });
  }
  // The switches set here and in the tests are process-wide, so each is restored before the next
  // test.
  void TearDown() override {
    if (r_) (void)r_->Close();
    SetMemberBatchForTest(std::nullopt);
    SetBatcherSettingsForTest({});
    SetEnvLookup(nullptr);
    ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  std::vector<Json> Docs(int n, const std::string& tag) {
    std::vector<Json> out;
    for (int i = 0; i < n; i++) out.push_back(Json{{"_id", tag + "-" + std::to_string(i)}});
    return out;
  }
  // Returns the row counts sorted, so expectations don't depend on member order. An unknown
  // collection gives an empty list and an unreadable member -1.
  std::vector<int64_t> MemberRows(const std::string& name) {
    ResetMemberCaches();
    auto cm = collectionMembers(*r_, name, false, true);
    std::vector<int64_t> out;
    if (!cm.ok() || !*cm) return out;
    for (const auto& h : (*cm)->Members) {
      auto rows = duckJSON(kDuck, {}, "SELECT count(*) AS n FROM read_parquet(" + sqlQuote(r_->BlobPath(h)) + ")");
      EXPECT_TRUE(rows.ok());
      out.push_back(rows.ok() ? (*rows)[0]["n"].get<int64_t>() : -1);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Two puts occupy the committer (one committing, held by the pause; one queued behind it);
  // then `sizes` puts arrive and only queue.
  void QueuedBehindBacklog(const std::vector<int>& sizes) {
    auto g = groupCommitter(*r_, "c");
    // Sized before any thread starts, because the threads write into its elements. Slots 0 and 1
    // belong to the puts that occupy the committer.
    std::vector<base::Result<PutResult>> rs(sizes.size() + 2, base::Error("unset"));
    std::vector<std::thread> ts;
    pauseCommits(*r_, "c", [&] {
      ts.emplace_back([&] { rs[0] = DocPutTS(*r_, "c", Docs(1, "w0")); });
      // Polling ends after 2000 sleeps of 2 ms, so a stuck put shows up as a failed check below
      // and not as an endless loop.
      for (int i = 0; i < 2000 && backlog(*g) < 1; i++) std::this_thread::sleep_for(2ms);
      ts.emplace_back([&] { rs[1] = DocPutTS(*r_, "c", Docs(1, "w1")); });
      for (int i = 0; i < 2000 && backlog(*g) < 2; i++) std::this_thread::sleep_for(2ms);
      // A failure returns from the lambda only, so the threads are still joined below.
      ASSERT_EQ(backlog(*g), 2);
      for (size_t i = 0; i < sizes.size(); i++) {
        ts.emplace_back([&, i] { rs[i + 2] = DocPutTS(*r_, "c", Docs(sizes[i], "q" + std::to_string(i))); });
        // Waiting for each put to be queued before starting the next fixes their order.
        for (int k = 0; k < 2000 && batcherQueued(*r_, "c") < i + 1; k++) std::this_thread::sleep_for(2ms);
      }
      EXPECT_EQ(batcherQueued(*r_, "c"), sizes.size());
    });
    for (auto& t : ts) t.join();
    for (auto& r : rs) EXPECT_TRUE(r.ok()) << r.status().message();
  }
  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
};

TEST_F(Batcher, PutsQueuedBehindABacklogShareOneMember) {
  // Ten puts of 10 rows make one member of 100, beside the two single-row members that held the
  // committer.
  QueuedBehindBacklog(std::vector<int>(10, 10));
  EXPECT_EQ(MemberRows("c"), (std::vector<int64_t>{1, 1, 100}));
  // All 102 documents are stored.
  ResetMemberCaches();
  EXPECT_EQ(collectionRowCount(*r_, "c"), 102);
}

TEST_F(Batcher, MemberRowsSplitsQueuedPuts) {
  BatcherSettings st;
  st.maxRows = 150;
  SetBatcherSettingsForTest(st);
  QueuedBehindBacklog({100, 100, 100});
  // 100 + 100 exceeds 150, so each put gets its own member.
  EXPECT_EQ(MemberRows("c"), (std::vector<int64_t>{1, 1, 100, 100, 100}));
}

TEST_F(Batcher, ConcurrentBatchedPutsAllLandAndShareResults) {
  std::vector<std::thread> ts;
  std::vector<base::Result<std::vector<std::string>>> rs(24, base::Error("unset"));
  for (int i = 0; i < 24; i++) ts.emplace_back([&, i] { rs[i] = DocPut(*r_, "c", Docs(3, "p" + std::to_string(i))); });
  for (auto& t : ts) t.join();
  for (auto& r : rs) ASSERT_TRUE(r.ok()) << r.status().message();
  ResetMemberCaches();
  EXPECT_EQ(collectionRowCount(*r_, "c"), 72);
  auto rows = MemberRows("c");
  // Timing decides how many puts share a member, so only the upper bound of one member per put is
  // certain.
  EXPECT_LE(rows.size(), 24u);
}

}  // namespace
}  // namespace vexil::lake
