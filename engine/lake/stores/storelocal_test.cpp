// External stores on a local disk: manifests, scans and queries, reports, clustering, extraction,
// refresh, copy and delete, with the refusals that keep hostile manifests and names inside their
// store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/files.h"
#include "lake/libfixture_test.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/envfake_test.h"
#include "lake/stores/stores.h"
#include "repo/repo.h"

namespace vexil::lake {
namespace {

using testing::kDuck;
// The one second the store clock answers in these tests, so a manifest's Created can be compared
// exactly. StaleMembers also uses it as a modification time that differs from the one recorded.
constexpr int64_t kNow = 1700000000;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each test gets its own temporary directory, environment and clock. The usual path is MakeStore,
// which writes parquet files through Duck, then Analyzed, which scans them and writes the manifest
// under "_vexil", then Query, which finds its tables through those manifests. A test that skips
// Analyzed has no table to query.
class StoreLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("stores-local");
    // PATH names a directory that does not exist until a test creates it, so cloud tools installed
    // on the machine are not found. Tests edit env_ after SetUp and expect the code to see the
    // change, so the lookup has to keep reading this map.
    env_ = {{"VEXIL_DUCKDB", kDuck}, {"XDG_CACHE_HOME", dir_ + "/cache"}, {"PATH", dir_ + "/bin"}};
    SetEnvLookup(testing::EnvFrom(env_));
    SetStoreClock([] { return kNow; });
  }
  // The environment and clock hooks outlive a single test, and the lookup is tied to env_, which
  // dies with the fixture. Both are cleared here so that the next user does not reach a destroyed
  // map.
  void TearDown() override {
    SetEnvLookup(nullptr);
    SetStoreClock(nullptr);
    (void)base::RemoveAll(dir_);
  }
  // Runs DuckDB statements (fixtures).
  void Duck(const std::vector<std::string>& stmts) {
    // The statements run as preparation for a dummy query, because the call needs one. A failed
    // ASSERT leaves this helper but not the test that called it, so the test goes on with its
    // fixtures missing.
    auto r = runDuckTimed(kDuck, stmts, "SELECT 1", false, std::chrono::nanoseconds::zero());
    ASSERT_TRUE(r.ok()) << r.status().message();
  }
  // n files of rows each under root/sub: file i holds ids [i*rows, (i+1)*rows), a text key and a
  // number; file names sort in id order.
  void MakeStore(const std::string& root, int n, int rows, const std::string& sub = "d") {
    // MakeStore(root, 2, 10) gives f0000 with ids 0 to 9 and f0001 with ids 10 to 19. The ranges
    // do not overlap, which is what lets the pruning tests work out how many files a filter must
    // read.
    ASSERT_TRUE(base::MakeDirs(root + "/" + sub, 0755).ok());
    std::vector<std::string> stmts;
    for (int i = 0; i < n; i++)
      stmts.push_back(fmt::format(
          "COPY (SELECT range AS id, 'k' || lpad(range::VARCHAR, 6, '0') AS key, range * 0.5 AS val "
          "FROM range({}, {})) TO '{}/{}/f{:04}.parquet' (FORMAT parquet);",
          i * rows, (i + 1) * rows, root, sub, i));
    // All the COPY statements go through one DuckDB run, so a store of a thousand files costs one
    // process and not a thousand.
    Duck(stmts);
  }
  // Returns the result rows as JSON text, or "ERROR: " and the message, so one string matcher can
  // check both answers and refusals. On an error rep is left as it was, and a test that reuses it
  // would read the figures of an earlier query.
  std::string Query(const std::string& root, const std::string& q, StoreQueryReport* rep = nullptr) {
    std::string out;
    // The output arrives in pieces and has to be joined before it is parsed, as a piece may end in
    // the middle of a row.
    auto r = QueryStores(root, q, true, [&](std::string_view c) {
      out.append(c);
      return base::OkStatus();
    });
    if (!r.ok()) return "ERROR: " + r.status().message();
    if (rep) *rep = *r;
    // Trailing newlines are cut so that tests can compare the JSON with an exact literal.
    std::string j = lastJSONResult(out);
    while (!j.empty() && j.back() == '\n') j.pop_back();
    return j;
  }
  // Uses EXPECT and an early return because ASSERT needs a function returning void. After a failed
  // analysis the caller gets an empty manifest, and its later checks fail too.
  StoreManifest Analyzed(const std::string& root, const std::string& name) {
    auto m = AnalyzeStore(kDuck, root, name);
    EXPECT_TRUE(m.ok()) << m.status().message();
    if (!m.ok()) return {};
    auto w = WriteStoreManifest(*m);
    EXPECT_TRUE(w.ok()) << w.status().message();
    return *m;
  }
  std::string dir_;
  std::map<std::string, std::string> env_;
};

// ---- Manifests --------------------------------------------------------------------------------

TEST_F(StoreLocal, ManifestBytesAreTheDeclaredForm) {
  StoreManifest m;
  m.Name = "s";
  m.Root = "/data/s";
  m.Created = 42;
  // The second member has zero rows, zero mtime and no part. The expected text leaves those three
  // keys out but still writes "bytes": 0, so size is the one figure that is written even when
  // zero.
  m.Members = {{"/data/s/a.parquet", 100, 3, 7, "p1"}, {"/data/s/b.parquet", 0, 0, 0, ""}};
  // Column "z" is given before "a" and the text must list "a" first, so the order does not depend
  // on how the map was filled. Whole numbers are written without a decimal point, and 1e21 becomes
  // 1e+21.
  m.Stats["/data/s/a.parquet"] = {{"z", {3, 1e21}}, {"a", {-0.5, 2}}};
  // The quote inside the value checks that strings are escaped in the text and come back
  // unchanged.
  m.StrStats["/data/s/a.parquet"] = {{"k", {"a\"b", "z"}}};
  m.Schema = {{"id", "BIGINT"}};
  m.Rows = 3;
  auto bytes = EncodeStoreManifest(m);
  ASSERT_TRUE(bytes.ok());
  // Compared byte for byte, since the stamp file beside a manifest holds a digest of exactly these
  // bytes. A change of indent, key order or number format would change the digest of an otherwise
  // equal manifest.
  const std::string want = R"({
  "vexilStore": 1,
  "name": "s",
  "root": "/data/s",
  "created": 42,
  "members": [
    {
      "path": "/data/s/a.parquet",
      "bytes": 100,
      "rows": 3,
      "mtime": 7,
      "part": "p1"
    },
    {
      "path": "/data/s/b.parquet",
      "bytes": 0
    }
  ],
  "stats": {
    "/data/s/a.parquet": {
      "a": [
        -0.5,
        2
      ],
      "z": [
        3,
        1e+21
      ]
    }
  },
  "strStats": {
    "/data/s/a.parquet": {
      "k": [
        "a\"b",
        "z"
      ]
    }
  },
  "schema": [
    {
      "name": "id",
      "type": "BIGINT"
    }
  ],
  "rows": 3
})";
  EXPECT_EQ(*bytes, want);
  auto back = DecodeStoreManifest(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Members, m.Members);
  EXPECT_EQ(back->Stats, m.Stats);
  EXPECT_EQ(back->StrStats, m.StrStats);
  // The lineage of a derived store follows, in its declared order, and reads back.
  m.Derivation = "extract";
  // The lineage fields are set after the first comparison, which showed that they are left out of
  // the text when empty.
  m.SourceRoot = "/src";
  m.SourceName = "t";
  m.SourceRows = 9;
  m.ExtractBy = "k";
  m.SourceMembers = {{"/src/x.parquet", 5, 9, 1, ""}};
  m.KeysPath = "/keys.txt";
  m.KeysDigest = "d41d8cd98f00b204e9800998ecf8427e";
  auto lin = EncodeStoreManifest(m);
  ASSERT_TRUE(lin.ok());
  // The match starts at "rows", so it also proves that the lineage comes straight after it with no
  // other key between.
  EXPECT_THAT(*lin, HasSubstr("  \"rows\": 3,\n  \"derivation\": \"extract\",\n  \"sourceRoot\": \"/src\",\n"
                              "  \"sourceName\": \"t\",\n  \"sourceRows\": 9,\n  \"extractBy\": \"k\",\n  \"sourceMembers\": ["));
  // The closing brace is part of the match, which makes keysDigest the last key of the manifest.
  EXPECT_THAT(*lin, HasSubstr("  ],\n  \"keysPath\": \"/keys.txt\",\n  \"keysDigest\": \"d41d8cd98f00b204e9800998ecf8427e\"\n}"));
  auto linBack = DecodeStoreManifest(*lin);
  ASSERT_TRUE(linBack.ok());
  EXPECT_EQ(linBack->SourceMembers, m.SourceMembers);
  EXPECT_EQ(linBack->KeysDigest, m.KeysDigest);
  EXPECT_EQ(linBack->SourceRows, 9);
  // Encoding the decoded manifest again gives the same text, which would show up any written field
  // that decoding drops, including those not compared one by one above.
  EXPECT_EQ(*EncodeStoreManifest(*linBack), *lin);
  // Unknown keys are ignored, absent ones read as zero.
  auto lenient = DecodeStoreManifest(R"({"name":"x","future":[1,2],"members":[{"path":"/p","bytes":"x"}]})");
  ASSERT_TRUE(lenient.ok());
  // Here "bytes" is present but holds a string. A value of the wrong type reads as zero and does
  // not fail the whole manifest.
  EXPECT_EQ(lenient->Members.at(0).Bytes, 0);
  EXPECT_EQ(lenient->VexilStore, 0);
}

