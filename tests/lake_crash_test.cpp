// Crash safety of document puts: a writer process is killed with SIGKILL at each step of the put
// path and at random moments. After every kill the library opens, every document whose put was
// acknowledged is readable, no manifest names a member this node does not hold, and the next
// writer carries on.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "repo/repo.h"

extern char** environ;

namespace vexil {
namespace {

const std::string kBin = QF_DUCKDB_BIN;
const std::string kWriter = QF_CRASH_WRITER;

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Waits for the child; true when it was killed by SIGKILL, false when it exited (code in *code).
bool Reap(pid_t pid, int* code) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (WIFSIGNALED(st)) return WTERMSIG(st) == SIGKILL;
  *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return false;
}

std::set<std::string> Acked(const std::string& log) {
  std::set<std::string> ids;
  auto body = base::ReadFile(log);
  if (!body.ok()) return ids;
  std::istringstream in(*body);
  std::string line;
  while (std::getline(in, line))
    if (line.size() == 24) ids.insert(line);  // a torn last line was never acknowledged
  return ids;
}

class LakeCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("lake-crash");
    lib_ = dir_ + "/lib";
    auto r = repo::Repo::Init(lib_, "crash-lib", "here");
    ASSERT_TRUE(r.ok()) << r.status().message();
    ASSERT_TRUE((*r)->Close().ok());
  }
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Opens the library and checks it against the acknowledged ids.
  void Check(const std::set<std::string>& acked, int round) {
    SCOPED_TRACE("round " + std::to_string(round));
    lake::ResetMemberCaches();
    auto r = repo::Repo::Open(lib_);
    ASSERT_TRUE(r.ok()) << r.status().message();
    auto cm = lake::collectionMembers(**r, "docs", false, false);
    ASSERT_TRUE(cm.ok());
    std::vector<std::string> members = *cm ? (*cm)->Members : std::vector<std::string>{};
    std::set<std::string> distinct(members.begin(), members.end());
    EXPECT_EQ(distinct.size(), members.size());
    for (const auto& h : members) EXPECT_TRUE((*r)->HasBlobLocal(h)) << h;
    if (!acked.empty()) {
      ASSERT_FALSE(members.empty());
      std::string files;
      for (const auto& h : members) files += (files.empty() ? "" : ", ") + lake::sqlQuote((*r)->BlobPath(h));
      auto rows = lake::duckJSON(kBin, {}, "SELECT DISTINCT _id FROM read_parquet([" + files + "])");
      ASSERT_TRUE(rows.ok()) << rows.status().message();
      std::set<std::string> stored;
      for (const auto& row : *rows) stored.insert(row["_id"].get<std::string>());
      for (const auto& id : acked) EXPECT_TRUE(stored.count(id)) << "acknowledged " << id << " is lost";
    }
    ASSERT_TRUE((*r)->Close().ok());
  }
  std::string dir_, lib_;
};

TEST_F(LakeCrash, KilledWritersLoseNothingAcknowledged) {
  const std::string log = dir_ + "/acked";
  const std::vector<std::string> steps = {"member-written", "member-imported", "commit-start", "txn-committed",
                                          "before-return"};
  std::mt19937 rng(std::random_device{}());
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; round++) {
    pid_t pid;
    // The first rounds die at each named step (its first to third passage), the rest at random
    // moments.
    if (round < 3 * static_cast<int>(steps.size())) {
      const std::string step = steps[round % steps.size()];
      pid = Spawn({kWriter, lib_, "docs", log, "0", step, std::to_string(1 + round / steps.size())});
      ASSERT_GT(pid, 0);
    } else {
      pid = Spawn({kWriter, lib_, "docs", log, "0"});
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 600)(rng)));
      ::kill(pid, SIGKILL);
    }
    int code = 0;
    const bool killed = Reap(pid, &code);
    ASSERT_TRUE(killed) << "round " << round << ": the writer exited with " << code;
    Check(Acked(log), round);
    if (HasFatalFailure()) return;
  }
  // The next writer carries on.
  pid_t pid = Spawn({kWriter, lib_, "docs", log, "3"});
  int code = -1;
  ASSERT_FALSE(Reap(pid, &code));
  EXPECT_EQ(code, 0);
  const auto acked = Acked(log);
  EXPECT_GE(acked.size(), 3u);
  Check(acked, kRounds);
}

}  // namespace
}  // namespace vexil
