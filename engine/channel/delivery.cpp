// Delivery between nodes: the push task, the collectors, and the sync server's channel hooks.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/format.h"
#include "channel/internal.h"
#include "sync/session.h"

namespace vexil::channel {

using base::Json;

namespace {

using std::chrono::seconds;

// A secure-wire session; Interrupt closes its socket, which ends a request in flight.
class WireSession : public Session {
 public:
  explicit WireSession(sync::SecureSession s) : s_(std::move(s)) {}
  ~WireSession() override { Close(); }
  base::Result<std::string> ChanPut(const std::string& channel, const std::string& msgs, Duration timeout) override {
    return s_.ChanPut(channel, msgs, timeout);
  }
  base::Result<std::string> ChanWait(const std::string& channel, int64_t after, Duration wait) override {
    return s_.ChanWait(channel, after, wait);
  }
  // ChanPut and ChanWait run without mu_, so this can come in from another thread while one of
  // them blocks. It closes only the socket and leaves closed_ false, so the later Close still ends
  // the session itself.
  void Interrupt() override {
    std::lock_guard<std::mutex> l(mu_);
    if (!closed_) (void)s_.Sock().Close();
  }
  // Runs its body once; the destructor calls it again after an explicit Close.
  void Close() override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    s_.Close();
  }

 private:
  sync::SecureSession s_;
  std::mutex mu_;
  bool closed_ = false;
};

base::Result<std::unique_ptr<Session>> openWire(const std::string& host, int port, const std::string& library,
                                                const sync::Identity& id, const sync::SecCfg& sec, Duration timeout) {
  ASSIGN_OR_RETURN(sync::SecureSession s, sync::OpenSecureSession(host, port, library, id, &sec, timeout));
  return std::unique_ptr<Session>(new WireSession(std::move(s)));
}

// Ends a session's request in flight when a context ends. The callback and the release share a
// lock, so no callback reaches a session after release.
class Cut {
 public:
  Cut(const base::Context& ctx, Session* s) : st_(std::make_shared<St>()) {
    st_->s = s;
    // The callback holds the shared state rather than the Cut, so the mutex still exists if the
    // callback runs while the Cut is being destroyed.
    reg_ = ctx.OnDone([st = st_] {
      std::lock_guard<std::mutex> l(st->mu);
      if (st->s != nullptr) st->s->Interrupt();
    });
  }
  ~Cut() {
    std::lock_guard<std::mutex> l(st_->mu);
    st_->s = nullptr;
  }

 private:
  struct St {
    std::mutex mu;
    Session* s = nullptr;
  };
  std::shared_ptr<St> st_;
  std::unique_ptr<base::Context::Registration> reg_;
};

std::string short12(const std::string& id) { return id.substr(0, 12); }

}  // namespace

// Goes by the type of the status detail, not its text, so any other failure counts as a transport
// failure in PushPass and CollectLoop.
bool IsRefusal(const base::Status& st) { return !st.ok() && st.As<sync::ChanRefused>() != nullptr; }

base::Status Refusal(std::string text) {
  auto d = std::make_shared<sync::ChanRefused>();
  d->Msg = text;
  return base::Status::WithDetail(std::move(text), std::move(d));
}

Hub::PushState::~PushState() {
  for (auto& [peer, k] : sessions) {
    if (k.s) k.s->Close();
  }
}

std::unique_ptr<Hub::PushState> Hub::NewPushState() { return std::make_unique<PushState>(); }

// ServeWait copies the context under the same lock, so a wait already begun keeps the one it
// started with.
void Hub::SetServeContext(const base::Context& ctx) {
  std::lock_guard<std::mutex> l(serveMu_);
  serveCtx_ = ctx;
}

// Writes host and port only when it returns true. A failed peer lookup looks the same to callers
// as a peer without a usable address.
bool Hub::address(const std::string& peer, std::string& host, int& port) {
  auto peers = r_.KnownPeers(0);
  if (!peers.ok()) return false;
  for (const repo::PeerInfo& p : *peers) {
    if (p.NodeID == peer && !p.Host.empty() && p.Port > 0) {
      host = p.Host;
      port = p.Port;
      return true;
    }
  }
  return false;
}

