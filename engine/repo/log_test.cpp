// The operation log: appends, ingest, the version vector and listings.
#include <algorithm>
#include <random>
#include <thread>

#include "base/clock.h"
#include "repo/testutil_test.h"

namespace vexil::repo {
namespace {

using base::Json;
using testing::Author;
using testing::MustInit;
using testing::QueryInt;
using testing::TempDir;

std::vector<ops::Op> TagOps(const Author& a, int64_t firstSeq, int n, int64_t ts0 = 1000) {
  std::vector<ops::Op> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(a.Make(firstSeq + i, ts0 + firstSeq + i, "tag_add",
                         Json{{"hash", testing::Hex64('a')}, {"tag", "t" + std::to_string(firstSeq + i)}}));
  }
  return out;
}

TEST(AppendOp, SequenceTimestampsAndSignature) {
  TempDir d;
  base::FakeClock clock;
  Options o;
  o.clock = &clock;
  auto r = MustInit(d.path(), o);
  const int64_t t0 = clock.UnixMillis();

  auto a = r->AppendOp("meta_set", Json{{"key", "k"}, {"hash", "h"}, {"value", 1}});
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->Seq, 1);
  EXPECT_EQ(a->TS, t0);
  EXPECT_EQ(a->NodeID, r->Config().NodeID);
  EXPECT_EQ(a->Pubkey, r->Config().PublicKey);
  EXPECT_EQ(a->Body, R"({"hash":"h","key":"k","value":1})");  // compact, keys in byte order
  EXPECT_TRUE(ops::Valid(*a));

  auto b = r->AppendOp("x", Json::object());  // same millisecond
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Seq, 2);
  EXPECT_EQ(b->TS, t0 + 1);

  clock.Advance(-std::chrono::hours(1));  // the clock went backwards
  auto c = r->AppendOp("x", Json::object());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->TS, t0 + 2);

  clock.Advance(std::chrono::hours(2));
  auto e = r->AppendOp("x", Json::object());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->TS, clock.UnixMillis());

  auto stored = r->LocalOpsSince(0);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 4u);
  EXPECT_EQ((*stored)[0], *a);
  EXPECT_EQ((*stored)[3], *e);
}

TEST(AppendOp, RefusesBodyThatIsNotAnObject) {
  TempDir d;
  auto r = MustInit(d.path());
  EXPECT_FALSE(r->AppendOp("x", Json::array()).ok());
  EXPECT_FALSE(r->AppendOp("x", Json("text")).ok());
  EXPECT_EQ(r->LocalOpsHigh(), 0);
}

// An operation whose record cannot travel in one peer message (32 MiB) would block every later
// sync; it is refused and nothing is stored.
TEST(AppendOp, RefusesOperationTooLargeToSync) {
  TempDir d;
  auto r = MustInit(d.path());
  auto big = r->AppendOp("meta_set", Json{{"hash", "h"}, {"key", "k"}, {"value", std::string(33 << 20, 'x')}});
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.status().message().find("too large to sync"), std::string::npos) << big.status().message();
  // The body alone fits, but its record does not: the record escapes "<" as six bytes.
  auto escaped = r->AppendOp("meta_set", Json{{"hash", "h"}, {"key", "k"}, {"value", std::string(11 << 19, '<')}});
  ASSERT_FALSE(escaped.ok());
  EXPECT_NE(escaped.status().message().find("record has"), std::string::npos) << escaped.status().message();
  EXPECT_EQ(r->LocalOpsHigh(), 0);
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM meta"), 0);
  // A large operation that still fits goes through.
  auto ok = r->AppendOp("meta_set", Json{{"hash", "h"}, {"key", "k"}, {"value", std::string(256 << 10, 'x')}});
  EXPECT_TRUE(ok.ok()) << ok.status().message();
}

TEST(IngestOps, BetweenLibrariesAndAgain) {
  TempDir d;
  auto a = MustInit(d.Sub("a"));
  auto b = MustInit(d.Sub("b"));
  std::string f = testing::WriteTemp(d, "notes.txt", "some notes");
  auto h = a->AddFile(f, {"x"}, {{"k", "v"}});
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(a->RenameFile(*h, "renamed.txt").ok());
  auto list = a->OpsSince({});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);

  auto res = b->IngestOps(*list);
  ASSERT_TRUE(res.Err.ok()) << res.Err.message();
  EXPECT_EQ(res.Added, 2);
  EXPECT_EQ(res.Rejected, 0);
  EXPECT_EQ(testing::DumpCatalog(*b), testing::DumpCatalog(*a));
  EXPECT_EQ(*b->Vector(), *a->Vector());
  // The author of the file_add is recorded as holding its blob.
  EXPECT_EQ(b->BlobHolders(*h).size(), 1u);

  auto again = b->IngestOps(*list);
  EXPECT_TRUE(again.Err.ok());
  EXPECT_EQ(again.Added, 0);
  EXPECT_EQ(again.Rejected, 0);
}

