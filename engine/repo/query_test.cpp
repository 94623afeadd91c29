// Catalog queries.
#include "repo/testutil_test.h"

namespace vexil::repo {
namespace {

using base::Json;
using testing::Author;
using testing::Hex64;
using testing::MustInit;
using testing::TempDir;

// A library filled by ingesting hand-made operations of one author with chosen timestamps.
class Catalog : public ::testing::Test {
 protected:
  void SetUp() override { r = MustInit(dir.path()); }

  // Applies a single operation and checks that it was accepted as new. Sequence numbers rise by
  // one per call, so the order of calls is the author's order whatever ts says. ASSERT leaves just
  // this helper on failure; the calling test goes on.
  void Ingest(const std::string& type, const Json& body, int64_t ts) {
    auto res = r->IngestOps({x.Make(++seq, ts, type, body)});
    ASSERT_TRUE(res.Err.ok()) << res.Err.message();
    ASSERT_EQ(res.Added, 1);
  }
  // The length, piece length and type are fixed because these tests look at hash, name and
  // timestamp.
  void Add(const std::string& hash, const std::string& name, int64_t ts) {
    Ingest("file_add", Json{{"hash", hash}, {"name", name}, {"length", 1}, {"piece_length", 1048576}, {"mime", "text/plain"}}, ts);
  }
  // from is the newer version and to the older one, so afterwards to is no longer a head.
  void Prev(const std::string& from, const std::string& to, int64_t ts) {
    Ingest("rel_add", Json{{"from", from}, {"to", to}, {"rel", "prev-version"}}, ts);
  }
  static std::vector<std::string> Hashes(const std::vector<FileRec>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.Hash);
    return out;
  }

