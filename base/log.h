// The process-wide logger: single lines on standard error with a date-time prefix
// ("2026/12/14 13:05:21 "). Components add their own prefix ("repo: ", "bridge: ").
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace base {

// Writes one line (a trailing newline is added when missing).
void LogLine(std::string_view line);
template <typename... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// The standard error that was in place before the process captured its own (the log ring does):
// 2 until a capture hands over the descriptor it kept. Lines that must get out just before the
// process ends go there directly, since a capture thread may not live to pass them on.
int OriginalStderrFd();
void SetOriginalStderrFd(int fd);
// Writes one line (newline added) straight to OriginalStderrFd(), unbuffered and unlocked.
void WriteStderrNow(std::string_view line);

// Redirects the process-wide logger (tests); an empty function restores standard error.
void SetLogSinkForTest(std::function<void(std::string_view)> sink);

// A logger that a caller injects into a component: takes one finished line.
using Logger = std::function<void(std::string_view)>;
// The default injected logger: forwards to LogLine.
Logger DefaultLogger();

// Logs a repeating failure once per streak, and again at most once a minute while it lasts.
// Fail() answers whether this occurrence should be logged; Ok() ends the streak.
class LogLimiter {
 public:
  explicit LogLimiter(std::chrono::steady_clock::duration every = std::chrono::minutes(1))
      : every_(every) {}
  bool Fail(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // True when a streak was in progress (callers may log a recovery line).
  bool Ok();

 private:
  std::mutex mu_;
  std::chrono::steady_clock::duration every_;
  bool failing_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace base
