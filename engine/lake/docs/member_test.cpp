/*
 * Checks the member writer from both ends: what it returns to the caller, and what DuckDB reads
 * back from the file it made. The first fixture calls the Parquet writer on bare paths in a
 * temporary directory, while the plain tests compare SQL fragments and row JSON with exact text.
 * The second fixture opens a library, declares a collection's layout in the manifest, writes rows
 * through writeDeltaMember and queries the resulting blob by its hash. A declaration has to come
 * before the write that depends on it, since the default options take the layout from the newest
 * manifest. The environment lookup, the fold override and the member caches are shared by the
 * whole process, so the second fixture sets them up and puts them back around each test.
 */
#include "lake/docs/member.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "lake/libfixture_test.h"
#include "lake/tables/datakeys.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "lake/wrapkey_test.h"
#include "keys/keys.h"

namespace vexil::lake {
namespace {

using testing::kDuck;

class MemberFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("member-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Returns an empty vector when the SQL fails, after recording the failure. EXPECT does not stop
  // the test, so callers assert the size before they index into the result.
  std::vector<nlohmann::ordered_json> query(const std::string& sql) {
    auto r = duckJSON(kDuck, {}, sql);
    EXPECT_TRUE(r.ok()) << r.status().message() << "\n" << sql;
    return r.ok() ? *r : std::vector<nlohmann::ordered_json>{};
  }
  std::string lit(const std::string& path) { return sqlQuote(path); }

  std::string dir_;
};

// maxLen counts atoms, not bytes: an emoji atom alone takes four bytes in UTF-8. Atoms are whole
// characters, so the text stays valid UTF-8, which json::dump() needs because it throws on broken
// sequences. The set mixes quotes, backslashes, newlines and multi-byte text to exercise escaping
// and byte lengths.
std::string randomText(std::mt19937& rng, size_t maxLen) {
  static const std::vector<std::string> atoms = {"a", "Z", "0", " ", "'", "\"", "\\", "\n", ";",
                                                 "é", "日本", "🙂", "{", "}", ",", ":"};
  // Both bounds of uniform_int_distribution are inclusive, hence size() - 1 for the index. A
  // length of 0 is possible, so empty ids and values occur too.
  std::uniform_int_distribution<size_t> len(0, maxLen), pick(0, atoms.size() - 1);
  std::string s;
  size_t n = len(rng);
  for (size_t i = 0; i < n; i++) s += atoms[pick(rng)];
  return s;
}

// Random rows survive a round trip through DuckDB unchanged, in order, whatever their text.
TEST_F(MemberFile, RoundTripThroughDuckDB) {
  // Parquet packs PLAIN booleans eight to a byte, so 13 rows fill one byte and leave the second
  // with five bits used. maxText is passed to randomText and is therefore a count of atoms.
  struct Case {
    const char* name;
    size_t rows;
    size_t maxText;
  } cases[] = {
      {"one", 1, 20},
      {"odd booleans", 13, 40},
      {"many pages", 3000, 700},  // over 1 MiB of "doc": several pages per column
  };
  // The fixed seed gives the same rows on every run with the same standard library, so a failure
  // can be repeated.
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DeltaRow> rows;
    for (size_t i = 0; i < c.rows; i++) {
      DeltaRow r;
      r.ID = randomText(rng, 12);
      // The cast comes first because rng() is unsigned and multiplying it by -1 would wrap. Odd
      // rows subtract and even rows add up to 2^32-1, so values lie between about 1.6957e12 and
      // 1.7043e12 and are not sorted.
      r.Ts = static_cast<int64_t>(rng()) * (i % 2 ? -1 : 1) + 1700000000000LL;
      r.Deleted = rng() % 3 == 0;
      nlohmann::json doc = {{"_id", r.ID}, {"v", randomText(rng, c.maxText)}};
      r.Doc = doc.dump();
      rows.push_back(r);
    }
    // All cases share one path, so each later case also overwrites the file of the case before it.
    std::string path = base::JoinPath(dir_, "m.parquet");
    auto f = writeDeltaParquetDirect(rows, path);
    ASSERT_TRUE(f.ok()) << f.status().message();
    // _ts is compared as text, which keeps all 64 bits exact whatever number form the JSON output
    // uses. There is no ORDER BY: the comparison by index below is what checks that rows keep
    // their order in the file.
    auto got = query("SELECT _id, _ts::VARCHAR AS ts, _deleted, doc FROM read_parquet(" + lit(path) +
                     ")");
    ASSERT_EQ(got.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
      EXPECT_EQ(got[i]["_id"], rows[i].ID) << i;
      EXPECT_EQ(got[i]["ts"], std::to_string(rows[i].Ts)) << i;
      EXPECT_EQ(got[i]["_deleted"], rows[i].Deleted) << i;
      EXPECT_EQ(got[i]["doc"], rows[i].Doc) << i;
    }
  }
}

// DuckDB sees four required columns of the member types, Snappy pages and the footer statistics;
// a filter on _ts that the statistics rule out still finds the rows it should.
TEST_F(MemberFile, SchemaCompressionAndStatistics) {
  // The rows are out of order, so the minimum comes from the second row and not the first. That
  // row is also the deleted one, which shows that deleted rows count towards the bounds.
  std::vector<DeltaRow> rows = {
      {"b", 20, false, R"({"_id":"b","x":1})", "", ""},
      {"a", 10, true, R"({"_id":"a"})", "", ""},
      {"c", 30, false, R"({"_id":"c","x":"é"})", "", ""},
  };
  std::string path = base::JoinPath(dir_, "s.parquet");
  auto f = writeDeltaParquetDirect(rows, path);
  ASSERT_TRUE(f.ok()) << f.status().message();

  auto desc = query("DESCRIBE SELECT * FROM read_parquet(" + lit(path) + ")");
  ASSERT_EQ(desc.size(), 4u);
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(desc[i]["column_name"], directDeltaSchemaCols()[i].first);
    EXPECT_EQ(desc[i]["column_type"], directDeltaSchemaCols()[i].second);
  }
  EXPECT_EQ(f->schema, directDeltaSchemaCols());

