// Channels: store-and-forward messages between the nodes of one library.
//
// A channel is a name that two or more nodes open. A message sent on it is stored in the sender's
// outbox collection and travels over the secure wire into the recipient's inbox collection,
// pushed by the sender or pulled by the recipient; a node that is offline receives later, since a
// message waits in the outbox until it is acknowledged. Delivery is at least once and storage at
// most once: the receiver recognises a message it holds by its sender sequence number and id.
//
// The hub keeps the open channels and the pull cursors in "channels.json" of the library's
// metadata directory, the attachments as files named by their SHA-256 digest in "channel-files"
// beside it, and in memory a page of each channel's queued messages and a ring of its newest
// arrivals. Senders on the wire are the node ids the secure wire proved.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/status.h"
#include "repo/repo.h"
#include "sync/announce.h"
#include "sync/dial.h"
#include "sync/server.h"

namespace vexil::channel {

using Duration = std::chrono::nanoseconds;

// The attachments of one message total at most this many bytes.
inline constexpr int64_t MaxAttachBytes = 16 << 20;
// The encoded JSON of one batch between nodes stays below this, so the request that carries it
// stays below the peer wire's message cap; a message that could not travel alone is refused by
// Send.
inline constexpr int64_t MaxBatchBytes = 30 << 20;
// The newest inbox arrivals kept in memory per channel.
inline constexpr size_t RingSize = 512;
// Messages in one Wait answer.
inline constexpr size_t WaitAnswerMax = 200;

// One file sent with a message.
struct Attachment {
  std::string Name;    // the sender's file name, its last path element
  std::string Type;    // lower-case media type
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits
  std::string Data;    // Base64 of the bytes: only in send requests and batches between nodes
  std::string Path;    // the local file: only in messages handed to local readers
};

// One channel message; the same JSON travels between nodes and is stored as a document.
struct Message {
  std::string ID;
  std::string Channel;
  std::string From;
  std::string FromName;
  std::string To;
  std::string Thread;
  std::string InReplyTo;
  base::Json Body;  // null when none was given
  int64_t TS = 0;
  int64_t Seq = 0;
  int64_t RSeq = 0;
  std::string Status;  // "queued", "delivered" or "failed" in the outbox; none in the inbox
  std::vector<Attachment> Attachments;
};

base::Json AttachmentJson(const Attachment& a);
base::Result<Attachment> AttachmentFrom(const base::Json& v);
// The message's JSON object, keys in the declared order, empty optional fields left out.
base::Json MessageJson(const Message& m);
base::Result<Message> MessageFrom(const base::Json& v);
// A JSON array of messages; null reads as none.
base::Result<std::vector<Message>> DecodeMessages(std::string_view text);
std::string EncodeMessages(const std::vector<Message>& msgs);

// One open channel.
struct Opened {
  std::vector<std::string> From;         // exactly {"any"}, or full node ids
  std::vector<std::string> CollectFrom;  // full node ids this node pulls the channel from
};
base::Json OpenedJson(const Opened& o);

// The bytes of "channels.json" for a registry.
std::string EncodeState(const std::map<std::string, Opened>& channels,
                        const std::map<std::string, std::map<std::string, int64_t>>& pulled);

// Whether text is a channel name: 1 to 48 of a-z 0-9 - _, beginning with a letter or digit.
bool ValidName(std::string_view name);
// The media type of a file name: a few image types by hand, then the system's table of media
// types by extension, then "application/octet-stream".
std::string TypeFor(std::string_view name);
// Whether text is 64 lower-case hex digits.
bool ValidDigest(std::string_view sha);

// A kept connection to one peer over which channel requests go one at a time. Interrupt may be
// called from any thread: it ends a request in flight at once (the session is then unusable).
class Session {
 public:
  virtual ~Session() = default;
  virtual base::Result<std::string> ChanPut(const std::string& channel, const std::string& msgs,
                                            Duration timeout) = 0;
  virtual base::Result<std::string> ChanWait(const std::string& channel, int64_t after, Duration wait) = 0;
  virtual void Interrupt() = 0;
  virtual void Close() = 0;
};
// Whether an error is a peer's refusal of a channel request (the session stays usable).
bool IsRefusal(const base::Status& st);
// Makes such a refusal (tests' fake sessions).
base::Status Refusal(std::string text);

using SessionOpener = std::function<base::Result<std::unique_ptr<Session>>(
    const std::string& host, int port, const std::string& library, const sync::Identity& id,
    const sync::SecCfg& sec, Duration timeout)>;

// How the hub reaches peers.
struct Dialer {
  std::string Library;
  sync::Identity ID;  // this node; Invite empty, KeyHolder false
  // Credentials of one dial expecting the given node id.
  std::function<sync::SecCfg(const std::string& expect)> Sec;
  // Opens a session; empty: a secure-wire session.
  SessionOpener Open;
};

// The hub's timings and bounds; tests shorten and lower them.
struct Tuning {
  const base::Clock* Clock = &base::SystemClock();
  // Sleeps for d or until ctx ends (false then); tests record the pauses instead.
  std::function<bool(const base::Context& ctx, Duration d)> Sleep;
  // The page of queued messages a channel holds in memory: at most this many, of at most this
  // many encoded bytes.
  size_t PendingMax = 100'000;
  int64_t PendingBytes = int64_t(64) << 20;
  // A batch's attachment bytes and encoded bytes.
  int64_t BatchAttach = MaxAttachBytes;
  int64_t BatchBytes = MaxBatchBytes;
  Duration RecordQuiet = std::chrono::milliseconds(1500);
  Duration RecordMax = std::chrono::seconds(15);
  Duration FlushBound = std::chrono::seconds(30);
  Duration Reconcile = std::chrono::seconds(2);
  Duration PushEvery = std::chrono::seconds(2);
  Duration SessionIdle = std::chrono::seconds(40);
  Duration CollectsFor = std::chrono::seconds(120);
  Duration CollectWait = std::chrono::seconds(25);
  Duration NoAddressRetry = std::chrono::seconds(5);
  Duration RefusedPause = std::chrono::seconds(10);
  // Runs before the recorder writes a set of states (tests hold it).
  std::function<void()> BeforeMarks;
};

// What the tests read of a channel's memory.
struct PendingStats {
  size_t Count = 0;
  int64_t Bytes = 0;
  size_t PeakCount = 0;
  int64_t PeakBytes = 0;
};

class Hub {
 public:
  // The library is the node's and outlives the hub. A missing logger drops every line.
  Hub(repo::Repo& r, base::Logger log, Tuning t = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // ---- Registry ----
  base::Status Open(const std::string& channel, const std::vector<std::string>& from,
                    const std::vector<std::string>& collectFrom);
  void Close(const std::string& channel);
  std::map<std::string, Opened> Channels();
  struct Resolved {
    std::string ID, Name;
  };
  base::Result<Resolved> Resolve(const std::string& who);
  std::string Outbox(const std::string& channel) const;
  std::string Inbox(const std::string& channel) const;
  const std::string& NodeID() const { return self_; }
  const std::string& NodeName() const { return selfName_; }

  // ---- Messages ----
  base::Result<Message> Send(const std::string& channel, const std::string& to, const base::Json& body,
                             const std::string& thread, const std::string& inReplyTo, const std::string& id,
                             std::vector<Attachment> attachments);
  base::Result<std::vector<std::string>> Accept(const std::string& fromNode, const std::string& channel,
                                                const std::vector<Message>& msgs);
  base::Result<std::vector<Message>> Held(const base::Context& ctx, const std::string& forNode,
                                          const std::string& channel, int64_t after, Duration wait);
  // Marks these outbox messages delivered.
  void Delivered(const std::string& channel, const std::vector<std::string>& ids);
  // What still waits in memory, by recipient, each in Seq order.
  std::map<std::string, std::vector<Message>> Queued(const std::string& channel);
  struct WaitResult {
    std::vector<Message> Messages;
    int64_t Cursor = 0;
  };
  base::Result<WaitResult> Wait(const base::Context& ctx, const std::string& channel, int64_t after, Duration wait);
  int64_t Pulled(const std::string& channel, const std::string& peer);
  void SetPulled(const std::string& channel, const std::string& peer, int64_t seq);
  // Writes every pending delivery state; returns when written or after the flush bound.
  void Flush();

  // ---- Delivery ----
  // Runs the push task and the collectors until ctx ends.
  void Run(const base::Context& ctx, const Dialer& d);
  // The sync server's channel hooks; fromNode is the id the secure wire proved. ServeWait waits
  // under the hub's serving context (the node's), so a stopping node ends it at once.
  sync::ChanAnswer ServePut(const std::string& fromNode, const std::string& channel, const std::string& msgs);
  sync::ChanAnswer ServeWait(const std::string& fromNode, const std::string& channel, int64_t after,
                             int64_t waitMs);
  void SetServeContext(const base::Context& ctx);

  // ---- Attachments ----
  std::string FilePath(const Attachment& a) const;
  std::string FindFile(const std::string& sha) const;

  // ---- Tests ----
  PendingStats Stats(const std::string& channel);
  // One push pass (what Run's push task does at every wake).
  struct PushState;
  void PushPass(const base::Context& ctx, const Dialer& d, PushState& ps);
  std::unique_ptr<PushState> NewPushState();
  // One collector until ctx ends.
  void CollectLoop(const base::Context& ctx, const Dialer& d, const std::string& channel, const std::string& peer);

  struct Signal;

 private:
  struct Hot;
  struct Mark;
  struct Put {
    Message m;
    base::Status st;
    bool done = false;
  };
  void writePuts(const std::vector<std::shared_ptr<Put>>& batch);

  void logf(const std::string& line) const;
  base::WallTime now() const { return t_.Clock->Now(); }
  int64_t nowMs() const { return t_.Clock->UnixMillis(); }
  bool sleep(const base::Context& ctx, Duration d) const;
  std::string dir() const;

  void saveLocked();
  void countersLocked(const std::string& channel);
  void loadPageLocked(const std::string& channel, Hot& h);
  void wakeIn();
  void wakeOut();
  std::shared_ptr<Signal> inSignal();
  std::shared_ptr<Signal> outSignal();

  void settle(const std::string& channel, const std::function<bool(const Message&)>& match, base::Json set);
  std::vector<Message> pendingFor(const std::string& channel, const std::string& forNode, int64_t after);
  int64_t lastSeqFrom(const std::string& channel, const std::string& fromNode);
  void record(std::shared_ptr<Mark> m);
  void recorder();
  void writeMarks(std::vector<std::shared_ptr<Mark>> marks);

  base::Result<std::vector<Attachment>> keep(std::vector<Attachment> atts);
  struct Batch {
    std::vector<Message> msgs;
    std::string json;  // the encoded batch
  };
  Batch load(const std::string& channel, const std::vector<Message>& msgs);
  void located(std::vector<Message>& msgs) const;

  bool collects(const std::string& peer, const std::string& channel);
  bool address(const std::string& peer, std::string& host, int& port);
  base::Result<std::unique_ptr<Session>> connect(const std::string& peer, const Dialer& d, Duration timeout);

  repo::Repo& r_;
  base::Logger log_;
  Tuning t_;
  std::string self_, selfName_;

  std::mutex mu_;
  std::map<std::string, Opened> channels_;
  std::map<std::string, std::map<std::string, int64_t>> pulled_;
  std::map<std::string, int64_t> seq_, rseq_;
  std::map<std::string, bool> loaded_;
  std::map<std::string, std::unique_ptr<Hot>> hot_;
  std::shared_ptr<Signal> inWake_, outWake_;
  std::map<std::pair<std::string, std::string>, base::WallTime> asked_;  // (peer, channel)
  std::set<std::string> refusedLogged_;

  std::mutex writeOut_, writeIn_;
  std::mutex putMu_;
  std::condition_variable putCv_;
  std::deque<std::shared_ptr<Put>> puts_;
  bool putLeader_ = false;
  std::atomic<int64_t> busy_{0};

  std::mutex recMu_;
  std::condition_variable recCv_;
  std::vector<std::shared_ptr<Mark>> recs_;
  bool recKick_ = false;
  bool recStop_ = false;
  std::once_flag recOnce_;
  std::thread recThread_;

  std::mutex serveMu_;
  base::Context serveCtx_ = base::Context::Background();
};

// The hub's push task state: sessions and back-off per peer, back-off per (peer, channel).
struct Hub::PushState {
  struct Kept {
    std::unique_ptr<Session> s;
    base::WallTime used;
  };
  struct Backoff {
    base::WallTime next;
    Duration wait{0};
  };
  std::map<std::string, Kept> sessions;
  std::map<std::string, Backoff> peer;                                   // transport failures
  std::map<std::pair<std::string, std::string>, Backoff> refused;        // (peer, channel)
  ~PushState();
};

}  // namespace vexil::channel
