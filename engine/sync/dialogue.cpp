// The server's side of the sync dialogue: one loop per connection that reads extension messages
// and answers them, after the admission of a hello.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "secure/secure.h"
#include "sync/frames.h"
#include "sync/idleconn.h"
#include "sync/server.h"
#include "wire/wire.h"

namespace vexil::sync {

namespace {

std::atomic<size_t> batchLimit{0};

std::string Millis(std::chrono::steady_clock::duration d) {
  return base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

const std::string kHelloFirst = "this node answers nothing before an admitted hello";

// What a snapshot answer adds to the snapshot's bytes: the message and extension ids and the
// dictionary around them, with room to spare.
constexpr size_t kSnapshotFraming = 64;

}  // namespace

namespace synctest {
void SetBatchLimit(size_t bytes) { batchLimit = bytes; }
}  // namespace synctest

// One answer to a vector: the operation frame of the batch and what the log lines tell of it.
struct Server::PreparedBatch {
  std::string theirs;   // the vector answered, encoded (set when kept for later)
  bool gzip = false;
  int64_t mark = -1;    // the log's mark when it was read (none when not above 0)
  OpsFrame frame;       // "t" with "ops" or "z"
  size_t count = 0;     // operations in the batch
  size_t total = 0;     // operations the vector lacked
  bool more = false;
  VersionVector after;  // the vector with the batch added
};

size_t BatchLimit() {
  size_t v = batchLimit.load();
  return v == 0 ? kBatchLimit : v;
}

struct Server::Dialogue {
  Server& s;
  base::Conn& stream;
  base::Conn& sock;
  base::Conn* idle;  // the idle wrapper under the secure layer, when there is one
  wire::Conn wc;
  const std::string remote;
  const std::string secureID;
  std::string binding;      // the secure session's binding (empty without the secure wire)
  bool keyHolder = false;   // the client proved on this connection that it holds the library key
  uint8_t peerExt = 0;
  bool gzip = false;
  bool admitted = false;
  bool slot = false;              // holds one of the sync slots (under secureID)
  std::shared_ptr<base::Conn> sockRef;  // the socket, shared with the server's registries
  uint64_t admittedAs = 0;        // the number the server counts this admitted connection under
  Server::Unadmitted& pending;
  // The access guard refused the node the secure wire proved: it is told why and nothing else.
  const AccessGuard::Verdict* refusedNode = nullptr;

  Dialogue(Server& srv, base::Conn& st, const std::shared_ptr<base::Conn>& sk, base::Conn* idl, std::string rem,
           std::string sid, Server::Unadmitted& p, const AccessGuard::Verdict* refused)
      : s(srv), stream(st), sock(*sk), idle(idl), wc(st), remote(std::move(rem)), secureID(std::move(sid)),
        sockRef(sk), pending(p), refusedNode(refused) {
    // Until a hello is admitted only small messages are read; a larger one closes the connection.
    wc.SetReadLimit(kUnadmittedMessage);
  }
  ~Dialogue() { leave(); }

  // The connection no longer runs the dialogue: its sync slot and its count as an admitted
  // connection of its node are given back.
  void leave() {
    if (slot) s.releaseSyncSlot(secureID);
    slot = false;
    s.leaveAdmitted(admittedAs);
    admittedAs = 0;
  }

  base::Status send(const bencode::Dict& d) {
    if (peerExt == 0) return base::Error("peer ext id unknown");
    return wc.WriteExt(peerExt, d);
  }

  void idleDeadline() { stream.SetDeadline(base::DeadlineIn(serverDeadline())); }

  // One of the sync slots, shared fairly: a node holds at most one at a time, so its other
  // exchanges wait for their turn after its own rather than taking the others' slots.
  bool takeSlot() {
    if (slot) return true;
    stream.SetDeadline(base::NoDeadline());
    slot = s.acquireSyncSlot(secureID, admittedAs);
    return slot;
  }