base::Result<std::unique_ptr<Session>> Hub::connect(const std::string& peer, const Dialer& d, Duration timeout) {
  std::string host;
  int port = 0;
  if (!address(peer, host, port)) return base::Error("no address known for it");
  sync::SecCfg sec = d.Sec ? d.Sec(peer) : sync::SecCfg{};
  // Set after d.Sec has run, so the session is tied to the peer being dialled whatever that
  // configuration held.
  sec.ExpectNodeID = peer;
  const SessionOpener& open = d.Open ? d.Open : SessionOpener(openWire);
  return open(host, port, d.Library, d.ID, sec, timeout);
}

bool Hub::collects(const std::string& peer, const std::string& channel) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = asked_.find({peer, channel});
  // The bound is exclusive: with CollectsFor at 120 s, a pull 119 s ago still counts and one
  // exactly 120 s ago does not.
  return it != asked_.end() && now() - it->second < t_.CollectsFor;
}

void Hub::PushPass(const base::Context& ctx, const Dialer& d, PushState& ps) {
  for (const auto& [channel, opened] : Channels()) {
    // Per recipient, the head of its queue (enough for one batch) and the queue's length.
    std::map<std::string, std::pair<size_t, std::vector<Message>>> queues;
    // The binding is captured through a reference of its own: clang before 16 (the fuzz
    // configuration's compiler) cannot capture a structured binding.
    for (const std::string& rcpt : [&, &channel = channel] {
           std::vector<std::string> out;
           // Held only while recipients are counted; the lambda returns, and so unlocks, before
           // the loop body calls pendingFor.
           std::lock_guard<std::mutex> l(mu_);
           countersLocked(channel);
           for (const Pending& p : hot_[channel]->pending) {
             auto& q = queues[p.m.To];
             // Lists each recipient once, in order of first appearance, while counting all its
             // messages: pending mail for B, C, B gives the list B, C with counts 2 and 1.
             if (q.first++ == 0) out.push_back(p.m.To);
           }
           return out;
         }()) {
      queues[rcpt].second = pendingFor(channel, rcpt, 0);
    }
    for (auto& [rcpt, q] : queues) {
      if (ctx.Done()) return;
      const std::pair<std::string, std::string> key{rcpt, channel};
      // A peer that collects this channel fetches its mail through ServeWait, so a push would only
      // send it a second time.
      if (collects(rcpt, channel)) continue;
      const base::WallTime t = now();
      if (auto b = ps.peer.find(rcpt); b != ps.peer.end() && b->second.next > t) continue;
      if (auto b = ps.refused.find(key); b != ps.refused.end() && b->second.next > t) continue;
      std::string host;
      int port = 0;
      // No back-off entry is made here, so the address is looked up again on the next pass.
      if (!address(rcpt, host, port)) continue;
      Batch batch = load(channel, q.second);
      if (batch.msgs.empty()) continue;
      // 20 s plus one second per full 64 KiB: a 1 MiB batch gets 20 + 16 = 36 s, and one under 64
      // KiB gets just 20 s.
      const Duration putTimeout = seconds(20) + seconds(int64_t(batch.json.size()) / (64 << 10));

      base::Result<std::string> answer = base::Error("not sent");
      // The second attempt is for a kept session that turns out to be broken; a failure on a
      // freshly dialled one goes straight to back-off.
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto k = ps.sessions.find(rcpt);
        if (k != ps.sessions.end() && now() - k->second.used > t_.SessionIdle) {
          k->second.s->Close();
          ps.sessions.erase(k);
          k = ps.sessions.end();
        }
        const bool reused = k != ps.sessions.end();
        if (!reused) {
          auto s = connect(rcpt, d, seconds(20));
          if (!s.ok()) {
            answer = s.status();
            break;
          }
          k = ps.sessions.emplace(rcpt, PushState::Kept{std::move(*s), now()}).first;
        }
        {
          // The inner scope ends the Cut before the session can be closed and erased below, so a
          // context ending later cannot reach a destroyed session.
          Cut cut(ctx, k->second.s.get());
          answer = k->second.s->ChanPut(channel, batch.json, putTimeout);
        }
        if (answer.ok()) {
          k->second.used = now();
          break;
        }
        // A refusal is an answer, so the connection works: the session is kept and its idle time
        // starts over.
        if (IsRefusal(answer.status())) {
          k->second.used = now();
          break;
        }
        k->second.s->Close();
        ps.sessions.erase(k);
        if (!reused || ctx.Done()) break;
      }

      if (!answer.ok()) {
        // Transport failures hold back every channel to the peer; a refusal only this channel.
        const bool refused = IsRefusal(answer.status());
        PushState::Backoff* b = nullptr;
        bool fresh = false;
        if (refused) {
          // Must be read before operator[] below, which inserts the entry and would make every
          // failure look like a repeat.
          fresh = ps.refused.count(key) == 0;
          b = &ps.refused[key];
        } else {
          fresh = ps.peer.count(rcpt) == 0;
          b = &ps.peer[rcpt];
        }
        if (fresh) {
          b->wait = seconds(1);
          logf(fmt::format("channel {}: {} message(s) for {} wait: {}", channel, batch.msgs.size(), short12(rcpt),
                           answer.status().message()));
        }
        // Counted from after the attempt, so time spent dialling or sending does not shorten the
        // pause.
        b->next = now() + std::chrono::duration_cast<base::WallTime::duration>(b->wait);
        // Pauses run 1, 2, 4, 8, 16, 32, 64 s and then stay at 64, the first value not below 60.
        if (b->wait < seconds(60)) b->wait *= 2;
        continue;
      }
      // Adding the two results makes both erases run. Refusals of the peer's other channels stay
      // in force.
      const bool had = ps.peer.erase(rcpt) + ps.refused.erase(key) > 0;
      if (had) logf(fmt::format("channel {}: {} is reachable again", channel, short12(rcpt)));
      // Only the batch's own ids settle.
      std::set<std::string> sent;
      for (const Message& m : batch.msgs) sent.insert(m.ID);
      std::vector<std::string> acked;
      // An answer that is null or not an array acknowledges nothing: the messages stay queued, but
      // no back-off starts.
      if (auto v = base::ParseJson(*answer); v.ok() && v->is_array()) {
        for (const Json& id : *v) {
          if (id.is_string() && sent.count(id.get<std::string>()) != 0) acked.push_back(id.get<std::string>());
        }
      }
      std::set<std::string> distinct(acked.begin(), acked.end());
      Delivered(channel, acked);
      // More mail is waiting and the whole batch settled, so the next pass starts at once. After a
      // partial acknowledgement the rest waits for the regular pass, which avoids resending it in
      // a tight loop. Distinct ids are compared because a repeated id in the answer must not pass
      // for a full one.
      if (batch.msgs.size() < q.first && distinct.size() == sent.size()) wakeOut();
    }
  }
}

