/*
 * Tests the switch names and how the flags start from the environment. The flags are read once per
 * process, so one test starts this same binary again with chosen variables and a filter for the
 * child test, and takes the result from its exit code. In an ordinary run the child test skips
 * itself.
 */
#include "base/trace.h"

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace base::trace {
namespace {

TEST(Trace, NamesRoundTrip) {
  for (Switch s : {Switch::Sync, Switch::Pipe, Switch::Pex}) EXPECT_EQ(Named(Name(s)), s);
  for (const char* bad : {"", "Sync", "pipe ", "trace"}) EXPECT_FALSE(Named(bad).has_value()) << bad;
}

// Run by StartsFromTheEnvironment in a process of its own, whose environment sets two switches.
TEST(Trace, ChildSeesItsEnvironment) {
  if (std::getenv("QF_TRACE_CHILD") == nullptr) GTEST_SKIP() << "run by StartsFromTheEnvironment";
  EXPECT_TRUE(On(Switch::Pipe));
  EXPECT_FALSE(On(Switch::Sync));  // set but empty
  EXPECT_TRUE(On(Switch::Pex));
  Set(Switch::Pipe, false);
  EXPECT_FALSE(On(Switch::Pipe));
  EXPECT_STREQ(std::getenv("VEXIL_PIPE_TRACE"), "1");  // the flag moves, the environment stays
}

TEST(Trace, StartsFromTheEnvironment) {
  std::vector<std::string> env = {"QF_TRACE_CHILD=1", "VEXIL_PIPE_TRACE=1", "VEXIL_SYNC_TRACE=", "VEXIL_PEX_DEBUG=yes"};
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=Trace.ChildSeesItsEnvironment"};
  std::vector<char*> argv, envp;
  // The pointers lead into args and env, so neither vector may change before the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Sends the child's standard output to /dev/null, which keeps its test report out of this one.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 01, 0);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only after a normal exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace base::trace
