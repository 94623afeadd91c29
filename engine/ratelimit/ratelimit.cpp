/*
 * Limits transfer speed with token buckets and concurrent work with counted slots. A connection
 * wrapped by Conn charges a bucket for the bytes it moves and sleeps off any debt, so connections
 * sharing a bucket share its rate. A null bucket or slot pointer means no limit, and the free
 * functions accept it, so callers needn't check. The process-wide limits are read from environment
 * variables on first use and then stay fixed; a malformed value leaves that limit off and is
 * reported by ConfigError or SlotsError.
 */
#include "ratelimit/ratelimit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/format.h"

namespace vexil::ratelimit {

namespace {

class RealTimeSource : public TimeSource {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

// The result points into the argument's storage, so it must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool CutSuffix(std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size() || s.compare(s.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  s.resize(s.size() - suffix.size());
  return true;
}

// A decimal floating-point number, with an optional sign; no hexadecimal forms, infinities or NaN.
std::optional<double> ParseDecimal(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The first character must be a digit or a point because from_chars would also accept a minus
  // sign, "inf" and "nan". This also rejects a second sign, as in "+-5".
  if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '.')) {
    return std::nullopt;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be consumed, so "10x" fails, and a value out of range such as "1e400"
  // fails as well.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return neg ? -v : v;
}

}  // namespace

TimeSource& RealTime() {
  static RealTimeSource rt;
  return rt;
}

// ---- Buckets -------------------------------------------------------------------------------

Bucket::Bucket(double rate, TimeSource& ts)
    : ts_(ts), rate_(rate), burst_(std::max(rate / 4, static_cast<double>(kChunk))),
      tokens_(burst_), last_(ts.Now()) {}

// Charges n tokens and returns how long the caller must wait for them. The balance may go
// negative, which books the caller's place: at 1000 tokens per second with 100 left, a charge of
// 300 leaves -200 and returns 0.2 s. Another 300 at the same moment finds -200 and returns 0.5 s,
// so callers queue up behind each other's debt.
std::chrono::nanoseconds Bucket::Take(double n) {
  std::lock_guard lock(mu_);
  auto now = ts_.Now();
  if (now > last_) {
    double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(burst_, tokens_ + rate_ * secs);
  }
  last_ = now;
  // A request larger than the burst pays for one burst only. LimitedConn doesn't reach this cap,
  // since its pieces are at most kChunk and the burst is at least that.
  double charge = std::min(n, burst_);
  double before = tokens_;
  tokens_ -= charge;
  if (charge <= before) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<int64_t>((charge - before) / rate_ * 1e9));
}

void Bucket::Wait(int64_t n) {
  if (n <= 0) return;
  auto d = Take(static_cast<double>(n));
  // Sleeping under the lock would keep other callers from booking their own share.
  if (d > std::chrono::nanoseconds(0)) ts_.Sleep(d);  // outside the lock
}

std::unique_ptr<Bucket> New(int64_t bytes_per_sec, TimeSource& ts) {
  if (bytes_per_sec <= 0) return nullptr;
  return std::make_unique<Bucket>(static_cast<double>(bytes_per_sec), ts);
}

int64_t Rate(const Bucket* b) { return b == nullptr ? 0 : b->Rate(); }

void Wait(Bucket* b, int64_t n) {
  if (b == nullptr || n <= 0) return;
  b->Wait(n);
}

// ---- Limited connections -------------------------------------------------------------------

namespace {

// The buckets are borrowed, not owned, and must outlive the connection. Either may be null, which
// leaves that direction unlimited.
class LimitedConn : public base::ConnWrapper {
 public:
  LimitedConn(std::unique_ptr<base::Conn> c, Bucket* rd, Bucket* wr)
      : ConnWrapper(std::move(c)), rd_(rd), wr_(wr) {}

  base::Result<size_t> Read(void* buf, size_t n) override {
    if (rd_ == nullptr) return inner_->Read(buf, n);
    auto r = inner_->Read(buf, std::min(n, kChunk));
    // The size is known only after the read, so the charge comes afterwards and delays the return.
    // While this caller sleeps it reads nothing more, which slows the sender through the
    // transport's own flow control.
    if (r.ok() && *r > 0) rd_->Wait(static_cast<int64_t>(*r));
    return r;
  }

  base::Status Write(const void* buf, size_t n) override {
    if (wr_ == nullptr) return inner_->Write(buf, n);
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
      size_t piece = std::min(n - done, kChunk);
      // Charged before sending, so each piece leaves at the allowed pace; 2 * kChunk + 1 bytes go
      // out as three pieces. If a write fails, the earlier pieces are already written and the
      // charge for the failed one is kept.
      wr_->Wait(static_cast<int64_t>(piece));
      RETURN_IF_ERROR(inner_->Write(p + done, piece));
      done += piece;
    }
    return {};
  }
  using base::Conn::Write;

 private:
  Bucket* rd_;
  Bucket* wr_;
};

}  // namespace

std::unique_ptr<base::Conn> Conn(std::unique_ptr<base::Conn> c, Bucket* rd, Bucket* wr) {
  if (rd == nullptr && wr == nullptr) return c;
  return std::make_unique<LimitedConn>(std::move(c), rd, wr);
}

// ---- Parsing -------------------------------------------------------------------------------

