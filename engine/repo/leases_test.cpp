// The blob-store lock and leases: every road by which a blob enters the store leaves it young, a
// lease keeps it young while it lasts and for a while after, and the lock spans processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "base/clock.h"
#include "merkle/merkle.h"
#include "repo/testutil_test.h"

namespace vexil::repo {
namespace {

using namespace std::chrono_literals;
using testing::MustInit;
using testing::TempDir;

int64_t AgeSecs(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(::time(nullptr)) - st.st_mtim.tv_sec;
}

void SetAge(const std::string& path, std::chrono::seconds age) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - age.count();
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

std::string NameOf(const std::string& data) {
  auto tree = merkle::FileTree(merkle::BlockHashes(data), static_cast<int64_t>(data.size()),
                               merkle::ChoosePieceLength(static_cast<int64_t>(data.size())));
  return base::HexEncode(tree->PiecesRoot);
}

// An old blob that enters the store again, by any road, is as young as that moment.
TEST(BlobStore, EveryRoadInMakesAnOldBlobYoung) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  const std::string data = "an old blob coming back";
  const std::string h = NameOf(data);
  const std::string src = d.Sub("src");
  ASSERT_TRUE(base::WriteFile(src, data).ok());
  struct Case {
    const char* name;
    std::function<base::Status()> in;
  } cases[] = {
      {"ImportBlob", [&] { return r->ImportBlob(h, src); }},
      {"ImportFile", [&] { return r->ImportFile(src, "again.txt").status(); }},
      {"AdoptBlob", [&] {
         const std::string part = r->PartPath(h);
         RETURN_IF_ERROR(base::WriteFile(part, data));
         return r->AdoptBlob(h, part);
       }},
  };
  ASSERT_TRUE(r->ImportBlob(h, src).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetAge(r->BlobPath(h), 3h);
    ASSERT_GE(AgeSecs(r->BlobPath(h)), 3 * 3600);
    ASSERT_TRUE(c.in().ok());
    EXPECT_LE(AgeSecs(r->BlobPath(h)), 5);
  }
}

TEST(BlobLease, HoldsWhileLeasedAndForTheWindowAfter) {
  TempDir d;
  base::FakeClock clock;
  Options o;
  o.clock = &clock;
  auto r = MustInit(d.Sub("lib"), o);
  const std::string src = d.Sub("src");
  ASSERT_TRUE(base::WriteFile(src, "leased bytes").ok());
  const std::string h = NameOf("leased bytes");
  ASSERT_TRUE(r->ImportBlob(h, src).ok());
  const std::string absent = NameOf("not here");

  SetAge(r->BlobPath(h), 2h);
  auto a = r->LeaseBlobs({h, absent, "not-a-blob-name", h});
  EXPECT_EQ(a->Hashes(), (std::vector<std::string>{std::min(h, absent), std::max(h, absent)}));
  EXPECT_EQ(a->Present(), std::vector<std::string>{h});
  // An old file is made young for collectors in other processes that cannot see the lease.
  EXPECT_LE(AgeSecs(r->BlobPath(h)), 5);
  auto b = r->LeaseBlobs({h});
  EXPECT_TRUE(r->BlobLeased(h, 0ms));
  a.reset();
  EXPECT_TRUE(r->BlobLeased(h, 0ms)) << "the second lease still holds";
  SetAge(r->BlobPath(h), 5min);
  b.reset();
  EXPECT_GE(AgeSecs(r->BlobPath(h)), 290) << "a file touched lately is left as it is";
  EXPECT_FALSE(r->BlobLeased(h, 0ms));
  EXPECT_TRUE(r->BlobLeased(h, 60min));
  clock.Advance(59min);
  EXPECT_TRUE(r->BlobLeased(h, 60min));
  clock.Advance(1min);
  EXPECT_FALSE(r->BlobLeased(h, 60min));
  EXPECT_FALSE(r->BlobLeased(NameOf("never leased"), 60min));
}

// Another process holding the library's blob-store lock keeps this one waiting until it lets go.
TEST(BlobStoreLock, SpansProcesses) {
  TempDir d;
  auto r = MustInit(d.Sub("lib"));
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open((r->Root() + "/blobs.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 'x';
    if (::write(ready[1], &c, 1) != 1 || ::read(release[0], &c, 1) != 1) ::_exit(1);
    ::_exit(0);  // the lock goes with the process
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::atomic<bool> got{false};
  std::thread locker([&] {
    auto locked = r->LockBlobStore();
    got = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(got.load());
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  locker.join();
  EXPECT_TRUE(got.load());
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace vexil::repo
