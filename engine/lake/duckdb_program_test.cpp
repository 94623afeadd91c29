// The DuckDB stand-in, run as a program: what the runner relies on.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "base/files.h"

namespace {

// Run changes directory before it starts this program, so a relative path here would be looked up
// in the test's temporary directory.
const std::string kBin = QF_DUCKDB_BIN;

// The status is the exit code, or -1 when the command did not exit normally.
struct Ran {
  int status;
  std::string out, err;
};

// Each test gets its own directory, which is the program's working directory and its TMPDIR, so
// files from one test cannot satisfy another's checks.
class Program : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *base::MakeTempDir("duckdb-program"); }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Runs the program with the arguments (test-controlled text) and the input on stdin.
  Ran Run(const std::string& args, const std::string& input, const std::string& prefix = "") {
    // The input travels through a file, so quotes and line feeds in the SQL need no shell quoting.
    EXPECT_TRUE(base::WriteFile(dir_ + "/in", input).ok());
    // The arguments are left unquoted for the shell to split, so "-query 5:100" arrives as two
    // words. The prefix stands right before the program, which lets a wrapper command such as
    // "unshare -n " start it.
    std::string cmd = "cd " + dir_ + " && TMPDIR=" + dir_ + " " + prefix + kBin + " " + args + " < " + dir_ +
                      "/in > " + dir_ + "/out 2> " + dir_ + "/err";
    int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, *base::ReadFile(dir_ + "/out"), *base::ReadFile(dir_ + "/err")};
  }
  std::string dir_;
};

TEST_F(Program, Arguments) {
  // These cover a missing or different database, an option before the database, an unknown option,
  // a repeated option, and ranges with no length or a start that is not a number. Each must give
  // the usage line and no output.
  for (const char* args : {"", "x.db", ":memory: -csv", ":memory: -json extra", "-json :memory:", ":memory: -query",
                           ":memory: -query 1", ":memory: -query a:1", ":memory: -query 0:1 -query 0:1",
                           ":memory: -json -json"}) {
    auto r = Run(args, "SELECT 1;");
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, "usage: duckdb :memory: [-json] [-query START:LENGTH]\n") << args;
    EXPECT_EQ(r.out, "");
  }
  auto text = Run(":memory:", "SELECT 42 AS x;");
  EXPECT_EQ(text.status, 0);
  // Without -json the result is a drawn table, and finding one cell is enough to tell.
  EXPECT_NE(text.out.find("│    42 │"), std::string::npos) << text.out;
  EXPECT_EQ(text.err, "");
}

// -query names the bytes of the input that are the query: DuckDB's parser reads them before
// anything runs, and more than one statement there runs nothing at all.
TEST_F(Program, TheQueryRunsAsOneStatementOrNotAtAll) {
  // Each copy leaves a file behind when it runs, so the files present afterwards show which
  // statements were executed.
  auto copy = [&](const std::string& name, int v) {
    return "COPY (SELECT " + std::to_string(v) + " AS v) TO '" + dir_ + "/" + name + "' (FORMAT csv);";
  };
  const std::string setup = copy("setup.csv", 1) + "\n";
  const std::string post = "\n" + copy("post.csv", 4);
  auto range = [&](const std::string& q) {
    // The query starts right after the setup text, so the setup's byte count is START. For "SELECT
    // 42 AS x;" LENGTH is 15.
    return ":memory: -json -query " + std::to_string(setup.size()) + ":" + std::to_string(q.size());
  };
  // Two statements in the query (as a splice past a gate would make them): nothing runs.
  std::string two = copy("q1.csv", 2) + " " + copy("q2.csv", 3);
  auto r = Run(range(two), setup + two + post);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the query holds 2 statements: one runs here"), std::string::npos) << r.err;
  // Even the setup file must be missing: the count of statements is checked before the text in
  // front of the query runs.
  for (const char* f : {"setup.csv", "q1.csv", "q2.csv", "post.csv"}) EXPECT_FALSE(base::FileExists(dir_ + "/" + f)) << f;
  // One statement: the setup, the query and the statements after it run in order.
  std::string one = "SELECT 42 AS x;";
  r = Run(range(one), setup + one + post);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"x\":42}]\n");
  EXPECT_TRUE(base::FileExists(dir_ + "/setup.csv"));
  EXPECT_TRUE(base::FileExists(dir_ + "/post.csv"));
  // A range outside the input.
  r = Run(":memory: -query 5:100", "SELECT 1;");
  // The input has 9 bytes, while the range starts at 5 and asks for 100.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("lie outside the input"), std::string::npos) << r.err;
}

