// The listing index and the full-text index.
#include "repo/testutil_test.h"

namespace vexil::repo {
namespace {

using base::Json;
using testing::Author;
using testing::Hex64;
using testing::MustInit;
using testing::QueryInt;
using testing::TempDir;
using testing::WriteTemp;

// Keeps the result order, so callers can check ranking. A failed search records a test failure and
// yields an empty list, and the test goes on.
std::vector<std::string> Names(const base::Result<std::vector<FileRec>>& r) {
  EXPECT_TRUE(r.ok()) << r.status().message();
  std::vector<std::string> out;
  if (r.ok()) {
    for (const auto& f : *r) out.push_back(f.Name);
  }
  return out;
}

// The column name is joined into the statement because SQL parameters can stand for values but not
// for identifiers; the hash is bound as usual.
std::string FtsColumn(Repo& r, const std::string& hash, const std::string& col) {
  auto lease = r.DB().Acquire();
  auto st = (*lease)->Query("SELECT " + col + " FROM fts WHERE hash = ?", hash);
  EXPECT_TRUE(st.ok());
  auto row = st->Step();
  EXPECT_TRUE(row.ok() && *row) << "no fts row for " << hash;
  return row.ok() && *row ? st->Text(0) : "";
}

TEST(Search, TermsPrefixesAndOrder) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  ASSERT_TRUE(r->AddFile(WriteTemp(d, "invoice.pdf", "%PDF binary"), {}, {}).ok());
  ASSERT_TRUE(r->AddFile(WriteTemp(d, "one.txt", "apple banana cherry"), {}, {}).ok());
  ASSERT_TRUE(r->AddFile(WriteTemp(d, "many.txt", "apple apple apple apple banana"), {}, {}).ok());
  ASSERT_TRUE(r->AddFile(WriteTemp(d, "q.txt", "she said \"hi\" twice"), {}, {}).ok());

  // A query of blanks splits into no terms and returns before the database is asked.
  EXPECT_TRUE(Names(r->Search(" \t ", "", false, 10)).empty());
  EXPECT_EQ(Names(r->Search("inv", "", false, 10)), (std::vector<std::string>{"invoice.pdf"}));
  EXPECT_TRUE(Names(r->Search("inv pdf", "", false, 10)).empty());  // only the last term is a prefix
  EXPECT_EQ(Names(r->Search("invoice pd", "", false, 10)), (std::vector<std::string>{"invoice.pdf"}));
  // bm25: the denser match first.
  EXPECT_EQ(Names(r->Search("apple", "", false, 10)), (std::vector<std::string>{"many.txt", "one.txt"}));
  // Both text files match, so the limit of 1 shows that the cut falls after ranking and keeps the
  // better match.
  EXPECT_EQ(Names(r->Search("banana app", "", false, 1)), (std::vector<std::string>{"many.txt"}));
  // The quotes in the query must be escaped to reach the index as text; unescaped they would end
  // the phrase early.
  EXPECT_EQ(Names(r->Search("said \"hi\"", "", false, 10)), (std::vector<std::string>{"q.txt"}));
}

TEST(Search, TagsHeadsAndTombstones) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  auto v1 = r->AddFile(WriteTemp(d, "plan.txt", "draft plan"), {"work"}, {});
  ASSERT_TRUE(v1.ok());
  AddOpts o;
  // The options name no tags, yet the first search below expects the new version under "work": an
  // update carries over the tags of the version it replaces.
  o.Update = *v1;
  auto v2 = r->AddFileFull(WriteTemp(d, "plan2.txt", "final plan"), o);
  ASSERT_TRUE(v2.ok());
  ASSERT_TRUE(r->AddFile(WriteTemp(d, "other.txt", "plan b"), {"home"}, {}).ok());

  // plan.txt matches both the word and the tag, but it has been superseded, so it appears only in
  // the next search, which asks for all versions.
  EXPECT_EQ(Names(r->Search("plan", "work", false, 10)), (std::vector<std::string>{"plan2.txt"}));
  auto all = Names(r->Search("plan", "work", true, 10));
  // Sorted because this check is about which versions appear and not about their ranking.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"plan.txt", "plan2.txt"}));
  EXPECT_EQ(Names(r->Search("plan", "home", false, 10)), (std::vector<std::string>{"other.txt"}));

