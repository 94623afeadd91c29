/*
 * Runs Python interpreters as child processes and separates their output into plain text and
 * marks. StartProc wires pipes, spawns the child in its own process group and starts three
 * threads: two pumps that feed Stdout and Stderr, and a waiter that reaps the child, removes its
 * directory and closes Exited. Callers block in WaitMark, which sleeps on a stream's Note and
 * checks for marks, then exit, then the context. Each Stream and Proc guards its state with its
 * own mutex, and the destructor joins the threads before their descriptors and fields go. The
 * remaining functions choose the interpreter, build its environment, read memory figures and parse
 * durations.
 */
#include "pyhost/proc.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/files.h"
#include "lake/duck.h"
#include "lake/python/python.h"

namespace vexil::pyhost {

namespace {

// An unset variable and an empty one both come back as "", so callers here treat the two alike.
std::string env(const std::string& name) { return lake::envLookup(name).value_or(""); }

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  // Blank or empty text ends here; past this point a non-blank character exists, so the search
  // from the end must succeed.
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Moves a descriptor above the standard three (so a dup2 onto 0-2 never lands on itself) and
// keeps it close-on-exec.
int highFd(int fd) {
  if (fd > 2) return fd;
  // F_DUPFD_CLOEXEC picks the lowest free number from 3 up. The low descriptor is closed by number
  // afterwards, and a failed duplication returns -1.
  int n = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return n;
}

// pipe2 can return 0, 1 or 2 when the host runs with a standard descriptor closed, hence the move
// of both ends. An end that could not be moved is -1.
bool makePipe(int p[2]) {
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  p[0] = highFd(p[0]);
  p[1] = highFd(p[1]);
  return p[0] >= 0 && p[1] >= 0;
}

// Resetting to -1 makes a second call on the same variable harmless, which lets StartProc close
// some ends early and still run closeAll on its error path.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes all of data to fd with SIGPIPE blocked on this thread; false when the reader is gone.
bool writeAll(int fd, std::string_view data) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // A write to a pipe without a reader raises SIGPIPE, whose default action ends the whole host.
  // Blocked, it stays pending on this thread and the write reports EPIPE instead.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  size_t off = 0;
  bool ok = true;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // A pipe may accept only part of the data, so the next round continues at the new offset.
    off += static_cast<size_t>(n);
  }
  // A SIGPIPE raised by the loop above is still pending; it is consumed here with a zero timeout,
  // because restoring the old mask first would deliver it.
  struct timespec zero = {0, 0};
  siginfo_t si;
  while (sigtimedwait(&pipe_set, &si, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

// The "-c" text that reads a long program of n bytes from standard input and runs it; with
// null_after, standard input then becomes the null device.
std::string bootstrap(size_t n, bool null_after) {
  // The text reads with os.read rather than sys.stdin, whose buffering could swallow bytes meant
  // for the program. It asks for exactly the bytes still missing: for n = 70000 with 65536 read,
  // the next request is 4464, so later input stays in the pipe.
  std::string s =
      "import os as _vx_os\n"
      "_vx_b = bytearray()\n"
      "while len(_vx_b) < " + std::to_string(n) + ":\n"
      "    _vx_c = _vx_os.read(0, " + std::to_string(n) + " - len(_vx_b))\n"
      "    if not _vx_c:\n"
      "        break\n"
      "    _vx_b += _vx_c\n";
  // Once the program is in memory, descriptor 0 is replaced, so a program that reads standard
  // input sees its end at once.
  if (null_after)
    s += "_vx_d = _vx_os.open(_vx_os.devnull, _vx_os.O_RDONLY)\n"
         "_vx_os.dup2(_vx_d, 0)\n"
         "_vx_os.close(_vx_d)\n";
  s += "_vx_p = bytes(_vx_b).decode('utf-8')\n"
       "del _vx_os, _vx_b\n"
       "exec(compile(_vx_p, '<string>', 'exec'))\n";
  return s;
}

}  // namespace

// ---- Signal and Note ----------------------------------------------------------------------------

void Signal::Close() {
  // The flag changes under the mutex that the waiters' predicate is checked under, so a close
  // cannot slip between a waiter's check and its sleep. Closing again changes nothing.
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Signal::Closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

void Signal::Wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  // The predicate is tested before sleeping, so a wait that starts after the close returns
  // immediately.
  cv_.wait(lk, [&] { return closed_; });
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [&] { return closed_; });
}

void Note::Post() {
  std::lock_guard<std::mutex> lk(mu_);
  pending_ = true;
  cv_.notify_all();
}

bool Note::WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  if (deadline) {
    // The predicate is also tested when the deadline has already passed, so a pending post is
    // still consumed and reported as true.
    if (!cv_.wait_until(lk, *deadline, [&] { return pending_; })) return false;
  } else {
    cv_.wait(lk, [&] { return pending_; });
  }
  // Post wakes all waiters, but the first to get the lock clears the flag and the others go back
  // to sleep: one post serves one waiter.
  pending_ = false;
  return true;
}