  // parquet_metadata gives one row per column chunk, so exactly four rows means four columns in a
  // single row group.
  auto meta = query("SELECT path_in_schema AS p, type, compression, stats_min_value AS mn, "
                    "stats_max_value AS mx, num_values FROM parquet_metadata(" + lit(path) +
                    ") ORDER BY column_id");
  ASSERT_EQ(meta.size(), 4u);
  // These are Parquet's physical types: VARCHAR columns are stored as BYTE_ARRAY and BIGINT as
  // INT64.
  const char* types[] = {"BYTE_ARRAY", "INT64", "BOOLEAN", "BYTE_ARRAY"};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(meta[i]["compression"], "SNAPPY") << i;
    EXPECT_EQ(meta[i]["type"], types[i]) << i;
    EXPECT_EQ(meta[i]["num_values"], 3) << i;
  }
  EXPECT_EQ(meta[0]["mn"], "a");
  EXPECT_EQ(meta[0]["mx"], "c");
  EXPECT_EQ(meta[1]["mn"], "10");
  EXPECT_EQ(meta[1]["mx"], "30");

  // The root element is listed beside the columns and is filtered out by its name, "schema". A
  // root with another name would make the count five.
  auto req = query("SELECT name, repetition_type FROM parquet_schema(" + lit(path) +
                   ") WHERE name <> 'schema' ORDER BY name");
  ASSERT_EQ(req.size(), 4u);
  for (const auto& r : req) EXPECT_EQ(r["repetition_type"], "REQUIRED") << r.dump();

  // 30 is exactly the maximum of _ts, so the row group must be kept for an inclusive comparison. A
  // stored maximum that was too low would let DuckDB skip the group and return 0.
  auto hits = query("SELECT count(*) AS n FROM read_parquet(" + lit(path) +
                    ") WHERE _ts >= 30 AND _id = 'c' AND NOT _deleted");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["n"], 1);

  // Statistics computed from the rows, in byte order.
  EXPECT_EQ(f->num.at("_ts"), std::make_pair(10.0, 30.0));
  EXPECT_EQ(f->str.at("_id"), std::make_pair(std::string("a"), std::string("c")));
  // The three documents share the eight bytes {"_id":" and differ at the ninth, so a and c decide
  // the bounds. The maximum holds a two-byte character and must come back whole.
  EXPECT_EQ(f->str.at("doc"),
            std::make_pair(std::string(R"({"_id":"a"})"), std::string(R"({"_id":"c","x":"é"})")));
  EXPECT_EQ(f->str.count("_deleted"), 0u);
}