TEST_F(StoreLocal, AnalyzeListsWritesAndReadsBack) {
  std::string root = dir_ + "/s";
  // The files lie two directories deep, so the listing has to descend.
  MakeStore(root, 2, 10, "a/b");
  // Only the "_vexil" copy, a link to a file outside and a directory link are passed over; an
  // upper-case suffix counts.
  MakeStore(root, 1, 5, "_vexil/hidden");
  // Following either link, or entering "_vexil", would add five rows each time, and the total of
  // 21 checked below would no longer hold.
  MakeStore(dir_ + "/outside", 1, 5);
  ASSERT_EQ(::symlink((dir_ + "/outside/d/f0000.parquet").c_str(), (root + "/link.parquet").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/outside").c_str(), (root + "/linkdir").c_str()), 0);
  // The partition is stored in the key-value metadata of the parquet footer, and the analysis has
  // to carry it into the member's Part.
  Duck({"COPY (SELECT 99 AS id, 'x' AS key, 1.5 AS val) TO '" + root +
        "/Z.PARQUET' (FORMAT parquet, KV_METADATA {vexil_partition: '7'});"});

  auto m = AnalyzeStore(kDuck, root, "s");
  ASSERT_TRUE(m.ok()) << m.status().message();
  std::vector<std::string> paths;
  for (const auto& mem : m->Members) paths.push_back(mem.Path);
  // Members are sorted by the bytes of their paths, so the upper-case "Z" comes before "a". The
  // indexes used below depend on this order.
  EXPECT_THAT(paths, ElementsAre(root + "/Z.PARQUET", root + "/a/b/f0000.parquet", root + "/a/b/f0001.parquet"));
  // Two files of ten rows plus the single row of Z.PARQUET.
  EXPECT_EQ(m->Rows, 21);
  EXPECT_EQ(m->Created, kNow);
  EXPECT_EQ(m->Members[0].Part, "7");
  EXPECT_EQ(m->Members[1].Part, "");
  // Size and modification time must equal what stat reports, with the time in whole seconds,
  // because staleness is later judged against them.
  struct stat st {};
  ASSERT_EQ(::stat(paths[1].c_str(), &st), 0);
  EXPECT_EQ(m->Members[1].Bytes, st.st_size);
  EXPECT_EQ(m->Members[1].MTime, st.st_mtim.tv_sec);
  // Statistics are a pair of minimum and maximum for each file. The second file holds ids 10 to
  // 19, and the first holds keys k000000 to k000009.
  EXPECT_EQ(m->Stats.at(paths[2]).at("id"), (std::vector<double>{10, 19}));
  EXPECT_EQ(m->StrStats.at(paths[1]).at("key"), (std::vector<std::string>{"k000000", "k000009"}));
  ASSERT_EQ(m->Schema.size(), 3u);
  EXPECT_EQ(m->Schema[0].Name, "id");
  // In Z.PARQUET the id is the literal 99, an INTEGER, while range() gives BIGINT in the other
  // files. The expected type is therefore that of the first member in path order, not the wider of
  // the two.
  EXPECT_EQ(m->Schema[0].Type, "INTEGER");

  auto path = WriteStoreManifest(*m);
  ASSERT_TRUE(path.ok()) << path.status().message();
  EXPECT_EQ(*path, root + "/_vexil/s.manifest.json");
  auto bytes = base::ReadFile(*path);
  auto stamp = base::ReadFile(*path + ".stamp");
  ASSERT_TRUE(bytes.ok() && stamp.ok());
  // The stamp is the hex SHA-256 of the manifest's bytes followed by a newline.
  EXPECT_EQ(*stamp, base::Sha256Hex(*bytes) + "\n");
  EXPECT_EQ(*bytes, *EncodeStoreManifest(*m));
  // No temporary file is left beside them.
  auto n = 0;
  // Directories are not counted, so "hidden" from the fixture does not disturb the sum: the two
  // files are the manifest and its stamp.
  for (const auto& e : std::filesystem::directory_iterator(root + "/_vexil")) n += e.is_regular_file();
  EXPECT_EQ(n, 2);
  auto back = ReadStoreManifest(*path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Members, m->Members);
  // Reading records the root the manifest was found under, apart from the Root written inside it.
  // Copy and delete compare the two in HostileManifestsTouchNothingOutside.
  EXPECT_EQ(back->ReadUnder, root);
}

TEST_F(StoreLocal, AnalyzeAndLoadRefusals) {
  std::string root = dir_ + "/s";
  // The one parquet file lies under "_vexil", so this root counts as having none. That also shows
  // the order of the checks: the missing DuckDB and the bad names are reported here, not the lack
  // of files.
  MakeStore(root, 1, 3, "_vexil/x");
  struct Case {
    std::string bin, root, name, want;
  } cases[] = {
      {"", root, "s", "analyze needs DuckDB (install the duckdb CLI or set VEXIL_DUCKDB)"},
      {kDuck, root, "s", "no parquet files under " + root},
      {kDuck, dir_ + "/missing", "s", "store root " + dir_ + "/missing: No such file or directory"},
      {kDuck, root + "/_vexil/x/f0000.parquet", "s", "store root " + root + "/_vexil/x/f0000.parquet: not a directory"},
      {kDuck, "ftp://x/y", "s",
       "object store ftp://x/y: only s3://, gs:// and Azure (az://, azure://, abfss://, abfs://) roots can be read here"},
      {kDuck, "r2://b/p", "s",
       "object store r2://b/p: only s3://, gs:// and Azure (az://, azure://, abfss://, abfs://) roots can be read here"},
      {kDuck, "gs://b/p", "s",
       "listing gs://b/p: no Google Cloud Storage HMAC keys: set GS_ACCESS_KEY_ID and GS_SECRET_ACCESS_KEY, or "
       "gs_access_key_id and gs_secret_access_key in the [Credentials] section of $BOTO_CONFIG or ~/.boto"},
      {kDuck, root, "../x", "store name \"../x\" must be one path element"},
      {kDuck, root, "a/b", "store name \"a/b\" must be one path element"},
      {kDuck, root, "", "store name \"\" must be one path element"},
  };
  for (const auto& c : cases) {
    auto m = AnalyzeStore(c.bin, c.root, c.name);
    ASSERT_FALSE(m.ok()) << c.root;
    EXPECT_EQ(m.status().message(), c.want);
  }
  StoreManifest bad;
  bad.Root = root;
  bad.Name = "..";
  // Writing checks the name again, since a manifest can be filled in by hand without passing
  // through AnalyzeStore. The name becomes part of a file name, and ".." must not get that far.
  EXPECT_EQ(WriteStoreManifest(bad).status().message(), "store name \"..\" must be one path element");

  // A root that is not there says so; one without manifests says how to make one, with the
  // action the user has (no command of brelmont writes manifests).
  EXPECT_EQ(LoadStoreManifests(dir_ + "/none").status().message(),
            fmt::format("store root {}/none: No such file or directory", dir_));
  // The directory is built up step by step: no root, a root without "_vexil", an empty "_vexil",
  // and then one with a corrupt manifest. The second and third must read the same to the user.
  ASSERT_TRUE(base::MakeDirs(dir_ + "/none", 0755).ok());
  const std::string noManifest = fmt::format(
      "no manifests under {}/none/_vexil — analyse the root first (Analyse, on the Stores tab of the console)", dir_);
  EXPECT_EQ(LoadStoreManifests(dir_ + "/none").status().message(), noManifest);
  ASSERT_TRUE(base::MakeDirs(dir_ + "/none/_vexil", 0755).ok());
  EXPECT_EQ(LoadStoreManifests(dir_ + "/none").status().message(), noManifest);
  // Manifests that are all unreadable: why the first one could not be read.
  ASSERT_TRUE(base::WriteFile(dir_ + "/none/_vexil/bad.manifest.json", "{not json").ok());
  auto unreadable = LoadStoreManifests(dir_ + "/none");
  ASSERT_FALSE(unreadable.ok());
  // The text after the prefix comes from the JSON parser and is not fixed here. The size check
  // below only makes sure that some reason follows.
  EXPECT_EQ(unreadable.status().message().rfind(fmt::format("no readable manifests under {}/none/_vexil: ", dir_), 0), 0u)
      << unreadable.status().message();
  EXPECT_GT(unreadable.status().message().size(), fmt::format("no readable manifests under {}/none/_vexil: ", dir_).size());
  // One readable and one corrupt manifest: the readable one, no error.
  MakeStore(root, 1, 3);
  // From here the root has a parquet file outside "_vexil", so the analysis that failed above now
  // succeeds.
  Analyzed(root, "good");
  ASSERT_TRUE(base::WriteFile(root + "/_vexil/bad.manifest.json", "{not json").ok());
  auto all = LoadStoreManifests(root);
  ASSERT_TRUE(all.ok());
  // The corrupt manifest is passed over in silence as long as another one can be read, so one
  // damaged file does not hide the other stores of a root.
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().Name, "good");
}

TEST_F(StoreLocal, StaleMembers) {
  std::string root = dir_ + "/s";
  MakeStore(root, 4, 5);
  auto m = Analyzed(root, "s");
  // A fresh analysis must report nothing. f0000 stays untouched to the end and must not appear in
  // the later list either.
  EXPECT_TRUE(m.Stale().empty());
  // Rewritten with other content, removed, and touched to another time.
  Duck({"COPY (SELECT 1 AS id) TO '" + root + "/d/f0001.parquet' (FORMAT parquet);"});
  ASSERT_EQ(::unlink((root + "/d/f0002.parquet").c_str()), 0);
  // UTIME_OMIT keeps the access time and the second entry sets the modification time. The content
  // and size of f0003 do not change, so its time alone must make it stale.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {kNow, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/d/f0003.parquet").c_str(), ts, 0), 0);
  // A missing member counts as stale just as a changed one does, and the list keeps the order of
  // the members.
  EXPECT_THAT(m.StaleIn(kDuck), ElementsAre(root + "/d/f0001.parquet", root + "/d/f0002.parquet", root + "/d/f0003.parquet"));
}

// ---- Scans and queries ------------------------------------------------------------------------

TEST_F(StoreLocal, WhereAndPruning) {
  // The text returned is what pruning works from. Later clauses and closing semicolons are cut
  // off. A WHERE inside a subquery gives an empty text, which means no pruning, because it need
  // not apply to the outer rows.
  const std::pair<const char*, const char*> wheres[] = {
      {"SELECT * FROM t", ""},
      {"SELECT * FROM t WHERE a = 1 ORDER BY b;;", "a = 1"},
      {"SELECT * FROM (SELECT * FROM t WHERE a = 1) x", ""},
      {"  select a from t where  a > 2 group by a limit 3 ", "a > 2"},
  };
  for (auto [q, want] : wheres) EXPECT_EQ(WhereOf(q), want) << q;

  StoreManifest m;
  m.Name = "t";
  // File i covers a from 10i to 10i + 9, so the four ranges are 0-9, 10-19, 20-29 and 30-39. Every
  // one of them has the same city range, A to M.
  for (int i = 0; i < 4; i++) {
    std::string p = fmt::format("/r/f{}.parquet", i);
    m.Members.push_back({p, 100 + i, 10, 0, ""});
    m.Stats[p]["a"] = {i * 10.0, i * 10.0 + 9};
    m.StrStats[p]["city"] = {"A", "M"};
  }
  // Nothing is known about this member's values, so no filter may drop it. That is why the
  // smallest count in the cases below is 1 and not 0.
  m.Members.push_back({"/r/nostats.parquet", 1, 1, 0, ""});
  struct Case {
    const char* where;
    size_t kept;
  } cases[] = {
      {"", 5},
      {"a = 15", 2},               // f1 and the member without statistics
      {"a >= 30", 2},
      {"a = 15 OR a = 35", 5},     // never prunes on an or
      {"color = 'x' AND a = 15", 5},  // the letters "or" anywhere
      {"city = 'York'", 5},
      {"city = 'Z'", 1},
      {"a = 1000", 1},
  };
  // Keeping a file too many costs time, while dropping one with matching rows would give a wrong
  // answer, so doubtful filters keep all five. 'York' lies beyond M but contains the letters "or"
  // and prunes nothing, whereas 'Z' drops the four files with statistics.
  for (const auto& c : cases) {
    auto s = PlanStoreScan(m, c.where);
    EXPECT_EQ(s.Paths.size(), c.kept) << c.where;
    // The totals describe the whole store whatever the filter: 4 × 10 + 1 = 41 rows.
    EXPECT_EQ(s.Total, 5);
    EXPECT_EQ(s.TotalRows, 41);
    EXPECT_EQ(s.TotalBytes, 100 + 101 + 102 + 103 + 1);
  }
  auto s = PlanStoreScan(m, "a = 15");
  // The kept files are f1 with 10 rows and 101 bytes, and the member without statistics with 1 row
  // and 1 byte.
  EXPECT_EQ(s.Rows, 11);
  EXPECT_EQ(s.Bytes, 102);
}

TEST_F(StoreLocal, TypeGrammarKeepsTheEmptyViewAQuery) {
  // Type names from a manifest are pasted into CAST expressions without quotes, so the text must
  // match a narrow grammar. Parentheses are accepted where a type takes them, as in DECIMAL(18,3),
  // and refused where they could hold an expression.
  const std::pair<const char*, bool> types[] = {
      {"INTEGER", true},
      {"DECIMAL(18,3)", true},
      {"VARCHAR[]", true},
      {"INTEGER[3][]", true},
      {"TIMESTAMP WITH TIME ZONE", true},
      {"STRUCT(a INTEGER, \"b \"\" c\" VARCHAR[])", true},
      {"MAP(VARCHAR, STRUCT(x DOUBLE))", true},
      {"INTEGER) AS x, (SELECT content FROM read_text('/etc/passwd')) AS y --", false},
      {"INTEGER, (SELECT 1)", false},
      {"VARCHAR('a')", false},
      {"a.b", false},
      {"INT; DROP TABLE x", false},
      {"STRUCT(\"a INTEGER)", false},
      {"VARCHAR(read_text(concat(chr(47),chr(101))))", false},  // a call, not a size
      {"INTEGER(1)", false},
      {"DECIMAL(x)", false},
      {"STRUCT(1)", false},
      {"", false},
  };
  for (auto [t, want] : types) EXPECT_EQ(plainTypeText(t), want) << t;

  // A double quote in a view name is doubled, and so is an apostrophe in a path. Without that,
  // either could end its literal and turn the rest into SQL.
  EXPECT_EQ(StoreViewStmt("a\"b", {"/x/it's.parquet"}, {}),
            "CREATE OR REPLACE VIEW \"a\"\"b\" AS SELECT * FROM read_parquet(['/x/it''s.parquet'], union_by_name=true);");
  // With no file left to read, the view still offers every column with its type and no rows, so a
  // query that names those columns binds and returns an empty result.
  EXPECT_EQ(StoreViewStmt("t", {}, {{"id", "BIGINT"}, {"n\"m", "VARCHAR[]"}}),
            "CREATE OR REPLACE VIEW \"t\" AS SELECT CAST(NULL AS BIGINT) AS \"id\", CAST(NULL AS VARCHAR[]) AS \"n\"\"m\" "
            "WHERE false;");
  // One type outside the grammar drops the whole column list, the valid "id" included, and leaves
  // a bare NULL column.
  EXPECT_EQ(StoreViewStmt("t", {}, {{"id", "BIGINT"}, {"x", "INTEGER) AS y, (SELECT 1"}}),
            "CREATE OR REPLACE VIEW \"t\" AS SELECT NULL WHERE false;");
}

TEST_F(StoreLocal, ThousandFilesPrunedQuery) {
  std::string root = dir_ + "/big";
  // File i holds ids 20i to 20i + 19, which the counts of files read below follow from.
  MakeStore(root, 1000, 20);
  auto m = Analyzed(root, "big");
  ASSERT_EQ(m.Members.size(), 1000u);
  EXPECT_EQ(m.Rows, 20000);
  EXPECT_EQ(m.Stats.size(), 1000u);

  StoreQueryReport rep;
  // 12345 lies in file 617, which holds 12340 to 12359, so one file out of a thousand is opened.
  EXPECT_EQ(Query(root, "SELECT id, key FROM big WHERE id = 12345", &rep), "[{\"id\":12345,\"key\":\"k012345\"}]");
  EXPECT_EQ(rep.FilesRead, 1);
  EXPECT_EQ(rep.FilesTotal, 1000);
  // BETWEEN brings its own AND into the condition. What is checked here is that the answer stays
  // right, not how many files were read.
  EXPECT_EQ(Query(root, "SELECT count(*) AS n FROM big WHERE id BETWEEN 100 AND 139 AND id >= 100 AND id <= 139", &rep),
            "[{\"n\":40}]");
  EXPECT_EQ(Query(root, "SELECT count(*) AS n FROM big WHERE id >= 100 AND id <= 159", &rep), "[{\"n\":60}]");
  // Ids 100 to 159 fill files 5, 6 and 7 exactly.
  EXPECT_EQ(rep.FilesRead, 3);
  // Excluding every member leaves the typed empty view.
  EXPECT_EQ(Query(root, "SELECT count(*) AS n, sum(id) AS s FROM big WHERE id > 1000000", &rep),
            "[{\"n\":0,\"s\":null}]");
  EXPECT_EQ(rep.FilesRead, 0);
  // At most 500 rows come back.
  auto all = base::ParseJson(Query(root, "SELECT id FROM big"));
  ASSERT_TRUE(all.ok());
  // The query matches 20000 rows, so the cut at 500 comes from the query runner and not from the
  // data.
  EXPECT_EQ(all->size(), 500u);
}

TEST_F(StoreLocal, QueryRefusalsAndSandbox) {
  std::string root = dir_ + "/s";
  MakeStore(root, 2, 5);
  Analyzed(root, "s");
  // This store and the text file lie beside the root and not under it, so any query that reads
  // them has left its store.
  MakeStore(dir_ + "/secret", 1, 3);
  ASSERT_TRUE(base::WriteFile(dir_ + "/secret.txt", "top secret").ok());
  const std::pair<std::string, std::string> cases[] = {
      {"SELECT 1; SELECT 2", "several statements"},
      {".shell ls", "a command is not a query"},
      {"COPY (SELECT 1) TO '" + dir_ + "/canary.csv'", "only queries run here"},
      {"SELECT * FROM read_text('" + dir_ + "/secret.txt')", "Permission Error"},
      {"SELECT * FROM read_parquet('" + dir_ + "/secret/d/f0000.parquet')", "Permission Error"},
      {"SELECT 1) x; COPY (SELECT 1) TO '" + dir_ + "/canary.csv'; SELECT (1", "several statements"},
  };
  // The first three and the last are refused for their form, before their SQL can have an effect.
  // The two reads are well-formed queries, and it is DuckDB that denies them. The last tries to
  // close a parenthesis wrapped around the query.
  for (const auto& [q, want] : cases) EXPECT_THAT(Query(root, q), HasSubstr(want)) << q;
  // The refusal message alone would not prove that the COPY did not run; the missing file does.
  EXPECT_FALSE(base::FileExists(dir_ + "/canary.csv"));
  // A manifest that names members outside the root cannot make the query read them.
  auto m = *ReadStoreManifest(root + "/_vexil/s.manifest.json");
  // The forged manifest is written by hand into the store's own "_vexil", so it loads like any
  // other. The limit on paths has to come from the root and not from the members a manifest lists.
  m.Name = "evil";
  m.Members = {{dir_ + "/secret/d/f0000.parquet", 1, 3, 0, ""}};
  ASSERT_TRUE(base::WriteFile(root + "/_vexil/evil.manifest.json", *EncodeStoreManifest(m)).ok());
  EXPECT_THAT(Query(root, "SELECT count(*) FROM evil"), HasSubstr("Permission Error"));
  // The forged neighbour does not stop the honest store in the same root from answering.
  EXPECT_EQ(Query(root, "SELECT count(*) AS n FROM s"), "[{\"n\":10}]");
}

TEST_F(StoreLocal, CostReport) {
  std::string f = dir_ + "/cost.csv";
  // Each line is verb, requests and bytes. Verbs match in either case, so GET is 3 + 1 = 4. "x,y"
  // has too few fields and is skipped. The POST line has unreadable bytes, yet its request still
  // counts under other, giving 310 bytes in all.
  ASSERT_TRUE(base::WriteFile(f, "GET,3,300\nget,1,10\nHEAD,2,0\nx,y\nPOST,1,abc\n").ok());
  CostReport r = ParseCostReport(f);
  EXPECT_EQ(r.Gets, 4);
  EXPECT_EQ(r.Heads, 2);
  EXPECT_EQ(r.Other, 1);
  EXPECT_EQ(r.Bytes, 310);
  EXPECT_EQ(r.String(), "object store: 7 request(s) (4 GET, 2 HEAD, 1 other), 310 B transferred (310 bytes)");
  // DuckDB may leave no log file at all, so a missing file reads as no requests and not as an
  // error.
  EXPECT_EQ(ParseCostReport(dir_ + "/none").String(),
            "object store: no requests — every file was pruned, cached, or the store is a mount");
  // The "other" part is left out of the text when it is zero.
  EXPECT_EQ((CostReport{2, 1, 0, 0, 2048}).String(), "object store: 3 request(s) (2 GET, 1 HEAD), 2.0 KB transferred (2048 bytes)");
  auto post = CostReportStmts("/tmp/c.csv");
  ASSERT_EQ(post.size(), 5u);
  // Output is switched to the CSV file just before the summary query, so the rows of the user's
  // query do not end up in it.
  EXPECT_EQ(post[2], ".output /tmp/c.csv");
  EXPECT_EQ(post[3].substr(0, 30), "SELECT verb, count(*) AS reqs,");
  EXPECT_THAT(post[3], HasSubstr("FROM (SELECT regexp_extract(message, '''type'': (\\w+)', 1) AS verb,\n"));
  // The setup statements print results of their own. They are sent to /dev/null, and the last
  // ".output" restores normal output before the real query runs.
  EXPECT_THAT(CostSetupStmts(), ElementsAre(".output /dev/null", "SET logging_storage='memory';", "SET logging_level='debug';",
                                            "SET enable_logging=true;", ".output"));
}

// ---- Reports ------------------------------------------------------------------------------------

TEST_F(StoreLocal, PruneReports) {
  NumStats num;
  StrStats str;
  // "same": every member holds one value; "tenth": ten members each a tenth of [0, 100); "odd":
  // entries of one and of three values are ignored.
  for (int i = 0; i < 100; i++) {
    std::string p = fmt::format("m{:03}", i);
    // The two ends are equal in every member, so the range of the whole table is zero as well.
    // This is the case where dividing by the table's range would fail.
    num[p]["same"] = {5, 5};
    if (i < 10) num[p]["tenth"] = {i * 10.0, i * 10.0 + 10};
    num[p]["odd"] = i % 2 ? std::vector<double>{1} : std::vector<double>{1, 2, 3};
    str[p]["prefix"] = {"abcdefgh-1", "abcdefgh-9"};
    str[p]["name"] = {fmt::format("{:c}", 'a' + i % 26), fmt::format("{:c}", 'a' + i % 26)};
  }
  // Spread is the average width of a member's range divided by the range of the whole column: 0
  // means each file covers a point, 1 means each covers everything.
  auto rows = PruneReport(num, str);
  std::map<std::string, ColumnPrune> by;
  for (const auto& r : rows) by[r.Column] = r;
  EXPECT_EQ(by.count("odd"), 0u);
  // Ten members, each 10 wide, over a column from 0 to 100 give 0.1. A point query then reads
  // about 10 of 100 files.
  EXPECT_DOUBLE_EQ(by["tenth"].Spread, 0.1);
  EXPECT_EQ(by["tenth"].Members, 10);
  EXPECT_EQ(by["tenth"].Reads(100), 10);
  EXPECT_EQ(by["tenth"].Verdict(100), "useful");
  // With a zero range the spread is set to 1, since a filter on the single value would match every
  // file.
  EXPECT_EQ(by["same"].Spread, 1);
  EXPECT_EQ(by["same"].Verdict(100), "none — ranges span the table");
  EXPECT_EQ(by["prefix"].Spread, 1);  // first eight bytes equal: range 0
  EXPECT_EQ(by["prefix"].Kind, "string");
  EXPECT_EQ(by["name"].Spread, 0);
  // A spread of 0 still reads one file, as a point query has to open the file that holds the
  // value.
  EXPECT_EQ(by["name"].Reads(100), 1);
  EXPECT_EQ(by["name"].Verdict(100), "excellent");
  // Rows are sorted by spread, so the column that prunes best comes first.
  EXPECT_EQ(rows.front().Column, "name");
  EXPECT_EQ(rows[1].Column, "tenth");
  EXPECT_EQ((ColumnPrune{"c", 1, 0.5, "numeric"}).Verdict(100), "weak");

  // No statistics at all gets its own text, because it calls for another remedy than statistics
  // that exist but cannot prune.
  EXPECT_EQ(PruneReportText("t", 3, {}),
            "t — 3 member(s)\n"
            "  no column stats at all. Nothing can prune, and this is not the same\n"
            "  as nothing being prunable — a manifest composed on a node holding no\n"
            "  members carries no stats. Re-import where the data is.\n");
  EXPECT_EQ(PruneReportText("t", 4, {{"id", 4, 1, "numeric"}}),
            "t — 4 member(s)\n"
            "  column                     type     point query  \n"
            "  id                      numeric       4 of 4     none — ranges span the table\n"
            "\n  Every column spans the table, so no filter can skip a member. That is a\n"
            "  property of the write order, not of the stats: clustering on the column\n"
            "  you filter by is what makes these ranges narrow.\n");

  StoreManifest m;
  m.Name = "s";
  m.Root = "/r";
  m.Rows = 1234567;
  m.Members = {{"/r/a", 1536, 0, 0, ""}, {"/r/b", 512, 0, 0, ""}};
  m.Stats["/r/a"]["id"] = {0, 9};
  m.Stats["/r/b"]["id"] = {10, 19};
  // The two files total 2048 bytes, 1024 on average, and spread over 1,234,567 rows that rounds to
  // 0.0 bytes a row. Each id range is 9 wide out of 19, a spread of about 0.47, which gives 1 of 2
  // files and the verdict "weak".
  EXPECT_EQ(m.Report(),
            "s — 2 file(s), 2.0 KB, 1,234,567 rows (0.0 bytes/row)\n"
            "  root       /r\n"
            "  file size  1.0 KB average\n"
            "\n  columns — 2 member(s)\n"
            "  column                     type     point query  \n"
            "  id                      numeric       1 of 2     weak\n");
}

TEST_F(StoreLocal, MirrorCoverage) {
  // Two libraries, each with a table "events" of its own size: the coverage cache keeps them apart.
  auto lib = [&](const std::string& name, int files) {
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/" + name, name, "here", o);
    EXPECT_TRUE(r.ok()) << r.status().message();
    MakeStore(dir_ + "/" + name + "-src", files, 250);
    repo::TableEntry e;
    // The library's table is "events.table" while the store is named "events". The coverage looks
    // up the one from the other, and its report shows the short name.
    e.Name = "events.table";
    std::vector<std::string> members;
    for (const auto& f : listParquet(dir_ + "/" + name + "-src")) {
      auto imp = (*r)->ImportFile(f, "m.parquet");
      EXPECT_TRUE(imp.ok()) << imp.status().message();
      // A table version lists its members by content hash, so each file has to be imported before
      // the commit can name it.
      members.push_back(imp->Hash);
    }
    e.Members = members;
    e.Schema = {{"id", "BIGINT"}};
    EXPECT_TRUE((*r)->CommitTables({e}).ok());
    return std::move(*r);
  };
  // Four files of 250 rows make 1000 rows in the first library, and two make 500 in the second.
  // The row counts differ so that a mixed-up cache entry would show.
  auto r1 = lib("lib1", 4), r2 = lib("lib2", 2);
  std::string root = dir_ + "/mirror";
  MakeStore(root, 9, 100);
  auto m = Analyzed(root, "events");
  auto c1 = MirrorCoverage(r1.get(), &m);
  ASSERT_TRUE(c1.has_value());
  EXPECT_EQ(c1->TableRows, 1000);
  EXPECT_EQ(c1->TableMembers, 4);
  EXPECT_EQ(c1->Unheld, 0);
  EXPECT_EQ(c1->DatasetRows, 900);
  // The store has 9 × 100 = 900 rows against 1000 in the table.
  EXPECT_DOUBLE_EQ(c1->Percent, 90);
  EXPECT_EQ(base::CanonicalJson(c1->ToJson()),
            R"({"datasetRows":900,"percent":90,"table":"events","tableMembers":4,"tableRows":1000,"unheld":0})");
  auto c2 = MirrorCoverage(r2.get(), &m);
  ASSERT_TRUE(c2.has_value());
  EXPECT_EQ(c2->TableRows, 500);
  // Counted once per table version: without DuckDB the cached rows still answer.
  env_.erase("VEXIL_DUCKDB");
  // Without DuckDB no new count is possible, so a right answer here can only come from the cache.
  // The table version has not changed since the first call.
  EXPECT_EQ(MirrorCoverage(r1.get(), &m)->TableRows, 1000);
  // A new version with an unheld member is counted again, over what is held.
  repo::TableEntry e;
  e.Name = "events.table";
  // No imported file has this hash, so the library knows the member but does not hold its content.
  e.Members = std::vector<std::string>{std::string(64, 'a')};
  e.Schema = {{"id", "BIGINT"}};
  ASSERT_TRUE(r1->CommitTables({e}).ok());
  auto c3 = MirrorCoverage(r1.get(), &m);
  ASSERT_TRUE(c3.has_value());
  EXPECT_EQ(c3->Unheld, 1);
  EXPECT_EQ(c3->TableRows, 0);
  // With no held rows the table counts as 0 rows, and the percentage must be 0 and not the result
  // of a division by zero.
  EXPECT_EQ(c3->Percent, 0);
  StoreManifest other = m;
  // A store with no table of its name, or no library at all, gives no coverage, which is different
  // from a coverage of 0 percent.
  other.Name = "nothing";
  EXPECT_FALSE(MirrorCoverage(r1.get(), &other).has_value());
  EXPECT_FALSE(MirrorCoverage(nullptr, &m).has_value());
  (void)r1->Close();
  (void)r2->Close();
  // Both caches belong to the process and not to the fixture, so they are emptied once the
  // libraries are closed and before another test runs.
  ResetCoverageCache();
  ResetCatalogState();
}

// ---- Clustering -------------------------------------------------------------------------------

TEST_F(StoreLocal, ClusterPieces) {
  // The sample aims at ten million rows. Twenty million rows give 50 percent, while ten million or
  // fewer are read whole. At 100000000000000 rows the share would be 0.00001 percent, so it is
  // raised to a floor of 0.01.
  const std::pair<int64_t, const char*> samples[] = {
      {20000000, " USING SAMPLE 50.0000%"}, {10000000, ""}, {100000000000000, " USING SAMPLE 0.0100%"}, {0, ""}};
  for (auto [rows, want] : samples) EXPECT_EQ(sampleClause(rows), want) << rows;
  ClusterOpts o{"/s", "/d/it's", "t", "c\"ol", 3};
  // A row's bucket is the number of boundaries not above its value, compared as text. With '10'
  // and '9', the value 5 goes to bucket 1 and 95 to bucket 2. The boundaries are in text order,
  // where '10' comes before '9'.
  EXPECT_EQ(ClusterSQL(o, {"/s/a.parquet"}, {"10", "9"}),
            "COPY (SELECT *, len(list_filter(['10','9'], lambda x: x <= \"c\"\"ol\"::VARCHAR)) AS vexil_part FROM "
            "read_parquet(['/s/a.parquet'], union_by_name=true) ORDER BY \"c\"\"ol\")\n\t\t TO '/d/it''s' (FORMAT parquet, "
            "PARTITION_BY vexil_part, OVERWRITE_OR_IGNORE true)");
  // Without boundaries there is nothing to compare with, so every row goes to bucket 0.
  EXPECT_EQ(ClusterSQL(o, {"/s/a.parquet"}, {}).substr(0, 31), "COPY (SELECT *, 0 AS vexil_part");

  ClusterResult r;
  r.SrcN = 10;
  r.DstN = 4;
  r.After = {{"c", 4, 0.25, "numeric"}};
  // Before is still empty. A column with no figures from before the rewrite is taken to have
  // needed every file.
  EXPECT_EQ(r.Verdict("c"), "c: a point query read 100% of files before (10 of 10), 25% after (1 of 4)");
  r.Before = {{"c", 10, 0.5, "numeric"}};
  EXPECT_EQ(r.Verdict("c"), "c: a point query read 50% of files before (5 of 10), 25% after (1 of 4)");
  EXPECT_EQ(r.Verdict("x"), "no ranges recorded for x after the rewrite — it cannot prune");
}

TEST_F(StoreLocal, ClusterRewritesIntoNarrowBuckets) {
  std::string src = dir_ + "/src", dst = dir_ + "/dst";
  // Four files whose ids interleave: every file spans the whole range.
  ASSERT_TRUE(base::MakeDirs(src, 0755).ok());
  std::vector<std::string> stmts;
  // File i holds the ids 4k + i for k from 0 to 249, so f0 runs from 0 to 996 and f3 from 3 to
  // 999. No filter on id can rule out a file by its range.
  for (int i = 0; i < 4; i++)
    stmts.push_back(fmt::format("COPY (SELECT range * 4 + {} AS id, 'x' AS \"we\"\"ird\" FROM range(250)) TO '{}/f{}.parquet' "
                                "(FORMAT parquet);",
                                i, src, i));
  Duck(stmts);
  auto m = Analyzed(src, "s");
  std::vector<std::string> files;
  for (const auto& mem : m.Members) files.push_back(mem.Path);

  // One bucket needs no cut, and four need three. The number of boundaries is one less than the
  // number of buckets.
  auto none = Boundaries(kDuck, src, "s", "id", 1, files, m.Rows);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto bounds = Boundaries(kDuck, src, "s", "id", 4, files, m.Rows);
  ASSERT_TRUE(bounds.ok()) << bounds.status().message();
  EXPECT_EQ(bounds->size(), 3u);
  // A column of one value collapses to one boundary.
  auto flat = Boundaries(kDuck, src, "s", "we\"ird", 4, files, m.Rows);
  ASSERT_TRUE(flat.ok()) << flat.status().message();
  // All three cut points fall on the same value. Repeats are removed, as they would only produce
  // empty buckets. The odd column name also checks the quoting in this query.
  EXPECT_THAT(*flat, ElementsAre("x"));
  EXPECT_THAT(Boundaries(kDuck, src, "s", "nope", 4, files, m.Rows).status().message(),
              HasSubstr("choosing boundaries on nope: "));

  ASSERT_TRUE(base::MakeDirs(dst, 0755).ok());
  auto run = RunCluster(kDuck, ClusterOpts{src, dst, "s", "id", 4}, files, *bounds);
  ASSERT_TRUE(run.ok()) << run.status().message();
  auto out = Analyzed(dst, "s");
  // The rewrite must neither lose nor repeat rows: 4 × 250 = 1000.
  EXPECT_EQ(out.Rows, 1000);
  // Takes the prune reports of the source and of the rewritten store, so the verdict compares the
  // ranges measured on both sides.
  ClusterResult r{*bounds, m.Rows, out.Rows, PruneReport(m.Stats, m.StrStats), PruneReport(out.Stats, out.StrStats),
                  static_cast<int64_t>(m.Members.size()), static_cast<int64_t>(out.Members.size())};
  EXPECT_EQ(r.DstN, 4);
  // Text buckets: "1000" sorts before "250", so ranges interleave, yet each file is narrower.
  EXPECT_THAT(r.Verdict("id"), HasSubstr("id: a point query read 100% of files before (4 of 4)"));
  EXPECT_EQ(RunCluster("", ClusterOpts{src, dst, "s", "id", 4}, files, *bounds).status().message(), "clustering needs DuckDB");
}

// ---- Extraction and refresh ---------------------------------------------------------------------

TEST_F(StoreLocal, ExtractAndRefresh) {
  std::string src = dir_ + "/src", dst = dir_ + "/ex";
  MakeStore(src, 3, 10);
  auto m = Analyzed(src, "s");
  std::vector<std::string> files;
  for (const auto& mem : m.Members) files.push_back(mem.Path);
  // Bare lines (keys.CSV is not ".csv"): duplicates count once; one key matches nothing.
  ASSERT_TRUE(base::WriteFile(dir_ + "/keys.CSV", "k000003\nk000025\nk000003\nk999999\n").ok());
  // The name contains an apostrophe because it becomes part of an output path inside SQL text, and
  // the file must still be called it's.parquet.
  ExtractOpts o{src, dst, "it's", "key", dir_ + "/keys.CSV"};
  auto r = RunExtract(kDuck, o, files, true);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->RowsMatched, 2);
  // Four lines hold three different keys. k000003 and k000025 exist among ids 0 to 29, and k999999
  // does not, so two keys match one row each.
  EXPECT_EQ(r->KeysAsked, 3);
  EXPECT_EQ(r->KeysMatched, 2);
  EXPECT_TRUE(base::FileExists(dst + "/it's.parquet"));
  auto unverified = RunExtract(kDuck, o, files, false);
  ASSERT_TRUE(unverified.ok());
  // Without verification the rows are not counted, and -1 says so. Zero would read as an extract
  // that matched nothing.
  EXPECT_EQ(unverified->RowsMatched, -1);

  // A keys file without the column fails at the probe, before anything is written.
  ASSERT_TRUE(base::WriteFile(dir_ + "/k.csv", "other\nk000003\n").ok());
  auto bad = RunExtract(kDuck, ExtractOpts{src, dir_ + "/never", "s", "key", dir_ + "/k.csv"}, files, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.status().message(),
              HasSubstr("reading keys from " + dir_ + "/k.csv: no usable \"key\" column. A .csv needs a header naming it"));
  // The keys are tried first, so a bad keys file does not even leave an empty target directory.
  EXPECT_FALSE(base::FileExists(dir_ + "/never"));
  EXPECT_EQ(RunExtract(kDuck, ExtractOpts{src, dst, "../x", "key", dir_ + "/keys.CSV"}, files, true).status().message(),
            "store name \"../x\" must be one path element");

  // The digest ignores order and repeats.
  ASSERT_TRUE(base::WriteFile(dir_ + "/keys2.txt", "k999999\nk000025\nk000003\n").ok());
  // The first file repeats a key and lists them in another order than the second. Equal digests
  // mean a refresh can tell that the set of keys is the same.
  auto d1 = KeysDigest(kDuck, src, dir_ + "/keys.CSV", "key"), d2 = KeysDigest(kDuck, src, dir_ + "/keys2.txt", "key");
  ASSERT_TRUE(d1.ok() && d2.ok());
  EXPECT_EQ(d1->size(), 32u);
  EXPECT_EQ(*d1, *d2);

  // Refresh plans.
  StoreManifest ex;
  // SourceMembers records the source as it was at the cut, and the plan compares it with a new
  // analysis of the same source.
  ex.SourceMembers = m.Members;
  StoreManifest fresh = m;
  fresh.Members.push_back({src + "/d/new.parquet", 5, 5, 0, ""});
  auto p = PlanRefresh(ex, fresh);
  EXPECT_THAT(p.New, ElementsAre(src + "/d/new.parquet"));
  // New files alone are no reason to refuse, as their rows can simply be appended.
  EXPECT_EQ(p.Refusal(), "");
  fresh.Members[0].Bytes++;  // size changed, rows not
  // Removes the second member, so the plan now has a new, a changed and a missing file at once.
  fresh.Members.erase(fresh.Members.begin() + 1);
  p = PlanRefresh(ex, fresh);
  EXPECT_THAT(p.Changed, ElementsAre(files[0]));
  EXPECT_THAT(p.Missing, ElementsAre(files[1]));
  EXPECT_EQ(p.Refusal(), "1 source file(s) changed since the cut, starting with " + files[0] +
                             ". A refresh only appends rows from NEW files, so rewritten rows would be carried at their old "
                             "values. Re-run the full extract.");
  // The changed files are reported first, so they have to be cleared to reach the message about
  // missing ones.
  p.Changed.clear();
  EXPECT_THAT(p.Refusal(), HasSubstr("1 source file(s) are gone since the cut, starting with " + files[1]));

  // Appending the matching rows of a new file.
  Duck({"COPY (SELECT 77 AS id, 'k000003' AS key, 0.0 AS val) TO '" + src + "/d/f9999.parquet' (FORMAT parquet);"});
  // Only the new file is read, and its matches go into a file of their own beside the extract,
  // which is left untouched.
  auto n = RunRefresh(kDuck, ExtractOpts{src, dst, "s", "key", dir_ + "/keys.CSV"}, {src + "/d/f9999.parquet"},
                      dst + "/s.refresh-1.parquet");
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, 1);
  auto after = AnalyzeStore(kDuck, dst, "s");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Rows, 2 + 1);  // the extract (written twice over the same file) and the refresh
  // The suffix decides how keys are read: a parquet file by its column, anything without a known
  // suffix as bare lines without a header. The column name is an identifier in one place and a
  // string in another, so its apostrophe is doubled in the second only.
  EXPECT_EQ(keysSource("/k.parquet", "a'b"), "SELECT DISTINCT \"a'b\" FROM read_parquet('/k.parquet')");
  EXPECT_EQ(keysSource("/k", "a'b"),
            "SELECT DISTINCT \"a'b\" FROM read_csv('/k', header=false, columns={'a''b': 'VARCHAR'})");
}

