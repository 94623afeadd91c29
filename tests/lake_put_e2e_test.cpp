// Document puts on two engine nodes on loopback: 16 writer threads on each node put into a plain,
// an indexed and an encrypted collection while sync passes run. After convergence and member
// fetch every acknowledged document is readable on both nodes, and both return the same documents.
#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "invite/invite.h"
#include "lake/tables/catalog.h"
#include "lake/tables/datakeys.h"
#include "lake/duck.h"
#include "lake/fetch/fetch.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/tables/views.h"
#include "node/node.h"
#include "node/testutil_test.h"
#include "peersync/peersync.h"
#include "twonodes.h"

namespace vexil {
namespace {

using base::Json;
// The name "secret" picks the encrypted path in Documents; "plain" is not declared before the
// writers start, unlike the other two.
const std::vector<std::string> kColls = {"plain", "priced", "secret"};
constexpr int kWriters = 16;
constexpr int kPutsPerColl = 2;

// Returns the collection's member hashes after pulling in each blob this node does not hold yet. A
// blob that cannot be fetched fails the test but stays in the list; an unreadable member list
// gives an empty one.
std::vector<std::string> Fetched(repo::Repo& r, const std::string& coll) {
  lake::ResetMemberCaches();
  auto cm = lake::collectionMembers(r, coll, false, true);
  EXPECT_TRUE(cm.ok() && cm->has_value()) << coll;
  if (!cm.ok() || !cm->has_value()) return {};
  for (const auto& m : (*cm)->Members) {
    if (r.HasBlob(m)) continue;
    base::Status st = lake::FetchBlob(r, m);
    EXPECT_TRUE(st.ok()) << m << ": " << st.message();
  }
  return (*cm)->Members;
}

// Newest row per _id: id -> document text.
std::map<std::string, std::string> Documents(repo::Repo& r, const std::string& coll) {
  std::map<std::string, std::string> out;
  auto members = Fetched(r, coll);
  std::string key;
  if (coll == "secret") {
    // Only this collection needs a key; the others run the query with an empty one.
    auto k = lake::collKey(r, coll);
    EXPECT_TRUE(k.ok()) << k.status().message();
    key = k.ok() ? *k : "";
  }
  const std::string view = lake::ViewNameOf(lake::CollectionName(coll));
  // row_number ranks the rows of one _id from newest to oldest: with _ts 5 and 9, the row at 9
  // gets number 1 and is the one kept.
  auto res = lake::runWithViewsKeyedStmts(
      r, view, members, key, {},
      fmt::format("SELECT _id, doc FROM \"{}\" WHERE NOT _deleted "
                  "QUALIFY row_number() OVER (PARTITION BY _id ORDER BY _ts DESC) = 1 ORDER BY _id",
                  view),
      true);
  EXPECT_TRUE(res.ok()) << coll << ": " << res.status().message();
  if (!res.ok()) return out;
  auto rows = base::ParseJson(lake::lastJSONResult(*res));
  EXPECT_TRUE(rows.ok());
  if (!rows.ok()) return out;
  // The map orders by id, so two nodes' results can be compared with ==.
  for (const auto& row : *rows) out[row["_id"].get<std::string>()] = row["doc"].get<std::string>();
  return out;
}

TEST(LakePutEndToEnd, ConcurrentWritersOnTwoNodesConverge) {
  ASSERT_TRUE(base::InitCrypto().ok());
  // Diagnostics and a lower fold threshold can be asked for from the environment.
  qftest::TwoNodes t([](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_PIPE_TRACE" || n == "VEXIL_COLL_FOLD_MEMBERS")
      if (const char* v = std::getenv(n.c_str())) return std::string(v);
    return std::nullopt;
  });
  ASSERT_TRUE(t.StartA("put-library").ok());
  node::Node& A = t.A();
  repo::Repo& ra = t.ra();
  // One random key per run, set on both nodes, since B reads and writes the encrypted collection
  // too.
  const std::string key = base::Base64Encode(base::RandomBytes(24));
  ASSERT_TRUE(ra.SetEncryptionKey(key, {}).ok());

  // First versions, as a declaring key holder commits them.
  repo::TableEntry priced, secret;
  // The index and the encryption are declared with empty member lists before any put, so the
  // writers on both nodes start from the same settings.
  priced.Name = lake::CollectionName("priced");
  priced.Members = std::vector<std::string>{};
  priced.Indexes = {"price"};
  secret.Name = lake::CollectionName("secret");
  secret.Members = std::vector<std::string>{};
  secret.Encrypted = Json(true);
  ASSERT_TRUE(ra.CommitTables({priced, secret}).ok());

  auto joined = t.JoinB();
  ASSERT_TRUE(joined.ok()) << joined.message();
  node::Node& B = t.B();
  repo::Repo& rb = t.rb();
  ASSERT_TRUE(rb.SetEncryptionKey(key, {}).ok());
  lake::ResetMemberCaches();
  // B must have learned of the index by joining before its writers start; otherwise the run stops
  // here.
  ASSERT_EQ(lake::collectionIndexes(rb, "priced"), std::vector<std::string>{"price"});

  std::mutex mu;
  // Guarded by mu while the writers run; read without the lock once they are joined.
  std::map<std::string, std::set<std::string>> acked;
  std::atomic<int> failures{0};
  std::atomic<bool> writing{true};
  // Runs sync passes against the writers until the flag drops. No ASSERT may return from the test
  // between here and the joins, because destroying a joinable std::thread terminates the process.
  std::thread syncer([&] {
    while (writing) {
      B.Sync();
      A.Sync();
    }
  });
  std::vector<std::thread> ws;
  for (auto* node : {&ra, &rb})
    for (int t = 0; t < kWriters; t++)
      ws.emplace_back([&, node, t] {
        for (int i = 0; i < kPutsPerColl; i++)
          for (const auto& coll : kColls) {
            // The price is distinct per writer and round on a node as long as i stays below 10:
            // writer 3 in round 1 writes 31.
            Json doc = {{"price", t * 10 + i}, {"by", node == &ra ? "alpha" : "beta"}, {"coll", coll}};
            // The same document goes in twice in one call, and the count checked at the end
            // expects two separate ids for it.
            auto ids = lake::DocPut(*node, coll, {doc, doc});
            if (!ids.ok()) {
              failures++;
              // A failed put is recorded without leaving the thread, so the other puts still run;
              // the test stops after the joins.
              ADD_FAILURE() << coll << ": " << ids.status().message();
              continue;
            }
            // Taken only after the put returns, so the puts themselves overlap.
            std::lock_guard l(mu);
            for (const auto& id : *ids) acked[coll].insert(id);
          }
      });
  for (auto& w : ws) w.join();
  // The flag drops only after the last writer is done, so syncing covers the whole writing phase.
  // After the second join no other thread of this test uses the repos.
  writing = false;
  syncer.join();
  ASSERT_EQ(failures.load(), 0);
  // Sync until both catalogs list the same versions of every collection (a loaded machine can
  // leave a backlog after the writers stop).
  auto versions = [&](repo::Repo& r) {
    // Maps each collection to its set of version hashes, so listing order does not matter when the
    // nodes are compared.
    std::map<std::string, std::set<std::string>> out;
    for (const auto& coll : kColls) {
      auto files = r.ListFilesNamed(lake::CollectionName(coll));
      if (files.ok())
        for (const auto& f : *files) out[coll].insert(f.Hash);
    }
    return out;
  };
  // Passes 0 and 1 run regardless; passes 2 to 29 run only while the catalogs differ, so a backlog
  // cannot loop forever.
  for (int i = 0; i < 2 || (i < 30 && versions(ra) != versions(rb)); i++) {
    B.Sync();
    A.Sync();
  }
  ASSERT_EQ(versions(ra), versions(rb));

  for (const auto& coll : kColls) {
    SCOPED_TRACE(coll);
    auto onA = Documents(ra, coll);
    auto onB = Documents(rb, coll);
    // Two nodes times two copies times 16 writers times 2 rounds makes 128 ids. A repeated id
    // would shrink the set and show here.
    EXPECT_EQ(acked[coll].size(), size_t{2 * 2 * kWriters * kPutsPerColl});
    for (const auto& id : acked[coll]) {
      EXPECT_TRUE(onA.count(id)) << id << " missing on alpha";
      EXPECT_TRUE(onB.count(id)) << id << " missing on beta";
    }
    // With every acknowledged id found above, equal sizes mean there are no extra documents
    // either.
    EXPECT_EQ(onA.size(), acked[coll].size());
    EXPECT_TRUE(onA == onB);
  }
  // The indexed collection's members carry the price column; the encrypted ones no plaintext.
  auto pricedMembers = Fetched(ra, "priced");
  ASSERT_FALSE(pricedMembers.empty());
  // Reads the schema straight from the first member's Parquet file, without the views; DESCRIBE
  // gives one row per column.
  auto cols = lake::duckJSON(QF_DUCKDB_BIN, {},
                             "DESCRIBE SELECT * FROM read_parquet(" + lake::sqlQuote(ra.BlobPath(pricedMembers[0])) + ")");
  ASSERT_TRUE(cols.ok()) << cols.status().message();
  bool hasPrice = false;
  for (const auto& c : *cols) hasPrice |= c["column_name"] == "ix_price";
  EXPECT_TRUE(hasPrice);
  for (auto* node : {&ra, &rb})
    for (const auto& m : Fetched(*node, "secret")) {
      // Searches the raw stored bytes for a key, quotes included, that each document written here
      // has.
      auto body = base::ReadFile(node->BlobPath(m));
      ASSERT_TRUE(body.ok());
      EXPECT_EQ(body->find("\"by\""), std::string::npos) << "member " << m << " on " << node->Config().NodeID;
    }
}

}  // namespace
}  // namespace vexil
