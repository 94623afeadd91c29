/*
 * Fans each published commit out to the subscribers of its collection through one bounded queue
 * per subscriber. AdoptLane registers a subscriber and uses the calling thread to write its queue
 * to the connection, while a second thread reads to notice the end. Publish picks its targets
 * under mu_, builds the frames once per lane and offers them to each queue without waiting for the
 * network. mu_ guards the set of subscribers and qmu each queue; shared ownership keeps a
 * subscriber alive for a Publish that still holds it after AdoptLane has erased it.
 */
#include "sync/subs.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "base/format.h"
#include "sync/frames.h"
#include "sync/idleconn.h"
#include "sync/server.h"

namespace vexil::sync {

namespace {

// Room left in one message for everything of a "pub" frame besides its documents.
constexpr size_t kFrameOverhead = 4096;

// The dictionary is const and shared, so one frame can sit in many queues without being copied.
// bytes is an estimate used for the queue bound, not the encoded size.
struct Built {
  std::shared_ptr<const bencode::Dict> dict;
  int64_t bytes = 0;
};

std::string ListText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ' ';
    s += v[i];
  }
  return s + "]";
}

}  // namespace

// c and sock are borrowed from AdoptLane's caller and must not be touched once it returns. qmu
// guards q, qbytes and done. drops counts over the whole life, while gap holds only the losses not
// yet reported to the subscriber.
struct Subs::subscriber {
  std::string node;
  std::set<std::string> colls;
  int shard = 0;
  int shards = 1;
  std::string key;
  wire::Conn* c = nullptr;
  base::Conn* sock = nullptr;
  uint8_t ext = 0;

  size_t depth = DefaultQueueDepth;
  int64_t maxBytes = DefaultQueueBytes;
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<Built> q;
  int64_t qbytes = 0;
  bool done = false;

  std::atomic<int64_t> drops{0};
  std::atomic<int64_t> gap{0};
  std::once_flag once;

  // Offers a frame without waiting; false when the queue is full (in frames or in bytes). An empty
  // queue takes any one frame, so a frame larger than the byte bound is not dropped for ever.
  bool offer(Built b) {
    std::lock_guard<std::mutex> l(qmu);
    if (done) return true;  // ending: what it is offered is discarded like its queue
    // With a bound of 64 MiB and 60 MiB queued, a 5 MiB frame is refused, though one of 4 MiB
    // still fits.
    if (q.size() >= depth || (!q.empty() && qbytes + b.bytes > maxBytes)) return false;
    qbytes += b.bytes;
    q.push_back(std::move(b));
    qcv.notify_one();
    return true;
  }

  // The next frame, or nothing once the subscriber has ended.
  std::optional<Built> take() {
    std::unique_lock<std::mutex> l(qmu);
    qcv.wait(l, [&] { return done || !q.empty(); });
    if (done) return std::nullopt;
    Built b = std::move(q.front());
    q.pop_front();
    qbytes -= b.bytes;
    return b;
  }

  // May be called from the reader, the writer and Publish; only the first call acts. The socket is
  // closed first so that a blocked read or write fails, then the notify wakes a writer waiting in
  // take(). Once AdoptLane has returned, a late call from Publish finds the flag spent and leaves
  // the socket alone.
  void close() {
    std::call_once(once, [&] {
      sock->Close();
      std::lock_guard<std::mutex> l(qmu);
      done = true;
      q.clear();
      qbytes = 0;
      qcv.notify_all();
    });
  }
};

Subs::~Subs() = default;

void Subs::logf(const std::string& line) const {
  if (Log) Log(line);
}

