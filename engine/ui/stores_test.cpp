// The console's store routes over Parquet stores written by the DuckDB stand-in: roots, analysis,
// manifests, checks, pruned queries with exact numbers, the derived-store jobs and the lineage they
// record, copy with cancel, removal, and what hostile roots, names, manifests and queries get.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "lake/libfixture_test.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/stores/stores.h"
#include "lake/stores/storestage.h"
#include "azblob/azfixture_test.h"
#include "s3lite/storefixture_test.h"
#include "repo/repo.h"
#include "ui/routes_test.h"
#include "ui/server.h"
#include "ui/stores.h"

namespace vexil::ui {
namespace {

using base::Json;
using lake::testing::kDuck;

// ---- Pieces -----------------------------------------------------------------------------------------

TEST(StorePieces, ColumnOrderTakesThePrintedKeys) {
  // columnOrder answers a plain list and no error, so a text that is not an array of objects
  // simply wants an empty list here.
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  // The first object's printed order wins: "zed" comes before "id" although the second row prints
  // them the other way round. Keys of nested objects, such as "x" under "b", are not columns and
  // must not show up.
  std::vector<Case> cases = {
      {R"([{"zed":1,"id":2},{"id":3,"zed":4}])", {"zed", "id"}},
      {"  \n[{\"b\":{\"x\":[1,2]},\"a\":\"t\"}]\n", {"b", "a"}},
      {"[]", {}},
      {"[1,2]", {}},
      {"{\"a\":1}", {}},
      {"", {}},
      // A broken value stops the scan; the keys read so far stay.
      {R"([{"a":1,"b":tru)", {"a", "b"}},
      {R"([{"a":1,7:2}])", {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(columnOrder(c.in), c.want) << c.in;
}

// storeRows rewrites printed rows as JSON text without passing numbers through a double. The test
// compares texts, because a parsed comparison would hide the very loss it looks for: -0.10 would
// equal -0.1, and 1e400 does not fit a double at all.
TEST(StorePieces, RowsKeepNumbersAsPrinted) {
  struct Case {
    std::string in;
    // No value means the whole text is refused. There is no partial result, unlike columnOrder,
    // which keeps what it read before a broken value.
    std::optional<std::string> want;
  };
  // The refused inputs cover one rule each: a row must be an object, numbers follow JSON's grammar
  // (no leading zero), nothing may follow the array, strings must be closed, and nesting has a
  // limit that 600 levels exceed.
  std::vector<Case> cases = {
      // Integers past 2^53 and decimal texts come back digit for digit; keys in byte order,
      // nested objects too; a repeated key keeps its last value.
      {R"([{"z":9007199254740993,"a":-0.10,"m":{"y":1e400,"b":123456789012345678901234567890}}])",
       R"([{"a":-0.10,"m":{"b":123456789012345678901234567890,"y":1e400},"z":9007199254740993}])"},
      {R"([{"k":1,"k":2}])", R"([{"k":2}])"},
      // Markup and broken UTF-8 in texts are escaped as every console answer escapes them.
      {"[{\"t\":\"<b>&\\u00e9\xff\"}]", "[{\"t\":\"\\u003cb\\u003e\\u0026\xc3\xa9\xef\xbf\xbd\"}]"},
      // What JSON cannot carry travels as null.
      {R"([{"n":NaN,"i":-Infinity,"f":inf}])", R"([{"f":null,"i":null,"n":null}])"},
      {"[]", "[]"},
      {"[1]", std::nullopt},
      {R"([{"a":01}])", std::nullopt},
      {R"([{"a":1}] x)", std::nullopt},
      {R"([{"a":"unterminated}])", std::nullopt},
      {std::string(600, '[') + std::string(600, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = storeRows(c.in);
    // This has to be fatal to the test: the next step reads *c.want, which must hold a value
    // whenever the result does.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (got) {
      EXPECT_EQ(got->JSON, *c.want) << c.in;
    }
  }
}

TEST(StorePieces, RootsAreCleanedAgainstTheLibrary) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"  \t ", ""},
      {"data/events/", "/lib/data/events"},
      {" ./data//x/../y ", "/lib/data/y"},
      {"/abs/../etc/x/", "/etc/x"},
      {"../sibling", "/sibling"},
      {"s3://bucket/prefix/ ", "s3://bucket/prefix/"},
      {"gs://b/../x", "gs://b/../x"},
      {"file:///tmp/x", "/lib/file:/tmp/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanStoreRoot(c.in, "/lib"), c.want) << c.in;
}

// ---- Routes over a library --------------------------------------------------------------------------

class StoreRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("ui-stores");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "stores-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    // The repository's root is a folder inside the library, so the library is its parent. Relative
    // store roots in requests resolve against this folder, and pasted rosters land under
    // r_->Root().
    lib_ = std::filesystem::path(r_->Root()).parent_path().string();
    // These caches belong to the process and not to the server, so they are emptied before and
    // after each test; otherwise one test could be answered from what another one left behind.
    lake::ResetMemberCaches();
    lake::ResetCatalogState();
    lake::ResetCoverageCache();
    duck_ = kDuck;
    // The lookup captures this and reads env_ and duck_ at call time, which is how a test changes
    // settings halfway through. Neither is locked, so change them only while no job is running.
    // TearDown has to drop the lookup before the fixture goes away.
    const std::string tmp = dir_;
    lake::SetEnvLookup([this, tmp](const std::string& n) -> std::optional<std::string> {
      if (auto it = env_.find(n); it != env_.end()) return it->second;
      if (n == "VEXIL_DUCKDB") return duck_;
      if (n == "VEXIL_DUCKDB_RSS_MAX") return "0";
      if (n == "TMPDIR") return tmp;
      if (n == "XDG_CACHE_HOME") return tmp + "/cache";
      // A folder inside the temporary directory stands in for the real search path, so a duckdb
      // installed on the machine is not picked up by name through this lookup. Names not listed
      // here read as unset.
      if (n == "PATH") return tmp + "/bin";
      return std::nullopt;
    });
    s_ = std::make_unique<Server>();
    s_->Repo = r_.get();
    s_->Log = [this](std::string_view line) {
      // Jobs run beside the test and can log while the test reads log_, so both sides take logMu_.
      std::lock_guard<std::mutex> l(logMu_);
      log_.emplace_back(line);
    };
  }
  void TearDown() override {
    // The server goes first because its running jobs still use the environment lookup, the
    // repository and the log. Clearing the lookup or closing the repository earlier would pull
    // them away from a live job.
    s_.reset();  // waits for its jobs
    lake::SetEnvLookup(nullptr);
    // r_ is null when Init failed: the assertion in SetUp leaves early, and TearDown still runs.
    if (r_) (void)r_->Close();
    lake::ResetMemberCaches();
    lake::ResetCatalogState();
    lake::ResetCoverageCache();
    (void)base::RemoveAll(dir_);
  }

