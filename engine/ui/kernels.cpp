// Notebook kernels: the table, starting and stopping kernels, queued runs, time limits,
// interrupts, variable reports, polling and the idle reaper.
#include "ui/kernels.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/format.h"
#include "lake/duck.h"
#include "pyhost/programs.h"
#include "pyhost/proc.h"

namespace vexil::ui {

using base::Json;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

namespace {

// Gives each notebook its own Python process and runs that notebook's cells in it one at a time.
// startRun finds or starts the kernel through kernelFor, records the run and hands it to a thread
// from spawn, which waits for the previous run's signal and then drives the process in execRun.
// Interrupts, restarts, the reaper and Stop act from other threads by signalling or killing the
// process, and execRun turns what it then sees into the cell's answer. Processes are killed only
// after the table's mutex is released.
constexpr auto kStartWait = std::chrono::seconds(120);
// A finished run stays readable through runOutput for at least this long. startRun does the
// pruning, so an old run is dropped only when a later one is accepted.
constexpr auto kRunKeep = std::chrono::seconds(600);

int64_t unixMillis(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string trimmed(const std::string& s) {
  // The casts below matter: std::isspace is undefined for a negative char, which a UTF-8 byte can
  // be. A blank text ends with a == b and gives "".
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

bool allDigits(const std::string& s) {
  // Nine digits at most keep std::stoi in kernelMax within a 32-bit int (999999999 fits, ten
  // digits may not). The empty text needs its own test because all_of is true for it.
  return !s.empty() && s.size() <= 9 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

std::string dur(nanoseconds d) { return base::FormatDuration(d); }

Json errorAnswer(const std::string& text) {
  Json o = Json::object();
  o["error"] = text;
  return o;
}

}  // namespace

// ---- Settings --------------------------------------------------------------------------------------

std::chrono::nanoseconds secondsOrDuration(const std::optional<std::string>& v, nanoseconds def) {
  if (!v) return def;
  return pyhost::ParseSecondsOrDuration(*v).value_or(def);
}

int kernelMax() {
  auto v = lake::envLookup("VEXIL_KERNEL_MAX");
  if (!v) return 4;
  const std::string t = trimmed(*v);
  // " 8 " gives 8, while "-1" and "4.5" give 4. A 0 passes and makes kernelFor refuse each start,
  // since 0 >= 0 holds even with an empty table.
  return allDigits(t) ? std::stoi(t) : 4;
}

nanoseconds kernelIdle() { return secondsOrDuration(lake::envLookup("VEXIL_KERNEL_IDLE"), std::chrono::minutes(30)); }

nanoseconds kernelGrace() { return secondsOrDuration(lake::envLookup("VEXIL_KERNEL_GRACE"), std::chrono::seconds(5)); }

// ---- Signal ----------------------------------------------------------------------------------------

void Signal::Close() {
  {
    // The flag changes under the mutex that WaitUntil holds while testing it, so a close cannot
    // fall between a waiter's test and its sleep.
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Signal::Closed() {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

bool Signal::WaitUntil(std::optional<steady_clock::time_point> deadline, const base::Context* ctx) {
  // Declared before the lock below, so it is destroyed after the mutex is released. The callback
  // takes the same mutex, so registering or unregistering it with the mutex held could deadlock.
  std::unique_ptr<base::Context::Registration> reg;
  if (ctx != nullptr) {
    reg = ctx->OnDone([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
  }
  std::unique_lock<std::mutex> l(mu_);
  auto stop = [&] { return closed_ || (ctx != nullptr && ctx->Done()); };
  if (deadline) {
    cv_.wait_until(l, *deadline, stop);
  } else {
    cv_.wait(l, stop);
  }
  // The result tells a close from the other two ways to wake: a passed deadline or an ended
  // context gives false unless the signal closed as well.
  return closed_;
}

// ---- Kernel ----------------------------------------------------------------------------------------

bool Kernel::Ended() const { return proc == nullptr || proc->Exited->Closed(); }

// Holds the kernel's mutex and, for the current run, the run's mutex inside it. "interrupting"
// replaces "busy" once the run's stopping flag is set, whether by a user's interrupt or by the
// time limit in execRun.
Json Kernel::info() {
  std::lock_guard<std::mutex> l(mu);
  Json o = Json::object();
  o["notebook"] = notebook;
  o["name"] = name;
  std::string st = busy ? "busy" : "idle";
  if (current) {
    std::lock_guard<std::mutex> rl(current->mu);
    if (current->stopping) st = "interrupting";
  }
  o["state"] = st;
  o["pid"] = pid;
  o["runs"] = runs;
  o["queued"] = queued;
  o["started"] = unixMillis(started);
  o["lastUsed"] = unixMillis(lastUsed);
  return o;
}

// ---- The table -------------------------------------------------------------------------------------

KernelTable::KernelTable(KernelHost host) : host_(std::move(host)), ctx_(base::Context::Background()) {
  // A child of the host's context: it ends when the console's ends or when Stop calls cancel_,
  // whichever is first. Kernel starts, the reaper and interrupt watchers all wait on it.
  auto [ctx, cancel] = base::Context::WithCancel(host_.ctx);
  ctx_ = ctx;
  cancel_ = cancel;
}

KernelTable::~KernelTable() { Stop(); }

// Runs f on its own thread and keeps the thread for joining. The done flag is the thread's last
// act under tasksMu_, so a join made here while holding that mutex cannot wait on a thread that
// still needs it. The raw pointer stays valid because the Task is held by tasks_, or by Stop's
// local list, until its thread is joined.
void KernelTable::spawn(std::function<void()> f) {
  auto task = std::make_shared<Task>();
  std::lock_guard<std::mutex> l(tasksMu_);
  // Threads that have ended are joined as new ones start, so the list stays short.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      if ((*it)->t.joinable()) (*it)->t.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  Task* raw = task.get();
  task->t = std::thread([this, raw, f = std::move(f)] {
    f();
    std::lock_guard<std::mutex> l2(tasksMu_);
    raw->done = true;
  });
  tasks_.push_back(task);
}

void KernelTable::Stop() {
  std::vector<std::shared_ptr<Kernel>> all;
  {
    // stopped_ and the emptying of m_ form one step under the lock: a kernelFor that gets the lock
    // later refuses, and one whose process is still starting finds stopped_ set afterwards and
    // kills that process itself.
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    for (auto& [id, k] : m_) all.push_back(k);
    cancel_();
    m_.clear();
  }
  // Wakes callers waiting in kernelFor for another request's start, so that they see stopped_ and
  // return an error.
  cv_.notify_all();
  for (auto& k : all) k->proc->Kill();
  // Runs waiting their turn find their kernel gone and end; watchers and the reaper end with the
  // console's context.
  for (;;) {
    std::vector<std::shared_ptr<Task>> ts;
    {
      std::lock_guard<std::mutex> l(tasksMu_);
      // The list is taken out under the lock and joined outside it, because each thread needs
      // tasksMu_ to mark itself done before it can end. The loop goes round until the list is
      // empty, which picks up tasks added during the joins.
      ts.swap(tasks_);
    }
    if (ts.empty()) break;
    for (auto& t : ts) {
      if (t->t.joinable()) t->t.join();
    }
  }
}

base::Result<std::shared_ptr<Kernel>> KernelTable::startKernel(const std::string& notebook, const std::string& name) {
  const std::string nonce = pyhost::Nonce();
  const std::string program = pyhost::buildKernelProgram(host_.apiBase ? host_.apiBase() : "", nonce);
  std::vector<std::string> env = pyhost::CellEnv();
  // Makes TensorFlow take GPU memory as it needs it instead of nearly all of it at once, which
  // matters when several kernels share one GPU.
  env.push_back("TF_FORCE_GPU_ALLOW_GROWTH=true");
  auto proc = pyhost::StartProc(program, nonce, env, {});
  if (!proc.ok()) return proc.status();
  auto k = std::make_shared<Kernel>();
  k->notebook = notebook;
  k->name = name;
  k->proc = std::shared_ptr<pyhost::Proc>(std::move(proc).value().release());
  k->pid = k->proc->Pid;
  k->started = now();
  k->lastUsed = k->started;
  // The wait hangs on ctx_, so Stop cuts a slow start short rather than sitting out the 120
  // seconds.
  auto [ctx, cancel] = base::Context::WithTimeout(ctx_, kStartWait);
  auto [mark, reason] = k->proc->WaitMark(k->proc->Stdout, &ctx);
  cancel();
  // An empty reason means the start mark arrived. What the process printed up to then is thrown
  // away, so it does not show up in the first cell's output.
  if (reason.empty()) {
    (void)k->proc->Stdout.Take();
    (void)k->proc->Stderr.Take();
    return k;
  }
  k->proc->Kill();
  std::string err = trimmed(k->proc->Stderr.Take());
  if (err.empty()) err = "no output";
  return base::Errorf("the kernel did not start ({}): {}", reason, err);
}

// Returns the notebook's live kernel or starts one, with at most one start per notebook at a time.
// An ended kernel met on the way leaves the table at once, but is killed only after the lock is
// released.
base::Result<std::shared_ptr<Kernel>> KernelTable::kernelFor(const std::string& notebook, const std::string& name) {
  std::shared_ptr<Kernel> dead;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (stopped_) return base::Error("the console is stopping");
    auto it = m_.find(notebook);
    if (it != m_.end()) {
      if (!it->second->Ended()) {
        if (!name.empty()) {
          std::lock_guard<std::mutex> kl(it->second->mu);
          it->second->name = name;
        }
        return it->second;
      }
      dead = it->second;
      m_.erase(it);
    }
    // Another request is starting this notebook's kernel: wait for it rather than start a second.
    if (starting_.count(notebook) == 0) break;
    // After waking, the loop looks at everything again: the other request's start may have failed,
    // its kernel may have died already, or the console may be stopping.
    cv_.wait(l);
  }
  const int max = kernelMax();
  // Starts under way count as well as live kernels, so parallel requests cannot pass the limit
  // together. With a limit of 4, three live kernels and one starting, a fifth notebook is refused.
  if (static_cast<int64_t>(m_.size() + starting_.size()) >= max) {
    std::vector<std::string> names;
    for (auto& [id, k] : m_) {
      std::lock_guard<std::mutex> kl(k->mu);
      names.push_back(k->name.empty() ? id : k->name);
    }
    for (auto& [id, n] : starting_) names.push_back(n.empty() ? id : n);
    std::sort(names.begin(), names.end());
    l.unlock();
    if (dead) dead->proc->Kill();
    return base::Errorf(
        "this node runs at most {} kernels (VEXIL_KERNEL_MAX) and all are held: {}. Shut one down from its "
        "notebook, or wait for the idle limit",
        max, joined(names));
  }
  // The slot is reserved under the lock; the start (up to two minutes) happens outside it.
  starting_[notebook] = name;
  l.unlock();
  if (dead) dead->proc->Kill();
  auto k = startKernel(notebook, name);
  l.lock();
  // The slot is given back whether or not the start worked. Waiters woken here still need mu_,
  // which this thread holds until the new kernel is in m_, so after a good start they find it
  // there.
  starting_.erase(notebook);
  cv_.notify_all();
  if (!k.ok()) return k.status();
  // Stop ran during the start and did not see this kernel, since it was not in m_ yet; without the
  // kill here the process would outlive the table.
  if (stopped_) {
    l.unlock();
    (*k)->proc->Kill();
    return base::Error("the console is stopping");
  }
  m_[notebook] = *k;
  // The reaper starts with the first kernel, and the flag keeps it to one thread.
  if (!reaper_) {
    reaper_ = true;
    spawn([this] { reapKernels(); });
  }
  return *k;
}

void KernelTable::dropKernel(const std::shared_ptr<Kernel>& k) {
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = m_.find(k->notebook);
    // The pointers are compared because the notebook may have a newer kernel by now, which a late
    // drop of the old one must not remove.
    if (it != m_.end() && it->second == k) m_.erase(it);
  }
  k->proc->Kill();
}

// Only removes and kills; the new process starts with the next run, through kernelFor. Runs queued
// on the old kernel still hold it and end with the "shut down while this cell waited" answer.
// False means there was no kernel.
bool KernelTable::restartKernel(const std::string& notebook) {
  std::shared_ptr<Kernel> k;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = m_.find(notebook);
    if (it == m_.end()) return false;
    k = it->second;
    m_.erase(it);
  }
  k->proc->Kill();
  return true;
}

Json KernelTable::kernelList() {
  std::vector<std::pair<std::shared_ptr<Kernel>, Json>> rows;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& [id, k] : m_) rows.emplace_back(k, k->info());
  }
  // The resident sizes and the GPU map are read outside the table lock: nvidia-smi may be slow.
  if (!rows.empty()) {
    auto gpu = pyhost::GPUMemoryByPid();
    for (auto& [k, row] : rows) {
      row["rssBytes"] = pyhost::RSSOfPid(k->pid);
      auto it = gpu.find(k->pid);
      row["gpuMemMB"] = it == gpu.end() ? int64_t(0) : int64_t(it->second);
    }
  }
  // Oldest kernel first. Rows come from a map ordered by notebook, and the stable sort keeps that
  // order for equal start times.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second["started"].template get<int64_t>() <
                                                             b.second["started"].template get<int64_t>(); });
  Json out = Json::array();
  for (auto& [k, row] : rows) out.push_back(std::move(row));
  return out;
}

std::pair<std::shared_ptr<KRun>, Json> KernelTable::startRun(const std::string& notebook, const std::string& name,
                                                           const std::string& source, nanoseconds limit) {
  auto k = kernelFor(notebook, name);
  if (!k.ok()) return {nullptr, errorAnswer(k.status().message())};
  auto run = std::make_shared<KRun>();
  run->notebook = notebook;
  run->started = now();
  {
    std::lock_guard<std::mutex> l(mu_);
    run->id = ++seq_;
    const auto cutoff = now() - kRunKeep;
    for (auto it = runs_.begin(); it != runs_.end();) {
      bool old;
      {
        std::lock_guard<std::mutex> rl(it->second->mu);
        // Only runs marked done are pruned; a queued or running one stays however old it is.
        old = it->second->state == "done" && it->second->finished < cutoff;
      }
      it = old ? runs_.erase(it) : std::next(it);
    }
    runs_[run->id] = run;
  }
  // The queue is a chain of signals: each run takes the current tail as the one to wait for and
  // leaves its own as the new tail. For runs A, B, C, B waits for A's signal and C for B's. The
  // swap under the kernel's mutex fixes the order, whichever thread wakes first.
  std::shared_ptr<Signal> prev, mine = std::make_shared<Signal>();
  {
    std::lock_guard<std::mutex> kl((*k)->mu);
    (*k)->queued++;
    prev = (*k)->tail;
    (*k)->tail = mine;
  }
  auto kern = *k;
  spawn([this, kern, run, prev, mine, source, limit] {
    if (prev) prev->WaitUntil(std::nullopt);
    Json ans = execRun(kern, run, source, limit);
    // Closed before the output is post-processed, so the next cell need not wait for that. It must
    // close on each path through execRun, errors included, or later cells of this kernel would
    // wait for ever.
    mine->Close();
    pyhost::finishPythonOut(ans);
    {
      std::lock_guard<std::mutex> rl(run->mu);
      // Result and state are stored before done closes, so runInKernel, which wakes on done, finds
      // the answer complete.
      run->result = std::move(ans);
      run->state = "done";
      run->finished = now();
    }
    run->done.Close();
  });
  return {run, Json()};
}

Json KernelTable::runInKernel(const std::string& notebook, const std::string& name, const std::string& source,
                              nanoseconds limit) {
  auto [run, err] = startRun(notebook, name, source, limit);
  if (!run) return err;
  run->done.WaitUntil(std::nullopt);
  std::lock_guard<std::mutex> rl(run->mu);
  return run->result;
}

Json KernelTable::execRun(const std::shared_ptr<Kernel>& k, const std::shared_ptr<KRun>& run, const std::string& source,
                          nanoseconds limit) {
  pyhost::Proc& p = *k->proc;
  {
    std::lock_guard<std::mutex> kl(k->mu);
    k->queued--;
    // A kernel that was restarted, reaped or died while this run waited is noticed here. The run
    // ends before it becomes current, and it is not counted.
    if (k->Ended()) return errorAnswer("the kernel was shut down while this cell waited; run it again");
    k->busy = true;
    k->lastUsed = now();
    k->current = run;
  }
  {
    std::lock_guard<std::mutex> rl(run->mu);
    run->state = "running";
  }
  int64_t runsNow = 0;
  // Whatever the outcome, the end of the run frees the kernel and counts the run.
  auto finish = [&] {
    // Each path after this point must call this exactly once, or the kernel would stay busy and
    // the reaper would pass it by.
    std::lock_guard<std::mutex> kl(k->mu);
    k->busy = false;
    k->current = nullptr;
    k->lastUsed = now();
    runsNow = ++k->runs;
  };
  Json req = Json::object();
  req["id"] = run->id;
  req["op"] = "run";
  req["source"] = source;
  // Keys in this order ("id", "op", "source"); invalid UTF-8 in a cell becomes U+FFFD.
  const std::string line = req.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  if (auto st = p.WriteStdin(line); !st.ok()) {
    finish();
    dropKernel(k);
    return errorAnswer("the kernel is gone (" + st.message() + "); run the cell again to start a new one");
  }

  std::string outMark, reason;
  bool errSeen = false;
  // A cell is over when its mark has come on both streams, stderr first, under one shared
  // deadline. errSeen outlives the call: if the limit struck while waiting for stdout, the second
  // wait during the grace must not look for a stderr mark that was already consumed.
  auto waitBoth = [&](nanoseconds within) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), within);
    if (!errSeen) {
      auto [m, why] = p.WaitMark(p.Stderr, &ctx);
      reason = why;
      if (!why.empty()) {
        cancel();
        return;
      }
      errSeen = true;
    }
    auto [m, why] = p.WaitMark(p.Stdout, &ctx);
    outMark = m;
    reason = why;
    cancel();
  };
  waitBoth(limit);

  std::string note;
  if (reason == "timeout") {
    {
      std::lock_guard<std::mutex> rl(run->mu);
      // Set before the interrupt goes out, so info reports "interrupting" and interruptKernel does
      // not send a second one for the same run.
      run->stopping = true;
    }
    const nanoseconds grace = kernelGrace();
    const bool sent = p.Interrupt().ok();
    if (sent) waitBoth(grace);
    // Either no interrupt could be sent or the grace passed as well. With a limit of 60 seconds
    // and a grace of 5, the kill comes after about 65. Output is taken first, so the answer keeps
    // what the cell printed.
    if (!sent || reason == "timeout") {
      std::string out = p.Stdout.Take(), err = p.Stderr.Take();
      finish();
      dropKernel(k);
      Json o = Json::object();
      o["kernel"] = nullptr;
      o["stdout"] = out;
      o["code"] = -1;
      o["stderr"] = err + fmt::format("\n[timed out after {} and did not stop within {} of the interrupt; the kernel "
                                      "was killed and its state is gone]",
                                      dur(limit), dur(grace));
      return o;
    }
    if (reason.empty()) {
      note = fmt::format("\n[timed out after {} (VEXIL_PYTHON_TIMEOUT): the cell was interrupted; the kernel and its "
                         "state are kept]",
                         dur(limit));
    }
  }
  if (reason == "exit") {
    finish();
    dropKernel(k);
    std::string out = p.Stdout.Take(), err = p.Stderr.Take();
    const int code = p.ExitCode();
    std::string killed;
    {
      std::lock_guard<std::mutex> rl(run->mu);
      // interruptKernel and its watcher write this text before they kill, so a deliberate stop is
      // explained here instead of being reported as a kernel that died.
      killed = run->killed;
    }
    Json o = Json::object();
    o["kernel"] = nullptr;
    o["stdout"] = out;
    o["code"] = code;
    o["stderr"] = err + (!killed.empty() ? "\n[" + killed + "]"
                                         : fmt::format("\n[the kernel died (exit {}); its state is gone. The next "
                                                       "cell starts a new one]",
                                                       code));
    return o;
  }

  int64_t code = 0;
  std::optional<std::string> vars;
  // A mark that does not parse as an object leaves the code at 0 and the previous variable report
  // in place.
  if (auto m = base::ParseJson(outMark); m.ok() && m->is_object()) {
    if (auto c = m->find("code"); c != m->end() && c->is_number()) code = c->get<int64_t>();
    if (auto v = m->find("vars"); v != m->end()) vars = v->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  std::string out = p.Stdout.Take(), err = p.Stderr.Take();
  bool stopping;
  {
    std::lock_guard<std::mutex> rl(run->mu);
    stopping = run->stopping;
  }
  if (vars) {
    std::lock_guard<std::mutex> kl(k->mu);
    k->vars = *vars;
    k->varsAt = now();
  }
  // Needs both the flag and the code: a cell that ends with 130 unasked gets no note, and the time
  // limit's own note is not replaced.
  if (stopping && note.empty() && code == 130) note = "\n[interrupted; the kernel and its state are kept]";
  // Must come before the answer is built, because it sets runsNow.
  finish();
  Json kern = Json::object();
  kern["pid"] = k->pid;
  kern["runs"] = runsNow;
  kern["started"] = unixMillis(k->started);
  Json o = Json::object();
  o["stdout"] = out;
  o["stderr"] = err + note;
  o["code"] = code;
  o["kernel"] = kern;
  return o;
}