TEST(IngestOps, ManyOperationsInBatches) {
  TempDir d;
  auto r = MustInit(d.path());
  Author x('x');
  auto list = TagOps(x, 1, 600);
  auto res = r->IngestOps(list);
  ASSERT_TRUE(res.Err.ok());
  EXPECT_EQ(res.Added, 600);
  EXPECT_EQ(res.Rejected, 0);
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM tags WHERE deleted = 0"), 600);
  EXPECT_EQ(r->Vector()->at(x.id()), 600);
  auto again = r->IngestOps(list);
  EXPECT_EQ(again.Added, 0);
  EXPECT_EQ(again.Rejected, 0);
}

// A bad operation is rejected and the others are added; an author's operations after its rejected
// one are held back so that the vector never claims a sequence number this node lacks.
TEST(IngestOps, RejectedOperationLeavesNoHole) {
  TempDir d;
  auto r = MustInit(d.path());
  Author x('x'), y('y');
  auto xs = TagOps(x, 1, 5);
  auto ys = TagOps(y, 1, 3);
  std::vector<ops::Op> list;
  for (int i = 0; i < 5; ++i) {
    list.push_back(xs[i]);
    if (i < 3) list.push_back(ys[i]);
  }
  ops::Op bad = xs[2];
  bad.Body = R"({"hash":"h","tag":"forged"})";  // signature no longer matches
  list[4] = bad;  // x's seq 3
  ASSERT_EQ(list[4].Seq, 3);

  auto res = r->IngestOps(list);
  ASSERT_TRUE(res.Err.ok());
  EXPECT_EQ(res.Added, 2 + 3);    // x 1..2 and y 1..3
  EXPECT_EQ(res.Rejected, 1 + 2);  // x 3 (bad), x 4..5 (held back)
  auto v = r->Vector();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->at(x.id()), 2);
  EXPECT_EQ(v->at(y.id()), 3);

  // The peer offers what this node lacks again; now everything lands.
  auto rest = r->IngestOps({xs[2], xs[3], xs[4]});
  EXPECT_EQ(rest.Added, 3);
  EXPECT_EQ(rest.Rejected, 0);
  EXPECT_EQ(r->Vector()->at(x.id()), 5);
}

// The hold-back rule does not depend on where the rejected operation sits in a long call: here it
// comes last, after hundreds of its author's later operations, in a shuffled list that spans many
// write batches; an author whose earlier operation comes later in the list is held back the same.
TEST(IngestOps, RejectedOperationLateInLongShuffledList) {
  TempDir d;
  auto r = MustInit(d.path());
  Author x('x'), y('y');
  auto xs = TagOps(x, 1, 900);
  auto ys = TagOps(y, 1, 700);
  std::vector<ops::Op> list;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (xs[i].Seq != 40) list.push_back(xs[i]);
  }
  for (const auto& op : ys) list.push_back(op);
  std::mt19937 rng(7);
  std::shuffle(list.begin(), list.end(), rng);
  ops::Op bad = xs[39];
  bad.Body = R"({"hash":"h","tag":"forged"})";
  list.push_back(bad);  // x's seq 40, last in the list

  auto res = r->IngestOps(list);
  ASSERT_TRUE(res.Err.ok());
  EXPECT_EQ(res.Added, 39 + 700);
  EXPECT_EQ(res.Rejected, 1 + 860);
  EXPECT_EQ(r->Vector()->at(x.id()), 39);
  EXPECT_EQ(r->Vector()->at(y.id()), 700);
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM ops"), 39 + 700);

  std::vector<ops::Op> rest(xs.begin() + 39, xs.end());
  std::shuffle(rest.begin(), rest.end(), rng);
  auto more = r->IngestOps(rest);
  ASSERT_TRUE(more.Err.ok());
  EXPECT_EQ(more.Added, 861);
  EXPECT_EQ(more.Rejected, 0);
  EXPECT_EQ(r->Vector()->at(x.id()), 900);
}

