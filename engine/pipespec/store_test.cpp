/*
 * Exercises spec storage, the member fetch loop, lane expansion and bundle lookup against a real
 * library made by the LakeLib fixture, plus the lane id, hashing and token rules on plain values.
 * Specs are built from JSON text by parse and simple, so the tests pass through the same
 * SpecFromJson step as stored documents. The fixture clears the fetch override and resets the
 * group catalog around each test, because both outlive a single library. Many cases are tables
 * whose rows give the input and the exact text or lane expected.
 */
#include "pipespec/store.h"

#include <gtest/gtest.h>

#include "lake/libfixture_test.h"
#include "lake/docs/put.h"
#include "pipespec/lanes.h"
#include "pipespec/validate.h"
#include "pyhost/testzip.h"
#include "sync/frames.h"

namespace vexil::pipespec {
namespace {

using base::Json;

Spec parse(const std::string& text) {
  auto s = SpecFromJson(*base::ParseJson(text));
  EXPECT_TRUE(s.ok()) << s.status().message();
  return *s;
}

// The smallest spec the tests use: source s linked to target t, at node indexes 0 and 1. The name
// is spliced into the JSON as it stands, so it must not need escaping.
Spec simple(const std::string& name) {
  return parse(R"({"version":1,"name":")" + name + R"(","nodes":[{"id":"s","type":"source","attrs":{"collection":"ev"}},
    {"id":"t","type":"target","attrs":{"collection":"out"}}],"links":[{"from":"s","to":"t"}]})");
}

class StoreTest : public lake::testing::LakeLib {
 protected:
  void SetUp() override {
    LakeLib::SetUp();
    ResetGroupCatalog();
  }
  void TearDown() override {
    // An empty function brings back the fleet fetch, so an override cannot leak into the next
    // test.
    SetMemberFetchForTest(nullptr);
    ResetGroupCatalog();
    LakeLib::TearDown();
  }
  // ASSERT inside a helper returns from the helper only; a failed write marks the test failed but
  // the test body runs on.
  void put(const std::string& coll, Json doc) { ASSERT_TRUE(lake::DocPutTS(*r_, coll, {std::move(doc)}).ok()); }
};

TEST_F(StoreTest, SaveAndLoadBack) {
  // Nothing has been written yet, so this covers the never-written collection: success with a null
  // spec, not an error.
  auto none = LoadTS(*r_, "orders");
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_EQ(none->spec, nullptr);
  auto all = LoadAll(*r_);
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->specs.empty());

  Spec s = simple(" orders ");
  // An attribute key the engine does not know must come back unchanged from the round trip.
  s.Nodes[0].Attrs["unknownKey"] = "kept";
  s.LaneShards["ev"] = 3;
  s.LaneNotes["ev"] = "at max";
  auto saved = Save(*r_, s);
  ASSERT_TRUE(saved.err.ok()) << saved.err.message();
  auto got = LoadTS(*r_, " orders ");
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_NE(got->spec, nullptr);
  // Whole-spec equality holds because Save changes only model nodes, and this spec has none.
  EXPECT_EQ(*got->spec, s);
  EXPECT_GT(got->ts, 0);
  EXPECT_EQ(LoadTS(*r_, "orders")->spec, nullptr);  // stored under the untrimmed name

  Spec bad = simple("bad");
  bad.Version = 2;
  auto refused = Save(*r_, bad);
  EXPECT_EQ(refused.err.message(), "spec has structural errors — not saved");
  EXPECT_EQ(refused.result.Errors, std::vector<std::string>{"version must be 1, got 2"});
  EXPECT_EQ(LoadTS(*r_, "bad")->spec, nullptr);
}

