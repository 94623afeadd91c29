// Rate limits and upload slots: token buckets that bound how fast blob bytes move, a wrapper that
// applies them to a connection, and a counting semaphore that caps concurrent uploads.
//
// A null bucket or null slots means "no limit", and every function here accepts null. The
// process-wide buckets and slots come from the environment, read once per process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/net.h"
#include "base/status.h"

namespace vexil::ratelimit {

// Where a bucket reads the time and how it sleeps; tests substitute a fake that moves only when
// told (or when slept on), so the rules can be pinned without waiting.
class TimeSource {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~TimeSource() = default;
  virtual TimePoint Now() = 0;
  virtual void Sleep(std::chrono::nanoseconds d) = 0;
};
// The monotonic clock and a real sleep.
TimeSource& RealTime();

// The most one limited read asks for and the size of the pieces a limited write is cut into.
inline constexpr size_t kChunk = 65'536;

// A token bucket: up to `burst` bytes at once, refilled at `rate` bytes per second. Tokens go
// negative while callers are in debt; the next caller finds that debt and waits it off.
class Bucket {
 public:
  Bucket(double rate, TimeSource& ts);

  int64_t Rate() const { return static_cast<int64_t>(rate_); }
  double Burst() const { return burst_; }

  // Charges n bytes (at most the burst) and returns how long the caller must wait to stay
  // within the rate. Never sleeps.
  std::chrono::nanoseconds Take(double n);
  // Charges n bytes and sleeps off the wait, outside the lock.
  void Wait(int64_t n);

 private:
  TimeSource& ts_;
  std::mutex mu_;
  double rate_;
  double burst_;
  double tokens_;
  TimeSource::TimePoint last_;
};

// A bucket of bytes_per_sec, or null (no limit) when that is 0 or less. The burst is the greater of
// a quarter of the rate and 64 KiB; the bucket starts full.
std::unique_ptr<Bucket> New(int64_t bytes_per_sec, TimeSource& ts = RealTime());
// Bytes per second of a bucket; 0 for null.
int64_t Rate(const Bucket* b);
// Charges n bytes and sleeps as needed; returns at once for null or n <= 0.
void Wait(Bucket* b, int64_t n);

// Wraps c so that reads charge rd and writes charge wr (either may be null); c itself when both are
// null. The buckets must outlive the connection.
std::unique_ptr<base::Conn> Conn(std::unique_ptr<base::Conn> c, Bucket* rd, Bucket* wr);

// Parses a rate such as "10MB", "100Mbit", "5 MB/s", "1.5g" or "64k" into bytes per second; the
// empty text and "0" are 0 (unlimited). "100Mbps" counts megabytes: the "ps" is taken off before
// the "bit" check, so only "bit" selects bits.
base::Result<int64_t> ParseRate(std::string_view text);

// A counting semaphore with a fixed number of slots.
class Slots {
 public:
  explicit Slots(int n) : cap_(n) {}
  // Takes a free slot, waiting at most `wait` for one; false when none came free in time.
  bool Acquire(std::chrono::nanoseconds wait);
  // Frees one slot; does nothing when none is in use. Never blocks.
  void Release();
  int InUse() const;
  int Cap() const { return cap_; }

 private:
  const int cap_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  int used_ = 0;
};

// n slots, or null (no limit) for n <= 0.
std::unique_ptr<Slots> NewSlots(int n);
bool Acquire(Slots* s, std::chrono::nanoseconds wait);  // true at once for null
void Release(Slots* s);
int InUse(const Slots* s);
int Cap(const Slots* s);

// ---- Process-wide limits ------------------------------------------------------------------
// VEXIL_FETCH_LIMIT limits reads of blob-fetch connections, VEXIL_SEED_LIMIT writes of every
// connection the sync server accepts, VEXIL_SEED_SLOTS the number of concurrent seeding uploads.
// Each is trimmed; unset, empty or "0" means no limit, and so does a malformed value (its error is
// kept for ConfigError / SlotsError).

// Reads the two rate settings, once per process.
void FromEnv();
Bucket* FetchBucket();
Bucket* SeedBucket();
Slots* SeedSlots();
// The first error met while reading the rate settings, and the slot setting's error.
base::Status ConfigError();
base::Status SlotsError();

// What FromEnv and SeedSlots do with the variables' values (nullopt: unset); separate so that tests
// need not change the process environment.
struct EnvBuckets {
  std::unique_ptr<Bucket> fetch, seed;
  base::Status err;
};
EnvBuckets BucketsFromValues(const std::optional<std::string>& fetch_limit,
                             const std::optional<std::string>& seed_limit,
                             TimeSource& ts = RealTime());
struct EnvSlots {
  std::unique_ptr<Slots> slots;
  base::Status err;
};
EnvSlots SlotsFromValue(const std::optional<std::string>& seed_slots);

}  // namespace vexil::ratelimit
