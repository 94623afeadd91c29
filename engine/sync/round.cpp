/*
 * Runs one client sync round over one connection. Run dials, secures the wire if keys are given,
 * does both handshakes, sends the hello and then reacts to messages until ops, bye, an error or a
 * failed read ends the round. A node that needs a snapshot goes through shape and snapshot first
 * and holds its vector back until that is settled; otherwise the vector follows the hello at once.
 * TakeOps ingests the peer's records, answers with those selected by the peer's vector and ends
 * the exchange.
 */
#include "sync/round.h"

#include <fmt/format.h>

#include "base/json.h"
#include "sync/client.h"
#include "sync/frames.h"
#include "sync/idleconn.h"
#include "sync/server.h"
#include "wire/wire.h"

namespace vexil::sync {

// Returned when the ConfirmShape hook turns a shape down, so callers can tell this side's choice
// from a failed round.
const base::Status& ErrDeclined = base::Sentinel("declined");

// A hello without "ver" cannot shape. A "ver" that is not a string is compared as empty text.
bool helloCanShape(const bencode::Dict& hello) {
  const bencode::Value* ver = bencode::Find(hello, "ver");
  if (ver == nullptr) return false;
  const std::string* s = ver->string_if();
  return versionAtLeast(s ? *s : std::string(), 2, 171);
}

namespace {

// Serves a single Run. It holds references to the identity and the peer state and a plain pointer
// to the keys, so all three must outlive it.
class Round {
 public:
  Round(const Identity& id, Peer& st, std::chrono::nanoseconds timeout, const SecCfg* sec,
        const base::Context& ctx)
      : id_(id), st_(st), timeout_(timeout), sec_(sec), ctx_(ctx) {}