TEST_F(StoreTest, LoadAllCapsAndSkipsUnreadable) {
  std::vector<Json> docs;
  // One document more than kLoadAllLimit, so that the cap decides the size: 501 written, 500
  // returned.
  for (int i = 0; i < 501; ++i) {
    Spec s = simple("p" + std::to_string(i));
    docs.push_back(Json{{"_id", s.Name}, {"kind", "pipeline-spec"}, {"spec", SpecJson(s)}, {"ts", 1000 + i}});
  }
  ASSERT_TRUE(lake::DocPutTS(*r_, "pipelines", docs).ok());
  auto all = LoadAll(*r_);
  ASSERT_TRUE(all.ok()) << all.status().message();
  EXPECT_EQ(all->specs.size(), 500u);

  // Starts over with a fresh library in mid-test, so that the 500 specs above do not mix with the
  // next ones. The qualified calls run the base fixture's steps alone and leave out StoreTest's
  // own resets.
  lake::testing::LakeLib::TearDown();
  lake::testing::LakeLib::SetUp();
  // Each document tests another path: broken has a spec that fails to decode, fine has a spec
  // whose inner name differs from its id, and notes is left out by the kind filter without a log
  // line.
  put("pipelines", Json{{"_id", "broken"}, {"kind", "pipeline-spec"}, {"spec", {{"nodes", "not a list"}}}, {"ts", 5}});
  put("pipelines", Json{{"_id", "fine"}, {"kind", "pipeline-spec"}, {"spec", SpecJson(simple("other name"))}, {"ts", 7}});
  put("pipelines", Json{{"_id", "notes"}, {"kind", "something-else"}});
  ::testing::internal::CaptureStderr();
  all = LoadAll(*r_);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->specs.size(), 1u);
  EXPECT_EQ(all->specs.begin()->first, "fine");  // entered under its "_id"
  EXPECT_EQ(all->stamps.at("fine"), 7);
  EXPECT_NE(err.find("pipelines: spec \"broken\" unreadable, skipped: "), std::string::npos) << err;
  // LoadAll skips the broken document, while LoadTS, asked for it by name, returns the error.
  auto one = LoadTS(*r_, "broken");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.status().message().rfind("stored spec unreadable: ", 0), 0u);
}

TEST_F(StoreTest, MembersFetchedInRounds) {
  // Holds the phrase that membersMissing looks for; without it withMembersLocal would return the
  // error and never fetch.
  const base::Status missing = base::Error("collection needs every member local — fetch 1 missing (abc…)");
  struct Case {
    std::string what;
    // The last entry repeats if more reads are made than listed.
    std::vector<base::Status> reads;  // one per read, in order
    std::vector<MemberFetch> fetches;
    std::string want;  // "" for success
  } cases[] = {
      {"second read works", {missing, base::OkStatus()}, {{1, 1, {}}}, ""},
      {"other error passes", {base::Error("disk on fire")}, {}, "disk on fire"},
      {"fetch fails", {missing}, {{0, 1, base::Error("no peer")}},
       "collection needs every member local — fetch 1 missing (abc…) (and fetching pipelines's members failed: no peer)"},
      {"three rounds", {missing, missing, missing, missing}, {{1, 3, {}}, {1, 2, {}}, {0, 2, {}}},
       "collection needs every member local — fetch 1 missing (abc…) (after three fetch rounds of pipelines: 2 fetched, 2 still missing)"},
  };
  for (const auto& c : cases) {
    size_t reads = 0, fetches = 0;
    auto st = withMembersLocal(
        *r_, "pipelines", [&] { return c.reads.at(std::min(reads++, c.reads.size() - 1)); },
        [&](repo::Repo&, const std::string&) { return c.fetches.at(fetches++); });
    EXPECT_EQ(std::string(st.message()), c.want) << c.what;
  }
}

