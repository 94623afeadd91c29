/*
 * Tests the in-process Parquet writer by handing its files to the real DuckDB program and
 * comparing what comes back with the input rows. The facts the writer returns are checked as well,
 * since they are computed from the rows and not read from the file. The SQL fragment builders are
 * tested twice, first as exact text and then by running them over sample documents. File tests
 * share a fixture that gives each test its own temporary directory and removes it afterwards.
 */
#include "lake/member.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "lake/duck.h"

namespace vexil::lake {
namespace {

const std::string kBin = QF_DUCKDB_BIN;

class MemberFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("member-test-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // A failed query is recorded together with its SQL and gives no rows. EXPECT is used because
  // gtest's ASSERT macros cannot return from a function that has a result.
  std::vector<nlohmann::ordered_json> query(const std::string& sql) {
    auto r = duckJSON(kBin, {}, sql);
    EXPECT_TRUE(r.ok()) << r.status().message() << "\n" << sql;
    return r.ok() ? *r : std::vector<nlohmann::ordered_json>{};
  }
  std::string lit(const std::string& path) { return sqlQuote(path); }

  std::string dir_;
};

// maxLen counts atoms, not bytes, so 12 atoms may take far more than 12 bytes. Picking whole atoms
// keeps the UTF-8 valid, which dump() needs, as it throws on broken sequences.
std::string randomText(std::mt19937& rng, size_t maxLen) {
  static const std::vector<std::string> atoms = {"a", "Z", "0", " ", "'", "\"", "\\", "\n", ";",
                                                 "é", "日本", "🙂", "{", "}", ",", ":"};
  std::uniform_int_distribution<size_t> len(0, maxLen), pick(0, atoms.size() - 1);
  std::string s;
  size_t n = len(rng);
  for (size_t i = 0; i < n; i++) s += atoms[pick(rng)];
  return s;
}

// Random rows survive a round trip through DuckDB unchanged, in order, whatever their text.
TEST_F(MemberFile, RoundTripThroughDuckDB) {
  // Parquet packs plain booleans eight to a byte, so 13 rows fill one byte and leave five bits in
  // a second, which exercises the partly filled last byte.
  struct Case {
    const char* name;
    size_t rows;
    size_t maxText;
  } cases[] = {
      {"one", 1, 20},
      {"odd booleans", 13, 40},
      {"many pages", 3000, 700},  // over 1 MiB of "doc": several pages per column
  };
  // The fixed seed lets a failing case be repeated with the same standard library.
  std::mt19937 rng(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DeltaRow> rows;
    for (size_t i = 0; i < c.rows; i++) {
      DeltaRow r;
      r.ID = randomText(rng, 12);
      // The offset stays below 2^32 ms, about 50 days, and is subtracted on odd rows, so
      // timestamps jump around the base instead of rising with the row number.
      r.Ts = static_cast<int64_t>(rng()) * (i % 2 ? -1 : 1) + 1700000000000LL;
      r.Deleted = rng() % 3 == 0;
      nlohmann::json doc = {{"_id", r.ID}, {"v", randomText(rng, c.maxText)}};
      r.Doc = doc.dump();
      rows.push_back(r);
    }
    std::string path = base::JoinPath(dir_, "m.parquet");
    auto f = writeDeltaParquetDirect(rows, path);
    ASSERT_TRUE(f.ok()) << f.status().message();
    // The timestamp is read as text so that it can be compared digit for digit with
    // std::to_string.
    auto got = query("SELECT _id, _ts::VARCHAR AS ts, _deleted, doc FROM read_parquet(" + lit(path) +
                     ")");
    // The query has no ORDER BY, so comparing by index also tests that the file keeps the input
    // order. The size must match first, or the loop could read past the end of got.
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
  // The smallest id and timestamp sit in the middle row, so bounds taken from the first and last
  // rows would be b to c and 20 to 30, and the checks below would fail.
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

  auto meta = query("SELECT path_in_schema AS p, type, compression, stats_min_value AS mn, "
                    "stats_max_value AS mx, num_values FROM parquet_metadata(" + lit(path) +
                    ") ORDER BY column_id");
  ASSERT_EQ(meta.size(), 4u);
  const char* types[] = {"BYTE_ARRAY", "INT64", "BOOLEAN", "BYTE_ARRAY"};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(meta[i]["compression"], "SNAPPY") << i;
    EXPECT_EQ(meta[i]["type"], types[i]) << i;
    EXPECT_EQ(meta[i]["num_values"], 3) << i;
  }
  // DuckDB reports footer bounds as text whatever the column type, hence "10" and not 10.
  EXPECT_EQ(meta[0]["mn"], "a");
  EXPECT_EQ(meta[0]["mx"], "c");
  EXPECT_EQ(meta[1]["mn"], "10");
  EXPECT_EQ(meta[1]["mx"], "30");

  // parquet_schema also lists the root element; the filter drops it so that the four columns
  // remain.
  auto req = query("SELECT name, repetition_type FROM parquet_schema(" + lit(path) +
                   ") WHERE name <> 'schema' ORDER BY name");
  ASSERT_EQ(req.size(), 4u);
  for (const auto& r : req) EXPECT_EQ(r["repetition_type"], "REQUIRED") << r.dump();

  // The bound 30 equals the largest _ts, so a stored maximum that was too low would let the reader
  // skip the row group and lose this row.
  auto hits = query("SELECT count(*) AS n FROM read_parquet(" + lit(path) +
                    ") WHERE _ts >= 30 AND _id = 'c' AND NOT _deleted");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["n"], 1);

