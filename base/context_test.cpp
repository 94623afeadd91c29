#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Remaining().has_value());
  EXPECT_TRUE(bg.SleepFor(1ms));
  bool fired = false;
  auto reg = bg.OnDone([&] { fired = true; });
  EXPECT_FALSE(fired);
}

TEST(ContextTest, CancelEndsContextOnceWithCanceled) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  int fired = 0;
  auto reg = ctx.OnDone([&] { ++fired; });
  cancel();
  cancel();  // idempotent
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled));
  EXPECT_EQ(ctx.Err().message(), "context canceled");
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(ctx.SleepFor(1h));
  ctx.Wait();  // returns at once
}

TEST(ContextTest, ParentCancelEndsWholeSubtreeButNotParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  // Ending a child leaves its parent and siblings running.
  cancel_sibling();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  std::atomic<bool> woke{false};
  std::thread waiter([&, gc = grandchild] {
    gc.Wait();
    woke = true;
  });
  cancel_parent();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(child.Err().Is(ErrCanceled));
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled));
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled));
  bool fired = false;
  auto reg = child.OnDone([&] { fired = true; });  // runs at once
  EXPECT_TRUE(fired);
}

TEST(ContextTest, DeadlinePassesWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  ASSERT_TRUE(ctx.Remaining().has_value());
  EXPECT_LE(*ctx.Remaining(), std::chrono::nanoseconds(30ms));
  EXPECT_FALSE(ctx.SleepFor(1h));  // ends at the deadline, not after an hour
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  EXPECT_EQ(*ctx.Remaining(), std::chrono::nanoseconds::zero());
  cancel();  // after the deadline, cancel changes nothing
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
}

TEST(ContextTest, ChildInheritsEarlierParentDeadline) {
  auto [parent, cp] = Context::WithTimeout(Context::Background(), 20ms);
  auto [later, cl] = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  auto [earlier, ce] = Context::WithDeadline(parent, std::chrono::steady_clock::now() - 1s);
  EXPECT_TRUE(earlier.Done());  // a deadline already past ends the context at once
  EXPECT_TRUE(earlier.Err().Is(ErrDeadlineExceeded));
  later.Wait();
  EXPECT_TRUE(later.Err().Is(ErrDeadlineExceeded));
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, OnDoneFiresAtDeadlineWithoutWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  auto [child, cancel_child] = Context::WithCancel(ctx);
  std::promise<void> fired;
  std::atomic<int> count{0};
  auto reg = child.OnDone([&] {
    if (count.fetch_add(1) == 0) fired.set_value();
  });
  // Nobody calls Done/Wait on ctx: the deadline alone must end it and its child.
  fired.get_future().wait();
  cancel();
  cancel_child();
  EXPECT_EQ(count.load(), 1);
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded));
}

TEST(ContextTest, AskingAfterTheDeadlineRunsNoCallbackOnTheAskersThread) {
  // A caller may hold a lock that a callback takes, so a passed deadline is ended by the timer
  // thread, never by whoever asks. The timer is held inside another context's callback meanwhile.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Should the blocker's deadline pass before its callback is registered, OnDone runs the
  // callback at once on this thread; then it must not block, and a longer deadline is tried.
  const auto self = std::this_thread::get_id();
  std::vector<std::pair<Context, std::unique_ptr<Context::Registration>>> blockers;
  for (auto d = 1ms;; d *= 4) {
    auto on_timer = std::make_shared<std::promise<bool>>();
    auto held = on_timer->get_future();
    auto [blocker, cancel_blocker] = Context::WithTimeout(Context::Background(), d);
    auto hold = blocker.OnDone([on_timer, released, self] {
      const bool away = std::this_thread::get_id() != self;
      on_timer->set_value(away);
      if (away) released.wait();
    });
    blockers.emplace_back(blocker, std::move(hold));
    if (held.get()) break;
  }

  // The same holds for the context under test: its callback must be registered before its
  // deadline, or OnDone rightly runs it at once; a longer deadline is tried then.
  struct Seen {
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
  };
  Context ctx = Context::Background();
  std::shared_ptr<Seen> seen;
  std::vector<std::pair<std::unique_ptr<Context::Registration>, std::function<void()>>> tries;
  auto d = 1ms;
  for (;; d *= 4) {
    auto [c, cancel] = Context::WithTimeout(Context::Background(), d);
    auto s = std::make_shared<Seen>();
    auto reg = c.OnDone([s] {
      s->ran_on = std::this_thread::get_id();
      s->ran = true;
    });
    tries.emplace_back(std::move(reg), cancel);
    if (!s->ran) {
      ctx = c;
      seen = s;
      break;
    }
  }
  std::this_thread::sleep_for(d + 5ms);
  std::atomic<bool>& ran = seen->ran;
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrDeadlineExceeded));
  EXPECT_FALSE(ctx.SleepFor(1h));
  ctx.Wait();
  EXPECT_FALSE(ran);
  release.set_value();
  for (int i = 0; i < 5000 && !ran; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(ran);
  EXPECT_NE(seen->ran_on, std::this_thread::get_id());
}

TEST(ContextTest, DroppedRegistrationDoesNotFire) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int kept = 0, dropped = 0;
  auto keep = ctx.OnDone([&] { ++kept; });
  { auto drop = ctx.OnDone([&] { ++dropped; }); }
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
}

TEST(ContextTest, CancelFromAnotherThreadWakesSleeper) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto sleeper = std::async(std::launch::async, [c = ctx] { return c.SleepFor(1h); });
  std::this_thread::sleep_for(5ms);
  cancel();
  EXPECT_FALSE(sleeper.get());
}

TEST(ContextTest, SleepForReturnsTrueWhenTimeElapses) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1h);
  EXPECT_TRUE(ctx.SleepFor(1ms));
  EXPECT_FALSE(ctx.Done());
}

TEST(ContextTest, ManyShortLivedChildrenOfLongLivedParent) {
  // Children that end (or are dropped) must leave nothing behind in the parent.
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [c, cc] = Context::WithTimeout(parent, 1h);
    if (i % 2 == 0) cc();
  }
  int fired = 0;
  auto reg = parent.OnDone([&] { ++fired; });
  cancel();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace base
