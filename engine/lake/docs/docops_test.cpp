#include "lake/docs/docops.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "lake/duck.h"
#include "lake/docs/find.h"
#include "lake/docs/hot.h"
#include "lake/libfixture_test.h"
#include "lake/tables/catalog.h"
#include "lake/tables/replicate.h"
#include "lake/docs/members.h"
#include "lake/docs/notlocal.h"
#include "lake/docs/put.h"

namespace vexil::lake {
namespace {

using base::Json;
using testing::kDuck;

class DocOps : public testing::LakeLib {
 protected:
  void Put(const std::string& name, const std::vector<Json>& docs) {
    ASSERT_TRUE(DocPutTS(*r_, name, docs).ok());
    ResetMemberCaches();
  }
  size_t MemberCount(const std::string& name) {
    ResetMemberCaches();
    auto cm = collectionMembers(*r_, name, false, true);
    return cm.ok() && *cm ? (*cm)->Members.size() : 0;
  }
  Json Get(const std::string& name, const std::string& id) {
    ResetMemberCaches();
    auto g = DocGet(*r_, name, id);
    EXPECT_TRUE(g.ok()) << g.status().message();
    return g.ok() && !g->empty() ? Json::parse(*g) : Json();
  }
  int64_t Count(const std::string& name, const Json& f) {
    ResetMemberCaches();
    auto c = DocCount(*r_, name, f);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? *c : -1;
  }
};

TEST_F(DocOps, GetCountDelete) {
  EXPECT_EQ(Count("none", Json::object()), 0);
  EXPECT_TRUE(Get("none", "x").is_null());
  Put("c", {Json{{"_id", "a"}, {"n", 1}}, Json{{"_id", "b"}, {"n", 2}}, Json{{"_id", "c"}, {"n", 3}}});
  EXPECT_EQ(Get("c", "b")["n"], 2);
  EXPECT_TRUE(Get("c", "zz").is_null());
  EXPECT_EQ(Count("c", Json::object()), 3);
  EXPECT_EQ(Count("c", Json{{"n", Json{{"$gte", 2}}}}), 2);

  auto d = DocDelete(*r_, "c", Json{{"n", Json{{"$gte", 2}}}});
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(*d, 2);
  EXPECT_EQ(Count("c", Json::object()), 1);
  const size_t members = MemberCount("c");
  ResetMemberCaches();
  d = DocDelete(*r_, "c", Json{{"n", Json{{"$gte", 2}}}});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, 0);
  EXPECT_EQ(MemberCount("c"), members);  // nothing written