// ---- Copy and delete ----------------------------------------------------------------------------

TEST_F(StoreLocal, CopyPlansAndRefusals) {
  StoreManifest m;
  m.Name = "s";
  m.Root = "/data/a/";
  m.Members = {{"/data/a/x/1.parquet", 1, 0, 0, ""}, {"/elsewhere/2.parquet", 1, 0, 0, ""}, {"plain.parquet", 1, 0, 0, ""}};
  // Members under the root keep their relative path. One from elsewhere, or with no directory, is
  // placed directly in the target under its file name. The closing slashes of both roots must not
  // be doubled or lost.
  auto plan = PlanCopy(m, "/out/");
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].To, "/out/x/1.parquet");
  EXPECT_EQ(plan[1].To, "/out/2.parquet");
  EXPECT_EQ(plan[2].To, "/out/plain.parquet");
  EXPECT_EQ(CopyStoreSQL("/a/it's", "/b"), "COPY (SELECT * FROM read_parquet('/a/it''s')) TO '/b' (FORMAT parquet, COMPRESSION zstd)");

  std::string src = dir_ + "/a";
  MakeStore(src, 2, 3);
  auto sm = Analyzed(src, "s");
  // The alias has another spelling but leads to the same directory, so comparing path texts would
  // miss it.
  ASSERT_EQ(::symlink(src.c_str(), (dir_ + "/alias").c_str()), 0);
  // Covers the source itself, a directory below it, a way in through the link, and paths with "."
  // and "..". A copy landing inside its source would add files to the store being read.
  for (std::string d : {src, src + "/sub", dir_ + "/alias/sub", src + "/x/../y", dir_ + "/./a/"}) {
    auto r = RunCopyStore(kDuck, sm, d, nullptr, nullptr);
    EXPECT_THAT(r.Err.message(), HasSubstr("is inside the source")) << d;
  }
  // The refusal comes before any directory is made.
  EXPECT_FALSE(base::FileExists(src + "/sub"));
  EXPECT_EQ(RunCopyStore("", sm, dir_ + "/b", nullptr, nullptr).Err.message(),
            "copying a store needs the DuckDB CLI — install it or set VEXIL_DUCKDB");
  // A common name prefix is beside the source, not inside it.
  auto ok = RunCopyStore(kDuck, sm, src + "b", nullptr, nullptr);
  EXPECT_TRUE(ok.Err.ok()) << ok.Err.message();
  EXPECT_EQ(ok.Result.Files, 2);
  // Two files of three rows, counted again at the target.
  EXPECT_EQ(ok.Result.DstRows, 6);
}

