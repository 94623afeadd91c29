/*
 * Ties an Endpoint into the process-wide hooks of sync and remembers, per node, which addresses
 * answered an introduction's punch. Install withdraws what was there, sets the dial, port and
 * punch hooks, and with a server also sets OnConnect and starts a serving thread. Two paths share
 * the endpoint's PunchTurns: onConnect punches and stores the answering addresses, and reach adds
 * those to the node's own candidates before it punches and dials. The memory, under introMu,
 * outlives an installation, while the turns and the active flag are made anew by each Install.
 * Withdraw clears that flag first, so callbacks copied earlier refuse new work.
 */
#include "qtransport/install.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "sync/dial.h"

namespace vexil::qtransport {

namespace {

// ---- The introduction memory ----

struct Introduced {
  std::vector<std::string> addrs;
  uint32_t token = 0;
  base::WallTime at;
};
std::mutex introMu;
std::map<std::string, Introduced> introduced;
std::atomic<const base::Clock*> introClock{nullptr};

// Reads the clock pointer once, so a concurrent SetClock cannot change it between the null test
// and the call.
base::WallTime introNow() {
  const base::Clock* c = introClock.load();
  return c ? c->Now() : base::SystemClock().Now();
}

// Replaces what was known about the node instead of merging, and restarts its ten minutes. An
// empty node or address list leaves an older entry untouched.
void rememberIntroduced(const std::string& node, const std::vector<std::string>& addrs, uint32_t token) {
  if (node.empty() || addrs.empty()) return;
  std::lock_guard<std::mutex> lk(introMu);
  const base::WallTime now = introNow();
  // Expired entries go first, so that a live one is evicted only when the map is full of live
  // ones. erase returns the next iterator, which keeps the loop valid.
  for (auto it = introduced.begin(); it != introduced.end();) {
    it = now - it->second.at >= kIntroducedFor ? introduced.erase(it) : std::next(it);
  }
  // A node already in the map is overwritten and needs no room. With 1024 live entries a new node
  // pushes out the one with the smallest time, leaving 1023 before the insert.
  if (introduced.size() >= kIntroducedMax && introduced.count(node) == 0) {
    auto oldest = std::min_element(introduced.begin(), introduced.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    introduced.erase(oldest);
  }
  introduced[node] = Introduced{addrs, token, now};
}

std::pair<std::vector<std::string>, uint32_t> introducedFor(const std::string& node) {
  std::lock_guard<std::mutex> lk(introMu);
  auto it = introduced.find(node);
  if (it == introduced.end()) return {};
  // The limit itself counts as expired: an entry stored at 12:00 is gone at 12:10. The caller then
  // gets no addresses and token 0, the same as for an unknown node.
  if (introNow() - it->second.at >= kIntroducedFor) {
    introduced.erase(it);
    return {};
  }
  return {it->second.addrs, it->second.token};
}

// ---- One installation ----

// Punches of one endpoint run one at a time; a few may wait.
struct PunchTurns {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  int waiting = 0;
  std::chrono::steady_clock::time_point lastLog{};

  // Waits for the turn, or until ctx ends (then false, as when too many wait).
  bool enter(const base::Context& ctx = base::Context::Background()) {
    std::unique_lock<std::mutex> lk(mu);
    // With one punch running and four waiting, a sixth caller is turned away at once. A free turn
    // is open to whoever locks mu first, so arrival order is not kept.
    if (busy && waiting >= kPunchesWaiting) {
      auto now = std::chrono::steady_clock::now();
      // The default time point means "not logged yet". It needs its own test because the steady
      // clock may itself have started less than a minute ago.
      if (lastLog == std::chrono::steady_clock::time_point() || now - lastLog >= std::chrono::minutes(1)) {
        lastLog = now;
        base::Logf("punch: {} punches already wait; dropping further ones", kPunchesWaiting);
      }
      return false;
    }
    // The count covers callers blocked below. The wait runs in 50 ms slices because the end of ctx
    // does not signal cv, so it has to be polled.
    ++waiting;
    while (busy && !ctx.Done()) cv.wait_for(lk, std::chrono::milliseconds(50));
    --waiting;
    // Still busy here means that ctx ended first. If the turn is free, the caller gets it even
    // when ctx has ended, and must then call leave().
    if (busy) return false;
    busy = true;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lk(mu);
    busy = false;
    cv.notify_one();
  }
};

struct State {
  std::shared_ptr<Endpoint> ep;
  std::shared_ptr<PunchTurns> turns = std::make_shared<PunchTurns>();
  // Shared with the hooks and OnConnect, which may be called after this State is gone.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  sync::Server* server = nullptr;
  std::function<void()> stopServe;
  std::thread serving;
};

std::mutex installMu;
std::unique_ptr<State> current;

const base::Status& ErrWithdrawn = base::Sentinel("the QUIC endpoint was withdrawn");
const base::Status& ErrTooManyPunches = base::Sentinel("too many punches waiting");

class EndpointAccepter : public sync::QUICAccepter {
 public:
  explicit EndpointAccepter(std::shared_ptr<Endpoint> e) : e_(std::move(e)) {}
  base::Status Serve(const base::Context& ctx, std::function<void(std::unique_ptr<base::Conn>)> handle) override {
    return e_->Serve(ctx, std::move(handle));
  }
  bool SetAdmit(std::function<sync::AccessGuard::Admission(const std::string&)> admit) override {
    // Translates sync's admission into this namespace's type of the same shape. Release is moved
    // along, so the duty to call it passes to the endpoint's side.
    e_->SetAdmit([admit = std::move(admit)](const std::string& remote) {
      sync::AccessGuard::Admission a = admit(remote);
      return Admission{std::move(a.Release), a.Admitted, std::move(a.Reason)};
    });
    return true;
  }

 private:
  std::shared_ptr<Endpoint> e_;
};

base::Status onConnect(const std::shared_ptr<Endpoint>& ep, const std::shared_ptr<PunchTurns>& turns,
                       const std::shared_ptr<std::atomic<bool>>& active, const sync::Introduction& intro) {
  if (!*active) return ErrWithdrawn;
  if (!turns->enter()) return ErrTooManyPunches;
  // Without a caller's deadline, punchWindow bounds this call, and the probes go on to the end of
  // that window after it returns. The turn is given back before the result is looked at, so a
  // failed punch cannot keep it.
  auto r = ep->PunchAll(base::Context::Background(), intro.Addrs, intro.Token);
  turns->leave();
  if (!r.ok()) return r.status();
  // Stores the addresses that answered, not the whole list the introduction offered.
  rememberIntroduced(intro.NodeID, *r, intro.Token);
  return base::OkStatus();
}

base::Result<std::unique_ptr<base::Conn>> reach(const std::shared_ptr<Endpoint>& ep,
                                                const std::shared_ptr<PunchTurns>& turns,
                                                const std::shared_ptr<std::atomic<bool>>& active,
                                                const std::string& node, sync::Duration timeout) {
  if (!*active) return ErrWithdrawn;
  std::vector<std::string> cands = sync::QUICCandidatesOfNode(node);
  auto [intro, token] = introducedFor(node);
  // Introduced addresses go behind the node's own and without duplicates. The order matters: punch
  // looks at the first MaxCandidates entries only and ranks answers by position.
  for (const std::string& a : intro) {
    if (std::find(cands.begin(), cands.end(), a) == cands.end()) cands.push_back(a);
  }
  // The timeout starts before the wait for a turn, so waiting uses it up: of 10 s, a 7 s wait
  // leaves 3 s for punching and dialling.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), timeout);
  if (!turns->enter(ctx)) return ctx.Done() ? base::Wrap(ctx.Err(), "waiting for another punch") : ErrTooManyPunches;
  auto c = ep->PunchAndDial(ctx, cands, token);
  turns->leave();
  // Ends the probe sender as well, since its window descends from ctx.
  cancel();
  return c;
}

}  // namespace

std::unique_ptr<sync::QUICAccepter> Accepter(std::shared_ptr<Endpoint> e) {
  return std::make_unique<EndpointAccepter>(std::move(e));
}

std::vector<std::string> IntroducedCandidates(const std::string& node) { return introducedFor(node).first; }

void Install(std::shared_ptr<Endpoint> e, sync::Server* server) {
  // Must come before the hooks are set, because Withdraw resets those same hooks. It also joins
  // the old serving thread; destroying a State whose thread is still joinable would terminate the
  // process.
  Withdraw();
  auto st = std::make_unique<State>();
  st->ep = e;
  st->server = server;
  auto turns = st->turns;
  auto active = st->active;
  // The hooks hold the endpoint by shared_ptr, so it stays alive for as long as they are set.
  sync::QuicDial.Set([e](const base::Context& ctx, const std::string& cand) { return e->Dial(ctx, cand); });
  sync::QuicPort.Set(e->Port());
  sync::ReachByPunch.Set([e, turns, active](const std::string& node, sync::Duration timeout) {
    return reach(e, turns, active, node, timeout);
  });
  if (server != nullptr) {
    server->OnConnect = [e, turns, active](const sync::Introduction& intro) {
      return onConnect(e, turns, active, intro);
    };
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    st->stopServe = cancel;
    // The thread uses server through a plain pointer, so the server must live until Withdraw has
    // joined the thread.
    st->serving = std::thread([server, e, ctx = ctx] {
      EndpointAccepter acc(e);
      (void)server->ServeQUIC(ctx, acc);
    });
  }
  std::lock_guard<std::mutex> lk(installMu);
  current = std::move(st);
}

void Withdraw() {
  std::unique_ptr<State> st;
  {
    // The state is taken out under the lock, but the join happens outside it, so a slow end of
    // serving does not block others on installMu. A second caller finds nothing and returns
    // without waiting.
    std::lock_guard<std::mutex> lk(installMu);
    st = std::move(current);
  }
  if (!st) return;
  *st->active = false;
  sync::QuicDial.Reset();
  sync::ReachByPunch.Reset();
  sync::QuicPort.Set(0);
  // Cancelling has to precede the join, as it is what tells ServeQUIC to end.
  if (st->stopServe) st->stopServe();
  if (st->serving.joinable()) st->serving.join();
}

void installtest::SetClock(const base::Clock* clock) { introClock = clock; }

// Leaves a clock set through SetClock in place.
void installtest::Reset() {
  std::lock_guard<std::mutex> lk(introMu);
  introduced.clear();
}

}  // namespace vexil::qtransport
