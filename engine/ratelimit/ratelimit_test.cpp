/*
 * Pins the rate-limit rules without real waiting: a fake clock drives the buckets, and a recording
 * stream stands in for the network, so waits and request sizes can be compared exactly. The tests
 * go from parsing a rate, through charging a bucket, to a connection wrapped with buckets, then to
 * upload slots and the settings read from text. Bucket tests share one pattern: the clock stands
 * still between calls unless a test advances it or a bucket sleeps on it, so debt carries over
 * from one charge to the next. Only the slot tests use real time.
 */
#include "ratelimit/ratelimit.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexil::ratelimit {
namespace {

using namespace std::chrono_literals;

// Time that moves only when told to, or by the amount a caller sleeps.
class FakeTime : public TimeSource {
 public:
  TimePoint Now() override { return now_; }
  // Moves the clock by the time slept, so a bucket that sleeps off its debt finds it refilled at
  // the next charge. There is no lock, so use it from one thread.
  void Sleep(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    now_ += d;
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  TimePoint now_ = TimePoint(std::chrono::hours(1));
};

// Byte units are powers of 1024 but bit units are powers of 1000 divided by 8: "10MB" is 10 *
// 1,048,576, while "100Mbit" is 100 * 1,000,000 / 8 = 12,500,000. Fractions are cut, not rounded:
// "7bit" is 0.875 and gives 0, the same as unlimited.
TEST(ParseRate, Table) {
  struct Case {
    std::string in;
    int64_t want;
  };
  const Case cases[] = {
      {"10MB", 10'485'760},     {"100Mbit", 12'500'000},   {"100Mbit/s", 12'500'000},
      {"100Mbps", 104'857'600}, {"5 MB/s", 5'242'880},     {"1.5g", 1'610'612'736},
      {"64k", 65'536},          {"500", 500},              {"500b", 500},
      {"1kbit/s", 125},         {"0", 0},                  {"", 0},
      {"  2KB  ", 2048},        {"1GBIT", 125'000'000},    {"3mb/s", 3'145'728},
      {"7bit", 0},              {"1.9", 1},                {"+4k", 4096},
  };
  for (const auto& c : cases) {
    auto r = ParseRate(c.in);
    // Ends the test on a failed parse, before *r is read from a result that holds no value.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

// The message keeps the untrimmed input, spaces included. Infinity, hexadecimal and values beyond
// int64 are refused rather than clamped, and a negative rate gets a message of its own.
TEST(ParseRate, ErrorsQuoteTheTextAsGiven) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"10MiB", "\"10MiB\" is not a rate (try 10MB, 100Mbit, or 0 for unlimited)"},
      {" fast ", "\" fast \" is not a rate (try 10MB, 100Mbit, or 0 for unlimited)"},
      {"inf", "\"inf\" is not a rate (try 10MB, 100Mbit, or 0 for unlimited)"},
      {"0x10", "\"0x10\" is not a rate (try 10MB, 100Mbit, or 0 for unlimited)"},
      {"1e30g", "\"1e30g\" is not a rate (try 10MB, 100Mbit, or 0 for unlimited)"},
      {"-5MB", "\"-5MB\" is negative"},
  };
  for (const auto& c : cases) {
    auto r = ParseRate(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.status().message(), c.want);
  }
}

TEST(Bucket, NewAndBurst) {
  FakeTime t;
  EXPECT_EQ(New(0, t), nullptr);
  EXPECT_EQ(New(-1, t), nullptr);
  // A quarter of this rate is 25,000 bytes, so the 64 KiB floor applies; in the next line the
  // quarter, 262,144, is larger and wins.
  EXPECT_EQ(New(100'000, t)->Burst(), 65'536);
  EXPECT_EQ(New(1'048'576, t)->Burst(), 262'144);
  EXPECT_EQ(New(1'048'576, t)->Rate(), 1'048'576);
  EXPECT_EQ(Rate(nullptr), 0);
}

TEST(Bucket, BurstThenWaitForDebt) {
  FakeTime t;
  auto b = New(1'048'576, t);
  // A fresh bucket lets its burst through at once.
  EXPECT_EQ(b->Take(262'144), 0ns);
  // 64 KiB more right after costs 1/16 s.
  EXPECT_EQ(b->Take(65'536), 62'500'000ns);
  // The next caller finds the debt: 64 KiB of debt plus its own 64 KiB.
  EXPECT_EQ(b->Take(65'536), 125'000'000ns);
  // Time refills the debt and then up to the burst, never beyond.
  t.Advance(10s);
  EXPECT_EQ(b->Take(262'144), 0ns);
  // Ten seconds would have refilled 10 MiB, but the bucket stopped at its burst, which the
  // previous charge emptied. One byte at 1,048,576 per second is 953.67 ns, cut to 953.
  EXPECT_EQ(b->Take(1), 953ns);
}

TEST(Bucket, ChargeIsCappedAtTheBurst) {
  FakeTime t;
  auto b = New(100'000, t);  // burst 65,536
  EXPECT_EQ(b->Take(10'000'000), 0ns);
  // Charged 65,536, not 10 MB: one burst refills in 0.65536 s.
  EXPECT_EQ(b->Take(65'536), 655'360'000ns);
}

TEST(Bucket, WaitSleepsOutsideAndNullReturns) {
  FakeTime t;
  // The burst here is 65,536, one second's worth, so the first wait empties the bucket without
  // sleeping and the next 32,768 bytes cost half a second.
  auto b = New(65'536, t);
  Wait(b.get(), 65'536);
  EXPECT_TRUE(t.sleeps.empty());
  Wait(b.get(), 32'768);
  ASSERT_EQ(t.sleeps.size(), 1u);
  EXPECT_EQ(t.sleeps[0], 500ms);
  Wait(b.get(), 0);
  Wait(b.get(), -5);
  Wait(nullptr, 1'000'000);
  EXPECT_EQ(t.sleeps.size(), 1u);
}

// A stream that records the size of every read request and every write.
class CountingConn : public base::Conn {
 public:
  // Fills the whole request, so the size returned is the size asked for; buf must hold n bytes.
  base::Result<size_t> Read(void* buf, size_t n) override {
    asks.push_back(n);
    std::memset(buf, 'r', n);
    return n;
  }
  base::Status Write(const void*, size_t n) override {
    // Counts successful writes only: with fail_after = 1 the first write is recorded and later
    // ones return ErrClosed unrecorded. A negative value turns failure off.
    if (fail_after >= 0 && static_cast<int>(writes.size()) == fail_after) return base::ErrClosed;
    writes.push_back(n);
    return {};
  }
  using base::Conn::Write;
  base::Status Close() override { return {}; }
  std::string LocalAddr() const override { return "l:1"; }
  std::string RemoteAddr() const override { return "r:2"; }
  base::Status SetReadDeadline(base::Deadline) override { return {}; }
  base::Status SetWriteDeadline(base::Deadline) override { return {}; }
  std::vector<size_t> asks, writes;
  int fail_after = -1;
};

TEST(LimitedConn, ReadsAreCutToAChunkAndCharged) {
  FakeTime t;
  auto rd = New(65'536, t);
  auto inner = std::make_unique<CountingConn>();
  // Taken before the move, which leaves inner null; the pointer stays usable while c owns the
  // stream.
  CountingConn* raw = inner.get();
  auto c = Conn(std::move(inner), rd.get(), nullptr);
  std::string buf(200'000, '\0');
  auto n = c->Read(buf.data(), buf.size());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 65'536u);
  EXPECT_EQ(raw->asks, std::vector<size_t>{65'536});
  EXPECT_TRUE(t.sleeps.empty());  // the burst covered it
  ASSERT_TRUE(c->Read(buf.data(), 100).ok());
  ASSERT_EQ(t.sleeps.size(), 1u);  // now in debt
  // Writes pass straight through without a write bucket.
  ASSERT_TRUE(c->Write(buf.data(), buf.size()).ok());
  EXPECT_EQ(raw->writes, std::vector<size_t>{200'000});
  EXPECT_EQ(c->RemoteAddr(), "r:2");
}

TEST(LimitedConn, WritesGoOutInChunks) {
  FakeTime t;
  // The burst is a quarter of the rate, 250,000,000 bytes, far above what is written, so only the
  // cutting into chunks shows: 3 * 65,536 + 3,392 = 200,000.
  auto wr = New(1'000'000'000, t);
  auto inner = std::make_unique<CountingConn>();
  CountingConn* raw = inner.get();
  auto c = Conn(std::move(inner), nullptr, wr.get());
  std::string buf(200'000, 'w');
  ASSERT_TRUE(c->Write(buf.data(), buf.size()).ok());
  EXPECT_EQ(raw->writes, (std::vector<size_t>{65'536, 65'536, 65'536, 3'392}));
  // Reads are untouched without a read bucket.
  ASSERT_TRUE(c->Read(buf.data(), buf.size()).ok());
  EXPECT_EQ(raw->asks, std::vector<size_t>{200'000});
}

TEST(LimitedConn, WriteErrorStopsAndPassesThrough) {
  FakeTime t;
  auto wr = New(1'000'000'000, t);
  auto inner = std::make_unique<CountingConn>();
  // Must be set before inner is moved into the wrapper. The first chunk passes and the second
  // fails, so one size is recorded and the caller receives that same error.
  inner->fail_after = 1;
  CountingConn* raw = inner.get();
  auto c = Conn(std::move(inner), nullptr, wr.get());
  std::string buf(200'000, 'w');
  auto st = c->Write(buf.data(), buf.size());
  EXPECT_TRUE(st.Is(base::ErrClosed));
  EXPECT_EQ(raw->writes.size(), 1u);
}

TEST(LimitedConn, NoBucketsGivesTheSameConnection) {
  auto inner = std::make_unique<CountingConn>();
  base::Conn* raw = inner.get();
  auto c = Conn(std::move(inner), nullptr, nullptr);
  EXPECT_EQ(c.get(), raw);
}

TEST(Slots, AcquireReleaseAndCounts) {
  EXPECT_EQ(NewSlots(0), nullptr);
  EXPECT_EQ(NewSlots(-1), nullptr);
  EXPECT_TRUE(Acquire(nullptr, 0s));
  Release(nullptr);
  EXPECT_EQ(InUse(nullptr), 0);
  EXPECT_EQ(Cap(nullptr), 0);

  auto s = NewSlots(2);
  EXPECT_EQ(Cap(s.get()), 2);
  Release(s.get());  // nothing in use: returns at once
  // A spare release must not push the count below zero, or a later caller could get a slot beyond
  // the cap.
  EXPECT_EQ(InUse(s.get()), 0);
  EXPECT_TRUE(Acquire(s.get(), 0s));
  EXPECT_TRUE(Acquire(s.get(), 0s));
  EXPECT_EQ(InUse(s.get()), 2);
  // With both slots taken, a zero wait is a plain try, while the 10 ms wait below runs out.
  EXPECT_FALSE(Acquire(s.get(), 0s));
  EXPECT_FALSE(Acquire(s.get(), 10ms));
  Release(s.get());
  EXPECT_EQ(InUse(s.get()), 1);
  EXPECT_TRUE(Acquire(s.get(), 0s));
}

TEST(Slots, WaiterTakesASlotReleasedMeanwhile) {
  auto s = NewSlots(1);
  ASSERT_TRUE(s->Acquire(0s));
  std::atomic<bool> got{false};
  // The 45 s is only an upper limit, as the release below lets the waiter go on. The thread uses s
  // and got by reference, so it is joined before either is read or destroyed.
  std::thread waiter([&] { got = s->Acquire(45s); });
  // Release once the waiter is blocked or about to be; either way it must end up with the slot.
  std::this_thread::sleep_for(5ms);
  s->Release();
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(s->InUse(), 1);
}

TEST(Env, BucketsFromValues) {
  FakeTime t;
  auto none = BucketsFromValues(std::nullopt, std::nullopt, t);
  EXPECT_EQ(none.fetch, nullptr);
  EXPECT_EQ(none.seed, nullptr);
  EXPECT_TRUE(none.err.ok());

  auto both = BucketsFromValues(" 10MB ", "64k", t);
  EXPECT_EQ(Rate(both.fetch.get()), 10'485'760);
  EXPECT_EQ(Rate(both.seed.get()), 65'536);

  // A malformed value means no limit; the first error is kept.
  auto bad = BucketsFromValues("lots", "-1MB", t);
  EXPECT_EQ(bad.fetch, nullptr);
  EXPECT_EQ(bad.seed, nullptr);
  EXPECT_EQ(bad.err.message(), "\"lots\" is not a rate (try 10MB, 100Mbit, or 0 for unlimited)");
  // "0" is valid and leaves no error, so the seed value's error is the one reported.
  auto bad_seed = BucketsFromValues("0", "-1MB", t);
  EXPECT_EQ(bad_seed.err.message(), "\"-1MB\" is negative");
}

TEST(Env, SlotsFromValue) {
  EXPECT_EQ(Cap(SlotsFromValue("2").slots.get()), 2);
  EXPECT_EQ(Cap(SlotsFromValue(" 3 ").slots.get()), 3);
  // Null slots alone do not tell "unlimited" from "malformed"; only err does. A negative count is
  // malformed here, although NewSlots takes it as no limit.
  for (const char* unlimited : {"0", ""}) {
    auto s = SlotsFromValue(std::string(unlimited));
    EXPECT_EQ(s.slots, nullptr);
    EXPECT_TRUE(s.err.ok());
  }
  EXPECT_EQ(SlotsFromValue(std::nullopt).slots, nullptr);
  for (const char* bad : {"-1", "two", "2.5"}) {
    auto s = SlotsFromValue(std::string(bad));
    EXPECT_EQ(s.slots, nullptr) << bad;
    EXPECT_EQ(s.err.message(), fmt::format("VEXIL_SEED_SLOTS=\"{}\" is not a slot count", bad));
  }
}

TEST(Env, ProcessWideValuesAreStable) {
  // Whatever the environment says, the answers never change within a process.
  FromEnv();
  // Compares pointers, so this holds whether the environment sets a limit or leaves both sides
  // null.
  EXPECT_EQ(FetchBucket(), FetchBucket());
  EXPECT_EQ(SeedBucket(), SeedBucket());
  EXPECT_EQ(SeedSlots(), SeedSlots());
}

}  // namespace
}  // namespace vexil::ratelimit