TEST_F(StoreTest, ExpandLanesOverTheLibrary) {
  // The two patterns in the group below match events.eu, events.us and other; the remaining names
  // are there to be left out.
  for (const char* c : {"events.eu", "events.us", "_private", "pipelines.cursors", "subscribers.x", "other"}) put(c, Json{{"a", 1}});
  Spec w = parse(R"({"version":1,"name":"w","realtime":true,
    "nodes":[{"id":"s","type":"source","attrs":{"group":"events.*, oth?r","shards":"2","partition":"user"}},
             {"id":"f","type":"filter","attrs":{"field":"x","value":"$collection-$shards-$shard-$lane-$shardsX"}},
             {"id":"t","type":"target","attrs":{"kind":"table","collection":"clicks"}},
             {"id":"t2","type":"target","attrs":{"kind":"table","collection":"c_$shard"}}],
    "links":[{"from":"s","to":"f"},{"from":"f","to":"t"},{"from":"f","to":"t2"}],
    "lanes":{"w#events.eu#1/2":{"state":"paused","stateBy":"n1","stateAt":5},"w#other#0/2":{"pin":"node9"}}})");
  Spec plain = simple("plain");
  auto ex = ExpandLanes(r_.get(), {{"w", w}, {"plain", plain}}, {{"w", 11}, {"plain", 12}});
  std::vector<std::string> want = {"w#events.eu#0/2", "w#events.eu#1/2", "w#events.us#0/2", "w#events.us#1/2", "w#other#0/2", "w#other#1/2"};
  EXPECT_EQ(ex.lanes.at("w"), want);
  EXPECT_EQ(ex.lanes.count("plain"), 0u);
  // Three collections times two shards make six lanes, and plain makes seven. The workload w
  // itself is replaced by its lanes.
  EXPECT_EQ(ex.specs.size(), 7u);
  EXPECT_EQ(ex.stamps.at("plain"), 12);
  const Spec& l = ex.specs.at("w#events.eu#1/2");
  EXPECT_EQ(ex.stamps.at("w#events.eu#1/2"), 11);
  ASSERT_TRUE(l.Lane);
  EXPECT_EQ(*l.Lane, (Lane{"w", "events.eu", 1, 2, "user"}));
  EXPECT_EQ(l.Nodes[0].Attr("collection"), "events.eu");
  EXPECT_EQ(l.Nodes[0].Attrs.count("group"), 0u);
  // The longer token wins, so $shardsX reads as $shards followed by X and gives 2X.
  EXPECT_EQ(l.Nodes[1].Attr("value"), "events.eu-2-1-1/2-2X");
  // A table target shared by lanes is renamed per lane, with the dot of events.eu turned into an
  // underscore, and laneTarget keeps the name it had.
  EXPECT_EQ(l.Nodes[2].Attr("laneTarget"), "clicks");
  EXPECT_EQ(l.Nodes[2].Attr("collection"), "clicks__lane__events_eu__1");
  // The name already differs per shard through $shard, so it is only substituted and gets no
  // laneTarget.
  EXPECT_EQ(l.Nodes[3].Attr("collection"), "c_1");
  EXPECT_EQ(l.Nodes[3].Attrs.count("laneTarget"), 0u);
  EXPECT_EQ(l.State, "paused");
  EXPECT_TRUE(l.Lanes.empty());
  EXPECT_EQ(ex.specs.at("w#events.eu#0/2").State, "");
  // State and pin come from the workload's per-lane entries; this entry has only a pin, so its
  // state stays empty.
  EXPECT_EQ(ex.specs.at("w#other#0/2").Pin, "node9");
  EXPECT_EQ(ex.specs.at("w#other#0/2").State, "");

  // Names are read again only after the operation log moves.
  const int64_t reads = GroupCatalogReads();
  (void)ResolveGroup(r_.get(), "events.*");
  // Asking again with no write in between must be answered from the cached names.
  EXPECT_EQ(GroupCatalogReads(), reads);
  put("events.asia", Json{{"a", 1}});
  EXPECT_EQ(ResolveGroup(r_.get(), "events.*"), (std::vector<std::string>{"events.asia", "events.eu", "events.us"}));
  EXPECT_EQ(GroupCatalogReads(), reads + 1);
  EXPECT_TRUE(ResolveGroup(r_.get(), "nothing.*").empty());
  // A malformed pattern gives an empty result here rather than an error.
  EXPECT_TRUE(ResolveGroup(r_.get(), "[").empty());

  // A group matching nothing: an empty lane list and no spec at all.
  Spec none = w;
  none.Nodes[0].Attrs["group"] = "zzz*";
  auto ex2 = ExpandLanes(r_.get(), {{"w", none}}, {});
  EXPECT_TRUE(ex2.lanes.at("w").empty());
  EXPECT_TRUE(ex2.specs.empty());

  // Automatic sharding: laneShards inside the bounds counts, outside falls back to min.
  Spec a = parse(R"({"version":1,"name":"a","realtime":true,
    "nodes":[{"id":"s","type":"source","attrs":{"collection":"events.eu","shards":"{\"min\":2,\"max\":8,\"auto\":true}"}},
             {"id":"t","type":"target","attrs":{"collection":"o"}}],"links":[{"from":"s","to":"t"}],"laneShards":{"events.eu":3}})");
  EXPECT_EQ(ExpandLanes(r_.get(), {{"a", a}}, {}).lanes.at("a").size(), 3u);
  a.LaneShards["events.eu"] = 9;
  EXPECT_EQ(ExpandLanes(r_.get(), {{"a", a}}, {}).lanes.at("a").size(), 2u);
  // Automatic sharding from min 1 passes validation without a collection: no lane is made without
  // one (its id would not read back as a lane), the workload stays whole; every lane id made reads back.
  Spec bare = parse(R"({"version":1,"name":"b","realtime":true,
    "nodes":[{"id":"s","type":"source","attrs":{"shards":"{\"min\":1,\"max\":4,\"auto\":true}"}},
             {"id":"t","type":"target","attrs":{"kind":"table","collection":"o"}}],"links":[{"from":"s","to":"t"}]})");
  // With min 1 the count is 1, so SourceShards skips the checks it makes for counts above 1, among
  // them the one for a collection or group.
  ASSERT_TRUE(Validate(bare).OK);
  auto exb = ExpandLanes(r_.get(), {{"b", bare}, {"a", a}}, {{"b", 4}});
  EXPECT_EQ(exb.lanes.count("b"), 0u);
  ASSERT_EQ(exb.specs.count("b"), 1u);
  EXPECT_FALSE(exb.specs.at("b").Lane);
  EXPECT_EQ(exb.stamps.at("b"), 4);
  for (const auto& [workload, ids] : exb.lanes)
    for (const auto& id : ids) {
      auto lane = LaneOf(id);
      ASSERT_TRUE(lane) << id;
      EXPECT_EQ(lane->Workload, workload) << id;
    }
  // An invalid workload passes through unexpanded.
  a.Version = 0;
  auto ex3 = ExpandLanes(r_.get(), {{"a", a}}, {});
  EXPECT_EQ(ex3.lanes.count("a"), 0u);
  EXPECT_EQ(ex3.specs.count("a"), 1u);
}