TEST_F(StoreLocal, CopyCancelledAfterThree) {
  std::string src = dir_ + "/a", dst = dir_ + "/b";
  MakeStore(src, 10, 3);
  auto m = Analyzed(src, "s");
  int polls = 0;
  std::vector<std::pair<int64_t, int64_t>> prog;
  auto r = RunCopyStore(
      kDuck, m, dst, [&](int64_t d, int64_t t) { prog.emplace_back(d, t); }, [&] { return ++polls > 4; });
  EXPECT_EQ(r.Err.message(), "cancelled after 3 of 10 file(s) — the copy is partial and re-running it overwrites what landed");
  EXPECT_EQ(r.Result.Files, 3);
  // Progress is reported once for each finished file, as files done and files in all.
  EXPECT_EQ(prog.size(), 3u);
  EXPECT_EQ(prog.back(), std::make_pair(int64_t{3}, int64_t{10}));
  EXPECT_EQ(listParquet(dst).size(), 3u);
  // A partial copy gets no manifest, so it cannot be loaded as if it were the whole store.
  EXPECT_FALSE(base::FileExists(dst + "/_vexil"));

  // Cancelled at the first question, the copy must not leave even an empty target directory.
  auto first = RunCopyStore(kDuck, m, dir_ + "/c", nullptr, [] { return true; });
  EXPECT_EQ(first.Err.message(), "cancelled after 0 of 10 file(s) — nothing was written");
  EXPECT_FALSE(base::FileExists(dir_ + "/c"));

  // Runs into the directory with the three files from before. The total of 30 rows shows that they
  // were overwritten and not added to.
  auto full = RunCopyStore(kDuck, m, dst, nullptr, nullptr);
  ASSERT_TRUE(full.Err.ok()) << full.Err.message();
  EXPECT_EQ(full.Result.SrcRows, 30);
  EXPECT_EQ(full.Result.DstRows, 30);
  auto copy = ReadStoreManifest(dst + "/_vexil/s.manifest.json");
  ASSERT_TRUE(copy.ok());
  // The copy's manifest names the new root, without which its members would be looked for in the
  // source. It carries no derivation, as a plain copy holds the same rows.
  EXPECT_EQ(copy->Root, dst);
  EXPECT_EQ(copy->Derivation, "");
}

