// Wall time and an injectable clock, so code with time rules (expiry, idle lock, back-off) can be
// tested at its boundaries without sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace base {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  int64_t UnixMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Now().time_since_epoch()).count();
  }
};

// The real clock (process-wide instance).
const Clock& SystemClock();

// A clock that only moves when told to.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)))
      : now_ns_(start.time_since_epoch().count()) {}
  WallTime Now() const override { return WallTime(WallTime::duration(now_ns_.load())); }
  void Set(WallTime t) { now_ns_ = t.time_since_epoch().count(); }
  void Advance(std::chrono::nanoseconds d) {
    now_ns_ += std::chrono::duration_cast<WallTime::duration>(d).count();
  }

 private:
  std::atomic<WallTime::rep> now_ns_;
};

// Unix milliseconds of the real clock.
int64_t NowUnixMillis();
// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped, none at a whole second:
// "2026-12-14T13:05:21.5Z".
std::string FormatRFC3339Nano(WallTime t);

}  // namespace base
