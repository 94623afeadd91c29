/*
 * Formats log lines with a local-time prefix and hands them to standard error or to a sink set by
 * a test; a second path writes straight to a descriptor. Each line is built before g_mu is taken,
 * so the lock covers only the choice of target and the write. LogLimiter thins out repeated
 * failures under a lock of its own.
 */
#include "base/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

namespace base {

namespace {
std::mutex g_mu;
std::function<void(std::string_view)> g_sink;
std::atomic<int> g_origStderr{STDERR_FILENO};
}  // namespace

int OriginalStderrFd() { return g_origStderr.load(); }
void SetOriginalStderrFd(int fd) { g_origStderr.store(fd); }

void WriteStderrNow(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  int fd = OriginalStderrFd();
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

void LogLine(std::string_view line) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out = prefix;
  out.append(line);
  if (out.empty() || out.back() != '\n') out += '\n';
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_sink) {
    // The sink runs with g_mu held, so it must not call LogLine or set another sink.
    g_sink(out);
    return;
  }
  std::fwrite(out.data(), 1, out.size(), stderr);
}

void SetLogSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_sink = std::move(sink);
}

Logger DefaultLogger() {
  return [](std::string_view line) { LogLine(line); };
}

bool LogLimiter::Fail(std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  // With the one-minute default, failures at 0, 30 and 60 seconds log the first and third, since
  // last_ moves only when a line is due.
  if (!failing_ || now - last_ >= every_) {
    failing_ = true;
    last_ = now;
    return true;
  }
  return false;
}

bool LogLimiter::Ok() {
  std::lock_guard<std::mutex> lock(mu_);
  bool was = failing_;
  failing_ = false;
  return was;
}

}  // namespace base