// Each outer round handles one answer; the inner loop retries until there is one. The session is
// kept across rounds, while the pause and the log flag start over.
void Hub::CollectLoop(const base::Context& ctx, const Dialer& d, const std::string& channel, const std::string& peer) {
  std::unique_ptr<Session> s;
  auto drop = [&] {
    if (s) s->Close();
    s.reset();
  };
  for (;;) {
    Duration wait = seconds(1);
    bool logged = false;
    std::string answer;
    for (;;) {
      if (ctx.Done()) return drop();
      std::string host;
      int port = 0;
      if (!address(peer, host, port)) {
        if (!sleep(ctx, t_.NoAddressRetry)) return drop();
        continue;
      }
      const bool reused = s != nullptr;
      base::Status err;
      if (!s) {
        auto c = connect(peer, d, seconds(30));
        if (c.ok()) {
          s = std::move(*c);
        } else {
          err = c.status();
        }
      }
      if (s) {
        base::Result<std::string> r = base::Error("not asked");
        {
          Cut cut(ctx, s.get());
          // The cursor is read anew for each request. Sending a raised one is also what lets the
          // peer settle the messages already accepted here.
          r = s->ChanWait(channel, Pulled(channel, peer), t_.CollectWait);
        }
        if (r.ok()) {
          answer = std::move(*r);
          break;
        }
        err = r.status();
        if (!IsRefusal(err)) {
          drop();
          // A kept session may have gone stale, so dial again without a pause. This cannot repeat
          // back to back, since drop leaves no session to reuse.
          if (reused) continue;
        }
      }
      // Checked before logging, so a request cut off by cancellation is not reported as a failure.
      if (ctx.Done()) return drop();
      if (!logged) {
        logf(fmt::format("channel {}: collecting from {}: {}", channel, short12(peer), err.message()));
        logged = true;
      }
      if (!sleep(ctx, wait)) return drop();
      if (wait < seconds(60)) wait *= 2;
    }
    if (logged) logf(fmt::format("channel {}: collecting from {} again", channel, short12(peer)));
    auto msgs = DecodeMessages(answer);
    if (!msgs.ok() || msgs->empty()) continue;
    auto acc = Accept(peer, channel, *msgs);
    if (!acc.ok()) {
      logf(fmt::format("channel {}: mail from {} refused here: {}", channel, short12(peer), acc.status().message()));
      // The cursor has not moved, so the same messages are asked for again after the pause.
      if (!sleep(ctx, t_.RefusedPause)) return drop();
      continue;
    }
    int64_t top = 0;
    for (const Message& m : *msgs) top = std::max(top, m.Seq);
    // Raised only after Accept succeeded; doing it earlier would let the peer settle mail that was
    // not taken in here. The highest Seq is used, so the order within the answer does not matter.
    SetPulled(channel, peer, top);
  }
}