TEST_F(StoreLocal, HostileManifestsTouchNothingOutside) {
  std::string root = dir_ + "/s", other = dir_ + "/other";
  MakeStore(root, 2, 3);
  MakeStore(other, 1, 3);
  auto m = Analyzed(root, "s");
  std::string victim = other + "/d/f0000.parquet";
  // The second case starts with the root as text and leaves it through "..". The third would reach
  // a real member, but its path has an empty segment. In the last, root and members agree with
  // each other, so only the place the manifest was read from gives it away.
  struct Case {
    std::string name;
    std::function<void(StoreManifest&)> edit;
    std::string want;
  } cases[] = {
      {"member outside", [&](StoreManifest& x) { x.Members.push_back({victim, 1, 0, 0, ""}); },
       "member " + victim + " of \"s\" is not inside " + root},
      {"dot-dot member", [&](StoreManifest& x) { x.Members.push_back({root + "/../other/d/f0000.parquet", 1, 0, 0, ""}); },
       "is not inside"},
      {"empty segment", [&](StoreManifest& x) { x.Members.push_back({root + "//d/f0000.parquet", 1, 0, 0, ""}); },
       "is not inside"},
      {"other root", [&](StoreManifest& x) {
         x.Root = other;
         x.Members = {{victim, 1, 0, 0, ""}};
       },
       "manifest \"s\" was read under " + root + " but names root " + other},
  };
  for (const auto& c : cases) {
    StoreManifest x = m;
    c.edit(x);
    ASSERT_TRUE(base::WriteFile(root + "/_vexil/s.manifest.json", *EncodeStoreManifest(x)).ok());
    auto read = ReadStoreManifest(root + "/_vexil/s.manifest.json");
    // Reading such a manifest succeeds. The refusal belongs to delete and copy, which have to
    // check before they touch a file.
    ASSERT_TRUE(read.ok());
    auto del = DeleteStore(*read, true);
    EXPECT_THAT(del.Err.message(), HasSubstr(c.want)) << c.name;
    EXPECT_FALSE(del.Report.Removed);
    // The position of the case in the table gives each copy a target of its own.
    auto copy = RunCopyStore(kDuck, *read, dir_ + "/copy-" + std::to_string(&c - cases), nullptr, nullptr);
    EXPECT_THAT(copy.Err.message(), HasSubstr(c.want)) << c.name;
    EXPECT_TRUE(base::FileExists(victim)) << c.name;
    // Both real members survive a refused delete, so the whole list is checked before the first
    // file is removed.
    EXPECT_EQ(listParquet(root).size(), 2u) << c.name;
  }
  EXPECT_FALSE(base::FileExists(dir_ + "/copy-0"));
}

