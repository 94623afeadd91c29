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
  auto t = withTimeout(nullptr, std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(t.timedOut());
  t.stop();
  EXPECT_EQ(timeoutErr(std::chrono::seconds(300)).message(),
            "duckdb: timed out after 5m0s (set VEXIL_QUERY_TIMEOUT, in seconds, or 0 for no limit)");
}

}  // namespace
}  // namespace vexil::duckexec