// Answers "none" without a kernel, "idle" without a current run and "interrupting" otherwise. It
// does not wait for the cell: a watcher thread gives it the grace period and then kills the
// kernel.
std::string KernelTable::interruptKernel(const std::string& notebook) {
  std::shared_ptr<Kernel> k;
  std::shared_ptr<KRun> run;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = m_.find(notebook);
    if (it == m_.end()) return "none";
    k = it->second;
    std::lock_guard<std::mutex> kl(k->mu);
    run = k->current;
  }
  if (!run) return "idle";
  {
    std::lock_guard<std::mutex> rl(run->mu);
    if (run->stopping) return "interrupting";
    run->stopping = true;
  }
  if (!k->proc->Interrupt().ok()) {
    {
      std::lock_guard<std::mutex> rl(run->mu);
      run->killed = "this platform cannot interrupt a cell; the kernel was stopped and its state is gone";
    }
    dropKernel(k);
    return "interrupting";
  }
  const nanoseconds grace = kernelGrace();
  spawn([this, k, run, grace] {
    const base::Context ctx = ctx_;
    // Nothing is left to do if the run finished within the grace or the console is stopping.
    // Otherwise the drop below ends the process, and execRun, still waiting on it, returns the
    // text stored in killed.
    if (run->done.WaitUntil(steady_clock::now() + grace, &ctx) || ctx.Done()) return;
    {
      std::lock_guard<std::mutex> rl(run->mu);
      run->killed = fmt::format("the cell did not stop within {} of the interrupt (it is likely inside a C "
                                "extension); the kernel was killed and its state is gone",
                                dur(grace));
    }
    dropKernel(k);
  });
  return "interrupting";
}

