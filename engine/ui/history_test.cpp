/*
 * Runs the pipeline history route against a real library on disk and checks what it reports for
 * stored pipelines. The fixture opens two nodes of one library and calls the server's handler
 * directly, without listening on a port. The test first makes a fork by writing the same
 * collection on both nodes between two syncs, then stores six pipelines that each exercise a
 * different rule. One GET is then checked twice: every row in summary, and the forked row in full.
 */
#include <gtest/gtest.h>

#include <thread>

#include "lake/libfixture_test.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "pipespec/store.h"
#include "ui/routes_test.h"
#include "ui/server.h"

namespace vexil::ui {
namespace {

using base::Json;

// The console's library ("here") and a second node of the same library ("there"); operations and
// blobs move between them by hand, as a sync would move them.
class HistoryRoute : public lake::testing::LakeLib {
 protected:
  void SetUp() override {
    LakeLib::SetUp();
    // A fatal failure inside a helper leaves only that helper, so the wrapper is needed to stop
    // the setup here. TearDown still runs then, which is why it tests b_ first.
    ASSERT_NO_FATAL_FAILURE(lake::testing::OpenOtherNode(*r_, dir_ + "/there", b_));
    // The stub brings nothing in, so a manifest reaches the other node only through SyncByHand.
    lake::SetFetchManifestFn([](repo::Repo&, const std::string&) { return false; });
    srv = std::make_unique<Server>();
    srv->Repo = r_.get();
    h = srv->Handler();
  }
  // The server goes first because it holds a bare pointer to the repository that the base fixture
  // owns.
  void TearDown() override {
    srv.reset();
    if (b_) (void)b_->Close();
    LakeLib::TearDown();
  }
  Recorder call(const std::string& method, const std::string& target) {
    return Serve(h, method, target);
  }
  void put(repo::Repo& r, const std::string& coll, const std::string& id) {
    ASSERT_TRUE(lake::DocPutTS(r, coll, {Json{{"_id", id}}}).ok());
    // Versions a millisecond apart at least, so "newest first" has one answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // Parsing and writing the spec back stores it in the form SpecJson gives. The document id is the
  // pipeline's name, and ts comes back as the row's "ts".
  void store(const std::string& specJson, int64_t ts) {
    auto s = pipespec::SpecFromJson(*base::ParseJson(specJson));
    ASSERT_TRUE(s.ok()) << s.status().message();
    Json doc{{"_id", s->Name}, {"kind", "pipeline-spec"}, {"spec", pipespec::SpecJson(*s)}, {"ts", ts}};
    ASSERT_TRUE(lake::DocPutTS(*r_, "pipelines", {doc}).ok());
  }
  std::unique_ptr<repo::Repo> b_;
  std::unique_ptr<Server> srv;
  ui::Handler h;
};

// Repeated here because the route's own constants are local to its file; the joined text must
// match them byte for byte.
const char* kForkedWarn =
    "forked: this collection has more than one head — a distributed collection writer branched it; pin the pipeline "
    "and re-derive";
const char* kUnpinnedWarn =
    "collection target, not pinned — distributing it across nodes can fork it; pin the pipeline to one node";

TEST_F(HistoryRoute, TargetsReadAsRunsWithForksFlagged) {
  EXPECT_EQ(call("GET", "/api/pipeline/history").Body, "[]");

  // Both nodes write "out" from the same start before they sync again: two heads here.
  put(*r_, "out", "1");
  lake::testing::SyncByHand(*r_, *b_, true);
  put(*r_, "out", "2");
  put(*b_, "out", "3");
  // Read while each node has a single head of "out", so the name still means that node's own
  // version.
  const std::string mine = *r_->ResolveRef("out.collection"), theirs = *b_->ResolveRef("out.collection");
  ASSERT_NE(theirs, mine);
  lake::testing::SyncByHand(*b_, *r_, false);  // its manifest arrives, its new member does not
  put(*r_, "single", "1");
  put(*r_, "mixed", "1");

  // The padded " ev " must come back trimmed, and the filter's collection must count as neither
  // source nor target.
  store(R"({"version":1,"name":"forked","pin":"here","nodes":[{"id":"s","type":"source","attrs":{"collection":" ev "}},
    {"id":"m","type":"filter","attrs":{"collection":"ignored"}},
    {"id":"t","type":"target","attrs":{"collection":"out"}}],"links":[{"from":"s","to":"t"}]})", 1234);
  store(R"({"version":1,"name":"calm","pin":"here","realtime":true,"nodes":[{"id":"s","type":"source","attrs":{"collection":"ev"}},
    {"id":"t","type":"target","attrs":{"collection":"single"}}]})", 5);
  // With no kind given the target counts as a collection, and with no pin it earns the warning
  // even before any head exists.
  store(R"({"version":1,"name":"loose","nodes":[{"id":"s","type":"source","attrs":{"collection":"ev"}},
    {"id":"t","type":"target","attrs":{"collection":"not_yet"}}]})", 5);
  // The head found here is mixed.collection, so its kind overrides the "table" the spec claims.
  store(R"({"version":1,"name":"mislabelled","pin":"here","nodes":[{"id":"t","type":"target","attrs":{"kind":" table ","collection":"mixed"}}]})", 5);
  // A blank source is dropped, leaving sources null. A table target needs no pin, so no warning is
  // due.
  store(R"({"version":1,"name":"a-table","nodes":[{"id":"s","type":"source","attrs":{"collection":"  "}},
    {"id":"t","type":"target","attrs":{"kind":"table","collection":"facts"}}]})", 5);
  store(R"({"version":1,"name":"bare","nodes":[]})", 5);

  auto w = call("GET", "/api/pipeline/history");
  ASSERT_EQ(w.Code(), 200) << w.Body;
  Json rows = *base::ParseJson(w.Body);
  ASSERT_EQ(rows.size(), 6u) << w.Body;

  // Listed in byte order of the names, not in the order stored; the fixed indexes 2 (calm) and 3
  // (forked) below rely on it.
  struct Want {
    std::string name;
    Json sources;
    Json targets;  // [name, kind, heads, forked] per target
    std::string warn;
  } want[] = {
      {"a-table", nullptr, Json::array({Json::array({"facts", "table", 0, false})}), ""},
      {"bare", nullptr, Json::array(), ""},
      {"calm", Json::array({"ev"}), Json::array({Json::array({"single", "collection", 1, false})}), ""},
      {"forked", Json::array({"ev"}), Json::array({Json::array({"out", "collection", 2, true})}), kForkedWarn},
      {"loose", Json::array({"ev"}), Json::array({Json::array({"not_yet", "collection", 0, false})}), kUnpinnedWarn},
      {"mislabelled", nullptr, Json::array({Json::array({"mixed", "collection", 1, false})}), ""},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    const Json& row = rows[i];
    const Want& c = want[i];
    EXPECT_EQ(row["name"], c.name);
    EXPECT_EQ(row["sources"], c.sources) << c.name;
    Json targets = Json::array();
    // Heads are reduced to their count, since hashes and times differ from run to run.
    for (const auto& t : row["targets"]) targets.push_back(Json::array({t["name"], t["kind"], t["heads"].size(), t["forked"]}));
    EXPECT_EQ(targets, c.targets) << c.name;
    EXPECT_EQ(row["warn"], c.warn) << c.name;
  }

  // The forked row whole: the head written last first, each with its members and those held here.
  const Json& forked = rows[3];
  const int64_t theirAt = r_->FileRecord(theirs)->Ts, myAt = r_->FileRecord(mine)->Ts;
  ASSERT_GT(theirAt, myAt);
  Json expect = Json::parse(R"({"name":"forked","state":"","pin":"here","realtime":false,"runAt":0,"ts":1234,
    "sources":["ev"],"targets":[{"name":"out","kind":"collection","heads":[],"forked":true}],"warn":""})");
  expect["warn"] = kForkedWarn;
  // Their version holds documents 1 and 3, but only 1 was synced here: two members, one local.
  // Ours holds 1 and 2, both local.
  expect["targets"][0]["heads"] = Json::array({
      Json{{"hash", theirs.substr(0, 10)}, {"members", 2}, {"local", 1}, {"at", theirAt}},
      Json{{"hash", mine.substr(0, 10)}, {"members", 2}, {"local", 2}, {"at", myAt}},
  });
  EXPECT_EQ(forked.dump(), expect.dump());
  EXPECT_EQ(rows[2]["realtime"], true);
  // The route declines anything but GET, so the answer is 404 and not the handler's own 405.
  EXPECT_EQ(call("POST", "/api/pipeline/history").Code(), 404);
}

}  // namespace
}  // namespace vexil::ui