  ASSERT_TRUE(r->TombstoneFiles({v2->Hash}).ok());
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM fts WHERE hash = '" + v2->Hash + "'"), 0);
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM fts_map WHERE hash = '" + v2->Hash + "'"), 0);
  // All versions are allowed here, so the empty result comes from the tombstone and not from the
  // head filter.
  EXPECT_TRUE(Names(r->Search("final", "", true, 10)).empty());
}

TEST(Search, RefreshKeepsOneRowPerHash) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  auto h = r->AddFile(WriteTemp(d, "a.txt", "alpha"), {}, {});
  ASSERT_TRUE(h.ok());
  // Adding the file already made a row, so each refresh has to remove the old one before
  // inserting; otherwise the counts below would reach 3.
  ASSERT_TRUE(r->RefreshFts(*h).ok());
  ASSERT_TRUE(r->RefreshFts(*h).ok());
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM fts"), 1);
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM fts_map"), 1);
  // Equal counts alone would not show that the map points at the current row; the join does.
  EXPECT_EQ(QueryInt(*r, "SELECT COUNT(*) FROM fts_map m JOIN fts ON fts.rowid = m.fts_rowid"), 1);
  ASSERT_TRUE(r->RefreshFts(Hex64('0')).ok());  // unknown: no row, no error
}

TEST(Search, ContentIsCappedAndCleaned) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  // The literal is split after \x1f because the c of "control" is a hexadecimal digit and would be
  // read as part of the escape.
  std::string big = "beginning\x01\x02\x1f" "control\ttab\nline\r";
  // The text is now 262138 bytes long. The next append puts a blank at offset 262138 and "cutword"
  // from 262139, so only "cutwo" lies inside the first 262144 bytes and the whole word cannot
  // match.
  big.resize(262144 - 6, ' ');
  big += " cutword";  // straddles the 256 KiB boundary
  // Blanks up to 1 MiB put "lateword" far beyond the part that is read.
  big.resize(1 << 20, ' ');
  big += " lateword";
  auto h = r->AddFile(WriteTemp(d, "big.txt", big), {}, {});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(Names(r->Search("beginning", "", false, 5)).size(), 1u);
  EXPECT_TRUE(Names(r->Search("lateword", "", false, 5)).empty());
  EXPECT_TRUE(Names(r->Search("cutword", "", false, 5)).empty());
  const std::string content = FtsColumn(*r, *h, "content");
  EXPECT_EQ(content.size(), 262144u - 2);  // three control bytes became one blank
  // The carriage return became a blank of its own and is followed by the first blank of the
  // filler, which gives the two at the end: 9+1+7+1+3+1+4+2 = 28 characters.
  EXPECT_EQ(content.substr(0, 28), "beginning control\ttab\nline  ");
}

TEST(Search, EngineAndBinaryFilesCarryNoContent) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  // Both files hold the same word but are excluded for different reasons: this one by its engine
  // file name, the picture by its type.
  auto t = r->AddFile(WriteTemp(d, "orders.table", "{\"secretword\": 1}"), {"lake"}, {{"rows", "12"}});
  auto p = r->AddFile(WriteTemp(d, "pic.png", "secretword"), {}, {});
  ASSERT_TRUE(t.ok() && p.ok());
  EXPECT_EQ(FtsColumn(*r, *t, "content"), "");
  EXPECT_EQ(FtsColumn(*r, *p, "content"), "");
  EXPECT_TRUE(Names(r->Search("secretword", "", false, 5)).empty());
  EXPECT_EQ(Names(r->Search("orders", "", false, 5)), (std::vector<std::string>{"orders.table"}));
  EXPECT_EQ(Names(r->Search("lake", "", false, 5)), (std::vector<std::string>{"orders.table"}));
  // The metadata pair rows=12 is flattened to "rows 12", so the key and the value can be searched
  // together.
  EXPECT_EQ(Names(r->Search("rows 12", "", false, 5)), (std::vector<std::string>{"orders.table"}));
}