// A text bound over the statistics limit leaves that column's text statistics out (never cut);
// with no rows the file is still a valid empty member and both maps are empty.
TEST_F(MemberFile, LongBoundsAndEmpty) {
  std::string big(300, 'x');
  // The first document is 320 bytes long and sorts first because id1 < id2, so it is the minimum.
  // The maximum is only 13 bytes, yet one bound over kMaxStatText (128) drops the pair; the other
  // columns keep theirs.
  std::vector<DeltaRow> rows = {{"id1", 5, false, "{\"_id\":\"id1\",\"b\":\"" + big + "\"}", "", ""},
                                {"id2", 6, false, R"({"_id":"id2"})", "", ""}};
  std::string path = base::JoinPath(dir_, "l.parquet");
  auto f = writeDeltaParquetDirect(rows, path);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->str.count("doc"), 0u);
  EXPECT_EQ(f->str.count("_id"), 1u);
  EXPECT_EQ(f->num.count("_ts"), 1u);

  std::string empty = base::JoinPath(dir_, "e.parquet");
  auto e = writeDeltaParquetDirect({}, empty);
  ASSERT_TRUE(e.ok()) << e.status().message();
  EXPECT_TRUE(e->num.empty());
  EXPECT_TRUE(e->str.empty());
  auto n = query("SELECT count(*) AS n FROM read_parquet(" + lit(empty) + ")");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["n"], 0);

  // An existing file is truncated, not appended to.
  ASSERT_TRUE(writeDeltaParquetDirect(rows, empty).ok());
  n = query("SELECT count(*) AS n FROM read_parquet(" + lit(empty) + ")");
  EXPECT_EQ(n[0]["n"], 2);
}

// The parent directories do not exist and the writer does not make them. The error text has to
// contain "create", so that the failing step can be told from the message.
TEST_F(MemberFile, CreateFailureIsReturned) {
  auto f = writeDeltaParquetDirect({{"a", 1, false, "{}", "", ""}},
                                   base::JoinPath(dir_, "missing/sub/m.parquet"));
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.status().message().find("create"), std::string::npos) << f.status().message();
}