  // A member not held refuses count and delete alike: the delete would not see a newer version.
  ResetMemberCaches();
  auto cm = collectionMembers(*r_, "c", false, true);
  ASSERT_TRUE(cm.ok() && *cm);
  const std::string h = (*cm)->Members.front();
  ASSERT_EQ(::unlink(r_->BlobPath(h).c_str()), 0);
  ResetMemberCaches();
  const std::string want = "collection needs every member local — fetch 1 missing (" + h.substr(0, 10) + "…)";
  EXPECT_EQ(DocCount(*r_, "c", Json::object()).status().message(), want);
  // The delete, a write, first tries to fetch the member (a count, a query, never does) and says
  // what that met; within the miss window it does not try again, and says when it will.
  ResetWriteMisses();
  int64_t now = 7000;
  SetMissClock([&] { return now; });
  const std::string tried = want + " (fetching them: member " + h.substr(0, 10) + ": no peer to fetch from; ";
  const std::string after = ", or as soon as a round with a peer that holds them succeeds)";
  EXPECT_EQ(DocDelete(*r_, "c", Json::object()).status().message(), tried + "asked for again in 5m0s" + after);
  now += 75;
  EXPECT_EQ(DocDelete(*r_, "c", Json::object()).status().message(), tried + "asked for again in 3m45s" + after);
  SetMissClock(nullptr);
  ResetWriteMisses();
}

// A write refused because a member was out of reach goes through as soon as a peer recorded to hold
// that member is heard from (a sync round or a refresh of its holdings), not a miss window later;
// a peer that holds none of the missing members lets nothing through, and the window still ends.
TEST_F(DocOps, AWriteHeldBackByAMissIsLetThroughOnceAHolderIsHeardFrom) {
  Put("w", {Json{{"_id", "a"}, {"n", 1}}});
  Put("w", {Json{{"_id", "b"}, {"n", 2}}});
  auto cm = collectionMembers(*r_, "w", false, true);
  ASSERT_TRUE(cm.ok() && *cm);
  const std::string h = (*cm)->Members.back();
  const std::string aside = r_->BlobPath(h) + ".aside";
  ASSERT_EQ(::rename(r_->BlobPath(h).c_str(), aside.c_str()), 0);
  ResetMemberCaches();

  int64_t now = 9000;
  SetMissClock([&] { return now; });
  bool reachable = false;
  int asked = 0;
  replicateFetchFn.Set([&](repo::Repo& r, const std::string& hash, const base::Context&) -> base::Status {
    asked++;
    if (!reachable || hash != h) return base::Error("dial: connection refused");
    if (::rename(aside.c_str(), r.BlobPath(hash).c_str()) != 0) return base::Error("rename failed");
    ResetMemberCaches();
    return base::OkStatus();
  });
  const std::string holder(64, 'b'), bystander(64, 'c');
  ASSERT_TRUE(r_->StorePeerBlobs(bystander, {std::string(64, 'd')}).ok());
  auto update = [&] {
    return DocUpdate(*r_, "w", Json{{"_id", "a"}}, Json{{"$set", Json{{"n", 5}}}}, false, false).status();
  };

  struct Step {
    const char* what;
    std::function<void()> before;
    bool accepted;
    int asked;  // fetch attempts so far
  };
  const std::vector<Step> steps = {
      {"cut off: the update fetches, fails and is refused", [] {}, false, 1},
      {"within the window: refused without asking again", [&] { now += 30; }, false, 1},
      {"a peer holding none of the members is heard from: still held back",
       [&] {
         reachable = true;
         forgetMissesHeldBy(*r_, bystander);
       },
       false, 1},
      {"the holder's round records the member among its holdings: accepted at once",
       [&] {
         ASSERT_TRUE(r_->StorePeerBlobs(holder, {h}).ok());
         forgetMissesHeldBy(*r_, holder);
       },
       true, 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.before();
    ResetMemberCaches();
    base::Status st = update();
    EXPECT_EQ(st.ok(), s.accepted) << st.message();
    EXPECT_EQ(asked, s.asked);
  }
  EXPECT_TRUE(r_->HasBlob(h));

  // Without any holder heard from, the window's end lets the next write ask again.
  ResetMemberCaches();
  ASSERT_EQ(::rename(r_->BlobPath(h).c_str(), aside.c_str()), 0);
  reachable = false;
  ResetMemberCaches();
  EXPECT_FALSE(update().ok());
  EXPECT_EQ(asked, 3);
  now += writeMissWindow.count() - 1;
  EXPECT_FALSE(update().ok());
  EXPECT_EQ(asked, 3);
  now += 1;
  reachable = true;
  EXPECT_TRUE(update().ok());
  EXPECT_EQ(asked, 4);

  replicateFetchFn.Reset();
  SetMissClock(nullptr);
  ResetCatalogState();
  ResetWriteMisses();
}

// A write's read never runs on the older versions alone: a newest version whose manifest a listing
// missed (its holder out of reach) is fetched for the write past that miss, and when it cannot be
// had the write is refused rather than matching nothing. A holder of that version heard from lets
// the write through, and what it let through is fetched before the next write asks.
TEST_F(DocOps, AWriteWaitsForTheNewestVersionAMissHeldBack) {
  Put("w", {Json{{"_id", "a"}, {"n", 1}}});
  std::unique_ptr<repo::Repo> there;
  testing::OpenOtherNode(*r_, dir_ + "/there", there);
  testing::SyncByHand(*r_, *there, true);
  // The other node adds a document; its operations reach here, its blobs do not.
  ASSERT_TRUE(DocPutTS(*there, "w", {Json{{"_id", "b"}, {"n", 1}}}).ok());
  auto ops = there->OpsSince(*r_->Vector());
  ASSERT_TRUE(ops.ok());
  ASSERT_TRUE(r_->IngestOps(*ops).Err.ok());
  ResetMemberCaches();
  auto newest = there->ResolveRef(CollectionName("w"));
  ASSERT_TRUE(newest.ok());
  const std::string head = *newest;
  ASSERT_FALSE(r_->HasBlob(head));

  int64_t now = 5000;
  SetMissClock([&] { return now; });
  bool reachable = false;
  int asked = 0;
  auto bring = [&](repo::Repo& r, const std::string& h) {
    asked++;
    if (!reachable || !there->HasBlob(h)) return false;
    return r.ImportBlob(h, there->BlobPath(h)).ok();
  };
  SetFetchManifestFn([&](repo::Repo& r, const std::string& h) { return bring(r, h); });
  replicateFetchFn.Set([&](repo::Repo& r, const std::string& h, const base::Context&) {
    return bring(r, h) ? base::OkStatus() : base::Error("dial: connection refused");
  });
  // A listing while the other node is out of reach misses the newest version.
  ASSERT_TRUE(collectionMembers(*r_, "w", false, true).ok());
  ASSERT_FALSE(r_->HasBlob(head));
  const int listed = asked;
  ASSERT_GE(listed, 1);

  auto inc = [&] {
    ResetMemberCaches();
    return DocUpdate(*r_, "w", Json{{"_id", "b"}}, Json{{"$inc", Json{{"n", 1}}}}, false, false);
  };
  auto refused = inc();
  ASSERT_FALSE(refused.ok()) << "read the older versions alone";
  EXPECT_TRUE(refused.status().Is(ErrMembersNotLocal));
  EXPECT_NE(refused.status().message().find("newest version"), std::string::npos) << refused.status().message();
  EXPECT_GT(asked, listed);  // the write asked again, past the listing's miss

  const std::string holder = there->Config().NodeID;
  const std::string bystander(64, 'c');
  ASSERT_TRUE(r_->StorePeerBlobs(bystander, {std::string(64, 'd')}).ok());
  reachable = true;
  now += 30;
  const int before = asked;
  EXPECT_TRUE(forgetMissesHeldBy(*r_, bystander).empty());
  EXPECT_FALSE(inc().ok());
  EXPECT_EQ(asked, before);  // still within the window: nothing asked

  ASSERT_TRUE(r_->StorePeerBlobs(holder, {head}).ok());
  const MissesLifted lifted = forgetMissesHeldBy(*r_, holder);
  EXPECT_EQ(lifted.collections, std::vector<std::string>{CollectionName("w")});
  RefetchLifted(*r_, lifted, base::Context::Background());
  EXPECT_TRUE(r_->HasBlob(head));
  // Everything is here: the write needs no peer.
  reachable = false;
  auto let = inc();
  ASSERT_TRUE(let.ok()) << let.status().message();
  EXPECT_EQ(let->Matched, 1);
  EXPECT_EQ(Get("w", "b")["n"], 2);

  replicateFetchFn.Reset();
  SetMissClock(nullptr);
  ResetWriteMisses();
  (void)there->Close();
}

// A get that reads a document hands it to the hot cache; later gets of that id need no DuckDB run
// until the member set changes. Collections that read more than the newest row never use it.
TEST_F(DocOps, GetIsServedFromTheHotCacheUntilTheMembersChange) {
  auto write = [&](const std::string& name, DeltaRow row) {
    auto w = appendDelta(*r_, name, {std::move(row)}, {});
    ASSERT_TRUE(w.ok()) << w.status().message();
    ResetMemberCaches();
  };
  write("h", DeltaRow{"a", 10, false, R"({"_id":"a","v":1})", "", ""});
  EXPECT_EQ(Get("h", "a")["v"], 1);
  HotFlush(*r_);
  EXPECT_EQ(hotCachedCount(*r_, "h"), 1u);

  SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_DUCKDB") return std::string("/nonexistent/duckdb");
    return std::nullopt;
  });
  EXPECT_EQ(Get("h", "a")["v"], 1);
  EXPECT_FALSE(DocGet(*r_, "h", "b").ok());  // a miss runs DuckDB