// ---- Stream -------------------------------------------------------------------------------------

Stream::Stream(std::string marker) : marker_(std::move(marker)) {}

// Appends up to the cap and drops the rest; the caller holds mu_. The cap counts text not yet
// taken, so a Take makes room again.
void Stream::keep(std::string_view b) {
  if (out_.size() >= StreamCap) return;
  out_.append(b.substr(0, StreamCap - out_.size()));
}

void Stream::Feed(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // New bytes join what the previous call held back, so a marker or mark line split between
    // reads is seen whole.
    pending_.append(bytes);
    size_t start = 0;  // pending_ before start has been classified
    while (true) {
      std::string_view rest = std::string_view(pending_).substr(start);
      size_t i = marker_.empty() ? std::string_view::npos : rest.find(marker_);
      if (i == std::string_view::npos) {
        // Without a full marker, the tail may still be the start of one. The loop finds the
        // longest suffix equal to a marker prefix, at most one byte short of the marker, and holds
        // back just that. For "abc\x1e" followed by seven nonce digits, k ends at 8 and "abc" is
        // kept.
        size_t k = std::min(rest.size(), marker_.empty() ? size_t{0} : marker_.size() - 1);
        while (k > 0 && rest.substr(rest.size() - k) != std::string_view(marker_).substr(0, k)) k--;
        keep(rest.substr(0, rest.size() - k));
        start += rest.size() - k;
        break;
      }
      size_t nl = rest.find('\n', i + marker_.size());
      keep(rest.substr(0, i));
      // The mark line is still incomplete, so it stays pending from its marker on and the next
      // Feed finds that marker again at offset 0.
      if (nl == std::string_view::npos) {
        if (rest.size() - i > StreamCap) {
          // No mark is that long: what follows the marker is output, so memory stays bounded.
          keep(rest.substr(i));
          start += rest.size();
        } else {
          start += i;
        }
        break;
      }
      // The mark stores its JSON and the length of the kept text at that point, which is where
      // Take will cut. With "hi", a 34-byte marker and "1\n", i is 2 and nl is 37, so the JSON has
      // 37 - 2 - 34 = 1 byte and the end is 2.
      marks_.push_back({std::string(rest.substr(i + marker_.size(), nl - i - marker_.size())),
                        static_cast<int64_t>(out_.size())});
      start += nl + 1;
    }
    // Erased once after the loop, because rest is a view into pending_ and would dangle if the
    // buffer changed earlier.
    pending_.erase(0, start);
  }
  note_.Post();
}

void Stream::finish() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // No more bytes can complete a held-back marker or mark line, so it counts as ordinary output.
    keep(pending_);
    pending_.clear();
    eof_ = true;
  }
  note_.Post();
}