// Each case gives a field, its JSON path and its identifier. In "a..b~/c" the empty middle segment
// selects the pointer form, giving /a//b~0~1c. The identifier replaces characters one for one, so
// different fields can share a name: "a.b" and "a_b" both become a_b.
TEST(MemberSQL, PathsAndNames) {
  struct Case {
    std::string field, path, ident;
  } cases[] = {
      {"price", R"($."price")", "price"},
      {"user.zip", R"($."user"."zip")", "user_zip"},
      {"we\"ird", R"($."we\"ird")", "we_ird"},
      {"back\\slash", R"($."back\\slash")", "back_slash"},
      {"o'k;\n..", "/o'k;\n//", "o_k____"},
      {"a..b~/c", "/a//b~0~1c", "a__b__c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jpath(c.field), c.path) << c.field;
    EXPECT_EQ(nonIdent(c.field), c.ident) << c.field;
  }
  // Two layers of quoting apply: jpath leaves the single quote alone, and the SQL literal around
  // the path then doubles it.
  EXPECT_EQ(extractFrom("doc", "o'k"), R"(json_extract_string(doc, '$."o''k"'))");
  EXPECT_EQ(extractFrom("doc", "a..b"), "json_extract_string(doc, '/a//b')");
  EXPECT_EQ(ixsTextSQL({}), "");
  // A field listed in indexes is cast to DOUBLE. TRY_CAST turns text that is no number into NULL,
  // and such rows sort last along with rows that lack the field.
  EXPECT_EQ(clusterOrderExpr({"price"}, "price"),
            "TRY_CAST(json_extract_string(doc, '$.\"price\"') AS DOUBLE) NULLS LAST");
  EXPECT_EQ(clusterOrderExpr({}, "it's"), "json_extract_string(doc, '$.\"it''s\"') NULLS LAST");
}

// The generated fragments run in DuckDB and give the documented values, hostile names included.
TEST(MemberSQL, FragmentsRunInDuckDB) {
  // Row 1 has scalar tags and awkward key names, row 2 an array, and row 3 none of the fields. The
  // doubled quote in o''k is SQL escaping; the key itself is o'k.
  std::string docs =
      "SELECT * FROM (VALUES "
      "(1, '{\"tags\":5,\"a\":{\"b\":\"Hello\"},\"o''k\":\"World\",\"q\\\"t\":\"Quoted\"}'), "
      "(2, '{\"tags\":[1,2],\"a\":{\"b\":\"X\"}}'), "
      "(3, '{\"other\":true}')) t(n, doc)";
  // Every non-empty fragment starts with its own ", ", so it can be appended straight after a
  // select list.
  std::string sql = "SELECT n" + ixaColsSQL({"tags", "o'k", "a..b"}) + ixsTextSQL({"a.b", "o'k", "q\"t", "a..b"}) +
                    " FROM (" + docs + ") ORDER BY n";
  auto r = duckJSON(kDuck, {}, sql);
  ASSERT_TRUE(r.ok()) << r.status().message() << "\n" << sql;
  ASSERT_EQ(r->size(), 3u);
  // A scalar is wrapped in a one-element list, so 5 reads as [5], while row 2's array is kept as
  // it is and a missing field gives NULL instead of an empty list.
  EXPECT_EQ((*r)[0]["ixa_tags"].dump(), "[5]");
  EXPECT_EQ((*r)[1]["ixa_tags"].dump(), "[1,2]");
  EXPECT_TRUE((*r)[2]["ixa_tags"].is_null());
  EXPECT_EQ((*r)[0]["ixa_o_k"].dump(), "[\"World\"]");
  // concat_ws skips NULL arguments, so the missing "a..b" adds no trailing space. With no field
  // present, as in row 3, the result is an empty string and not NULL.
  EXPECT_EQ((*r)[0]["ixs_text"], "hello world quoted");
  EXPECT_TRUE((*r)[0]["ixa_a__b"].is_null());
  EXPECT_EQ((*r)[1]["ixs_text"], "x");
  EXPECT_EQ((*r)[2]["ixs_text"], "");
}

// The document travels as a JSON string inside the row, not as a nested object, so its exact text
// is kept. The key order is part of the expected form, and "_fv" and "_cd" are absent while they
// are empty.
TEST(MemberRow, JSONLineForm) {
  DeltaRow r{"x", 5, true, R"({"_id":"x"})", "", ""};
  EXPECT_EQ(deltaRowJSON(r).dump(), R"({"_id":"x","_ts":5,"_deleted":true,"doc":"{\"_id\":\"x\"}"})");
  r.Fv = "{}";
  r.Cd = R"({"n":1})";
  EXPECT_EQ(deltaRowJSON(r).dump(),
            R"({"_id":"x","_ts":5,"_deleted":true,"doc":"{\"_id\":\"x\"}","_fv":"{}","_cd":"{\"n\":1}"})");
}

// ---- Member writes through a library ------------------------------------------------------------

const std::string kMaster = "Y3VycmVudC1tYXN0ZXIta2V5LTMyLWJ5dGVzISE=";
// Stored in the collection's table entry wrapped under kMaster, and given to DuckDB directly when
// the test reads the member back.
const std::string kDataKey = "0123456789abcdef0123456789abcdef";

// Each test gets a new library in its own temporary directory. r_ stays null until Init has
// succeeded, which is why TearDown checks it.
class MemberWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::InitCrypto().ok());
    dir_ = *base::MakeTempDir("lake-memberwrite");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "mw-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    ResetMemberCaches();
    // Only the DuckDB path is answered; every other setting looked up this way counts as unset.
    // Defaults therefore apply whatever the environment of the test run holds, among them the
    // folded member add.
    SetEnvLookup([](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kDuck;
      return std::nullopt;
    });
  }
  void TearDown() override {
    SetEnvLookup(nullptr);
    SetFoldMemberAddForTest(std::nullopt);
    if (r_) (void)r_->Close();
    ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  // Commits the entry with an empty member list, making it part of the newest manifest. The caches
  // are reset afterwards so that the next write sees the new layout and not one cached earlier.
  void Declare(repo::TableEntry e) {
    e.Members = std::vector<std::string>{};
    auto res = r_->CommitTables({e});
    ASSERT_TRUE(res.ok()) << res.status().message();
    ResetMemberCaches();
  }
  // The rows cover the cases the layouts care about: price is a number, text, then absent; tags is
  // an array, a scalar, then absent. The ids look like numbers, and two of the three rows carry
  // the marker that the encryption test searches for.
  std::vector<DeltaRow> Rows() {
    return {{"1", 100, false, R"({"_id":"1","price":3.5,"user":{"zip":"0815"},"tags":[1,2],"secret":"plaintext-marker"})", "", ""},
            {"2", 100, false, R"({"_id":"2","price":"abc","tags":5,"secret":"plaintext-marker"})", "", ""},
            {"3", 100, true, R"({"_id":"3"})", "", ""}};
  }
  // The statements in pre run before sql in the same DuckDB call, which is how an encryption key
  // reaches the query that needs it.
  std::vector<nlohmann::ordered_json> Query(const std::vector<std::string>& pre, const std::string& sql) {
    auto r = duckJSON(kDuck, pre, sql);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : std::vector<nlohmann::ordered_json>{};
  }
  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
};