  bencode::Dict serverHello() const {
    bencode::Dict h;
    h["t"] = "hello";
    h["node"] = s.Identity.NodeID;
    h["name"] = s.Identity.NodeName;
    h["port"] = s.Port;
    h["xp"] = s.XferPort;
    h["kh"] = s.Identity.KeyHolder ? 1 : 0;
    h["tls"] = s.PrivSeed.empty() ? 0 : 1;
    h["ver"] = VersionOf(s.Identity);
    PutAnnouncements(h);
    return h;
  }

  // Tells the client why it is refused; the caller then closes the connection. What the client sent
  // meanwhile is read and dropped first, until it stays quiet for a moment (two seconds at most in
  // all): closing a socket with unread bytes resets the connection, which could destroy the answer
  // before the client reads it.
  void refuse(const std::string& why, const bencode::Dict* tell = nullptr) {
    bencode::Dict d;
    if (tell != nullptr) d = *tell;
    d["t"] = "error";
    d["error"] = why;
    if (!send(d).ok()) return;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    char buf[16384];
    for (;;) {
      auto quiet = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
      sock.SetReadDeadline(quiet);
      if (!sock.Read(buf, sizeof buf).ok()) break;
    }
  }

  // Runs until the connection is to be closed.
  void run() {
    {
      auto st = wc.WriteHandshake(TopicInfohash(s.Library), makePeerID());
      if (!st.ok()) return;
      bencode::Dict names;
      names[std::string(wire::kSyncExtension)] = int64_t{wire::kSyncLocalID};
      if (!wc.ExtHandshake(names).ok()) return;
    }
    for (;;) {
      auto msg = wc.ReadExt();
      if (!msg.ok()) {
        if (TraceOn()) s.logf(fmt::format("trace: read error: {}", msg.status().message()));
        return;
      }
      const bencode::Dict& d = msg->Dict;
      const std::string* t = bencode::GetString(d, "t");
      if (TraceOn()) s.logf(fmt::format("trace: got ext id={} t={}", msg->ID, t ? *t : std::string()));
      if (msg->ID == 0) {
        peerExt = wire::PeerExtID(d, wire::kSyncExtension);
        if (refusedNode != nullptr) {
          if (peerExt != 0) refuse(refusedNode->Reason, &refusedNode->Tell);
          return;
        }
        if (peerExt != 0) send(serverHello());
        continue;
      }
      if (refusedNode != nullptr) return;
      if (!admitted) {
        if (t != nullptr && *t == "hello") {
          if (!hello(d)) return;
          continue;
        }
        if (t != nullptr && *t == "bye") return;
        s.logf(fmt::format("refused {} from {}: no admitted hello", base::Quote(t ? *t : std::string()), remote));
        refuse(kHelloFirst);
        return;
      }
      if (t == nullptr) continue;
      if (!dispatch(*t, d)) return;
    }
  }

  // Returns false when the connection is to be closed.
  bool dispatch(const std::string& t, const bencode::Dict& d) {
    if (t == "hello") return hello(d);
    if (t == "vector") return vector(d);
    if (t == "ops") return opsIn(d);
    if (t == "bye") return false;
    if (t == "shape") return shape();
    if (t == "snapshot") return snapshot();
    if (t == "pull") return pull(d);
    if (t == "sub") {
      sub(d);
      return false;
    }
    if (t == "reverse-open") {
      reverseOpen(d);
      return false;
    }
    return oneShot(t, d);
  }

