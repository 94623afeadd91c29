// Subscriptions: a peer that proved its node id on the secure wire holds its sync connection open
// and receives, as they are published, the documents written to the collections it was granted.
//
// The dialogue answers "sub", filters the collections through Granted and hands the connection to
// AdoptLane, which owns it until it ends. Whoever writes documents calls Publish with each
// committed batch; a subscriber may ask for one lane (shard of shards) of a collection.
//
// Delivery is best effort and never slows a publisher. Each subscriber has a queue bounded both in
// frames (QueueDepth) and in bytes (QueueBytes); a frame that does not fit is dropped and counted,
// and the next frame that does get through carries "gap", the number dropped since the last one
// it was given. A subscriber whose writes stall beyond WriteTimeout is ended.
//
// What a subscriber cannot learn from this feed: frames still queued when its connection ends are
// discarded, and its "gap" count ends with it. After a reconnect nothing says what it missed; a
// subscriber heals by its own scan of the collection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net.h"
#include "wire/wire.h"

namespace vexil::sync {

// One published commit.
struct Frame {
  std::string Collection;         // "coll"
  std::string Commit;             // "commit"
  std::vector<std::string> Docs;  // "docs": raw JSON documents
};

// The most documents one published frame carries.
inline constexpr int FrameDocs = 1000;
// Frames each subscriber's queue holds by default.
inline constexpr int DefaultQueueDepth = 512;
// Bytes of frames each subscriber's queue holds by default.
inline constexpr int64_t DefaultQueueBytes = 64ll << 20;

class Subs {
 public:
  Subs() = default;
  ~Subs();
  Subs(const Subs&) = delete;
  Subs& operator=(const Subs&) = delete;

  // ---- Settings (set before the first subscriber) ----
  // Whether a node may receive a collection. Unset: the dialogue grants nothing, and Publish does
  // not check again.
  std::function<bool(const std::string& node_id, const std::string& collection)> Granted;
  // Diagnostics, one line per call; unset: silent.
  std::function<void(std::string_view line)> Log;
  // Frames per subscriber queue; 0 or less: DefaultQueueDepth.
  int QueueDepth = 0;
  // Bytes per subscriber queue; 0 or less: DefaultQueueBytes. An empty queue takes one frame of
  // any size (at most one message).
  int64_t QueueBytes = 0;
  // How long one frame write may take before the subscriber is ended; 0 or less: the sync
  // server's idle duration (VEXIL_SYNC_TIMEOUT, 60 seconds by default).
  std::chrono::nanoseconds WriteTimeout{0};

  // ---- Serving ----
  // Registers a subscriber and serves it until its connection ends; returns only then. c frames
  // the stream, sock is the connection under it (closed at the end; when it is the server's idle
  // wrapper its idle limit is switched off), ext the subscriber's extension id.
  void AdoptLane(const std::string& node_id, wire::Conn& c, base::Conn& sock, uint8_t ext,
                 const std::vector<std::string>& colls, int shard, int shards, const std::string& key);
  void Adopt(const std::string& node_id, wire::Conn& c, base::Conn& sock, uint8_t ext,
             const std::vector<std::string>& colls) {
    AdoptLane(node_id, c, sock, ext, colls, 0, 1, "");
  }
  void AdoptShard(const std::string& node_id, wire::Conn& c, base::Conn& sock, uint8_t ext,
                  const std::vector<std::string>& colls, int shard, int shards) {
    AdoptLane(node_id, c, sock, ext, colls, shard, shards, "");
  }

  // Delivers one commit's documents to every subscriber of its collection without waiting:
  // (frames queued, frames dropped).
  std::pair<int64_t, int64_t> Publish(const Frame& f);
  // Whether any current subscriber has the collection.
  bool Wants(const std::string& collection);
  // The number of current subscribers.
  int Count();
  // Frames and bytes queued for all current subscribers (tests and diagnostics).
  std::pair<int64_t, int64_t> Queued();

  struct subscriber;

 private:
  void logf(const std::string& line) const;

  std::mutex mu_;
  std::set<std::shared_ptr<subscriber>> subs_;
};

}  // namespace vexil::sync