TEST_F(MemberWrite, PlainMemberIsImportedWithItsFileAdd) {
  // A leftover of a killed writer (plaintext rows) goes when the lake first touches the library.
  const std::string stale = r_->Root() + "/lake-write/vexil-doc-old";
  // This must exist before the first write, because the cleanup happens only on the first use of
  // the write directory for a library.
  ASSERT_TRUE(base::MakeDirs(stale, 0700).ok());
  ASSERT_TRUE(base::WriteFile(stale + "/delta.ndjson", "{}", 0600).ok());

  auto w = writeDeltaMember(*r_, "orders", Rows(), {});
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_FALSE(base::FileExists(stale));
  ASSERT_TRUE(w->preOp.has_value());
  EXPECT_EQ(w->preOp->Type, "file_add");
  EXPECT_EQ(w->preOp->Body["name"], "orders.collection.delta.parquet");
  EXPECT_EQ(w->preOp->Body["hash"], w->hash);
  ASSERT_TRUE(r_->HasBlobLocal(w->hash));
  EXPECT_EQ(w->facts.schema, directDeltaSchemaCols());
  // Nothing of the write is left behind, and the write directory is private.
  struct stat st;
  ASSERT_EQ(::stat((r_->Root() + "/lake-write").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto left = Query({}, "SELECT count(*) AS n FROM glob(" + sqlQuote(r_->Root() + "/lake-write/*") + ")");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["n"], 0);
  // The blob can already be read through its hash although the catalog does not list it yet.
  auto n = Query({}, "SELECT count(*) AS n FROM read_parquet(" + sqlQuote(r_->BlobPath(w->hash)) + ")");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["n"], 3);
  // The file is not in the catalog until a manifest commit carries the file_add.
  auto files = r_->ListFilesNamed("orders.collection.delta.parquet");
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->empty());
}