Json KernelTable::runOutput(int64_t id, int64_t outPos, int64_t errPos) {
  std::shared_ptr<KRun> run;
  std::shared_ptr<Kernel> k;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return errorAnswer("no such run (it finished more than ten minutes ago, or the node restarted)");
    run = it->second;
    if (auto kt = m_.find(run->notebook); kt != m_.end()) k = kt->second;
  }
  Json o = Json::object();
  o["run"] = id;
  bool current = false;
  if (k) {
    std::lock_guard<std::mutex> kl(k->mu);
    // The kernel in the table may be a later one, or may already be on the next cell. Its streams
    // belong to this run only while it is the kernel's current run.
    current = k->current == run;
  }
  std::lock_guard<std::mutex> rl(run->mu);
  o["state"] = run->state;
  o["elapsedMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(now() - run->started).count();
  if (run->state == "done") {
    o["result"] = run->result;
  } else if (run->state == "running" && current) {
    // Peek leaves the output in place, so execRun still takes the whole of it at the end. The
    // caller passes the returned "out" and "err" positions back on its next poll to get only what
    // is new.
    auto [out, outNext] = k->proc->Stdout.Peek(outPos);
    auto [err, errNext] = k->proc->Stderr.Peek(errPos);
    o["stdout"] = out;
    o["out"] = outNext;
    o["stderr"] = err;
    o["err"] = errNext;
  }
  return o;
}

