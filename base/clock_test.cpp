/*
 * Checks the RFC 3339 formatter, the hand-moved clock and the real clock. Formatter cases are
 * built from a Unix second plus nanoseconds and compared as exact text, including times before the
 * epoch and both ends of the representable range. The other tests read time through UnixMillis and
 * Now, so the shared base class is exercised too.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono;

// The cast to the clock's own duration is needed because system_clock may tick more coarsely than
// a nanosecond, and such a narrowing is not implicit.
WallTime At(int64_t unix_seconds, int64_t nanos = 0) {
  return WallTime(duration_cast<WallTime::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

TEST(ClockTest, FormatRFC3339Nano) {
  struct Case {
    WallTime t;
    const char* want;
  } cases[] = {
      {At(0), "1970-01-01T00:00:00Z"},
      {At(1'797'253'521), "2026-12-14T13:05:21Z"},
      {At(1'797'253'521, 500'000'000), "2026-12-14T13:05:21.5Z"},
      {At(1'797'253'521, 120'000), "2026-12-14T13:05:21.00012Z"},
      {At(1'797'253'521, 1), "2026-12-14T13:05:21.000000001Z"},
      {At(1'797'253'521, 999'999'999), "2026-12-14T13:05:21.999999999Z"},
      {At(951'782'400), "2000-02-29T00:00:00Z"},          // leap day
      {At(1'704'067'199, 250'000'000), "2023-12-31T23:59:59.25Z"},
      {At(-1, 500'000'000), "1969-12-31T23:59:59.5Z"},    // before the epoch
  };
  // The last case is -1 s plus 0.5 s, a count of -500,000,000 ns. Division gives whole 0 and a
  // negative fraction, which the formatter turns into second -1 and fraction 500,000,000, hence
  // 23:59:59.5 on the day before.
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
  // The ends of the range: rounding down to the day must not step outside it.
  EXPECT_EQ(FormatRFC3339Nano(WallTime::min()), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(FormatRFC3339Nano(WallTime::max()), "2262-04-11T23:47:16.854775807Z");
}

TEST(ClockTest, FakeClockMovesOnlyWhenTold) {
  FakeClock c(At(1'000));
  EXPECT_EQ(c.UnixMillis(), 1'000'000);
  EXPECT_EQ(c.Now(), c.Now());
  c.Advance(milliseconds(1'500));
  EXPECT_EQ(c.UnixMillis(), 1'001'500);
  // The clock now stands at 1001.5 s, or 16 min 41.5 s; 250 ns more makes the fraction 500000250,
  // printed without its last zero.
  c.Advance(nanoseconds(250));
  EXPECT_EQ(FormatRFC3339Nano(c.Now()), "1970-01-01T00:16:41.50000025Z");
  c.Set(At(5));
  EXPECT_EQ(c.UnixMillis(), 5'000);
  const Clock& as_clock = c;
  EXPECT_EQ(as_clock.Now(), At(5));
}

TEST(ClockTest, SystemClockIsWallTime) {
  auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Both bounds are cut to milliseconds just as UnixMillis does, so equal readings are valid and
  // the comparisons include equality.
  int64_t got = NowUnixMillis();
  auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(got, before);
  EXPECT_LE(got, after);
  EXPECT_EQ(&SystemClock(), &SystemClock());
}

}  // namespace
}  // namespace base
