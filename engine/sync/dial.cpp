/*
 * Opens a peer connection over the first transport that answers and remembers per address what
 * later dials can use. dial runs raceDial when a QUIC hook and candidates exist, otherwise a plain
 * TCP dial, and after a failure may try a hole punch; DialPeerBulk puts a race of its own in front
 * of that. In a race two threads post outcomes into a shared RaceState, and the result feeds the
 * transport counters and the loss memory that sets TCP's next delay. The memories are process-wide
 * maps, grouped behind separate mutexes. RequestOnce carries one request and its reply over a dial
 * without punching.
 */
#include "sync/dial.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "sync/client.h"
#include "wire/wire.h"

namespace vexil::sync {

const base::Status& errNoQUIC = base::Sentinel("no quic transport or candidates");

namespace {

// ---- Memories -------------------------------------------------------------------------------

std::mutex quicMu;
// quicMu guards this map, quicFor and punchedAt. Code holding it must read the maps directly,
// since NodeFor and QUICFor would lock the same non-recursive mutex again.
std::map<std::string, std::string> nodeFor;
std::map<std::string, std::vector<std::string>> quicFor;
std::map<std::string, base::WallTime> punchedAt;

std::mutex quicLostMu;
// Holds the time of the first loss since the entry was last cleared, not of the latest one.
std::map<std::string, base::WallTime> quicLost;

std::mutex portsMu;
// Holds only counts above 1; an address that is absent has one port.
std::map<std::string, int> portsFor;

std::mutex transportMu;
int64_t transportQUIC = 0;
int64_t transportTCP = 0;

// One rotation shared by every address, so bulk dials to different peers advance each other's
// position.
std::atomic<int64_t> bulkRotate{0};
std::atomic<int64_t> tcpDials{0};  // plain TCP dials begun by the policy (tests)

std::mutex dialMu;
std::map<std::pair<std::string, std::string>, dialStat> dialTable;

// Not owned: a clock set here must outlive its use by any dial.
std::atomic<const base::Clock*> dialClock{nullptr};

base::WallTime Now() {
  const base::Clock* c = dialClock.load();
  return c ? c->Now() : base::SystemClock().Now();
}

void countTransport(bool is_quic) {
  std::lock_guard<std::mutex> lk(transportMu);
  if (is_quic) {
    ++transportQUIC;
  } else {
    ++transportTCP;
  }
}

// How long TCP waits for QUIC at addr. A loss noted at 12:00 gives zero until 12:09:59; from 12:10
// the entry is erased and the full 300 ms applies again.
Duration headStartFor(const std::string& addr) {
  std::lock_guard<std::mutex> lk(quicLostMu);
  auto it = quicLost.find(addr);
  if (it == quicLost.end()) return kQuicHeadStart;
  if (Now() - it->second < kQuicLostFor) return Duration::zero();
  quicLost.erase(it);
  return kQuicHeadStart;
}

void noteRace(const std::string& addr, bool quic_won) {
  std::lock_guard<std::mutex> lk(quicLostMu);
  if (quic_won) {
    quicLost.erase(addr);
  } else if (!quicLost.count(addr)) {
    // A repeated loss leaves the first time in place. Refreshing it would let frequent dials push
    // the expiry ahead forever, and QUIC would not get its head start back.
    quicLost[addr] = Now();
  }
}

// Asking is also spending: a yes records the time at once, so a punch that then fails still uses
// up the cool-down. After a yes at 0 s, a call at 119 s is refused and one at 120 s is allowed. A
// refusal does not move the recorded time.
bool punchAllowed(const std::string& node) {
  std::lock_guard<std::mutex> lk(quicMu);
  base::WallTime now = Now();
  auto it = punchedAt.find(node);
  if (it != punchedAt.end() && now - it->second < PunchCooldown) return false;
  punchedAt[node] = now;
  return true;
}

// Puts one rotated candidate in front of the remembered ones, taking the peer's n ports to run
// upwards from the first candidate's port. The originals stay behind it as fallbacks, so the first
// may appear twice, and the longer list makes each candidate's share of the timeout smaller.
std::vector<std::string> bulkCandidates(const std::string& addr) {
  std::vector<std::string> cands = QUICFor(addr);
  int n = PortsFor(addr);
  if (n <= 1 || cands.empty()) return cands;
  auto hp = base::SplitHostPort(cands.front());
  // A first candidate that does not parse as host and port leaves the list as it was and does not
  // advance the rotation.
  if (!hp.ok()) return cands;
  int64_t k = bulkRotate.fetch_add(1) + 1;
  // With port 4000 and n = 3, k = 1, 2, 3, 4 gives 4000, 4001, 4002 and 4000 again.
  int port = hp->second + static_cast<int>((k - 1) % n);
  std::vector<std::string> out;
  out.reserve(cands.size() + 1);
  out.push_back(base::JoinHostPort(hp->first, port));
  out.insert(out.end(), cands.begin(), cands.end());
  return out;
}

using ConnResult = base::Result<std::unique_ptr<base::Conn>>;
using Attempt = std::function<ConnResult(const base::Context&)>;

// Tries the candidates in order with one hook, each within its share of the timeout, until ctx ends.
ConnResult TryCandidates(const QuicDialFunc& hook, const std::vector<std::string>& cands, Duration timeout,
                         const base::Context& parent) {
  // This must be the sentinel itself: raceDial tests for it to release TCP early and to avoid
  // noting a loss.
  if (!hook || cands.empty()) return errNoQUIC;
  // Equal shares, fixed up front: 6 s over three candidates is 2 s each, and time a quick failure
  // leaves unused is not passed on.
  Duration budget = timeout / static_cast<int64_t>(cands.size());
  for (const auto& cand : cands) {
    // A race that is already decided stops the walk here, before another candidate is dialled.
    if (parent.Done()) return parent.Err();
    auto [ctx, cancel] = base::Context::WithTimeout(parent, budget);
    ConnResult r = hook(ctx, cand);
    cancel();
    if (r.ok()) return r;
    DialFailed("quic", cand, r.status());
  }
  return base::Error("no quic candidate answered");
}

struct Outcome {
  std::unique_ptr<base::Conn> c;
  bool quic = false;
  base::Status err;
};

// Shared by the two threads and raceDial; mu guards the fields while the threads run. done means
// the race is decided, noQUIC that QUIC had nothing to try, which is different from QUIC failing.
struct RaceState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Outcome> results;
  bool done = false;
  bool noQUIC = false;
};

// Posts how one side of the race ended, or closes a connection that arrives after the race was
// decided.
void Post(const std::shared_ptr<RaceState>& st, bool quic, ConnResult r) {
  Outcome o;
  o.quic = quic;
  if (r.ok()) {
    o.c = std::move(r).value();
  } else {
    o.err = r.status();
  }
  std::unique_lock<std::mutex> lk(st->mu);
  // done is read under the same lock that raceDial sets it under, so a connection landing after
  // the decision is closed here instead of queued where nobody will read it. The lock is released
  // first so that closing does not hold it.
  if (o.c && st->done) {
    lk.unlock();
    o.c->Close();
    return;
  }
  st->results.push_back(std::move(o));
  st->cv.notify_all();
}

// Races a QUIC attempt against TCP (which waits out QUIC's head start unless QUIC cannot be
// tried). The first connection wins; the losing attempt is cancelled and both threads are joined
// before this returns, so no attempt outlives its dial.
ConnResult raceDial(const std::string& addr, Duration timeout, Attempt tryQUIC) {
  auto st = std::make_shared<RaceState>();
  Duration headStart = headStartFor(addr);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());