TEST_F(Program, StatementsCommandsAndJSON) {
  // Multi-line statements, ";" and a command line inside literals and comments, setup statements
  // that print nothing, an empty result, and a last statement without a final line feed.
  auto r = Run(":memory: -json",
               "CREATE TABLE t(s VARCHAR);\n"
               "INSERT INTO t VALUES ('a;b'), ('line\n.output " + dir_ + "/planted\n;');\n"
               "SET threads=1;\n"
               "-- .output " + dir_ + "/comment\n"
               "SELECT s FROM t WHERE false;\n"
               "SELECT s\n  FROM t\n  ORDER BY s;\n"
               "  .output " + dir_ + "/file.json\n"
               "SELECT 7 AS seven;\n"
               ".output\n"
               ".mode csv\n.headers off\nSELECT 1 AS a, 'x,y' AS b\n;\n.headers on\n"
               "SELECT 2 AS a");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The empty result prints nothing, and JSON rows are parted by a comma and a line feed. After
  // ".mode csv" the first row has no header and quotes the value with a comma; ".headers on" then
  // brings back the "a" line.
  EXPECT_EQ(r.out, "[{\"s\":\"a;b\"},\n{\"s\":\"line\\n.output " + dir_ + "/planted\\n;\"}]\n1,\"x,y\"\na\n2\n");
  // The file holds just the one result, as ".output" without a name sends later results back to
  // standard output.
  EXPECT_EQ(*base::ReadFile(dir_ + "/file.json"), "[{\"seven\":7}]\n");
  // A line that looks like a command but sits inside a literal or a comment must not be obeyed, so
  // neither file may exist.
  EXPECT_FALSE(base::ReadFile(dir_ + "/planted").ok());
  EXPECT_FALSE(base::ReadFile(dir_ + "/comment").ok());
}