  bool hello(const bencode::Dict& d) {
    if (DictInt(d, "z") == 1) gzip = true;
    HelloInfo h = HelloInfoFrom(d);
    h.Host = HostOf(remote);
    const std::string named = h.NodeID;
    const std::string id = secureID.empty() ? named : secureID;
    auto refused = [&](const std::string& why, bool tell) {
      s.logf(fmt::format("refused {} from {}: {}", base::Short(id, 8), remote, why));
      if (tell) refuse(why);
      return false;
    };
    if (s.Access) {
      AccessGuard::Verdict v = s.Access->NodeOK(id);
      if (!v.Allowed) return refused(v.Reason, false);
    }
    if (secureID.empty()) return refused("a hello needs the secure wire: this connection proved no node id", true);
    if (named != secureID) return refused("the hello names another node than the secure wire proved", true);
    HelloVerdict verdict;
    if (s.AdmitHello) {
      verdict = s.AdmitHello(id, h.Invite);
      if (!verdict.Admitted && verdict.Reason.empty()) verdict.Reason = "not admitted";
    } else if (id == s.Identity.NodeID || (s.IsKnownPeer && s.IsKnownPeer(id))) {
      verdict.Admitted = true;
    } else {
      verdict.Reason = "not a known peer of this library";
    }
    if (!verdict.Admitted) return refused(verdict.Reason, true);
    keyHolder = provesKey(d, id);
    admitted = true;
    pending.Pass();
    if (admittedAs == 0) admittedAs = s.admit(id, sockRef);
    wc.SetReadLimit(wire::kMaxMessage);
    h.NodeID = id;
    if (s.OnHello) {
      s.OnHello(h);
      if (s.Reachback) {
        s.Reachback->Note(h);
        sync::Reachback::Verdict rv = s.Reachback->WantsReverse(id);
        if (rv.Known) {
          bencode::Dict r;
          r["t"] = "revwant";
          r["want"] = rv.Want ? 1 : 0;
          send(r);
        }
      }
    }
    return true;
  }

  // Whether the hello carries a valid proof ("khp") that its sender holds this node's library key,
  // made over this session's binding.
  bool provesKey(const bencode::Dict& d, const std::string& id) const {
    const std::string* proof = bencode::GetString(d, "khp");
    if (proof == nullptr || binding.empty() || !s.HolderKey) return false;
    std::string key = s.HolderKey();
    bool ok = secure::KeyHolderProved(key, binding, id, s.Identity.NodeID, *proof);
    base::Wipe(key);
    return ok;
  }

  // Reads the batch that answers theirs from the log.
  std::shared_ptr<PreparedBatch> prepare(const VersionVector& theirs) {
    auto p = std::make_shared<PreparedBatch>();
    p->gzip = gzip;
    // Read before the log: a log that gains anything meanwhile no longer matches the mark.
    p->mark = s.Local ? s.Local->LogMark() : -1;
    // The gzip begins while the log is still being read.
    GzipAhead ahead;
    Peer::OpsPage missing =
        s.Local ? s.Local->OpsSinceWithin(theirs, BatchLimit(), gzip ? &ahead : nullptr) : Peer::OpsPage{};
    p->after = theirs;
    missing.records.RaiseInto(p->after, batchCut(missing.records, BatchLimit()).count);
    OpsBatchJSON b = batchOpsJSON(std::move(missing.records), BatchLimit());
    p->count = b.count;
    p->total = missing.total;
    p->more = b.more;
    p->frame = opsFramePieces(std::move(b.json), gzip, &ahead);
    return p;
  }

  // The batch prepared for exactly this vector, when the log has not moved since.
  std::shared_ptr<PreparedBatch> takePrepared(const std::string& theirs) {
    std::shared_ptr<PreparedBatch> p;
    {
      std::lock_guard l(s.nextMu_);
      if (!s.next_ || s.next_->theirs != theirs || s.next_->gzip != gzip) return nullptr;
      p = std::move(s.next_);
    }
    if (p->mark <= 0 || !s.Local || s.Local->LogMark() != p->mark) return nullptr;
    return p;
  }