  // A newer version arrives in a member the cache never saw: the cached text is not served.
  write("h", DeltaRow{"a", 20, false, R"({"_id":"a","v":2})", "", ""});
  EXPECT_FALSE(DocGet(*r_, "h", "a").ok());
  SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_DUCKDB") return kDuck;
    return std::nullopt;
  });
  EXPECT_EQ(Get("h", "a")["v"], 2);

  Declare("m", {{"merge", R"("field")"}});
  write("m", DeltaRow{"a", 10, false, R"({"_id":"a","v":1})", R"({"v":10})", ""});
  EXPECT_EQ(Get("m", "a")["v"], 1);
  HotFlush(*r_);
  EXPECT_EQ(hotCachedCount(*r_, "m"), 0u);
}

TEST_F(DocOps, UpdateAndUpsert) {
  Put("u", {Json{{"_id", "a"}, {"k", 1}, {"v", 1}}, Json{{"_id", "b"}, {"k", 1}, {"v", 2}}});
  auto one = DocUpdate(*r_, "u", Json{{"k", 1}}, Json{{"$set", Json{{"v", 9}}}}, false, false);
  ASSERT_TRUE(one.ok()) << one.status().message();
  EXPECT_EQ(one->Matched, 1);
  EXPECT_EQ(one->Modified, 1);
  EXPECT_EQ(Count("u", Json{{"v", 9}}), 1);
  ResetMemberCaches();
  auto all = DocUpdate(*r_, "u", Json{{"k", 1}}, Json{{"$set", Json{{"v", 9}}}}, true, false);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->Matched, 2);
  EXPECT_EQ(all->Modified, 1);  // one already held 9
  EXPECT_EQ(Count("u", Json{{"v", 9}}), 2);
  const size_t members = MemberCount("u");
  ResetMemberCaches();
  auto same = DocUpdate(*r_, "u", Json{{"_id", "a"}}, Json{{"$set", Json{{"v", 9}}}}, false, false);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->Matched, 1);
  EXPECT_EQ(same->Modified, 0);
  EXPECT_EQ(MemberCount("u"), members);

  ResetMemberCaches();
  auto none = DocUpdate(*r_, "u", Json{{"_id", "z"}}, Json{{"$set", Json{{"v", 1}}}}, false, false);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Matched, 0);
  EXPECT_TRUE(none->UpsertedID.empty());
  EXPECT_EQ(MemberCount("u"), members);
  ResetMemberCaches();
  auto up = DocUpdate(*r_, "u", Json{{"k", 7}}, Json{{"$set", Json{{"v", 1}}}}, false, true);
  ASSERT_TRUE(up.ok()) << up.status().message();
  EXPECT_EQ(up->UpsertedID.size(), 24u);
  EXPECT_EQ(Get("u", up->UpsertedID)["k"], 7);

  // A failing operator writes nothing.
  ResetMemberCaches();
  auto bad = DocUpdate(*r_, "u", Json::object(), Json{{"$nope", Json::object()}}, true, false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(MemberCount("u"), members + 1);
}