TEST_F(MemberWrite, MemberAddNotFoldedIsItsOwnOperation) {
  // Overrides the setting for the whole process; TearDown restores it, so later tests fold again.
  SetFoldMemberAddForTest(false);
  auto w = writeDeltaMember(*r_, "orders", Rows(), {});
  ASSERT_TRUE(w.ok()) << w.status().message();
  EXPECT_FALSE(w->preOp.has_value());
  auto files = r_->ListFilesNamed("orders.collection.delta.parquet");
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 1u);
}

// Materialized columns come from the newest manifest, in the member layout's order and types.
TEST_F(MemberWrite, IndexedMemberThroughDuckDB) {
  repo::TableEntry e;
  e.Name = "shop.collection";
  // Each list makes different columns: Indexes gives a numeric ix_ column per field, IxText a text
  // ixt_ column per field, ixArr a list ixa_ column per field, and ixsText one ixs_text column for
  // all its fields. Extra values are raw JSON text, hence the brackets and quotes inside the
  // strings.
  e.Indexes = {"price"};
  e.IxText = {"user.zip"};
  e.Extra["ixArr"] = R"(["tags"])";
  e.Extra["ixsText"] = R"(["user.zip","secret"])";
  Declare(e);
  auto w = writeDeltaMember(*r_, "shop", Rows(), {});
  ASSERT_TRUE(w.ok()) << w.status().message();
  const std::string p = sqlQuote(r_->BlobPath(w->hash));
  auto desc = Query({}, "DESCRIBE SELECT * FROM read_parquet(" + p + ")");
  std::vector<std::pair<std::string, std::string>> cols;
  for (const auto& d : desc) cols.emplace_back(d["column_name"], d["column_type"]);
  SchemaCols want = {{"_id", "VARCHAR"},        {"_ts", "BIGINT"},          {"_deleted", "BOOLEAN"},
                     {"doc", "VARCHAR"},        {"ix_price", "DOUBLE"},     {"ixt_user_zip", "VARCHAR"},
                     {"ixa_tags", "JSON[]"},    {"ixs_text", "VARCHAR"}};
  EXPECT_EQ(cols, want);
  EXPECT_EQ(w->facts.schema, want);
  auto rows = Query({}, "SELECT _id, ix_price, ixt_user_zip, ixa_tags::VARCHAR AS t FROM read_parquet(" + p +
                            ") ORDER BY _id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["ix_price"], 3.5);
  EXPECT_TRUE(rows[1]["ix_price"].is_null());  // "abc"
  // The leading zero survives because ixt_ columns stay text; a numeric column would give 815.
  EXPECT_EQ(rows[0]["ixt_user_zip"], "0815");
  EXPECT_EQ(rows[1]["t"], "[5]");
  EXPECT_TRUE(rows[2]["t"].is_null());
  // Read-back statistics: numbers for _ts and ix_price, text for _id; none for the boolean.
  EXPECT_EQ(w->facts.num.at("_ts"), std::make_pair(100.0, 100.0));
  // "abc" and the missing price are both NULL and take no part in the statistics, so the one
  // number is minimum and maximum at once.
  EXPECT_EQ(w->facts.num.at("ix_price"), std::make_pair(3.5, 3.5));
  EXPECT_EQ(w->facts.num.count("_deleted") + w->facts.str.count("_deleted"), 0u);
  // Numeric ids read as numbers.
  EXPECT_EQ(w->facts.num.at("_id"), std::make_pair(1.0, 3.0));
}

// Rows carrying "_fv" or "_cd" that the member would not store are refused; merge and counter
// collections give rows without them "{}".
TEST_F(MemberWrite, MergeAndCounterColumns) {
  auto rows = Rows();
  rows[0].Fv = R"({"price":100})";
  // "plain" is never declared, so its layout has no place for "_fv". The write fails with an error
  // naming the column, because dropping the value would lose merge data without notice.
  auto w = writeDeltaMember(*r_, "plain", rows, {});
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.status().message().find("_fv"), std::string::npos) << w.status().message();
  rows = Rows();
  rows[0].Cd = R"({"n":1})";
  EXPECT_FALSE(writeDeltaMember(*r_, "plain", rows, {}).ok());

  repo::TableEntry e;
  e.Name = "counted.collection";
  e.Extra["merge"] = R"("field")";
  e.Extra["counters"] = R"(["n"])";
  Declare(e);
  // Starts again from clean rows; only the first row then carries a counter value, so the others
  // show the "{}" filled in for empty fields.
  rows = Rows();
  rows[0].Cd = R"({"n":1,"~n":"000000000001"})";
  auto ok = writeDeltaMember(*r_, "counted", rows, {});
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  auto got = Query({}, "SELECT _id, _fv, _cd FROM read_parquet(" + sqlQuote(r_->BlobPath(ok->hash)) +
                           ") ORDER BY _id");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["_cd"], R"({"n":1,"~n":"000000000001"})");
  EXPECT_EQ(got[1]["_cd"], "{}");
  EXPECT_EQ(got[1]["_fv"], "{}");
}

