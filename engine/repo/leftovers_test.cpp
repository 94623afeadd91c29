// A writer killed inside a table commit or a blob import leaves its temporary file; the next open
// of the library removes exactly those files, and only when no other process has it open.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "repo/tables.h"
#include "repo/testutil_test.h"

namespace vexil::repo {
namespace {

namespace fs = std::filesystem;
using testing::MustInit;
using testing::TempDir;

// Runs fn in a child process that opens the library itself; returns the child's pid once it has
// been killed by SIGKILL (the child kills itself, or `whileRunning` does it from here).
pid_t KilledWriter(const std::string& lib, const std::function<void(Repo&)>& fn,
                   const std::function<void(pid_t)>& whileRunning = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto r = Repo::Open(lib);
    if (!r.ok()) ::_exit(2);
    fn(**r);
    ::_exit(3);  // the write ended without being killed
  }
  if (whileRunning) whileRunning(pid);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "child status " << st;
  return pid;
}

bool WaitFor(const std::function<bool()>& cond) {
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> TmpFilesUnder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") out.push_back(e.path().string());
  }
  return out;
}

TEST(Leftovers, KilledCommitAndImportAreSweptAtNextOpen) {
  TempDir d;
  const std::string lib = d.Sub("lib");
  std::string held;
  {
    auto r = MustInit(lib);
    auto imported = r->ImportFile(testing::WriteTemp(d, "held.txt", "a blob that stays"), {});
    ASSERT_TRUE(imported.ok()) << imported.status().message();
    held = r->BlobPath(imported->Hash);
  }
  const std::string meta = lib + "/.vexil";

  // Killed inside a table commit, after its manifest was written and before it was imported.
  const pid_t committer = KilledWriter(lib, [](Repo& r) {
    SetBlobAdmission([](const std::string&, int64_t) -> base::Status { ::raise(SIGKILL); return {}; });
    TableEntry e;
    e.Name = "t.table";
    e.Members = std::vector<std::string>{};
    (void)r.CommitTables({e});
  });
  const std::string commitTmp = fmt::format("{}/.commit-{}-0.json", meta, committer);
  ASSERT_TRUE(base::FileExists(commitTmp));

  // Killed inside a blob import, while its copy is being written: the source is a pipe that
  // this test holds open without finishing.
  const std::string fifo = d.Sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string name(64, 'c');
  KilledWriter(
      lib, [&](Repo& r) { (void)r.ImportBlob(name, fifo); },
      [&](pid_t pid) {
        const int w = ::open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(w, 0);
        ASSERT_EQ(::write(w, "partial", 7), 7);
        EXPECT_TRUE(WaitFor([&] { return TmpFilesUnder(meta + "/blobs").size() == 1; }));
        ::kill(pid, SIGKILL);
        ::close(w);
      });
  const auto blobTmps = TmpFilesUnder(meta + "/blobs");
  ASSERT_EQ(blobTmps.size(), 1u);
  // The importer's own open found the library otherwise unused and took the commit's leftover.
  EXPECT_FALSE(base::FileExists(commitTmp));

  // Files of other shapes are not this library's temporaries and stay.
  const std::string hex62(62, 'd');
  const std::vector<std::string> keep = {
      meta + "/.commit-notes.json",  meta + "/commit-1-0.json",
      meta + "/blobs/import-zz.tmp", meta + "/blobs/cc/" + hex62 + ".tmp",
      meta + "/blobs/cc/" + hex62 + ".0123456789ab.tmp.keep", held};
  for (const auto& k : keep) {
    if (!base::FileExists(k)) {
      ASSERT_TRUE(base::WriteFile(k, "x").ok()) << k;
    }
  }
  // One more orphan of the one-pass import's shape.
  const std::string importTmp = meta + "/blobs/import-0123456789ab.tmp";
  ASSERT_TRUE(base::WriteFile(importTmp, "x").ok());

  std::vector<std::string> lines;
  base::SetLogSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  auto r = Repo::Open(lib);
  base::SetLogSinkForTest(nullptr);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_FALSE(base::FileExists(blobTmps[0]));
  EXPECT_FALSE(base::FileExists(importTmp));
  for (const auto& k : keep) EXPECT_TRUE(base::FileExists(k)) << k;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("repo: removed 2 temporary file(s)"), std::string::npos) << lines[0];
}

// Links planted in the library lead its open nowhere: a linked lock file creates nothing where it
// points, and a linked blob directory's matching files outside the library stay.
TEST(Leftovers, PlantedLinksReachNothingOutside) {
  const std::string blobTmp = std::string(62, 'e') + ".0123456789ab.tmp";
  const std::string importTmp = "import-0123456789ab.tmp";
  const struct {
    const char* name;
    const char* link;  // under the library's metadata directory
  } cases[] = {
      {"the lock file", "open.lock"},
      {"a blob directory", "blobs/ab"},
      {"the blob store", "blobs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string lib = d.Sub("lib");
    const std::string out = d.Sub("outside");
    fs::create_directories(out);
    MustInit(lib).reset();
    const std::string meta = lib + "/.vexil";
    for (const auto& f : {blobTmp, importTmp}) ASSERT_TRUE(base::WriteFile(out + "/" + f, "theirs").ok());
    const std::string at = meta + "/" + c.link;
    fs::remove_all(at);
    const std::string target = std::string(c.link) == "open.lock" ? out + "/made" : out;
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);

    auto r = Repo::Open(lib);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_FALSE(fs::exists(out + "/made")) << "the lock file's link was followed";
    for (const auto& f : {blobTmp, importTmp}) EXPECT_TRUE(fs::exists(out + "/" + f)) << f << " removed outside";
  }
}

// While another process (here: another open of the same library) may be writing, its
// temporaries are not orphans: only the open that finds itself alone sweeps.
TEST(Leftovers, NoSweepWhileAnotherOpenerLives) {
  TempDir d;
  const std::string lib = d.Sub("lib");
  auto first = MustInit(lib);
  const std::string tmp = fmt::format("{}/.commit-{}-0.json", first->Root(), ::getpid());
  ASSERT_TRUE(base::WriteFile(tmp, "{}").ok());
  {
    auto second = Repo::Open(lib);
    ASSERT_TRUE(second.ok());
  }
  EXPECT_TRUE(base::FileExists(tmp));
  first.reset();
  auto alone = Repo::Open(lib);
  ASSERT_TRUE(alone.ok());
  EXPECT_FALSE(base::FileExists(tmp));
}

}  // namespace
}  // namespace vexil::repo
