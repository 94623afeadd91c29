/*
 * Tests the decision log from queuing a result to reading its document back from a reopened
 * library. Most cases put a Recorder in place of the lake writer and check the batches it
 * received; the others let rows go through the real document store. The fixture fixes the clock
 * and switches the timer to manual, so rows stay queued until a test flushes, fires the timer or
 * fills a batch. The log's state is shared by the process, so TearDown empties the buffer and
 * resets each hook the fixture or a test has set.
 */
#include "decisions/libfixture_test.h"
#include "decisions/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "lake/duck.h"
#include "lake/docs/find.h"
#include "lake/docs/members.h"

namespace vexil::decisions {
namespace {

using base::Json;
using namespace std::chrono_literals;
using testing::kDuck;

// Of these fields the log reads only ID, which names the collection, and Log, which selects the
// results to keep.
Spec logged(std::string id, std::string log) {
  Spec s;
  s.ID = std::move(id);
  s.Type = "noul";
  s.Log = std::move(log);
  return s;
}

// Build, Escalation, AnsweredBy and HeadValue stay unset, so a row made from this result lacks
// their optional keys unless a test fills them in.
Result result(std::string name, bool abstained) {
  Result r;
  r.Decision = std::move(name);
  r.Value = true;
  r.P = abstained ? 0.55 : 0.93;
  r.Probabilities = {{"false", 1 - r.P}, {"true", r.P}};
  r.Abstained = abstained;
  r.Head = std::string(64, 'h');
  r.Embedder = "bge-small";
  r.Micros = 12.5;
  return r;
}

// Records the batches written, and lets a test wait (bounded) for them.
struct Recorder {
  struct Batch {
    repo::Repo* r;
    std::string coll;
    std::vector<Json> rows;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Batch> batches;
  // Returned by the writer after it has recorded the batch. The default is success; a test sets an
  // error here to simulate a failed insert.
  base::Status fail;

  LogWriteFunc fn() {
    // The function keeps a pointer to this recorder, and TearDown flushes before it removes the
    // writer. A test must therefore leave no rows queued when its recorder goes out of scope.
    return [this](repo::Repo& r, const std::string& coll, const std::vector<Json>& rows) -> base::Status {
      std::lock_guard l(mu);
      batches.push_back({&r, coll, rows});
      cv.notify_all();
      return fail;
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock l(mu);
    // The predicate is checked before the first wait, so batches that arrived earlier count. After
    // 30 seconds the result is false and the test fails instead of hanging.
    return cv.wait_for(l, 30s, [&] { return batches.size() >= n; });
  }
  size_t count() {
    std::lock_guard l(mu);
    return batches.size();
  }
  // The caller must hold mu. The function does not lock it, because waitRows calls it from a
  // predicate that runs with the mutex already held.
  size_t rowsLocked() {
    size_t n = 0;
    for (const auto& b : batches) n += b.rows.size();
    return n;
  }
  // Waits (bounded) until n rows were written in all.
  bool waitRows(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 30s, [&] { return rowsLocked() >= n; });
  }
};

class DecisionLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("decisions-log");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "log-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    lake::ResetMemberCaches();
    lake::SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kDuck;
      return std::nullopt;
    });
    SetLogClockForTest([this] { return now_; });
    // Without this, the background thread could flush a second after the first row and split the
    // batches a test counts.
    SetManualLogTimerForTest(true);
  }
  void TearDown() override {
    // Comes before Close and before the writer is reset, so leftover rows still go where the test
    // sent them and do not leak into the next test.
    Flush();
    SetLogWriterForTest(nullptr);
    SetLogClockForTest(nullptr);
    SetManualLogTimerForTest(false);
    lake::SetEnvLookup(nullptr);
    if (r_) (void)r_->Close();
    lake::ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  std::vector<Json> readLog(repo::Repo& r, const std::string& name) {
    lake::ResetMemberCaches();
    auto f = lake::docFindCore(r, "decisions." + name + ".log", Json(), lake::FindOpts{}, false);
    EXPECT_TRUE(f.ok()) << f.status().message();
    std::vector<Json> out;
    if (f.ok())
      for (const auto& d : f->docs) out.push_back(*base::ParseJson(d));
    // The id begins with the row's time, so this is time order. Rows of the same millisecond fall
    // in random order, so a test that depends on order must advance now_ between them.
    std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return a["_id"] < b["_id"]; });
    return out;
  }
  // It has thirteen digits, so it fills the padded prefix of an id exactly.
  int64_t now_ = 1765000000123;
  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
};