  std::thread quic([st, ctx = ctx, tryQUIC = std::move(tryQUIC)] {
    ConnResult r = tryQUIC(ctx);
    // Wakes TCP out of its head start. The result is still posted below, because raceDial counts
    // on two outcomes when nobody wins.
    if (!r.ok() && r.status() == errNoQUIC) {
      std::lock_guard<std::mutex> lk(st->mu);
      st->noQUIC = true;
      st->cv.notify_all();
    }
    Post(st, true, std::move(r));
  });

  std::thread tcp([st, ctx = ctx, addr, timeout, headStart] {
    {
      std::unique_lock<std::mutex> lk(st->mu);
      // The predicate is checked before waiting, so a noQUIC set earlier is not missed. An
      // ordinary QUIC failure does not satisfy it: if every candidate fails after 50 ms, TCP still
      // waits out the rest of the 300 ms.
      st->cv.wait_for(lk, headStart, [&] { return st->noQUIC || st->done; });
      // Leaving without posting is fine for the loop below, since done is set only after that loop
      // has ended.
      if (st->done) return;
    }
    ++tcpDials;
    Post(st, false, base::DialTCP(addr, timeout, ctx));
  });

  std::unique_ptr<base::Conn> won;
  bool wonQUIC = false;
  base::Status tcpErr;
  {
    std::unique_lock<std::mutex> lk(st->mu);
    // Ends at the first connection or after both sides have reported failure. A failed first
    // outcome therefore does not end the race.
    for (int got = 0; got < 2 && !won; ++got) {
      st->cv.wait(lk, [&] { return !st->results.empty(); });
      Outcome o = std::move(st->results.front());
      st->results.pop_front();
      // Keeps TCP's error whichever side reports first; it is what the caller gets when both fail,
      // while QUIC failures go to the failed-dial table.
      if (!o.quic) tcpErr = o.err;
      if (o.c) {
        won = std::move(o.c);
        wonQUIC = o.quic;
      }
    }
    st->done = true;
    st->cv.notify_all();
  }
  // Cancelling must come before the joins, or the dial would wait for the loser to finish by
  // itself.
  cancel();
  quic.join();
  tcp.join();
  // With no winner, neither the counters nor the loss memory change.
  if (!won) return tcpErr;
  countTransport(wonQUIC);
  // Whether QUIC could be tried at all is known once its side has ended: on a busy machine its
  // thread may start only after TCP waited out the head start and won, and a QUIC that could not
  // be tried has lost no race.
  if (!st->noQUIC) noteRace(addr, wonQUIC);
  return won;
}