TEST(IngestOps, InvalidAuthorshipIsRejected) {
  TempDir d;
  auto r = MustInit(d.path());
  Author x('x'), y('y');
  ops::Op op = x.Make(1, 10, "tag_add", Json{{"hash", "h"}, {"tag", "t"}});
  ops::Op claimed = op;
  claimed.NodeID = y.id();  // x's key, y's id
  ops::Op upper = op;
  for (char& c : upper.Sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto res = r->IngestOps({claimed, upper});
  EXPECT_EQ(res.Rejected, 1);
  EXPECT_EQ(res.Added, 1);  // upper-case hex of sig still verifies
}

// A signed meta_set whose value nests 9,000 levels, from an admitted peer, used to overflow the
// stack of the sanitizer build when its value was encoded at apply. Such a body is malformed:
// refused like a bad signature, nothing stored, and later operations of its author held back.
TEST(IngestOps, BodyNestedTooDeepIsRejected) {
  TempDir d;
  auto r = MustInit(d.path());
  Author x('x');
  ops::Op deep = x.Make(1, 10, "meta_set", Json::object());
  deep.Body = R"({"hash":")" + testing::Hex64('a') + R"(","key":"k","value":)" + std::string(9000, '[') +
              std::string(9000, ']') + "}";
  ops::Sign(deep, std::string(32, 'x'));
  ops::Op next = x.Make(2, 11, "tag_add", Json{{"hash", testing::Hex64('a')}, {"tag", "t"}});
  auto res = r->IngestOps({deep, next});
  EXPECT_TRUE(res.Err.ok()) << res.Err.message();
  EXPECT_EQ(res.Added, 0);
  EXPECT_EQ(res.Rejected, 2);
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM ops"), 0);
  EXPECT_TRUE(r->GetMeta(testing::Hex64('a')).empty());
  // This node never writes one either.
  Json value = Json::array();
  for (int i = 0; i < 9000; ++i) value = Json::array({std::move(value)});
  EXPECT_FALSE(r->AppendOp("meta_set", Json{{"hash", testing::Hex64('a')}, {"key", "k"}, {"value", std::move(value)}}).ok());
  EXPECT_EQ(r->LocalOpsHigh(), 0);
}

TEST(IngestOps, StoredOperationWinsOverDifferentCopy) {
  TempDir d;
  auto r = MustInit(d.path());
  Author x('x');
  ops::Op first = x.Make(1, 10, "tag_add", Json{{"hash", "h"}, {"tag", "one"}});
  ops::Op other = x.Make(1, 11, "tag_add", Json{{"hash", "h"}, {"tag", "two"}});
  EXPECT_EQ(r->IngestOps({first}).Added, 1);
  auto res = r->IngestOps({other});
  EXPECT_EQ(res.Added, 0);
  EXPECT_EQ(res.Rejected, 0);
  EXPECT_EQ(r->GetTags("h"), (std::vector<std::string>{"one"}));
  auto since = r->OpsSince({});
  ASSERT_TRUE(since.ok());
  ASSERT_EQ(since->size(), 1u);
  EXPECT_EQ((*since)[0], first);
}

// A full-text refresh that fails after an ingest's batches committed leaves the hashes owed; the
// next ingest, or the next open, refreshes them.
TEST(IngestOps, FailedFullTextRefreshIsMadeUpLater) {
  TempDir d;
  base::Status fault;
  Options o;
  o.storage_fault = [&fault](std::string_view call) { return call == "fts_refresh" ? fault : base::Status(); };
  auto r = MustInit(d.path(), o);
  Author x('x');
  auto fileAdd = [&](int64_t seq, char h, const std::string& name) {
    return x.Make(seq, 1000 + seq, "file_add",
                  Json{{"hash", testing::Hex64(h)}, {"name", name}, {"length", 5}, {"piece_length", 16384},
                       {"mime", "text/plain"}});
  };
  auto found = [&](Repo& repo, const std::string& q) {
    auto s = repo.Search(q, "", false, 10);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? s->size() : 0;
  };

  fault = base::Error("disk I/O error (SQLITE_IOERR)");
  auto res = r->IngestOps({fileAdd(1, 'a', "zebra.txt")});
  EXPECT_FALSE(res.Err.ok());
  EXPECT_EQ(res.Added, 1);
  EXPECT_EQ(found(*r, "zebra"), 0u);
  fault = base::Status();
  ASSERT_TRUE(r->IngestOps(TagOps(x, 2, 1)).Err.ok());  // something else entirely
  EXPECT_EQ(found(*r, "zebra"), 1u);
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM fts_owed"), 0);

  fault = base::Error("disk I/O error (SQLITE_IOERR)");
  EXPECT_FALSE(r->IngestOps({fileAdd(3, 'b', "yak.txt")}).Err.ok());
  EXPECT_EQ(found(*r, "yak"), 0u);
  fault = base::Status();
  ASSERT_TRUE(r->Close().ok());
  auto again = Repo::Open(d.path(), o);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(found(**again, "yak"), 1u);
  EXPECT_EQ(found(**again, "zebra"), 1u);
}

// A budgeted read is the head of the full answer: it stops one operation after the one whose record
// takes the running batch size (2, plus each record and its separator) past the budget, and
// still counts everything that remains.
TEST(OpsSince, WithinBudgetReadsOnlyTheHead) {
  TempDir d;
  auto r = MustInit(d.path());
  Author x('x'), y('y');
  ASSERT_TRUE(r->IngestOps(TagOps(x, 1, 30)).Err.ok());
  ASSERT_TRUE(r->IngestOps(TagOps(y, 1, 20)).Err.ok());
  auto all = r->OpsSince({{x.id(), 4}});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 46u);
  std::vector<size_t> ends;  // running batch size after each record
  size_t size = 2;
  for (const auto& op : *all) ends.push_back(size += ops::ToJson(op).size() + 1);
  const size_t inFirst = ends[0] - 1, inTenth = ends[9], inLastAuthor = ends[ends.size() - 2];
  struct Case {
    size_t budget;
    size_t want;  // operations read
  } cases[] = {
      {1, 2},                  // the first record alone passes the budget: it and one more
      {inFirst, 2},
      {ends[0], 3},            // exactly full after one: the second passes it
      {inTenth, 12},
      {inLastAuthor, 46},      // the last record passes it, and nothing follows
      {ends.back(), 46},       // everything fits
      {size_t{1} << 30, 46},
  };
  // A watch sees the text grow record by record, in one buffer that moves only after a Settle, and
  // the page hands out that buffer.
  struct Watch : ops::RecordsWatch {
    const char* at = nullptr;
    size_t size = 0, reached = 0;
    void Reached(const std::string& text) override {
      if (at != nullptr) {
        EXPECT_EQ(text.data(), at) << "the text moved without a Settle";
      }
      EXPECT_GT(text.size(), size);
      at = text.data();
      size = text.size();
      ++reached;
    }
    void Settle() override { at = nullptr; }
  };
  for (const auto& c : cases) {
    Watch watch;
    auto page = r->OpsSinceWithin({{x.id(), 4}}, c.budget, &watch);
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->Total, 46) << c.budget;
    const ops::Records& got = page->Records;
    EXPECT_EQ(watch.reached, c.want) << c.budget;
    EXPECT_EQ(watch.size, got.Text.size()) << c.budget;
    EXPECT_EQ(watch.at, got.Text.data()) << c.budget;
    ASSERT_EQ(got.size(), c.want) << c.budget;
    ops::Records want;
    for (size_t i = 0; i < c.want; ++i) want.Add((*all)[i]);
    EXPECT_EQ(got.Text, want.Text) << c.budget;
    EXPECT_EQ(got.Ends, want.Ends) << c.budget;
    EXPECT_EQ(got.Seqs, want.Seqs) << c.budget;
    EXPECT_EQ(got.Authors, want.Authors) << c.budget;
    for (size_t i = 0; i < c.want; ++i) EXPECT_EQ(got.Record(i), ops::ToJson((*all)[i])) << c.budget;
  }
  auto none = r->OpsSinceWithin({{x.id(), 30}, {y.id(), 20}}, 1);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->Records.empty());
  EXPECT_EQ(none->Records.Text, "[");
  EXPECT_EQ(none->Total, 0);
}