  // Declared before r and so destroyed after it: the repository is gone before the directory
  // object that holds its path.
  TempDir dir;
  std::unique_ptr<Repo> r;
  Author x{'x'};
  // Starts again at 0 for each test, since gtest builds a new fixture every time.
  int64_t seq = 0;
};

// Two edits, a and b, both replace v1. Starting from v1 the climb finds both heads, and the walk
// down meets v1 from each but lists it once.
TEST_F(Catalog, ConcurrentEditsGiveTwoHeads) {
  const std::string v1 = Hex64('1'), a = Hex64('a'), b = Hex64('b');
  Add(v1, "doc", 10);
  Add(a, "doc", 20);
  Add(b, "doc", 30);
  Prev(a, v1, 21);
  Prev(b, v1, 31);
  auto all = r->Versions(v1);
  ASSERT_EQ(all.size(), 3u);
  std::map<std::string, bool> heads;
  for (const auto& v : all) heads[v.Hash] = v.Head;
  EXPECT_EQ(heads, (std::map<std::string, bool>{{v1, false}, {a, true}, {b, true}}));
  EXPECT_EQ(all.back().Hash, v1);  // heads first, then the level below

  // From a the climb ends at once, as a is a head itself, and the walk down reaches v1. The
  // sibling b is not reported because the walk does not climb again from v1.
  auto fromA = r->Versions(a);
  ASSERT_EQ(fromA.size(), 2u);
  EXPECT_EQ(fromA[0].Hash, a);
  EXPECT_TRUE(fromA[0].Head);
  EXPECT_EQ(fromA[1].Hash, v1);

  EXPECT_EQ(Hashes(*r->ListFiles(false)), (std::vector<std::string>{b, a}));  // name, newest first
  EXPECT_EQ(Hashes(*r->ListFiles(true)), (std::vector<std::string>{b, a, v1}));
  EXPECT_EQ(Hashes(*r->ListFilesNamed("doc")), (std::vector<std::string>{b, a, v1}));
  EXPECT_FALSE(r->IsHead(v1));
  // The newest head wins a lookup by name.
  EXPECT_EQ(*r->ResolveRef("doc"), b);
}

// With a and b each replacing the other, both have a newer version. The climb ends once both have
// been visited but yields no head, so Versions has nothing to walk down from.
TEST_F(Catalog, VersionLoopHasNoHead) {
  const std::string a = Hex64('a'), b = Hex64('b');
  Add(a, "doc", 10);
  Add(b, "doc", 20);
  Prev(b, a, 21);
  Prev(a, b, 30);
  EXPECT_TRUE(r->Versions(a).empty());
  EXPECT_TRUE(r->Versions(b).empty());
  EXPECT_FALSE(r->IsHead(a));
  EXPECT_FALSE(r->IsHead(b));
  EXPECT_TRUE(r->ListFiles(false)->empty());
  // No head by that name: the newest live file is taken.
  EXPECT_EQ(*r->ResolveRef("doc"), b);
}

// The removed v1 keeps its row and name, so it stays in the history, while ghost is known from a
// link alone and is dropped.
TEST_F(Catalog, VersionsIncludeTombstonesAndSkipUnknownHashes) {
  const std::string v1 = Hex64('1'), v2 = Hex64('2'), ghost = Hex64('9');
  Add(v1, "doc", 10);
  Add(v2, "doc", 20);
  Prev(v2, v1, 21);
  Prev(v1, ghost, 22);  // a version this node never saw
  Ingest("file_rm", Json{{"hash", v1}}, 30);
  auto vs = r->Versions(v2);
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_EQ(vs[1].Hash, v1);
  EXPECT_EQ(vs[1].Name, "doc");
  EXPECT_FALSE(vs[1].Deleted);  // only FileRecord sets the flag
  // The live v2 comes before the removed v1 because the deleted flag is the first sort key.
  EXPECT_EQ(Hashes(*r->ListFilesAny()), (std::vector<std::string>{v2, v1}));  // live first
}

TEST_F(Catalog, ResolveRef) {
  // Each of these is 64 digits long: a six-digit prefix plus 58 more. The twins share the prefix
  // "abc123", which makes it ambiguous.
  const std::string gone = "abcdef" + std::string(58, '0');
  const std::string twin1 = "abc123" + std::string(58, '1');
  const std::string twin2 = "abc123" + std::string(58, '2');
  Add(gone, "gone.txt", 10);
  Ingest("file_rm", Json{{"hash", gone}}, 11);
  Add(twin1, "t1", 12);
  Add(twin2, "t2", 13);
  // Lets the table below show that a 64-digit reference is looked up as a hash alone: this name
  // exists, yet the lookup fails.
  Add(Hex64('5'), Hex64('7'), 14);  // a live file whose name is a 64-digit hash
  // Five hex digits are below the six needed for a prefix search, so "abcde" finds this name
  // although gone begins with the same digits.
  Add(Hex64('6'), "abcde", 15);
  Add(Hex64('8'), "ABCDEF", 16);

  struct Case {
    std::string ref;
    std::string want;  // hash, or "!" + error
  };
  std::vector<Case> cases = {
      {gone, gone},
      {Hex64('7'), "!no file with hash " + Hex64('7')},
      {"abcdef", gone},
      {"abc123", "!ambiguous hash prefix abc123"},
      {"abcde", Hex64('6')},   // five digits: a name only
      {"ABCDEF", Hex64('8')},  // upper case: a name only
      {"t2", twin2},
      {"no such", "!no file matching \"no such\""},
      {"a\"b", "!no file matching \"a\\\"b\""},
  };
  for (const auto& c : cases) {
    auto got = r->ResolveRef(c.ref);
    // The mark cannot be confused with an expected hash, since '!' is not a hex digit; substr(1)
    // strips it to leave the exact message.
    if (c.want[0] == '!') {
      EXPECT_FALSE(got.ok()) << c.ref;
      EXPECT_EQ(got.status().message(), c.want.substr(1)) << c.ref;
    } else {
      ASSERT_TRUE(got.ok()) << c.ref << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.ref;
    }
  }
}

// Runs operators over values of mixed kinds. old is the replaced version of h1, so its size of 50
// shows up only when all versions are asked for.
TEST_F(Catalog, MetadataFilter) {
  const std::string h1 = Hex64('1'), h2 = Hex64('2'), h3 = Hex64('3'), h4 = Hex64('4'), old = Hex64('0');
  Add(h1, "a", 10);
  Add(h2, "b", 11);
  Add(h3, "c", 12);
  Add(h4, "d", 13);
  Add(old, "a", 5);
  Prev(h1, old, 14);
  // All entries share timestamp 20; they stay distinct operations because Ingest gives each its
  // own sequence number.
  auto meta = [&](const std::string& h, const std::string& k, const Json& v) { Ingest("meta_set", Json{{"hash", h}, {"key", k}, {"value", v}}, 20); };
  meta(h1, "size", "12");
  meta(h2, "size", " 12 ");
  // Text that does not read as a number: it is left out of numeric comparisons such as size > 10,
  // yet counts when the wanted value is text.
  meta(h3, "size", "abc");
  meta(old, "size", 50);
  meta(h1, "owner", Json{{"name", "ann"}, {"age", 40}});
  meta(h2, "owner", Json{{"name", "bob"}});
  // The array and the plain string in h4 separate the two forms of "contains": "Red" finds both,
  // but "red" finds only "Reddish", since array elements must match exactly.
  meta(h3, "colors", Json::array({"Red", "blue"}));
  meta(h4, "colors", "Reddish");
  meta(h4, "flag", "true");

  struct Case {
    std::string path, op, raw;
    bool all;
    std::vector<std::string> want;
  };
  // Files without the key are not candidates at all, which is why owner.name != ann gives h2 and
  // not h3 or h4. The last case passes an unknown operator without an error, as no file has the
  // key and nothing is compared.
  std::vector<Case> cases = {
      {"size", ">", "10", false, {h1, h2}},
      {"size", ">", "10", true, {h1, h2, old}},
      {"size", "<=", "12", false, {h1, h2}},
      {"size", "<", "b", false, {h1, h2, h3}},  // text comparison: "12", " 12 ", "abc"
      {"owner.name", "=", "\"ann\"", false, {h1}},
      {"owner.name", "!=", "ann", false, {h2}},
      {"owner.age", "=", "40", false, {h1}},
      {"owner", "=", R"({"age":40,"name":"ann"})", false, {h1}},
      {"owner.none", "has", "", false, {}},
      {"owner", "has", "", false, {h1, h2}},
      {"colors", "contains", "Red", false, {h3, h4}},
      {"colors", "contains", "red", false, {h4}},
      {"flag", "=", "true", false, {h4}},
      {"size", "=", "12", false, {h1, h2}},  // " 12 " reads as the number 12
      {"nokey", "~", "1", false, {}},
  };
  for (const auto& c : cases) {
    auto got = r->QueryMeta(c.path, c.op, c.raw, c.all);
    ASSERT_TRUE(got.ok()) << c.path << " " << c.op << ": " << got.status().message();
    auto hs = Hashes(*got);
    // QueryMeta promises no order, so both sides are sorted before they are compared.
    std::sort(hs.begin(), hs.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(hs, want) << c.path << " " << c.op << " " << c.raw;
  }
  // Here files do have the key, so the operator is reached and rejected.
  auto bad = r->QueryMeta("size", "~", "1", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "unknown operator \"~\" (use = != > >= < <= has contains)");
}

// Checks the value helpers directly, without a repository. Numbers are written as doubles because
// that is how tryParseJSON returns them.
TEST(MetaValues, ParseCanonicalTextAndCompare) {
  EXPECT_EQ(tryParseJSON(" 12 "), Json(12.0));
  EXPECT_EQ(tryParseJSON("abc"), Json("abc"));
  // Starts like JSON but does not parse, so the original text comes back with its leading space.
  EXPECT_EQ(tryParseJSON(" {bad"), Json(" {bad"));
  EXPECT_TRUE(tryParseJSON("null").is_null());
  EXPECT_EQ(tryParseJSON("true"), Json(true));
  EXPECT_EQ(tryParseJSON("\"q\""), Json("q"));

  EXPECT_EQ(jsToString(Json(0.5)), "0.5");
  EXPECT_EQ(jsToString(Json(1e21)), "1000000000000000000000");
  EXPECT_EQ(jsToString(Json()), "null");
  EXPECT_EQ(jsToString(Json::parse(R"({"b":1,"a":[2]})")), R"({"a":[2],"b":1})");

  EXPECT_TRUE(*metaCompare(Json("42"), "=", Json(42.0)));
  EXPECT_TRUE(*metaCompare(Json("true"), "=", Json(true)));
  // "has" asks whether there is a value, not whether it is truthy: empty text and false both
  // count, and only null does not.
  EXPECT_TRUE(*metaCompare(Json(""), "has", Json()));
  EXPECT_TRUE(*metaCompare(Json(false), "has", Json()));
  EXPECT_FALSE(*metaCompare(Json(), "has", Json()));
  EXPECT_FALSE(*metaCompare(Json(), "whatever", Json(1.0)));  // no value: false before the operator check
  // "abc" cannot be read as a number, so it is neither above nor below 1.
  EXPECT_FALSE(*metaCompare(Json("abc"), ">", Json(1.0)));
  EXPECT_TRUE(*metaCompare(Json(Json::array({1.0, 2.0})), "contains", Json(2.0)));
  EXPECT_TRUE(*metaCompare(Json(12345.0), "contains", Json("234")));
  // The letter Ä is two bytes in UTF-8, so this passes only if case is folded by code point rather
  // than by byte.
  EXPECT_TRUE(*metaCompare(Json("ÄBC"), "contains", Json("äb")));
  EXPECT_FALSE(metaCompare(Json(1.0), "~", Json(1.0)).ok());
}

TEST_F(Catalog, RelationsAndNeighbourhood) {
  const std::string a = Hex64('a'), b = Hex64('b'), c = Hex64('c');
  Ingest("rel_add", Json{{"from", a}, {"to", b}, {"rel", "cites"}}, 10);
  Ingest("rel_add", Json{{"from", c}, {"to", a}, {"rel", "cites"}}, 11);
  Ingest("rel_add", Json{{"from", b}, {"to", c}, {"rel", "links"}}, 12);
  // This link must not appear in any of the results below, although it joins two hashes that are
  // also related by "cites".
  Prev(a, c, 13);
  auto [out, in] = r->RelationsOf(a);
  EXPECT_EQ(out, (std::vector<Relation>{{a, b, "cites"}}));
  EXPECT_EQ(in, (std::vector<Relation>{{c, a, "cites"}}));

  // A depth of 0 is treated as 1, so the direct neighbours are returned.
  auto d1 = r->Related(a, 0);
  EXPECT_EQ(d1, (std::vector<RelEdge>{{a, b, "cites", "out", 1}, {c, a, "cites", "in", 1}}));
  auto d2 = r->Related(a, 2);
  // Depth 1 gives two edges. At depth 2, b adds b->c and a->b, and c adds c->a and b->c, which
  // makes six. a is not expanded again.
  ASSERT_EQ(d2.size(), 6u);  // b and c expanded at depth 2: the b->c relation seen from both ends
  EXPECT_EQ(d2[2], (RelEdge{b, c, "links", "out", 2}));
  for (const auto& e : d2) EXPECT_NE(e.Type, "prev-version");
}

TEST_F(Catalog, TagsMetaHoldersAndCollections) {
  const std::string h = Hex64('1');
  Add(h, "a.collection", 10);
  Add(Hex64('2'), "a.collection", 11);
  Add(Hex64('3'), "B.COLLECTION", 12);
  Add(Hex64('4'), "b.table", 13);
  // The two files named a.collection give one entry. The upper-case name matches the search but
  // keeps its suffix, and b.table is left out.
  EXPECT_EQ(*r->CollectionNames(), (std::vector<std::string>{"B.COLLECTION", "a"}));

  Ingest("tag_add", Json{{"hash", h}, {"tag", "z"}}, 20);
  Ingest("tag_add", Json{{"hash", h}, {"tag", "m"}}, 21);
  Ingest("tag_rm", Json{{"hash", h}, {"tag", "m"}}, 22);
  Ingest("meta_set", Json{{"hash", h}, {"key", "n"}, {"value", 3}}, 23);
  Ingest("meta_set", Json{{"hash", h}, {"key", "o"}, {"value", Json{{"k", true}}}}, 24);
  // Set without a value; it still has an entry and reads back as empty text.
  Ingest("meta_set", Json{{"hash", h}, {"key", "nul"}}, 25);
  EXPECT_EQ(r->GetTags(h), (std::vector<std::string>{"z"}));
  EXPECT_EQ(r->GetMeta(h), (std::map<std::string, std::string>{{"n", "3"}, {"nul", ""}, {"o", R"({"k":true})"}}));
  auto typed = r->GetMetaTyped(h);
  EXPECT_EQ(typed["n"], Json(3.0));
  EXPECT_EQ(typed["o"], Json::parse(R"({"k":true})"));
  EXPECT_EQ(typed["nul"], Json(""));
  EXPECT_EQ(Hashes(*r->FilesByTag("z")), (std::vector<std::string>{h}));
  EXPECT_TRUE(r->FilesByTag("m")->empty());

  // Holders: x authored every file_add; a known peer row completes the record.
  {
    auto lease = r->DB().Acquire();
    ASSERT_TRUE((*lease)->Exec("INSERT INTO known_peers (node_id, name, host, port, last_seen) VALUES (?, 'desk', '10.0.0.2', 7000, 99)", x.id()).ok());
    // The first row is a peer with no known_peers entry. The second is this node itself, whose
    // timestamp of 60 would put it first if it were not excluded.
    ASSERT_TRUE((*lease)->Exec("INSERT INTO peer_blobs (node_id, hash, ts) VALUES ('other', ?, 50), (?, ?, 60)", h, r->Config().NodeID, h).ok());
  }
  auto holders = r->BlobHolders(h);
  ASSERT_EQ(holders.size(), 2u);
  // The missing peer details come back as empty strings and zeros. Holders are ordered newest
  // first, so 50 comes before x's 10.
  EXPECT_EQ(holders[0], (Holder{"other", "", "", 0, 50, 0}));
  EXPECT_EQ(holders[1], (Holder{x.id(), "desk", "10.0.0.2", 7000, 10, 99}));

  std::vector<std::string> many;
  for (int i = 0; i < 1000; ++i) many.push_back(fmt::format("{:064x}", i));
  // With 1000 hashes the lookup takes three runs. Index 999 falls in the last and index 0 in the
  // first, so a result with both shows that the runs are joined.
  many[999] = h;
  many[0] = Hex64('4');
  auto nodes = r->HolderNodesOf(many);
  // Checked before nodes is indexed, because operator[] on a missing key would add an entry and
  // change the size.
  ASSERT_EQ(nodes.size(), 2u);
  std::sort(nodes[h].begin(), nodes[h].end());
  std::vector<std::string> want{"other", x.id()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(nodes[h], want);
  EXPECT_EQ(nodes[Hex64('4')], (std::vector<std::string>{x.id()}));
}

// An unknown hash is no error for these reads. IsHead is true because no version link points at
// the hash, yet Versions is empty because it has no files row to report.
TEST_F(Catalog, ReadsOfUnknownHashesAreEmpty) {
  EXPECT_TRUE(r->GetTags("nope").empty());
  EXPECT_TRUE(r->GetMeta("nope").empty());
  EXPECT_TRUE(r->IsHead("nope"));
  EXPECT_EQ(r->PartialPieceCount("nope"), 0);
  EXPECT_TRUE(r->Versions("nope").empty());
  EXPECT_TRUE(r->Related("nope", 3).empty());
  EXPECT_TRUE(r->BlobHolders("nope").empty());
  EXPECT_TRUE(r->HolderNodesOf({}).empty());
}

}  // namespace
}  // namespace vexil::repo