Json KernelTable::kernelVars(const std::string& notebook) {
  std::shared_ptr<Kernel> k;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = m_.find(notebook);
    if (it != m_.end()) k = it->second;
  }
  Json o = Json::object();
  if (!k) {
    o["kernel"] = false;
    o["vars"] = Json::array();
    return o;
  }
  std::lock_guard<std::mutex> kl(k->mu);
  o["kernel"] = true;
  o["busy"] = k->busy;
  o["vars"] = Json::array();
  if (!k->vars.empty()) {
    // The stored report is served as it is, without asking the process, so this also answers while
    // a cell is busy. "at" tells how old the report is and is left out when there has been none.
    if (auto v = base::ParseJson(k->vars); v.ok()) o["vars"] = *v;
    o["at"] = unixMillis(k->varsAt);
  }
  return o;
}

void KernelTable::reapOnce() {
  const nanoseconds idle = kernelIdle();
  std::vector<std::shared_ptr<Kernel>> gone;
  {
    std::lock_guard<std::mutex> l(mu_);
    const auto cutoff = now() - idle;
    for (auto it = m_.begin(); it != m_.end();) {
      bool reap;
      {
        std::lock_guard<std::mutex> kl(it->second->mu);
        // With an idle limit of 30 minutes at 12:00, a kernel last used at 11:29 goes and one used
        // at 11:31 stays. A busy kernel stays however long its cell has been running.
        reap = !it->second->busy && it->second->lastUsed < cutoff;
      }
      if (reap) {
        gone.push_back(it->second);
        it = m_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& k : gone) {
    k->proc->Kill();
    std::string name;
    {
      std::lock_guard<std::mutex> kl(k->mu);
      name = k->name;
    }
    if (host_.log) host_.log(fmt::format("kernel: reaped {} after {} idle", base::Quote(name), dur(idle)));
  }
}

void KernelTable::reapKernels() {
  for (;;) {
    // A quarter of the idle limit, at most a minute: a 40 second limit is checked each 10 seconds,
    // the default 30 minutes each 60. The setting is read again on each round, so a change takes
    // effect without a restart.
    nanoseconds every = std::min<nanoseconds>(kernelIdle() / 4, std::chrono::seconds(60));
    if (!ctx_.SleepFor(every)) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopped_) return;
    }
    reapOnce();
  }
}

}  // namespace vexil::ui
