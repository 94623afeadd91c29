// Notebook kernels: one long-lived Python process per notebook, so that a name one cell defines is
// there in the next. The console keeps a table of live kernels, queues each notebook's cells first
// come first served, runs each under a time limit, interrupts or restarts on request, reports the
// kernel's variables after each cell, lets a poller read a running cell's output, and stops kernels
// that stay idle.
//
// Locks: the table, then a kernel, then a run; none is held while waiting on a process. A kernel
// starts outside the table lock against a slot reserved under it, so a slow start never holds up
// another notebook's routes. Every task of the table (runs, interrupt watchers, the idle reaper)
// ends with the console: Stop ends them, kills the kernels and waits for the tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/status.h"

namespace vexil::pyhost {
class Proc;
}

namespace vexil::ui {

// ---- Settings (read at each use through the lake's environment lookup) --------------------------

// VEXIL_KERNEL_MAX: a trimmed whole number 0 or above; anything else gives 4. 0: no kernels.
int kernelMax();
// VEXIL_KERNEL_IDLE: whole seconds above 0 or a duration above 0; default 30 minutes.
std::chrono::nanoseconds kernelIdle();
// VEXIL_KERNEL_GRACE: as above; default 5 seconds.
std::chrono::nanoseconds kernelGrace();
// A setting in whole seconds or as a duration text, both above 0; def when absent or otherwise.
std::chrono::nanoseconds secondsOrDuration(const std::optional<std::string>& v, std::chrono::nanoseconds def);

// A signal that closes once and can be waited on.
class Signal {
 public:
  void Close();
  bool Closed();
  // Waits until closed or the deadline (none: for ever) or ctx ends; true when closed.
  bool WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline, const base::Context* ctx = nullptr);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

struct Kernel;

// One cell run.
struct KRun {
  int64_t id = 0;
  std::string notebook;
  Signal done;
  base::WallTime started{};
  std::mutex mu;
  std::string state = "queued";  // "queued", "running", "done"
  base::Json result;
  bool stopping = false;
  std::string killed;
  base::WallTime finished{};
};

// One live kernel.
struct Kernel {
  std::string notebook;
  std::shared_ptr<pyhost::Proc> proc;
  int pid = 0;
  base::WallTime started{};
  std::mutex mu;
  std::string name;
  std::shared_ptr<Signal> tail;
  base::WallTime lastUsed{};
  bool busy = false;
  int64_t runs = 0;
  std::shared_ptr<KRun> current;
  int64_t queued = 0;
  std::string vars;  // the latest variable report (a JSON array text); "" when none
  base::WallTime varsAt{};

  bool Ended() const;
  base::Json info();
};

// What the kernel table needs of its console.
struct KernelHost {
  std::function<std::string()> apiBase;
  std::function<const base::Clock&()> clock;
  std::function<void(const std::string&)> log;
  base::Context ctx = base::Context::Background();  // ends when the console stops
};

class KernelTable {
 public:
  explicit KernelTable(KernelHost host);
  ~KernelTable();
  KernelTable(const KernelTable&) = delete;
  KernelTable& operator=(const KernelTable&) = delete;

  // The live kernel of a notebook, started when needed.
  base::Result<std::shared_ptr<Kernel>> kernelFor(const std::string& notebook, const std::string& name);
  // Removes the kernel from the table (when it is still the notebook's) and kills its process.
  void dropKernel(const std::shared_ptr<Kernel>& k);
  bool restartKernel(const std::string& notebook);
  base::Json kernelList();
  // Accepts a run; on failure the run is null and the answer holds "error".
  std::pair<std::shared_ptr<KRun>, base::Json> startRun(const std::string& notebook, const std::string& name,
                                                       const std::string& source, std::chrono::nanoseconds limit);
  base::Json runInKernel(const std::string& notebook, const std::string& name, const std::string& source,
                         std::chrono::nanoseconds limit);
  std::string interruptKernel(const std::string& notebook);
  base::Json runOutput(int64_t run, int64_t outPos, int64_t errPos);
  base::Json kernelVars(const std::string& notebook);

  // Ends the reaper and the watchers, kills every kernel and waits for every task of the table.
  // Later kernel requests are refused.
  void Stop();

  // One round of the idle reaper (tests call it directly).
  void reapOnce();

 private:
  base::Result<std::shared_ptr<Kernel>> startKernel(const std::string& notebook, const std::string& name);
  base::Json execRun(const std::shared_ptr<Kernel>& k, const std::shared_ptr<KRun>& run, const std::string& source,
                     std::chrono::nanoseconds limit);
  void reapKernels();
  void spawn(std::function<void()> f);
  base::WallTime now() const { return host_.clock().Now(); }
  void killLater(std::vector<std::shared_ptr<Kernel>> ks);

  KernelHost host_;
  base::Context ctx_;  // the console's, also ended by Stop
  std::function<void()> cancel_;
  std::mutex mu_;
  std::condition_variable cv_;  // a reserved slot was filled or given back
  std::map<std::string, std::shared_ptr<Kernel>> m_;
  std::map<std::string, std::string> starting_;  // notebook -> name, slots reserved by starts
  bool reaper_ = false;
  bool stopped_ = false;
  int64_t seq_ = 0;
  std::map<int64_t, std::shared_ptr<KRun>> runs_;

  struct Task {
    std::thread t;
    bool done = false;
  };
  std::mutex tasksMu_;
  std::vector<std::shared_ptr<Task>> tasks_;
};

}  // namespace vexil::ui