// "$currentDate" reads the library's clock, as every other stamp does, in updates and upserts.
TEST_F(DocOps, CurrentDateTakesTheLibrarysClock) {
  base::FakeClock fake(base::WallTime(std::chrono::milliseconds(999'999'999'000)));
  repo::Options o;
  o.commit_sync = "off";
  o.clock = &fake;
  auto lib = repo::Repo::Init(dir_ + "/clocked", "clocked-lib", "here", o);
  ASSERT_TRUE(lib.ok()) << lib.status().message();
  repo::Repo& r = **lib;
  ASSERT_TRUE(DocPutTS(r, "c", {Json{{"_id", "a"}}}).ok());
  const Json stamp = Json{{"$currentDate", Json{{"at", true}}}};
  fake.Advance(std::chrono::seconds(1));  // the update is the newer version
  ResetMemberCaches();
  ASSERT_TRUE(DocUpdate(r, "c", Json{{"_id", "a"}}, stamp, false, false).ok());
  ResetMemberCaches();
  ASSERT_TRUE(DocUpdate(r, "c", Json{{"_id", "b"}}, stamp, false, true).ok());
  for (const char* id : {"a", "b"}) {
    ResetMemberCaches();
    auto g = DocGet(r, "c", id);
    ASSERT_TRUE(g.ok() && !g->empty()) << id;
    EXPECT_EQ(Json::parse(*g)["at"], "2001-09-09T01:46:40.000Z") << id;
  }
  (void)r.Close();
}

TEST_F(DocOps, CounterUpdates) {
  Declare("h", {{"counters", "[\"hits\"]"}});
  Put("h", {Json{{"_id", "p"}, {"hits", 5}, {"n", 1}}});
  auto set = DocUpdate(*r_, "h", Json{{"_id", "p"}}, Json{{"$set", Json{{"hits", 1}}}}, false, false);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.status().message(), "counter field \"hits\" is additive-only — use $inc (declared with doc counter)");
  auto badInc = DocUpdate(*r_, "h", Json{{"_id", "p"}}, Json{{"$inc", Json{{"hits", "x"}}}}, false, false);
  EXPECT_EQ(badInc.status().message(), "$inc on counter \"hits\" needs a finite number");
  ResetMemberCaches();
  auto inc = DocUpdate(*r_, "h", Json{{"_id", "p"}}, Json{{"$inc", Json{{"hits", 2}}}}, false, false);
  ASSERT_TRUE(inc.ok()) << inc.status().message();
  EXPECT_EQ(inc->Modified, 1);
  EXPECT_EQ(Get("h", "p")["hits"], 7);
  ResetMemberCaches();
  ASSERT_TRUE(DocUpdate(*r_, "h", Json{{"_id", "p"}}, Json{{"$inc", Json{{"hits", 2}, {"n", 1}}}}, false, false).ok());
  auto d = Get("h", "p");
  EXPECT_EQ(d["hits"], 9);
  EXPECT_EQ(d["n"], 2);
}

TEST_F(DocOps, MergeByFieldKeepsFieldTimes) {
  Declare("m", {{"merge", "\"field\""}});
  Put("m", {Json{{"_id", "x"}, {"a", 1}, {"b", 1}}});
  auto before = currentRowsWithMeta(*r_, "m", Json{{"_id", "x"}}, 0);
  ASSERT_TRUE(before.ok()) << before.status().message();
  ASSERT_EQ(before->size(), 1u);
  const Json t0 = (*before)[0].fv;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ResetMemberCaches();
  auto u = DocUpdate(*r_, "m", Json{{"_id", "x"}}, Json{{"$set", Json{{"a", 2}}}}, false, false);
  ASSERT_TRUE(u.ok()) << u.status().message();
  ResetMemberCaches();
  auto after = currentRowsWithMeta(*r_, "m", Json{{"_id", "x"}}, 0);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].doc["a"], 2);
  EXPECT_EQ((*after)[0].fv["b"], t0["b"]);
  EXPECT_GT((*after)[0].fv["a"].get<int64_t>(), t0["a"].get<int64_t>());
}