TEST_F(MemberWrite, EncryptedMemberNeedsTheKey) {
  // The master key has to be set before the write, which needs it to unwrap the collection's data
  // key.
  ASSERT_TRUE(r_->SetEncryptionKey(kMaster, {}).ok());
  repo::TableEntry e;
  e.Name = "vault.collection";
  // "mk" identifies the master key and "k" holds the wrapped data key. The wrapping also takes the
  // collection's name, so it must match e.Name.
  e.Encrypted = base::Json{{"mk", keys::KeyID(kMaster)},
                           {"k", testkeys::Wrap(kMaster, kDataKey, "vault.collection")}};
  Declare(e);
  auto w = writeDeltaMember(*r_, "vault", Rows(), {});
  ASSERT_TRUE(w.ok()) << w.status().message();
  // The facts stay empty because minimum and maximum values would otherwise carry plaintext out of
  // the encrypted file.
  EXPECT_TRUE(w->facts.schema.empty());
  EXPECT_TRUE(w->facts.num.empty() && w->facts.str.empty());
  const std::string path = r_->BlobPath(w->hash);
  auto body = base::ReadFile(path);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->find("plaintext-marker"), std::string::npos);
  EXPECT_FALSE(duckJSON(kDuck, {}, "SELECT count(*) FROM read_parquet(" + sqlQuote(path) + ")").ok());
  // Finding the marker in two rows with the key shows that it really was written, which gives the
  // search of the raw bytes above its meaning.
  auto n = Query({addParquetKeyStmt(collectionKeyName, kDataKey)},
                 "SELECT count(*) AS n FROM read_parquet(" + sqlQuote(path) + readKeyOption(collectionKeyName) +
                     ") WHERE doc LIKE '%plaintext-marker%'");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["n"], 2);
}

