/*
 * Checks the ring's numbering, paging and locking directly, and standard-error capture through a
 * child process. Capture holds descriptor 2 until the process exits, so the parent runs this same
 * binary again with only CaptureChild.Body selected and names the scenario in an environment
 * variable. The child checks what reached the ring; the parent then checks the exit status and the
 * bytes that reached the child's original standard error, which is a file.
 */
#include "logring/logring.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"

extern char** environ;

namespace vexil::logring {
namespace {

std::vector<uint64_t> Seqs(const Page& p) {
  std::vector<uint64_t> out;
  for (const auto& l : p.Lines) out.push_back(l.Seq);
  return out;
}

TEST(Ring, NumbersAndTimesLines) {
  base::FakeClock clock;
  Ring r(3, clock);
  auto empty = r.Since(0, 0);
  EXPECT_TRUE(empty.Lines.empty());
  EXPECT_EQ(empty.Next, 0u);
  EXPECT_FALSE(empty.Dropped);

  r.Add("one");
  clock.Advance(std::chrono::milliseconds(1500));
  r.Add("two");
  auto p = r.Since(0, 0);
  ASSERT_EQ(p.Lines.size(), 2u);
  EXPECT_EQ(p.Lines[0].Seq, 1u);
  EXPECT_EQ(p.Lines[0].Text, "one");
  // "one" was stamped before the clock moved, so its time lies 1500 ms behind the clock's present
  // reading.
  EXPECT_EQ(p.Lines[0].Ms, clock.UnixMillis() - 1500);
  EXPECT_EQ(p.Lines[1].Ms, clock.UnixMillis());
  EXPECT_EQ(p.Next, 2u);
  EXPECT_EQ(base::CanonicalJson(LineJson(p.Lines[1])),
            fmt::format(R"({{"ms":{},"seq":2,"text":"two"}})", clock.UnixMillis()));
}

TEST(Ring, FullRingKeepsTheNewestAndReportsDrops) {
  Ring r(kDefaultCap);
  for (int i = 1; i <= 4001; ++i) r.Add(fmt::format("line {}", i));

  auto all = r.Since(0, 0);
  ASSERT_EQ(all.Lines.size(), 4000u);
  EXPECT_EQ(all.Lines.front().Seq, 2u);
  EXPECT_EQ(all.Lines.front().Text, "line 2");
  EXPECT_EQ(all.Lines.back().Seq, 4001u);
  EXPECT_EQ(all.Next, 4001u);
  EXPECT_FALSE(all.Dropped);

  auto from1 = r.Since(1, 0);
  EXPECT_EQ(Seqs(from1), Seqs(all));
  EXPECT_FALSE(from1.Dropped);

  r.Add("line 4002");
  auto lost = r.Since(1, 0);
  EXPECT_TRUE(lost.Dropped);
  EXPECT_EQ(lost.Lines.front().Seq, 3u);
  EXPECT_EQ(lost.Lines.size(), 4000u);
}

TEST(Ring, SinceLimitsAndNext) {
  Ring r(kDefaultCap);
  for (int i = 1; i <= 500; ++i) r.Add("old");
  for (int i = 1; i <= 3000; ++i) r.Add("new");

  struct Case {
    uint64_t since;
    int limit;
    size_t count;
    uint64_t first, next;
    bool dropped;
  };
  const Case cases[] = {
      // A limit cuts the walk: next names the last line returned, so the next poll goes on there.
      {500, 1000, 1000, 501, 1500, false},
      {1500, 1000, 1000, 1501, 2500, false},
      {2500, 1000, 1000, 2501, 3500, false},
      // At or beyond the newest: nothing, next is the newest.
      {3500, 1000, 0, 0, 3500, false},
      {9999, 0, 0, 0, 3500, false},
      // Limits that mean the capacity.
      {0, -5, 3500, 1, 3500, false},
      {0, 5000, 3500, 1, 3500, false},
      {3499, 1, 1, 3500, 3500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("since {} limit {}", c.since, c.limit));
    auto p = r.Since(c.since, c.limit);
    ASSERT_EQ(p.Lines.size(), c.count);
    if (c.count > 0) {
      EXPECT_EQ(p.Lines.front().Seq, c.first);
    }
    EXPECT_EQ(p.Next, c.next);
    EXPECT_EQ(p.Dropped, c.dropped);
  }

  // Walking the pages by next sees every line exactly once.
  uint64_t next = 0;
  std::vector<uint64_t> seen;
  // Five polls of 700 cover the 3500 lines. The other five return nothing and leave next at 3500,
  // so a repeated line would show up as a larger count.
  for (int polls = 0; polls < 10; ++polls) {
    auto p = r.Since(next, 700);
    for (auto s : Seqs(p)) seen.push_back(s);
    next = p.Next;
  }
  ASSERT_EQ(seen.size(), 3500u);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i + 1);
}

TEST(Ring, ConcurrentAddsLoseNoNumber) {
  // The capacity exceeds the 4 x 1000 lines added, so none is overwritten and index i must hold
  // number i + 1. That holds only if taking a number and storing the line happen under one lock.
  Ring r(10000);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&r] {
      for (int i = 0; i < 1000; ++i) r.Add("x");
    });
  for (auto& t : ts) t.join();
  auto p = r.Since(0, 0);
  ASSERT_EQ(p.Lines.size(), 4000u);
  for (size_t i = 0; i < p.Lines.size(); ++i) ASSERT_EQ(p.Lines[i].Seq, i + 1);
}