TEST_F(DecisionLog, WhatIsLogged) {
  Recorder rec;
  SetLogWriterForTest(rec.fn());
  // Nothing to log: no row and no timer.
  logDecision(*r_, logged("quiet", ""), result("quiet", true), "text", "");
  logDecision(*r_, logged("quiet", "none"), result("quiet", true), "text", "");
  logDecision(*r_, logged("unsure", "abstained"), result("unsure", false), "text", "");
  EXPECT_FALSE(LogTimerArmed());
  EXPECT_EQ(LogPendingForTest(), 0u);

  // The 5000 bytes exceed the limit of 2000, so the row keeps the first 2000 and an ellipsis.
  logDecision(*r_, logged("unsure", "abstained"), result("unsure", true), std::string(5000, 'x'), "");
  Result esc = result("all", false);
  esc.Build = "b1";
  esc.Escalation = "answered";
  esc.AnsweredBy = "n2";
  esc.HeadValue = false;
  // A row id is given, so the row carries it under "row" and leaves out the text.
  logDecision(*r_, logged("all", "all"), esc, "short text", "r1");
  Flush();
  ASSERT_EQ(rec.count(), 2u);
  std::map<std::string, Json> byColl;
  for (const auto& b : rec.batches) {
    ASSERT_EQ(b.rows.size(), 1u);
    byColl[b.coll] = b.rows[0];
  }
  const Json& u = byColl.at("decisions.unsure.log");
  EXPECT_TRUE(u["_id"].get<std::string>().starts_with("1765000000123-"));
  EXPECT_EQ(u["_id"].get<std::string>().size(), 13u + 1 + 8);
  EXPECT_EQ(u["at"], now_);
  EXPECT_EQ(u["state"], std::string(2000, 'x') + "\u2026");
  EXPECT_FALSE(u.contains("row"));
  EXPECT_FALSE(u.contains("build"));
  EXPECT_FALSE(u.contains("head_value"));
  std::vector<std::string> keys;
  for (auto it = u.begin(); it != u.end(); ++it) keys.push_back(it.key());
  // The comparison covers order as well as presence: keys must come out in the order logRow adds
  // them, and no optional key may slip in.
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "at", "decision", "value", "p", "abstained", "head", "embedder",
                                            "micros", "state"}));
  const Json& a = byColl.at("decisions.all.log");
  EXPECT_EQ(a["row"], "r1");
  EXPECT_FALSE(a.contains("state"));
  EXPECT_EQ(a["build"], "b1");
  EXPECT_EQ(a["escalation"], "answered");
  EXPECT_EQ(a["answered_by"], "n2");
  EXPECT_EQ(a["head_value"], false);

  // Flush with nothing waiting writes nothing.
  Flush();
  EXPECT_EQ(rec.count(), 2u);
}

TEST_F(DecisionLog, TimerAndBatchSize) {
  Recorder rec;
  SetLogWriterForTest(rec.fn());
  for (int i = 0; i < 5; i++) logDecision(*r_, logged("five", "all"), result("five", false), "t", "");
  EXPECT_TRUE(LogTimerArmed());
  EXPECT_EQ(rec.count(), 0u);
  EXPECT_TRUE(FireLogTimerForTest());
  ASSERT_EQ(rec.count(), 1u);
  EXPECT_EQ(rec.batches[0].rows.size(), 5u);
  EXPECT_FALSE(LogTimerArmed());

  // 300 rows: one write of everything waiting at the 256th (another decision's rows too), the
  // rest by the timer.
  logDecision(*r_, logged("other", "all"), result("other", false), "t", "");
  for (int i = 0; i < 256; i++) logDecision(*r_, logged("many", "all"), result("many", false), "t", "");
  // The background thread does this flush, so the test has to wait. The three batches are the
  // earlier one of five rows, then one each for "other" and "many".
  ASSERT_TRUE(rec.waitFor(3));
  // Holds as soon as the batches are seen, because Flush empties the buffer and disarms the timer
  // before it writes.
  EXPECT_EQ(LogPendingForTest(), 0u);
  EXPECT_FALSE(LogTimerArmed());
  size_t many = 0, other = 0;
  for (size_t i = 1; i < 3; i++) (rec.batches[i].coll == "decisions.many.log" ? many : other) = rec.batches[i].rows.size();
  EXPECT_EQ(many, 256u);
  EXPECT_EQ(other, 1u);
  for (int i = 0; i < 44; i++) logDecision(*r_, logged("many", "all"), result("many", false), "t", "");
  EXPECT_TRUE(LogTimerArmed());
  EXPECT_EQ(rec.count(), 3u);
  EXPECT_TRUE(FireLogTimerForTest());
  ASSERT_EQ(rec.count(), 4u);
  EXPECT_EQ(rec.batches[3].rows.size(), 44u);
}

