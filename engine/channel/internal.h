// What the hub's sources share and callers never see.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channel/channel.h"

namespace vexil::channel {

// A broadcast signal: fired once, waking every waiter. The hub replaces a fired signal by a fresh
// one under its lock, so a waiter that took the current one before looking for work never misses
// a wake.
struct Hub::Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Fire();
  // Until fired, ctx's end or the time point; true when fired.
  bool Wait(const base::Context& ctx, std::chrono::steady_clock::time_point until);
};

struct Pending {
  Message m;
  int64_t bytes = 0;
};

// One channel's memory.
struct Hub::Hot {
  // A page of the outbox messages still "queued", in ascending Seq. Every queued message with a
  // Seq up to loadedTo is here or settled; more says that storage holds queued messages beyond.
  std::deque<Pending> pending;
  int64_t bytes = 0;
  int64_t loadedTo = 0;
  bool more = false;
  size_t peakCount = 0;
  int64_t peakBytes = 0;
  // The newest inbox arrivals since the channel was loaded; every one with RSeq > ringFrom.
  std::deque<Message> ring;
  int64_t ringFrom = 0;
  // The highest sender Seq accepted per sender.
  std::map<std::string, int64_t> seen;

  void peak() {
    peakCount = std::max(peakCount, pending.size());
    peakBytes = std::max(peakBytes, bytes);
  }
};

// One queued status write.
struct Hub::Mark {
  std::string channel;
  std::vector<std::string> ids;
  base::Json set;
  std::shared_ptr<Signal> done;  // only Flush gives one
};

// Documents to messages; ones that do not decode, or have no id, are dropped.
std::vector<Message> fromDocs(const std::vector<std::string>& docs);
// The encoded size of a message as stored.
int64_t MessageBytes(const Message& m);

}  // namespace vexil::channel