  bool vector(const bencode::Dict& d) {
    if (!takeSlot()) return false;
    idleDeadline();
    auto start = std::chrono::steady_clock::now();
    auto theirs = DecodeVector(DictText(d, "v"));
    if (!theirs.ok()) return false;
    std::shared_ptr<PreparedBatch> batch = takePrepared(EncodeVector(*theirs));
    if (!batch) batch = prepare(*theirs);
    const bool more = batch->more;
    std::string local = EncodeVector(s.Local ? s.Local->Vector() : VersionVector{});

    std::vector<std::string> hashes;
    bool same = false;
    if (s.Blobs) {
      std::string hd = DictText(d, "hd");
      if (!hd.empty() && s.BlobsDigest && s.BlobsDigest() == hd) {
        same = true;
      } else {
        hashes = s.Blobs();
      }
    }
    if (more) {
      s.logf(fmt::format("sending {} of {} op(s) — batch limit; {} remain for the next sync round", batch->count,
                         batch->total, batch->total - batch->count));
    }
    std::string took = Millis(std::chrono::steady_clock::now() - start);
    if (same) {
      s.logf(fmt::format("vector -> {} op(s), inventory unchanged, prepared in {}", batch->count, took));
    } else {
      s.logf(fmt::format("vector -> {} op(s), {} blob(s), prepared in {}", batch->count, hashes.size(), took));
    }

    bencode::Dict v;
    v["t"] = "vector";
    v["v"] = local;
    if (!send(v).ok()) return false;
    bencode::Dict have;
    have["t"] = "have";
    have["hashes"] = base::Json(hashes).dump(-1, ' ', false, base::Json::error_handler_t::replace);
    if (same) have["same"] = 1;
    if (!send(have).ok()) return false;
    OpsFrame& frame = batch->frame;
    frame.head["more"] = more ? 1 : 0;
    if (peerExt == 0 || !writeOpsFrame(wc, peerExt, frame).ok()) return false;
    s.logf(fmt::format("sent {} op(s)", batch->count));
    if (more && batch->mark > 0) {
      // The peer comes back for the rest once it has taken this batch in; its next vector is this
      // one with the batch added. That answer is read now, while the peer is busy.
      const VersionVector after = std::move(batch->after);
      batch.reset();
      std::shared_ptr<PreparedBatch> next = prepare(after);
      next->theirs = EncodeVector(after);
      std::lock_guard l(s.nextMu_);
      s.next_ = std::move(next);
    }
    return true;
  }

  bool opsIn(const bencode::Dict& d) {
    if (!takeSlot()) return false;
    auto start = std::chrono::steady_clock::now();
    auto body = opsBody(d);
    if (!body.ok()) return false;
    auto records = DecodeOps(body->view());
    if (!records.ok()) return false;
    stream.SetDeadline(base::NoDeadline());
    Peer::IngestCounts n;
    if (s.Local) n = s.Local->Ingest(*records);
    idleDeadline();
    s.logf(fmt::format("merged {} op(s), rejected {}, {} received, in {}", n.Merged, n.Rejected, records->size(),
                       Millis(std::chrono::steady_clock::now() - start)));
    if (n.Merged > 0 && s.OnMerged) s.OnMerged();
    return true;
  }

  bool shape() {
    bencode::Dict r;
    auto* src = dynamic_cast<SnapshotSource*>(s.Local.get());
    if (src != nullptr) {
      auto sh = src->Shape();
      if (sh.ok()) {
        for (auto& [k, v] : *sh) r[k] = v;
      } else {
        r["error"] = sh.status().message();
      }
    } else {
      r["error"] = "this node cannot describe its library";
    }
    if (s.Nodes) {
      bencode::Dict self;
      self["node_id"] = s.Identity.NodeID;
      self["name"] = s.Identity.NodeName;
      self["version"] = VersionOf(s.Identity);
      self["self"] = 1;
      if (s.SelfRes) {
        for (auto& [k, v] : s.SelfRes()) self[k] = v;
      }
      bencode::List nodes{bencode::Value(std::move(self))};
      for (auto& n : s.Nodes()) nodes.push_back(std::move(n));
      r["nodes"] = std::move(nodes);
      r["library"] = s.Library;
    }
    if (s.Pipelines) r["pipelines"] = s.Pipelines();
    if (s.Notebooks) r["notebooks"] = s.Notebooks();
    if (s.Stores) r["stores"] = s.Stores();
    r["t"] = "shape";
    return send(r).ok();
  }

  bool snapshot() {
    bencode::Dict r;
    r["t"] = "snapshot";
    auto* src = dynamic_cast<SnapshotSource*>(s.Local.get());
    if (src == nullptr) {
      r["error"] = "this node cannot snapshot its library";
      return send(r).ok();
    }
    stream.SetDeadline(base::NoDeadline());
    auto start = std::chrono::steady_clock::now();
    auto snap = src->Snapshot();
    idleDeadline();
    if (!snap.ok()) {
      r["error"] = snap.status().message();
    } else if (snap->size() + kSnapshotFraming > wire::kMaxMessage) {
      // It cannot travel in one message; the client then catches up through the log.
      s.logf(fmt::format("snapshot -> {} byte(s) gzipped, too large for one message", snap->size()));
      r["error"] = fmt::format("the snapshot ({} bytes gzipped) is too large for one message", snap->size());
    } else {
      s.logf(fmt::format("snapshot -> {} byte(s) gzipped, prepared in {}", snap->size(),
                         Millis(std::chrono::steady_clock::now() - start)));
      r["z"] = std::move(snap).value();
    }
    return send(r).ok();
  }