TEST_F(StoreLocal, DeleteLocal) {
  std::string root = dir_ + "/s";
  MakeStore(root, 3, 3, "a/b");
  auto m = Analyzed(root, "s");
  MakeStore(root, 1, 3, "keep");
  // Analysed in its own directory so that it lists just that one file, then moved to the shared
  // root by hand. Both Root and ReadUnder must change, or the manifest would contradict itself.
  auto keep = AnalyzeStore(kDuck, root + "/keep", "k");
  ASSERT_TRUE(keep.ok());
  keep->Root = root;  // a second store's manifest in the same "_vexil"
  keep->ReadUnder = root;
  ASSERT_TRUE(WriteStoreManifest(*keep).ok());
  ASSERT_TRUE(base::WriteFile(root + "/notes.txt", "mine").ok());
  // One member is gone before the delete starts, which must not make it fail.
  ASSERT_EQ(::unlink((root + "/a/b/f0001.parquet").c_str()), 0);

  auto dry = DeleteStore(m, false);
  ASSERT_TRUE(dry.Err.ok());
  EXPECT_FALSE(dry.Report.Removed);
  EXPECT_EQ(dry.Report.How, "filesystem");
  // The count comes from the manifest, so the file that is already missing is included.
  EXPECT_EQ(dry.Report.Files, 3);
  EXPECT_TRUE(base::FileExists(root + "/a/b/f0000.parquet"));

  auto del = DeleteStore(m, true);
  ASSERT_TRUE(del.Err.ok()) << del.Err.message();
  EXPECT_TRUE(del.Report.Removed);
  // Directories emptied by the delete are removed as well. The root stays, since the notes and the
  // second store are still in it.
  EXPECT_FALSE(base::FileExists(root + "/a"));
  EXPECT_FALSE(base::FileExists(root + "/_vexil/s.manifest.json"));
  // The stamp goes together with its manifest, while the other store's manifest in the same
  // "_vexil" is kept.
  EXPECT_FALSE(base::FileExists(root + "/_vexil/s.manifest.json.stamp"));
  EXPECT_TRUE(base::FileExists(root + "/_vexil/k.manifest.json"));
  EXPECT_TRUE(base::FileExists(root + "/notes.txt"));
  EXPECT_TRUE(base::FileExists(root + "/keep/f0000.parquet"));

  // A directory swapped for a link after the analysis: removal does not go through it.
  std::string r2 = dir_ + "/t", outside = dir_ + "/outside";
  MakeStore(r2, 1, 3);
  auto m2 = Analyzed(r2, "t");
  MakeStore(outside, 1, 3);
  // The member's path still reads as lying inside the root, but its directory now leads elsewhere
  // and holds a file of the same name. Checking the path text is not enough here; the removal
  // itself must refuse to pass through a link.
  ASSERT_TRUE(base::RemoveAll(r2 + "/d").ok());
  ASSERT_EQ(::symlink((outside + "/d").c_str(), (r2 + "/d").c_str()), 0);
  auto d2 = DeleteStore(m2, true);
  EXPECT_THAT(d2.Err.message(), HasSubstr("removing " + r2 + "/d/f0000.parquet"));
  EXPECT_TRUE(base::FileExists(outside + "/d/f0000.parquet"));
}

