/*
 * Checks the sample ring and the sampler that fills it. The ring is filled past its limit,
 * filtered by time and turned into JSON. The FakeProc test writes a small proc tree, takes a
 * sample, rewrites the counters and takes another, so that the expected rates follow from known
 * differences. The last two tests read the real proc file system, one directly and one through the
 * background thread. The ring is shared by the whole process, so the tests that use it empty it
 * before and after.
 */
#include "util/util.h"

#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/files.h"

namespace vexil::util {
namespace {

TEST(Samples, RingKeepsTheNewestAndFiltersBySince) {
  ResetSamplesForTest();
  // Ten samples more than the ring holds, 1450 in all, so that the oldest ten must be dropped.
  for (int64_t i = 1; i <= static_cast<int64_t>(kKeep) + 10; ++i) {
    Sample s;
    s.At = i * 5000;
    Record(s);
  }
  auto all = Samples(0);
  ASSERT_EQ(all.size(), kKeep);
  // Samples 1 to 10 were pushed out, which leaves number 11 as the oldest.
  EXPECT_EQ(all.front().At, 11 * 5000);
  EXPECT_EQ(all.back().At, static_cast<int64_t>(kKeep + 10) * 5000);
  // Numbers kKeep + 8, + 9 and + 10 remain; the first is there because the bound is inclusive.
  auto recent = Samples(static_cast<int64_t>(kKeep + 8) * 5000);  // at or after
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent.front().At, static_cast<int64_t>(kKeep + 8) * 5000);
  EXPECT_TRUE(Samples(INT64_MAX).empty());
  ResetSamplesForTest();

  // The values follow the declaration order of Sample's fields, while the expected JSON has its
  // keys sorted.
  Sample s{1700000000000, 12.5, 1024, 3, 4096, 8192, true, 10, 20, true};
  EXPECT_EQ(base::CanonicalJson(SampleJson(s)),
            R"({"at":1700000000000,"cpu":12.5,"duck":true,"memTot":8192,"memUsed":4096,"netIn":10,"netOk":true,)"
            R"("netOut":20,"rss":1024,"threads":3})");
}

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *base::MakeTempDir("proc");
    // CPU times in a stat file count clock ticks, so the test scales by the host's tick rate
    // instead of assuming 100 a second.
    ticks = sysconf(_SC_CLK_TCK);
  }
  void TearDown() override { (void)base::RemoveAll(root); }

  // Writes the stat and status files of one process. A second call with the same pid replaces its
  // figures, which is how the test lets time pass.
  void Process(int pid, const std::string& comm, int ppid, long utime, long stime, int threads, long rssKB) {
    ASSERT_TRUE(base::MakeDirs(fmt::format("{}/{}", root, pid), 0755).ok());
    // The resident size in stat is in pages, here of 4 KB, whereas status gives it in kB.
    ASSERT_TRUE(base::WriteFile(fmt::format("{}/{}/stat", root, pid),
                                fmt::format("{} ({}) S {} {} {} 0 -1 4194560 100 0 0 0 {} {} 0 0 20 0 {} 0 12345 "
                                            "1000000 {} 18446744073709551615\n",
                                            pid, comm, ppid, pid, pid, utime, stime, threads, rssKB / 4))
                    .ok());
    ASSERT_TRUE(base::WriteFile(fmt::format("{}/{}/status", root, pid),
                                fmt::format("Name:\t{}\nVmPeak:\t  999999 kB\nVmRSS:\t  {} kB\nThreads:\t{}\n", comm,
                                            rssKB, threads))
                    .ok());
  }
  // Received bytes are the first column after the interface name and sent bytes the ninth.
  void Net(long ethIn, long ethOut, long loBytes) {
    ASSERT_TRUE(base::MakeDirs(root + "/net", 0755).ok());
    ASSERT_TRUE(base::WriteFile(root + "/net/dev",
                                fmt::format("Inter-|   Receive                                                |  Transmit\n"
                                            " face |bytes    packets errs drop fifo frame compressed multicast|bytes    "
                                            "packets errs drop fifo colls carrier compressed\n"
                                            "    lo: {0} 10 0 0 0 0 0 0 {0} 10 0 0 0 0 0 0\n"
                                            "  eth0: {1} 20 0 0 0 0 0 0 {2} 30 0 0 0 0 0 0\n",
                                            loBytes, ethIn, ethOut))
                    .ok());
  }

  std::string root;
  long ticks = 100;
};

