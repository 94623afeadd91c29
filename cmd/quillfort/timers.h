// The frame's timers: automatic locking after idleness or time away, and clearing a copied
// password from the clipboard. Time runs on a clock that counts through suspend and ignores
// changes of the wall clock (CLOCK_BOOTTIME), injectable for tests.
#pragma once

#include <chrono>
#include <optional>

namespace quillfort {

using Ticks = std::chrono::nanoseconds;

class MonoClock {
 public:
  virtual ~MonoClock() = default;
  virtual Ticks now() const = 0;
};
// The boot-time clock.
const MonoClock& bootClock();

class FakeMonoClock : public MonoClock {
 public:
  Ticks now() const override { return t_; }
  void advance(Ticks d) { t_ += d; }

 private:
  Ticks t_ = std::chrono::hours(1);
};

// An unlocked vault locks after more than this without input,
constexpr std::chrono::seconds idleLock{300};
// or after more than this with the window not focused.
constexpr std::chrono::seconds awayLock{90};
// A copied password is cleared from the clipboard after this.
constexpr std::chrono::seconds clipboardClear{30};

class Timers {
 public:
  explicit Timers(const MonoClock& c);

  // Input: a pointer press, a key press or a typed character (typing counts: a login typed for
  // minutes must not be wiped mid-word).
  void input();
  // The window's focus, as GLFW reports changes; the first call gives the state at start.
  void focus(bool focused);
  // An unlock (or the vault found unlocked after being locked) starts a fresh idle span.
  void unlocked();
  // The program wrote a password to the clipboard.
  void copied();
  bool clipPending() const { return clipClearAt_.has_value(); }

  struct Verdict {
    bool lock = false;            // lock now, "Locked after a while unused."
    bool clearClipboard = false;  // the clear is due (clear only while still the owner)
    std::optional<Ticks> dueIn;   // the next frame this state needs
  };
  // One frame's housekeeping. `unlockedNow`: a vault exists and is unlocked. `lockedScreen`: the
  // unlock screen is shown.
  Verdict housekeeping(bool unlockedNow, bool lockedScreen);

 private:
  const MonoClock& clock_;
  Ticks lastInput_;
  bool focused_ = true;
  Ticks awaySince_{};
  bool wasUnlocked_ = false;
  std::optional<Ticks> clipClearAt_;
};

}  // namespace quillfort