  // Statistics computed from the rows, in byte order.
  EXPECT_EQ(f->num.at("_ts"), std::make_pair(10.0, 30.0));
  EXPECT_EQ(f->str.at("_id"), std::make_pair(std::string("a"), std::string("c")));
  // The documents share their first eight bytes and differ at the id's letter, so a and c supply
  // the bounds.
  EXPECT_EQ(f->str.at("doc"),
            std::make_pair(std::string(R"({"_id":"a"})"), std::string(R"({"_id":"c","x":"é"})")));
  EXPECT_EQ(f->str.count("_deleted"), 0u);
}

// A text bound over the statistics limit leaves that column's text statistics out (never cut);
// with no rows the file is still a valid empty member and both maps are empty.
TEST_F(MemberFile, LongBoundsAndEmpty) {
  // The long document is the column's minimum, because id1 sorts before id2, while the maximum is
  // short. One bound over kMaxStatText (128) is therefore enough to drop the pair.
  std::string big(300, 'x');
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

// The parent directories do not exist, and the writer is expected to report that rather than make
// them.
TEST_F(MemberFile, CreateFailureIsReturned) {
  auto f = writeDeltaParquetDirect({{"a", 1, false, "{}", "", ""}},
                                   base::JoinPath(dir_, "missing/sub/m.parquet"));
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.status().message().find("create"), std::string::npos) << f.status().message();
}

// A dot always starts a new path segment, so the two trailing dots in the last case give two empty
// quoted segments. In nonIdent each of those characters becomes its own underscore, and none are
// merged.
TEST(MemberSQL, PathsAndNames) {
  struct Case {
    std::string field, path, ident;
  } cases[] = {
      {"price", R"($."price")", "price"},
      {"user.zip", R"($."user"."zip")", "user_zip"},
      {"we\"ird", R"($."we""ird")", "we_ird"},
      {"o'k;\n..", "$.\"o'k;\n\".\"\".\"\"", "o_k____"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jpath(c.field), c.path) << c.field;
    EXPECT_EQ(nonIdent(c.field), c.ident) << c.field;
  }
  // Two layers of quoting meet here: jpath leaves the single quote alone, and it is doubled when
  // the path becomes a SQL literal.
  EXPECT_EQ(extractFrom("doc", "o'k"), R"(json_extract_string(doc, '$."o''k"'))");
  EXPECT_EQ(ixsTextSQL({}), "");
  // An indexed field sorts as a number. TRY_CAST gives NULL for text that is no number, so such
  // rows go last along with those that lack the field.
  EXPECT_EQ(clusterOrderExpr({"price"}, "price"),
            "TRY_CAST(json_extract_string(doc, '$.price') AS DOUBLE) NULLS LAST");
  EXPECT_EQ(clusterOrderExpr({}, "it's"), "json_extract_string(doc, '$.it''s') NULLS LAST");
}

// The generated fragments run in DuckDB and give the documented values, hostile names included.
TEST(MemberSQL, FragmentsRunInDuckDB) {
  // The three rows cover a single value, an array and a missing field: 5 is wrapped as [5], [1,2]
  // stays as it is, and the third row gives NULL. The doubled quote in o''k is SQL escaping for
  // the key o'k.
  std::string docs =
      "SELECT * FROM (VALUES "
      "(1, '{\"tags\":5,\"a\":{\"b\":\"Hello\"},\"o''k\":\"World\"}'), "
      "(2, '{\"tags\":[1,2],\"a\":{\"b\":\"X\"}}'), "
      "(3, '{\"other\":true}')) t(n, doc)";
  std::string sql = "SELECT n" + ixaColsSQL({"tags", "o'k"}) + ixsTextSQL({"a.b", "o'k"}) +
                    " FROM (" + docs + ") ORDER BY n";
  auto r = duckJSON(kBin, {}, sql);
  ASSERT_TRUE(r.ok()) << r.status().message() << "\n" << sql;
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]["ixa_tags"].dump(), "[5]");
  EXPECT_EQ((*r)[1]["ixa_tags"].dump(), "[1,2]");
  EXPECT_TRUE((*r)[2]["ixa_tags"].is_null());
  EXPECT_EQ((*r)[0]["ixa_o_k"].dump(), "[\"World\"]");
  EXPECT_EQ((*r)[0]["ixs_text"], "hello world");
  // Row 2 has no o'k field, and concat_ws skips NULLs, so no trailing space follows the x. With
  // both fields missing the result is empty text, not NULL.
  EXPECT_EQ((*r)[1]["ixs_text"], "x");
  EXPECT_EQ((*r)[2]["ixs_text"], "");
}

TEST(MemberRow, JSONLineForm) {
  DeltaRow r{"x", 5, true, R"({"_id":"x"})", "", ""};
  EXPECT_EQ(deltaRowJSON(r).dump(), R"({"_id":"x","_ts":5,"_deleted":true,"doc":"{\"_id\":\"x\"}"})");
  // The text {} counts as set: the key is left out for an empty string, not for an empty JSON
  // object.
  r.Fv = "{}";
  r.Cd = R"({"n":1})";
  EXPECT_EQ(deltaRowJSON(r).dump(),
            R"({"_id":"x","_ts":5,"_deleted":true,"doc":"{\"_id\":\"x\"}","_fv":"{}","_cd":"{\"n\":1}"})");
}

}  // namespace
}  // namespace vexil::lake