  bool pull(const bencode::Dict& d) {
    std::string hash = DictText(d, "hash");
    int port = static_cast<int>(DictInt(d, "port"));
    std::string host = HostOf(remote);
    base::Status result;
    if (!s.OnPull) {
      result = base::Error("push not supported");
    } else {
      bool dialable = false;
      if (s.OnPullInline) {
        if (port > 0) {
          auto probe = base::DialTCP(base::JoinHostPort(host, port), std::chrono::seconds(4));
          if (probe.ok()) {
            dialable = true;
            (*probe)->Close();
          }
        }
      } else {
        dialable = true;
      }
      if (!dialable) {
        bencode::Dict pi;
        pi["t"] = "pull-inline";
        pi["hash"] = hash;
        if (!send(pi).ok()) return false;
        s.logf(fmt::format("cannot dial {} back, taking {}… inline", base::JoinHostPort(host, port),
                           base::Short(hash, 10)));
        stream.SetDeadline(base::NoDeadline());
        auto next = [this]() -> base::Result<InlinePart> {
          idleDeadline();
          auto m = wc.ReadExt();
          if (!m.ok()) return m.status();
          std::string kind = DictText(m->Dict, "t");
          InlinePart part;
          if (kind == "blob-part") {
            part.Data = DictText(m->Dict, "data");
            return part;
          }
          if (kind == "blob-end") {
            part.End = true;
            return part;
          }
          std::string why = DictText(m->Dict, "error");
          if (why.empty()) why = "unexpected " + kind + " mid-stream";
          return base::Errorf("pusher: {}", why);
        };
        result = s.OnPullInline(hash, next);
      } else {
        result = s.OnPull(hash, host, port);
      }
    }
    bencode::Dict done;
    done["t"] = "pull-done";
    done["hash"] = hash;
    if (result.ok()) {
      done["ok"] = 1;
    } else {
      done["error"] = result.message();
    }
    stream.SetDeadline(base::DeadlineIn(std::chrono::seconds(60)));
    return send(done).ok();
  }

  void reverseOpen(const bencode::Dict& d) {
    std::string named = DictText(d, "node");
    if (!s.Reverse || named.empty()) return;
    // A channel is kept only under the id the secure wire proved, after an admitted hello.
    if (!admitted || secureID.empty()) {
      s.logf(fmt::format("refused reverse channel from {}: it needs an admitted hello on the secure wire", remote));
      return;
    }
    std::string id = secureID;
    if (s.Access) {
      AccessGuard::Verdict v = s.Access->NodeOK(id);
      if (!v.Allowed) {
        s.logf(fmt::format("refused reverse channel from {}: {}", base::Short(id, 8), v.Reason));
        return;
      }
    }
    if (s.OnHello) {
      HelloInfo h;
      h.NodeID = id;
      h.Name = DictText(d, "name");
      h.Host = HostOf(remote);
      h.Version = DictText(d, "ver");
      h.Addr = DictText(d, "addr");
      h.AddrPort = static_cast<int>(DictInt(d, "aport"));
      h.Res = DictText(d, "res");
      h.Tls = -1;
      h.Kh = -1;
      s.OnHello(h);
    }
    // A reverse channel is the hub's from now on, kept under its own rules.
    leave();
    s.Reverse->Adopt(id, wc, sock);
  }