  base::Result<Result> Run(const std::string& host, int port, const std::string& library) {
    std::string addr = base::JoinHostPort(host, port);
    trace("dialing " + addr);
    if (ctx_.Done()) return ctx_.Err();
    auto dialed = DialPeer(host, port, timeout_, ctx_);
    if (!dialed.ok()) {
      DialFailed("sync", addr, dialed.status());
      return dialed.status();
    }
    // The dialled connection outlives every wrapper put around it (they borrow it), so an ending
    // context can always close it.
    std::shared_ptr<base::Conn> tcp = std::move(dialed).value();
    // wc_ and conn_ are members and would outlive Run's locals, though conn_ borrows the socket
    // that tcp holds. Declared after tcp, this guard is destroyed before it and so drops both in
    // time, wc_ first because it uses conn_.
    struct Drop {
      Round* r;
      ~Drop() {
        r->wc_.reset();
        r->conn_.reset();
      }
    } drop{this};
    conn_ = std::make_unique<base::BorrowedConn>(*tcp);
    ConnCloser closer(conn_);
    // The callback has its own reference to the socket, so it stays usable whatever wrappers conn_
    // has been through.
    OnCancel cancel(ctx_, [tcp] { (void)tcp->Close(); });
    if (timeout_.count() > 0) conn_ = WrapIdle(std::move(conn_), timeout_);
    conn_->SetDeadline(base::DeadlineIn(timeout_));

    std::string proved;
    if (sec_ != nullptr) {
      auto s = SecureClient(std::move(conn_), *sec_);
      if (!s.ok()) return base::Wrap(s.status(), "secure");
      conn_ = std::move(s->conn);
      proved = s->PeerNodeID;
    }
    trace("dialed and secured");

    wc_ = std::make_unique<wire::Conn>(*conn_);
    {
      auto hs = wc_->Handshake(TopicInfohash(library), makePeerID());
      if (!hs.ok()) return base::Wrap(hs.status(), "handshake");
    }
    trace("bt handshake done");
    bencode::Dict names;
    names[std::string(wire::kSyncExtension)] = int64_t{wire::kSyncLocalID};
    RETURN_IF_ERROR(wc_->ExtHandshake(names));

    for (;;) {
      auto m = wc_->ReadExt();
      if (!m.ok()) return base::Wrap(m.status(), "awaiting ext-handshake");
      // Extended messages with a non-zero id that arrive before the peer's ext-handshake are
      // dropped.
      if (m->ID != 0) continue;
      // The id the peer assigned to the sync extension, with which every later message to it is
      // labelled; 0 means it was not offered.
      peerExt_ = wire::PeerExtID(m->Dict, wire::kSyncExtension);
      if (peerExt_ == 0) return base::Errorf("peer does not support {}", wire::kSyncExtension);
      break;
    }

    RETURN_IF_ERROR(send(ClientHello(id_)));

    auto* snapper = dynamic_cast<Snapshotter*>(&st_);
    // True only with a non-null snapper, which the snapshot branch below relies on when it uses
    // the pointer unchecked.
    wantSnap_ = snapper != nullptr && snapper->NeedsSnapshot();
    // sendVector reads the state when called, so waiting lets the vector include what a snapshot
    // brought in.
    if (!wantSnap_) RETURN_IF_ERROR(sendVector());

    Result res;
    res.Secured = sec_ != nullptr;
    if (sec_ != nullptr) res.PeerNode = proved;

    bool peerZ = false;
    bool haveVector = false;
    VersionVector theirs;
    for (;;) {
      auto m = wc_->ReadExt();
      if (!m.ok()) return base::Wrap(m.status(), "mid-sync");
      // Renewed after each message, so the timeout limits the gap between messages and not the
      // whole round.
      conn_->SetDeadline(base::DeadlineIn(timeout_));
      const bencode::Dict& d = m->Dict;
      std::string t = DictText(d, "t");
      trace("recv " + t);

      if (t == "hello") {
        // On a plain wire the name the peer gives itself is all there is. On a secure one the
        // proved id stays and the hello cannot replace it.
        if (sec_ == nullptr) res.PeerNode = DictText(d, "node");
        peerZ = DictInt(d, "z") == 1;
        if (wantSnap_) {
          if (helloCanShape(d)) {
            bencode::Dict q;
            q["t"] = "shape";
            RETURN_IF_ERROR(send(q));
          } else {
            // This peer has no shape step, so the round goes on as an ordinary one with the
            // vector.
            wantSnap_ = false;
            RETURN_IF_ERROR(sendVector());
          }
        }
        TakeHello(d, res);
      } else if (t == "shape") {
        res.Shape.clear();
        for (const auto& [k, v] : d) {
          if (k != "t") res.Shape[k] = v;
        }
        std::string err = DictText(d, "error");
        if (!err.empty() || !wantSnap_) {
          wantSnap_ = false;
          RETURN_IF_ERROR(sendVector());
          continue;
        }
        auto confirm = ConfirmShape.Get();
        // Leaves before the snapshot is requested, so the local state is untouched. With no hook
        // set, the snapshot is requested without asking.
        if (confirm && !confirm(res.Shape)) return ErrDeclined;
        bencode::Dict q;
        q["t"] = "snapshot";
        RETURN_IF_ERROR(send(q));
      } else if (t == "snapshot") {
        // Skips a snapshot that was not wanted or comes after the matter was settled, so none is
        // applied twice.
        if (!wantSnap_) continue;
        std::string z = DictText(d, "z");
        // An empty "z" counts as a refusal and the round falls back to the vector, while a
        // snapshot that fails to apply ends the round.
        if (!z.empty()) {
          auto applied = snapper->ApplySnapshot(z);
          if (!applied.ok()) return base::Wrap(applied.status(), "snapshot");
          res.SnapshotFiles = *applied;
        } else {
          std::string err = DictText(d, "error");
          if (!err.empty()) trace("snapshot refused: " + err);
        }
        wantSnap_ = false;
        RETURN_IF_ERROR(sendVector());
      } else if (t == "vector") {
        auto v = DecodeVector(DictText(d, "v"));
        if (!v.ok()) return base::Wrap(v.status(), "bad vector");
        theirs = std::move(v).value();
        haveVector = true;
      } else if (t == "have") {
        if (DictInt(d, "same") == 1) {
          res.PeerBlobsSame = true;
        } else {
          auto j = base::ParseJson(DictText(d, "hashes"));
          if (j.ok() && j->is_array()) {
            std::vector<std::string> hashes;
            bool good = true;
            // All or nothing: a list such as ["a", 1] is discarded whole, and PeerBlobs keeps its
            // earlier value.
            for (const auto& h : *j) {
              if (!h.is_string()) {
                good = false;
                break;
              }
              hashes.push_back(h.get<std::string>());
            }
            if (good) res.PeerBlobs = std::move(hashes);
          }
        }
      } else if (t == "revwant") {
        if (auto w = bencode::GetInt(d, "want")) res.PeerRev = static_cast<int>(*w);
      } else if (t == "ops") {
        // The vector must have arrived by now, since TakeOps sends records only if it has one.
        // TakeOps also reads the connection to its end, so nothing can follow it.
        RETURN_IF_ERROR(TakeOps(d, res, haveVector, theirs, peerZ));
        return res;
      } else if (t == "bye") {
        return res;
      } else if (t == "error") {
        // The peer refused this node (no admitted hello): nothing more will be served.
        auto why = std::make_shared<Refusal>();
        why->Reason = DictText(d, "error");
        // Empty on a plain wire, where no id was proved.
        why->ProvedNode = proved;
        for (const auto& [k, v] : d) {
          if (k != "t" && k != "error") why->Fields[k] = v;
        }
        std::string text = "peer refused: " + why->Reason;
        return base::Status::WithDetail(std::move(text), std::move(why));
      }
    }
  }

 private:
  base::Status send(const bencode::Dict& d) { return wc_->WriteExt(peerExt_, d); }

