/*
 * Checks how the DuckDB runner reads its settings, builds its input, and ends a child process that
 * fails or runs too long. The DuckSettings tests replace the environment lookup through FakeEnv
 * and compare exact texts and numbers. The DuckRun tests start the program at kDuck, or a path
 * that cannot run, and look at the rows, error texts and elapsed time. The lookup is shared by the
 * whole process, so a FakeEnv has to stay alive for as long as the calls that depend on it.
 */
#include "lake/duck.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "duckexec/duckexec.h"
#include "lake/envfake_test.h"
#include "lake/libfixture_test.h"

namespace vexil::lake {
namespace {

using namespace std::chrono_literals;

using testing::kDuck;

using Vars = std::map<std::string, std::string>;

// Replaces the settings' environment for one test.
class FakeEnv {
 public:
  explicit FakeEnv(std::map<std::string, std::string> vars = {}) : vars_(std::move(vars)) {
    SetEnvLookup(testing::EnvFrom(vars_));
  }
  // Installs nullptr rather than the lookup that was there before, so when one FakeEnv nests
  // inside another, the end of the inner one also ends the outer one's settings.
  ~FakeEnv() { SetEnvLookup(nullptr); }

 private:
  std::map<std::string, std::string> vars_;
};

// Units are powers of 1024 with or without the "i": "1.5g" is 1.5 * 2^30 = 1610612736 and "200MB"
// is 200 * 2^20. Case and outer spaces do not matter, but a bare "B" suffix, a sign, hex and a
// second point are refused.
TEST(DuckSettings, ParseBytes) {
  struct Case {
    std::string in;
    int64_t want;  // -1: refused
  } cases[] = {
      {"1.5g", 1610612736},  {"2 GiB", 2147483648LL}, {"200MB", 200LL << 20}, {"10kib", 10240},
      {"3T", 3LL << 40},     {"512", 512},            {" 7 m ", 7LL << 20},    {"100B", -1},
      {"-1G", -1},           {"", -1},                {"abc", -1},             {"1.5.2G", -1},
      {"0", 0},              {"1TIB", 1LL << 40},     {"0x10", -1},
  };
  for (const auto& c : cases) {
    auto r = parseBytes(c.in);
    // Zero is a valid size, so -1 marks the refused inputs.
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.status().message(), "bad byte size " + std::string("\"") + c.in + "\"") << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// Below 1024 the count is whole bytes; from there on the value has one decimal, as in 1536 / 1024
// = "1.5 KB".
TEST(DuckSettings, HumanBytes) {
  EXPECT_EQ(humanBytes(0), "0 B");
  EXPECT_EQ(humanBytes(1023), "1023 B");
  EXPECT_EQ(humanBytes(1024), "1.0 KB");
  EXPECT_EQ(humanBytes(1536), "1.5 KB");
  EXPECT_EQ(humanBytes(200LL << 20), "200.0 MB");
  EXPECT_EQ(humanBytes(3LL << 30), "3.0 GB");
}

TEST(DuckSettings, StatementsAndLimits) {
  // The rows pin the fallbacks: " 08 " is trimmed but keeps its zero, "0" and "x" give no thread
  // statement, and a timeout of "-3" falls back to 300 while "0" stays 0. A memory text that is
  // not a plain size or percentage, such as "1;DROP", must not reach the SQL.
  struct Case {
    std::map<std::string, std::string> env;
    std::string threads, memory;
    int64_t timeout;
  } cases[] = {
      {{{"VEXIL_DUCKDB_THREADS", " 08 "}, {"VEXIL_DUCKDB_RSS_MAX", "0"}}, "SET threads=08;", "", 300},
      {{{"VEXIL_DUCKDB_THREADS", "0"}, {"VEXIL_DUCKDB_RSS_MAX", "0"}, {"VEXIL_QUERY_TIMEOUT", "0"}}, "", "", 0},
      {{{"VEXIL_DUCKDB_THREADS", "x"}, {"VEXIL_DUCKDB_MEMORY", "1.5 GiB"}, {"VEXIL_QUERY_TIMEOUT", "-3"}},
       "",
       "SET memory_limit='1.5 GiB';",
       300},
      {{{"VEXIL_DUCKDB_MEMORY", "50%"}, {"VEXIL_QUERY_TIMEOUT", " 12 "}}, "", "SET memory_limit='50%';", 12},
      {{{"VEXIL_DUCKDB_MEMORY", "4gbx"}, {"VEXIL_DUCKDB_RSS_MAX", "junk"}}, "", "", 300},
      {{{"VEXIL_DUCKDB_MEMORY", "1;DROP"}, {"VEXIL_DUCKDB_RSS_MAX", "off"}}, "", "", 300},
  };
  for (const auto& c : cases) {
    FakeEnv env(c.env);
    EXPECT_EQ(ThreadCapStmt(), c.threads);
    EXPECT_EQ(MemoryCapStmt(), c.memory);
    EXPECT_EQ(QueryTimeout(), std::chrono::seconds(c.timeout));
  }
  // The default memory statement follows the total memory, divided by the slots.
  int64_t total = memTotalBytes();
  ASSERT_GT(total, 0);
  {
    FakeEnv env(Vars{{"VEXIL_PARTIAL_SLOTS", "4"}});
    // The integer steps must run in the runner's order to round alike. With 16 GiB in total, 60
    // percent is 10307921510 bytes, a quarter of that is 2576980377, and the shift by 20 gives
    // "2457MB".
    EXPECT_EQ(MemoryCapStmt(), "SET memory_limit='" + std::to_string((total * 60 / 100 / 4) >> 20) + "MB';");
    EXPECT_EQ(rssLimitBytes(), total * 85 / 100 / 4);
  }
  {
    FakeEnv env(Vars{{"VEXIL_DUCKDB_RSS_MAX", "200MB"}});
    EXPECT_EQ(rssLimitBytes(), 200LL << 20);
  }
}

TEST(DuckSettings, InputAndLastJSON) {
  FakeEnv env(Vars{{"VEXIL_DUCKDB_THREADS", "2"}, {"VEXIL_DUCKDB_RSS_MAX", "0"}});
  // Spaces and repeated semicolons around the query collapse to a single ";", and the lines given
  // last follow it without a final line feed.
  EXPECT_EQ(duckInput({"A;", "B;"}, "  SELECT 1;;; \n", {".output"}), "SET threads=2;\nA;\nB;\nSELECT 1;\n.output");
  EXPECT_EQ(duckInput({}, "SELECT 1"), "SET threads=2;\nSELECT 1;");
  // The last array in the output wins, so a banner, earlier results and colour codes drop away.
  // Text without an array comes back unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"[{\"a\":1}]\n", "[{\"a\":1}]\n"},
      {"banner\n[{\"a\":1}]\n[{\"b\":2}]", "[{\"b\":2}]"},
      {"\x1b[1;32m[{\"a\":1}]\x1b[0m", "[{\"a\":1}]"},
      {"note: x [1]", "[1]"},
      {"no array", "no array"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lastJSONResult(c.in), c.want) << c.in;
}

TEST(DuckSettings, BinaryLookup) {
  {
    FakeEnv env(Vars{{"VEXIL_DUCKDB", ":inproc:"}});
    EXPECT_EQ(DuckdbBinary(), ":inproc:");
  }
  auto dir = *base::MakeTempDir("duck-path");
  // The mode makes the script executable, so the PATH search can accept it.
  ASSERT_TRUE(base::WriteFile(dir + "/duckdb", "#!/bin/sh\n", 0755).ok());
  {
    // The first PATH entry does not exist, so the search has to go on to the second.
    FakeEnv env(Vars{{"PATH", "/nonexistent:" + dir}});
    EXPECT_EQ(DuckdbBinary(), dir + "/duckdb");
  }
  {
    FakeEnv env(Vars{{"PATH", "/nonexistent"}});
    EXPECT_EQ(DuckdbBinary(), "");
  }
  (void)base::RemoveAll(dir);
}

class DuckRun : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every run reaps its child: nothing is left behind.
    int st = 0;
    // With WNOHANG, waitpid gives 0 for a child still running and a pid for one that ended but was
    // not collected. Only a process without children gets -1 with ECHILD.
    EXPECT_EQ(waitpid(-1, &st, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  FakeEnv env_{Vars{{"VEXIL_DUCKDB_THREADS", "2"}, {"VEXIL_DUCKDB_RSS_MAX", "0"}, {"TMPDIR", "/tmp"}}};
};

TEST_F(DuckRun, JSONRowsAfterSetupStatements) {
  // The semicolon inside 'b;c' must survive the way through the input as data, not end a
  // statement.
  auto rows = duckJSON(kDuck, {"CREATE TABLE t(x INT, s VARCHAR);", "INSERT INTO t VALUES (1,'a'),(2,'b;c');"},
                       "SELECT * FROM t ORDER BY x");
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1]["s"], "b;c");
  // A query without rows is a success with an empty list, not an error.
  auto empty = duckJSON(kDuck, {}, "SELECT 1 WHERE false");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(DuckRun, Failures) {
  auto bad = runDuckTimed(kDuck, {}, "SELECT * FROM nope", true, 0s);
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix, since DuckDB's own message follows the first line.
  EXPECT_EQ(bad.status().message().rfind("duckdb: exit status 1\n", 0), 0u) << bad.status().message();
  EXPECT_NE(bad.status().message().find("Table with name nope does not exist"), std::string::npos);

  auto missing = runDuckTimed("/nonexistent/duckdb", {}, "SELECT 1", true, 0s);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "duckdb: fork/exec /nonexistent/duckdb: No such file or directory");

  auto inproc = runDuckTimed(":inproc:", {}, "SELECT 1", true, 0s);
  EXPECT_TRUE(inproc.status().Is(duckexec::ErrNotBuilt));
  EXPECT_TRUE(runDuckStream(":inproc:", {}, "SELECT 1", true, 0s, [](std::string_view) {
                return base::OkStatus();
              }).Is(duckexec::ErrNotBuilt));

  // A registered key never shows in an error text.
  registerDuckSecret("0123456789abcdef");
  // The key is part of the path, which an error about the missing file would normally quote.
  auto keyed = runDuckTimed(kDuck, {}, "SELECT * FROM read_parquet('/nonexistent/0123456789abcdef.parquet')", true, 0s);
  ASSERT_FALSE(keyed.ok());
  EXPECT_EQ(keyed.status().message().find("0123456789abcdef"), std::string::npos) << keyed.status().message();
}

TEST_F(DuckRun, TimeLimitKillsTheRun) {
  FakeEnv env(Vars{{"VEXIL_QUERY_TIMEOUT", "1"}, {"VEXIL_DUCKDB_THREADS", "1"}, {"VEXIL_DUCKDB_RSS_MAX", "0"}});
  auto t0 = std::chrono::steady_clock::now();
  // The join makes 10^8 * 10^3 = 10^11 pairs, far more than one second allows, so the limit has to
  // end it.
  auto r = runDuckTimed(kDuck, {}, "SELECT sum(a.range * b.range) FROM range(100000000) a, range(1000) b", true,
                        QueryTimeout());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "duckdb: timed out after 1s (set VEXIL_QUERY_TIMEOUT, in seconds, or 0 for no limit)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST_F(DuckRun, MemoryGuardKillsTheRun) {
  // DuckDB's own limit of 8GB lies well above the guard's 200MB, so the guard is what stops the
  // query.
  FakeEnv env(Vars{{"VEXIL_DUCKDB_RSS_MAX", "200MB"}, {"VEXIL_DUCKDB_THREADS", "2"}, {"VEXIL_DUCKDB_MEMORY", "8GB"}});
  // The guard fires before a generous deadline, and its text names limit and peak.
  auto r = runDuckTimed(kDuck, {},
                        "SELECT count(*) FROM (SELECT DISTINCT repeat('x', 40) || range::VARCHAR FROM range(60000000))",
                        true, 120s);
  ASSERT_FALSE(r.ok());
  const std::string& m = r.status().message();
  // The match stops before the peak, which differs from run to run.
  EXPECT_EQ(m.rfind("duckdb: killed after passing 200.0 MB of private memory on this node (peak ", 0), 0u) << m;
  EXPECT_NE(m.find("raise VEXIL_DUCKDB_RSS_MAX"), std::string::npos);
}

TEST_F(DuckRun, LargeInputAndOutputStream) {
  // About 4 MB of input in one statement and 20 MB of output.
  std::string values = "SELECT count(*) AS n FROM (VALUES ";
  for (int i = 0; i < 400000; i++) values += (i ? ",(" : "(") + std::to_string(i) + ")";
  values += ") v(x)";
  auto rows = duckJSON(kDuck, {}, values);
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_EQ((*rows)[0]["n"], 400000);

  size_t bytes = 0, lines = 0;
  auto st = runDuckStream(kDuck, {}, "SELECT range AS i, repeat('y', 80) AS p FROM range(200000)", true, 0s,
                          [&](std::string_view c) {
                            // A piece may end in the middle of a row, so line feeds are counted
                            // over all pieces together.
                            bytes += c.size();
                            for (char ch : c) lines += ch == '\n';
                            return base::OkStatus();
                          });
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(lines, 200000u);
  // Each row takes 95 bytes besides the digits of i, and those digits add 1088890 bytes over
  // 200000 rows: 19000000 + 1088890 is just above the bound.
  EXPECT_GT(bytes, 20000000u);
}

TEST_F(DuckRun, WriterFailureAndCancellationEndTheRun) {
  auto t0 = std::chrono::steady_clock::now();
  // The query would print 10^11 rows, so the run ends in time only if the callback's first error
  // stops the child. That error comes back with its own text.
  auto st = runDuckStream(kDuck, {}, "SELECT range FROM range(100000000000)", true, 0s,
                          [](std::string_view) { return base::Error("client went away"); });
  EXPECT_EQ(st.message(), "client went away");

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The delay gives the run time to start, so the cancellation meets a working child.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  auto r = runDuckTimed(kDuck, {}, "SELECT sum(a.range * b.range) FROM range(100000000) a, range(1000) b", true, 0s,
                        ctx);
  // The join comes before the ASSERT, which returns on failure: destroying a thread that is still
  // joinable would end the whole test program.
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(base::ErrCanceled)) << r.status().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

}  // namespace
}  // namespace vexil::lake