  // "sub": the granted collections become a subscription lane that owns the connection until it
  // ends; the connection then closes in every case.
  void sub(const bencode::Dict& d) {
    std::vector<std::string> colls;
    if (const bencode::List* l = bencode::GetList(d, "colls")) {
      for (const bencode::Value& v : *l) {
        if (const std::string* c = v.string_if()) colls.push_back(*c);
      }
    }
    bencode::Dict r;
    if (!s.Subs || secureID.empty()) {
      r["t"] = "sub-refused";
      r["why"] = "subscriptions need the secure wire and a node that serves them";
      send(r);
      return;
    }
    std::vector<std::string> granted, refused;
    for (const std::string& c : colls) {
      if (s.Subs->Granted && s.Subs->Granted(secureID, c)) {
        granted.push_back(c);
      } else {
        refused.push_back(c);
      }
    }
    if (granted.empty()) {
      std::string names;
      for (size_t i = 0; i < colls.size(); ++i) names += (i > 0 ? ", " : "") + colls[i];
      r["t"] = "sub-refused";
      r["why"] = "no subscriber grant on " + names + " for this node — topic knowledge alone earns no firehose";
      send(r);
      return;
    }
    auto list = [](const std::vector<std::string>& v) {
      bencode::List l;
      for (const std::string& e : v) l.emplace_back(e);
      return l;
    };
    r["t"] = "sub-ok";
    r["colls"] = list(granted);
    r["refused"] = list(refused);
    if (!send(r).ok()) return;
    // A subscription lane is the subscriptions' from now on, kept under their own rules.
    leave();
    s.Subs->AdoptLane(secureID, wc, idle != nullptr ? *idle : sock, peerExt, granted,
                      static_cast<int>(DictInt(d, "shard")), static_cast<int>(DictInt(d, "shards")),
                      DictText(d, "key"));
  }

  // The one-shot request kinds, each answered from its service; an unset service answers that the
  // request is not supported ("connect" is then ignored, as is any unknown kind). Returns false
  // when the connection is to be closed.
  bool oneShot(const std::string& t, const bencode::Dict& d) {
    if (t == "query") return query(d);
    bencode::Dict r;
    if (t == "recall") {
      r["t"] = "recall-result";
      if (!s.OnRecall) {
        r["err"] = "this node does not support recall";
      } else {
        RecallAnswer a = s.OnRecall(DictText(d, "collection"), DictText(d, "text"), DictInt(d, "k"),
                                    DictInt(d, "maxChars"), DictInt(d, "scatter") == 1, DictText(d, "fromNode"),
                                    DictText(d, "agent"));
        r["previews"] = a.Previews;
        r["embedMs"] = a.EmbedMs;
        r["queryMs"] = a.QueryMs;
        r["err"] = a.Err;
      }
    } else if (t == "docfind") {
      r["t"] = "docfind-result";
      if (!s.OnDocFind) {
        r["err"] = "this node does not support docfind";
      } else {
        DocFindAnswer a = s.OnDocFind(DictText(d, "collection"), DictText(d, "filter"), DictText(d, "members"),
                                      DictInt(d, "limit"), DictInt(d, "count") == 1);
        r["docs"] = a.Docs;
        r["dists"] = a.Dists;
        r["tss"] = a.Tss;
        r["n"] = a.N;
        r["err"] = a.Err;
      }
    } else if (t == "estimate") {
      EstimateAnswer a;
      if (s.OnEstimate) a = s.OnEstimate(DictText(d, "shape"), DictInt(d, "n"), DictInt(d, "budget_ms"));
      r["t"] = "estimated";
      r["ms"] = EstimateMillis(a.Secs);
      r["take"] = a.Take;
    } else if (t == "replicate") {
      r["t"] = "replicate-result";
      r["msg"] = s.OnReplicate ? s.OnReplicate(DictText(d, "table")) : "this node does not support replicate";
    } else if (t == "update-now") {
      r["t"] = "update-now-result";
      r["msg"] = s.OnUpdateNow ? s.OnUpdateNow() : "this node does not support update-now";
    } else if (t == "chan-put" || t == "chan-wait") {
      r["t"] = t + "-result";
      if (secureID.empty()) {
        r["err"] = "channels need the secure wire: this connection proved no node id";
      } else if (t == "chan-put" && s.OnChanPut) {
        ChanAnswer a = s.OnChanPut(secureID, DictText(d, "channel"), DictText(d, "msgs"));
        r["acked"] = a.Text;
        r["err"] = a.Err;
      } else if (t == "chan-wait" && s.OnChanWait) {
        int64_t wait = DictInt(d, "wait");
        if (wait < 0 || wait > 60000) wait = 25000;
        stream.SetDeadline(base::DeadlineIn(serverDeadline() + std::chrono::milliseconds(wait)));
        ChanAnswer a = s.OnChanWait(secureID, DictText(d, "channel"), DictInt(d, "after"), wait);
        idleDeadline();
        r["msgs"] = a.Text;
        r["err"] = a.Err;
      } else {
        r["err"] = "this node does not serve channels";
      }
    } else if (t == "rendezvous") {
      rendezvous(d);
      return true;
    } else if (t == "connect") {
      connect(d);
      return true;
    } else {
      return true;  // unknown kinds
    }
    return send(r).ok();
  }