// A plain TCP dial that counts as a TCP win: what a race amounts to when QUIC cannot be tried.
ConnResult TcpOnly(const std::string& addr, Duration timeout, const base::Context& ctx) {
  ++tcpDials;
  ConnResult r = base::DialTCP(addr, timeout, ctx);
  if (r.ok()) countTransport(false);
  return r;
}

// The common path behind DialPeer, dialNoPunch and the last step of DialPeerBulk. When the punch
// is skipped or fails, the caller sees the error of the transport dial.
ConnResult dial(const std::string& host, int port, Duration timeout, bool mayPunch,
                const base::Context& ctx = base::Context::Background()) {
  std::string addr = base::JoinHostPort(host, port);
  QuicDialFunc hook = QuicDial.Get();
  std::vector<std::string> cands = hook ? QUICFor(addr) : std::vector<std::string>{};
  ConnResult r = (hook && !cands.empty())
                     ? raceDial(addr, timeout,
                                [hook, cands, timeout](const base::Context& c) { return TryCandidates(hook, cands, timeout, c); })
                     : TcpOnly(addr, timeout, ctx);
  if (r.ok()) return r;

  const char* noPunch = std::getenv("VEXIL_NO_PUNCH");
  PunchFunc punch = ReachByPunch.Get();
  // Any non-empty value of the variable turns punching off, so "0" does so too.
  if (mayPunch && punch && (noPunch == nullptr || *noPunch == '\0')) {
    std::string node = NodeFor(addr);
    // punchAllowed comes last because it starts the cool-down; an address with no known node must
    // not get that far.
    if (!node.empty() && punchAllowed(node)) {
      ConnResult p = punch(node, timeout);
      if (p.ok()) {
        countTransport(true);
        return p;
      }
      DialFailed("punch", addr, p.status());
    }
  }
  return r;
}

}  // namespace

// ---- Memories -------------------------------------------------------------------------------

void RememberNode(const std::string& addr, const std::string& node) {
  if (addr.empty() || node.empty()) return;
  std::lock_guard<std::mutex> lk(quicMu);
  nodeFor[addr] = node;
}

std::string NodeFor(const std::string& addr) {
  std::lock_guard<std::mutex> lk(quicMu);
  auto it = nodeFor.find(addr);
  return it == nodeFor.end() ? std::string() : it->second;
}

// Replaces the remembered list instead of merging into it; a list with nothing but empty strings
// forgets the address.
void RememberQUIC(const std::string& addr, const std::vector<std::string>& candidates) {
  std::vector<std::string> keep;
  for (const auto& c : candidates) {
    if (!c.empty()) keep.push_back(c);
  }
  std::lock_guard<std::mutex> lk(quicMu);
  if (keep.empty()) {
    quicFor.erase(addr);
  } else {
    quicFor[addr] = std::move(keep);
  }
}

