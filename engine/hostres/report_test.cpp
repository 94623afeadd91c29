/*
 * Pins the text form of a Report and the rules for reading it back, then the state file a serving
 * daemon leaves in a directory. The first three tests take reports through String and Parse, where
 * names that would break the separators are dropped and bad input costs only the field or entry it
 * sits in. SpareCores is checked on plain numbers. The last test writes serve-state.json at chosen
 * ages, reads it with ReadServeState under a fake clock, and then lets Sample merge it into a
 * Report under the system clock.
 */
#include "hostres/report.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/files.h"

namespace vexil::hostres {
namespace {

using namespace std::chrono_literals;

TEST(Report, StringForms) {
  Report r;
  r.Cores = 8;
  r.Load1 = 1.5;
  r.MemFree = 1000;
  r.DiskFree = 2000;
  // -1 is written out like any other number, while the fields still unset here (MHz, Machine,
  // Holds, Caps, Pipes) leave no key at all.
  r.Slots = -1;
  EXPECT_EQ(String(r), "c=8;l=1.50;m=1000;d=2000;s=-1");

  r.MHz = 3200;
  r.Machine = "ab12cd34";
  // Names holding a blank or a separator are left out, and the rest come out sorted, so cpu
  // precedes gpu.
  r.Holds = {{"gpu", 0.5}, {"bad name", 1}, {"a:b", 1}, {"cpu", 2}};
  r.Caps = {"torch", "bad;cap", "onnx"};
  PipeGossip p;
  p.Status = "running";
  p.LastPass = 100;
  // One decimal is kept for rates: 1.25 is an exact tie in binary and prints as 1.2.
  p.InRate = 1.25;
  p.OutRate = 2;
  p.LagMs = 7;
  p.Backlog = 3;
  p.Rows = 9;
  p.CPUCores = 0.5;
  p.CPUMsPerDoc = 1.25;
  p.Hist = {{10, 0.12345, 1.5}, {20, 1, 2}};
  p.Steps = {{"s1", {4, 2.5}}, {"bad step", {1, 1}}};
  r.Pipes["p1"] = p;
  r.Pipes["bad:pipe"] = p;
  PipeGossip q;
  // A status without a letter of its own is written as "-", and the empty history and steps still
  // keep their colons.
  q.Status = "other";
  r.Pipes["p2"] = q;
  EXPECT_EQ(String(r),
            "c=8;l=1.50;m=1000;d=2000;s=-1;f=3200;b=ab12cd34;h=cpu:2.000|gpu:0.500;k=onnx|torch;"
            "p=p1:r:100:1.2:2.0:7:3:9:0.500:1.250:10,0.1235,1.500@20,1.0000,2.000:s1@4.0,2.5|"
            "p2:-:0:0.0:0.0:0:0:0:0.000:0.000::");
  r.Machine = "has blank";
  EXPECT_EQ(String(r).find(";b="), std::string::npos);
}

TEST(Report, ParseTable) {
  auto [a, seenA] = Parse("c=4;x=1");
  EXPECT_TRUE(seenA);
  EXPECT_EQ(a.Cores, 4);
  EXPECT_EQ(a.MemFree, -1);
  EXPECT_EQ(a.DiskFree, -1);
  EXPECT_EQ(a.Slots, -1);
  EXPECT_EQ(a.Load1, -1);
  EXPECT_EQ(a.MHz, 0);
  EXPECT_FALSE(Parse("x=1").second);
  EXPECT_FALSE(Parse("   ").second);
  EXPECT_FALSE(Parse("").second);
  // None of these is a known key with a value: a longer key, a key without "=", and an empty key.
  EXPECT_FALSE(Parse("cc=1;c;=").second);

  // Only p1 and p2 survive: p3 has a last pass that is no number, and the fourth name holds a
  // blank. The unknown status letter q costs p2 its status, not its entry.
  auto pipes = Parse("p=p1:r:100|p2:q:100|p3:r:abc|bad name:r:1").first.Pipes;
  ASSERT_EQ(pipes.size(), 2u);
  EXPECT_EQ(pipes["p1"].Status, "running");
  EXPECT_EQ(pipes["p1"].LastPass, 100);
  EXPECT_EQ(pipes["p1"].InRate, 0);
  EXPECT_EQ(pipes["p2"].Status, "");

  // Numbers that do not parse read as 0; beyond the range, the nearest limit.
  auto n = Parse("c=x;m=99999999999999999999;d=-99999999999999999999;l=y").first;
  EXPECT_EQ(n.Cores, 0);
  EXPECT_EQ(n.MemFree, INT64_MAX);
  EXPECT_EQ(n.DiskFree, INT64_MIN);
  EXPECT_EQ(n.Load1, 0);

  // Bad history points and steps are skipped one by one.
  auto h = Parse("p=p1:s:5:1:2:3:4:5:6:7:1,2,3@x,1,2@4,5:a@1,2~b~c d@1,2~e@1,x").first.Pipes["p1"];
  EXPECT_EQ(h.Status, "streaming");
  // Point "x,1,2" has a bad number and "4,5" is too short. Among the steps, b has no figures, "c
  // d" holds a blank and e has a bad number.
  ASSERT_EQ(h.Hist.size(), 1u);
  EXPECT_EQ(h.Hist[0], (CpuPoint{1, 2, 3}));
  ASSERT_EQ(h.Steps.size(), 1u);
  EXPECT_EQ(h.Steps["a"], (StepStat{1, 2}));
}

TEST(Report, RoundTrip) {
  Report r;
  r.Cores = 16;
  // Equality after the trip needs values that fit the printed decimals: a load of 2.25 fits two,
  // but a rate of 1.25 would return as 1.2.
  r.Load1 = 2.25;
  r.MemFree = 123456789;
  r.DiskFree = 987654321;
  r.Slots = 4;
  r.MHz = 2400;
  r.Machine = "0a1b2c3d";
  r.Holds = {{"gpu", 1.5}};
  r.Caps = {"a", "b"};
  PipeGossip p;
  p.Status = "streaming";
  p.LastPass = 1765700000000;
  p.InRate = 10.5;
  p.OutRate = 3.5;
  p.LagMs = 12;
  p.Backlog = 2;
  p.Rows = 77;
  p.CPUCores = 1.25;
  p.CPUMsPerDoc = 0.5;
  p.Hist = {{1, 0.5, 0.25}};
  p.Steps = {{"step.1", {10, 2.5}}};
  r.Pipes["pipe/a"] = p;
  auto [back, seen] = Parse(String(r));
  EXPECT_TRUE(seen);
  EXPECT_EQ(back, r);
}

TEST(Report, SpareCores) {
  Report r;
  r.Cores = 8;
  r.Load1 = 9.5;
  EXPECT_EQ(SpareCores(r), 0);
  // A load of -1 means unknown, so the result is 0 and not 8 + 1 = 9.
  r.Load1 = -1;
  EXPECT_EQ(SpareCores(r), 0);
  r.Load1 = 2.25;
  EXPECT_EQ(SpareCores(r), 5.75);
  r.Cores = 0;
  EXPECT_EQ(SpareCores(r), 0);
}

TEST(ServeState, FreshnessBoundaryAndSample) {
  auto dir = *base::MakeTempDir("serve-state");
  base::FakeClock clock;
  const int64_t now = clock.UnixMillis();
  // ASSERT_TRUE returns from the enclosing function, so the lambda has to return void.
  auto write = [&](int64_t ts, bool stopped) {
    ASSERT_TRUE(base::WriteFile(dir + "/serve-state.json",
                                fmt::format(R"({{"pid":7,"slots":3,"free":1,"ts":{},"stopped":{},)"
                                            R"("holds":{{"gpu":0.5}},"caps":["torch"],"pipelines":[)"
                                            R"({{"name":"p1","status":"running","lastPass":5,"p50Ms":12.9}},)"
                                            R"({{"name":"p2","status":"paused"}}]}})",
                                            ts, stopped ? "true" : "false"))
                    .ok());
  };
  struct Case {
    int64_t ageMs;
    bool stopped;
    bool fresh;
  };
  // The limit is inclusive at 30,000 ms, and a stopped daemon is not fresh even at age 0.
  for (const Case& c : std::vector<Case>{{0, false, true},
                                         {30'000, false, true},
                                         {30'001, false, false},
                                         {31'000, false, false},
                                         {-60'000, false, true},  // a time in the future
                                         {0, true, false}}) {
    write(now - c.ageMs, c.stopped);
    auto [st, fresh] = ReadServeState(dir, clock);
    EXPECT_EQ(fresh, c.fresh) << c.ageMs << " " << c.stopped;
    EXPECT_EQ(st.Slots, 3);
  }
  ASSERT_TRUE(base::WriteFile(dir + "/serve-state.json", "not json").ok());
  auto [bad, badFresh] = ReadServeState(dir, clock);
  EXPECT_FALSE(badFresh);
  // An unreadable state gives 0 slots, unlike the -1 of a Report that has no figures.
  EXPECT_EQ(bad.Slots, 0);

  // Sample takes the daemon's figures only from a fresh file.
  write(base::SystemClock().UnixMillis(), false);
  // Sample takes no clock, so the file was stamped with system time.
  Report r = Sample(dir);
  EXPECT_GT(r.Cores, 0);
  EXPECT_GT(r.DiskFree, 0);
  EXPECT_EQ(r.Slots, 3);
  EXPECT_EQ(r.Caps, std::vector<std::string>{"torch"});
  // The paused p2 is left out.
  ASSERT_EQ(r.Pipes.size(), 1u);
  // 12.9 is truncated; rounding would give 13.
  EXPECT_EQ(r.Pipes["p1"].LagMs, 12);
  write(base::SystemClock().UnixMillis() - 31'000, false);
  Report stale = Sample(dir);
  EXPECT_EQ(stale.Slots, -1);
  EXPECT_TRUE(stale.Pipes.empty());
  EXPECT_TRUE(stale.Caps.empty());
  EXPECT_TRUE(stale.Holds.empty());
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace vexil::hostres