// Both kinds of thread use d by reference, so Run joins them all before it returns.
void Hub::Run(const base::Context& ctx, const Dialer& d) {
  std::thread push([this, ctx, &d] {
    auto ps = NewPushState();
    while (!ctx.Done()) {
      // Taken before the pass, so that a wake raised while PushPass runs still ends the wait
      // below.
      auto sig = outSignal();
      PushPass(ctx, d, *ps);
      sig->Wait(ctx, std::chrono::steady_clock::now() + t_.PushEvery);
      // PushPass checks idleness only for peers it has mail for; this closes the sessions of the
      // others.
      for (auto it = ps->sessions.begin(); it != ps->sessions.end();) {
        if (now() - it->second.used > t_.SessionIdle) {
          it->second.s->Close();
          it = ps->sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
  });
  struct Collector {
    std::function<void()> cancel;
    std::thread t;
  };
  std::map<std::pair<std::string, std::string>, Collector> running;
  // Cancel comes first because CollectLoop ends only with its context; the join must precede
  // erasing, since destroying a joinable thread terminates the process.
  auto stop = [](Collector& c) {
    c.cancel();
    if (c.t.joinable()) c.t.join();
  };
  for (;;) {
    std::set<std::pair<std::string, std::string>> wanted;
    for (const auto& [channel, o] : Channels()) {
      for (const std::string& peer : o.CollectFrom) wanted.insert({channel, peer});
    }
    for (auto it = running.begin(); it != running.end();) {
      if (wanted.count(it->first) == 0) {
        stop(it->second);
        it = running.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& key : wanted) {
      if (running.count(key) != 0 || ctx.Done()) continue;
      auto [cctx, cancel] = base::Context::WithCancel(ctx);
      Collector c;
      c.cancel = cancel;
      // The key is copied because wanted is rebuilt each round while the thread runs on. Its order
      // is channel, then peer, the reverse of the keys in asked_ and PushState.
      c.t = std::thread([this, cctx = cctx, &d, key] { CollectLoop(cctx, d, key.first, key.second); });
      running.emplace(key, std::move(c));
    }
    if (!ctx.SleepFor(t_.Reconcile)) break;
  }
  for (auto& [key, c] : running) stop(c);
  push.join();
}

sync::ChanAnswer Hub::ServePut(const std::string& fromNode, const std::string& channel, const std::string& msgs) {
  sync::ChanAnswer a;
  auto decoded = DecodeMessages(msgs);
  if (!decoded.ok()) {
    a.Err = "messages are not a JSON array: " + decoded.status().message();
    return a;
  }
  auto acked = Accept(fromNode, channel, *decoded);
  if (!acked.ok()) {
    a.Err = acked.status().message();
    return a;
  }
  if (acked->empty()) {
    // PushPass reads null as nothing acknowledged, just as it would an empty array.
    a.Text = "null";
  } else {
    Json list = Json::array();
    for (const std::string& id : *acked) list.push_back(id);
    a.Text = base::CanonicalJson(list);
  }
  return a;
}

sync::ChanAnswer Hub::ServeWait(const std::string& fromNode, const std::string& channel, int64_t after,
                                int64_t waitMs) {
  base::Context ctx = base::Context::Background();
  {
    // Only the copy is made under the lock; Held can block for the whole wait and would otherwise
    // stall SetServeContext.
    std::lock_guard<std::mutex> l(serveMu_);
    ctx = serveCtx_;
  }
  sync::ChanAnswer a;
  auto held = Held(ctx, fromNode, channel, after, std::chrono::milliseconds(waitMs));
  if (!held.ok()) {
    a.Err = held.status().message();
    return a;
  }
  a.Text = EncodeMessages(*held);
  return a;
}

}  // namespace vexil::channel
