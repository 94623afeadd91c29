// The log ring: the most recent lines the process wrote to its standard error, numbered, for the
// console's log view. Standard-error capture feeds the process-wide ring; until it is installed the
// ring stays empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace vexil::logring {

struct Line {
  uint64_t Seq = 0;  // "seq": 1 for the first line ever added
  int64_t Ms = 0;    // "ms": Unix milliseconds when it was added
  std::string Text;  // "text"
};
base::Json LineJson(const Line& l);

// What Since answers.
struct Page {
  std::vector<Line> Lines;
  // The number to ask from next time: the last line returned, or the newest number given out when
  // nothing was returned. A poll that the limit cut short picks up where it stopped.
  uint64_t Next = 0;
  // Lines the caller had not seen were overwritten before it asked.
  bool Dropped = false;
};

class Ring {
 public:
  explicit Ring(size_t cap, const base::Clock& clock = base::SystemClock());
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Appends one line, overwriting the oldest once the ring is full.
  void Add(std::string_view text);
  // The lines numbered above since, oldest first, at most limit of them (limit 0 or less, or above
  // the capacity, means the capacity).
  Page Since(uint64_t since, int limit) const;
  size_t Cap() const { return cap_; }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  size_t head_ = 0;
  bool full_ = false;
  uint64_t seq_ = 0;
  const size_t cap_;
  const base::Clock& clock_;
};

// The process-wide ring (4000 lines).
inline constexpr size_t kDefaultCap = 4000;
Ring& Default();

// The longest text one ring line keeps; the rest of a longer line still reaches standard error.
inline constexpr size_t kMaxLineBytes = 4096;

// Installs standard-error capture: descriptor 2 becomes a pipe whose reader passes every byte on
// to the standard error that was in place (kept, and handed to base as the original descriptor)
// and adds each line to Default(). A line still unfinished after a short pause is added as it
// stands. Installing twice is a no-op. At normal exit the original standard error is put back and
// what the pipe still holds is passed on.
base::Status InstallCapture();
// Whether capture is in force.
bool Installed();
// The standard error in place before capture, or -1 while none is installed.
int Orig();

}  // namespace vexil::logring