  // The digest depends on the peer, so it is added only if the keys name an expected node id and
  // the state can compute one. An empty digest is left out.
  base::Status sendVector() {
    bencode::Dict v;
    v["t"] = "vector";
    v["v"] = EncodeVector(st_.Vector());
    if (sec_ != nullptr && !sec_->ExpectNodeID.empty()) {
      if (auto* dg = dynamic_cast<PeerBlobDigester*>(&st_)) {
        std::string hd = dg->PeerBlobDigest(sec_->ExpectNodeID);
        if (!hd.empty()) v["hd"] = hd;
      }
    }
    return send(v);
  }

  // A field that is absent or of another type leaves the value in res as it was, so older and
  // newer hellos are both accepted.
  static void TakeHello(const bencode::Dict& d, Result& res) {
    auto text = [&](const char* k, std::string& f) {
      if (const std::string* s = bencode::GetString(d, k)) f = *s;
    };
    auto num = [&](const char* k, int& f) {
      if (auto v = bencode::GetInt(d, k)) f = static_cast<int>(*v);
    };
    text("qhost", res.PeerQuicHost);
    num("qport", res.PeerQuicPort);
    num("qpub", res.PeerQuicPub);
    num("qn", res.PeerQuicN);
    text("name", res.PeerName);
    num("tls", res.PeerTls);
    num("xp", res.PeerXferPort);
    num("kh", res.PeerKh);
    text("ver", res.PeerVersion);
    num("dht", res.PeerDht);
    text("res", res.PeerRes);
    text("addr", res.PeerAddr);
    num("aport", res.PeerAddrPort);
  }

  base::Status TakeOps(const bencode::Dict& d, Result& res, bool haveVector, const VersionVector& theirs,
                       bool peerZ) {
    auto body = opsBody(d);
    if (!body.ok()) return base::Wrap(body.status(), "bad ops");
    auto records = DecodeOps(body->view());
    if (!records.ok()) return base::Wrap(records.status(), "bad ops");
    // Ingested before the outgoing page is chosen, so that page is drawn from the merged state.
    Peer::IngestCounts n = st_.Ingest(*records);
    res.Received = n.Merged;
    res.Rejected = n.Rejected;
    if (auto more = bencode::GetInt(d, "more")) {
      // Tells a peer that said "no more" from one that said nothing: more=1 sets both flags,
      // more=0 sets only MoreKnown, and a missing field sets neither.
      res.MoreKnown = true;
      res.MoreToReceive = *more == 1;
    }
    // Ingest may have used up much of the time allowed, so the writes below get a fresh deadline.
    conn_->SetDeadline(base::DeadlineIn(timeout_));

    // Without the peer's vector there is no telling what it lacks, so only the bye is sent.
    if (haveVector) {
      GzipAhead ahead;
      // The compressor is passed only if the peer's hello announced "z"; the same flag decides the
      // form of the frame below.
      Peer::OpsPage page = st_.OpsSinceWithin(theirs, BatchLimit(), peerZ ? &ahead : nullptr);
      OpsBatchJSON batch = batchOpsJSON(std::move(page.records), BatchLimit());
      res.Sent = static_cast<int>(batch.count);
      res.SentMore = batch.more;
      if (batch.count > 0)
        RETURN_IF_ERROR(writeOpsFrame(*wc_, peerExt_, opsFramePieces(std::move(batch.json), peerZ, &ahead)));
      else
        ahead.Settle();  // before the text goes
      bencode::Dict have;
      have["t"] = "have";
      have["hashes"] = "[]";
      RETURN_IF_ERROR(send(have));
    }
    bencode::Dict bye;
    bye["t"] = "bye";
    RETURN_IF_ERROR(send(bye));

    conn_->SetDeadline(base::DeadlineIn(timeout_));
    // Reads and discards until the peer closes or the deadline passes. Closing a TCP socket with
    // unread data can reset the connection and lose the records and bye still on their way. The
    // failed read is the normal end, hence the OK status.
    for (;;) {
      if (!wc_->ReadExt().ok()) break;
    }
    return base::OkStatus();
  }

  const Identity& id_;
  Peer& st_;
  std::chrono::nanoseconds timeout_;
  // Null means a plain wire.
  const SecCfg* sec_;
  base::Context ctx_;
  std::unique_ptr<base::Conn> conn_;
  std::unique_ptr<wire::Conn> wc_;
  // Stays 0 until the peer's ext-handshake is read, so send must not be used before that.
  uint8_t peerExt_ = 0;
  // True while the vector is held back for a snapshot. Each path that gives up on or finishes the
  // snapshot clears it and then sends the vector.
  bool wantSnap_ = false;
};

}  // namespace

base::Result<Result> SyncWithSecure(const std::string& host, int port, const std::string& library,
                                    const Identity& id, Peer& st, std::chrono::nanoseconds timeout,
                                    const SecCfg* sec, const base::Context& ctx) {
  Round r(id, st, timeout, sec, ctx);
  return r.Run(host, port, library);
}

}  // namespace vexil::sync
