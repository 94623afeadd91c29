// Cell round trips. A warm kernel: "1+1" posted to POST /api/kernel/run of a console on loopback,
// against the same text written to a warm python3 that evaluates each line of its standard input
// and prints the answer (the least any kept interpreter can do per cell). One-shot: "1+1" posted to
// POST /api/run/python, against the very program the console runs started with `python3 -I -c`
// directly, and against `python3 -I -c pass` (the interpreter's start-up alone).
//
//   cells_bench [kernel runs=300] [one-shot runs=30]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "lake/duck.h"
#include "loopback_http.h"
#include "pyhost/programs.h"
#include "repo/repo.h"
#include "ui/server.h"

// Times the same tiny Python cell through the console's HTTP interface and through directly
// started interpreters, so that the console's own overhead shows as the difference. After setting
// the environment lookup and creating a repository, main runs the server on a second thread and
// sends requests from the first. Kernel requests are measured before WarmPython, then the one-shot
// variants take turns. Samples are collected in milliseconds and reported together once every loop
// has passed its checks. The server is shut down before its thread is joined, and the repository
// closes after the server is gone.
extern char** environ;

namespace {

using namespace vexil;
using Clock = std::chrono::steady_clock;
const char* kPython = "/usr/bin/python3";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double p50, p99, mean;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Rounds q * (n - 1) to the nearest index. With 30 samples, p50 takes index 15 and p99 index 29,
  // the slowest run; with 300, p99 takes index 296. At least one sample is required.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
  double sum = 0;
  for (double x : v) sum += x;
  return {at(0.5), at(0.99), sum / v.size()};
}
void report(const char* what, const std::vector<double>& v) {
  Stats s = stats(v);
  std::printf("%-58s n=%4zu  p50 %8.2f ms  p99 %8.2f ms  mean %8.2f ms\n", what, v.size(), s.p50, s.p99, s.mean);
}

