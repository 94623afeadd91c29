#include "duckexec/duckexec.h"

#include <gtest/gtest.h>

#include <thread>

namespace vexil::duckexec {
namespace {

TEST(Duckexec, NotBuiltAndTranslation) {
  EXPECT_TRUE(Open("/tmp").status().Is(ErrNotBuilt));
  auto r = cliStmts({" SELECT 1; ", "", ".mode json", ".headers on", ".output /x/o'1.json", "SELECT 2;;",
                     ".output /dev/null", "SELECT 3;"});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, (std::vector<std::string>{"SELECT 1;", "COPY (SELECT 2) TO '/x/o''1.json' (FORMAT json, HEADER true);",
                                          "SELECT 3;"}));
  EXPECT_EQ(cliStmts({".headers maybe"}).status().message(), "duckexec: .headers takes on or off, got \"maybe\"");
  EXPECT_EQ(cliStmts({".shell ls"}).status().message(), "duckexec: no in-process equivalent for the CLI command \".shell\"");
  auto none = withTimeout(nullptr, std::chrono::nanoseconds::zero());
  none.stop();
  EXPECT_FALSE(none.timedOut());
  // The limit fires on a thread of its own: wait for it (a busy machine may take a while to run it),
  // with a generous guard so a limit that never fires fails instead of hanging.
  auto t = withTimeout(nullptr, std::chrono::milliseconds(1));
  for (auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !t.timedOut() && std::chrono::steady_clock::now() < guard;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(t.timedOut());
  t.stop();
  EXPECT_EQ(timeoutErr(std::chrono::seconds(300)).message(),
            "duckdb: timed out after 5m0s (set VEXIL_QUERY_TIMEOUT, in seconds, or 0 for no limit)");
}

}  // namespace
}  // namespace vexil::duckexec