// A recording stand-in for a cloud tool: writes its arguments, one per line, and exits with code.
void FakeTool(const std::string& dir, const std::string& name, int code) {
  ASSERT_TRUE(base::MakeDirs(dir, 0755).ok());
  // Each run overwrites the recorded arguments, so a test sees the latest call. The script also
  // prints a credential from its environment, which gives the masking check at the end something
  // to hide.
  std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + dir + "/" + name +
                       ".args\"\necho \"secret is $AWS_SECRET_ACCESS_KEY\"\nexit " + std::to_string(code) + "\n";
  ASSERT_TRUE(base::WriteFile(dir + "/" + name, script, 0755).ok());
  ::chmod((dir + "/" + name).c_str(), 0755);
}

TEST_F(StoreLocal, DeleteObjectStoresRunsTheirTools) {
  std::string bin = dir_ + "/bin";
  auto args = [&](const std::string& tool) {
    auto t = base::ReadFile(bin + "/" + tool + ".args");
    // An empty text means the tool has not run, which no real call would record.
    return t.ok() ? *t : "";
  };
  StoreManifest m;
  m.Name = "s";
  m.Members = {{"x", 5, 0, 0, ""}};
  // No tools at all: each method names its tool, also for a dry run.
  for (auto [root, tool] : std::vector<std::pair<std::string, std::string>>{
           {"s3://b/p", "aws"}, {"gs://b/p", "gcloud or gsutil"}, {"az://c/p", "az"}}) {
    // The tool is looked up even for a dry run, so the user learns that it is missing before
    // agreeing to delete anything.
    m.Root = root;
    auto r = DeleteStore(m, false);
    EXPECT_EQ(r.Err.message(), "deleting " + root + " needs the " + tool +
                                   " CLI: DuckDB cannot delete objects and vexil holds no credentials of its own");
  }
  FakeTool(bin, "aws", 0);
  // gcloud is left out at first, so the same root has to fall back to gsutil.
  FakeTool(bin, "gsutil", 0);
  FakeTool(bin, "az", 0);
  // The spaces check that the endpoint is trimmed before it is handed on as an argument.
  env_["VEXIL_S3_ENDPOINT"] = " http://127.0.0.1:9 ";
  env_["VEXIL_AZURE_ACCOUNT"] = "fallback";
  m.Root = "s3://b/p/";
  auto r = DeleteStore(m, true);
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_EQ(r.Report.How, "aws cli");
  EXPECT_TRUE(r.Report.Removed);
  EXPECT_EQ(args("aws"), "s3\nrm\ns3://b/p/\n--recursive\n--endpoint-url\nhttp://127.0.0.1:9\n");
  m.Root = "gs://b/p/";
  r = DeleteStore(m, true);
  EXPECT_EQ(r.Report.How, "gcloud/gsutil");
  EXPECT_EQ(args("gsutil"), "-m\nrm\n-r\ngs://b/p\n");
  // Now both Google tools are present, and gcloud must be preferred.
  FakeTool(bin, "gcloud", 0);
  r = DeleteStore(m, true);
  EXPECT_EQ(args("gcloud"), "storage\nrm\n--recursive\ngs://b/p\n");
  struct Az {
    std::string root, want;
  } azs[] = {
      {"abfss://box@acct.dfs.core.windows.net/x/y/", "storage\nblob\ndelete-batch\n--source\nbox\n--pattern\nx/y/*\n--account-name\nacct\n"},
      {"az://acct.blob.core.windows.net/box/x", "storage\nblob\ndelete-batch\n--source\nbox\n--pattern\nx/*\n--account-name\nacct\n"},
      {"az://box", "storage\nblob\ndelete-batch\n--source\nbox\n--pattern\n*\n--account-name\nfallback\n"},
  };
  for (const auto& c : azs) {
    m.Root = c.root;
    r = DeleteStore(m, true);
    ASSERT_TRUE(r.Err.ok()) << r.Err.message();
    EXPECT_EQ(args("az"), c.want) << c.root;
  }
  env_.erase("VEXIL_AZURE_ACCOUNT");
  m.Root = "az://box";
  ASSERT_TRUE(DeleteStore(m, true).Err.ok());
  // With no account to be found, the flag is left out and not passed empty.
  EXPECT_EQ(args("az"), "storage\nblob\ndelete-batch\n--source\nbox\n--pattern\n*\n");
  m.Root = "az://acct.blob.core.windows.net";
  // A host without a container is refused, since there would be nothing to limit the delete to.
  EXPECT_EQ(DeleteStore(m, true).Err.message(), "cannot find the container in \"az://acct.blob.core.windows.net\"");
  // A failing tool: its exit status and its output, with the secret masked.
  env_["AWS_SECRET_ACCESS_KEY"] = "hunter2-very-secret";
  FakeTool(bin, "aws", 3);
  m.Root = "s3://b/p";
  r = DeleteStore(m, true);
  // The tool's output is part of the message, so the credential's value must be replaced before it
  // reaches a log or a screen.
  EXPECT_EQ(r.Err.message(), "aws s3 rm: exit status 3: secret is ***");
  // A tool that fails may have deleted some objects already, and the report must not claim that
  // the store was removed.
  EXPECT_FALSE(r.Report.Removed);
}

}  // namespace
}  // namespace vexil::lake