TEST(LaneTest, IdsAndMembership) {
  struct IdCase {
    std::string id;
    std::optional<Lane> want;
  } ids[] = {
      {"orders#events#2/4", Lane{"orders", "events", 2, 4, ""}},
      {"x#y#z#1/2", Lane{"x#y", "z", 1, 2, ""}},
      {"orders#events#4/4", std::nullopt},
      {"orders##2/4", std::nullopt},
      {"#events#2/4", std::nullopt},
      {"plain", std::nullopt},
      {"o#e#-1/4", std::nullopt},
      {"o#e#1/0", std::nullopt},
      {"o#e#1", std::nullopt},
  };
  for (const auto& c : ids) {
    EXPECT_EQ(LaneOf(c.id), c.want) << c.id;
    if (c.want) {
      EXPECT_EQ(c.want->ID(), c.id);
    }
  }
  EXPECT_EQ(WorkloadOf("x#y#z#1/2"), "x#y");
  EXPECT_EQ(WorkloadOf("plain"), "plain");

  Lane one{"w", "c", 0, 1, "k"};
  // A single shard keeps everything, even a document whose key is null.
  EXPECT_TRUE(one.Keep("anything"));
  EXPECT_TRUE(one.KeepDoc(Json{{"k", nullptr}}));
  Lane byKey{"w", "c", 0, 4, "k"};
  Lane byID{"w", "c", 0, 4, ""};
  // Offers the document to each shard in turn, checks that exactly one keeps it and returns that
  // shard's number. This is the rule that keeps lanes from dropping or doubling a document.
  auto owner = [](const Lane& base, const Json& doc) {
    int n = 0, at = -1;
    for (int k = 0; k < base.Shards; ++k) {
      Lane l = base;
      l.Shard = k;
      if (l.KeepDoc(doc)) ++n, at = k;
    }
    EXPECT_EQ(n, 1) << doc.dump();
    return at;
  };
  // Documents without a usable key go to shard 0, so they still have one owner.
  EXPECT_EQ(owner(byKey, Json{{"k", nullptr}}), 0);
  EXPECT_EQ(owner(byKey, Json{{"other", 1}}), 0);
  EXPECT_EQ(owner(byID, Json{{"_id", 42}}), 0);  // a non-text id has no key text
  EXPECT_EQ(owner(byID, Json::object()), 0);
  // A number is hashed as its text, so 42 and "42" land on the same shard.
  EXPECT_EQ(owner(byKey, Json{{"k", 42}}), owner(byKey, Json{{"k", "42"}}));
  EXPECT_EQ(owner(byKey, Json{{"k", "orders-17"}}), owner(byID, Json{{"_id", "orders-17"}}));
  // Ties the owner to the sync layer's hash: the key's ShardHash modulo the shard count.
  EXPECT_EQ(static_cast<uint32_t>(owner(byID, Json{{"_id", "a"}})), sync::ShardHash("a") % 4);
  Lane k0 = byID;
  EXPECT_TRUE(k0.Keep(""));
  k0.Shard = 1;
  EXPECT_FALSE(k0.Keep(""));
}