TEST_F(Program, ValueTypes) {
  // The largest signed 64-bit value stays a JSON number, while the wider integers become strings
  // to keep their digits. DECIMAL is also a string and keeps its trailing zero, "12.30". NaN and
  // the infinities, which JSON cannot express, become null.
  auto r = Run(":memory: -json",
               "SELECT 1::TINYINT a, 9223372036854775807 b, 18446744073709551615::UBIGINT c, "
               "170141183460469231731687303715884105727::HUGEINT d, 340282366920938463463374607431768211455::UHUGEINT e, "
               "12.30::DECIMAL(6,2) f, 2.5::DOUBLE g, 'nan'::DOUBLE h, 'inf'::DOUBLE i, '-inf'::FLOAT j, true k, "
               "'q\"\\'::VARCHAR l, DATE '2024-02-29' m, TIMESTAMP '2024-01-02 03:04:05' n, '\\x00\\xff'::BLOB o, "
               "[1, NULL] p, {'x': [1.5::DOUBLE]} q, MAP(['k'], [3]) r, '{\"j\":[1]}'::JSON s, NULL t;");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[{\"a\":1,\"b\":9223372036854775807,\"c\":\"18446744073709551615\","
            "\"d\":\"170141183460469231731687303715884105727\",\"e\":\"340282366920938463463374607431768211455\","
            "\"f\":\"12.30\",\"g\":2.5,\"h\":null,\"i\":null,\"j\":null,\"k\":true,\"l\":\"q\\\"\\\\\","
            "\"m\":\"2024-02-29\",\"n\":\"2024-01-02 03:04:05\",\"o\":\"\\\\x00\\\\xFF\",\"p\":[1,null],"
            "\"q\":{\"x\":[1.5]},\"r\":{\"k\":3},\"s\":{\"j\":[1]},\"t\":null}]\n");
}

TEST_F(Program, StopsAtTheFirstFailure) {
  // Each input ends with a COPY that would leave after.csv in the working directory, so a missing
  // file proves that nothing ran past the failure.
  struct Case {
    std::string input, err_part;
  } cases[] = {
      {"SELECT * FROM missing_table;\nCOPY (SELECT 1) TO 'after.csv';", "Table with name missing_table does not exist"},
      {"SELEC 1;\nCOPY (SELECT 1) TO 'after.csv';", "Parser Error"},
      {".shell touch after.csv\nCOPY (SELECT 1) TO 'after.csv';", "unknown command"},
      {".read x\nCOPY (SELECT 1) TO 'after.csv';", "unknown command"},
      {".headers maybe\nCOPY (SELECT 1) TO 'after.csv';", ".headers on|off"},
      {"LOAD httpfs;\nCOPY (SELECT 1) TO 'after.csv';", "cannot be installed or loaded here"},
      {"SET autoinstall_known_extensions=true;\nCOPY (SELECT 1) TO 'after.csv';", "cannot be changed here"},
  };
  for (const auto& c : cases) {
    auto r = Run(":memory: -json", c.input);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.input << "\n" << r.err;
    EXPECT_FALSE(base::ReadFile(dir_ + "/after.csv").ok()) << c.input;
  }
}

TEST_F(Program, NeverDownloads) {
  // Without a network, INSTALL gets our refusal, not a connection error.
  for (const char* stmt : {"INSTALL httpfs;", "FORCE INSTALL aws;", "SELECT * FROM 's3://b/k.parquet';"}) {
    // "unshare -n" gives the program a network namespace of its own, with no way to the outside.
    auto r = Run(":memory:", stmt, "unshare -n ");
    EXPECT_EQ(r.status, 1) << stmt;
    // For the SELECT just the failing status is required, since its message is not the refusal to
    // install or load.
    if (!std::string_view(stmt).starts_with("SELECT")) {
      EXPECT_NE(r.err.find("cannot be installed or loaded here"), std::string::npos) << r.err;
    }
  }
}

TEST_F(Program, EncryptedParquet) {
  std::string f = dir_ + "/enc.parquet";
  // A key lasts as long as the process that added it, and each Run is a new process, so every
  // input that uses the key has to add it again.
  std::string key = "PRAGMA add_parquet_key('k', '0123456789abcdef0123456789abcdef');\n";
  std::string write = key + "COPY (SELECT 'PLAINTEXT-MARKER-' || range AS s FROM range(3)) TO '" + f +
                      "' (ENCRYPTION_CONFIG {footer_key: 'k'});";
  ASSERT_EQ(Run(":memory:", write).status, 0);
  // The bytes are read now because the second write below goes to the same path.
  auto blob1 = *base::ReadFile(f);
  EXPECT_EQ(blob1.find("PLAINTEXT-MARKER"), std::string::npos);
  auto back = Run(":memory: -json",
                  key + "SELECT count(*) AS n FROM read_parquet('" + f + "', encryption_config={footer_key: 'k'});");
  EXPECT_EQ(back.out, "[{\"n\":3}]\n") << back.err;
  // Reading without any key must fail.
  EXPECT_EQ(Run(":memory: -json", "SELECT * FROM read_parquet('" + f + "');").status, 1);
  // The key name is the same but its value differs, so the name alone must not open the file.
  auto wrong = Run(":memory: -json", "PRAGMA add_parquet_key('k', 'ffffffffffffffffffffffffffffffff');\n"
                                     "SELECT * FROM read_parquet('" + f + "', encryption_config={footer_key: 'k'});");
  EXPECT_EQ(wrong.status, 1);
  // The same rows written twice differ: fresh nonces.
  ASSERT_EQ(Run(":memory:", write).status, 0);
  EXPECT_NE(*base::ReadFile(f), blob1);
}

}  // namespace
