// A connection whose deadlines follow its activity: every read first moves the read deadline to
// now plus the idle duration, and writes go out in chunks of at most 256 KiB, each first moving
// the write deadline. A peer that stays silent, or stops taking data, for longer than the idle
// duration ends the connection; a long transfer that keeps moving is never cut.
//
// A limit set with until() caps every deadline, the moving ones and those set by the owner, until
// it is lifted: activity never carries the connection past it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/net.h"

namespace vexil::sync {

class IdleConn : public base::ConnWrapper {
 public:
  static constexpr size_t kChunk = 262'144;

  // A non-positive idle duration leaves the deadlines alone.
  IdleConn(std::unique_ptr<base::Conn> inner, std::chrono::nanoseconds idle)
      : base::ConnWrapper(std::move(inner)), idle_(idle.count()) {}

  base::Result<size_t> Read(void* buf, size_t n) override;
  base::Status Write(const void* buf, size_t n) override;
  using base::Conn::Write;
  base::Status SetReadDeadline(base::Deadline d) override { return inner_->SetReadDeadline(capped(d)); }
  base::Status SetWriteDeadline(base::Deadline d) override { return inner_->SetWriteDeadline(capped(d)); }

  // No deadline reaches past d from now on (NoDeadline lifts the limit); also applied at once.
  void until(base::Deadline d);

  // For a connection that is to stay open while silent: no idle duration, no deadline.
  void standing();

  std::chrono::nanoseconds idle() const { return std::chrono::nanoseconds(idle_.load()); }

 private:
  // d, or the limit when d is later (or none).
  base::Deadline capped(base::Deadline d) const;

  std::atomic<int64_t> idle_;
  std::atomic<int64_t> until_{0};  // the limit since the clock's epoch; 0: none
};

// Wraps conn in an IdleConn unless it already is one.
std::unique_ptr<base::Conn> WrapIdle(std::unique_ptr<base::Conn> conn, std::chrono::nanoseconds idle);

}  // namespace vexil::sync
