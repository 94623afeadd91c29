/*
 * Read and Write set the inner connection's deadline before they pass data on, and capped() holds
 * that deadline to the limit until() stores. The idle duration and the limit are atomics loaded
 * afresh for each read and each write chunk, so a change takes effect at the next one. If setting
 * a deadline fails, that error returns before the data moves.
 */
#include "sync/idleconn.h"

#include <algorithm>

namespace vexil::sync {

base::Result<size_t> IdleConn::Read(void* buf, size_t n) {
  auto idle = std::chrono::nanoseconds(idle_.load());
  if (idle.count() > 0) {
    RETURN_IF_ERROR(inner_->SetReadDeadline(capped(base::DeadlineIn(idle))));
  } else if (until_.load() != 0) {
    RETURN_IF_ERROR(inner_->SetReadDeadline(capped(base::NoDeadline())));
  }
  return inner_->Read(buf, n);
}

base::Status IdleConn::Write(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  do {
    size_t chunk = std::min(n, kChunk);
    auto idle = std::chrono::nanoseconds(idle_.load());
    if (idle.count() > 0) {
      RETURN_IF_ERROR(inner_->SetWriteDeadline(capped(base::DeadlineIn(idle))));
    } else if (until_.load() != 0) {
      RETURN_IF_ERROR(inner_->SetWriteDeadline(capped(base::NoDeadline())));
    }
    RETURN_IF_ERROR(inner_->Write(p, chunk));
    p += chunk;
    n -= chunk;
  } while (n > 0);
  return base::OkStatus();
}

void IdleConn::standing() {
  idle_ = 0;
  until_ = 0;
  inner_->SetDeadline(base::NoDeadline());
}

void IdleConn::until(base::Deadline d) {
  // Zero marks "no limit", so a deadline at or before the clock's epoch is stored as 1.
  until_ = d == base::NoDeadline() ? 0 : std::max<int64_t>(1, d.time_since_epoch().count());
  if (d != base::NoDeadline()) inner_->SetDeadline(d);
}

base::Deadline IdleConn::capped(base::Deadline d) const {
  const int64_t u = until_.load();
  if (u == 0) return d;
  const base::Deadline limit{base::Deadline::duration(u)};
  // With a limit of 100, 130 and NoDeadline both give 100, while 70 stays 70.
  return d == base::NoDeadline() || d > limit ? limit : d;
}

std::unique_ptr<base::Conn> WrapIdle(std::unique_ptr<base::Conn> conn, std::chrono::nanoseconds idle) {
  if (dynamic_cast<IdleConn*>(conn.get()) != nullptr) return conn;
  return std::make_unique<IdleConn>(std::move(conn), idle);
}

}  // namespace vexil::sync