TEST_F(DecisionLog, RealTimerWritesAfterASecond) {
  SetManualLogTimerForTest(false);
  Recorder rec;
  SetLogWriterForTest(rec.fn());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; i++) logDecision(*r_, logged("five", "all"), result("five", false), "t", "");
  ASSERT_TRUE(rec.waitFor(1));
  // The start was taken before the first row was queued, so the deadline cannot fall less than
  // logEvery after it. Only the lower bound is checked, since a busy machine may be late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, logEvery);
  EXPECT_EQ(rec.batches[0].rows.size(), 5u);
}

TEST_F(DecisionLog, FailedWriteIsReported) {
  Recorder rec;
  rec.fail = base::Error("disk full");
  SetLogWriterForTest(rec.fn());
  for (int i = 0; i < 3; i++) logDecision(*r_, logged("spam", "all"), result("spam", false), "t", "");
  ::testing::internal::CaptureStderr();
  Flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "decisions: 3 log row(s) of spam lost: disk full\n");
  EXPECT_EQ(LogPendingForTest(), 0u);
}

TEST_F(DecisionLog, RowsReachTheLibraryAndSurviveReopening) {
  logDecision(*r_, logged("spam", "all"), result("spam", false), "first", "");
  // Gives the second row a later id, so the sorted result has a fixed order.
  now_ += 5;
  logDecision(*r_, logged("spam", "all"), result("spam", true), "second", "");
  Flush();
  ASSERT_TRUE(r_->Close().ok());
  r_.reset();
  auto r = repo::Repo::Open(dir_ + "/lib");
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The reopened library replaces the closed one in the fixture, so TearDown closes it.
  r_ = std::move(r).value();
  auto rows = readLog(*r_, "spam");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["state"], "first");
  EXPECT_EQ(rows[1]["state"], "second");
  EXPECT_EQ(rows[1]["abstained"], true);
  EXPECT_EQ(rows[1]["at"], now_);
}

TEST_F(DecisionLog, ClosingALibraryWritesItsRows) {
  // A second library, closed with rows waiting: they are written by its close, and the later
  // flush does not touch it (the sanitizer would see a use after free).
  auto other = repo::Repo::Init(dir_ + "/other", "other-lib", "here", repo::Options{});
  ASSERT_TRUE(other.ok());
  auto o = std::move(other).value();
  for (int i = 0; i < 3; i++) logDecision(*o, logged("spam", "all"), result("spam", false), "t", "");
  logDecision(*r_, logged("spam", "all"), result("spam", false), "kept", "");
  ASSERT_TRUE(o->Close().ok());
  o.reset();
  // The one row left belongs to the fixture's library; the three of the other library were taken
  // out by its close.
  EXPECT_EQ(LogPendingForTest(), 1u);
  Flush();
  EXPECT_EQ(readLog(*r_, "spam").size(), 1u);
  auto back = repo::Repo::Open(dir_ + "/other");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(readLog(**back, "spam").size(), 3u);
  (void)(*back)->Close();
}

TEST_F(DecisionLog, ManyThreads) {
  Recorder rec;
  SetLogWriterForTest(rec.fn());
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&] {
      // Eight threads with 200 rows each make 1600, enough to fill batches of 256 and start
      // background flushes while other threads are still queuing.
      for (int i = 0; i < 200; i++) logDecision(*r_, logged("busy", "all"), result("busy", false), "t", "");
    });
  for (auto& t : ts) t.join();
  Flush();
  // Every row written exactly once, whichever flush took it (the flush task may still be writing
  // a full batch it took).
  ASSERT_TRUE(rec.waitRows(1600));
  std::lock_guard l(rec.mu);
  size_t n = 0;
  std::set<std::string> ids;
  for (const auto& b : rec.batches)
    for (const auto& row : b.rows) {
      n++;
      ids.insert(row["_id"].get<std::string>());
    }
  EXPECT_EQ(n, 1600u);
  // All rows share the fixed clock's millisecond, so distinct ids rest on their random part alone.
  EXPECT_EQ(ids.size(), 1600u);
}

}  // namespace
}  // namespace vexil::decisions
