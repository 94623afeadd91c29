// Hole punching: probe datagrams sent from the endpoint's socket toward a peer's candidate
// addresses while the peer does the same, so that each side's router lets the other's packets in.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/format.h"
#include "qtransport/core.h"

namespace vexil::qtransport {

std::string Probe(uint32_t token) {
  std::string p = "!PNCH";
  // Highest byte first: 0xA1B2C3D4 is appended as A1, B2, C3, D4, which punch puts together again
  // from bytes 5 to 8.
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<char>(token >> (8 * i)));
  return p;
}

namespace {

struct Target {
  std::string text;  // canonical "a.b.c.d:port"
  sockaddr_in sa{};
};

// Probes every target now and then every punchInterval until the window ends or the endpoint
// closes; runs on after the punch operation has returned, so the far side still sees probes.
void startSender(std::shared_ptr<Core> core, base::Context window, std::vector<Target> targets, std::string probe) {
  // The thread is detached, so it owns copies of everything it uses; its share of core keeps the
  // socket's state alive even if the Endpoint is destroyed meanwhile.
  std::thread([core = std::move(core), window, targets = std::move(targets), probe = std::move(probe)] {
    do {
      // Held for one round of sends and released at the end of the loop body, before the sleep, so
      // other users of core are not blocked between rounds.
      std::lock_guard<std::mutex> lk(core->mu);
      if (core->closed) return;
      // Send errors are ignored; the next round, 250 ms later, tries the same target again.
      for (const Target& t : targets) {
        (void)::sendto(core->fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&t.sa), sizeof t.sa);
      }
    } while (window.SleepFor(punchInterval));
  }).detach();
}

std::string listText(const std::vector<std::string>& l) {
  std::string s = "[";
  for (size_t i = 0; i < l.size(); ++i) s += (i > 0 ? " " : "") + l[i];
  return s + "]";
}

}  // namespace

