#include "base/clock.h"

#include <fmt/format.h>

namespace base {

namespace {

class RealClock : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const Clock& SystemClock() {
  // Never destroyed: threads that outlive the statics at exit (the log capture's reader) still
  // read the time.
  static const RealClock* c = new RealClock;
  return *c;
}

int64_t NowUnixMillis() { return SystemClock().UnixMillis(); }

std::string FormatRFC3339Nano(WallTime t) {
  using namespace std::chrono;
  // Whole seconds and the fraction apart: rounding the nanosecond count down to a day could
  // leave the range of the count near its ends.
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t whole = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --whole;
  }
  const seconds secs(whole);
  const auto day = floor<days>(secs);
  year_month_day ymd{sys_days(day)};
  const seconds in_day = secs - day;  // non-negative
  auto h = duration_cast<hours>(in_day);
  auto m = duration_cast<minutes>(in_day - h);
  auto s = duration_cast<seconds>(in_day - h - m);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                h.count(), m.count(), s.count());
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace base