void Subs::AdoptLane(const std::string& node_id, wire::Conn& c, base::Conn& sock, uint8_t ext,
                     const std::vector<std::string>& colls, int shard, int shards, const std::string& key) {
  auto sub = std::make_shared<subscriber>();
  sub->node = node_id;
  sub->colls = std::set<std::string>(colls.begin(), colls.end());
  // An impossible shard falls back to the whole collection: shard 3 of 3 becomes 0 of 1, with no
  // key.
  if (shards <= 0 || shard < 0 || shard >= shards) {
    sub->shard = 0;
    sub->shards = 1;
  } else {
    sub->shard = shard;
    sub->shards = shards;
    sub->key = key;
  }
  sub->c = &c;
  sub->sock = &sock;
  sub->ext = ext;
  sub->depth = QueueDepth > 0 ? static_cast<size_t>(QueueDepth) : DefaultQueueDepth;
  sub->maxBytes = QueueBytes > 0 ? QueueBytes : DefaultQueueBytes;
  const auto writeTimeout = WriteTimeout.count() > 0 ? WriteTimeout : Server::serverDeadline();
  {
    std::lock_guard<std::mutex> l(mu_);
    subs_.insert(sub);
  }
  logf(fmt::format("subs: {}… subscribed to {}", base::Short(node_id, 10), ListText(colls)));

  // A subscription may stay silent for a long time: no idle limit, no deadline.
  if (auto* idle = dynamic_cast<IdleConn*>(&sock)) idle->standing();
  sock.SetDeadline(base::NoDeadline());

  // Whatever the subscriber sends is read and dropped; a failed read is the end of it.
  std::thread reader([sub] {
    // While the queue is empty the writer sleeps in take(), so this read is what notices that the
    // peer has gone.
    while (sub->c->ReadExt().ok()) {
    }
    sub->close();
  });

  for (;;) {
    std::optional<Built> f = sub->take();
    if (!f) break;
    // Renewed for each frame, so time spent waiting for something to send does not count against
    // the write.
    sock.SetWriteDeadline(base::DeadlineIn(writeTimeout));
    if (!c.WriteExt(ext, *f->dict).ok()) {
      sub->close();
      break;
    }
  }
  sub->close();
  // The reader ends only when a read fails, so the socket must be closed before this join. Joining
  // also guarantees that the reader no longer uses c when the caller gets it back.
  reader.join();
  {
    std::lock_guard<std::mutex> l(mu_);
    subs_.erase(sub);
  }
  logf(fmt::format("subs: {}… gone ({} frame(s) dropped over its life)", base::Short(node_id, 10),
                   sub->drops.load()));
}

