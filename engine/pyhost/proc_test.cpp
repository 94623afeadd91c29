/*
 * Tests the stream classifier on its own, then real Python processes, then the environment,
 * interpreter and measurement helpers. The stream tests feed chunks by hand and compare what Peek,
 * Mark and Take return. The process tests go through a fixture that starts a program with a fixed
 * nonce, and they wait on Exited or on visible output instead of sleeping for a guessed time.
 * Helpers that depend on the host are checked against files and scripts written under the
 * fixture's directory.
 */
#include "pyhost/proc.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "lake/duck.h"
#include "lake/python/python.h"
#include "pyhost/fixture_test.h"

namespace vexil::pyhost {
namespace {

using namespace std::chrono_literals;

// Has the same shape as a real nonce, 32 hex digits, but is fixed so that expected marks can be
// written out.
const std::string kNonce = "0123456789abcdef0123456789abcdef";
const std::string kMarker = "\x1e" + kNonce + " ";

// Ends a stream the way a pipe ends: pumps an already-closed pipe.
void EndStream(Stream& s) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // With the write end closed, the poll in Pump reports a hang-up and the read returns 0, so Pump
  // goes straight to keeping what is pending.
  close(p[1]);
  s.Pump(p[0]);
  close(p[0]);
}

TEST(Stream, ClassifierTable) {
  // Twice StreamCap, so half of it must be dropped.
  const std::string big(2 * 1024 * 1024, 'z');
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string peekBeforeEnd;  // what a poller sees before the pipe ends
    std::vector<std::pair<std::string, std::string>> marks;  // (json, Take right after Mark)
    std::string rest;  // Take after the pipe ended
  };
  // The chunks stand for separate reads. In the 2 MiB case the text "after" arrives while the kept
  // output is full and is dropped, which is why nothing remains once the first MiB has been taken.
  std::vector<Case> cases = {
      {"marker split across reads, text without newline before it",
       {"abc\x1e" + kNonce.substr(0, 5), kNonce.substr(5) + " {\"a\":1}\ncd"},
       "abccd",
       {{"{\"a\":1}", "abc"}},
       "cd"},
      {"a partial marker at the end is held back until it can be told apart",
       {"abc\x1e" + kNonce.substr(0, 7)},
       "abc",
       {},
       "abc\x1e" + kNonce.substr(0, 7)},
      {"look-alike with another nonce stays output",
       {"x\x1e" + std::string(32, 'f') + " {\"forged\":true}\ny"},
       "x\x1e" + std::string(32, 'f') + " {\"forged\":true}\ny",
       {},
       "x\x1e" + std::string(32, 'f') + " {\"forged\":true}\ny"},
      {"a mark line without its newline is output when the pipe ends",
       {"a" + kMarker + "{\"x\":"},
       "a",
       {},
       "a" + kMarker + "{\"x\":"},
      {"two marks are taken oldest first, each Take up to its mark",
       {"p" + kMarker + "1\nq", kMarker + "2\nr"},
       "pqr",
       {{"1", "p"}, {"2", "q"}},
       "r"},
      {"2 MiB before a mark: the first MiB is kept and the mark found",
       {big, kMarker + "{}\n", "after"},
       big.substr(0, StreamCap),
       {{"{}", big.substr(0, StreamCap)}},
       ""},
      {"a mark line that never ends is output once past the cap, not held",
       {kMarker + big, "x}\n"},
       (kMarker + big).substr(0, StreamCap),
       {},
       (kMarker + big).substr(0, StreamCap)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s(kMarker);
    for (const auto& ch : c.chunks) s.Feed(ch);
    // Peek removes nothing, so this look does not disturb the Take results below.
    EXPECT_EQ(s.Peek(0).first, c.peekBeforeEnd);
    EXPECT_FALSE(s.Eof());
    EndStream(s);
    EXPECT_TRUE(s.Eof());
    // Mark comes before Take in each round, because Mark sets the point where the next Take cuts.
    for (const auto& [json, before] : c.marks) {
      auto [m, ok] = s.Mark();
      ASSERT_TRUE(ok);
      EXPECT_EQ(m, json);
      EXPECT_EQ(s.Take(), before);
    }
    // A failed Mark sets no cut, so the Take that follows returns all that is left.
    EXPECT_FALSE(s.Mark().second);
    EXPECT_EQ(s.Take(), c.rest);
  }
}

TEST(Stream, PeekPositions) {
  Stream s(kMarker);
  s.Feed("hello ");
  auto [a, n] = s.Peek(0);
  EXPECT_EQ(a, "hello ");
  s.Feed("world");
  // n is 6, the length after "hello ", so this returns just the text added since the last look.
  auto [b, n2] = s.Peek(n);
  EXPECT_EQ(b, "world");
  EXPECT_EQ(n2, 11);
  // Beyond the kept output or negative: everything from the start.
  EXPECT_EQ(s.Peek(1000).first, "hello world");
  EXPECT_EQ(s.Peek(-3).first, "hello world");
}

// ---- Processes ----------------------------------------------------------------------------------

class ProcTest : public PythonEnvTest {
 protected:
  ProcTest() : PythonEnvTest("pyhost-proc") {}
  void SetUp() override {
    PythonEnvTest::SetUp();
    // CellEnv passes TMPDIR on when it is set, so a value from the machine running the tests would
    // change the expected lists.
    Unset("TMPDIR");
    // CellEnv does not list this variable, so it must not show up in a child's environment.
    Set("VEXIL_LIBRARY_KEY", "deadbeef");
  }
  std::unique_ptr<Proc> Start(const std::string& program, std::vector<std::string> args = {},
                              Stdin in = Stdin::Pipe) {
    // The nonce is the one inside kMarker. On failure the caller gets null, so tests check the
    // pointer before using it.
    auto p = StartProc(program, kNonce, CellEnv(), args, in);
    EXPECT_TRUE(p.ok()) << p.status().message();
    return p.ok() ? std::move(p).value() : nullptr;
  }
  // Waits until the stream's kept output holds want.
  static bool WaitFor(Stream& s, const std::string& want) {
    auto until = std::chrono::steady_clock::now() + 10s;
    // The text is checked before the first wait, so output that arrived earlier counts. Peek
    // leaves it in place for a later Take.
    while (s.Peek(0).first.find(want) == std::string::npos) {
      if (!s.Notes().WaitUntil(until)) return false;
    }
    return true;
  }
  // True once no process of the group is left (zombies reaped by their new parent included).
  static bool GroupGone(int pgid) {
    for (int i = 0; i < 100; i++) {
      // Signal 0 only probes, and ESRCH means the group has no member left. Up to 100 tries 20 ms
      // apart give a killed process about 2 seconds to be reaped.
      if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(ProcTest, ExitCodes) {
  struct Case {
    std::string program;
    int code;
  };
  // An uncaught exception makes Python exit with 1, and death by a signal is reported as -1.
  std::vector<Case> cases = {
      {"pass", 0},
      {"import sys; sys.exit(3)", 3},
      {"raise ValueError('x')", 1},
      {"import os, signal; os.kill(os.getpid(), signal.SIGKILL)", -1},
  };
  for (const auto& c : cases) {
    auto p = Start(c.program);
    ASSERT_TRUE(p);
    // The code is meaningful only after this wait; before it, ExitCode would return 0 for all of
    // these programs.
    p->Exited->Wait();
    EXPECT_EQ(p->ExitCode(), c.code) << c.program;
  }
}

TEST_F(ProcTest, MarksThroughThePipesAndWaitMarkReasons) {
  // The program gets the nonce as sys.argv[1] and builds the marks itself. "hi" has no newline, so
  // the first mark starts in the middle of a line.
  auto p = Start(
      "import sys\n"
      "m = '\\x1e' + sys.argv[1] + ' '\n"
      "sys.stdout.write('hi' + m + '{\"ready\": true}\\n')\n"
      "line = sys.stdin.readline()\n"
      "sys.stderr.write('got ' + line + m + '{\"id\": 1}\\n')\n"
      "sys.stdin.readline()\n",
      {kNonce});
  ASSERT_TRUE(p);
  auto [m, why] = p->WaitMark(p->Stdout);
  EXPECT_EQ(why, "");
  EXPECT_EQ(m, "{\"ready\": true}");
  EXPECT_EQ(p->Stdout.Take(), "hi");
  // Nothing comes until the request: the deadline answers first.
  {
    // The program is blocked in its first readline, so no mark can arrive on stderr within the 200
    // ms.
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
    auto [m2, why2] = p->WaitMark(p->Stderr, &ctx);
    EXPECT_EQ(why2, "timeout");
    cancel();
  }
  // Completes the first readline, and the program answers on stderr with text and then a mark.
  ASSERT_TRUE(p->WriteStdin("run\n").ok());
  auto [m3, why3] = p->WaitMark(p->Stderr);
  EXPECT_EQ(why3, "");
  EXPECT_EQ(m3, "{\"id\": 1}");
  EXPECT_EQ(p->Stderr.Take(), "got run\n");
  // The end of input makes the second readline return an empty string; the program then ends
  // without another mark, so the wait reports "exit".
  p->CloseStdin();
  auto [m4, why4] = p->WaitMark(p->Stdout);
  EXPECT_EQ(why4, "exit");
  EXPECT_EQ(p->ExitCode(), 0);
  // The process has been reaped by now, so its pid may no longer be signalled.
  EXPECT_FALSE(p->Interrupt().ok());
}

TEST_F(ProcTest, InterruptReachesTheProgram) {
  auto p = Start(
      "import time\n"
      "try:\n"
      "    print('waiting', flush=True)\n"
      "    time.sleep(60)\n"
      "except KeyboardInterrupt:\n"
      "    print('interrupted', flush=True)\n");
  ASSERT_TRUE(p);
  // Unbuffered print writes the text and its newline apart: wait for the whole line, or the
  // interrupt can land between the two writes.
  ASSERT_TRUE(WaitFor(p->Stdout, "waiting\n"));
  ASSERT_TRUE(p->Interrupt().ok());
  p->Exited->Wait();
  // The program catches KeyboardInterrupt and runs to its end, so the code is 0 and not -1.
  EXPECT_EQ(p->ExitCode(), 0);
  EXPECT_EQ(p->Stdout.Take(), "waiting\ninterrupted\n");
}

TEST_F(ProcTest, KillEndsTheGroupEvenWhenAGrandchildHoldsThePipes) {
  auto p = Start(
      "import subprocess, time\n"
      "c = subprocess.Popen(['sleep', '1000'])\n"
      "print('child', c.pid, flush=True)\n"
      "time.sleep(1000)\n");
  ASSERT_TRUE(p);
  // The line is printed after Popen returns, so once it shows the grandchild exists and holds
  // copies of both pipes.
  ASSERT_TRUE(WaitFor(p->Stdout, "child "));
  const int pid = p->Pid;
  auto t0 = std::chrono::steady_clock::now();
  p->Kill();
  // Both sleep far longer than this hang guard.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 120s) << "the kill waited for the grandchild";
  EXPECT_TRUE(p->Exited->Closed());
  EXPECT_EQ(p->ExitCode(), -1);
  // The child leads its own group, so its pid is also the id of the group to probe.
  EXPECT_TRUE(GroupGone(pid));
}

TEST_F(ProcTest, AProgramThatEndsLeavingAChildStillEnds) {
  // The child holds both pipes: Exited closes shortly after the reaping anyway, and dropping the
  // process ends the child.
  auto p = Start(
      "import subprocess\n"
      "subprocess.Popen(['sleep', '1000'])\n"
      "print('bye', flush=True)\n");
  ASSERT_TRUE(p);
  // Copied now because the Proc is gone after the reset below.
  const int pid = p->Pid;
  // The waiter allows the pipes 2 seconds after the reaping, so 10 seconds leaves ample slack.
  EXPECT_TRUE(p->Exited->WaitFor(10s));
  EXPECT_EQ(p->ExitCode(), 0);
  EXPECT_EQ(p->Stdout.Peek(0).first, "bye\n");
  // The destructor finds the pumps unfinished and kills the group, which ends the sleep left
  // behind.
  p.reset();
  EXPECT_TRUE(GroupGone(pid));
}

TEST_F(ProcTest, ConfinedEnvironmentDescriptorsDirectoryGroupAndCore) {
  // The child reports its own surroundings as JSON, so the checks cover what it really received
  // rather than what StartProc asked for.
  auto p = Start(
      "import os, json, resource, stat\n"
      "cwd = os.getcwd()\n"
      "print(json.dumps({'env': dict(os.environ), 'fds': sorted(os.listdir('/proc/self/fd')),\n"
      "  'cwd': cwd, 'mode': stat.S_IMODE(os.stat(cwd).st_mode),\n"
      "  'leader': os.getpgrp() == os.getpid(),\n"
      "  'core': resource.getrlimit(resource.RLIMIT_CORE)[0]}))\n",
      {}, Stdin::Null);
  ASSERT_TRUE(p);
  p->Exited->Wait();
  ASSERT_EQ(p->ExitCode(), 0) << p->Stderr.Take();
  auto j = base::ParseJson(p->Stdout.Take());
  ASSERT_TRUE(j.ok());
  std::vector<std::string> env;
  for (auto& [k, v] : (*j)["env"].items()) env.push_back(k + "=" + v.get<std::string>());
  std::vector<std::string> want = CellEnv();
  // Both lists are sorted, as the comparison is about content and not order.
  std::sort(env.begin(), env.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(env, want);
  // 0-2 and the directory listing's own descriptor.
  EXPECT_EQ((*j)["fds"], base::Json::parse(R"(["0","1","2","3"])"));
  // JSON carries the mode as decimal 448, which equals octal 0700.
  EXPECT_EQ((*j)["mode"], 0700);
  EXPECT_EQ((*j)["leader"], true);
  EXPECT_EQ((*j)["core"], 0);
  // The waiter removes the directory before it closes Exited, so it must be gone already.
  EXPECT_FALSE(base::FileExists((*j)["cwd"].get<std::string>()));
}

TEST_F(ProcTest, AProgramPastTheArgumentBoundTravelsThroughStdin) {
  // 204800 bytes are well past the 65536 that one argument may carry, so the program goes through
  // the pipe.
  const std::string pad(200 * 1024, 'a');
  for (Stdin in : {Stdin::Pipe, Stdin::Null}) {
    auto p = Start("x = '" + pad + "'\nimport sys\nprint(len(x), repr(sys.stdin.readline()))\n", {}, in);
    ASSERT_TRUE(p);
    if (in == Stdin::Pipe) {
      // Written right behind the program's own bytes. The bootstrap reads exactly the program's
      // length, so this line is left for the program's readline.
      ASSERT_TRUE(p->WriteStdin("hello\n").ok());
    }
    p->Exited->Wait();
    EXPECT_EQ(p->ExitCode(), 0) << p->Stderr.Take();
    // With Stdin::Null the bootstrap has put the null device on descriptor 0, so readline returns
    // an empty string.
    EXPECT_EQ(p->Stdout.Take(), in == Stdin::Pipe ? "204800 'hello\\n'\n" : "204800 ''\n");
  }
}

TEST_F(ProcTest, StartFailureNamesTheInterpreter) {
  Set("VEXIL_PYTHON", "no-such-python-here");
  // The name has no slash and is not on the search path, so the start fails before a process is
  // made.
  auto p = StartProc("pass", kNonce, CellEnv());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message().rfind("cannot start no-such-python-here: ", 0), 0u) << p.status().message();
}

TEST_F(ProcTest, CellEnvIsExact) {
  Set("TMPDIR", "/t");
  Set("CUDA_VISIBLE_DEVICES", "0");
  // Set but empty, so it must be missing from the list below.
  Set("TEMP", "");
  EXPECT_EQ(CellEnv(), (std::vector<std::string>{"MPLBACKEND=Agg", "PYTHONIOENCODING=utf-8", "LANG=C.UTF-8",
                                                 "LC_ALL=C.UTF-8", "TF_CPP_MIN_LOG_LEVEL=2",
                                                 "PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir_, "TMPDIR=/t",
                                                 "CUDA_VISIBLE_DEVICES=0"}));
  // An interpreter inside an environment holding NVIDIA libraries adds them, sorted.
  const std::string venv = dir_ + "/venv";
  // Created with cudnn first, although the expected result lists cublas first.
  for (const char* lib : {"cudnn", "cublas"})
    ASSERT_TRUE(base::MakeDirs(venv + "/lib/python3.11/site-packages/nvidia/" + lib + "/lib", 0755).ok());
  // No interpreter exists at this path, and none is needed: the library directories are derived
  // from the path text alone.
  Set("VEXIL_PYTHON", venv + "/bin/python");
  auto e = CellEnv();
  EXPECT_EQ(e.back(), "LD_LIBRARY_PATH=" + venv + "/lib/python3.11/site-packages/nvidia/cublas/lib:" + venv +
                          "/lib/python3.11/site-packages/nvidia/cudnn/lib");
  // A relative interpreter name finds none.
  Set("VEXIL_PYTHON", "python3.11");
  EXPECT_EQ(HostPython(), (std::pair<std::string, std::string>{"python3.11", "VEXIL_PYTHON"}));
  EXPECT_TRUE(NvidiaLibDirs("python3.11").empty());
  // Without library directories there is no LD_LIBRARY_PATH entry, so the last passed-through
  // variable ends the list again.
  EXPECT_EQ(CellEnv().back(), "CUDA_VISIBLE_DEVICES=0");
}

TEST_F(ProcTest, ManagedInterpreterTable) {
  // VEXIL_PYTHON wins over a managed interpreter, so it has to be out of the way.
  Unset("VEXIL_PYTHON");
  const std::string py = dir_ + "/py";
  struct Case {
    std::string name;
    std::string manifest;  // empty: no file
    bool interpreter;      // venv/bin/python exists as a file (else as a directory, when dir)
    bool dir;
    bool managed;
  };
  // The interpreter counts as managed only with a readable manifest, a non-empty pythonVersion and
  // a regular file at venv/bin/python; each failing row breaks one of these.
  std::vector<Case> cases = {
      {"no installed.json", "", true, false, false},
      {"installed", R"({"uv":"0.5","version":"3.12","pythonVersion":"3.12.7","packages":["pandas"]})", true, false,
       true},
      {"empty pythonVersion", R"({"version":"3.12","pythonVersion":""})", true, false, false},
      {"undecodable", "{not json", true, false, false},
      {"no interpreter", R"({"pythonVersion":"3.12.7"})", false, false, false},
      {"interpreter is a directory", R"({"pythonVersion":"3.12.7"})", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty directory, so files from the previous one cannot influence it.
    ASSERT_TRUE(base::RemoveAll(py).ok());
    ASSERT_TRUE(base::MakeDirs(py + "/venv/bin", 0755).ok());
    if (!c.manifest.empty()) {
      ASSERT_TRUE(base::WriteFile(py + "/installed.json", c.manifest).ok());
    }
    if (c.interpreter) {
      ASSERT_TRUE(base::WriteFile(py + "/venv/bin/python", "", 0755).ok());
    }
    if (c.dir) {
      ASSERT_TRUE(base::MakeDirs(py + "/venv/bin/python", 0755).ok());
    }
    EXPECT_EQ(lake::PythonDir(), py);
    EXPECT_EQ(lake::HostPythonInstalled().has_value(), c.managed);
    auto [path, how] = HostPython();
    EXPECT_EQ(how, c.managed ? "managed" : "PATH");
    EXPECT_EQ(path, c.managed ? py + "/venv/bin/python" : "python3");
    EXPECT_EQ(lake::HostPythonPath(), c.managed ? py + "/venv/bin/python" : "");
  }
  // The manifest as the status shows it: fields of another type count as missing, no indexes
  // are left out.
  ASSERT_TRUE(base::WriteFile(py + "/installed.json",
                              R"({"uv":"uv 0.5","version":"3.12","pythonVersion":"3.12.7","packages":["pandas",3],)"
                              R"("indexes":[],"installed":true})")
                  .ok());
  // The last row left a directory at the interpreter's path, which has to go before a file can be
  // written there.
  ASSERT_TRUE(base::RemoveAll(py + "/venv/bin/python").ok());
  ASSERT_TRUE(base::WriteFile(py + "/venv/bin/python", "", 0755).ok());
  auto m = lake::HostPythonInstalled();
  ASSERT_TRUE(m.has_value());
  // The number among the packages is dropped, and "installed", given as true, comes out as an
  // empty string.
  EXPECT_EQ(lake::HostPythonManifestJson(*m).dump(),
            R"({"uv":"uv 0.5","version":"3.12","pythonVersion":"3.12.7","packages":["pandas"],"installed":""})");
  // Without VEXIL_PYTHON_DIR the directory is under the configuration directory.
  Unset("VEXIL_PYTHON_DIR");
  Set("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(lake::PythonDir(), "/cfg/brelmont/python");
  Unset("XDG_CONFIG_HOME");
  // With XDG_CONFIG_HOME unset as well, the path falls back to .config under the home directory,
  // here the fixture's own.
  EXPECT_EQ(lake::PythonDir(), dir_ + "/.config/brelmont/python");
}

TEST_F(ProcTest, GPUMemoryFromAFakeNvidiaSmi) {
  const std::string bin = dir_ + "/bin";
  ASSERT_TRUE(base::MakeDirs(bin, 0755).ok());
  Set("PATH", bin + ":/usr/bin:/bin");
  EXPECT_TRUE(GPUMemoryByPid().empty());  // none on the path
  // The script exits with 2 unless it gets exactly the expected arguments, so the test also pins
  // the command line.
  ASSERT_TRUE(base::WriteFile(bin + "/nvidia-smi",
                              "#!/bin/sh\n"
                              "[ \"$1\" = --query-compute-apps=pid,used_memory ] || exit 2\n"
                              "[ \"$2\" = --format=csv,noheader,nounits ] || exit 2\n"
                              "printf '123, 512\\n456, 2048\\n123, 100\\nNo running processes found\\n"
                              "7, 8, 9\\n, 5\\n9, [N/A]\\n'\n",
                              0755)
                  .ok());
  // Process 123 appears twice and sums to 612. The other lines have no comma, two commas, an empty
  // pid or a value that is not a number, and are skipped.
  EXPECT_EQ(GPUMemoryByPid(), (std::map<int, int64_t>{{123, 612}, {456, 2048}}));
  // The output would parse, but the exit status 9 has to discard it.
  ASSERT_TRUE(base::WriteFile(bin + "/nvidia-smi", "#!/bin/sh\necho '1, 2'\nexit 9\n", 0755).ok());
  EXPECT_TRUE(GPUMemoryByPid().empty());  // a failed run
}

TEST(Measure, RSSAndNonce) {
  EXPECT_GT(RSSOfPid(getpid()), 0);
  // There is no /proc/-1, so the file cannot be opened and the result is 0.
  EXPECT_EQ(RSSOfPid(-1), 0);
  std::string a = Nonce(), b = Nonce();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Settings, SecondsOrDuration) {
  struct Case {
    std::string in;
    int64_t ms;  // 0: none
  };
  // Covers bare seconds, surrounding blanks, compound and fractional durations, and then values
  // refused for being zero, negative, empty, without a number or with an unknown unit.
  std::vector<Case> cases = {
      {"90", 90000}, {" 90s ", 90000}, {"2m", 120000}, {"1h30m", 5400000}, {"1.5s", 1500},
      {"0", 0},      {"-5s", 0},       {"", 0},        {"abc", 0},         {"5x", 0},
      {"0s", 0},     {"-3", 0},
  };
  for (const auto& c : cases) {
    auto d = ParseSecondsOrDuration(c.in);
    // Rows with 0 expect no value at all. In the others a missing value counts as 0 ns, so it
    // shows up as a mismatch.
    if (c.ms == 0)
      EXPECT_FALSE(d.has_value()) << c.in;
    else
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(d.value_or(0ns)).count(), c.ms) << c.in;
  }
}

}  // namespace
}  // namespace vexil::pyhost
