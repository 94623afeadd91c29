// Dial-back verdicts: for every node that says hello, whether this node can dial it back. A node
// that cannot be dialled is told so in the dialogue ("revwant") and keeps a reverse channel here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/status.h"
#include "sync/reverse.h"

namespace vexil::sync {

// How long a verdict stays fresh: a dialable node, and one that was not.
inline constexpr std::chrono::seconds kReachFreshOK{600};
inline constexpr std::chrono::seconds kReachFreshFail{120};
// The test dial's time-out.
inline constexpr std::chrono::seconds kReachProbeTimeout{4};

class Reachability : public Reachback, public std::enable_shared_from_this<Reachability> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // An address to try for a node whose hello advertises none; optional.
  std::function<std::pair<std::string, int>(const std::string& node_id)> Address;
  // Replaces the plain TCP test dial; optional.
  std::function<base::Status(const std::string& host, int port, std::chrono::nanoseconds timeout)> Dial;
  base::Logger Log;
  // The verdicts' lifetimes and the probe's time-out (shortened in tests).
  std::chrono::nanoseconds FreshOK = kReachFreshOK;
  std::chrono::nanoseconds FreshFail = kReachFreshFail;
  std::chrono::nanoseconds ProbeTimeout = kReachProbeTimeout;
  // The clock verdicts are timed by; unset: the steady clock.
  Clock Now;

  // Make it with std::make_shared: probes keep it alive while they run.
  void Note(const HelloInfo& hello) override;
  Verdict WantsReverse(const std::string& node_id) override;
  // node id → dialable, one entry per node with a verdict.
  std::map<std::string, bool> Verdicts();
  // Waits until no probe runs (the owner's stop, and tests).
  void Drain();

  // The address to dial a hello's node back at (empty host, port 0: none).
  std::pair<std::string, int> candidate(const HelloInfo& hello);

 private:
  struct State {
    std::string host;
    int port = 0;
    bool known = false;
    bool ok = false;
    std::chrono::steady_clock::time_point at;
    bool probing = false;
  };
  std::chrono::steady_clock::time_point now() const;
  void probe(const std::string& node_id, const std::string& host, int port);
  base::Status dial(const std::string& host, int port);
  void logf(const std::string& line) const;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, State> v_;
  int probes_ = 0;
};

}  // namespace vexil::sync