// Updates of one document running at once on one node each read the version the one before wrote:
// four loops of "$inc" count every increment, in a plain collection and in a merge-by-field one,
// whether the document exists first or the first update that finds none makes it.
TEST_F(DocOps, ConcurrentIncrementsOnOneNodeAreAllCounted) {
  Declare("fm", {{"merge", "\"field\""}});
  struct Case {
    const char* coll;
    bool upsert;  // no document at first: the updates upsert it
    int incs;     // per loop
  };
  const std::vector<Case> cases = {{"pi", false, 10}, {"fm", false, 3}, {"pu", true, 3}};
  constexpr int kLoops = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coll);
    if (!c.upsert) Put(c.coll, {Json{{"_id", "d"}, {"n", 0}}});
    std::atomic<int> failed{0}, modified{0}, upserted{0};
    std::vector<std::thread> loops;
    for (int l = 0; l < kLoops; l++)
      loops.emplace_back([&] {
        for (int i = 0; i < c.incs; i++) {
          auto u = DocUpdate(*r_, c.coll, Json{{"_id", "d"}}, Json{{"$inc", Json{{"n", 1}}}}, false, c.upsert);
          if (!u.ok()) {
            failed++;
            ADD_FAILURE() << u.status().message();
            continue;
          }
          modified += static_cast<int>(u->Modified);
          if (!u->UpsertedID.empty()) upserted++;
        }
      });
    for (auto& t : loops) t.join();
    ASSERT_EQ(failed.load(), 0);
    EXPECT_EQ(upserted.load(), c.upsert ? 1 : 0);
    EXPECT_EQ(modified.load() + upserted.load(), kLoops * c.incs);
    const Json d = Get(c.coll, "d");
    EXPECT_EQ(d["n"], kLoops * c.incs) << d.dump();
    EXPECT_EQ(Count(c.coll, Json::object()), 1);
  }
}

