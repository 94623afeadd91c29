/*
 * Exercises the file helpers on a real directory that is created before and removed after each
 * fixture test, and also checks path joining, the log line layout and the log limiter. The limiter
 * is driven with made-up time points, so no test waits.
 */
#include "base/files.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/log.h"

namespace base {
namespace {

mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // Drops the file type bits and keeps the permission, set-id and sticky bits.
  return st.st_mode & 07777;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *MakeTempDir("files-test-"); }
  void TearDown() override { (void)RemoveAll(dir_); }
  std::string dir_;
};

TEST_F(FilesTest, AtomicReplaceKeepsModeAndLeavesNoTemporaries) {
  std::string p = JoinPath(dir_, "config.json");
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600).ok());
  EXPECT_EQ(*ReadFile(p), "two");
  EXPECT_EQ(ModeOf(p), 0600u);
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_)) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
  // The temporary file is made beside the target, so a missing parent fails at open.
  EXPECT_FALSE(WriteFileAtomic(JoinPath(dir_, "missing/x"), "a", 0600).ok());
}

TEST_F(FilesTest, MakeDirsAppliesModeAndIsIdempotent) {
  std::string d = JoinPath(dir_, "a/b/c");
  ASSERT_TRUE(MakeDirs(d, 0700).ok());
  EXPECT_TRUE(IsDir(d));
  EXPECT_EQ(ModeOf(d), 0700u);
  ASSERT_TRUE(MakeDirs(d, 0755).ok());
  EXPECT_EQ(ModeOf(d), 0700u);  // existing directories are left alone
  ASSERT_TRUE(WriteFile(JoinPath(dir_, "f"), "x").ok());
  // A regular file in the directory's place is an error: mkdir reports EEXIST and the IsDir check
  // that follows fails.
  EXPECT_FALSE(MakeDirs(JoinPath(dir_, "f"), 0700).ok());
}

TEST(Paths, Join) {
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
  EXPECT_EQ(JoinPath("", "b"), "b");
}

TEST(Log, LineHasDatePrefixAndLimiterLogsOncePerStreak) {
  std::string got;
  SetLogSinkForTest([&](std::string_view l) { got = std::string(l); });
  Logf("repo: {} failed", "sync");
  // The sink captures a local by reference, so it is removed before the checks.
  SetLogSinkForTest(nullptr);
  ASSERT_GE(got.size(), 20u);
  EXPECT_EQ(got.substr(4, 1), "/");
  // The prefix takes 19 characters, and the message follows after one space.
  EXPECT_EQ(got.substr(19), " repo: sync failed\n");

  LogLimiter lim(std::chrono::minutes(1));
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(lim.Fail(t0));
  EXPECT_FALSE(lim.Fail(t0 + std::chrono::seconds(59)));
  EXPECT_TRUE(lim.Fail(t0 + std::chrono::seconds(60)));
  EXPECT_TRUE(lim.Ok());
  EXPECT_FALSE(lim.Ok());
  // Only one second has passed since the last reported failure, but Ok ended that streak, so the
  // new one is reported at once.
  EXPECT_TRUE(lim.Fail(t0 + std::chrono::seconds(61)));
}

}  // namespace
}  // namespace base
