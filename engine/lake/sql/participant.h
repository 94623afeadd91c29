// One executor of a distributed query: this node or a peer, with what it was given and the timing
// sums of the cost model (see rates.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "repo/repo.h"

namespace vexil::lake {

struct participant {
  bool self = false;
  std::optional<repo::PeerInfo> peer;  // none for this node
  std::string name;                    // "local", the peer's name, or "host:port"
  std::map<std::string, std::vector<std::string>> assigned;  // view -> member hashes
  int64_t load = 0;
  double weight = 1;

  int64_t obsMembers = 0;
  double obsSeconds = 0;
  double obsN = 0, obsSm = 0, obsSs = 0, obsSmm = 0, obsSms = 0, obsLm = 0, obsLs = 0;
  int64_t histMembers = 0;
  double histSeconds = 0;
  double histN = 0, histSm = 0, histSs = 0, histSmm = 0, histSms = 0, histLm = 0, histLs = 0;
  int64_t histRuns = 0;
  std::string assignBasis;

  // Cost model (rates.cpp).
  void observe(int64_t members, double secs);
  double rate() const;
  struct line {
    double a = 0, b = 0;
    bool ok = false;
  };
  line costModel() const;
  std::optional<double> predictedSecs(int64_t n) const;
  double etaFor(int64_t n) const;
  std::string costBasis() const;
};

// The executor name of a peer: its name, else "host:port".
std::string executorName(const repo::PeerInfo& p);

// The clock of the distributed query's time rules (peer cool-down, rate ages); tests replace it
// (nullptr restores the system clock).
void SetScatterClock(const base::Clock* c);
const base::Clock& scatterClock();

}  // namespace vexil::lake