base::Result<int64_t> ParseRate(std::string_view text) {
  std::string s(TrimSpace(text));
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (s.empty() || s == "0") return int64_t{0};
  CutSuffix(s, "/s");
  CutSuffix(s, "ps");
  bool bits = CutSuffix(s, "bit");
  if (!bits && s.size() >= 1 && s.back() == 'b') {
    char before = s.size() >= 2 ? s[s.size() - 2] : '\0';
    if (before != 'k' && before != 'm' && before != 'g') s.pop_back();
  }
  CutSuffix(s, "b");
  double unit = 1;
  if (!s.empty()) {
    // Byte prefixes are powers of 1024 and bit prefixes powers of 1000, so "1k" is 1024 bytes
    // while "1kbit" is 125.
    switch (s.back()) {
      case 'k': unit = bits ? 1e3 : 1024.0; s.pop_back(); break;
      case 'm': unit = bits ? 1e6 : 1048576.0; s.pop_back(); break;
      case 'g': unit = bits ? 1e9 : 1073741824.0; s.pop_back(); break;
      default: break;
    }
  }
  std::optional<double> num = ParseDecimal(TrimSpace(s));
  double bytes = num ? *num * unit * (bits ? 0.125 : 1.0) : 0;
  // A number too large for a whole count of bytes per second is no rate either.
  if (!num || !(std::fabs(bytes) < 9.2e18)) {
    return base::Errorf("{} is not a rate (try 10MB, 100Mbit, or 0 for unlimited)",
                        base::Quote(text));
  }
  if (*num < 0) return base::Errorf("{} is negative", base::Quote(text));
  return static_cast<int64_t>(bytes);
}

// ---- Slots ---------------------------------------------------------------------------------

bool Slots::Acquire(std::chrono::nanoseconds wait) {
  std::unique_lock lock(mu_);
  // Waits at most the given time for a free slot; a zero wait is a plain try. After true, the
  // caller must call Release once.
  if (!freed_.wait_for(lock, wait, [&] { return used_ < cap_; })) return false;
  ++used_;
  return true;
}

void Slots::Release() {
  {
    std::lock_guard lock(mu_);
    if (used_ == 0) return;
    --used_;
  }
  // One release frees one slot, so one waiter is enough. Notifying after the lock is dropped lets
  // that waiter take it at once.
  freed_.notify_one();
}

int Slots::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::unique_ptr<Slots> NewSlots(int n) {
  if (n <= 0) return nullptr;
  return std::make_unique<Slots>(n);
}

bool Acquire(Slots* s, std::chrono::nanoseconds wait) { return s == nullptr || s->Acquire(wait); }
void Release(Slots* s) {
  if (s != nullptr) s->Release();
}
int InUse(const Slots* s) { return s == nullptr ? 0 : s->InUse(); }
int Cap(const Slots* s) { return s == nullptr ? 0 : s->Cap(); }

// ---- Environment ---------------------------------------------------------------------------

EnvBuckets BucketsFromValues(const std::optional<std::string>& fetch_limit,
                             const std::optional<std::string>& seed_limit, TimeSource& ts) {
  EnvBuckets out;
  auto parse = [&](const std::optional<std::string>& v) -> int64_t {
    if (!v) return 0;
    auto r = ParseRate(TrimSpace(*v));
    if (!r.ok()) {
      // Only the first error is kept; fetch is parsed before seed, so its error wins when both are
      // malformed.
      if (out.err.ok()) out.err = r.status();
      return 0;
    }
    return *r;
  };
  int64_t fetch = parse(fetch_limit);
  int64_t seed = parse(seed_limit);
  out.fetch = New(fetch, ts);
  out.seed = New(seed, ts);
  return out;
}

EnvSlots SlotsFromValue(const std::optional<std::string>& seed_slots) {
  EnvSlots out;
  if (!seed_slots) return out;
  std::string_view v = TrimSpace(*seed_slots);
  if (v.empty()) return out;
  std::string_view digits = v;
  if (digits[0] == '+') digits.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars would accept a minus sign, so it is refused here, which also covers "+-4". A lone
  // "+" leaves digits empty and is refused too. "0" is valid and gives null slots, meaning no
  // limit.
  if (digits.empty() || digits[0] == '-' || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    out.err = base::Errorf("VEXIL_SEED_SLOTS={} is not a slot count", base::Quote(v));
    return out;
  }
  out.slots = NewSlots(n);
  return out;
}

namespace {

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

EnvBuckets& ProcessBuckets() {
  // Initialised once, on the first call and safely across threads; later changes to the
  // environment have no effect. The pointers handed out below refer to this object and remain
  // valid while the process runs.
  static EnvBuckets b = BucketsFromValues(Env("VEXIL_FETCH_LIMIT"), Env("VEXIL_SEED_LIMIT"));
  return b;
}

EnvSlots& ProcessSlots() {
  static EnvSlots s = SlotsFromValue(Env("VEXIL_SEED_SLOTS"));
  return s;
}

}  // namespace

// Forces the two rate variables to be read now rather than at first use. The slot count is
// separate and is read on the first SeedSlots or SlotsError call.
void FromEnv() { (void)ProcessBuckets(); }
Bucket* FetchBucket() { return ProcessBuckets().fetch.get(); }
Bucket* SeedBucket() { return ProcessBuckets().seed.get(); }
Slots* SeedSlots() { return ProcessSlots().slots.get(); }
base::Status ConfigError() { return ProcessBuckets().err; }
base::Status SlotsError() { return ProcessSlots().err; }

}  // namespace vexil::ratelimit
