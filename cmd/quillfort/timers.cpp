/*
 * Decides once a frame whether the vault must lock or the clipboard be cleared, and how soon
 * another frame is needed. The event methods only note times; housekeeping compares them with the
 * clock.
 */
#include "timers.h"

#include <time.h>

#include <algorithm>

namespace quillfort {

namespace {
class BootClock : public MonoClock {
 public:
  Ticks now() const override {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};
}  // namespace

const MonoClock& bootClock() {
  static BootClock c;
  return c;
}

Timers::Timers(const MonoClock& c) : clock_(c), lastInput_(c.now()) {}

void Timers::input() { lastInput_ = clock_.now(); }

void Timers::focus(bool focused) {
  // Only the change from focused to unfocused sets the time, so repeated reports of false do not
  // restart the away span.
  if (focused_ && !focused) awaySince_ = clock_.now();
  focused_ = focused;
}

void Timers::unlocked() { lastInput_ = clock_.now(); }

void Timers::copied() { clipClearAt_ = clock_.now() + clipboardClear; }

Timers::Verdict Timers::housekeeping(bool unlockedNow, bool lockedScreen) {
  Verdict v;
  Ticks now = clock_.now();
  auto due = [&](Ticks d) { v.dueIn = v.dueIn ? std::min(*v.dueIn, d) : d; };
  if (clipClearAt_ && now >= *clipClearAt_) {
    clipClearAt_.reset();
    v.clearClipboard = true;
  }
  if (unlockedNow && !wasUnlocked_) lastInput_ = now;  // a fresh unlock starts a fresh span
  wasUnlocked_ = unlockedNow;
  if (unlockedNow) {
    if (now - lastInput_ > idleLock || (!focused_ && now - awaySince_ > awayLock)) {
      v.lock = true;
      wasUnlocked_ = false;
    }
    due(std::chrono::seconds(5));
  } else if (lockedScreen) {
    due(std::chrono::seconds(30));
  }
  // With a copy made 27 seconds ago this asks for a frame in 3 seconds, sooner than the 5 asked
  // for above.
  if (clipClearAt_) due(std::max(Ticks(0), *clipClearAt_ - now));
  return v;
}

}  // namespace quillfort
