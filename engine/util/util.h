// The sample ring: resource samples of this process and its host, one every Interval, the newest
// two hours of them, for the console's utilization charts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace vexil::util {

struct Sample {
  int64_t At = 0;        // "at": Unix milliseconds
  double CPU = 0;        // "cpu": percent of one core used by this process and its DuckDB processes
  int64_t RSS = 0;       // "rss": resident bytes of this process
  int Threads = 0;       // "threads": of this process
  int64_t MemUsed = 0;   // "memUsed": resident bytes of this process and its DuckDB processes
  int64_t MemTot = 0;    // "memTot": the host's memory
  bool Duck = false;     // "duck": a DuckDB process of this one was running
  int64_t NetIn = 0;     // "netIn": bytes a second received on non-loopback interfaces
  int64_t NetOut = 0;    // "netOut": bytes a second sent on them
  bool NetOK = false;    // "netOk": the host's network counters could be read
  friend bool operator==(const Sample&, const Sample&) = default;
};
base::Json SampleJson(const Sample& s);

inline constexpr std::chrono::seconds Interval{5};
inline constexpr size_t kKeep = 1440;

// The samples taken at or after since (Unix milliseconds), oldest first, as a copy.
std::vector<Sample> Samples(int64_t since);
// Appends one sample, keeping the newest kKeep.
void Record(const Sample& s);

// Reads the figures of one process and its host from a proc file system. Each Take answers the
// sample since the previous Take (the first has no CPU or network rate).
class Sampler {
 public:
  explicit Sampler(std::string procRoot = "/proc", int pid = 0);  // pid 0: this process
  Sample Take(int64_t nowMs);

 private:
  std::string root_;
  int pid_;
  bool first_ = true;
  int64_t lastMs_ = 0;
  double lastCpuSecs_ = 0;
  int64_t lastIn_ = 0, lastOut_ = 0;
  bool lastNetOK_ = false;
};

// Starts the process-wide sampler thread (once; later calls do nothing): one sample every
// Interval into the ring.
void StartSampler();
// Stops and joins it (shutdown and tests); StartSampler may start it again.
void StopSampler();
// Empties the ring (tests).
void ResetSamplesForTest();

}  // namespace vexil::util
