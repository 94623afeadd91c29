// Cancellation for long work: a deadline plus a stop signal, inherited by child contexts. Every
// loop and network wait takes one so shut-down is prompt.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/status.h"

namespace base {

using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // A child that ends when cancel() is called, or when the parent ends.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at the deadline (the earlier of its own and its parent's).
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                SteadyTime deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               std::chrono::nanoseconds timeout);

  // True once cancelled or past the deadline.
  bool Done() const;
  // ok while running; ErrCanceled or ErrTimeout ("context deadline exceeded") after.
  Status Err() const;
  // The deadline, if any (own or inherited).
  std::optional<SteadyTime> Deadline() const;
  // Time left until the deadline (nullopt without one; zero when passed).
  std::optional<std::chrono::nanoseconds> Remaining() const;
  // Sleeps for d or until the context ends; returns false when the context ended.
  bool SleepFor(std::chrono::nanoseconds d) const;
  // Waits until the context ends.
  void Wait() const;

  // Registers f to run (once) when the context ends; runs it at once when it already has.
  // Returns a handle that unregisters it when destroyed.
  class Registration;
  std::unique_ptr<Registration> OnDone(std::function<void()> f) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class Context::Registration {
 public:
  Registration(std::shared_ptr<State> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::shared_ptr<State> s_;
  uint64_t id_;
};

// The error a deadline-ended context reports.
extern const Status& ErrDeadlineExceeded;

}  // namespace base
