/*
 * Keeps one verdict per node on whether it can be dialled back, found by test dials on detached
 * threads. Note picks an address and, when the verdict is stale or the address moved, starts a
 * probe and returns without waiting; the probe stores its result in v_, where WantsReverse and
 * Verdicts read it. mu_ guards v_ and the probe count, and is released for dialling and logging.
 */
#include "sync/reach.h"

#include <thread>

#include <fmt/format.h>

#include "base/format.h"
#include "base/net.h"

namespace vexil::sync {

namespace {
std::string shortID(const std::string& id) { return std::string(base::Short(id, 10)); }
}  // namespace

std::chrono::steady_clock::time_point Reachability::now() const {
  return Now ? Now() : std::chrono::steady_clock::now();
}

void Reachability::logf(const std::string& line) const {
  if (Log) Log(line);
}

// The hello's advertised address comes first, then the Address hook, then Host with Port, then
// Host with ListenPort; a source whose port is not positive is passed over.
std::pair<std::string, int> Reachability::candidate(const HelloInfo& h) {
  if (!h.Addr.empty() && h.AddrPort > 0) return {h.Addr, h.AddrPort};
  if (Address) {
    auto [host, port] = Address(h.NodeID);
    if (!host.empty() && port > 0) return {host, port};
  }
  if (!h.Host.empty()) {
    if (h.Port > 0) return {h.Host, h.Port};
    if (h.ListenPort > 0) return {h.Host, h.ListenPort};
  }
  return {"", 0};
}

void Reachability::Note(const HelloInfo& hello) {
  if (hello.NodeID.empty()) return;
  auto [host, port] = candidate(hello);
  std::unique_lock<std::mutex> lk(mu_);
  State& s = v_[hello.NodeID];
  if (port <= 0 && !s.host.empty()) {
    host = s.host;
    port = s.port;
  }
  if (port > 0) {
    const bool moved = host != s.host || port != s.port;
    // An age equal to the lifetime is already stale: by default a failure is probed again from 120
    // s on, a success from 600 s.
    const auto life = (s.known && !s.ok) ? FreshFail : FreshOK;
    const bool fresh = s.known && !moved && now() - s.at < life;
    // While a probe runs, a moved address is not stored either, so a later hello still sees the
    // move.
    if (fresh || s.probing) return;
    if (moved) s.known = false;
    s.host = host;
    s.port = port;
    s.probing = true;
    // Counted before the thread starts; otherwise a Drain right after Note could see zero and
    // return early.
    ++probes_;
    lk.unlock();
    std::thread([self = shared_from_this(), id = hello.NodeID, host = std::string(host), port = int(port)] {
      self->probe(id, host, port);
      // Runs after probe has stored and logged its verdict, so both are done when Drain returns.
      std::lock_guard<std::mutex> l(self->mu_);
      --self->probes_;
      self->cv_.notify_all();
    }).detach();
    return;
  }
  // No address at all: not dialable, at once.
  const bool say = !s.known || s.ok;
  s.known = true;
  s.ok = false;
  s.at = now();
  lk.unlock();
  if (say) logf(fmt::format("reachback: {}\u2026 named no address to dial back", shortID(hello.NodeID)));
}

base::Status Reachability::dial(const std::string& host, int port) {
  if (Dial) return Dial(host, port, ProbeTimeout);
  auto c = base::DialTCP(base::JoinHostPort(host, port), ProbeTimeout);
  if (!c.ok()) return c.status();
  (void)(*c)->Close();
  return base::Status();
}

void Reachability::probe(const std::string& node_id, const std::string& host, int port) {
  base::Status err = dial(host, port);
  bool had = false, was = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = v_.find(node_id);
    if (it == v_.end()) return;
    had = it->second.known;
    was = it->second.ok;
    it->second.probing = false;
    it->second.known = true;
    it->second.ok = err.ok();
    it->second.at = now();
  }
  // A repeated verdict stays silent, but a move cleared known, so its first result is logged even
  // when equal.
  if (had && was == err.ok()) return;
  if (!err.ok()) {
    logf(fmt::format("reachback: cannot dial {}\u2026 at {}:{} ({}) \u2014 it needs a reverse channel", shortID(node_id),
                     host, port, err.message()));
  } else {
    logf(fmt::format("reachback: {}\u2026 is dialable at {}:{}", shortID(node_id), host, port));
  }
}

Reachback::Verdict Reachability::WantsReverse(const std::string& node_id) {
  std::lock_guard<std::mutex> lk(mu_);
  Verdict out;
  auto it = v_.find(node_id);
  if (it == v_.end() || !it->second.known) return out;
  out.Known = true;
  out.Want = !it->second.ok;
  return out;
}

std::map<std::string, bool> Reachability::Verdicts() {
  std::lock_guard<std::mutex> lk(mu_);
  std::map<std::string, bool> out;
  for (const auto& [id, s] : v_) {
    if (s.known) out[id] = s.ok;
  }
  return out;
}

void Reachability::Drain() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return probes_ == 0; });
}

}  // namespace vexil::sync
