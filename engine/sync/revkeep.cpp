/*
 * Keeps a set of reverse channels, one thread per target, keyed by joined host and port. Want adds
 * a target and starts run, which settles the expected node id and hands over to keepReverse.
 * Unwant, or Apply on a hub's word, cancels the target's context and parks its thread for Close to
 * join. The map, the parked threads and the closed flag are shared under mu_; the threads read the
 * configuration fields without it, so set those before the first Want.
 */
#include "sync/revkeep.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"
#include "base/net.h"

namespace vexil::sync {

Keeper::~Keeper() { Close(); }

void Keeper::logf(const std::string& line) const {
  if (Log) Log(line);
}

void Keeper::Want(const std::string& host, int port, bool pinned, const std::string& node_id) {
  if (host.empty() || port <= 0) return;
  const std::string key = base::JoinHostPort(host, port);
  const int limit = Max < 1 ? kReverseKeepMax : Max;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    auto it = on_.find(key);
    if (it != on_.end()) {
      // A repeated Want can raise a target to pinned but never lowers it, and the node id first
      // recorded stays.
      if (pinned) it->second.pinned = true;
      return;
    }
    // Pinned targets pass the cap yet count towards it: with a limit of 32 and 32 pinned entries,
    // an unpinned request is turned away.
    if (!pinned && int(on_.size()) >= limit) {
      // Logged below, outside the lock.
    } else {
      auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
      Target& t = on_[key];
      t.stop = cancel;
      t.pinned = pinned;
      t.node = node_id;
      // Runs with mu_ held, so Log must not call back into this keeper.
      logf(fmt::format("reverse: keeping a channel to {} ({})", key,
                       pinned ? "--reverse-to" : "it says it cannot dial us"));
      // Host, port and id are copied because the thread outlives the caller's references. It
      // starts under mu_, so unwant and Close cannot meet an entry without its thread.
      t.thread = std::thread([this, ctx = ctx, host, port, node_id] { run(ctx, host, port, node_id); });
      return;
    }
  }
  logf(fmt::format("reverse: at the {}-channel cap, not opening one to {}", limit, key));
}

void Keeper::run(const base::Context& stop, const std::string& host, int port, const std::string& node) {
  std::chrono::nanoseconds backoff = Times.backoff;
  while (!stop.Done()) {
    std::string expect = node;
    if (expect.empty() && PeerAt) expect = PeerAt(host, port);
    if (expect.empty()) {
      // A channel is opened only to a known peer of this library, proved on the secure wire.
      logf(fmt::format("reverse channel to {}:{} waits: no known peer of this library is recorded there (retry in {})",
                       host, port, base::FormatDuration(backoff)));
      if (!stop.SleepFor(backoff)) return;
      if (backoff < kReverseBackoffCap) backoff *= 2;
      continue;
    }
    SecCfg sec{PrivSeed, Pub, expect, {}};
    keepReverse(stop, host, port, Library, ID, sec, Handler, Log, Times);
  }
}

void Keeper::Unwant(const std::string& host, int port) { unwant(host, port, ""); }

void Keeper::unwant(const std::string& host, int port, const std::string& by) {
  if (host.empty() || port <= 0) return;
  const std::string key = base::JoinHostPort(host, port);
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = on_.find(key);
    if (it == on_.end() || it->second.pinned) return;
    // A channel kept for one hub is dropped only on that hub's word.
    if (!by.empty() && !it->second.node.empty() && it->second.node != by) return;
    it->second.stop();
    // The thread is moved out before the erase, since destroying a joinable std::thread terminates
    // the process. Joining here would hold mu_ while the channel winds down.
    retired_.push_back(std::move(it->second.thread));
    on_.erase(it);
  }
  logf(fmt::format("reverse: dropped the channel to {} (it can dial us now)", key));
}

void Keeper::Apply(const std::string& host, int port, int rev, const std::string& node_id) {
  if (rev != 0 && rev != 1) return;
  // Only a known peer of this library, proved by the round, may ask for or end a channel.
  if (node_id.empty() || !IsKnownPeer || !IsKnownPeer(node_id)) return;
  if (rev == 0) {
    unwant(host, port, node_id);
  } else {
    Want(host, port, false, node_id);
  }
}

std::vector<std::string> Keeper::Targets() {
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& [key, t] : on_) out.push_back(t.pinned ? key + " (pinned)" : key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Keeper::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    for (auto& [key, t] : on_) {
      t.stop();
      threads.push_back(std::move(t.thread));
    }
    on_.clear();
    for (auto& t : retired_) threads.push_back(std::move(t));
    retired_.clear();
  }
  // Joined outside mu_, so a thread that is just calling into this keeper can finish. For the same
  // reason Close must not run on a channel's own thread.
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace vexil::sync