TEST(Search, MetadataFlattening) {
  struct Case {
    std::string stored;
    std::string want;
  };
  // Whole numbers come out as plain digits even when written with an exponent, while very small or
  // large fractional ones use one. In the nested case the array's null leaves a bare "k.a.c" after
  // "k.a.c true".
  std::vector<Case> cases = {
      {"0.5", "k 0.5"},
      {"0.00001", "k 1e-05"},
      {"3.0", "k 3"},
      {"1234567", "k 1234567"},
      {"1.5e7", "k 15000000"},
      {"123456.5", "k 123456.5"},
      {"1234567.5", "k 1.2345675e+06"},
      {R"({"a":{"b":1,"c":[true,null]}})", "k.a.b 1 k.a.c true k.a.c"},
      {R"({"z":"last","a":"first"})", "k.a first k.z last"},
      {"plain words", "k plain words"},
      {"null", "k"},
      {"{}", ""},
      {"[\"x\", [2]]", "k x k 2"},
  };
  // The stored text is printed on failure because the cases share one line of code.
  for (const auto& c : cases) EXPECT_EQ(flattenMetaForFts("k", c.stored), c.want) << c.stored;

  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  auto h = r->AddFile(WriteTemp(d, "a.bin", "x"), {"t1", "t2"}, {{"owner", R"({"name":"ann"})"}, {"n", "0.5"}});
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(FtsColumn(*r, *h, "tags"), "t1 t2");
  const std::string meta = FtsColumn(*r, *h, "meta");
  // The refresh reads metadata without an ORDER BY, so either order of the two keys is accepted.
  EXPECT_TRUE(meta == "n 0.5 owner.name ann" || meta == "owner.name ann n 0.5") << meta;
  EXPECT_EQ(Names(r->Search("ann", "", false, 5)), (std::vector<std::string>{"a.bin"}));
}

TEST(Listing, EmptyAndFilled) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  auto empty = r->Listing();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Tags("x").empty());
  EXPECT_TRUE(empty->Meta("x").empty());
  EXPECT_TRUE(empty->Holders("x").empty());
  // An unknown hash has nothing pointing at it, so it counts as a head.
  EXPECT_TRUE(empty->IsHead("x"));
  EXPECT_EQ(empty->PartialPieces("x"), 0);

  Author x('x');
  const std::string a = Hex64('a'), b = Hex64('b');
  // The relation runs from the new version b to the old version a, which makes a the superseded
  // one. The removal of "gone", a tag never added, must not make it show up among b's tags.
  ASSERT_TRUE(r->IngestOps({
      x.Make(1, 10, "file_add", Json{{"hash", a}, {"name", "a"}}),
      x.Make(2, 11, "file_add", Json{{"hash", b}, {"name", "a"}}),
      x.Make(3, 12, "rel_add", Json{{"from", b}, {"to", a}, {"rel", "prev-version"}}),
      x.Make(4, 13, "tag_add", Json{{"hash", b}, {"tag", "z"}}),
      x.Make(5, 14, "tag_add", Json{{"hash", b}, {"tag", "c"}}),
      x.Make(6, 15, "tag_rm", Json{{"hash", b}, {"tag", "gone"}}),
      x.Make(7, 16, "meta_set", Json{{"hash", b}, {"key", "k"}, {"value", 1}}),
  }).Err.ok());
  {
    auto lease = r->DB().Acquire();
    ASSERT_TRUE((*lease)->Exec("INSERT INTO partial_pieces (hash, idx) VALUES (?, 1), (?, 2)", a, a).ok());
    // No known_peers row is added for p, so it can be listed only because the holder query uses a
    // left join. Its time stamp of 99 is later than those of the operations above.
    ASSERT_TRUE((*lease)->Exec("INSERT INTO peer_blobs (node_id, hash, ts) VALUES ('p', ?, 99)", b).ok());
  }
  auto idx = r->Listing();
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(idx->Tags(b), (std::vector<std::string>{"c", "z"}));
  EXPECT_EQ(idx->Meta(b), (std::map<std::string, std::string>{{"k", "1"}}));
  EXPECT_FALSE(idx->IsHead(a));
  EXPECT_TRUE(idx->IsHead(b));
  EXPECT_EQ(idx->PartialPieces(a), 2);
  auto holders = idx->Holders(b);
  ASSERT_EQ(holders.size(), 2u);
  // Holders come latest first, so p precedes the author, who counts as a holder after adding b.
  EXPECT_EQ(holders[0].NodeID, "p");
  EXPECT_EQ(holders[1].NodeID, x.id());
}

}  // namespace
}  // namespace vexil::repo