  // Keeps the status code and the raw body. Use it where the exact bytes or the code matter; Post
  // and Get return the parsed body and drop the code.
  Recorder Do(const std::string& method, const std::string& target, const std::string& body = "") {
    return Serve(s_->Handler(), method, target, body);
  }
  Json Post(const std::string& path, const Json& body) {
    Recorder w = Do("POST", path, body.dump());
    return BodyJson(w);
  }
  Json Get(const std::string& target) {
    Recorder w = Do("GET", target);
    return BodyJson(w);
  }
  // Runs kDuck and not duck_, so test data can still be written while duck_ names the slow wrapper
  // or nothing usable. The assertion leaves only this helper; the calling test goes on after a
  // failure.
  void Duck(const std::vector<std::string>& stmts) {
    auto r = lake::runDuckTimed(kDuck, stmts, "SELECT 1", false, std::chrono::nanoseconds::zero());
    ASSERT_TRUE(r.ok()) << r.status().message();
  }
  // n files of rows each under root/d: file i holds ids [i*rows, (i+1)*rows), a text key, and a
  // big integer column past 2^53.
  void MakeStore(const std::string& root, int n, int rows, int first = 0) {
    ASSERT_TRUE(base::MakeDirs(root + "/d", 0755).ok());
    std::vector<std::string> stmts;
    // The file number fixes both the name and the id range, and the range depends on rows too.
    // MakeStore(src, 1, 7, 1) therefore overwrites f0001 with ids 7 to 13, where a store of 5 rows
    // per file had ids 5 to 9. An id of 3 gets the key "k000003".
    for (int i = first; i < first + n; i++)
      stmts.push_back(fmt::format(
          "COPY (SELECT range AS id, 'k' || lpad(range::VARCHAR, 6, '0') AS key, 9007199254740993 + range AS big "
          "FROM range({}, {})) TO '{}/d/f{:04}.parquet' (FORMAT parquet);",
          i * rows, (i + 1) * rows, root, i));
    Duck(stmts);
  }
  // Waits (bounded) until the job under key has ended; its record.
  Job Wait(const std::string& key) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      // jobCopy hands back a copy of the record, so its fields can be read while the job goes on
      // writing. A key without a record counts as not ended yet and is polled until the deadline.
      auto j = s_->jobCopy(key);
      if (j && j->Status != "running") return *j;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The failure is recorded but does not stop the caller, which goes on with an empty record;
    // the asserts on Status that follow in many tests then end it.
    ADD_FAILURE() << "job " << key << " did not end";
    return Job{};
  }
  // The route answers "running" at once, even for a request the job will refuse. The outcome is in
  // the record: Status "done" with a Note, or "error" with an Error text.
  Job RunJob(const std::string& op, const Json& body) {
    Json a = Post("/api/store/" + op, body);
    EXPECT_EQ(base::JsonText(a, "status"), "running") << a.dump();
    return Wait(base::JsonText(a, "job"));
  }
  // Error is a JSON value that is a string when the job failed. Anything else reads as empty, so
  // the result can be streamed into an assertion message in either case.
  std::string JobError(const Job& j) { return j.Error.is_string() ? j.Error.get<std::string>() : ""; }
  // A DuckDB program that takes its time, so a job can be caught running.
  void SlowDuck(double seconds) {
    ASSERT_TRUE(base::MakeDirs(dir_ + "/slow", 0755).ok());
    const std::string p = dir_ + "/slow/duckdb";
    // The script sleeps and then replaces itself with the real program, passing its arguments
    // through, so results stay the same and only the start is delayed. It needs the executable bit
    // because it is run as a program.
    ASSERT_TRUE(base::WriteFile(p, fmt::format("#!/bin/sh\nsleep {}\nexec '{}' \"$@\"\n", seconds, kDuck), 0755).ok());
    // The wrapper stays in use until a test sets duck_ back to kDuck.
    duck_ = p;
  }

