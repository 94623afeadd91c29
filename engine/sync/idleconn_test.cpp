// The idle-deadline wrapper: what it does to the deadlines of the connection it wraps, and how it
// hands writes over.
#include "sync/idleconn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexil::sync {
namespace {

using namespace std::chrono_literals;

// Records every deadline set and every write handed to it; reads give one byte.
class Recorder : public base::Conn {
 public:
  struct Event {
    char what;  // 'r' read deadline, 'w' write deadline, 'R' read, 'W' write of size bytes
    base::Deadline at;
    size_t size = 0;
  };
  base::Result<size_t> Read(void* buf, size_t n) override {
    events->push_back({'R', {}, n});
    static_cast<char*>(buf)[0] = 'x';
    return size_t{1};
  }
  base::Status Write(const void*, size_t n) override {
    events->push_back({'W', {}, n});
    return {};
  }
  using base::Conn::Write;
  base::Status Close() override { return {}; }
  std::string LocalAddr() const override { return "mem:1"; }
  std::string RemoteAddr() const override { return "mem:2"; }
  base::Status SetReadDeadline(base::Deadline d) override {
    events->push_back({'r', d});
    return {};
  }
  base::Status SetWriteDeadline(base::Deadline d) override {
    events->push_back({'w', d});
    return {};
  }
  std::shared_ptr<std::vector<Recorder::Event>> events = std::make_shared<std::vector<Recorder::Event>>();
};

std::string Kinds(const std::vector<Recorder::Event>& ev) {
  std::string s;
  for (const auto& e : ev) s += e.what;
  return s;
}

TEST(IdleConn, EveryReadAndEveryWriteChunkMovesItsDeadline) {
  auto rec = std::make_unique<Recorder>();
  auto events = rec->events;
  IdleConn c(std::move(rec), 30s);

  const auto before = std::chrono::steady_clock::now();
  char b[8];
  ASSERT_TRUE(c.Read(b, sizeof b).ok());
  ASSERT_TRUE(c.Read(b, sizeof b).ok());
  // A write of two and a half chunks goes out as three writes, each after its own deadline.
  const std::string big(2 * IdleConn::kChunk + IdleConn::kChunk / 2, 'z');
  ASSERT_TRUE(c.Write(big).ok());
  const auto after = std::chrono::steady_clock::now();

  EXPECT_EQ(Kinds(*events), "rRrRwWwWwW");
  std::vector<size_t> writes;
  for (const auto& e : *events) {
    if (e.what == 'W') writes.push_back(e.size);
    if (e.what == 'r' || e.what == 'w') {
      EXPECT_GE(e.at, before + 30s);
      EXPECT_LE(e.at, after + 30s);
    }
  }
  EXPECT_EQ(writes, (std::vector<size_t>{IdleConn::kChunk, IdleConn::kChunk, IdleConn::kChunk / 2}));

  // An empty write still goes through once.
  events->clear();
  ASSERT_TRUE(c.Write("", 0).ok());
  EXPECT_EQ(Kinds(*events), "wW");
}

TEST(IdleConn, WithoutAnIdleDurationOrStandingTheDeadlinesAreLeftAlone) {
  {
    auto rec = std::make_unique<Recorder>();
    auto events = rec->events;
    IdleConn c(std::move(rec), 0s);
    char b;
    ASSERT_TRUE(c.Read(&b, 1).ok());
    ASSERT_TRUE(c.Write(std::string(IdleConn::kChunk + 1, 'z')).ok());
    EXPECT_EQ(Kinds(*events), "RWW");
  }
  {
    auto rec = std::make_unique<Recorder>();
    auto events = rec->events;
    IdleConn c(std::move(rec), 5s);
    c.standing();
    EXPECT_EQ(c.idle(), 0ns);
    // Standing clears both deadlines once, then sets none.
    ASSERT_EQ(Kinds(*events), "rw");
    EXPECT_EQ((*events)[0].at, base::NoDeadline());
    EXPECT_EQ((*events)[1].at, base::NoDeadline());
    char b;
    ASSERT_TRUE(c.Read(&b, 1).ok());
    ASSERT_TRUE(c.Write("x", 1).ok());
    EXPECT_EQ(Kinds(*events), "rwRW");
  }
}

TEST(IdleConn, WrappingTwiceKeepsTheFirstWrapper) {
  auto once = WrapIdle(std::make_unique<Recorder>(), 5s);
  base::Conn* first = once.get();
  auto twice = WrapIdle(std::move(once), 9s);
  EXPECT_EQ(twice.get(), first);
  EXPECT_EQ(static_cast<IdleConn*>(twice.get())->idle(), 5s);
}

}  // namespace
}  // namespace vexil::sync