  // An estimate in whole milliseconds; one that is not a finite number a 64-bit integer can hold
  // reads as not served.
  static int64_t EstimateMillis(double secs) {
    double ms = secs * 1000;
    if (!std::isfinite(ms) || ms >= 9.2e18 || ms <= -9.2e18) return -1000;
    return static_cast<int64_t>(ms);
  }

  void rendezvous(const bencode::Dict& d) {
    std::vector<std::string> addrs;
    if (const bencode::List* l = bencode::GetList(d, "addrs")) {
      for (const bencode::Value& v : *l) {
        if (const std::string* a = v.string_if()) addrs.push_back(*a);
      }
    }
    if (addrs.empty()) {
      if (const std::string* a = bencode::GetString(d, "addr")) addrs.push_back(*a);
    }
    if (!addrs.empty()) {
      auto rem = base::SplitHostPortText(remote);
      auto first = base::SplitHostPortText(addrs.front());
      if (rem.ok() && first.ok()) {
        const std::string& host = rem->first;
        std::string seen = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + first->second;
        if (std::find(addrs.begin(), addrs.end(), seen) == addrs.end()) addrs.insert(addrs.begin(), seen);
      }
    }
    bencode::Dict r;
    if (!s.OnRendezvous) {
      r["t"] = "punch-error";
      r["error"] = "this node does not relay";
      (void)send(r);
      return;
    }
    const std::string target = DictText(d, "target");
    const int64_t token = DictInt(d, "token");
    auto got = s.OnRendezvous(target, addrs, token);
    if (!got.ok()) {
      r["t"] = "punch-error";
      r["error"] = got.status().message();
    } else {
      r["t"] = "connect";
      r["node"] = target;
      bencode::List l;
      for (const std::string& a : *got) l.emplace_back(a);
      r["addrs"] = std::move(l);
      r["token"] = static_cast<int64_t>(static_cast<uint32_t>(token));
      if (!got->empty()) r["addr"] = got->front();
    }
    (void)send(r);
  }

  void connect(const bencode::Dict& d) {
    if (!s.OnConnect) return;
    bencode::Dict r;
    // Probes go only where this node itself or a known peer asks.
    if (secureID.empty() || (secureID != s.Identity.NodeID && !(s.IsKnownPeer && s.IsKnownPeer(secureID)))) {
      r["t"] = "punch-error";
      r["error"] = "this node punches only for itself and its known peers";
      (void)send(r);
      return;
    }
    ParsedIntroduction p = ParseIntroduction(d);
    if (!p.err.ok()) {
      r["t"] = "punch-error";
      r["error"] = p.err.message();
      (void)send(r);
      return;
    }
    r["t"] = "connect";
    r["ack"] = 1;
    (void)send(r);
    // The punch runs on after this dialogue; it holds copies of what it needs, never the server.
    std::thread([on = s.OnConnect, log = s.Log, intro = std::move(p.intro)] {
      base::Status st = on(intro);
      if (!st.ok() && log) {
        std::string addrs = "[";
        for (size_t i = 0; i < intro.Addrs.size(); ++i) addrs += (i > 0 ? " " : "") + intro.Addrs[i];
        addrs += "]";
        log(fmt::format("{}punch to {} failed: {}", kLogPrefix, addrs, st.message()));
      }
    }).detach();
  }