void Stream::Pump(int fd, int stop_fd) {
  std::string buf(32768, '\0');
  while (true) {
    // Built anew each round. A negative stop_fd is left out of the poll, which then waits for fd
    // alone.
    struct pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = ::poll(p, stop_fd >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop descriptor is checked before the data, so a stop request ends the loop even while a
    // process keeps writing.
    if (stop_fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) break;
    if (p[0].revents == 0) continue;
    // A hang-up or error on fd also arrives here: read first drains what the pipe still holds and
    // then returns 0 or fails, which ends the loop.
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    Feed(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  finish();
}

std::pair<std::string, bool> Stream::Mark() {
  std::lock_guard<std::mutex> lk(mu_);
  if (marks_.empty()) return {"", false};
  StreamMark m = std::move(marks_.front());
  marks_.erase(marks_.begin());
  // Remembers where this mark stood for the next Take. A second Mark without a Take between them
  // moves the cut to the later mark.
  takeEnd_ = m.end;
  return {std::move(m.json), true};
}

std::string Stream::Take() {
  std::lock_guard<std::mutex> lk(mu_);
  int64_t end = static_cast<int64_t>(out_.size());
  // -1 means no mark has been taken since the last Take, and then the whole text goes.
  if (takeEnd_ >= 0 && takeEnd_ <= end) end = takeEnd_;
  std::string got = out_.substr(0, static_cast<size_t>(end));
  out_.erase(0, static_cast<size_t>(end));
  // Queued marks hold offsets into out_, so they shift with the removed text. With "pqr" and ends
  // 1 and 2, taking "p" moves the second end to 1, and the next Mark and Take give "q".
  for (auto& m : marks_) m.end = std::max<int64_t>(0, m.end - end);
  takeEnd_ = -1;
  return got;
}

std::pair<std::string, int64_t> Stream::Peek(int64_t pos) {
  std::lock_guard<std::mutex> lk(mu_);
  int64_t n = static_cast<int64_t>(out_.size());
  // A poller passes back the length it got last time. If a Take has shortened the text below that
  // position, reading restarts at 0 instead of running past the end.
  if (pos < 0 || pos > n) pos = 0;
  return {out_.substr(static_cast<size_t>(pos)), n};
}

bool Stream::Eof() {
  std::lock_guard<std::mutex> lk(mu_);
  return eof_;
}

// ---- Proc ---------------------------------------------------------------------------------------

base::Result<std::unique_ptr<Proc>> StartProc(const std::string& program, const std::string& nonce,
                                              const std::vector<std::string>& envList,
                                              const std::vector<std::string>& args, Stdin in) {
  const std::string interp = HostPython().first;
  // A program of 65536 bytes still goes into the argument; one byte more sends it through the
  // pipe.
  const bool viaStdin = program.size() > kProgramArgMax;
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  // Closes whichever ends are still open; ends already closed hold -1 and are skipped.
  auto closeAll = [&] {
    for (int* p : {pin, pout, perr}) closeFd(p[0]), closeFd(p[1]);
  };
  // With Stdin::Null and a short program no pipe is made, and pin stays at -1 to select the null
  // device below.
  if ((in == Stdin::Pipe || viaStdin) && !makePipe(pin)) {
    // Saved first, because the closes in closeAll may overwrite errno.
    int e = errno;
    closeAll();
    return base::Errorf("stdin pipe: {}", strerror(e));
  }
  if (!makePipe(pout) || !makePipe(perr)) {
    int e = errno;
    closeAll();
    return base::Errorf("output pipe: {}", strerror(e));
  }
  std::string bin = LookPath(interp);
  if (bin.empty()) {
    closeAll();
    return base::Errorf("cannot start {}: exec: \"{}\": executable file not found in $PATH", interp, interp);
  }
  auto wd = base::MakeTempDir("vexil-py-");
  if (!wd.ok()) {
    closeAll();
    return base::Errorf("cannot start {}: {}", interp, wd.status().message());
  }
  ::chmod(wd->c_str(), 0700);

  // "-I" keeps the user's site directory and PYTHON* variables out, and "-u" turns off output
  // buffering so that marks reach the pumps as they are written. The extra args appear to the
  // program as sys.argv[1] onward.
  std::vector<std::string> argvS = {interp, "-I", "-u", "-c",
                                    viaStdin ? bootstrap(program.size(), in == Stdin::Null) : program};
  argvS.insert(argvS.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argvS, which must not change from here to the spawn: growing it could
  // move the strings. The same holds for envS below.
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = envList;
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The actions run in the order they are added: the pipe ends must reach 0-2 before everything
  // from 3 up is closed. The copies made by dup2 do not carry close-on-exec, so they survive the
  // exec.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pin[0] >= 0)
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawn_file_actions_addchdir_np(&fa, wd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defs;
  sigemptyset(&none);
  sigemptyset(&defs);
  // Ignored signals stay ignored across an exec, so these go back to their defaults, and the empty
  // mask undoes whatever the calling thread had blocked.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defs, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defs);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is what
  // kill(-Pid) in Kill and the destructor relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop the child's ends: an open write end here would keep the pumps from ever
  // seeing the end of output, and an open read end would hide a vanished reader from writeAll.
  closeFd(pin[0]);
  closeFd(pout[1]);
  closeFd(perr[1]);
  // posix_spawn returns the error number itself, so rc and not errno goes to strerror.
  if (rc != 0) {
    closeAll();
    (void)base::RemoveAll(*wd);
    return base::Errorf("cannot start {}: fork/exec {}: {}", interp, bin, strerror(rc));
  }
  // No core dumps: the limit is set on the child before its interpreter has read its program.
  struct rlimit zero = {0, 0};
  (void)::prlimit(pid, RLIMIT_CORE, &zero, nullptr);

  // Both streams look for the same marker, 0x1E, the nonce and a blank, so a mark is recognized on
  // either pipe.
  std::unique_ptr<Proc> p(new Proc(std::string("\x1e") + nonce + " "));
  p->Pid = pid;
  p->Started = std::chrono::system_clock::now();
  p->workdir_ = *wd;
  p->stdin_ = pin[1];
  if (!makePipe(p->stop_)) p->stop_[0] = p->stop_[1] = -1;
  // The pump threads receive plain copies of the descriptors, and each closes its own pipe when
  // its pump ends. The raw pointer stays valid because the destructor joins the threads.
  const int outFd = pout[0], errFd = perr[0], stopFd = p->stop_[0];
  Proc* raw = p.get();
  p->outPump_ = std::thread([raw, outFd, stopFd] {
    raw->Stdout.Pump(outFd, stopFd);
    ::close(outFd);
    raw->outDone_.Close();
  });
  p->errPump_ = std::thread([raw, errFd, stopFd] {
    raw->Stderr.Pump(errFd, stopFd);
    ::close(errFd);
    raw->errDone_.Close();
  });
  // Started after Pid and workdir_ are set, since waiter reads both without a lock.
  p->waiter_ = std::thread([raw] { raw->waiter(); });
  // The pumps already run, so output from the child cannot fill a pipe and stall it while the
  // program is being sent. If sending fails, the Proc is still returned and the outcome shows
  // through Exited.
  if (viaStdin) {
    bool ok = writeAll(p->stdin_, program);
    if (in == Stdin::Null || !ok) p->CloseStdin();
  }
  return p;
}

void Proc::waiter() {
  siginfo_t si;
  memset(&si, 0, sizeof si);
  // Wait without reaping first, so signals sent under mu_ never reach a reused pid.
  while (waitid(P_PID, static_cast<id_t>(Pid), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    // Reaping and setting reaped_ happen under the mutex that Interrupt holds while it checks the
    // flag and sends, so no SIGINT goes out between the two.
    std::lock_guard<std::mutex> lk(mu_);
    pid_t r;
    do {
      r = waitpid(Pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    if (r == Pid && WIFEXITED(status))
      code_ = WEXITSTATUS(status);
    else if (r == Pid && WIFSIGNALED(status))
      code_ = -1;
    else
      code_ = 0;
  }
  // Both pipes end when the last holder exits; a process the program left behind may hold them.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Both waits share one deadline, so together they take at most 2 seconds, not 2 for each pipe.
  for (Signal* d : {&outDone_, &errDone_}) {
    auto left = until - std::chrono::steady_clock::now();
    if (left > std::chrono::nanoseconds::zero()) (void)d->WaitFor(left);
  }
  (void)base::RemoveAll(workdir_);
  // Exited closes after the directory is gone, so whoever it wakes finds no directory. The posts
  // must follow the close: WaitMark could otherwise consume a post while Exited is still open and
  // sleep on with nothing left to wake it.
  Exited->Close();
  Stdout.Notes().Post();
  Stderr.Notes().Post();
}

int Proc::ExitCode() const {
  // Before the reaping this returns the initial 0, which looks like success, so wait for Exited
  // first.
  std::lock_guard<std::mutex> lk(mu_);
  return code_;
}

// A process started with Stdin::Null has no write end once StartProc returns, so writing to it
// fails straight away.
base::Status Proc::WriteStdin(std::string_view data) {
  int fd;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fd = stdin_;
  }
  if (fd < 0) return base::Error("write |1: file already closed");
  if (!writeAll(fd, data)) return base::Error("write |1: broken pipe");
  return base::OkStatus();
}

void Proc::CloseStdin() {
  std::lock_guard<std::mutex> lk(mu_);
  closeFd(stdin_);
}

base::Status Proc::Interrupt() {
  std::lock_guard<std::mutex> lk(mu_);
  // After the reaping the kernel may give the pid to another process, so the flag is tested under
  // the lock before the signal goes out. The signal goes to the leader alone, not to its group.
  if (Pid <= 0 || reaped_) return base::Error("no process");
  if (::kill(Pid, SIGINT) != 0) return base::Errorf("{}", strerror(errno));
  return base::OkStatus();
}

// The negative pid addresses the group, so children of the program that stayed in it die too. A
// process that moved to another group can still hold a pipe, and the wait then ends through the
// waiter's 2-second limit.
void Proc::Kill() {
  CloseStdin();
  if (Pid > 0) ::kill(-Pid, SIGKILL);  // the group outlives a reaped leader only while it has members
  Exited->Wait();
}

std::pair<std::string, std::string> Proc::WaitMark(Stream& st, const base::Context* ctx) {
  std::unique_ptr<base::Context::Registration> reg;
  // The loop below sleeps without a deadline, so the end of ctx has to post the stream's note to
  // wake it.
  if (ctx) reg = ctx->OnDone([&st] { st.Notes().Post(); });
  while (true) {
    auto [m, ok] = st.Mark();
    if (ok) return {m, ""};
    if (Exited->Closed()) {
      // A mark may have arrived between the first check and Exited closing, so the queue is read
      // once more before "exit" is reported. Marks thus come before exit, and exit before timeout.
      auto [m2, ok2] = st.Mark();
      if (ok2) return {m2, ""};
      return {"", "exit"};
    }
    if (ctx && ctx->Done()) return {"", "timeout"};
    // A post is consumed by one waiter, so two concurrent calls on the same stream could take each
    // other's wake-ups.
    st.Notes().WaitUntil(std::nullopt);
  }
}

Proc::~Proc() {
  // Joinable means StartProc got as far as starting the waiter. Kill returns once Exited is
  // closed, after which the waiter has only its two posts left before the join.
  if (waiter_.joinable()) {
    if (!Exited->Closed()) Kill();
    waiter_.join();
  }
  // Pipes still held after the reaping: what the program left in its group goes with it.
  if (Pid > 0 && !(outDone_.Closed() && errDone_.Closed())) ::kill(-Pid, SIGKILL);
  // One byte stops both pumps: neither reads it, so the pipe stays readable for the other.
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  if (outPump_.joinable()) outPump_.join();
  if (errPump_.joinable()) errPump_.join();
  CloseStdin();
  // Closed after the joins, because the pumps poll this descriptor until they end.
  closeFd(stop_[0]);
  closeFd(stop_[1]);
}

// ---- Interpreter, environment, measurements -----------------------------------------------------

std::string Nonce() { return base::HexEncode(base::RandomBytes(16)); }

std::pair<std::string, std::string> HostPython() {
  std::string v = env("VEXIL_PYTHON");
  if (!v.empty()) return {v, "VEXIL_PYTHON"};
  std::string managed = lake::HostPythonPath();
  if (!managed.empty()) return {managed, "managed"};
  return {"python3", "PATH"};
}

std::vector<std::string> CellEnv() {
  std::vector<std::string> e = {"MPLBACKEND=Agg", "PYTHONIOENCODING=utf-8", "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                                "TF_CPP_MIN_LOG_LEVEL=2"};
  for (const char* k : {"PATH", "HOME", "TMPDIR", "TEMP", "TMP", "SYSTEMROOT", "USERPROFILE", "APPDATA",
                        "LOCALAPPDATA", "SSL_CERT_FILE", "CUDA_VISIBLE_DEVICES"}) {
    // Variables that are unset or empty are left out rather than passed on as "NAME=".
    std::string v = env(k);
    if (!v.empty()) e.push_back(std::string(k) + "=" + v);
  }
  auto dirs = NvidiaLibDirs(HostPython().first);
  if (!dirs.empty()) {
    std::string j;
    // Directories are joined with ":" and no leading separator, since the loader reads an empty
    // entry as the current directory.
    for (const auto& d : dirs) j += (j.empty() ? "" : ":") + d;
    e.push_back("LD_LIBRARY_PATH=" + j);
  }
  return e;
}

std::vector<std::string> NvidiaLibDirs(const std::string& interpreter) {
  std::vector<std::string> out;
  // A bare name such as "python3" does not tell which environment it belongs to, so it gets no
  // directories.
  if (interpreter.empty() || interpreter[0] != '/') return out;
  std::string dir = interpreter.substr(0, interpreter.find_last_of('/'));
  size_t slash = dir.find_last_of('/');
  // Drops the file name and then its directory: "/v/bin/python" gives "/v", while "/bin/python3"
  // gives "/".
  std::string root = (slash == std::string::npos || slash == 0) ? "/" : dir.substr(0, slash);
  std::string pattern = base::JoinPath(root, "lib/python*/site-packages/nvidia/*/lib");
  glob_t g;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  // Sorted by whole path here, so the order does not depend on how glob collates.
  std::sort(out.begin(), out.end());
  return out;
}

int64_t RSSOfPid(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.size() <= 5 || line.rfind("VmRSS:", 0) != 0) continue;
    // The line reads like "VmRSS:   1234 kB": a takes the label, b the number, and 1234 kB becomes
    // 1263616 bytes. A process that is gone, or has no such line, gives 0.
    std::istringstream ss(line);
    std::string a, b;
    if (!(ss >> a >> b)) continue;
    char* end = nullptr;
    long long kb = strtoll(b.c_str(), &end, 10);
    if (end == b.c_str() || *end != '\0') return 0;
    return static_cast<int64_t>(kb) * 1024;
  }
  return 0;
}

std::map<int, int64_t> ParseGPUApps(std::string_view csv) {
  std::map<int, int64_t> out;
  auto num = [](const std::string& s, int64_t& v) {
    if (s.empty()) return false;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // At most 18 characters are accepted, which always fits in 64 bits, so stoll cannot throw.
    if (i == s.size() || s.size() > 18) return false;
    for (size_t j = i; j < s.size(); j++)
      if (!isdigit(static_cast<unsigned char>(s[j]))) return false;
    v = std::stoll(s);
    return true;
  };
  size_t pos = 0;
  while (pos <= csv.size()) {
    size_t nl = csv.find('\n', pos);
    std::string_view line = csv.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // After the last line pos moves beyond the size, which ends the loop even when the text has no
    // final newline.
    pos = nl == std::string_view::npos ? csv.size() + 1 : nl + 1;
    size_t c = line.find(',');
    // Exactly one comma is required, so messages and lines with more fields are skipped.
    if (c == std::string_view::npos || line.find(',', c + 1) != std::string_view::npos) continue;
    int64_t p = 0, m = 0;
    if (!num(trim(line.substr(0, c)), p) || !num(trim(line.substr(c + 1)), m)) continue;
    // A process may be listed more than once, and its amounts add up: "123, 512" and "123, 100"
    // give 612.
    out[static_cast<int>(p)] += m;
  }
  return out;
}

std::map<int, int64_t> GPUMemoryByPid() {
  std::string bin = LookPath("nvidia-smi");
  if (bin.empty()) return {};
  int p[2];
  if (!makePipe(p)) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<std::string> argvS = {bin, "--query-compute-apps=pid,used_memory", "--format=csv,noheader,nounits"};
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = CellEnv();
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Stops once more than 1 MiB has been collected, so a runaway tool cannot fill memory.
      if (n <= 0 || out.size() > (1 << 20)) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(p[0]);
  if (rc != 0) return {};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output of a run that was killed or returned non-zero is discarded, even if it parses.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return ParseGPUApps(out);
}

std::string LookPath(const std::string& name) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return "";
  // Returned without a check, so a wrong path comes to light when the spawn fails.
  if (name.find('/') != std::string::npos) return name;
  std::stringstream ss(env("PATH"));
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty entry in the search path means the current directory, by shell convention.
    if (dir.empty()) dir = ".";
    std::string p = base::JoinPath(dir, name);
    if (executable(p)) return p;
  }
  return "";
}

std::optional<std::chrono::nanoseconds> ParseSecondsOrDuration(std::string_view text) {
  std::string s = trim(text);
  if (s.empty()) return std::nullopt;
  // Digits alone mean seconds, so "90" is a minute and a half. A sign takes the text to the
  // duration branch, where "+5" fails for want of a unit.
  if (std::all_of(s.begin(), s.end(), [](char c) { return isdigit(static_cast<unsigned char>(c)); })) {
    if (s.size() > 10) return std::nullopt;
    long long v = std::stoll(s);
    if (v <= 0) return std::nullopt;
    return std::chrono::seconds(v);
  }
  // A duration: an optional sign, then one or more number-unit pairs (ns, us, µs, ms, s, m, h).
  size_t i = 0;
  bool neg = false;
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  long double total = 0;
  while (i < s.size()) {
    size_t st = i;
    while (i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) i++;
    if (st == i) return std::nullopt;
    std::string numS = s.substr(st, i - st);
    // More than one point is refused here because stold would read "1.2.3" as 1.2 and ignore the
    // rest.
    if (numS == "." || std::count(numS.begin(), numS.end(), '.') > 1) return std::nullopt;
    long double v = std::stold(numS);
    // The unit runs up to the next digit or point, so both bytes of a "µ" are collected. In "1h30"
    // the second unit is empty, which matches none of those below and gives none.
    size_t us = i;
    while (i < s.size() && !isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') i++;
    std::string unit = s.substr(us, i - us);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return std::nullopt;
    // Pairs add up in nanoseconds: "1h30m" is 3600e9 + 30 * 60e9 = 5.4e12.
    total += v * mult;
  }
  // The upper bound sits just below the largest 64-bit count, so the cast that follows cannot
  // overflow. A negative duration or one under a nanosecond gives none.
  if (neg || total < 1 || total > 9.2e18L) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace vexil::pyhost