// ---- Standard-error capture, run in a child process (it takes over descriptor 2 for good) ----

const char* ChildMode() { return std::getenv("QF_LOGRING_CHILD"); }

// Polls because the reader thread fills the ring some time after the write. The whole text must
// match, so a cut line has to be given in its cut form, ellipsis included.
bool WaitForLine(const std::string& text, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& l : Default().Since(0, 0).Lines)
      if (l.Text == text) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Writes straight to the descriptor, with no stdio buffer in between, so the test decides where
// one write ends and the next begins. A write larger than the pipe blocks until the reader has
// made room.
void WriteFd2(const std::string& s) { ASSERT_EQ(::write(2, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

// Must stay below kDefaultCap with room for the other lines the child writes, or the ring would
// overwrite burst lines before they are counted.
constexpr int kBurst = 3000;
// Longer than the reader's 64 KiB buffer, so the line arrives over several reads and the splitter
// has to carry its overflow state across them.
constexpr size_t kLong = 100000;

// Skipped in an ordinary run, since installing capture here would redirect the whole test process.
TEST(CaptureChild, Body) {
  const char* mode = ChildMode();
  if (mode == nullptr) GTEST_SKIP() << "runs only inside the capture tests' child process";
  EXPECT_FALSE(Installed());
  EXPECT_EQ(Orig(), -1);
  EXPECT_TRUE(Default().Since(0, 0).Lines.empty());
  ASSERT_TRUE(InstallCapture().ok());
  ASSERT_TRUE(InstallCapture().ok());  // twice is harmless
  EXPECT_TRUE(Installed());
  EXPECT_GE(Orig(), 0);
  EXPECT_EQ(base::OriginalStderrFd(), Orig());

  if (std::string(mode) == "fatal") {
    // _Exit runs no atexit handlers, so RestoreAtExit does not drain the pipe and this line may be
    // lost with it. The parent therefore looks only for the line written by WriteStderrNow.
    base::LogLine("about to fail");
    base::WriteStderrNow("repo: disk image is malformed");
    std::_Exit(1);
  }

  // An unfinished line reaches the ring after a pause; its end follows as a line of its own.
  WriteFd2("partial start, ");
  EXPECT_TRUE(WaitForLine("partial start, ", std::chrono::seconds(5)));
  // Sent only after the first half was seen in the ring; sooner, the two halves could join into
  // one line. The ring drops the carriage return, while standard error keeps it.
  WriteFd2("partial end\r\n");
  EXPECT_TRUE(WaitForLine("partial end", std::chrono::seconds(5)));

  // A long line is cut in the ring (the full line still reaches standard error), never inside a
  // UTF-8 sequence.
  std::string longLine = "a" + std::string(kLong, 'x') + "\n";
  // The byte limit falls between the two bytes of the last character before "tail": 4095 letters
  // plus its first byte make 4096. The ring must drop that lone byte and keep 4095 letters and the
  // ellipsis.
  std::string utf = std::string(kMaxLineBytes - 1, 'u') + "\xc3\xa9" + "tail\n";
  WriteFd2(longLine);
  WriteFd2(utf);
  // Waits for the second line first. Lines enter the ring in order, so the longer one is already
  // there and the next check needs little time.
  ASSERT_TRUE(WaitForLine(std::string(kMaxLineBytes - 1, 'u') + "\u2026", std::chrono::seconds(5)));
  EXPECT_TRUE(WaitForLine("a" + std::string(kMaxLineBytes - 1, 'x') + "\u2026", std::chrono::seconds(1)));

  // A burst larger than the pipe from several threads through the logger.
  std::vector<std::thread> ts;
  // Thread t logs t, t + 3, t + 6 and so on, so together the three log each number below kBurst
  // once.
  for (int t = 0; t < 3; ++t)
    ts.emplace_back([t] {
      for (int i = t; i < kBurst; i += 3) base::LogLine(fmt::format("burst {}", i));
    });
  for (auto& t : ts) t.join();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  size_t bursts = 0;
  while (std::chrono::steady_clock::now() < end) {
    bursts = 0;
    for (const auto& l : Default().Since(0, 0).Lines)
      if (l.Text.find(" burst ") != std::string::npos) ++bursts;
    if (bursts == kBurst) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(bursts, static_cast<size_t>(kBurst));
  // The last line is written just before exit: the exit drain passes it on.
  WriteFd2("last words\n");
}

struct ChildRun {
  int status = -1;
  std::string out, err;
};

// Runs CaptureChild.Body in a new process and collects its output. The status stays -1 if the
// directory or the process can't be created, and is 128 plus the signal number if a signal ended
// the child.
ChildRun RunChild(const std::string& mode) {
  ChildRun r;
  auto dir = base::MakeTempDir("logring");
  if (!dir.ok()) return r;
  std::string outPath = *dir + "/out", errPath = *dir + "/err";
  // The child's environment leaves out any earlier mode and all GTEST_ variables, so settings
  // meant for the parent's run can't change which test the child runs or how it reports.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string(*e).rfind("QF_LOGRING_CHILD=", 0) != 0 && std::string(*e).rfind("GTEST_", 0) != 0)
      env.emplace_back(*e);
  env.push_back("QF_LOGRING_CHILD=" + mode);
  std::vector<char*> envp;
  // These pointers refer into the strings of env, so env must not change from here until the
  // spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=CaptureChild.Body";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // This file is the standard error in place when the child installs capture, so it receives what
  // the reader passes on.
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  r.out = base::ReadFile(outPath).value_or("");
  r.err = base::ReadFile(errPath).value_or("");
  (void)base::RemoveAll(*dir);
  return r;
}

TEST(Capture, PartialLongAndBurstLinesReachStandardError) {
  if (ChildMode() != nullptr) GTEST_SKIP();
  auto r = RunChild("lines");
  ASSERT_EQ(r.status, 0) << r.out << "\n--- stderr (first 2000 bytes) ---\n" << r.err.substr(0, 2000);
  // The ring holds these halves as two lines, but the passed-on bytes must be unchanged: joined,
  // and with the carriage return.
  EXPECT_NE(r.err.find("partial start, partial end\r\n"), std::string::npos);
  EXPECT_NE(r.err.find("a" + std::string(kLong, 'x') + "\n"), std::string::npos);
  EXPECT_NE(r.err.find("\xc3\xa9tail\n"), std::string::npos);
  // The newline in the search text keeps "burst 1" from being found inside "burst 10".
  size_t found = 0;
  for (int i = 0; i < kBurst; ++i)
    if (r.err.find(fmt::format(" burst {}\n", i)) != std::string::npos) ++found;
  EXPECT_EQ(found, static_cast<size_t>(kBurst));
  EXPECT_NE(r.err.find("last words\n"), std::string::npos);
}

TEST(Capture, FatalLineReachesTheOriginalStandardError) {
  if (ChildMode() != nullptr) GTEST_SKIP();
  auto r = RunChild("fatal");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("repo: disk image is malformed\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vexil::logring