// A field the update does not touch keeps its stored form: a negative zero stays negative, in a
// plain collection and in a merge-by-field one, whether it was put decoded or as a raw line.
TEST_F(DocOps, AnUpdateKeepsAnUntouchedNegativeZero) {
  Declare("mz", {{"merge", "\"field\""}});
  for (const std::string coll : {"z", "mz"}) {
    SCOPED_TRACE(coll);
    ASSERT_TRUE(DocPutTS(*r_, coll, {Json{{"_id", "dec"}, {"zero", -0.0}, {"n", 1}}}).ok());
    if (coll == "z") {
      ASSERT_TRUE(DocPutRawTS(*r_, coll, {R"({"_id":"raw","zero":-0,"n":1})"}).ok());
    }
    ResetMemberCaches();
    for (const std::string id : {"dec", "raw"}) {
      if (coll == "mz" && id == "raw") continue;
      SCOPED_TRACE(id);
      auto u = DocUpdate(*r_, coll, Json{{"_id", id}}, Json{{"$set", Json{{"n", 2}}}}, false, false);
      ASSERT_TRUE(u.ok()) << u.status().message();
      ASSERT_EQ(u->Modified, 1);
      ResetMemberCaches();
      auto g = DocGet(*r_, coll, id);
      ASSERT_TRUE(g.ok() && !g->empty());
      auto doc = base::ParseJson(*g);
      ASSERT_TRUE(doc.ok()) << *g;
      EXPECT_EQ((*doc)["n"], 2) << *g;
      ASSERT_TRUE((*doc)["zero"].is_number()) << *g;
      EXPECT_TRUE(std::signbit((*doc)["zero"].get<double>())) << *g;
    }
  }
}

TEST_F(DocOps, ListAndSample) {
  Put("one", {Json{{"_id", "a"}}, Json{{"_id", "b"}}});
  Put("two", {Json{{"_id", "c"}}});
  auto l = ListCollections(*r_);
  ASSERT_TRUE(l.ok()) << l.status().message();
  std::vector<std::string> names;
  for (const auto& c : *l) names.push_back(c.Name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  base::Status st;
  auto s = DocSampleLocal(*r_, "one", 0, &st);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(s.docs.size(), 2u);
  EXPECT_EQ(s.local, 1);
  s = DocSampleLocal(*r_, "one", 1, &st);
  EXPECT_EQ(s.docs.size(), 1u);
  ResetMemberCaches();
  auto cm = collectionMembers(*r_, "two", false, true);
  ASSERT_TRUE(cm.ok() && *cm);
  ASSERT_EQ(::unlink(r_->BlobPath((*cm)->Members[0]).c_str()), 0);
  ResetMemberCaches();
  s = DocSampleLocal(*r_, "two", 0, &st);
  EXPECT_EQ(st.message(), "no members held locally");
  EXPECT_EQ(s.total, 1);
  EXPECT_EQ(s.local, 0);
}

}  // namespace
}  // namespace vexil::lake
