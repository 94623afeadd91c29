// The host resource report: what a node can offer (cores, load, free memory and disk, the serving
// daemon's slots, holds, pipelines and capabilities), sampled from this host and from the serving
// daemon's state file, with the compact one-line text that nodes exchange in their hellos.
//
// The serve-state file "serve-state.json" beside the library is written by the pipeline-serving
// daemon, never by this program; a file older than 30 seconds or marked stopped describes no
// running daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace vexil::hostres {

struct CpuPoint {
  int64_t At = 0;       // "at"
  double Cores = 0;     // "cores"
  double MsPerDoc = 0;  // "msPerDoc"
  friend bool operator==(const CpuPoint&, const CpuPoint&) = default;
};

struct StepStat {
  double Docs = 0;      // "docs"
  double UsPerDoc = 0;  // "usPerDoc"
  friend bool operator==(const StepStat&, const StepStat&) = default;
};

// One pipeline as a report carries it.
struct PipeGossip {
  std::string Status;  // "running", "streaming", or empty
  int64_t LastPass = 0;
  double InRate = 0, OutRate = 0;
  int64_t LagMs = 0;
  int Backlog = 0;
  int Rows = 0;
  double CPUCores = 0, CPUMsPerDoc = 0;
  std::vector<CpuPoint> Hist;
  std::map<std::string, StepStat> Steps;
  friend bool operator==(const PipeGossip&, const PipeGossip&) = default;
};

struct Report {
  int Cores = -1;
  double Load1 = -1;
  int64_t MemFree = -1;
  int64_t DiskFree = -1;
  int Slots = -1;
  int MHz = 0;
  std::string Machine;
  std::map<std::string, double> Holds;
  std::map<std::string, PipeGossip> Pipes;
  std::vector<std::string> Caps;
  friend bool operator==(const Report&, const Report&) = default;
};

// One pipeline of the serve-state file (the fields the report uses).
struct PipelineState {
  std::string Name, Status;
  int64_t LastPass = 0;
  double P50Ms = 0, InRate = 0, OutRate = 0;
  int Backlog = 0;
  int Rows = 0;
  double CPUCores = 0, CPUMsPerDoc = 0;
  std::vector<CpuPoint> CpuHist;
  std::map<std::string, StepStat> Steps;
};

struct ServeState {
  int Pid = 0;
  int Slots = 0;
  int Free = 0;
  int64_t TS = 0;
  std::map<std::string, double> Holds;
  std::vector<PipelineState> Pipelines;
  std::vector<std::string> Caps;
  bool Stopped = false;
};

// How old a serve-state file may be and still describe a running daemon.
inline constexpr std::chrono::seconds kServeStateFresh{30};

// The serve-state file of dir and whether it is fresh; an all-zero state when it cannot be read or
// decoded.
std::pair<ServeState, bool> ReadServeState(const std::string& dir, const base::Clock& clock = base::SystemClock());

// This host's report, dir being the library directory.
Report Sample(const std::string& dir);
// The compact text form.
std::string String(const Report& r);
// Decodes the compact text; the flag tells whether any known key was met.
std::pair<Report, bool> Parse(std::string_view text);
// Cores not taken by the load: 0 when unknown or none.
double SpareCores(const Report& r);

// Host facts, each its unknown value when it cannot be read.
int64_t diskFree(const std::string& path);
std::pair<double, int64_t> loadAndMem();  // (one-minute load, free memory bytes)
std::string machineID();
int cpuMHz();

}  // namespace vexil::hostres
