// The prelude's helpers against a live console: an in-process console listening on loopback over a
// fresh library, cells run one-shot under Debian's python3 (with pandas and matplotlib).
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "pyhost/bundle.h"
#include "pyhost/fixture_test.h"
#include "pyhost/programs.h"
#include "pyhost/proc.h"
#include "pyhost/testzip.h"
#include "repo/repo.h"
#include "ui/server.h"

namespace vexil::pyhost {
namespace {

using namespace std::chrono_literals;

// Path of the DuckDB binary, fixed when the test is built and handed to the code through the
// VEXIL_DUCKDB setting.
const char* kDuck = QF_DUCKDB_BIN;

// Gives each test a fresh library and a console serving it from a second thread. Cells run from
// the test's thread and call back to the console over HTTP, so the console must be answering while
// runPythonCell waits.
class Prelude : public PythonEnvTest {
 protected:
  Prelude() : PythonEnvTest("pyhost-prelude") {}
  void SetUp() override {
    // Comes first: it creates dir_ and installs the settings map that the Set calls below change.
    PythonEnvTest::SetUp();
    ASSERT_TRUE(base::MakeDirs(dir_ + "/tmp", 0700).ok());
    // Replaces the base fixture's TMPDIR, which is dir_ itself, so that what cells leave behind
    // stays apart from the library in dir_/lib.
    Set("TMPDIR", dir_ + "/tmp");
    Set("VEXIL_DUCKDB", kDuck);
    Set("VEXIL_DUCKDB_RSS_MAX", "0");
    Set("VEXIL_PYTHON_TIMEOUT", "60");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "prelude-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    // This state lives outside the fixture, so it is cleared before the console starts and again
    // in TearDown; otherwise one test's library could show through in the next.
    lake::ResetMemberCaches();
    lake::ResetCatalogState();
    s_ = std::make_unique<ui::Server>();
    s_->Repo = r_.get();
    // Port 0 lets the system pick a free port. Listening before the thread starts means the
    // address is settled when a cell asks for APIBase.
    ASSERT_TRUE(s_->Listen("127.0.0.1", 0).ok());
    serving_ = std::thread([this] { EXPECT_TRUE(s_->Serve(false).ok()); });
  }
  // The server holds a plain pointer to the library, so it is shut down, its thread joined and the
  // object destroyed before the library closes. The base TearDown runs last because it removes the
  // directory they use. googletest calls this even when SetUp stopped at a failed ASSERT, hence
  // the null checks.
  void TearDown() override {
    if (s_) {
      EXPECT_TRUE(s_->Shutdown(base::Context::Background()).ok());
      serving_.join();
      s_.reset();
    }
    if (r_) (void)r_->Close();
    lake::ResetMemberCaches();
    lake::ResetCatalogState();
    PythonEnvTest::TearDown();
  }
  // Runs a one-shot cell against the console; expects it to end with want_code.
  base::Json Cell(const std::string& src, int want_code = 0) {
    // An "error" key is a failure whatever exit code was expected; a cell whose Python raises is
    // expected to come back with code 1 and its traceback in "stderr". The -99 default makes a
    // missing code fail the comparison too.
    base::Json a = runPythonCell(src, s_->APIBase());
    EXPECT_FALSE(a.contains("error")) << a.dump();
    EXPECT_EQ(a.value("code", -99), want_code) << a.value("stderr", "");
    return a;
  }
  // The payloads of the output's data URI lines of a kind ("text/html", "image/png").
  static std::vector<std::string> DataLines(const base::Json& a, const std::string& kind) {
    std::vector<std::string> out;
    std::string s = a.value("stdout", "");
    const std::string head = "data:" + kind + ";base64,";
    size_t pos = 0;
    while (pos < s.size()) {
      size_t nl = s.find('\n', pos);
      std::string line = s.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      if (line.rfind(head, 0) == 0) {
        // A payload that does not decode is recorded as a failure but still adds an empty string,
        // so the number of entries matches the number of data lines.
        auto d = base::Base64Decode(line.substr(head.size()));
        EXPECT_TRUE(d.ok());
        out.push_back(d.ok() ? *d : "");
      }
      // Checked after the line is handled, so a last line without a newline still counts.
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return out;
  }
  // A venv at path (no pip); with system packages when asked.
  void MakeVenv(const std::string& path, bool system) {
    // With system packages the venv can import the host's pandas; without them it has only the
    // standard library.
    std::string cmd = "/usr/bin/python3 -m venv --without-pip " + std::string(system ? "--system-site-packages " : "") +
                      path + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Declared before the server that points into it, so it is also destroyed after it.
  std::unique_ptr<repo::Repo> r_;
  std::unique_ptr<ui::Server> s_;
  std::thread serving_;
};

TEST_F(Prelude, SqlDocumentsAndTables) {
  base::Json a = Cell(
      "df = sql(\"SELECT 42 AS a, 'x' AS b\")\n"
      "print(type(df).__name__, transport(), df.to_dict('records'))\n"
      "print(put('people', [{'name': 'ann', 'address': {'state': 'TX'}}, {'name': 'bo', 'age': 7}]).get('error'))\n"
      "p = find('people', {'name': 'ann'})\n"
      "print(sorted(p.columns), p['address.state'].tolist())\n"
      "import pandas as pd\n"
      "print(len(find('people')), put('people', pd.DataFrame({'name': ['cy'], 'at': pd.to_datetime(['2026-01-02'])})).get('error'))\n"
      "print(find('people', {'name': 'cy'})['at'].tolist())\n");
  // The nested address comes back as the column 'address.state', and 'age' is missing because only
  // the other row has it. The 2 is the count before the third row is stored, since Python
  // evaluates the arguments of print from left to right. The timestamp returns as text with
  // milliseconds.
  EXPECT_EQ(a["stdout"], "DataFrame json [{'a': 42, 'b': 'x'}]\n"
                         "None\n"
                         "['_id', 'address.state', 'name'] ['TX']\n"
                         "2 None\n"
                         "['2026-01-02T00:00:00.000']\n")
      << a["stderr"];
  // A node's error reaches the cell as a runtime error.
  base::Json e = Cell("sql('SELECT * FROM no_such_table')", 1);
  // Only the error type and the table name are looked for, because the rest of the traceback and
  // the engine's wording may vary.
  EXPECT_NE(e["stderr"].get<std::string>().find("RuntimeError: "), std::string::npos) << e["stderr"];
  EXPECT_NE(e["stderr"].get<std::string>().find("no_such_table"), std::string::npos) << e["stderr"];
  // direct=True needs the duckdb module, which this host has not.
  base::Json d = Cell("sql('SELECT 1', direct=True)", 1);
  EXPECT_NE(d["stderr"].get<std::string>().find(
                "RuntimeError: direct=True needs the duckdb package in the host runtime: install pandas and duckdb "
                "into the Python the node runs"),
            std::string::npos)
      << d["stderr"];
}

// Covers grouping on the stored documents, then two versions of one file. Bytes given to save_file
// are the content itself, while a string is the path of a file to read. The three refused calls
// are caught one by one, so a single cell shows each message.
TEST_F(Prelude, AggregateAndLibraryFiles) {
  base::Json a = Cell(
      "put('n', [{'g': 'a', 'v': 1}, {'g': 'a', 'v': 2}, {'g': 'b', 'v': 5}])\n"
      "agg = aggregate('n', [{'$group': {'_id': '$g', 'total': {'$sum': '$v'}}}, {'$sort': {'_id': 1}}])\n"
      "print(agg.to_dict('records'))\n"
      "first = save_file('notes.txt', b'one')\n"
      "src = open('local.txt', 'w'); src.write('two'); src.close()\n"
      "second = save_file('notes.txt', 'local.txt')\n"
      "print(second['prev'] == first['hash'], open_file('notes.txt', 'r').read())\n"
      "print(open(file_path('notes.txt', version=first['hash'][:8]), 'rb').read())\n"
      "for call in (lambda: save_file('empty', b''), lambda: open_file('notes.txt', 'w'),\n"
      "             lambda: file_path('notes.txt', version='zz')):\n"
      "    try:\n"
      "        call()\n"
      "    except Exception as e:\n"
      "        print(type(e).__name__, e)\n");
  // Group a sums 1 + 2 to 3 and group b has only 5. The second save names the first one's hash as
  // 'prev', and the first eight characters of that hash are enough to fetch the old content.
  EXPECT_EQ(a["stdout"],
            "[{'_id': 'a', 'total': 3}, {'_id': 'b', 'total': 5}]\n"
            "True two\n"
            "b'one'\n"
            "ValueError save_file: nothing to save for 'empty'\n"
            "ValueError open_file reads; use save_file(name, source) to write\n"
            "FileNotFoundError no file named 'notes.txt' at version zz in this library\n")
      << a["stderr"];
  // The copies live under the temporary directory, one per version.
  EXPECT_TRUE(base::IsDir(dir_ + "/tmp/brelmont-files"));
}

// The cell assigns _API to point the prelude's helpers at its own server instead of the fixture's
// console. Each POST is noted in polls before it is answered, so the first two for 'ab' count 1
// and 2 and say 'running', and the third makes the count 3 and says 'done'. The 'cd' file fails on
// its first POST.
TEST_F(Prelude, FilePathFetchesWhatOnlyAPeerHolds) {
  // A stand-in node inside the cell: the file is not local, the fetch runs twice before it is done
  // (or fails), then the blob is served.
  base::Json a = Cell(
      "import http.server, json, threading\n"
      "polls = []\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "    def log_message(self, *a): pass\n"
      "    def answer(self, body, ctype='application/json'):\n"
      "        self.send_response(200); self.send_header('Content-Type', ctype)\n"
      "        self.send_header('Content-Length', str(len(body))); self.end_headers(); self.wfile.write(body)\n"
      "    def do_GET(self):\n"
      "        if self.path == '/api/files':\n"
      "            self.answer(json.dumps([{'name': 'far.bin', 'hash': 'ab' * 32, 'head': True, 'ts': 1,\n"
      "                                     'length': 3, 'local': False},\n"
      "                                    {'name': 'bad.bin', 'hash': 'cd' * 32, 'head': True, 'ts': 1,\n"
      "                                     'length': 3, 'local': False}]).encode())\n"
      "        else:\n"
      "            self.answer(b'far', 'application/octet-stream')\n"
      "    def do_POST(self):\n"
      "        body = json.loads(self.rfile.read(int(self.headers['Content-Length'])))\n"
      "        polls.append(body['hash'][:2])\n"
      "        if body['hash'].startswith('cd'):\n"
      "            self.answer(json.dumps({'status': 'error', 'error': 'no peer holds it'}).encode())\n"
      "        else:\n"
      "            self.answer(json.dumps({'status': 'done' if polls.count('ab') > 2 else 'running'}).encode())\n"
      "srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)\n"
      "threading.Thread(target=srv.serve_forever, daemon=True).start()\n"
      "_API = 'http://127.0.0.1:%d' % srv.server_address[1]\n"
      "p = file_path('far.bin')\n"
      "print(open(p, 'rb').read(), polls, p.endswith('/brelmont-files/' + 'ab' * 8 + '/far.bin'))\n"
      "print(file_path('far.bin') == p, len(polls))\n"
      "try:\n"
      "    file_path('bad.bin')\n"
      "except RuntimeError as e:\n"
      "    print(e)\n");
  // The copy sits in a directory named by the first 16 characters of the hash. The second call
  // returns the same path with polls still at 3, so a copy already fetched is not requested again.
  EXPECT_EQ(a["stdout"],
            "b'far' ['ab', 'ab', 'ab'] True\n"
            "True 3\n"
            "fetching 'bad.bin' from a peer: no peer holds it\n")
      << a["stderr"];
}

TEST_F(Prelude, ShowFramesAndFigures) {
  // The frame is the cell's last expression and is displayed without a call to show. Its 250 rows
  // exceed the 200 that are shown, and '<x>' tests the escaping.
  base::Json a = Cell("import pandas as pd\npd.DataFrame({'a': range(250), 'b': ['<x>'] * 250})");
  auto html = DataLines(a, "text/html");
  ASSERT_EQ(html.size(), 1u) << a["stdout"];
  EXPECT_NE(html[0].find("class=\"dataframe nbframe\""), std::string::npos);
  EXPECT_NE(html[0].find("&lt;x&gt;"), std::string::npos);
  EXPECT_EQ(html[0].find("<th>0</th>"), std::string::npos);  // a plain range index is not shown
  EXPECT_NE(html[0].find("<div class=\"nbmore\">250 rows x 2 columns, first 200 shown</div>"), std::string::npos);
  ASSERT_TRUE(a.contains("result"));
  EXPECT_EQ(a["result"]["columns"], base::Json::parse(R"(["a","b"])"));
  // count is the full size, while rows stops at the same 200 as the table; index 199 is therefore
  // the last row kept.
  EXPECT_EQ(a["result"]["count"], 250);
  ASSERT_EQ(a["result"]["rows"].size(), 200u);
  EXPECT_EQ(a["result"]["rows"][199], base::Json::parse(R"({"a":199,"b":"<x>"})"));
  // The structured result travels through the cell's output behind this marker, which must be gone
  // from the stdout handed back.
  EXPECT_EQ(a["stdout"].get<std::string>().find("__VEXIL_RESULT__"), std::string::npos);

  // Values that are not JSON cross as text or null; a labelled index is shown.
  base::Json b = Cell(
      "import pandas as pd, math\n"
      "show(pd.DataFrame({'t': pd.to_datetime(['2026-01-02']), 'f': [math.nan]}, index=['r1']))\n");
  // NaN has no JSON form and becomes null; the timestamp becomes its text.
  EXPECT_EQ(b["result"]["rows"], base::Json::parse(R"([{"t":"2026-01-02 00:00:00","f":null}])"));
  EXPECT_NE(DataLines(b, "text/html").at(0).find("<th>r1</th>"), std::string::npos);

  // A figure: a PNG line, the open figures shown once and closed.
  base::Json f = Cell("import matplotlib.pyplot as plt\nplt.plot([1, 2, 3])\nplt.figure()\nplt.bar([1], [2])\nx = 1");
  auto png = DataLines(f, "image/png");
  // plt.plot opens the first figure by itself and plt.figure the second. The cell ends in an
  // assignment, so the images come from the figures left open and not from a displayed value.
  ASSERT_EQ(png.size(), 2u) << f["stdout"];
  // The eight-byte PNG signature.
  EXPECT_EQ(png[0].substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// Follows a model from save_model through the stored bundle to load_model, then the calls that
// must be refused. make receives the directory holding the saved files and returns the predict
// function, so k is read from k.txt and not captured from the cell.
TEST_F(Prelude, SaveAndLoadModels) {
  base::Json a = Cell(
      "import pandas as pd\n"
      "def make(d):\n"
      "    import os\n"
      "    import pandas as pd\n"
      "    k = float(open(os.path.join(d, 'k.txt')).read())\n"
      "    return lambda df: pd.DataFrame({'y': df['x'] * k})\n"
      "meta = save_model('doubler', make, files={'k.txt': b'2'}, sample=pd.DataFrame({'x': [1.0, 2.0, 3.0]}))\n"
      "print(meta['inputs'], meta['outputs'], meta['requires'], meta['checked'], meta['gpu'], len(meta['hash']))\n"
      "m = load_model('doubler')\n"
      "print(m(pd.DataFrame({'x': [5.0], 'other': [1]}))['y'].tolist(), m.meta['name'])\n"
      "try:\n"
      "    m(pd.DataFrame({'z': [1]}))\n"
      "except ValueError as e:\n"
      "    print(e)\n");
  // The loaded model multiplies 5.0 by the stored 2 to give 10.0. The extra column 'other' does no
  // harm, while a frame without x is refused by name.
  const std::string out = a["stdout"];
  // Cutting two characters before the newline drops the two-digit hash length, so the comparison
  // ends at the space before it. 'os' is not among the requirements, and 'used' is what gpu
  // becomes when the call does not give it.
  EXPECT_EQ(out.substr(0, out.find('\n') - 2),
            "['x'] [{'name': 'y', 'type': 'number'}] ['pandas'] True used ");
  EXPECT_NE(out.find("\n[10.0] doubler\nthe model 'doubler' reads column(s) x, which the frame lacks\n"),
            std::string::npos)
      << out << a["stderr"];
  // The stored bundle is one this node's own reader accepts.
  auto files = r_->ListFiles(false);
  ASSERT_TRUE(files.ok());
  std::string hash;
  // save_model('doubler') stores its bundle under the name with ".model" added; the blob is then
  // found by its hash.
  for (const auto& f : *files)
    if (f.Name == "doubler.model") hash = f.Hash;
  ASSERT_FALSE(hash.empty());
  auto meta = ReadBundleMeta(r_->BlobPath(hash));
  ASSERT_TRUE(meta.ok()) << meta.status().message();
  EXPECT_EQ(meta->Format, 1);
  EXPECT_EQ(meta->Inputs, std::vector<std::string>{"x"});
  // The minor version of the interpreter that ran the cell, so this value has to change when the
  // tests move to another Python.
  EXPECT_EQ(meta->Python, "3.11");

  // Refusals, each in its own try in one cell: (call, the last line of its error).
  std::vector<std::pair<std::string, std::string>> refusals = {
      {"save_model('running', lambda_running, sample=pd.DataFrame({'x': [1, 2, 3]}))",
       "ValueError: predict gives different answers for the same rows in another order: rows out must follow rows "
       "in, and a row's answer must not depend on its neighbours"},
      {"save_model('m', load_reads_k, inputs=['x'])", "NameError: name 'k' is not defined"},
      {"save_model('m', plain)",
       "ValueError: pass sample= (a few rows of input) or inputs= (the column names predict reads)"},
      {"save_model('m', plain, gpu='maybe')", "ValueError: gpu is \"needed\", \"used\" or \"none\""},
      {"save_model('m', plain, inputs=['x'], outputs=['x', '_id'])",
       "ValueError: output column(s) x, _id would overwrite an input or _id"},
      {"save_model('m', plain, inputs=['x'], files={'a/b': b'1'})",
       "ValueError: file name 'a/b': a plain name, no directories"},
      {"save_model('m', print, inputs=['x'])",
       "ValueError: cannot read the source of load; define it in a cell with def, or pass its source as a string"},
      {"load_model('absent')", "FileNotFoundError: no file named 'absent.model' in this library"},
      {"load_model('doubler', version='ffff')",
       "FileNotFoundError: no file named 'doubler.model' at version ffff in this library"},
  };
  // Definitions the refused calls share. The running sum of 1, 2, 3 gives the row x=3 the answer
  // 6, but 3 when that row comes first, so the order check catches it. load_reads_k depends on a k
  // that exists only in the cell. plain is acceptable by itself, so its refusals come from the
  // arguments.
  std::string cell =
      "import pandas as pd\n"
      "def lambda_running(d):\n"
      "    import pandas as pd\n"
      "    return lambda df: pd.DataFrame({'y': df['x'].cumsum()})\n"
      "k = 3\n"
      "def load_reads_k(d):\n"
      "    m = k\n"
      "    return lambda df: df\n"
      "def plain(d):\n"
      "    return lambda df: df\n";
  std::string want;
  for (const auto& [call, text] : refusals) {
    // Each call has its own try, so one refusal does not hide the next. A call that wrongly
    // succeeds prints 'saved' and breaks the comparison with want, which is built in the same
    // order.
    cell += "try:\n    " + call + "\n    print('saved')\nexcept Exception as e:\n    print(type(e).__name__ + ': ' + str(e))\n";
    want += text + "\n";
  }
  base::Json r = Cell(cell);
  EXPECT_EQ(r["stdout"], want) << r["stderr"];
  // Nothing was saved by the refused calls.
  files = r_->ListFiles(false);
  ASSERT_TRUE(files.ok());
  // Only doubler.model is there, so a refused save leaves no file behind.
  EXPECT_EQ(files->size(), 1u);

  // A bundle whose member leaves it is refused before anything is unpacked.
  const std::string evil = dir_ + "/evil.model";
  // The description is valid, so the refusal can only come from the second member's path.
  ASSERT_TRUE(testing::WriteZip(evil, {{"bundle.json", R"({"format":1,"name":"evil","inputs":["x"]})"},
                                       {"../escaped.txt", "x"}}));
  repo::AddOpts ao;
  // load_model('evil') looks for the name with ".model" added. Adding the file through the library
  // directly skips save_model, which would not build such an archive from plain file names.
  ao.Name = "evil.model";
  ASSERT_TRUE(r_->AddFileFull(evil, ao).ok());
  base::Json e = Cell("load_model('evil')", 1);
  EXPECT_NE(e["stderr"].get<std::string>().find("ValueError: bundle member '../escaped.txt' leaves the bundle"),
            std::string::npos)
      << e["stderr"];
}

// Runs the helpers in a venv that cannot import pandas, where query results and documents come
// back as lists of dicts and a list of dicts as the last expression is still shown as a table.
TEST_F(Prelude, ListsOfDictsWithoutPandas) {
  const std::string venv = dir_ + "/plain";
  MakeVenv(venv, false);
  // Settings are looked up through the fixture's map, so the next Cell runs under this
  // interpreter.
  Set("VEXIL_PYTHON", venv + "/bin/python");
  base::Json a = Cell(
      "try:\n    import pandas\nexcept ImportError:\n    print('no pandas')\n"
      "put('t', [{'k': 1, 'v': {'w': 'a<b'}}, {'k': 2}])\n"
      "rows = sql('SELECT 1 AS a UNION ALL SELECT 2 ORDER BY a')\n"
      "print(type(rows).__name__, rows, transport())\n"
      "print(sorted(find('t'), key=lambda r: r['k'])[0]['v.w'])\n"
      "[{'k': 1, 'v': 'a<b'}, {'z': None}]");
  auto html = DataLines(a, "text/html");
  ASSERT_EQ(html.size(), 1u) << a["stdout"] << a["stderr"];
  // Columns are the union of the keys in the order first seen. A key the row lacks gives an empty
  // cell, while a key holding None prints as None.
  EXPECT_EQ(html[0],
            "<table class=\"nbframe\"><thead><tr><th>k</th><th>v</th><th>z</th></tr></thead><tbody>"
            "<tr><td>1</td><td>a&lt;b</td><td></td></tr><tr><td></td><td></td><td>None</td></tr></tbody></table>");
  std::string out = a["stdout"];
  EXPECT_EQ(out.substr(0, out.find("data:")), "no pandas\nlist [{'a': 1}, {'a': 2}] json\na<b\n");
  // In the structured result that difference is gone: a missing key and None are both null.
  EXPECT_EQ(a["result"], base::Json::parse(
                             R"({"columns":["k","v","z"],"rows":[{"k":1,"v":"a<b","z":null},{"k":null,"v":null,"z":null}],"count":2})"));
}

TEST_F(Prelude, TheManagedInterpreter) {
  // An explicit VEXIL_PYTHON would decide the interpreter, so it is removed to let the search go
  // on to the managed directory and then to PATH.
  Unset("VEXIL_PYTHON");
  const std::string py = dir_ + "/py";
  MakeVenv(py + "/venv", true);
  // Without "installed.json" the venv is not the managed interpreter.
  EXPECT_EQ(HostPython().second, "PATH");
  // The venv stays as it was; adding this record is what turns the answer from "PATH" to
  // "managed".
  ASSERT_TRUE(base::WriteFile(py + "/installed.json",
                              R"({"uv":"","version":"3.11","pythonVersion":"3.11.2","packages":["pandas"],)"
                              R"("installed":"2026-12-15T12:00:00Z"})")
                  .ok());
  EXPECT_EQ(HostPython(), (std::pair<std::string, std::string>{py + "/venv/bin/python", "managed"}));
  base::Json a = Cell("import sys, pandas\nprint(sys.prefix)");
  // sys.prefix comes from inside the running interpreter, so it proves the cell used the venv and
  // not merely that HostPython names it.
  EXPECT_EQ(a["stdout"], py + "/venv\n");
}

}  // namespace
}  // namespace vexil::pyhost
