// Followed tables across two engine nodes on loopback: B follows a table A writes. B's SQL over the
// followed table fetches its members from A before it answers; after A commits more members, B's
// follow tick fetches exactly the new ones over the secure wire and warms them, while a followed
// table whose only holder is gone is reported and does not stop the tick.
//
// With the follow loop running but its next tick far off, a sync round in either direction that
// brings a new version of a followed table makes the node fetch its members at once: a node that
// others fetch through holds them without waiting for the tick.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "invite/invite.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/tables/replicate.h"
#include "lake/tables/views.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"
#include "twonodes.h"

namespace vexil {
namespace {

const std::string kBin = QF_DUCKDB_BIN;

TEST(FollowEndToEnd, FollowedTablesReplicateFromTheirHolder) {
  qftest::TwoNodes t;
  ASSERT_TRUE(t.StartA("follow-library").ok());
  repo::Repo& ra = t.ra();
  auto& d = t.dir;

  // A writes six members of one column x, with the values 0 to 5.
  std::vector<std::string> stmts;
  for (int i = 0; i < 6; i++)
    stmts.push_back(fmt::format("COPY (SELECT {} AS x) TO {};", i, lake::sqlQuote(d.Sub(fmt::format("e{}.parquet", i)))));
  auto wrote = lake::runDuckTimed(kBin, stmts, "SELECT 1", false, {});
  ASSERT_TRUE(wrote.ok()) << wrote.status().message();
  std::vector<std::string> ev;
  for (int i = 0; i < 6; i++) {
    auto h = ra.AddFile(d.Sub(fmt::format("e{}.parquet", i)), {}, {});
    ASSERT_TRUE(h.ok()) << h.status().message();
    ev.push_back(*h);
  }
  repo::TableEntry events;
  events.Name = "events.table";
  events.Members = std::vector<std::string>(ev.begin(), ev.begin() + 3);
  repo::TableEntry ghost;
  ghost.Name = "ghost.table";
  ghost.Members = std::vector<std::string>{std::string(64, '7')};  // held by no node
  ASSERT_TRUE(ra.CommitTables({events, ghost}).ok());

  // B follows both tables from its start; it runs no follow loop, so the test drives the ticks.
  qftest::TwoNodes::JoinOptions jo;
  jo.tune = [](node::Config& cb) {
    cb.Follow = {"ghost", "events"};
    cb.FollowEvery = node::Off;
  };
  auto joined = t.JoinB(jo);
  ASSERT_TRUE(joined.ok()) << joined.message();
  ASSERT_TRUE(t.Secured());
  repo::Repo& rb = t.rb();
  EXPECT_EQ(lake::Followed(rb), (std::vector<std::string>{"ghost", "events"}));
  for (const auto& h : ev) EXPECT_FALSE(rb.HasBlob(h));

  // SQL over the followed table fetches its members first, then answers.
  auto sum = lake::SqlRun(rb, "SELECT sum(x) AS s FROM events", true);
  ASSERT_TRUE(sum.ok()) << sum.status().message();
  EXPECT_EQ(nlohmann::json::parse(lake::lastJSONResult(*sum))[0]["s"], "3");  // a HUGEINT sum keeps its digits as text
  for (int i = 0; i < 3; i++) EXPECT_TRUE(rb.HasBlob(ev[i]));

  // A commits three more members; B learns the new version by a sync pass and its tick fetches
  // exactly those three.
  events.Members = ev;
  ASSERT_TRUE(ra.CommitTables({events}).ok());
  t.B().Sync();
  std::vector<std::string> lines;
  base::Logger log = [&](std::string_view l) { lines.emplace_back(l); };
  EXPECT_EQ(lake::FollowTickWithin(base::Context::Background(), rb, log), 3);
  ASSERT_EQ(lines.size(), 3u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines[0].rfind("follow ghost: 0 of 1 fetched, stopped: member 7777777777: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "follow events: 3 new member(s) fetched");
  EXPECT_EQ(lines[2].rfind("follow events: warmed 6 member(s), ", 0), 0u) << lines[2];
  for (const auto& h : ev) EXPECT_TRUE(rb.HasBlob(h));
  sum = lake::SqlRun(rb, "SELECT sum(x) AS s FROM events", true);
  ASSERT_TRUE(sum.ok()) << sum.status().message();
  EXPECT_EQ(nlohmann::json::parse(lake::lastJSONResult(*sum))[0]["s"], "15");

  // Nothing new: the next tick fetches nothing and says nothing of events.
  lines.clear();
  EXPECT_EQ(lake::FollowTickWithin(base::Context::Background(), rb, log), 0);
  ASSERT_EQ(lines.size(), 1u);

  EXPECT_TRUE(t.B().Stop(base::Context::Background()).ok());
  EXPECT_TRUE(t.A().Stop(base::Context::Background()).ok());
}

TEST(FollowEndToEnd, NewVersionsARoundBringsAreFollowedAtOnce) {
  qftest::TwoNodes t;
  ASSERT_TRUE(t.StartA("follow-now-library").ok());
  repo::Repo& ra = t.ra();
  qftest::TwoNodes::JoinOptions jo;
  jo.tune = [](node::Config& cb) {
    cb.Follow = {"events"};
    cb.FollowEvery = std::chrono::hours(1);
  };
  auto joined = t.JoinB(jo);
  ASSERT_TRUE(joined.ok()) << joined.message();
  repo::Repo& rb = t.rb();

  const auto cases = t.EitherRound();
  repo::TableEntry events;
  events.Name = "events.table";
  events.Members = std::vector<std::string>{};
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    const std::string file = t.dir.Sub(fmt::format("n{}.parquet", i));
    auto wrote = lake::runDuckTimed(kBin, {fmt::format("COPY (SELECT {} AS x) TO {};", i, lake::sqlQuote(file))},
                                    "SELECT 1", false, {});
    ASSERT_TRUE(wrote.ok()) << wrote.status().message();
    auto h = ra.AddFile(file, {}, {});
    ASSERT_TRUE(h.ok()) << h.status().message();
    events.Members->push_back(*h);
    ASSERT_TRUE(ra.CommitTables({events}).ok());
    ASSERT_FALSE(rb.HasBlob(*h));
    const auto start = std::chrono::steady_clock::now();
    cases[i].run();
    while (!rb.HasBlob(*h) && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(rb.HasBlob(*h)) << "the new member was not fetched after the round";
  }
}

}  // namespace
}  // namespace vexil