TEST_F(FakeProc, FiguresOfTheProcessItsDuckDBAndTheHost) {
  // Spaces and parentheses in the name mean that the stat fields can only be found by looking past
  // the last closing parenthesis.
  Process(100, "brel mont (x)", 1, 100, 50, 7, 2048);
  Process(200, "duckdb", 100, 10, 0, 4, 1000);
  Process(300, "duckdb", 1, 10, 0, 4, 5000);    // not this process's
  Process(400, "python3", 100, 10, 0, 1, 7000);  // not DuckDB
  ASSERT_TRUE(base::WriteFile(root + "/meminfo", "MemTotal:       16384000 kB\nMemFree:  100 kB\n").ok());
  Net(1000, 2000, 50);

  Sampler s(root, 100);
  Sample a = s.Take(1'000'000);
  EXPECT_EQ(a.At, 1'000'000);
  // A rate needs an earlier reading, so the first sample has none.
  EXPECT_EQ(a.CPU, 0);
  EXPECT_EQ(a.RSS, 2048 * 1024);
  EXPECT_EQ(a.Threads, 7);
  EXPECT_EQ(a.MemUsed, (2048 + 1000) * 1024);
  EXPECT_EQ(a.MemTot, 16384000LL * 1024);
  EXPECT_TRUE(a.Duck);
  EXPECT_TRUE(a.NetOK);
  EXPECT_EQ(a.NetIn, 0);

  // Five seconds later: two CPU seconds of the process and one of its DuckDB, 5000 bytes in and
  // 10000 out on eth0; loopback traffic does not count.
  Process(100, "brel mont (x)", 1, 100 + 2 * ticks, 50, 9, 2048);
  Process(200, "duckdb", 100, 10 + ticks, 0, 4, 1000);
  Net(6000, 12000, 999999);
  Sample b = s.Take(1'005'000);
  // Three CPU seconds over five elapsed seconds make 60 percent; the elapsed time comes from the
  // arguments of Take, not from a clock.
  EXPECT_DOUBLE_EQ(b.CPU, 60.0);
  EXPECT_EQ(b.Threads, 9);
  // (6000 - 1000) / 5 is 1000 bytes a second in, and (12000 - 2000) / 5 is 2000 out.
  EXPECT_EQ(b.NetIn, 1000);
  EXPECT_EQ(b.NetOut, 2000);

  // The DuckDB process ended (its time goes with it), and the network counters are gone.
  ASSERT_TRUE(base::RemoveAll(root + "/200").ok());
  ASSERT_TRUE(base::RemoveAll(root + "/net").ok());
  Sample c = s.Take(1'010'000);
  EXPECT_FALSE(c.Duck);
  // The summed CPU time fell when process 200 vanished; the rate must be 0 and not negative.
  EXPECT_EQ(c.CPU, 0);
  EXPECT_EQ(c.MemUsed, 2048 * 1024);
  EXPECT_FALSE(c.NetOK);
  EXPECT_EQ(c.NetIn, 0);
}

TEST(Sampler, ReadsThisProcess) {
  Sampler s;
  (void)s.Take(base::NowUnixMillis());
  // The extra millisecond keeps the two times apart even when both calls fall in the same one.
  Sample x = s.Take(base::NowUnixMillis() + 1);
  EXPECT_GT(x.RSS, 0);
  EXPECT_GE(x.Threads, 1);
  EXPECT_GT(x.MemTot, x.RSS);
  EXPECT_GE(x.MemUsed, x.RSS);
  EXPECT_TRUE(x.NetOK);
}

TEST(Sampler, ProcessWideSamplerRecordsAtOnceAndStops) {
  ResetSamplesForTest();
  StartSampler();
  StartSampler();
  // Waits up to 60 seconds for the first sample, in steps of 10 ms.
  for (int i = 0; i < 6000 && Samples(0).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  StopSampler();
  StopSampler();
  auto got = Samples(0);
  // One sample shows that the second start added no thread and that the stop came before the next
  // Interval.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_GT(got[0].RSS, 0);
  ResetSamplesForTest();
}

}  // namespace
}  // namespace vexil::util
