/*
 * Runs the pipeline, model, placement and ingest routes in process, against a temporary library
 * and a fake clock, and compares status codes and JSON answers. The fixture joins a Server to the
 * library and offers two ways in: requests through the handler, and direct writes that skip the
 * route's checks so that faulty definitions can exist. Several tests walk a table of cases over
 * one library, so a case may rest on what earlier ones stored, and reordering the rows changes the
 * expected answers.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "kafkasink/kafkasink.h"
#include "lake/libfixture_test.h"
#include "lake/docs/docops.h"
#include "lake/docs/put.h"
#include "pipespec/store.h"
#include "pyhost/testzip.h"
#include "ui/routes_test.h"
#include "ui/server.h"

namespace vexil::ui {
namespace {

using base::Json;

class PipelineRoutes : public lake::testing::LakeLib {
 protected:
  // The base fixture goes first because Repo is a raw pointer to an object it owns. Repo and Clock
  // are set before the handler is taken, so requests find both in place.
  void SetUp() override {
    LakeLib::SetUp();
    srv = std::make_unique<Server>();
    srv->Repo = r_.get();
    srv->Clock = &clock;
    h = srv->Handler();
  }
  // The server is dropped before the library it points to. The handler comes from that server, so
  // it must not be called after this.
  void TearDown() override {
    srv.reset();
    LakeLib::TearDown();
  }
  Recorder call(const std::string& method, const std::string& target, const std::string& body = "") {
    return Serve(h, method, target, body);
  }
  // Writes the definition straight into the "pipelines" collection instead of posting it, which is
  // how the tests get a version 0 or an empty pipeline past the checks. A failed ASSERT in here
  // returns from this helper only, and the calling test goes on.
  void store(const std::string& specJson) {
    auto s = pipespec::SpecFromJson(*base::ParseJson(specJson));
    ASSERT_TRUE(s.ok());
    // The fixed stamp 5 is what the listing later returns as "ts".
    Json doc{{"_id", s->Name}, {"kind", "pipeline-spec"}, {"spec", pipespec::SpecJson(*s)}, {"ts", 5}};
    ASSERT_TRUE(lake::DocPutTS(*r_, "pipelines", {doc}).ok());
  }
  // Reads a definition back from storage, not from an answer, so a test can prove what was really
  // saved. A missing one comes back as null.
  Json spec(const std::string& name) {
    auto l = pipespec::LoadTS(*r_, name);
    EXPECT_TRUE(l.ok());
    return l.ok() && l->spec ? pipespec::SpecJson(*l->spec) : Json(nullptr);
  }
  base::FakeClock clock;
  std::unique_ptr<Server> srv;
  ui::Handler h;
};

// A plain source and target with no shards, so its listing row has no lane fields.
const char* kEtl = R"({"version":1,"name":"etl","nodes":[{"id":"s","type":"source","attrs":{"collection":"ev"}},
  {"id":"t","type":"target","attrs":{"collection":"out"}}],"links":[{"from":"s","to":"t"}]})";
// Two shards give the lanes "w#ev#0/2" and "w#ev#1/2", numbered from zero. Only the second has a
// stored plan, a pin to n7.
const char* kLanes = R"({"version":1,"name":"w","realtime":true,"nodes":[{"id":"s","type":"source","attrs":{"collection":"ev","shards":"2"}},
  {"id":"t","type":"target","attrs":{"collection":"out"}}],"links":[{"from":"s","to":"t"}],
  "lanes":{"w#ev#1/2":{"pin":"n7"}}})";

// Checks the control route's answers and then what they left in storage.
TEST_F(PipelineRoutes, Control) {
  EXPECT_EQ(call("GET", "/api/pipelines").Body, "[]");
  store(kEtl);
  store(kLanes);
  // Saved here although version 0 is invalid; the last case shows that a control on it is refused
  // with the reason.
  store(R"({"version":0,"name":"broken","nodes":[]})");
  const std::string now = std::to_string(r_->NowMillis());
  // The rows build on each other. The pin answer says "paused" because of the earlier pause, and
  // its numeric 42 reads as an empty pin. For pipeline w, "yes" stores pinStrict false on lane 0,
  // an empty pin then erases lane 1's plan, and a last empty pin clears lane 0's strictness too,
  // which turns "lanes" into null.
  struct Case {
    std::string body;
    int code;
    std::string want;  // the exact answer, or "" to check only the code
  } cases[] = {
      {"", 404, R"({"error":"no pipeline named "})"},
      {"not json", 404, R"({"error":"no pipeline named "})"},
      {R"({"name":"nope","action":"pause"})", 404, R"({"error":"no pipeline named nope"})"},
      {R"({"name":" etl ","action":"pause"})", 200, R"({"action":"pause","name":"etl","ok":true,"pin":"","realtime":false,"state":"paused"})"},
      {R"({"name":"etl","action":"fly"})", 400, R"({"error":"action must be pause, start, run-now, priority, mode or pin"})"},
      {R"({"name":"etl","action":"mode","value":"Stream"})", 400, R"({"error":"mode must be stream or batch"})"},
      {R"({"name":"etl","action":"priority","value":"urgent"})", 400, R"({"error":"priority must be low, normal or high"})"},
      {R"({"name":"etl","action":"priority","value":"high"})", 200, ""},
      {R"({"name":"etl","action":"pin","value":42})", 200, R"({"action":"pin","name":"etl","ok":true,"pin":"","realtime":false,"state":"paused"})"},
      {R"({"name":"etl","action":"pause","lane":"w#ev#0/2"})", 400, R"({"error":"w#ev#0/2 is not a lane of etl"})"},
      {R"({"name":"w","action":"run-now","lane":"w#ev#0/2"})", 400, R"({"error":"a lane takes pause, start, pin or pin-strict"})"},
      {R"({"name":"w","action":"pin-strict","value":"yes","lane":"w#ev#0/2"})", 200,
       R"({"action":"pin-strict","lane":"w#ev#0/2","lanes":{"w#ev#0/2":{"pinStrict":false},"w#ev#1/2":{"pin":"n7"}},"name":"w","ok":true})"},
      {R"({"name":"w","action":"pin","value":"","lane":"w#ev#1/2"})", 200,
       R"({"action":"pin","lane":"w#ev#1/2","lanes":{"w#ev#0/2":{"pinStrict":false}},"name":"w","ok":true})"},
      {R"({"name":"w","action":"pin","value":"","lane":"w#ev#0/2"})", 200,
       R"({"action":"pin","lane":"w#ev#0/2","lanes":null,"name":"w","ok":true})"},
      {R"({"name":"broken","action":"start"})", 400,
       R"({"error":"spec has structural errors — not saved: version must be 1, got 0"})"},
  };
  for (const auto& c : cases) {
    auto w = call("POST", "/api/pipeline/control", c.body);
    EXPECT_EQ(w.Code(), c.code) << c.body << " -> " << w.Body;
    if (!c.want.empty()) {
      EXPECT_EQ(w.Body, c.want) << c.body;
    }
  }
  Json etl = spec("etl");
  EXPECT_EQ(etl["state"], "paused");
  // "here" is the node name of the test library, which the route records as the author of the
  // change.
  EXPECT_EQ(etl["stateBy"], "here");
  // Only "high" is there: the refused "urgent" left no trace, and no window was made up along with
  // the budget.
  EXPECT_EQ(etl["budget"], Json({{"priority", "high"}}));
  EXPECT_FALSE(spec("w").contains("lanes"));  // the last plan removed, the map with it
  // The path answers POST alone, so a GET falls through the pipeline routes.
  EXPECT_EQ(call("GET", "/api/pipeline/control").Code(), 404);
  (void)now;
}

// Covers the row shapes the listing can produce: automatic shards, an invalid shard count, no
// shards and two shards.
TEST_F(PipelineRoutes, Listing) {
  store(kEtl);
  store(kLanes);
  store(R"({"version":1,"name":"big","realtime":true,"nodes":[{"id":"s","type":"source","attrs":{"collection":"ev","shards":"300"}}]})");
  // The shard setting is itself JSON inside a string, hence the escaped quotes.
  store(R"({"version":1,"name":"auto","nodes":[{"id":"s","type":"source","attrs":{"collection":"ev","shards":"{\"min\":1,\"max\":4,\"auto\":true}"}}]})");
  auto w = call("GET", "/api/pipelines");
  ASSERT_EQ(w.Code(), 200);
  Json rows = *base::ParseJson(w.Body);
  // Rows come back ordered by name (auto, big, etl, w), not in the order stored, and the indexes
  // below rely on that.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]["name"], "auto");
  // The automatic source stands at one shard and has no group, so the row leaves out the shard
  // block.
  EXPECT_FALSE(rows[0].contains("shards"));
  EXPECT_EQ(rows[1]["name"], "big");
  // A count of 300 spoils the lanes of this row only; the request as a whole still succeeds.
  EXPECT_EQ(rows[1]["shardsError"], "source shards 300: must be 1..256");
  EXPECT_FALSE(rows[1].contains("lanes"));
  EXPECT_EQ(rows[2]["name"], "etl");
  // No budget is stored for etl, so this is the listing's default.
  EXPECT_EQ(rows[2]["priority"], "normal");
  EXPECT_EQ(rows[2]["ts"], 5);
  EXPECT_EQ(rows[2]["nodes"].size(), 2u);
  EXPECT_FALSE(rows[2].contains("shards"));
  EXPECT_EQ(rows[3]["shards"], 2);
  // Both lanes are listed, while the plan checked next names just the pinned one.
  EXPECT_EQ(rows[3]["lanes"], Json({"w#ev#0/2", "w#ev#1/2"}));
  EXPECT_EQ(rows[3]["lanePlan"], Json({{"w#ev#1/2", {{"pin", "n7"}}}}));
}

// A definition that cannot run is refused when the console writes it, and one already stored says
// why it cannot run instead of passing for one that waits its turn.
TEST_F(PipelineRoutes, ADefinitionThatCannotRunIsRefusedAndListedAsSuch) {
  struct Case {
    std::string doc;
    std::string error;  // "" when it is stored
  };
  // Gives the cases a valid pair of nodes, so that only the links decide between the refused
  // "loose" and the accepted "etl".
  const std::string wired = R"("nodes":[{"id":"s","type":"source","attrs":{"collection":"ev"}},)"
                            R"({"id":"t","type":"target","attrs":{"collection":"out"}}])";
  // These go through the document route, unlike store(), because the check on writing is what is
  // under test. The two "empty" rows show that a missing node list is refused just like an empty
  // one.
  for (const auto& c : std::vector<Case>{
           {R"({"_id":"empty","kind":"pipeline-spec","spec":{"version":1,"name":"empty","nodes":[],"links":[]},"ts":1})",
            "spec has structural errors — not saved: the pipeline has no nodes"},
           {R"({"_id":"empty","kind":"pipeline-spec","spec":{"version":1,"name":"empty"},"ts":1})",
            "spec has structural errors — not saved: the pipeline has no nodes"},
           {R"({"_id":"bare","kind":"pipeline-spec","ts":1})", "pipeline \"bare\": the document holds no spec object"},
           {R"({"_id":"loose","kind":"pipeline-spec","spec":{"version":1,"name":"loose",)" + wired +
                R"(,"links":[{"from":"s","to":"x"}]}})",
            "spec has structural errors — not saved: link s -> x references a missing node"},
           {R"({"_id":"etl","kind":"pipeline-spec","spec":{"version":1,"name":"etl",)" + wired +
                R"(,"links":[{"from":"s","to":"t"}]},"ts":1})",
            ""},
           // Other documents of the collection are not definitions.
           {R"({"_id":"note","kind":"remark","spec":{}})", ""},
       }) {
    auto w = call("POST", "/api/doc/put", R"({"collection":"pipelines","documents":[)" + c.doc + "]}");
    // This route reports a refusal in the body with code 200, so the code alone does not tell
    // success from failure.
    EXPECT_EQ(w.Code(), 200) << c.doc;
    Json j = BodyJson(w);
    const std::string id = base::JsonText(*base::ParseJson(c.doc), "_id");
    if (c.error.empty()) {
      EXPECT_EQ(j["ids"], Json({id})) << w.Body;
    } else {
      EXPECT_EQ(base::JsonText(j, "error"), c.error) << c.doc;
      // An error or an empty result from DocGet both give length zero here, so the check holds if
      // the document is absent in either form.
      EXPECT_FALSE(lake::DocGet(*r_, "pipelines", id).value_or("").size()) << id << " was stored";
    }
  }

  // Stored by another road (an older console, a peer): listed with what keeps it from running.
  store(R"({"version":1,"name":"hollow","nodes":[]})");
  Json rows = *base::ParseJson(call("GET", "/api/pipelines").Body);
  // Only etl and hollow remain: the refused documents were not stored, and the "remark" document
  // was stored but is not a pipeline.
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["name"], "etl");
  EXPECT_FALSE(rows[0].contains("errors")) << rows[0].dump();
  EXPECT_EQ(rows[1]["name"], "hollow");
  EXPECT_EQ(rows[1]["errors"], Json({"the pipeline has no nodes"})) << rows[1].dump();
}

// Sets up three bundles in different conditions: a is complete, b loses its blob, and c is a zip
// without bundle.json. The text file is there to be filtered out.
TEST_F(PipelineRoutes, Models) {
  const std::string src = dir_ + "/src";
  ASSERT_TRUE(base::MakeDirs(src, 0700).ok());
  ASSERT_TRUE(pyhost::testing::WriteZip(src + "/a.model", {{"bundle.json", R"({"name":"a","inputs":["x"],"gpu":"none"})"}}));
  ASSERT_TRUE(pyhost::testing::WriteZip(src + "/b.model", {{"bundle.json", R"({"name":"b","inputs":["x"]})"}}));
  ASSERT_TRUE(pyhost::testing::WriteZip(src + "/c.model", {{"other", "x"}}));
  ASSERT_TRUE(base::WriteFile(src + "/notes.txt", "hi").ok());
  std::map<std::string, std::string> hashes;
  for (const char* f : {"a.model", "b.model", "c.model", "notes.txt"}) {
    auto h = r_->AddFile(src + "/" + f, {}, {});
    ASSERT_TRUE(h.ok());
    hashes[f] = *h;
  }
  // Deletes the content but leaves the file record, which is the state of a model this host knows
  // of but does not hold.
  std::filesystem::remove(r_->BlobPath(hashes["b.model"]));
  unsetenv("VEXIL_PIPELINE_MODELS");
  auto w = call("GET", "/api/models");
  Json j = *base::ParseJson(w.Body);
  // Four files were added; notes.txt lacks the .model ending and drops out.
  ASSERT_EQ(j["models"].size(), 3u);
  EXPECT_EQ(j["models"][0]["name"], "a");
  EXPECT_EQ(j["models"][0]["local"], true);
  EXPECT_EQ(j["models"][0]["meta"]["gpu"], "none");
  EXPECT_EQ(j["models"][1]["local"], false);
  EXPECT_FALSE(j["models"][1].contains("meta"));
  // A missing blob is not an error, so b has neither field; c below is local and does report one.
  EXPECT_FALSE(j["models"][1].contains("error"));
  EXPECT_EQ(j["models"][2]["error"], "not a model bundle: no bundle.json");
  EXPECT_EQ(j["allowed"], false);
  EXPECT_EQ(j["advertised"].size(), 19u);
  // Values that look like yes but are not exactly "1" must leave models disallowed.
  for (auto [val, want] : {std::pair{"1", true}, {"true", false}, {"01", false}}) {
    setenv("VEXIL_PIPELINE_MODELS", val, 1);
    EXPECT_EQ((*base::ParseJson(call("GET", "/api/models").Body))["allowed"], want) << val;
  }
  // The environment belongs to the whole process, so the last value would otherwise reach later
  // tests.
  unsetenv("VEXIL_PIPELINE_MODELS");
}

// Checks when the daemon's state is shown and how peers are listed.
TEST_F(PipelineRoutes, PlacementReadsTheDaemonFileBesideTheLibrary) {
  // The stand-in's file: fresh, stopped, and 31 s stale on the injected clock.
  const std::string path = srv->libraryDir() + "/serve-state.json";
  // Replaces the state file with one of the given age. The "stopped" key is written only when
  // true, so the other cases also cover its absence.
  auto write = [&](int64_t ts, bool stopped) {
    Json s{{"pid", 77}, {"slots", 4}, {"free", 3}, {"ts", ts}, {"pipelines", Json::array({{{"name", "etl"}, {"status", "running"}}})}};
    if (stopped) s["stopped"] = true;
    ASSERT_TRUE(base::WriteFile(path, s.dump()).ok());
  };
  // The server reads this same fake clock, so the ages are exact and the "now" in the answer can
  // be compared for equality.
  const int64_t now = clock.UnixMillis();
  struct Case {
    int64_t ts;
    bool stopped, present;
  } cases[] = {{now - 1000, false, true}, {now, true, false}, {now - 31000, false, false}};
  // One second old is shown. A stopped daemon is hidden even with a current stamp, and 31 seconds
  // is too old.
  for (const auto& c : cases) {
    write(c.ts, c.stopped);
    Json j = *base::ParseJson(call("GET", "/api/pipeline/placement").Body);
    EXPECT_EQ(j["self"].contains("daemon"), c.present) << c.ts;
    if (c.present) {
      EXPECT_EQ(j["self"]["daemon"]["pid"], 77);
    }
    EXPECT_EQ(j["now"], now);
    // No peer has been remembered yet, which gives null and not an empty array.
    EXPECT_TRUE(j["peers"].is_null());
    EXPECT_EQ(j["self"]["name"], "here");
    EXPECT_TRUE(j["self"]["res"].contains("cores"));
  }
  repo::PeerInfo p;
  p.NodeID = std::string(64, 'b');
  p.Name = "other";
  // Text that is no valid report: the peer must still be listed, only without "res".
  p.Res = "garbage";
  ASSERT_TRUE(r_->RememberPeer(p).ok());
  Json j = *base::ParseJson(call("GET", "/api/pipeline/placement").Body);
  ASSERT_EQ(j["peers"].size(), 1u);
  EXPECT_EQ(j["peers"][0]["name"], "other");
  EXPECT_FALSE(j["peers"][0].contains("res"));
}

// Covers ingest, its stored offsets and the Kafka sink's status file.
TEST_F(PipelineRoutes, Ingest) {
  // Stamped 5000 ms before the fake clock, which is where the expected ageMs of 5000 comes from.
  ASSERT_TRUE(base::WriteFile(r_->Root() + "/kafka-sink.json", R"({"updatedMs":)" + std::to_string(clock.UnixMillis() - 5000) + R"(,"lag":3})").ok());
  // The partitions are deliberately out of order. Offset 4 in partition 1 and offset 2 in
  // partition 0 lead to next offsets 5 and 3, and the answer lists partition 0 first.
  const std::string batch =
      R"({"group":"g","topic":"t","target":"docs","mode":"collection","records":[{"partition":1,"offset":4,"doc":{"id":"a"}},{"partition":0,"offset":2,"doc":{"id":"b"}}]})";
  // Order matters: the batch is posted twice, and the second time both records lie below the
  // stored offsets, so it reports applied false and skipped 2. The offset queries after it read
  // what the first post left. Refused ingest bodies also answer 200, with the reason in "error".
  struct Case {
    std::string method, target, body;
    int code;
    std::string want;  // exact body, or its start when it ends with "*"
  } cases[] = {
      {"POST", "/api/ingest", "nope", 200, R"({"error":"invalid ingest body: *)"},
      {"POST", "/api/ingest", R"({"topic":"t"})", 200, R"({"error":"group is required"})"},
      {"POST", "/api/ingest", R"({"group":"g","topic":"t","target":"x","records":[{"offset":0,"doc":[1]}]})", 200,
       R"({"error":"record at t/0/0: doc is not a JSON object"})"},
      {"POST", "/api/ingest", batch, 200,
       R"({"applied":true,"offsets":[{"Next":3,"Partition":0,"Topic":"t"},{"Next":5,"Partition":1,"Topic":"t"}],"records":2,"rows":2,"skipped":0})"},
      {"POST", "/api/ingest", batch, 200,
       R"({"applied":false,"offsets":[{"Next":3,"Partition":0,"Topic":"t"},{"Next":5,"Partition":1,"Topic":"t"}],"records":0,"rows":0,"skipped":2})"},
      {"GET", "/api/ingest/offsets", "", 200, R"({"error":"group is required"})"},
      {"GET", "/api/ingest/offsets?group=g", "", 200,
       R"({"group":"g","offsets":[{"Next":3,"Partition":0,"Topic":"t"},{"Next":5,"Partition":1,"Topic":"t"}]})"},
      {"GET", "/api/ingest/offsets?group=g&topic=other", "", 200, R"({"group":"g","offsets":[]})"},
      {"GET", "/api/ingest/offsets?group=zz", "", 200, R"({"group":"zz","offsets":[]})"},
      {"GET", "/api/kafka", "", 200, R"({"ageMs":5000,"lag":3,"present":true,"updatedMs":*)"},
      {"GET", "/api/ingest", "", 404, R"({"error":"no such endpoint"})"},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, c.target, c.body);
    EXPECT_EQ(w.Code(), c.code) << c.target;
    if (!c.want.empty() && c.want.back() == '*') {
      // Searching backwards from position 0 can match only at the start, so this tests the prefix
      // in front of the star. It serves answers whose tail varies, such as a parser message or a
      // timestamp.
      EXPECT_EQ(w.Body.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.target << " -> " << w.Body;
    } else {
      EXPECT_EQ(w.Body, c.want) << c.target;
    }
  }
  std::filesystem::remove(r_->Root() + "/kafka-sink.json");
  EXPECT_EQ(call("GET", "/api/kafka").Body, R"({"present":false})");
  // Valid JSON that is not an object counts as no status at all, the same as a missing file.
  ASSERT_TRUE(base::WriteFile(r_->Root() + "/kafka-sink.json", "[1]").ok());
  EXPECT_EQ(call("GET", "/api/kafka").Body, R"({"present":false})");
  ASSERT_TRUE(base::WriteFile(r_->Root() + "/kafka-sink.json", R"({"x":1})").ok());
  // Without updatedMs the age is given as 0, and the unknown key x is passed through.
  EXPECT_EQ(call("GET", "/api/kafka").Body, R"({"ageMs":0,"present":true,"x":1})");
}

}  // namespace
}  // namespace vexil::ui
