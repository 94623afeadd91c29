/*
 * Checks how programs are assembled, how result lines are split off and how cells behave when run.
 * The first tests work on strings alone, while those built on PythonRun start an interpreter and
 * change settings through the fixture's Set. KernelLoop keeps one process alive for a whole test:
 * it writes JSON requests to standard input and waits for a mark on both output streams before
 * reading what the cell printed. Names survive from one request to the next, so the order of the
 * Do calls within a test matters.
 */
#include "pyhost/programs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "lake/duck.h"
#include "pyhost/fixture_test.h"
#include "pyhost/proc.h"

namespace vexil::pyhost {
namespace {

using namespace std::chrono_literals;

TEST(Programs, PyStringTable) {
  struct Case {
    std::string in, want;
  };
  // The control character case passes an explicit length of 3, because a string built from the
  // bare literal would stop at its leading NUL. The accented, euro and emoji characters are
  // printable and stay as UTF-8, while the no-break space, line separator and byte order mark are
  // escaped.
  std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ back", R"("say \"hi\" \\ back")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1e\x7f", 3), R"("\x00\x1e\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff\xfe byte", R"("bad \xff\xfe byte")"},
      {"nbsp\xc2\xa0 ls\xe2\x80\xa8 bom\xef\xbb\xbf", R"("nbsp\u00a0 ls\u2028 bom\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(pyString(c.in), c.want) << c.in;
}

TEST(Programs, SplitResultTable) {
  struct Case {
    std::string in, kept, result;
  };
  // A mark counts only in full and at the start of a line. The fifth case has text before it and
  // the sixth lacks its final underscore, so both lines stay in the kept text.
  std::vector<Case> cases = {
      {"a\nb\n", "a\nb\n", ""},
      {"a\n__VEXIL_RESULT__{\"x\":1}\nb\n", "a\nb\n", "{\"x\":1}"},
      {"__VEXIL_RESULT__{\"n\":1}\n__VEXIL_RESULT__{\"n\":2}\nend", "end", "{\"n\":2}"},
      {"__VEXIL_RESULT__\n", "", ""},  // the mark alone is a result line with empty text
      {"x __VEXIL_RESULT__{}\n", "x __VEXIL_RESULT__{}\n", ""},
      {"__VEXIL_RESULT_{}\n", "__VEXIL_RESULT_{}\n", ""},
  };
  for (const auto& c : cases) {
    auto [kept, result] = splitPythonResult(c.in);
    EXPECT_EQ(kept, c.kept) << c.in;
    EXPECT_EQ(result, c.result) << c.in;
  }
  base::Json a = {{"stdout", "t\n__VEXIL_RESULT__{\"count\":3}\n"}, {"code", 0}};
  finishPythonOut(a);
  EXPECT_EQ(a["stdout"], "t\n");
  EXPECT_EQ(a["result"], base::Json::parse(R"({"count":3})"));
  // The broken result line is still taken out of stdout; only the "result" key is withheld.
  base::Json broken = {{"stdout", "__VEXIL_RESULT__{broken\nok\n"}};
  finishPythonOut(broken);
  EXPECT_EQ(broken["stdout"], "ok\n");
  EXPECT_FALSE(broken.contains("result"));
  // An answer without "stdout" has to come back untouched, with no keys added.
  base::Json err = {{"error", "cannot start"}};
  finishPythonOut(err);
  EXPECT_EQ(err, base::Json({{"error", "cannot start"}}));
}

TEST(Programs, Assembly) {
  // The cell contains both placeholder names, so the _SRC check below fails if inserted text is
  // ever searched again.
  const std::string cell = "print('__VEXIL_API_LITERAL__ __VEXIL_SRC_LITERAL__')";
  std::string p = buildPythonProgram(cell, "http://127.0.0.1:9");
  EXPECT_NE(p.find("_API = \"http://127.0.0.1:9\""), std::string::npos);
  EXPECT_NE(p.find("_SRC = " + pyString(cell)), std::string::npos);
  EXPECT_EQ(p.find("__VEXIL_BUNDLE_LIB__"), std::string::npos);
  // The placeholder being gone does not prove that the library took its place, so a function of
  // the library is looked for as well.
  EXPECT_NE(p.find("def _bundle_open("), std::string::npos);
  std::string k = buildKernelProgram("", "0123456789abcdef0123456789abcdef");
  EXPECT_NE(k.find("_API = \"\""), std::string::npos);
  EXPECT_NE(k.find("_NONCE = \"0123456789abcdef0123456789abcdef\""), std::string::npos);
  // The kernel program is not tied to one cell, so it must hold no source assignment.
  EXPECT_EQ(k.find("_SRC ="), std::string::npos);
  std::string b = browserProgramTemplate();
  EXPECT_NE(b.find("_API = __VEXIL_API_LITERAL__"), std::string::npos);
  EXPECT_NE(b.find("_SRC = __VEXIL_SRC_LITERAL__"), std::string::npos);
  EXPECT_EQ(b.find("__VEXIL_BUNDLE_LIB__"), std::string::npos);
}

// ---- Running programs -------------------------------------------------------------------------

class PythonRun : public PythonEnvTest {
 protected:
  PythonRun() : PythonEnvTest("pyhost-run") {}
};

TEST_F(PythonRun, CellTimeoutSetting) {
  struct Case {
    std::string v;
    int64_t s;
  };
  // A bare number counts as seconds, so "90" and "90s" agree and "2m" gives 120. Empty, zero,
  // negative and unreadable values all fall back to 30.
  for (const auto& c : std::vector<Case>{{"", 30}, {"90", 90}, {"90s", 90}, {"2m", 120}, {"0", 30}, {"-5s", 30}, {"x", 30}}) {
    Set("VEXIL_PYTHON_TIMEOUT", c.v);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(pythonCellTimeout()).count(), c.s) << c.v;
  }
}

// A figure given to show() is drawn once; a figure left open is drawn once when the cell ends.
TEST_F(PythonRun, ShowDrawsEachFigureOnce) {
  // Raised above the default of 30 seconds to leave room for importing matplotlib and pandas.
  Set("VEXIL_PYTHON_TIMEOUT", "120");
  base::Json a = runPythonCell(
      "import matplotlib\nmatplotlib.use('Agg')\nimport matplotlib.pyplot as plt\n"
      "fig = plt.figure()\nplt.plot([1, 2])\nshow(fig)\nprint('between')\nplt.figure()\nplt.plot([2, 1])",
      "");
  // Checked first because an answer holding "error" has no code or output to look at.
  ASSERT_FALSE(a.contains("error")) << a.dump();
  ASSERT_EQ(a["code"], 0) << a["stderr"];
  const std::string out = a["stdout"].get<std::string>();
  std::vector<size_t> at;
  // Each drawn figure appears in the output as a PNG data URI, so counting the prefixes counts the
  // drawings.
  for (size_t p = out.find("data:image/png;base64,"); p != std::string::npos; p = out.find("data:image/png;base64,", p + 1))
    at.push_back(p);
  ASSERT_EQ(at.size(), 2u) << out.substr(0, 400);
  const size_t between = out.find("between");
  // If "between" were missing, find would give npos, the largest size_t, and the second comparison
  // would fail.
  EXPECT_TRUE(at[0] < between && between < at[1]) << "the shown figure first, the open one at the end";
}

TEST_F(PythonRun, OneShotCells) {
  // A generous limit for cells that end (the prelude imports pandas); the last case tightens it.
  Set("VEXIL_PYTHON_TIMEOUT", "120");
  struct Case {
    std::string name, source;
    std::string stdoutWant;  // exact
    std::string stderrHas;
    int code;
  };
  // 200 * 1024 is 204800 characters, the length the cell prints. That exceeds the 128 KiB Linux
  // allows for a single command-line argument, so a program passed that way could not start.
  const std::string big = "x = '" + std::string(200 * 1024, 'a') + "'\nlen(x)";
  std::vector<Case> cases = {
      {"last expression shown", "a = 6\na * 7", "42\n", "", 0},
      {"assignment shows only what it printed", "print('hi')\nb = 1", "hi\n", "", 0},
      {"raise", "def f():\n    raise ValueError('boom')\nf()", "", "ValueError: boom", 1},
      {"traceback names the cell's line", "x = 1\n1/0", "", "File \"<cell>\", line 2", 1},
      {"a cell holding a placeholder's text is unchanged", "print('__VEXIL_SRC_LITERAL__ __VEXIL_API_LITERAL__')",
       "__VEXIL_SRC_LITERAL__ __VEXIL_API_LITERAL__\n", "", 0},
      {"exit code", "import sys\nsys.exit(3)", "", "", 3},
      {"stdin is empty", "import sys\nprint(repr(sys.stdin.read()))", "''\n", "", 0},
      {"a 200 KiB cell", big, "204800\n", "", 0},
      {"no node environment", "import os\nprint(os.environ.get('QF_SECRET_TOKEN'))", "None\n", "", 0},
      {"empty API base: helpers raise, plain cells run", "sql('SELECT 1')", "", "unknown url type", 1},
      {"timeout", "import time\ntime.sleep(30)", "",
       "\n[timed out after 2000 ms]", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the timeout case expects -1. The setting stays in force for later rows, which is why
    // that case comes last; 2 seconds gives the 2000 ms in the expected note.
    if (c.code == -1) Set("VEXIL_PYTHON_TIMEOUT", "2");
    base::Json a = runPythonCell(c.source, "");
    ASSERT_FALSE(a.contains("error")) << a.dump();
    EXPECT_EQ(a["stdout"], c.stdoutWant);
    // An empty stderrHas is found at position 0 of any text, so those rows do not check stderr at
    // all.
    EXPECT_NE(a["stderr"].get<std::string>().find(c.stderrHas), std::string::npos) << a["stderr"];
    EXPECT_EQ(a["code"], c.code);
  }
}

TEST_F(PythonRun, ATimedOutCellLeavesNoChild) {
  // The text is run directly, without the prelude, so the 3 seconds are not spent on its imports.
  // flush=True matters because Python buffers output to a pipe, and the child's pid would
  // otherwise be lost when the process is killed.
  base::Json a = runPython("import subprocess, time\n"
                           "c = subprocess.Popen(['sleep', '1000'])\n"
                           "print(c.pid, flush=True)\n"
                           "time.sleep(1000)",
                           3s);
  EXPECT_EQ(a["code"], -1);
  ASSERT_FALSE(a["stdout"].get<std::string>().empty()) << a;
  // stoi stops at the newline that print adds after the pid.
  const int child = std::stoi(a["stdout"].get<std::string>());
  bool gone = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !gone && std::chrono::steady_clock::now() < end;) {
    // Signal 0 delivers nothing and only asks whether the process exists. A killed child still
    // counts as existing until its new parent reaps it, so the check is repeated for up to a
    // minute.
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(PythonRun, StartFailure) {
  Set("VEXIL_PYTHON", dir_ + "/no-python");
  base::Json a = runPython("pass", 1s);
  ASSERT_TRUE(a.contains("error"));
  // rfind with position 0 matches only at the start, which makes this a prefix test. The reason
  // after the colon is left open.
  EXPECT_EQ(a["error"].get<std::string>().rfind("cannot start " + dir_ + "/no-python: ", 0), 0u) << a;
}

// The kernel loop speaks the run protocol: a ready mark, then per request a stderr mark and a
// stdout mark with the code and the variables.
class KernelLoop : public PythonRun {
 protected:
  // Starts the kernel and waits until it reports ready, so that a test body never sends a request
  // to a loop that is still importing.
  void SetUp() override {
    PythonRun::SetUp();
    nonce_ = Nonce();
    // The program and StartProc must get the same nonce, since it is what the marks carry. Unlike
    // runPython, this call does not ask for a null standard input, because requests are written
    // there.
    auto p = StartProc(buildKernelProgram("", nonce_), nonce_, CellEnv());
    ASSERT_TRUE(p.ok()) << p.status().message();
    p_ = std::move(*p);
    auto [m, why] = p_->WaitMark(p_->Stdout);
    ASSERT_EQ(why, "") << p_->Stderr.Take();
    auto ready = base::Json::parse(m);
    EXPECT_EQ(ready["ready"], true);
    EXPECT_EQ(ready["pid"], p_->Pid);
    // Startup output is discarded so that the first Do returns only what its own cell printed.
    p_->Stdout.Take();
    p_->Stderr.Take();
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when p_ may still be null.
    if (p_) p_->Kill();
    p_.reset();
    PythonRun::TearDown();
  }
  struct Run {
    std::string out, err;
    // A code that no test expects, so a run whose code was never filled in stands out.
    int code = -99;
    base::Json vars;
  };
  // One full exchange: send a request, interrupt it if asked, wait for both marks, then collect
  // the output, the code and the variables. The id also names the cell in tracebacks, as in
  // <cell-3>.
  Run Do(int id, const std::string& src, bool interrupt = false) {
    base::Json req = {{"id", id}, {"op", "run"}, {"source", src}};
    // The newline ends the request; the loop reads one JSON object per line.
    EXPECT_TRUE(p_->WriteStdin(req.dump() + "\n").ok());
    // The cell has to be running before it is interrupted. An interrupt sent earlier could reach
    // an idle kernel, which ignores it, and the cell would then sleep its full minute.
    if (interrupt) {
      EXPECT_TRUE(WaitOut("running\n"));  // the whole line: print writes the newline apart
      EXPECT_TRUE(p_->Interrupt().ok());
    }
    Run r;
    // The marks are awaited in the order the loop writes them, stderr first. Taking the text only
    // after both have arrived ensures that it holds everything the cell printed.
    auto [e, why] = p_->WaitMark(p_->Stderr);
    EXPECT_EQ(why, "");
    auto [m, why2] = p_->WaitMark(p_->Stdout);
    EXPECT_EQ(why2, "");
    r.err = p_->Stderr.Take();
    r.out = p_->Stdout.Take();
    auto j = base::Json::parse(m);
    r.code = j["code"];
    r.vars = j["vars"];
    return r;
  }
  // Searches the output again after each notification, so text that arrives in several writes is
  // still found. Returns false once ten seconds have passed.
  bool WaitOut(const std::string& want) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (p_->Stdout.Peek(0).first.find(want) == std::string::npos)
      if (!p_->Stdout.Notes().WaitUntil(until)) return false;
    return true;
  }
  std::string nonce_;
  std::unique_ptr<Proc> p_;
};

TEST_F(KernelLoop, RunsKeepStateAndReportVariables) {
  Run a = Do(1, "x = 5\ns = 'hello'\nclass K: pass\ndef f(): pass\nimport json");
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.out, "");
  // The whole list is compared, so its order counts: the values s and x come before the function
  // and the class, although x was assigned first. The imported json module is not listed.
  EXPECT_EQ(a.vars, base::Json::parse(R"([
    {"kind":"value","type":"str","size":"5 chars","value":"'hello'","name":"s"},
    {"kind":"value","type":"int","size":"","value":"5","name":"x"},
    {"kind":"function","type":"function","size":"","value":"","name":"f"},
    {"kind":"class","type":"type","size":"","value":"","name":"K"}])"));
  Run b = Do(2, "x");
  EXPECT_EQ(b.out, "5\n");
  // Shaped values, long texts and bytes, collections; prelude names that still hold the prelude's
  // objects are left out, a prelude name given a new value is listed.
  Run v = Do(20,
             "import pandas as pd, numpy as np\n"
             "df = pd.DataFrame({'a': [1, 2, 3], 'b': [1.0, 2.0, 3.0]})\n"
             "ser = df['a']\nnum = np.float32(1.5)\nlong = 'x' * 70\nraw = b'ab'\nd = {1: 2}\n"
             "flag = True\nsql = 3");
  // Indexed by name, so these checks do not depend on the order of the list.
  std::map<std::string, base::Json> byName;
  for (const auto& e : v.vars) byName[e["name"]] = e;
  auto row = [&](const std::string& n) { return byName.count(n) ? byName[n].dump() : "absent"; };
  EXPECT_EQ(row("df"), R"({"kind":"value","type":"pandas.DataFrame","size":"3 × 2","value":"","name":"df"})");
  EXPECT_EQ(row("ser"), R"({"kind":"value","type":"pandas.Series","size":"3","value":"int64","name":"ser"})");
  EXPECT_EQ(row("num"), R"({"kind":"value","type":"numpy.float32","size":"scalar","value":"float32","name":"num"})");
  // Of the 70 characters 60 are shown, then the closing quote and an ellipsis; the size still
  // gives the full length.
  EXPECT_EQ(row("long"), "{\"kind\":\"value\",\"type\":\"str\",\"size\":\"70 chars\",\"value\":\"'" +
                             std::string(60, 'x') + "'…\",\"name\":\"long\"}");
  EXPECT_EQ(row("raw"), R"({"kind":"value","type":"bytes","size":"2 bytes","value":"b'ab'","name":"raw"})");
  EXPECT_EQ(row("d"), R"({"kind":"value","type":"dict","size":"1 items","value":"","name":"d"})");
  EXPECT_EQ(row("flag"), R"({"kind":"value","type":"bool","size":"","value":"True","name":"flag"})");
  EXPECT_EQ(row("sql"), R"({"kind":"value","type":"int","size":"","value":"3","name":"sql"})");
  EXPECT_EQ(row("find"), "absent");
  EXPECT_EQ(row("pd"), "absent");
  // Requests that are not runs, and lines that are not JSON, are skipped.
  ASSERT_TRUE(p_->WriteStdin("not json\n{\"op\":\"other\"}\n").ok());
  // Had either skipped line produced marks, this run would pick them up and its code and traceback
  // would not match.
  Run c = Do(3, "def g():\n    raise KeyError('k')\ng()");
  EXPECT_EQ(c.code, 1);
  // The traceback opens with the cell's own frame, so no frames of the kernel loop come before it.
  EXPECT_EQ(c.err.rfind("Traceback (most recent call last):\n  File \"<cell-3>\", line 3", 0), 0u) << c.err;
  EXPECT_NE(c.err.find("KeyError: 'k'"), std::string::npos);
  Run d = Do(4, "x +");
  EXPECT_EQ(d.code, 1);
  EXPECT_NE(d.err.find("SyntaxError"), std::string::npos);
  // None of the cell ran, so the error is shown without a traceback header.
  EXPECT_EQ(d.err.find("Traceback"), std::string::npos);
  // exit ends the cell, not the kernel (and the standard input it closes comes back); input is empty.
  EXPECT_EQ(Do(5, "exit(3)").code, 3);
  // Python's convention for an exit value that is text rather than a number is code 1.
  EXPECT_EQ(Do(6, "import sys\nsys.exit('why')").code, 1);
  // x was set in the first run, so printing 5 shows that the same kernel outlived both exits.
  Run e = Do(7, "import sys\nprint(repr(sys.stdin.readline()), x)");
  EXPECT_EQ(e.out, "'' 5\n");
  // A cell that replaces its streams still gets its marks.
  Run f = Do(8, "import sys, io\nsys.stdout = io.StringIO()\nprint('lost')");
  EXPECT_EQ(f.code, 0);
  // The replaced stream carries over from the run before, so this cell has to restore it before
  // its output shows again.
  EXPECT_EQ(Do(9, "sys.stdout = sys.__stdout__\nprint('back')").out, "back\n");
}

TEST_F(KernelLoop, InterruptStopsTheCellAndKeepsState) {
  Do(1, "y = 41");
  Run r = Do(2, "import time\nprint('running', flush=True)\ntime.sleep(60)", true);
  // 130 is 128 + 2, the shell convention for a process ended by SIGINT.
  EXPECT_EQ(r.code, 130);
  EXPECT_EQ(r.err.rfind("Traceback (most recent call last):\n  File \"<cell-2>\", line ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("\nKeyboardInterrupt\n"), std::string::npos);
  // An interrupt while idle is ignored.
  ASSERT_TRUE(p_->Interrupt().ok());
  // Gives the idle kernel time to take the interrupt; otherwise it could land in the next cell
  // instead.
  std::this_thread::sleep_for(100ms);
  // y still holds 41 from before the interrupted run, so the sum is 42.
  EXPECT_EQ(Do(3, "y + 1").out, "42\n");
}

}  // namespace
}  // namespace vexil::pyhost