  // "query": runs the partial, keeps the client informed while it runs, then streams the result
  // file in parts and answers with the outcome.
  bool query(const bencode::Dict& d) {
    const int64_t id = DictInt(d, "id");
    auto answer = [&](bencode::Dict r) {
      r["t"] = "query-result";
      r["id"] = id;
      (void)send(r);  // a failure shows on the next read
      stream.SetDeadline(base::DeadlineIn(std::chrono::seconds(60)));
      return true;
    };
    bencode::Dict r;
    if (!s.OnQuery && !s.OnQueryFrom) {
      r["error"] = "peer does not serve SQL (serve --sql)";
      r["retry"] = 1;
      return answer(std::move(r));
    }
    auto views = ParseViews(DictText(d, "views"));
    if (!views.ok()) {
      r["error"] = "bad views";
      return answer(std::move(r));
    }
    stream.SetDeadline(base::NoDeadline());

    // The progress sender: the only other writer, and only while the query runs.
    std::mutex mu;
    std::condition_variable cv;
    bool over = false;
    std::thread progress([&] {
      const auto every = queryProgressEvery();
      std::unique_lock<std::mutex> l(mu);
      for (;;) {
        if (cv.wait_for(l, every, [&] { return over; })) return;
        bencode::Dict p;
        p["t"] = "query-progress";
        p["id"] = id;
        if (!send(p).ok()) return;
      }
    });

    int hashes = 0;
    for (const ViewSpec& v : *views) hashes += static_cast<int>(v.Hashes.size());
    s.logf(fmt::format("sql partial: {} member(s)", hashes));
    QueryAnswer a = s.OnQueryFrom
                        ? s.OnQueryFrom(secureID, keyHolder, DictText(d, "sql"), *views,
                                        static_cast<int>(DictInt(d, "threads")))
                        : s.OnQuery(DictText(d, "sql"), *views, static_cast<int>(DictInt(d, "threads")));
    {
      std::lock_guard<std::mutex> l(mu);
      over = true;
    }
    cv.notify_all();
    progress.join();

    if (!a.Err.ok()) {
      std::string msg = a.Err.message();
      if (msg.size() > 4000) msg.resize(4000);
      r["error"] = msg;
      if (a.Retryable) r["retry"] = 1;
      return answer(std::move(r));
    }

    struct Remove {
      const std::string& path;
      const std::string& dir;
      ~Remove() {
        std::remove(path.c_str());
        if (!dir.empty()) (void)base::RemoveAll(dir);
      }
    } remove{a.Path, a.Dir};
    std::ifstream in(a.Path, std::ios::binary);
    if (!in) {
      s.logf(fmt::format("partial stream failed: open {}: no such file or directory", a.Path));
      return false;
    }
    constexpr size_t kPart = 8'388'608;
    std::string buf(kPart, '\0');
    int64_t total = 0;
    for (int64_t seq = 0;; ++seq) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      const auto got = static_cast<size_t>(in.gcount());
      if (in.bad()) {
        s.logf(fmt::format("partial stream failed: read {}: input/output error", a.Path));
        return false;
      }
      if (got > 0) {
        bencode::Dict part;
        part["t"] = "query-part";
        part["id"] = id;
        part["seq"] = seq;
        part["data"] = std::string(buf.data(), got);
        if (auto st = send(part); !st.ok()) {
          s.logf(fmt::format("partial stream failed: {}", st.message()));
          return false;
        }
        total += static_cast<int64_t>(got);
      }
      if (got < buf.size()) break;
    }
    r["ok"] = 1;
    r["spilled"] = 1;
    r["bytes"] = total;
    r["members"] = BoundMembers(*views);
    r["inRows"] = a.InRows;
    return answer(std::move(r));
  }
};

void Server::runDialogue(base::Conn& stream, const std::shared_ptr<base::Conn>& sock, base::Conn* idle, const std::string& remote,
                         const std::string& secure_id, const std::string& binding, Unadmitted& pending,
                         const AccessGuard::Verdict* refused) {
  Dialogue dlg(*this, stream, sock, idle, remote, secure_id, pending, refused);
  dlg.binding = binding;
  dlg.run();
}

}  // namespace vexil::sync