TEST(LaneTest, SubstTokens) {
  Lane l{"w", "ev", 3, 12, ""};
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"}, {"$shards", "12"}, {"$shard", "3"}, {"$shardss", "12s"}, {"$lane", "3/12"},
      {"$collection_$shard", "ev_3"}, {"$$shard", "$3"}, {"$other", "$other"},
  };
  for (const auto& c : cases) EXPECT_EQ(SubstLane(c.in, l), c.out) << c.in;
  Lane sub{"w", "$shard", 1, 2, ""};
  EXPECT_EQ(SubstLane("$collection", sub), "$shard");  // replaced text is not scanned again
}

TEST_F(StoreTest, BundlesResolveAndStamp) {
  const std::string dir = dir_ + "/files";
  ASSERT_TRUE(base::MakeDirs(dir, 0700).ok());
  ASSERT_TRUE(pyhost::testing::WriteZip(dir + "/scores.model",
                                        {{"bundle.json", R"({"name":"scores","inputs":["a"],"requires":["sklearn","numpy"],"gpu":"used"})"}}));
  // AddFile gives back the file's hash, which the later lookups use as a version.
  auto h = r_->AddFile(dir + "/scores.model", {}, {});
  ASSERT_TRUE(h.ok()) << h.status().message();
  ASSERT_TRUE(pyhost::testing::WriteZip(dir + "/other.model", {{"bundle.json", R"({"inputs":["b"]})"}}));
  auto other = r_->AddFile(dir + "/other.model", {}, {});
  ASSERT_TRUE(other.ok());

  for (const char* name : {"scores", "scores.model"}) {
    auto f = ResolveBundle(*r_, name, "latest");
    ASSERT_TRUE(f.ok()) << f.status().message();
    EXPECT_EQ(f->Hash, *h);
  }
  EXPECT_EQ(ResolveBundle(*r_, "scores", *h)->Hash, *h);
  struct Case {
    std::string model, version, want;
  } cases[] = {
      {"nope", "", "no model bundle named \"nope.model\" in this library; save_model(\"nope\", ...) in a notebook makes one"},
      {"scores", std::string(64, 'e'), "no file with hash eeeeeeeeeeee in this library (the model step names a version that is not here)"},
      {"scores", *other, "hash " + other->substr(0, 12) + " is \"other.model\", not \"scores.model\""},
  };
  for (const auto& c : cases) {
    auto f = ResolveBundle(*r_, c.model, c.version);
    ASSERT_FALSE(f.ok()) << c.model;
    EXPECT_EQ(f.status().message(), c.want);
  }

  Spec s = simple("m");
  // simple already holds s and t, so m lands at index 2 and x at index 3.
  s.Nodes.push_back(Node{"m", "model", 0, 0, {{"model", "scores"}}});
  s.Nodes.push_back(Node{"x", "model", 0, 0, {{"model", "nope"}}});
  s.Links.push_back(Link{"s", "m", ""});
  s.Links.push_back(Link{"m", "t", ""});
  stampModelNeeds(r_.get(), s);
  EXPECT_EQ(s.Nodes[2].Attr("requires"), "sklearn, numpy");
  EXPECT_EQ(s.Nodes[2].Attr("gpu"), "used");
  // No bundle is called nope, so node x is passed over without an error and gains no attributes.
  EXPECT_EQ(s.Nodes[3].Attrs.count("requires"), 0u);
}

}  // namespace
}  // namespace vexil::pipespec
