/*
 * Measures the CPU, memory and network use of a process together with its duckdb children, read
 * from a directory laid out like Linux /proc, and keeps recent readings in memory. StartSampler
 * launches a thread that loops over Sampler::Take and Record until StopSampler wakes and joins it;
 * Samples hands out copies. CPU and network figures are rates against the previous Take of the
 * same Sampler, so a first reading has none. One mutex guards the readings and another the
 * thread's state.
 */
#include "util/util.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/files.h"

namespace vexil::util {

namespace {

std::mutex gMu;
// Oldest first; Record drops from the front once there are more than kKeep. Guarded by gMu.
std::deque<Sample> gRing;

// One process as its stat and status files tell it.
struct Proc {
  // Set last, so it is true only when the stat file was read and had enough fields. A missing
  // status file leaves just rss at 0.
  bool ok = false;
  int ppid = 0;
  std::string comm;
  double cpuSecs = 0;  // user + system
  int threads = 0;
  int64_t rss = 0;     // bytes
};

Proc ReadProc(const std::string& dir) {
  Proc p;
  auto stat = base::ReadFile(dir + "/stat");
  if (!stat.ok()) return p;
  // "pid (comm) state ppid ..." where comm may itself hold blanks and parentheses.
  size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return p;
  p.comm = stat->substr(open + 1, close - open - 1);
  std::istringstream rest(stat->substr(close + 1));
  std::vector<std::string> f;
  for (std::string t; rest >> t;) f.push_back(t);
  // After the comm: state(0) ppid(1) ... utime(11) stime(12) ... num_threads(17)
  if (f.size() < 18) return p;
  // CPU times are in clock ticks: at 100 per second, 250 user and 50 system ticks make 3 seconds.
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100);
  p.ppid = std::atoi(f[1].c_str());
  p.cpuSecs = (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / ticks;
  p.threads = std::atoi(f[17].c_str());
  if (auto status = base::ReadFile(dir + "/status"); status.ok()) {
    // The newline in the pattern ties the match to the start of a line. The value is in kB, hence
    // the factor of 1024.
    size_t at = status->find("\nVmRSS:");
    if (at != std::string::npos) p.rss = std::strtoll(status->c_str() + at + 7, nullptr, 10) * 1024;
  }
  p.ok = true;
  return p;
}

int64_t MemTotal(const std::string& root) {
  auto info = base::ReadFile(root + "/meminfo");
  if (!info.ok()) return 0;
  size_t at = info->find("MemTotal:");
  if (at == std::string::npos) return 0;
  return std::strtoll(info->c_str() + at + 9, nullptr, 10) * 1024;
}

// Bytes received and sent on every interface but loopback.
bool NetTotals(const std::string& root, int64_t& in, int64_t& out) {
  auto dev = base::ReadFile(root + "/net/dev");
  if (!dev.ok()) return false;
  in = out = 0;
  std::istringstream lines(*dev);
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;  // the two header lines
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") continue;
    std::istringstream nums(line.substr(colon + 1));
    std::vector<int64_t> v;
    for (int64_t x; nums >> x;) v.push_back(x);
    // The first eight columns are for receiving, so index 8 is the first one for sending.
    if (v.size() < 9) continue;
    in += v[0];   // receive bytes
    out += v[8];  // transmit bytes
  }
  return true;
}

}  // namespace

base::Json SampleJson(const Sample& s) {
  base::Json j = base::Json::object();
  j["at"] = s.At;
  j["cpu"] = s.CPU;
  j["rss"] = s.RSS;
  j["threads"] = s.Threads;
  j["memUsed"] = s.MemUsed;
  j["memTot"] = s.MemTot;
  j["duck"] = s.Duck;
  j["netIn"] = s.NetIn;
  j["netOut"] = s.NetOut;
  j["netOk"] = s.NetOK;
  return j;
}

// The bound is inclusive. Copying under the lock lets the caller use the result without it.
std::vector<Sample> Samples(int64_t since) {
  std::lock_guard<std::mutex> lock(gMu);
  std::vector<Sample> out;
  for (const auto& s : gRing)
    if (s.At >= since) out.push_back(s);
  return out;
}