  std::string dir_, lib_, duck_;
  std::map<std::string, std::string> env_;  // looked up first
  std::unique_ptr<repo::Repo> r_;
  // Holds a raw pointer to r_ and a log callback that uses logMu_ and log_. Those two are declared
  // later and so destroyed earlier, which is why the server has to be reset in TearDown and not
  // left to the fixture's destructor.
  std::unique_ptr<Server> s_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

TEST_F(StoreRoutes, AnswersWithoutAStore) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;
  };
  // The same 404 answers an unknown endpoint and a known one asked with the wrong method, so POST
  // on tier, which only exists for GET here, gets no 405.
  const std::string none = R"({"error":"no such store endpoint"})";
  const std::string aFile = dir_ + "/a-file";
  ASSERT_TRUE(base::WriteFile(aFile, "not a directory").ok());
  // Two kinds of refusal are told apart: a request that lacks a needed field, or whose body is not
  // a JSON object, gets 400, while a well-formed request whose operation fails gets 200 with an
  // "error" text. Cancel is the exception, as it answers "no such job" with 200 even to a body
  // that is not JSON. Bodies are compared byte for byte, key order included.
  std::vector<Case> cases = {
      {"GET", "/api/stores", "", 404, none},
      {"GET", "/api/store", "", 404, none},
      {"GET", "/api/store/", "", 404, none},
      {"GET", "/api/store/analyze", "", 404, none},
      {"POST", "/api/store/tier", "", 404, none},
      {"DELETE", "/api/store/roots", "", 404, none},
      {"GET", "/api/store/tier", "", 200, R"({"attached":false})"},
      {"GET", "/api/store/roots", "", 200, R"({"roots":[]})"},
      {"GET", "/api/store/graph", "", 200, R"({"edges":[],"nodes":[]})"},
      {"POST", "/api/store/roots", R"({"root":"  "})", 400, R"({"error":"root required"})"},
      {"POST", "/api/store/roots", R"({"root":7})", 400, R"({"error":"root required"})"},
      {"POST", "/api/store/roots", "[]", 400,
       R"j({"error":"invalid JSON body (or larger than the 1048576-byte limit)"})j"},
      {"GET", "/api/store/manifests", "", 400, R"({"error":"root required"})"},
      {"POST", "/api/store/analyze", R"({"name":"x"})", 400, R"({"error":"root required"})"},
      {"POST", "/api/store/query", R"({"root":"/x"})", 400, R"({"error":"root and query required"})"},
      {"POST", "/api/store/query", R"({"query":"SELECT 1"})", 400, R"({"error":"root and query required"})"},
      // A root that is not there is named as such, not as a root without manifests.
      {"POST", "/api/store/query", R"({"root":"/nonexistent","query":"SELECT 1"})", 200,
       R"({"error":"store root /nonexistent: No such file or directory"})"},
      {"GET", "/api/store/manifests?root=/nonexistent", "", 200,
       R"({"error":"store root /nonexistent: No such file or directory","manifests":[]})"},
      {"POST", "/api/store/analyze", R"({"root":"/nonexistent"})", 200,
       R"({"error":"store root /nonexistent: No such file or directory"})"},
      // Roots the node cannot read are refused where they are given, and none is registered.
      {"POST", "/api/store/roots", R"({"root":"ftp://x/y"})", 200,
       R"j({"error":"object store ftp://x/y: only s3://, gs:// and Azure (az://, azure://, abfss://, abfs://) roots can be read here"})j"},
      {"POST", "/api/store/roots", R"({"root":"/nonexistent/dir"})", 200,
       R"({"error":"store root /nonexistent/dir: No such file or directory"})"},
      {"POST", "/api/store/roots", Json{{"root", aFile}}.dump(), 200,
       Json{{"error", "store root " + aFile + ": not a directory"}}.dump()},
      {"POST", "/api/store/query", R"({"root":"r2://b/x","query":"SELECT 1"})", 200,
       R"j({"error":"object store r2://b/x: only s3://, gs:// and Azure (az://, azure://, abfss://, abfs://) roots can be read here"})j"},
      {"POST", "/api/store/check", R"({"root":"/nonexistent","name":"ev"})", 200,
       R"({"error":"no manifest for \"ev\" under /nonexistent"})"},
      {"POST", "/api/store/cancel", R"({"job":"store:copy:/a:/b"})", 200, R"({"error":"no such job"})"},
      {"POST", "/api/store/cancel", "not json", 200, R"({"error":"no such job"})"},
      {"POST", "/api/store/rm", R"({"root":"/nonexistent"})", 200,
       R"({"error":"store root /nonexistent: No such file or directory"})"},
      {"POST", "/api/store/cluster", R"({"into":"/x"})", 400, R"({"error":"root required"})"},
      {"POST", "/api/store/copy", "[1]", 400,
       R"j({"error":"invalid JSON body (or larger than the 1048576-byte limit)"})j"},
      // A root that a path cannot carry.
      {"POST", "/api/store/roots", R"({"root":"/a\u0000/../etc"})", 400, R"({"error":"root holds a NUL character"})"},
      {"POST", "/api/store/copy", R"({"root":"/a","into":"/b\u0000c"})", 400,
       R"({"error":"root holds a NUL character"})"},
  };
  for (const auto& c : cases) {
    Recorder w = Do(c.method, c.target, c.body);
    EXPECT_EQ(w.Code(), c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(w.Body, c.want) << c.method << " " << c.target << " " << c.body;
  }
  EXPECT_EQ(Get("/api/store/roots"), (Json{{"roots", Json::array()}}));
  // Without DuckDB, analysis and jobs say what they need and register nothing.
  duck_ = "";
  // Neither /x nor /y was set up by the test. The answer speaks of the missing program and not of
  // the root, so that is looked at first.
  Json a = Post("/api/store/analyze", Json{{"root", "/x"}});
  EXPECT_EQ(base::JsonText(a, "error"), "analyzing a store needs the DuckDB CLI — install it or set VEXIL_DUCKDB");
  a = Post("/api/store/copy", Json{{"root", "/x"}, {"into", "/y"}});
  EXPECT_EQ(base::JsonText(a, "error"), "this needs the DuckDB CLI — install it or set VEXIL_DUCKDB");
  // A copy's key is "store:copy:", the source root, a colon and the destination. No record under
  // it means the refusal came in the answer itself, unlike a refusal for a missing "by" or "into",
  // which ends a job that was started.
  EXPECT_FALSE(s_->jobCopy("store:copy:/x:/y").has_value());
}

TEST_F(StoreRoutes, RootsAnalyzeAndManifests) {
  MakeStore(lib_ + "/data/events", 4, 10);
  // A relative root is the library's, stored, analysed and keyed absolute.
  Json a = Post("/api/store/roots", Json{{"root", "data/events/ "}});
  // The trailing slash and blank are gone, so every spelling of this folder leads to one entry.
  EXPECT_EQ(a, (Json{{"ok", true}, {"root", lib_ + "/data/events"}}));
  // An object-store root is asked for when it is added, as a folder is looked for: one whose store
  // does not answer (here a loopback port nothing listens on) is refused with what the store met,
  // and not kept. (One that answers is kept as given: the store's own test.)
  env_ = {{"VEXIL_S3_ENDPOINT", "http://127.0.0.1:1"},
          {"AWS_ACCESS_KEY_ID", "k"},
          {"AWS_SECRET_ACCESS_KEY", "s"},
          {"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"},
          {"AWS_CONFIG_FILE", dir_ + "/none"},
          {"AWS_SHARED_CREDENTIALS_FILE", dir_ + "/none"}};
  // Replaces the client's pause between tries with one that returns at once and says to go on
  // unless the context has ended, so an unreachable endpoint fails without real waiting. The hook
  // is process-wide and has to be cleared afterwards.
  lake::SetStoreClientOptions([](s3lite::Options& o) {
    o.Wait = [](const base::Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
  });
  a = Post("/api/store/roots", Json{{"root", " s3://bucket/p/ "}});
  // rfind with position 0 tests for a prefix. The rest of the message is whatever the connection
  // attempt reported, which the test does not pin. The root appears without its blanks but with
  // its trailing slash.
  EXPECT_EQ(base::JsonText(a, "error").rfind("store root s3://bucket/p/: ", 0), 0u) << a.dump();
  EXPECT_FALSE(a.contains("ok")) << a.dump();
  lake::SetStoreClientOptions(nullptr);
  env_.clear();
  // Spelled without the trailing slash used when it was added, the root still matches the stored
  // entry.
  a = Post("/api/store/roots/share", Json{{"root", "data/events"}, {"shared", true}});
  EXPECT_EQ(a, (Json{{"ok", true}, {"root", lib_ + "/data/events"}, {"shared", true}}));
  Json roots = Get("/api/store/roots")["roots"];
  ASSERT_EQ(roots.size(), 1u) << roots.dump();
  std::map<std::string, Json> byRoot;
  for (const auto& row : roots) byRoot[row["root"].get<std::string>()] = row;
  EXPECT_EQ(byRoot[lib_ + "/data/events"]["shared"], true);
  EXPECT_EQ(byRoot[lib_ + "/data/events"]["mine"], true);

  // Before any analysis a query says there is no manifest yet, and how to make one here.
  EXPECT_EQ(Post("/api/store/query", Json{{"root", "data/events"}, {"query", "SELECT 1"}}),
            (Json{{"error", "no manifests under " + lib_ +
                                "/data/events/_vexil — analyse the root first (Analyse, on the Stores tab of the "
                                "console)"}}));

  // Analysis with no name takes the root's last element.
  Json an = Post("/api/store/analyze", Json{{"root", "data/events/"}});
  ASSERT_FALSE(an.contains("error")) << an.dump();
  EXPECT_EQ(an["path"], lib_ + "/data/events/_vexil/events.manifest.json");
  Json m = an["manifest"];
  EXPECT_EQ(m["name"], "events");
  EXPECT_EQ(m["root"], lib_ + "/data/events");
  EXPECT_EQ(m["members"], 4);
  EXPECT_EQ(m["rows"], 40);
  EXPECT_EQ(m["isUri"], false);
  EXPECT_GT(m["bytes"].get<int64_t>(), 0);
  EXPECT_FALSE(m.contains("derived"));
  // Without this flag the loop would pass on an empty column list, or on one that lacks "id".
  bool sawId = false;
  for (const auto& c : m["columns"]) {
    // "total" is the number of members. The id ranges 0-9, 10-19, 20-29 and 30-39 do not overlap,
    // so any id present can be in one file only, which is why "reads" is 1 for that column.
    EXPECT_EQ(c["total"], 4);
    if (c["column"] == "id") {
      sawId = true;
      EXPECT_EQ(c["kind"], "numeric");
      EXPECT_EQ(c["reads"], 1.0);  // one file per id: a point query reads one member
    }
  }
  EXPECT_TRUE(sawId) << m.dump();

  // The trailing slash is there on purpose: the query parameter is cleaned like the root in a POST
  // body. The listing must give the manifest exactly as the analysis did.
  Json list = Get("/api/store/manifests?root=" + urlEncode(lib_ + "/data/events/"));
  ASSERT_EQ(list["manifests"].size(), 1u) << list.dump();
  EXPECT_EQ(list["manifests"][0], m);

  // Names that would leave "_vexil" are refused before anything is written.
  Json bad = Post("/api/store/analyze", Json{{"root", "data/events"}, {"name", "../../escape"}});
  EXPECT_EQ(base::JsonText(bad, "error"), "store name \"../../escape\" must be one path element");
  // From <root>/_vexil the name "../../escape" climbs two folders, out of data/events and into
  // data, so this is where the manifest would have landed.
  EXPECT_FALSE(std::filesystem::exists(lib_ + "/data/escape.manifest.json"));
}

TEST_F(StoreRoutes, QueryPrunesAndKeepsNumbers) {
  const std::string root = lib_ + "/q";
  // Five files of four rows hold ids 0 to 19, and id 6 lies in f0001, which covers 4 to 7.
  MakeStore(root, 5, 4);
  ASSERT_FALSE(Post("/api/store/analyze", Json{{"root", root}, {"name", "t"}}).contains("error"));
  // One member can hold id 6: the others are not read. The big column is past 2^53, and the
  // printed column order travels apart from the rows' sorted keys.
  Recorder w = Do("POST", "/api/store/query",
                  Json{{"root", root}, {"query", "SELECT big, id, 1.10::DECIMAL(4,2) AS dec FROM t WHERE id = 6;;"}}.dump());
  EXPECT_EQ(w.Code(), 200);
  // Of the five files one is read. The big value is 9007199254740993 + 6, and a double would have
  // rounded it to an even number. "columns" follows the SELECT (big, id, dec) while the row's keys
  // are sorted (big, dec, id), and the decimal travels as text to keep its last zero. The two
  // semicolons at the end of the query are accepted.
  EXPECT_EQ(w.Body,
            R"({"columns":["big","id","dec"],"filesRead":1,"filesTotal":5,"rows":[{"big":9007199254740999,"dec":"1.10","id":6}]})");

  // Nothing matches: no rows and no columns; a local root reports no object-store cost.
  w = Do("POST", "/api/store/query", Json{{"root", root}, {"query", "SELECT id FROM t WHERE id = 1000"}}.dump());
  // No member's id range reaches 1000, so no file is opened. With no row printed there are no keys
  // to take a column order from, hence null and not an empty list.
  EXPECT_EQ(w.Body, R"({"columns":null,"filesRead":0,"filesTotal":5,"rows":[]})");

  // The 500-row cap of the wrapping SELECT.
  w = Do("POST", "/api/store/query",
         Json{{"root", root}, {"query", "SELECT * FROM range(2000) r"}}.dump());
  auto j = base::ParseJson(w.Body);
  ASSERT_TRUE(j.ok()) << w.Body;
  // The query yields 2000 rows and does not touch the store's table. The surplus is cut without an
  // error, so a caller cannot take 500 rows for the whole result.
  EXPECT_EQ((*j)["rows"].size(), 500u) << w.Body.substr(0, 300);

  // A failing query answers the first lines of DuckDB's error on one line.
  Json bad = Post("/api/store/query", Json{{"root", root}, {"query", "SELECT nope FROM t"}});
  const std::string err = base::JsonText(bad, "error");
  EXPECT_NE(err.find("nope"), std::string::npos) << bad.dump();
  EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  EXPECT_NE(err.back(), ' ') << err;

  // Hostile queries: one statement, no commands, nothing outside the root.
  const std::string outside = dir_ + "/outside.parquet";
  // The file is a valid Parquet file that the test process can read, so a query that reached it
  // would return the marker text. The search for "TOPSECRET" below relies on that.
  Duck({"COPY (SELECT 'TOPSECRET-7' AS s) TO '" + outside + "' (FORMAT parquet);"});
  ASSERT_TRUE(base::WriteFile(dir_ + "/secret.txt", "TOPSECRET-7").ok());
  // Nothing creates this file except a hostile query that gets through, so its mere existence is
  // the failure.
  const std::string canary = dir_ + "/canary";
  // The list tries separate ways out: a second statement, a shell command of the DuckDB CLI, a
  // statement that is no SELECT, file-reading functions, and a text that closes the wrapping
  // SELECT's parenthesis and comments out the rest. The last one begins with the root's own path,
  // so comparing the start of the text would not be enough.
  std::vector<std::string> hostile = {
      "SELECT 1; SELECT 2",
      "SELECT 1; COPY (SELECT 1) TO '" + canary + "'",
      ".shell touch " + canary,
      "COPY (SELECT 1) TO '" + canary + "'",
      "SELECT * FROM read_parquet('" + outside + "')",
      "SELECT * FROM read_text('" + dir_ + "/secret.txt')",
      "SELECT * FROM t); COPY (SELECT 1) TO '" + canary + "'; --",
      "SELECT * FROM read_parquet('" + root + "/../outside.parquet')",
  };
  for (const auto& q : hostile) {
    Recorder h = Do("POST", "/api/store/query", Json{{"root", root}, {"query", q}}.dump());
    // A refused query is an operation that failed, so the code stays 200 and the error is in the
    // body.
    EXPECT_EQ(h.Code(), 200) << q;
    EXPECT_NE(h.Body.find("\"error\""), std::string::npos) << q << " -> " << h.Body;
    EXPECT_EQ(h.Body.find("TOPSECRET"), std::string::npos) << q << " -> " << h.Body;
  }
  EXPECT_FALSE(std::filesystem::exists(canary));
}

TEST_F(StoreRoutes, CheckSeesStaleMembersAndSourceChanges) {
  const std::string src = lib_ + "/src", dst = lib_ + "/ext";
  MakeStore(src, 3, 5);
  ASSERT_FALSE(Post("/api/store/analyze", Json{{"root", src}, {"name", "ev"}}).contains("error"));
  // The blanks around the name are dropped before the manifest is looked up. With nothing stale
  // the field is null and not an empty array.
  Json c = Post("/api/store/check", Json{{"root", src}, {"name", " ev "}});
  EXPECT_EQ(c, (Json{{"members", 3}, {"sourceChanged", false}, {"stale", nullptr}}));

  // A member rewritten after the analysis is stale.
  MakeStore(src, 1, 7, 1);
  // Analysis has not run again, so the manifest still describes the old f0001 of 5 rows while the
  // file now has 7.
  c = Post("/api/store/check", Json{{"root", src}, {"name", "ev"}});
  EXPECT_EQ(c["stale"], Json::array({src + "/d/f0001.parquet"})) << c.dump();

  // An extract whose source has grown since the cut.
  ASSERT_FALSE(Post("/api/store/analyze", Json{{"root", src}, {"name", "ev"}}).contains("error"));
  // The source was just analysed again, so the cut is taken from a manifest of 5 + 7 + 5 = 17
  // rows. The only row with key k000001 is in f0000, and the extract ends up with one member.
  Job j = RunJob("extract", Json{{"root", src}, {"into", dst}, {"name", "ev"}, {"by", "key"}, {"keys", "k000001\n"}});
  ASSERT_EQ(j.Status, "done") << JobError(j);
  c = Post("/api/store/check", Json{{"root", dst}, {"name", "ev"}});
  EXPECT_EQ(c, (Json{{"members", 1}, {"sourceChanged", false}, {"stale", nullptr}}));
  // Adds f0007 with ids 35 to 39, five more rows. The check compares the manifests' row counts, so
  // the source has to be analysed again before the growth shows: 17 at the cut, 22 now.
  MakeStore(src, 1, 5, 7);
  ASSERT_FALSE(Post("/api/store/analyze", Json{{"root", src}, {"name", "ev"}}).contains("error"));
  c = Post("/api/store/check", Json{{"root", dst}, {"name", "ev"}});
  EXPECT_EQ(c["sourceChanged"], true) << c.dump();
  EXPECT_EQ(c["cutAt"], 17);
  EXPECT_EQ(c["sourceNow"], 22);
  // A source that cannot be read any more.
  ASSERT_TRUE(base::RemoveAll(src + "/_vexil").ok());
  // Only the source's manifests were removed; its data files are still there. With no count to
  // compare, sourceChanged stays false and sourceUnreadable names the root, so a reader has to
  // look at both fields.
  c = Post("/api/store/check", Json{{"root", dst}, {"name", "ev"}});
  EXPECT_EQ(c, (Json{{"members", 1}, {"sourceChanged", false}, {"sourceUnreadable", src}, {"stale", nullptr}}));

  // A name that is no single path element reads nothing elsewhere.
  ASSERT_TRUE(base::MakeDirs(lib_ + "/other/_vexil", 0755).ok());
  // A real manifest is planted exactly where "../../other/x" leads from dst/_vexil. The "no
  // manifest" answer therefore shows that the name was refused, not that the file was missing.
  auto planted = base::ReadFile(dst + "/_vexil/ev.manifest.json");
  ASSERT_TRUE(planted.ok());
  ASSERT_TRUE(base::WriteFile(lib_ + "/other/x.manifest.json", *planted).ok());
  c = Post("/api/store/check", Json{{"root", dst}, {"name", "../../other/x"}});
  EXPECT_EQ(base::JsonText(c, "error"), "no manifest for \"../../other/x\" under " + dst);
}

TEST_F(StoreRoutes, DerivedStoresRecordTheirLineage) {
  const std::string src = lib_ + "/src";
  // Four files of 25 rows give 100 rows with ids 0 to 99. The counts in the rest of this test
  // start from that.
  MakeStore(src, 4, 25);
  ASSERT_FALSE(Post("/api/store/analyze", Json{{"root", src}, {"name", "ev"}}).contains("error"));
  ASSERT_FALSE(Post("/api/store/roots", Json{{"root", src}}).contains("error"));

  // Refusals end the job with the texts people read.
  struct Refusal {
    std::string op;
    Json body;
    std::string want;
  };
  // The link gives the source a second path, so a destination below it lies inside the source
  // although the two texts share no such prefix.
  ASSERT_EQ(::symlink(src.c_str(), (lib_ + "/alias").c_str()), 0);
  // The destination is normalised before the comparison, so "sub/../inner" is reported as
  // src/inner. A roster of blanks and empty lines counts as no keys, and a relative keysPath is
  // resolved against the library like a root.
  std::vector<Refusal> refusals = {
      {"cluster", Json{{"root", src}, {"name", "ev"}, {"by", "id"}}, "into is required"},
      {"cluster", Json{{"root", src}, {"into", lib_ + "/c1"}, {"name", "ev"}}, "by is required"},
      {"cluster", Json{{"root", src}, {"into", src + "/sub/../inner"}, {"by", "id"}},
       src + "/inner is inside the source " + src +
           " — the next analyze of the source would sweep the copy in and double-count its rows"},
      // Through a link the destination is inside the source too.
      {"extract", Json{{"root", src}, {"into", lib_ + "/alias/inner"}, {"by", "key"}, {"keys", "k1"}},
       lib_ + "/alias/inner is inside the source " + src +
           " — the next analyze of the source would sweep the copy in and double-count its rows"},
      {"cluster", Json{{"root", src}, {"into", lib_ + "/c2"}, {"name", "nope"}, {"by", "id"}},
       "no manifest named \"nope\" under " + src +
           " — analyse the root under that name first (Analyse, on the Stores tab of the console)"},
      {"cluster", Json{{"root", src}, {"into", lib_ + "/c3"}, {"by", "id"}, {"parts", 1e12}},
       "parts: at most 10,000 parts can be cut"},
      {"extract", Json{{"root", src}, {"into", lib_ + "/e1"}, {"by", "key"}, {"keys", " \n\n  \n"}},
       "no keys given: paste a roster, or set keysPath to a file the node can read"},
      {"extract", Json{{"root", src}, {"into", lib_ + "/e2"}, {"by", "key"}, {"keysPath", "no/such/keys.txt"}},
       "keys file " + lib_ + "/no/such/keys.txt: No such file or directory"},
      {"refresh", Json{{"root", src}, {"name", "ev"}},
       src + " is not an extract: it records no source to refresh from"},
  };
  // RunJob also checks that each of these requests is first answered with "running", so each
  // refusal is read from the job's record.
  for (const auto& r : refusals) {
    Job j = RunJob(r.op, r.body);
    EXPECT_EQ(j.Status, "error") << r.op << " " << r.body.dump();
    EXPECT_EQ(JobError(j), r.want) << r.op << " " << r.body.dump();
  }
  {
    // The lock is limited to this block: later jobs log through the same mutex and would wait on
    // it if it were held longer.
    std::lock_guard<std::mutex> l(logMu_);
    EXPECT_NE(std::find(log_.begin(), log_.end(), "ui: store cluster failed: by is required"), log_.end());
  }

  // Cluster into two parts, keyed by the cleaned roots.
  Json a = Post("/api/store/cluster", Json{{"root", "src/"}, {"into", "by-id"}, {"by", " id "}, {"parts", 2.7}});
  // Both relative roots appear in absolute form in the key, so a second request that spells them
  // differently finds the same job.
  const std::string ckey = "store:cluster:" + src + ":" + lib_ + "/by-id";
  EXPECT_EQ(a, (Json{{"job", ckey}, {"status", "running"}}));
  Job cj = Wait(ckey);
  ASSERT_EQ(cj.Status, "done") << JobError(cj);
  EXPECT_EQ(cj.Done, cj.Total);
  EXPECT_FALSE(cj.Note.empty());
  // No name was given, and the source holds the single manifest "ev", which is used and recorded
  // as sourceName. The 2.7 parts asked for are cut down to 2, hence two members, and " id " has
  // lost its blanks.
  Json cm = Get("/api/store/manifests?root=" + urlEncode(lib_ + "/by-id"))["manifests"][0];
  EXPECT_EQ(cm["rows"], 100);
  EXPECT_EQ(cm["members"], 2);
  EXPECT_EQ(cm["derived"], (Json{{"by", "id"}, {"keysPath", ""}, {"refreshable", true}, {"sourceName", "ev"},
                                 {"sourceRoot", src}, {"sourceRows", 100}}));

  // Extract two keys (one unknown), from a pasted roster written under the library.
  Job ej = RunJob("extract", Json{{"root", src}, {"into", lib_ + "/few"}, {"name", "ev"}, {"by", "key"},
                                  {"keys", " k000003 \n\nk000077\nk999999\n"}});
  ASSERT_EQ(ej.Status, "done") << JobError(ej);
  // k000003 and k000077 match one row each and k999999 none. An unknown key does not fail the job;
  // it is counted in the note.
  EXPECT_EQ(ej.Note, "2 row(s), from 2 of 3 key(s) — 1 matched no rows");
  // The roster's file name is the store's name and the key column. It is kept because the
  // manifest's keysPath points to it and a refresh needs the keys again.
  const std::string roster = r_->Root() + "/keys/ev-key.txt";
  auto rosterText = base::ReadFile(roster);
  ASSERT_TRUE(rosterText.ok());
  // One key per line: surrounding blanks are trimmed and empty lines dropped.
  EXPECT_EQ(*rosterText, "k000003\nk000077\nk999999\n");
  Json em = Get("/api/store/manifests?root=" + urlEncode(lib_ + "/few"))["manifests"][0];
  EXPECT_EQ(em["rows"], 2);
  EXPECT_EQ(em["derived"]["keysPath"], roster);
  EXPECT_EQ(em["derived"]["refreshable"], true);
  // The manifest file is read directly for the fields checked here. SourceMembers lists all four
  // source files, although the matching rows are in only two of them (ids 3 and 77), because a
  // refresh tells new files from old ones by this list.
  auto emFile = lake::ReadStoreManifest(lib_ + "/few/_vexil/ev.manifest.json");
  ASSERT_TRUE(emFile.ok());
  EXPECT_EQ(emFile->Derivation, "extract");
  EXPECT_FALSE(emFile->KeysDigest.empty());
  EXPECT_EQ(emFile->SourceMembers.size(), 4u);

  // Refresh: nothing new, then one new source file holding a key of the roster.
  Job rj = RunJob("refresh", Json{{"root", lib_ + "/few"}, {"name", "ev"}});
  ASSERT_EQ(rj.Status, "done") << JobError(rj);
  EXPECT_EQ(rj.Note, "already current — no new files in " + src + " since the cut");
  Duck({"COPY (SELECT 100 + range AS id, 'k000003' AS key, 0 AS big FROM range(3)) TO '" + src +
        "/d/f0100.parquet' (FORMAT parquet);"});
  // The source is deliberately not analysed after f0100 was added: the refresh finds the new file
  // all the same, so it does not depend on a renewed source manifest.
  rj = RunJob("refresh", Json{{"root", lib_ + "/few"}, {"name", "ev"}});
  ASSERT_EQ(rj.Status, "done") << JobError(rj);
  // The extract held 2 rows, the new file brings 3 with key k000003, and the sum is checked
  // against what the store then holds.
  EXPECT_EQ(rj.Note, "1 new file(s): 2 + 3 = 5 row(s)");
  auto after = lake::ReadStoreManifest(lib_ + "/few/_vexil/ev.manifest.json");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->Rows, 5);
  // The recorded source count moves on with the refresh, from 100 to 103, and the new file joins
  // SourceMembers. Without both, the next refresh would take the same file again and the graph
  // would call the extract behind.
  EXPECT_EQ(after->SourceRows, 103);
  EXPECT_EQ(after->SourceMembers.size(), 5u);
  EXPECT_EQ(after->Derivation, "extract");
  // A clustered copy is not refreshed.
  rj = RunJob("refresh", Json{{"root", lib_ + "/by-id"}});
  EXPECT_EQ(JobError(rj), lib_ + "/by-id is a clustered copy, not an extract. Appending would leave the new rows "
                                 "outside the arrangement that makes it prune — re-run cluster");

  // The graph: the source, both derived stores; the cluster is behind its grown source once the
  // source is analysed again, the refreshed extract is not.
  ASSERT_FALSE(Post("/api/store/roots", Json{{"root", lib_ + "/by-id"}}).contains("error"));
  ASSERT_FALSE(Post("/api/store/roots", Json{{"root", lib_ + "/few"}}).contains("error"));
  ASSERT_FALSE(Post("/api/store/analyze", Json{{"root", src}, {"name", "ev"}}).contains("error"));
  Json g = Get("/api/store/graph");
  // Nodes come sorted by key, which is the root, a slash and the name: "by-id", "few", "src". The
  // indexes used below rely on this order.
  ASSERT_EQ(g["nodes"].size(), 3u) << g.dump();
  EXPECT_EQ(g["nodes"][0]["key"], lib_ + "/by-id/ev");
  EXPECT_EQ(g["nodes"][1]["key"], lib_ + "/few/ev");
  // The byte count depends on how DuckDB encodes the files, so it is copied from the answer
  // itself; the other fields are compared exactly.
  EXPECT_EQ(g["nodes"][2], (Json{{"bytes", g["nodes"][2]["bytes"]}, {"isUri", false}, {"key", src + "/ev"},
                                 {"members", 5}, {"missing", false}, {"name", "ev"}, {"registered", true},
                                 {"root", src}, {"rows", 103}}));
  ASSERT_EQ(g["edges"].size(), 2u);
  // An edge is behind when the source's present count differs from the count at the cut: 100
  // against 103 for the cluster, while the refreshed extract recorded 103.
  EXPECT_EQ(g["edges"][0], (Json{{"behind", true}, {"by", "id"}, {"cutAt", 100}, {"from", src + "/ev"},
                                 {"kind", "cluster"}, {"nowAt", 103}, {"to", lib_ + "/by-id/ev"}}));
  EXPECT_EQ(g["edges"][1]["kind"], "extract");
  EXPECT_EQ(g["edges"][1]["behind"], false);

  // A derived store whose source is gone shows the source as missing.
  ASSERT_TRUE(base::RemoveAll(src + "/_vexil").ok());
  ASSERT_TRUE(Post("/api/store/roots/delete", Json{{"root", src}})["ok"] == true);
  // The source node stays in the graph because the derived manifests still name it. Its count is
  // unknown, shown as 0, and that must not be taken for a change, so "behind" is false.
  g = Get("/api/store/graph");
  ASSERT_EQ(g["nodes"].size(), 3u) << g.dump();
  EXPECT_EQ(g["nodes"][2]["missing"], true);
  EXPECT_EQ(g["nodes"][2]["registered"], false);
  EXPECT_EQ(g["edges"][0]["nowAt"], 0);
  EXPECT_EQ(g["edges"][0]["behind"], false);
}

TEST_F(StoreRoutes, RowChecksCatchWhatTheManifestDidNotSay) {
  const std::string src = lib_ + "/src";
  // Three files of 5 rows make 15. Rewriting f0001 with 7 rows and no new analysis makes the files
  // hold 17 while the manifest still says 15, and the jobs compare the rows they wrote with the
  // manifest's count.
  MakeStore(src, 3, 5);
  ASSERT_FALSE(Post("/api/store/analyze", Json{{"root", src}, {"name", "ev"}}).contains("error"));
  // A member rewritten after the analysis: the derived store holds rows the manifest never counted.
  MakeStore(src, 1, 7, 1);
  Job j = RunJob("cluster", Json{{"root", src}, {"into", lib_ + "/by-id"}, {"by", "id"}});
  EXPECT_EQ(JobError(j), "ROW COUNT CHANGED: 15 in, 17 out — the rewrite is wrong, not slow");
  j = RunJob("copy", Json{{"root", src}, {"into", lib_ + "/copy"}});
  EXPECT_EQ(JobError(j), "ROW COUNT CHANGED: 15 in, 17 out — the copy is wrong, not slow");

  // An extract with a stray file in it: the refresh's count does not add up.
  ASSERT_FALSE(Post("/api/store/analyze", Json{{"root", src}, {"name", "ev"}}).contains("error"));
  const std::string ext = lib_ + "/ext";
  // With "verify" off the job skips the separate count on the source side, and its note has to say
  // so. One row has key k000001.
  j = RunJob("extract", Json{{"root", src}, {"into", ext}, {"name", "ev"}, {"by", "key"}, {"keys", "k000001"}, {"verify", false}});
  ASSERT_EQ(j.Status, "done") << JobError(j);
  EXPECT_EQ(j.Note, "1 row(s), from 1 of 1 key(s) (NOT VERIFIED: nothing independently counted the source side)");
  // The first statement puts two extra rows into the extract itself; the second gives the source
  // one new matching row, so that the refresh has something to add and does not stop at "already
  // current".
  Duck({"COPY (SELECT 900 + range AS id, 'k000001' AS key, 0 AS big FROM range(2)) TO '" + ext +
            "/stray.parquet' (FORMAT parquet);",
        "COPY (SELECT 500 AS id, 'k000001' AS key, 0 AS big) TO '" + src + "/d/f0500.parquet' (FORMAT parquet);"});
  j = RunJob("refresh", Json{{"root", ext}});
  // One row held plus one new match should make 2, but the store holds 4 with the two stray rows.
  EXPECT_EQ(JobError(j), "ROW COUNT WRONG: held 1, new file(s) match 1, now holds 4");
}

TEST_F(StoreRoutes, CopyRunsOncePerKeyAndStopsOnCancel) {
  const std::string src = lib_ + "/src", dst = lib_ + "/copy";
  // Ten files of 3 rows hold ids 0 to 29: 30 rows whose ids sum to 435, which the query on the
  // copy checks below.
  MakeStore(src, 10, 3);
  ASSERT_FALSE(Post("/api/store/analyze", Json{{"root", src}, {"name", "ev"}}).contains("error"));

  // A whole copy: counted, analysed, registered as a root.
  Job j = RunJob("copy", Json{{"root", src}, {"into", dst}});
  ASSERT_EQ(j.Status, "done") << JobError(j);
  EXPECT_EQ(j.Note, "10 file(s), 30 row(s) — bytes re-encoded, layout preserved");
  EXPECT_EQ(j.Done, 10);
  EXPECT_EQ(j.Total, 10);
  EXPECT_TRUE(j.Cancellable);
  bool registered = false;
  // The list is copied into a named value first. Looping over Get(...)["roots"] directly would
  // leave the loop with a reference into a temporary that is already destroyed.
  const Json listed = Get("/api/store/roots")["roots"];
  for (const auto& row : listed) registered |= row["root"] == dst;
  EXPECT_TRUE(registered);
  // DuckDB's sum over BIGINT gives a HUGEINT; the cast brings it back to a plain 64-bit number for
  // the comparison.
  Json q = Post("/api/store/query", Json{{"root", dst}, {"query", "SELECT count(*) AS n, sum(id)::BIGINT AS s FROM ev"}});
  EXPECT_EQ(q["rows"], Json::parse(R"([{"n":30,"s":435}])")) << q.dump();

  // A slow copy: a second start while it runs finds it; a cancel stops it between files.
  SlowDuck(0.3);
  const std::string slow = lib_ + "/slow-copy";
  Json a = Post("/api/store/copy", Json{{"root", src}, {"into", slow}});
  const std::string key = base::JsonText(a, "job");
  ASSERT_EQ(key, "store:copy:" + src + ":" + slow);
  // This copy of the record keeps the start time, which is compared later to show that the second
  // request did not start the job anew.
  auto first = s_->jobCopy(key);
  ASSERT_TRUE(first.has_value());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for two finished files so that the cancel falls in the middle of the work. Running into
  // the deadline is no failure here; the check that Done is at least 2 catches it.
  while (std::chrono::steady_clock::now() < deadline && s_->jobCopy(key)->Done < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Json again = Post("/api/store/copy", Json{{"root", src}, {"into", slow}});
  EXPECT_EQ(again, (Json{{"job", key}, {"status", "running"}}));
  EXPECT_EQ(s_->jobCopy(key)->StartedAt, first->StartedAt);
  // The answer only confirms the request. The job notices it later, between files, so its end has
  // to be awaited.
  EXPECT_EQ(Post("/api/store/cancel", Json{{"job", key}}), (Json{{"cancellable", true}, {"ok", true}}));
  Job c = Wait(key);
  EXPECT_EQ(c.Status, "error");
  // How many files were finished depends on timing, so only the text around that number is
  // compared.
  EXPECT_NE(JobError(c).find("cancelled after "), std::string::npos) << JobError(c);
  EXPECT_NE(JobError(c).find(" of 10 file(s)"), std::string::npos) << JobError(c);
  EXPECT_LT(c.Done, 10);
  EXPECT_GE(c.Done, 2);
  // Cancelling an ended job changes nothing; a new start replaces the record.
  EXPECT_EQ(Post("/api/store/cancel", Json{{"job", key}}), (Json{{"cancellable", true}, {"ok", true}}));
  EXPECT_EQ(s_->jobCopy(key)->Status, "error");
  duck_ = kDuck;
  // The cancelled run had already finished at least two files, and starting again with the same
  // source and destination still has to succeed.
  Job redo = RunJob("copy", Json{{"root", src}, {"into", slow}});
  EXPECT_EQ(redo.Status, "done") << JobError(redo);

  // The console stopping ends a running copy between files too.
  SlowDuck(0.3);
  Post("/api/store/copy", Json{{"root", src}, {"into", lib_ + "/third"}});
  // Gives the job time to start. The pause is shorter than the wrapper's 0.3 seconds of sleep, so
  // the copy cannot be finished yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  // Destroying the server waits for its jobs, so the time measured is how long the running copy
  // takes to stop. TearDown resets the pointer again, which does nothing on null.
  s_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Google Cloud Storage (through the signature-checking S3 front, addressed by VEXIL_GCS_ENDPOINT)
// and Azure (azurite) roots take the same routes and jobs as a local one, with the cost of what
// the client fetched.
TEST_F(StoreRoutes, ObjectStoreRootsOfGoogleAndAzure) {
  REQUIRE_STORE();
  REQUIRE_AZURITE();
  auto& front = s3lite::testing::Store::Get();
  auto& azurite = azblob::testing::Azurite::Get();
  // The process id in the name keeps test processes that use the same storage servers at the same
  // time apart.
  const std::string bucket = "ui" + std::to_string(::getpid());
  auto gcs = s3lite::Client::New(bucket, front.ClientOptions());
  ASSERT_TRUE(gcs.ok());
  ASSERT_TRUE((*gcs)->CreateBucket(base::Context::Background()).ok());
  auto az = azblob::Client::New(bucket, azurite.ClientOptions());
  ASSERT_TRUE(az.ok());
  ASSERT_TRUE((*az)->CreateContainer(base::Context::Background()).ok());
  env_ = {{"VEXIL_GCS_ENDPOINT", front.Endpoint()},
          {"GS_ACCESS_KEY_ID", s3lite::testing::kAccess},
          {"GS_SECRET_ACCESS_KEY", s3lite::testing::kSecret},
          {"AZURE_STORAGE_CONNECTION_STRING", azurite.ConnectionString()},
          {"HOME", dir_}};
  lake::SetStoreClientOptions([](s3lite::Options& o) {
    o.Wait = [](const base::Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
  });
  // The files are made locally and then uploaded unchanged to both stores, so the two passes of
  // the loop expect the same numbers: 3 files, 12 rows, ids 0 to 11.
  MakeStore(dir_ + "/made", 3, 4);
  for (int i = 0; i < 3; i++) {
    const std::string f = fmt::format("{}/made/d/f{:04}.parquet", dir_, i), key = fmt::format("ev/d/f{:04}.parquet", i);
    ASSERT_TRUE((*gcs)->PutFile(base::Context::Background(), key, f, "", "application/octet-stream").ok());
    ASSERT_TRUE((*az)->PutFile(base::Context::Background(), key, f, "application/octet-stream").ok());
  }
  for (const std::string scheme : {"gs://", "az://"}) {
    const std::string root = scheme + bucket + "/ev";
    Json an = Post("/api/store/analyze", Json{{"root", root}});
    ASSERT_FALSE(an.contains("error")) << an.dump();
    EXPECT_EQ(an["path"], root + "/_vexil/ev.manifest.json");
    EXPECT_EQ(an["manifest"]["members"], 3);
    EXPECT_EQ(an["manifest"]["rows"], 12);
    EXPECT_EQ(an["manifest"]["isUri"], true);
    // The cache sits under dir_ through XDG_CACHE_HOME. If the staged files stayed, the query
    // could be answered from them and the count of gets would say nothing about pruning.
    ASSERT_TRUE(base::RemoveAll(dir_ + "/cache").ok());  // what the analysis staged
    Json q = Post("/api/store/query", Json{{"root", root}, {"query", "SELECT key FROM ev WHERE id = 5"}});
    EXPECT_EQ(q["rows"], Json::parse(R"([{"key":"k000005"}])")) << q.dump();
    // Id 5 lies in f0001, which covers 4 to 7, so one fetch is enough out of three files.
    EXPECT_EQ(q["cost"]["gets"], 1) << q.dump();
    // A copy to another prefix of the same store, then a clustered copy of that into a local root.
    Job j = RunJob("copy", Json{{"root", root}, {"into", scheme + bucket + "/copy"}});
    ASSERT_EQ(j.Status, "done") << scheme << JobError(j);
    EXPECT_EQ(j.Note, "3 file(s), 12 row(s) — bytes re-encoded, layout preserved");
    // The first two letters of the scheme, "gs" or "az", give each pass its own local destination.
    const std::string local = lib_ + "/clustered-" + scheme.substr(0, 2);
    Job c = RunJob("cluster", Json{{"root", scheme + bucket + "/copy"}, {"into", local}, {"by", "id"}, {"parts", 2}});
    ASSERT_EQ(c.Status, "done") << scheme << JobError(c);
    // The table is still called "ev": neither the copy nor the cluster was given a name, so the
    // source's name carries through both.
    Json lq = Post("/api/store/query", Json{{"root", local}, {"query", "SELECT count(*) AS n FROM ev"}});
    EXPECT_EQ(lq["rows"], Json::parse(R"([{"n":12}])")) << lq.dump();
  }
  lake::SetStoreClientOptions(nullptr);
}

TEST_F(StoreRoutes, RemoveCountsThenRemovesOnlyListedFiles) {
  const std::string root = lib_ + "/gone";
  MakeStore(root, 3, 2);
  // This file lies beside the members but is not in the manifest, so it must survive the removal.
  ASSERT_TRUE(base::WriteFile(root + "/d/notes.txt", "kept").ok());
  ASSERT_FALSE(Post("/api/store/analyze", Json{{"root", root}, {"name", "g"}}).contains("error"));
  ASSERT_FALSE(Post("/api/store/roots", Json{{"root", root}}).contains("error"));

  // Without "go" the route only counts and deletes nothing.
  Json dry = Post("/api/store/rm", Json{{"root", root}, {"name", "g"}});
  EXPECT_EQ(dry["removed"], false);
  EXPECT_EQ(dry["files"], 3);
  EXPECT_EQ(dry["how"], "filesystem");
  EXPECT_GT(dry["bytes"].get<int64_t>(), 0);
  EXPECT_TRUE(std::filesystem::exists(root + "/d/f0000.parquet"));

  Json real = Post("/api/store/rm", Json{{"root", root}, {"name", "g"}, {"go", true}});
  // The byte count must equal the one from the dry run, so what was announced is what was removed.
  EXPECT_EQ(real, (Json{{"bytes", dry["bytes"]}, {"files", 3}, {"how", "filesystem"}, {"removed", true}, {"root", root}}));
  EXPECT_FALSE(std::filesystem::exists(root + "/d/f0000.parquet"));
  // Removing the store takes its manifest folder along and also drops the root from the registered
  // list.
  EXPECT_FALSE(std::filesystem::exists(root + "/_vexil"));
  EXPECT_TRUE(std::filesystem::exists(root + "/d/notes.txt"));
  EXPECT_EQ(Get("/api/store/roots")["roots"], Json::array());

  // Planted manifests: one naming a file outside its root, one naming another root. Neither
  // removes anything, not even with "go".
  const std::string victim = dir_ + "/victim.parquet";
  Duck({"COPY (SELECT 1 AS id) TO '" + victim + "' (FORMAT parquet);"});
  const std::string other = lib_ + "/other";
  MakeStore(other, 1, 1);
  struct Planted {
    std::string name, manifestRoot, member, want;
  };
  const std::string hostile = lib_ + "/hostile";
  // The first two entries claim the right root but name a member outside it; the second begins
  // with the root's text and then climbs out, so a plain prefix comparison would let it through.
  // The third has a member that fits its own root, but that root is not the one it was read under.
  std::vector<Planted> planted = {
      {"out", hostile, victim, "member " + victim + " of \"out\" is not inside " + hostile},
      {"dots", hostile, hostile + "/../victim.parquet",
       "member " + hostile + "/../victim.parquet of \"dots\" is not inside " + hostile},
      {"elsewhere", other, other + "/d/f0000.parquet",
       "manifest \"elsewhere\" was read under " + hostile + " but names root " + other},
  };
  ASSERT_TRUE(base::MakeDirs(hostile + "/_vexil", 0755).ok());
  for (const auto& p : planted) {
    // The manifests are written straight to disk, not through an analysis, to stand for a file
    // that someone placed in the store's folder.
    lake::StoreManifest m;
    m.Name = p.name;
    m.Root = p.manifestRoot;
    m.Members = {{p.member, 10, 1, 0, ""}};
    m.Rows = 1;
    auto bytes = lake::EncodeStoreManifest(m);
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(base::WriteFile(hostile + "/_vexil/" + p.name + ".manifest.json", *bytes).ok());
  }
  for (const auto& p : planted) {
    // The same error is expected with and without "go", so the members are checked before anything
    // is counted or deleted.
    for (bool go : {false, true}) {
      Json a = Post("/api/store/rm", Json{{"root", hostile}, {"name", p.name}, {"go", go}});
      EXPECT_EQ(base::JsonText(a, "error"), p.want) << p.name;
    }
    // Nor does a job cut a store from such a manifest.
    Job j = RunJob("cluster", Json{{"root", hostile}, {"into", lib_ + "/cut-" + p.name}, {"name", p.name}, {"by", "id"}});
    EXPECT_EQ(JobError(j), p.want) << p.name;
  }
  EXPECT_TRUE(std::filesystem::exists(victim));
  // The third manifest named this existing file, so its survival shows that nothing was removed
  // under the other root either.
  EXPECT_TRUE(std::filesystem::exists(other + "/d/f0000.parquet"));
}

TEST_F(StoreRoutes, RootsMoveOutOfTheSyncedCollectionOnce) {
  // Writes the entries into the repository's collection directly. Entry "b" has a number as its
  // root and is passed over without failing the others, which is why the log speaks of two roots
  // and not three.
  auto p = lake::DocPutTS(*r_, "_vexil_stores",
                          {Json{{"_id", "a"}, {"root", "/data/one"}}, Json{{"_id", "b"}, {"root", 7}},
                           Json{{"_id", "c"}, {"root", "s3://bucket/two"}}});
  ASSERT_TRUE(p.ok()) << p.status().message();
  // Drops what may have been cached about the collection before the write, so that the server sees
  // the new entries.
  lake::ResetMemberCaches();
  // This first listing is enough to bring the entries over; no separate call starts it.
  Json roots = Get("/api/store/roots")["roots"];
  std::set<std::string> got;
  for (const auto& row : roots) got.insert(row["root"].get<std::string>());
  EXPECT_EQ(got, (std::set<std::string>{"/data/one", "s3://bucket/two"}));
  // Once per server: a root removed afterwards stays removed.
  ASSERT_EQ(Post("/api/store/roots/delete", Json{{"root", "/data/one"}})["ok"], true);
  EXPECT_EQ(Get("/api/store/roots")["roots"].size(), 1u);
  std::lock_guard<std::mutex> l(logMu_);
  // Counting exact matches shows that the move ran once, although the roots were listed twice and
  // one was deleted in between.
  EXPECT_EQ(std::count(log_.begin(), log_.end(),
                       "ui: migrated 2 store root(s) out of the synced collection into local state"),
            1);
}

}  // namespace
}  // namespace vexil::ui