TEST(OpsSince, ByAuthorThenSequence) {
  TempDir d;
  auto r = MustInit(d.path());
  Author x('x'), y('y');
  // Arrival order mixes authors; the answer is grouped by author id in byte order.
  auto xs = TagOps(x, 1, 3);
  auto ys = TagOps(y, 1, 2);
  ASSERT_TRUE(r->IngestOps({ys[1], xs[2], ys[0], xs[0], xs[1]}).Err.ok());
  const bool xFirst = x.id() < y.id();
  auto all = r->OpsSince({});
  ASSERT_TRUE(all.ok());
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& op : *all) got.emplace_back(op.NodeID, op.Seq);
  std::vector<std::pair<std::string, int64_t>> want;
  auto add = [&](const Author& a, int n) {
    for (int i = 1; i <= n; ++i) want.emplace_back(a.id(), i);
  };
  if (xFirst) {
    add(x, 3);
    add(y, 2);
  } else {
    add(y, 2);
    add(x, 3);
  }
  EXPECT_EQ(got, want);

  auto some = r->OpsSince({{x.id(), 2}, {"zz", 9}});
  ASSERT_TRUE(some.ok());
  ASSERT_EQ(some->size(), 3u);  // x 3, y 1..2
  auto none = r->OpsSince({{x.id(), 3}, {y.id(), 7}});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto after = r->OpsAfterRow(3);  // arrival order: rows 4 and 5
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0], xs[0]);
  EXPECT_EQ((*after)[1], xs[1]);
  EXPECT_EQ(r->OpsHigh(), 5);
  EXPECT_EQ(*r->NextSeq(x.id()), 4);
  EXPECT_EQ(*r->NextSeq("nobody"), 1);
}