void Record(const Sample& s) {
  std::lock_guard<std::mutex> lock(gMu);
  gRing.push_back(s);
  while (gRing.size() > kKeep) gRing.pop_front();
}

void ResetSamplesForTest() {
  std::lock_guard<std::mutex> lock(gMu);
  gRing.clear();
}

Sampler::Sampler(std::string procRoot, int pid) : root_(std::move(procRoot)), pid_(pid == 0 ? ::getpid() : pid) {}

Sample Sampler::Take(int64_t nowMs) {
  Sample s;
  s.At = nowMs;
  Proc self = ReadProc(root_ + "/" + std::to_string(pid_));
  double cpuSecs = self.cpuSecs;
  s.RSS = self.rss;
  s.Threads = self.threads;
  s.MemUsed = self.rss;
  // The DuckDB processes this one runs (its children named "duckdb").
  if (DIR* d = ::opendir(root_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      // Only directories named by digits alone are processes.
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::atoi(name.c_str()) == pid_) continue;
      Proc p = ReadProc(root_ + "/" + name);
      // Only direct children count. A process may end between the listing and the read, in which
      // case ok is false and it is skipped.
      if (!p.ok || p.ppid != pid_ || p.comm != "duckdb") continue;
      s.Duck = true;
      cpuSecs += p.cpuSecs;
      s.MemUsed += p.rss;
    }
    ::closedir(d);
  }
  s.MemTot = MemTotal(root_);
  int64_t in = 0, out = 0;
  s.NetOK = NetTotals(root_, in, out);
  double secs = (nowMs - lastMs_) / 1000.0;
  // Needs an earlier reading and a clock that moved forward, or the division makes no sense. 2.5
  // CPU seconds over 5 seconds give 50; several busy cores can go above 100.
  if (!first_ && secs > 0) {
    // A DuckDB process that ended takes its time with it: never report a negative use.
    s.CPU = std::max(0.0, (cpuSecs - lastCpuSecs_) / secs * 100.0);
    // After a failed read the saved totals are 0, and the difference would be the whole count so
    // far.
    if (s.NetOK && lastNetOK_) {
      s.NetIn = std::max<int64_t>(0, static_cast<int64_t>((in - lastIn_) / secs));
      s.NetOut = std::max<int64_t>(0, static_cast<int64_t>((out - lastOut_) / secs));
    }
  }
  // Saved without a lock, so one Sampler must not be shared between threads.
  first_ = false;
  lastMs_ = nowMs;
  lastCpuSecs_ = cpuSecs;
  lastIn_ = in;
  lastOut_ = out;
  lastNetOK_ = s.NetOK;
  return s;
}

namespace {

std::mutex gRunMu;
std::condition_variable gRunCv;
bool gStop = false;
std::thread* gThread = nullptr;

void Run() {
  Sampler sampler;
  std::unique_lock<std::mutex> lock(gRunMu);
  while (!gStop) {
    // Reading the files can take a while, so the lock is released and StopSampler can set the flag
    // meanwhile.
    lock.unlock();
    Record(sampler.Take(base::NowUnixMillis()));
    lock.lock();
    // The predicate is tested under the lock before waiting, so a stop requested during the
    // reading is not missed.
    gRunCv.wait_for(lock, Interval, [] { return gStop; });
  }
}

}  // namespace

void StartSampler() {
  std::lock_guard<std::mutex> lock(gRunMu);
  if (gThread != nullptr) return;
  gStop = false;
  gThread = new std::thread(Run);
}

void StopSampler() {
  std::thread* t;
  {
    std::lock_guard<std::mutex> lock(gRunMu);
    if (gThread == nullptr) return;
    gStop = true;
    t = gThread;
    // Taking the pointer under the lock means that of two callers only one joins and deletes the
    // thread.
    gThread = nullptr;
  }
  gRunCv.notify_all();
  // Must happen outside the lock: Run needs gRunMu to see gStop and return, so joining while
  // holding it would deadlock.
  t->join();
  delete t;
}

}  // namespace vexil::util