// Hostile collection and field names stay names: the file is written in the write's own
// directory, the SQL keeps them quoted, and nothing outside the library changes.
TEST_F(MemberWrite, HostileNames) {
  // The first name is not declared and takes the plain layout; the second is declared with hostile
  // field names, so its member gets two extra columns.
  const std::string evil = "../../x'; DROP\n/..";
  const std::string quoted = "q/'; DROP\n/r";
  repo::TableEntry e;
  e.Name = CollectionName(quoted);
  e.Indexes = {"p'); COPY (SELECT 1) TO '/tmp/owned"};
  e.IxText = {"a\"b..c\nd"};
  Declare(e);
  // Counts files in the whole tree and returns -1 if the query fails. Two failed counts would
  // compare -1 with 1, so a broken query cannot pass the check below.
  auto count = [&] {
    auto n = Query({}, "SELECT count(*) AS n FROM glob(" + sqlQuote(dir_ + "/**") + ")");
    return n.size() == 1 ? n[0]["n"].get<int>() : -1;
  };
  // Taken after Declare, so files made by the manifest commit are not counted as part of the
  // writes.
  const int before = count();
  auto w = writeDeltaMember(*r_, evil, Rows(), {});
  ASSERT_TRUE(w.ok()) << w.status().message();
  ASSERT_TRUE(w->preOp.has_value());
  EXPECT_EQ(w->preOp->Body["name"], CollectionName(evil) + ".delta.parquet");
  auto q = writeDeltaMember(*r_, quoted, Rows(), {});
  ASSERT_TRUE(q.ok()) << q.status().message();
  // Two new blobs, nothing else anywhere under the test's directory.
  EXPECT_EQ(count(), before + 2);
  EXPECT_FALSE(base::FileExists("/tmp/owned"));
  auto desc = Query({}, "DESCRIBE SELECT * FROM read_parquet(" + sqlQuote(r_->BlobPath(q->hash)) + ")");
  ASSERT_EQ(desc.size(), 6u);
  // Each character outside the identifier set becomes one underscore: the quote, parenthesis,
  // semicolon and space after p give the four before COPY.
  EXPECT_EQ(desc[4]["column_name"], "ix_p____COPY__SELECT_1__TO___tmp_owned");
  EXPECT_EQ(desc[5]["column_name"], "ixt_a_b__c_d");
}

// Geo members are ordered by latitude (rows without coordinates last); cluster members by the
// cluster field, numerically when it is an index.
TEST_F(MemberWrite, GeoAndClusterOrder) {
  // GeoJSON puts longitude first, so the latitudes are 50 for n and -30 for s. Ordering by
  // longitude would give n,s,x instead of the expected s,n,x. The input order n,x,s matches no
  // expected result, so a write that does not sort fails every case.
  std::vector<DeltaRow> rows = {
      {"n", 1, false, R"({"_id":"n","at":{"type":"Point","coordinates":[10,50]},"k":10})", "", ""},
      {"x", 1, false, R"({"_id":"x","k":9})", "", ""},
      {"s", 1, false, R"({"_id":"s","at":{"type":"Point","coordinates":[20,-30]},"k":100})", "", ""},
  };
  struct Case {
    const char* coll;
    std::map<std::string, std::string> extra;
    std::vector<std::string> indexes;
    std::string order;
  } cases[] = {
      {"geo", {{"geoIndex", R"("at")"}}, {}, "s,n,x"},
      {"clustered", {{"cluster", R"("k")"}}, {"k"}, "x,n,s"},
      {"textcluster", {{"cluster", R"("k")"}}, {}, "n,s,x"},  // text order: "10" < "100" < "9"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coll);
    repo::TableEntry e;
    e.Name = CollectionName(c.coll);
    e.Indexes = c.indexes;
    e.Extra = c.extra;
    Declare(e);
    auto w = writeDeltaMember(*r_, c.coll, rows, {});
    ASSERT_TRUE(w.ok()) << w.status().message();
    // string_agg has no ORDER BY on purpose: it joins the ids in the order they are read from the
    // file, which is the order under test.
    auto got = Query({}, "SELECT string_agg(_id, ',') AS o FROM read_parquet(" + sqlQuote(r_->BlobPath(w->hash)) + ")");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["o"], c.order);
  }
}

// A name made only of whitespace counts as empty and is refused with an error.
TEST_F(MemberWrite, EmptyCollectionName) {
  auto w = writeDeltaMember(*r_, "  \t", Rows(), {});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().message(), "collection name is empty");
}

}  // namespace
}  // namespace vexil::lake