namespace {
base::Result<std::vector<std::string>> punch(Endpoint& e, const base::Context& ctx,
                                             const std::vector<std::string>& candidates, uint32_t token, bool learn) {
  if (candidates.empty()) return base::Error("no address to punch to");
  std::vector<Target> targets;
  std::map<std::string, size_t> rank;
  // The cap counts positions, not successes: an entry that does not resolve still uses one of the
  // eight places, and a ninth is not looked at.
  for (size_t i = 0; i < candidates.size() && i < MaxCandidates; ++i) {
    auto m = stun::ResolveUDP4(candidates[i]);
    if (!m.ok()) continue;
    Target t;
    t.text = m->String();
    t.sa.sin_family = AF_INET;
    t.sa.sin_port = htons(static_cast<uint16_t>(m->Port));
    inet_pton(AF_INET, m->IP.c_str(), &t.sa.sin_addr);
    // Ranks are keyed by the canonical text, since that is what a sender's address is compared
    // with. A repeated candidate keeps its first rank: A, B, A gives A 0 and B 1.
    if (rank.count(t.text) == 0) rank[t.text] = targets.size();
    targets.push_back(t);
  }
  if (targets.empty()) return base::Error("no candidate resolved");
  const size_t nResolved = targets.size();
  if (e.Closed()) return base::Error("quic endpoint closed");

  // A child of ctx, so the earlier end counts: a 20 s context still gives 8 s, a 300 ms one gives
  // 300 ms.
  auto [window, cancelWindow] = base::Context::WithTimeout(ctx, punchWindow);
  const std::string probe = Probe(token);
  // Probing starts before the reader lock is won, so the far side already sees probes while this
  // call waits behind another reader.
  startSender(e.core(), window, targets, probe);

  auto failure = [&] {
    return learn ? base::Errorf("no probe with our token came back in {}", base::FormatDuration(punchWindow))
                 : base::Errorf("no probe came back from any of {} candidate(s) in {}", nResolved,
                                base::FormatDuration(punchWindow));
  };
  if (!e.LockReader(window)) return failure();
  // Gives the reader lock back on every return below.
  struct Unlock {
    Endpoint& e;
    ~Unlock() { e.UnlockReader(); }
  } unlock{e};

  std::vector<std::string> got;
  std::optional<base::Context> grace;
  std::function<void()> cancelGrace;
  std::string buf(1500, '\0');
  for (;;) {
    // Chosen anew for each read: the whole window until the first answer, the short grace after
    // it.
    const base::Context& rctx = grace ? *grace : window;
    auto r = e.ReadNonQUIC(rctx, buf.data(), buf.size());
    // Any read error ends the collecting, be it the end of the context or a closed endpoint; what
    // was gathered so far still counts.
    if (!r.ok()) break;
    std::string_view d(buf.data(), r->first);
    const std::string& from = r->second;
    // Each sender is listed once, so its repeated probes fall through to the drop count below.
    bool ok = d.size() >= 5 && d.substr(0, 5) == "!PNCH" && std::find(got.begin(), got.end(), from) == got.end();
    if (ok && learn) {
      // Going through unsigned char avoids sign extension, which could turn a byte such as A1 into
      // FFFFFFA1 and spoil the comparison. Probes shorter than nine bytes carry no full token and
      // fail.
      ok = d.size() >= 9 && (static_cast<uint32_t>(static_cast<unsigned char>(d[5])) << 24 |
                             static_cast<uint32_t>(static_cast<unsigned char>(d[6])) << 16 |
                             static_cast<uint32_t>(static_cast<unsigned char>(d[7])) << 8 |
                             static_cast<uint32_t>(static_cast<unsigned char>(d[8]))) == token;
    }
    // Here the sender's address decides and the token is not looked at, so even a bare "!PNCH"
    // from a candidate passes.
    if (ok && !learn) ok = rank.count(from) > 0;
    if (!ok) {
      std::lock_guard<std::mutex> lk(e.core()->mu);
      e.core()->count(5);
      continue;
    }
    got.push_back(from);
    // The first answer alone starts the grace; later ones do not extend it. As a child of the
    // window it cannot outlast it: a first answer at 7.8 s leaves 0.2 s, not 0.4 s.
    if (!grace) {
      auto [g, c] = base::Context::WithTimeout(window, punchGrace);
      grace = g;
      cancelGrace = c;
    }
  }
  if (cancelGrace) cancelGrace();
  if (got.empty()) {
    // With no hole to keep open, the sender is stopped at once.
    cancelWindow();
    return failure();
  }
  // Candidates come first in the caller's order, strangers after them by text. With ranks A 0 and
  // B 1, arrivals Z, B, A, X become A, B, X, Z.
  std::stable_sort(got.begin(), got.end(), [&](const std::string& a, const std::string& b) {
    auto ra = rank.find(a), rb = rank.find(b);
    bool ca = ra != rank.end(), cb = rb != rank.end();
    if (ca != cb) return ca;
    if (ca) return ra->second < rb->second;
    return a < b;
  });
  // The window (and the sender with it) runs on to its end unless the caller's context ends.
  return got;
}
}  // namespace

base::Result<std::vector<std::string>> Endpoint::PunchAll(const base::Context& ctx,
                                                          const std::vector<std::string>& candidates, uint32_t token) {
  return punch(*this, ctx, candidates, token, false);
}

// Accepts any sender that shows the token, so it can find addresses the caller did not list, such
// as a port that a router chose anew.
base::Result<std::vector<std::string>> Endpoint::PunchLearn(const base::Context& ctx,
                                                            const std::vector<std::string>& candidates,
                                                            uint32_t token) {
  return punch(*this, ctx, candidates, token, true);
}

base::Result<std::string> Endpoint::Punch(const base::Context& ctx, const std::vector<std::string>& candidates,
                                          uint32_t token) {
  auto r = PunchAll(ctx, candidates, token);
  if (!r.ok()) return r.status();
  // The best-ranked answer, not the fastest. A successful punch holds at least one address, so
  // front() is valid.
  return r->front();
}

base::Result<std::unique_ptr<base::Conn>> Endpoint::PunchAndDial(const base::Context& ctx,
                                                                 const std::vector<std::string>& candidates,
                                                                 uint32_t token) {
  auto r = PunchAll(ctx, candidates, token);
  if (!r.ok()) return r.status();
  base::Status last;
  // Dials one address after another, all on the same ctx, so a slow failure shortens the time left
  // for the rest. The probes keep going meanwhile until their window ends.
  for (const std::string& a : *r) {
    auto c = Dial(ctx, a);
    if (c.ok()) return c;
    last = c.status();
  }
  // Reports only the last dial's error, next to the full list of addresses that answered.
  return base::Wrap(last, fmt::format("holes opened to {} but QUIC would not connect through any", listText(*r)));
}

}  // namespace vexil::qtransport