// Walks nodeFor in address order and keeps the first occurrence of a candidate, so two addresses
// sharing "q:1" yield it once.
std::vector<std::string> QUICCandidatesOfNode(const std::string& node) {
  std::vector<std::string> out;
  if (node.empty()) return out;
  std::lock_guard<std::mutex> lk(quicMu);
  for (const auto& [addr, n] : nodeFor) {
    if (n != node) continue;
    auto it = quicFor.find(addr);
    if (it == quicFor.end()) continue;
    for (const auto& c : it->second) {
      if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
  }
  return out;
}

// Returns a copy, so a dial can walk its candidates without the lock while RememberQUIC replaces
// the entry.
std::vector<std::string> QUICFor(const std::string& addr) {
  std::lock_guard<std::mutex> lk(quicMu);
  auto it = quicFor.find(addr);
  return it == quicFor.end() ? std::vector<std::string>{} : it->second;
}

void RememberPorts(const std::string& addr, int n) {
  std::lock_guard<std::mutex> lk(portsMu);
  if (n > 1) {
    portsFor[addr] = n;
  } else {
    portsFor.erase(addr);
  }
}

int PortsFor(const std::string& addr) {
  std::lock_guard<std::mutex> lk(portsMu);
  auto it = portsFor.find(addr);
  return it == portsFor.end() ? 1 : it->second;
}

std::pair<int64_t, int64_t> TransportCounts() {
  std::lock_guard<std::mutex> lk(transportMu);
  return {transportQUIC, transportTCP};
}

// ---- Dials ----------------------------------------------------------------------------------

base::Result<std::unique_ptr<base::Conn>> DialPeer(const std::string& host, int port, Duration timeout,
                                                   const base::Context& ctx) {
  return dial(host, port, timeout, true, ctx);
}

OnCancel::OnCancel(const base::Context& ctx, std::function<void()> f) : slot_(std::make_shared<Slot>()) {
  slot_->f = std::move(f);
  // The callback captures the slot, not this, so one that runs while the object is being destroyed
  // still has a live mutex and function. f is stored before registering so that an early callback
  // finds it.
  reg_ = ctx.OnDone([slot = slot_] {
    std::lock_guard<std::mutex> lk(slot->mu);
    if (slot->f) slot->f();
    // Clearing f is what limits it to one run. f runs with the slot's mutex held, so it must not
    // destroy its own OnCancel, whose destructor takes that mutex.
    slot->f = nullptr;
  });
}

OnCancel::~OnCancel() {
  reg_.reset();
  // Waits for an f that is already running; a callback that gets the lock later finds f empty and
  // does nothing.
  std::lock_guard<std::mutex> lk(slot_->mu);
  slot_->f = nullptr;
}

base::Result<std::unique_ptr<base::Conn>> dialNoPunch(const std::string& host, int port, Duration timeout) {
  return dial(host, port, timeout, false);
}

base::Result<std::unique_ptr<base::Conn>> DialPeerBulk(const std::string& host, int port, Duration timeout,
                                                       const base::Context& ctx) {
  std::string addr = base::JoinHostPort(host, port);
  QuicDialFunc own = QuicDialOwn.Get();
  if (own) {
    // Without candidates the bulk attempt fails at once with errNoQUIC, so TCP starts without a
    // head start; a race that fails still leaves the plain dial below.
    std::vector<std::string> cands = bulkCandidates(addr);
    // The race has its own full timeout, and the dial below starts afresh with another, so a dead
    // peer can take longer than one timeout.
    ConnResult r = raceDial(addr, timeout, [own, cands, timeout](const base::Context& c) {
      return TryCandidates(own, cands, timeout, c);
    });
    if (r.ok()) return r;
  }
  return dial(host, port, timeout, true, ctx);
}

base::Result<bencode::Dict> RequestOnce(const std::string& host, int port, const std::string& library,
                                        const Identity& id, const bencode::Dict& req, Duration timeout,
                                        const SecCfg* sec) {
  std::string peer = base::JoinHostPort(host, port);
  auto dialed = dialNoPunch(host, port, timeout);
  if (!dialed.ok()) {
    DialFailed("rendezvous", peer, dialed.status());
    return dialed.status();
  }
  std::unique_ptr<base::Conn> conn = std::move(dialed).value();
  // Refers to the variable, not the connection: it closes whatever conn holds at return, first the
  // raw stream, later the secured one, and nothing after conn was moved away.
  ConnCloser closer(conn);
  conn->SetDeadline(base::DeadlineIn(timeout));

  if (sec != nullptr) {
    auto secured = SecureClient(std::move(conn), *sec);
    if (!secured.ok()) return base::Wrap(secured.status(), "secure");
    conn = std::move(secured->conn);
  }
  // Wraps the stream in its final form, so it comes after the secure step; conn must not be
  // replaced from here on.
  wire::Conn wc(*conn);
  {
    auto hs = wc.Handshake(TopicInfohash(library), makePeerID());
    if (!hs.ok()) return hs.status();
  }
  bencode::Dict names;
  names[std::string(wire::kSyncExtension)] = int64_t{wire::kSyncLocalID};
  RETURN_IF_ERROR(wc.ExtHandshake(names));

  uint8_t peerExt = 0;
  // The peer's extension handshake, ID 0, triggers the sends, because only it tells which
  // extension id to address. Hello goes before the request. Afterwards hellos are skipped and the
  // next message is the reply, including a refusal, which is returned as a success.
  for (;;) {
    auto msg = wc.ReadExt();
    if (!msg.ok()) return msg.status();
    if (peerExt == 0 && msg->ID == 0) {
      peerExt = wire::PeerExtID(msg->Dict, wire::kSyncExtension);
      if (peerExt == 0) return base::Errorf("peer does not support {}", wire::kSyncExtension);
      if (sec != nullptr) RETURN_IF_ERROR(wc.WriteExt(peerExt, ClientHello(id)));
      RETURN_IF_ERROR(wc.WriteExt(peerExt, req));
      continue;
    }
    const std::string* t = bencode::GetString(msg->Dict, "t");
    if (t != nullptr && *t == "hello") continue;
    return std::move(msg->Dict);
  }
}

// ---- Failed dials ---------------------------------------------------------------------------

void DialFailed(const std::string& op, const std::string& peer, const base::Status& err) {
  if (err.ok()) return;
  std::lock_guard<std::mutex> lk(dialMu);
  auto key = std::make_pair(op, peer);
  auto it = dialTable.find(key);
  if (it == dialTable.end()) {
    // Inserted with N at 0 because the shared lines below add the first count; they also keep only
    // the latest error text.
    it = dialTable.emplace(key, dialStat{op, peer, err.message(), 0}).first;
  }
  it->second.N += 1;
  it->second.Err = err.message();
}

std::vector<dialStat> DialFailures() {
  std::vector<dialStat> out;
  {
    std::lock_guard<std::mutex> lk(dialMu);
    out.reserve(dialTable.size());
    for (const auto& [k, v] : dialTable) out.push_back(v);
  }
  // Sorted after the lock is released, on the copy. Being stable, it leaves equal counts in the
  // table's order, by op and then peer.
  std::stable_sort(out.begin(), out.end(), [](const dialStat& a, const dialStat& b) { return a.N > b.N; });
  return out;
}

// ---- Test helpers ---------------------------------------------------------------------------

namespace dialtest {

// Takes the locks one after another, so it is not a single step; no dial should be running
// meanwhile.
void Reset() {
  {
    std::lock_guard<std::mutex> lk(quicMu);
    nodeFor.clear();
    quicFor.clear();
    punchedAt.clear();
  }
  {
    std::lock_guard<std::mutex> lk(quicLostMu);
    quicLost.clear();
  }
  {
    std::lock_guard<std::mutex> lk(portsMu);
    portsFor.clear();
  }
  {
    std::lock_guard<std::mutex> lk(transportMu);
    transportQUIC = transportTCP = 0;
  }
  {
    std::lock_guard<std::mutex> lk(dialMu);
    dialTable.clear();
  }
  bulkRotate = 0;
  tcpDials = 0;
  QuicDial.Reset();
  QuicDialOwn.Reset();
  ReachByPunch.Reset();
  dialClock = nullptr;
}

void SetClock(const base::Clock* clock) { dialClock = clock; }
Duration HeadStartFor(const std::string& addr) { return headStartFor(addr); }
void NoteRace(const std::string& addr, bool quic_won) { noteRace(addr, quic_won); }
bool PunchAllowed(const std::string& node) { return punchAllowed(node); }
std::vector<std::string> BulkCandidates(const std::string& addr) { return bulkCandidates(addr); }
int64_t TcpDials() { return tcpDials.load(); }

}  // namespace dialtest

}  // namespace vexil::sync
