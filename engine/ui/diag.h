// The console's diagnostics: the reports behind /api/debug (GPUs, the text embedder, the engine's
// environment, memory, the task dump) and the small helpers that run the host's report tools.
// Routes live in diag.cpp; these pieces are declared here so tests can drive them directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace vexil::ui {

struct gpuDevice {
  std::string Name, Vendor, Driver;
  double MemTotalMB = 0, MemUsedMB = 0, UtilPct = 0, TempC = 0, PowerW = 0;
  int64_t Cores = 0;
  bool HasStats = false;  // the live figures are real
};
base::Json gpuDeviceJson(const gpuDevice& d);

struct gpuReport {
  bool Present = false;
  std::string Via;  // the tool that answered
  std::vector<gpuDevice> GPUs;
  std::string Note;
};
base::Json gpuReportJson(const gpuReport& g);

// The host's GPUs, asked of the report tools at most once a minute process-wide.
gpuReport gpuInfo();
// Forgets the cached report (tests).
void resetGPUCache();

// A program found through PATH, else in the usual system directories.
std::pair<std::string, bool> tool(std::string_view name);
// Runs program with args (no shell) and returns its standard output; killed at limit. An error
// when it cannot start, is killed, or exits with a non-zero status.
base::Result<std::string> run(std::chrono::milliseconds limit, const std::string& program,
                              const std::vector<std::string>& args);

// The devices of nvidia-smi's "--format=csv,noheader,nounits" answer.
std::vector<gpuDevice> parseNvidiaSmi(std::string_view out);
// The devices of "system_profiler SPDisplaysDataType -json", each with memMB of memory.
std::vector<gpuDevice> parseSystemProfiler(std::string_view out, double memMB);
std::pair<std::vector<gpuDevice>, bool> gpuNvidia();
std::pair<std::vector<gpuDevice>, bool> gpuDarwin();
double darwinMemMB();

struct embedderModel {
  std::string Name;
  double SizeMB = 0, VRAMMB = 0;
  int64_t GPUPct = 0;
  std::string Family, Params, Quant, ExpiresAt;
};
struct embedderReport {
  bool Configured = false, Builtin = false;
  std::string Device, URL, Model;
  bool Reachable = false;
  std::string Version;
  std::vector<embedderModel> Loaded;
  std::string Error;
};
base::Json embedderReportJson(const embedderReport& e);
// What the node's text embedder is and whether it answers (2 s per request).
embedderReport embedderInfo();
// Embeds text (the fox sentence when it is blank) and reports the time, size and first components.
base::Json testEmbed(const std::string& text);

// Hides a URL's user information ("http://(hidden)@host/"); other texts unchanged.
std::string redactURL(std::string_view v);
// The VEXIL_ entries of an environment ("NAME=value" texts) as sorted {"name", "value"}, secret-
// looking values hidden.
base::Json engineEnv(const std::vector<std::string>& entries);

// The stacks of every thread of the process, identical stacks grouped with a count; the thread
// that asks is marked "(this request)".
std::string taskDump();

}  // namespace vexil::ui