// Runs argv to its end with its output discarded; false when it failed.
bool runOnce(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which outlive the spawn; the null pointer after them
  // ends the list.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Standard error is left alone, so a failing program's message still appears.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  waitpid(pid, &st, 0);
  // A program killed by a signal counts as failed too, not only one with a non-zero exit code.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A warm python3 evaluating one line of standard input per request.
struct WarmPython {
  pid_t pid = -1;
  int in = -1, out = -1;
  // Bytes read but not yet returned; whatever follows a newline stays for the next ask.
  std::string buf;
  WarmPython() {
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, a[0], 0);
    posix_spawn_file_actions_adddup2(&fa, b[1], 1);
    // These pipes are not close-on-exec, so the child must close the parent's ends itself. Holding
    // a[1] would keep its own input open, and the destructor's wait would never return.
    posix_spawn_file_actions_addclose(&fa, a[1]);
    posix_spawn_file_actions_addclose(&fa, b[0]);
    // Each answer is flushed as a line of its own, which ask relies on: without the flush, Python
    // could hold it back in the pipe's buffer while ask waits.
    const char* prog = "import sys\nfor line in sys.stdin:\n    print(repr(eval(line)), flush=True)\n";
    const char* argv[] = {kPython, "-I", "-u", "-c", prog, nullptr};
    if (posix_spawn(&pid, kPython, &fa, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(a[0]);
    close(b[1]);
    in = a[1];
    out = b[0];
  }
  std::string ask(const std::string& line) {
    std::string l = line + "\n";
    if (write(in, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::abort();
    // A read may return part of a line, so reading goes on until a newline is buffered. For "1+1"
    // the child sends "2" and a newline, and "2" is returned. End of file or a read error aborts.
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string got = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return got;
      }
      char tmp[4096];
      ssize_t n = read(out, tmp, sizeof tmp);
      if (n <= 0) std::abort();
      buf.append(tmp, n);
    }
  }
  ~WarmPython() {
    // Closing its input ends the child's loop over stdin, so the wait below can finish.
    close(in);
    close(out);
    int st;
    waitpid(pid, &st, 0);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int kernelRuns = argc > 1 ? std::atoi(argv[1]) : 300;
  const int oneShotRuns = argc > 2 ? std::atoi(argv[2]) : 30;
  auto dir = base::MakeTempDir("cells-bench");
  if (!dir.ok()) return 1;
  // Names not listed count as unset, whatever the real environment holds. The console is pointed
  // at the same interpreter as the direct runs. The lambda refers to dir, so it is removed again
  // before main returns.
  lake::SetEnvLookup([&](const std::string& n) -> std::optional<std::string> {
    if (n == "VEXIL_ALLOW_PYTHON") return "1";
    if (n == "VEXIL_PYTHON") return kPython;
    if (n == "TMPDIR" || n == "HOME") return *dir;
    if (n == "PATH") return "/usr/bin:/bin";
    return std::nullopt;
  });
  repo::Options o;
  o.commit_sync = "off";
  auto r = repo::Repo::Init(*dir + "/lib", "bench", "here", o);
  if (!r.ok()) return 1;
  int port = 0;
  {
    // The server holds a plain pointer to the repository; this inner scope destroys it before the
    // repository is closed.
    ui::Server s;
    s.Repo = r->get();
    if (!s.Listen("127.0.0.1", 0).ok()) return 1;
    port = s.BoundPort();
    std::thread serve([&] { (void)s.Serve(false); });

    const std::string kernelBody = R"({"source":"1+1","notebook":"bench","name":"bench"})";
    // An untimed first request, so that bringing up the kernel does not count as a sample.
    auto warm = qftest::httpDo(port, "POST", "/api/kernel/run", kernelBody);
    // The search is on raw JSON, where the newline after 2 is still written as a backslash and an
    // n.
    if (warm.body.find("\"stdout\":\"2\\n\"") == std::string::npos) {
      std::fprintf(stderr, "kernel did not answer: %s\n", warm.body.c_str());
      return 1;
    }
    std::vector<double> kernel, direct, oneshot, oneshotDirect, pass;
    for (int i = 0; i < kernelRuns; i++) {
      auto t0 = Clock::now();
      auto a = qftest::httpDo(port, "POST", "/api/kernel/run", kernelBody);
      kernel.push_back(ms(Clock::now() - t0));
      if (a.status != 200) return 1;
    }
    {
      WarmPython py;
      // The first answer also waits for the interpreter to start, so it is left out of the
      // samples.
      py.ask("1+1");
      for (int i = 0; i < kernelRuns; i++) {
        auto t0 = Clock::now();
        if (py.ask("1+1") != "2") return 1;
        direct.push_back(ms(Clock::now() - t0));
      }
    }
    const std::string oneBody = R"({"source":"1+1"})";
    // Built once, outside the timing, with the running server's own base address.
    const std::string program = pyhost::buildPythonProgram("1+1", s.APIBase());
    // The three variants alternate within each round, so a change in machine load affects them
    // about equally.
    for (int i = 0; i < oneShotRuns; i++) {
      auto t0 = Clock::now();
      auto a = qftest::httpDo(port, "POST", "/api/run/python", oneBody);
      oneshot.push_back(ms(Clock::now() - t0));
      if (a.body.find("\"stdout\":\"2\\n\"") == std::string::npos) {
        std::fprintf(stderr, "one-shot did not answer: %s\n", a.body.c_str());
        return 1;
      }
      t0 = Clock::now();
      if (!runOnce({kPython, "-I", "-c", program})) return 1;
      oneshotDirect.push_back(ms(Clock::now() - t0));
      t0 = Clock::now();
      if (!runOnce({kPython, "-I", "-c", "pass"})) return 1;
      pass.push_back(ms(Clock::now() - t0));
    }
    report("warm kernel: POST /api/kernel/run \"1+1\"", kernel);
    report("warm python3 reading stdin: \"1+1\"", direct);
    report("one-shot: POST /api/run/python \"1+1\"", oneshot);
    report("one-shot program by python3 -I -c directly", oneshotDirect);
    report("python3 -I -c pass (start-up alone)", pass);
    (void)s.Shutdown(base::Context::Background());
    serve.join();
  }
  (void)(*r)->Close();
  lake::SetEnvLookup(nullptr);
  (void)base::RemoveAll(*dir);
  return 0;
}
