#include "base/context.h"

#include <map>
#include <thread>
#include <utility>

namespace base {

const Status& ErrDeadlineExceeded = Sentinel("context deadline exceeded");

namespace {

using Clock = std::chrono::steady_clock;

// One process-wide thread ends contexts whose deadline passes, so OnDone callbacks and children
// fire on time even when nobody is waiting on the context. Waiters do not rely on it: they use
// timed waits computed from the deadline.
class DeadlineTimer {
 public:
  using Key = std::pair<SteadyTime, uint64_t>;

  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }

  Key Add(SteadyTime when, std::weak_ptr<Context::State> s) {
    std::lock_guard<std::mutex> l(mu_);
    Key k{when, next_id_++};
    bool earliest = q_.empty() || k < q_.begin()->first;
    q_.emplace(k, std::move(s));
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    if (earliest) cv_.notify_one();
    return k;
  }

  void Remove(const Key& k) {
    std::lock_guard<std::mutex> l(mu_);
    q_.erase(k);
  }

  ~DeadlineTimer() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      q_.clear();
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  DeadlineTimer() = default;
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> q_;
  uint64_t next_id_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool never = false;  // Background: never ends, keeps no callbacks
  bool done = false;
  Status err;
  std::optional<SteadyTime> deadline;

  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::map<uint64_t, std::weak_ptr<State>> children;

  // The parent keeps only weak references to its children; a child keeps its parent alive until
  // it ends, so no cycle forms.
  std::shared_ptr<State> parent;
  uint64_t id_in_parent = 0;
  std::optional<DeadlineTimer::Key> timer_key;

  ~State() {
    if (parent) {
      std::lock_guard<std::mutex> l(parent->mu);
      parent->children.erase(id_in_parent);
    }
    if (timer_key) DeadlineTimer::Get().Remove(*timer_key);
  }

  // Ends the context (once) with err, running callbacks and ending children outside the lock. A
  // context whose deadline has passed ends as exceeded whatever ended it: the deadline came first.
  static void End(const std::shared_ptr<State>& s, const Status& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    std::map<uint64_t, std::weak_ptr<State>> kids;
    std::shared_ptr<State> par;
    uint64_t par_id = 0;
    std::optional<DeadlineTimer::Key> tk;
    {
      std::lock_guard<std::mutex> l(s->mu);
      if (s->done || s->never) return;
      s->done = true;
      s->err = s->deadline && Clock::now() >= *s->deadline ? ErrDeadlineExceeded : why;
      cbs.swap(s->callbacks);
      kids.swap(s->children);
      par = std::move(s->parent);
      s->parent.reset();
      par_id = s->id_in_parent;
      tk = s->timer_key;
      s->timer_key.reset();
    }
    s->cv.notify_all();
    if (tk) DeadlineTimer::Get().Remove(*tk);
    if (par) {
      std::lock_guard<std::mutex> l(par->mu);
      par->children.erase(par_id);
    }
    for (auto& [id, k] : kids) {
      if (auto c = k.lock()) End(c, why);
    }
    for (auto& [id, f] : cbs) {
      if (f) f();
    }
  }

  // Whether the context has ended or its deadline has passed. Only a query: a passed deadline is
  // ended (callbacks run, children end) by the timer thread, never by the caller, who may hold a
  // lock one of the callbacks takes.
  static bool Check(const std::shared_ptr<State>& s) {
    std::lock_guard<std::mutex> l(s->mu);
    return Passed(*s);
  }
  // Check's answer with s.mu held.
  static bool Passed(const State& s) {
    if (s.done) return true;
    return !s.never && s.deadline && Clock::now() >= *s.deadline;
  }
};

namespace {

void DeadlineTimer::Run() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stop_) {
    if (q_.empty()) {
      cv_.wait(l);
      continue;
    }
    auto first = q_.begin()->first.first;
    if (Clock::now() < first) {
      cv_.wait_until(l, first);
      continue;
    }
    std::vector<std::weak_ptr<Context::State>> due;
    auto now = Clock::now();
    while (!q_.empty() && q_.begin()->first.first <= now) {
      due.push_back(std::move(q_.begin()->second));
      q_.erase(q_.begin());
    }
    l.unlock();
    for (auto& w : due) {
      if (auto s = w.lock()) Context::State::End(s, ErrDeadlineExceeded);
    }
    due.clear();  // drop the last references outside the timer's lock
    l.lock();
  }
}

std::shared_ptr<Context::State> MakeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<SteadyTime> deadline) {
  auto c = std::make_shared<Context::State>();
  Status parent_err;
  {
    std::lock_guard<std::mutex> l(parent->mu);
    auto pd = parent->deadline;
    if (pd && (!deadline || *pd < *deadline)) deadline = pd;
    c->deadline = deadline;
    if (parent->done) {
      parent_err = parent->err;
    } else if (!parent->never) {
      uint64_t id = parent->next_id++;
      parent->children.emplace(id, c);
      c->parent = parent;
      c->id_in_parent = id;
    }
  }
  if (!parent_err.ok()) {
    Context::State::End(c, parent_err);
    return c;
  }
  if (deadline) {
    if (Clock::now() >= *deadline) {
      Context::State::End(c, ErrDeadlineExceeded);
    } else {
      auto key = DeadlineTimer::Get().Add(*deadline, c);
      std::lock_guard<std::mutex> l(c->mu);
      if (c->done) {
        DeadlineTimer::Get().Remove(key);
      } else {
        c->timer_key = key;
      }
    }
  }
  return c;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> bg = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }();
  return Context(bg);
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto c = MakeChild(parent.s_, std::nullopt);
  return {Context(c), [c] { State::End(c, ErrCanceled); }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                SteadyTime deadline) {
  auto c = MakeChild(parent.s_, deadline);
  return {Context(c), [c] { State::End(c, ErrCanceled); }};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const { return State::Check(s_); }

Status Context::Err() const {
  std::lock_guard<std::mutex> l(s_->mu);
  if (s_->done) return s_->err;
  return State::Passed(*s_) ? ErrDeadlineExceeded : OkStatus();
}

std::optional<SteadyTime> Context::Deadline() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->deadline;
}

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  auto dl = Deadline();
  if (!dl) return std::nullopt;
  auto left = *dl - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

bool Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  std::unique_lock<std::mutex> l(s_->mu);
  for (;;) {
    if (State::Passed(*s_)) return false;
    auto now = Clock::now();
    if (now >= until) return true;
    auto wake = until;
    if (s_->deadline && *s_->deadline < wake) wake = *s_->deadline;
    s_->cv.wait_until(l, wake);
  }
}

void Context::Wait() const {
  std::unique_lock<std::mutex> l(s_->mu);
  while (!State::Passed(*s_)) {
    if (s_->deadline) {
      s_->cv.wait_until(l, *s_->deadline);
    } else {
      s_->cv.wait(l);
    }
  }
}

std::unique_ptr<Context::Registration> Context::OnDone(std::function<void()> f) const {
  if (!State::Check(s_)) {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->never) return std::make_unique<Registration>(nullptr, 0);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(f));
      return std::make_unique<Registration>(s_, id);
    }
  }
  if (f) f();
  return std::make_unique<Registration>(nullptr, 0);
}

Context::Registration::~Registration() {
  if (!s_) return;
  std::lock_guard<std::mutex> l(s_->mu);
  s_->callbacks.erase(id_);
}

}  // namespace base