TEST(Vector, CacheFollowsTheLogAndFloor) {
  TempDir d;
  auto r = MustInit(d.path());
  Author x('x');
  auto v0 = r->Vector();
  ASSERT_TRUE(v0.ok());
  EXPECT_TRUE(v0->empty());
  ASSERT_TRUE(r->IngestOps(TagOps(x, 1, 2)).Err.ok());
  auto v1 = r->Vector();
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ(*v1, (VersionVector{{x.id(), 2}}));
  (*v1)[x.id()] = 99;  // the caller's copy; the cache is not affected
  EXPECT_EQ(r->Vector()->at(x.id()), 2);
  ASSERT_TRUE(r->IngestOps(TagOps(x, 3, 1)).Err.ok());
  EXPECT_EQ(r->Vector()->at(x.id()), 3);

  {
    auto lease = r->DB().Acquire();
    ASSERT_TRUE((*lease)->Exec("INSERT INTO vector_floor (node_id, seq) VALUES (?, 10), ('other', 4)",
                               x.id()).ok());
  }
  ASSERT_TRUE(r->AppendOp("x", Json::object()).ok());  // a new row invalidates the cache
  auto v2 = r->Vector();
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(v2->at(x.id()), 10);
  EXPECT_EQ(v2->at("other"), 4);
  EXPECT_EQ(v2->at(r->Config().NodeID), 1);
}

TEST(ReplayOps, RebuildsTheSameCatalog) {
  TempDir d;
  auto r = MustInit(d.path());
  Author x('x');
  std::string f = testing::WriteTemp(d, "a.md", "# title");
  auto h = r->AddFile(f, {"doc"}, {{"owner", R"({"name":"ann"})"}});
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(r->IngestOps({x.Make(1, 5, "file_rm", Json{{"hash", "b" + testing::Hex64('b').substr(1)}}),
                            x.Make(2, 6, "tag_rm", Json{{"hash", *h}, {"tag", "doc"}})})
                  .Err.ok());
  const std::string before = testing::DumpCatalog(*r);
  const int64_t ftsRows = QueryInt(*r, "SELECT COUNT(*) FROM fts");
  ASSERT_TRUE(r->ReplayOps().ok());
  EXPECT_EQ(testing::DumpCatalog(*r), before);
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM fts"), ftsRows);
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM fts_map"), ftsRows);
}

// Local appends and ingest from another thread interleave without errors or lost operations.
TEST(WriteLock, AppendsAndIngestTogether) {
  TempDir d;
  auto r = MustInit(d.path());
  Author x('x');
  auto list = TagOps(x, 1, 700);
  IngestResult res;
  std::thread ingest([&] { res = r->IngestOps(list); });
  std::vector<std::thread> appenders;
  std::atomic<int> failures{0};
  for (int t = 0; t < 3; ++t) {
    appenders.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!r->AppendOp("tag_add", Json{{"hash", "h"}, {"tag", std::to_string(t * 100 + i)}}).ok()) ++failures;
      }
    });
  }
  for (auto& t : appenders) t.join();
  ingest.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(res.Err.ok()) << res.Err.message();
  EXPECT_EQ(res.Added, 700);
  EXPECT_EQ(r->LocalOpsHigh(), 60);
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(DISTINCT seq) FROM ops WHERE node_id = '" + r->Config().NodeID + "'"), 60);
  EXPECT_EQ(r->GetTags("h").size(), 60u);
}

}  // namespace
}  // namespace vexil::repo