std::pair<int64_t, int64_t> Subs::Publish(const Frame& f) {
  std::vector<std::shared_ptr<subscriber>> targets;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& s : subs_) {
      if (s->colls.count(f.Collection) != 0) targets.push_back(s);
    }
  }
  if (targets.empty()) return {0, 0};

  // The frames of each lane, built once per publication, and how many of the lane's documents
  // could not travel at all.
  struct Lane {
    std::vector<Built> frames;
    int64_t oversize = 0;
  };
  std::map<std::tuple<int, int, std::string>, Lane> lanes;
  // The comparison comes first because the subtraction is unsigned and would wrap. With a room of
  // 0 every document counts as oversize.
  const size_t room = wire::kMaxMessage > kFrameOverhead + f.Collection.size() + f.Commit.size()
                          ? wire::kMaxMessage - kFrameOverhead - f.Collection.size() - f.Commit.size()
                          : 0;
  // Subscribers with the same shard, shards and key share one build. References into the map stay
  // valid as later lanes are added.
  auto build = [&](const subscriber& s) -> Lane& {
    auto key = std::make_tuple(s.shard, s.shards, s.key);
    auto it = lanes.find(key);
    if (it != lanes.end()) return it->second;
    Lane& lane = lanes[key];
    std::vector<const std::string*> docs;
    for (const std::string& d : f.Docs) {
      if (s.shards < 2 || ShardOfDoc(d, s.key, s.shards) == s.shard) docs.push_back(&d);
    }
    // Counted before the oversize documents are left out, so the "n" values of a lane's frames can
    // add up to less than "total".
    const int64_t total = static_cast<int64_t>(docs.size());
    auto emit = [&](std::string text, int n) {
      bencode::Dict d;
      d["t"] = "pub";
      d["coll"] = f.Collection;
      d["commit"] = f.Commit;
      d["n"] = n;
      d["total"] = total;
      // Must be computed before text is moved into the dictionary.
      const int64_t bytes = static_cast<int64_t>(text.size() + f.Collection.size() + f.Commit.size() + 64);
      d["docs"] = std::move(text);
      lane.frames.push_back(Built{std::make_shared<const bencode::Dict>(std::move(d)), bytes});
    };
    std::string text = "[";
    int n = 0;
    for (const std::string* d : docs) {
      // The 2 is for the brackets around a document travelling alone.
      if (d->size() + 2 > room) {
        ++lane.oversize;
        continue;
      }
      // The two extra bytes are the comma and the closing bracket. With a room of 20 and documents
      // of 8 bytes, the second makes 9 + 1 + 8 + 1 = 19 and fits; the third would make 28 and
      // starts a new frame.
      if (n == FrameDocs || (n > 0 && text.size() + 1 + d->size() + 1 > room)) {
        text += ']';
        emit(std::move(text), n);
        text = "[";
        n = 0;
      }
      if (n > 0) text += ',';
      text += *d;
      ++n;
    }
    // A lane left with no documents still gets one frame with "[]" and n = 0, so its subscribers
    // hear of the commit.
    if (n > 0 || lane.frames.empty()) {
      text += ']';
      emit(std::move(text), n);
    }
    if (lane.oversize > 0) {
      logf(fmt::format("subs: {} document(s) of {} too large for one frame — dropped", lane.oversize,
                       f.Collection));
    }
    return lane;
  };

  int64_t queued = 0, dropped = 0;
  for (const auto& s : targets) {
    // Losing the grant for one collection ends the whole subscription, its other collections
    // included. The frames skipped here count neither as queued nor as dropped.
    if (Granted && !Granted(s->node, f.Collection)) {
      logf(fmt::format("subs: {}… no longer granted {} — closing", base::Short(s->node, 10), f.Collection));
      s->close();
      continue;
    }
    Lane& lane = build(*s);
    // A document that cannot travel is a loss the subscriber is told about like a dropped frame.
    if (lane.oversize > 0) s->gap.fetch_add(lane.oversize);
    for (const Built& fr : lane.frames) {
      // After two refused frames, the next accepted one carries a gap of 2 and the count returns
      // to 0. A refused frame leaves the earlier count in place and adds one. The gap goes into a
      // private copy because the dictionary is shared with other queues.
      const int64_t g = s->gap.load();
      Built b = fr;
      if (g > 0) {
        auto copy = std::make_shared<bencode::Dict>(*fr.dict);
        (*copy)["gap"] = g;
        b.dict = std::move(copy);
      }
      if (s->offer(std::move(b))) {
        s->gap.fetch_sub(g);
        ++queued;
      } else {
        // True only for the first drop of a subscriber's life, so a queue that stays full does not
        // flood the log.
        if (s->drops.fetch_add(1) + 1 == 1) {
          logf(fmt::format("subs: {}… queue full ({} frames) on {} — dropping; it will heal by scan",
                           base::Short(s->node, 10), s->depth, f.Collection));
        }
        s->gap.fetch_add(1);
        ++dropped;
      }
    }
  }
  // Counted per subscriber: two frames accepted by three subscribers give 6.
  return {queued, dropped};
}

bool Subs::Wants(const std::string& collection) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& s : subs_) {
    if (s->colls.count(collection) != 0) return true;
  }
  return false;
}

int Subs::Count() {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(subs_.size());
}

// mu_ is released before any qmu is taken, so the totals are not one instant's picture. A frame
// waiting in several queues is counted in each.
std::pair<int64_t, int64_t> Subs::Queued() {
  std::vector<std::shared_ptr<subscriber>> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    all.assign(subs_.begin(), subs_.end());
  }
  int64_t frames = 0, bytes = 0;
  for (const auto& s : all) {
    std::lock_guard<std::mutex> l(s->qmu);
    frames += static_cast<int64_t>(s->q.size());
    bytes += s->qbytes;
  }
  return {frames, bytes};
}

}  // namespace vexil::sync
