// Host Python processes: the interpreter to run, the environment every cell gets, a long-lived
// process whose two output pipes carry the cell's output and mark lines, and the measurements the
// console shows of it.
//
// A mark line is 0x1E, the process's 32-digit nonce, one blank, one JSON value on one line and a
// newline. Everything else on either pipe is ordinary output. The nonce is fresh for every process,
// so what a cell prints cannot forge a mark.
//
// Confinement: a process gets exactly the environment it is given, no descriptor but its three
// pipes, a private 0700 working directory removed after it, its own process group (killed whole,
// reaped by pid) and no core dumps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/status.h"

namespace vexil::pyhost {

// The most output kept per stream.
inline constexpr size_t StreamCap = 1'048'576;

// A signal that is closed once and then stays closed (waiters all wake).
class Signal {
 public:
  void Close();
  bool Closed() const;
  void Wait() const;
  // True when closed within d.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// A wake-up with room for one pending post: Post never blocks, a post while one is pending is
// absorbed, and a waiter consumes it.
class Note {
 public:
  void Post();
  // Waits for a post (consuming it) until the deadline; false when the deadline came first.
  bool WaitUntil(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// One output pipe of a process, split into kept text and marks.
class Stream {
 public:
  explicit Stream(std::string marker);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Classifies bytes: marks are queued, everything else is kept (within StreamCap).
  void Feed(std::string_view bytes);
  // Reads fd in 32 KiB blocks until it ends (or stop_fd becomes readable), then keeps what is
  // left pending and sets the end. fd is not closed.
  void Pump(int fd, int stop_fd = -1);
  // The oldest mark's JSON text, removed; (empty, false) when none is queued.
  std::pair<std::string, bool> Mark();
  // The kept output up to the last taken mark (or all of it), removed.
  std::string Take();
  // The kept output from pos on (pos below 0 or beyond the length counts as 0) and the length.
  std::pair<std::string, int64_t> Peek(int64_t pos);
  bool Eof();
  // Posted after every Feed and at the end of Pump.
  Note& Notes() { return note_; }

 private:
  struct StreamMark {
    std::string json;
    int64_t end;
  };
  void keep(std::string_view b);
  void finish();

  std::mutex mu_;
  const std::string marker_;
  std::string out_;
  std::string pending_;
  std::vector<StreamMark> marks_;
  int64_t takeEnd_ = -1;
  bool eof_ = false;
  Note note_;
};

// How a process's standard input is connected.
enum class Stdin { Pipe, Null };

// One running Python process. Made by StartProc; destroying it kills what still runs.
class Proc {
 public:
  ~Proc();
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  int Pid = 0;
  std::chrono::system_clock::time_point Started;
  Stream Stdout;
  Stream Stderr;
  // Closed once the process has been reaped and both pipes have ended, or 2 s after the reaping
  // when something else of its process group still holds a pipe.
  std::shared_ptr<Signal> Exited = std::make_shared<Signal>();
  // The exit status once Exited is closed: the exit code; -1 when a signal ended the process.
  int ExitCode() const;

  // Writes to the process's standard input (an error once it is closed or the reader is gone).
  base::Status WriteStdin(std::string_view data);
  void CloseStdin();
  // Sends SIGINT to the process; "no process" when it never started or is gone.
  base::Status Interrupt();
  // Closes standard input, kills the whole process group and waits until Exited is closed.
  void Kill();
  // The next mark on st (Stdout or Stderr): (text, "") on success, ("", "timeout") when ctx ended
  // first, ("", "exit") when the process ended without another mark. No ctx waits without limit.
  std::pair<std::string, std::string> WaitMark(Stream& st, const base::Context* ctx = nullptr);

 private:
  explicit Proc(const std::string& marker) : Stdout(marker), Stderr(marker) {}
  friend base::Result<std::unique_ptr<Proc>> StartProc(const std::string&, const std::string&,
                                                       const std::vector<std::string>&,
                                                       const std::vector<std::string>&, Stdin);
  void waiter();

  mutable std::mutex mu_;  // guards stdin_, reaped_, code_
  int stdin_ = -1;
  int stop_[2] = {-1, -1};  // written to end the pumps
  bool reaped_ = false;
  int code_ = 0;
  std::string workdir_;
  Signal outDone_, errDone_;  // closed when each pump has finished
  std::thread outPump_, errPump_, waiter_;
};

// Starts the interpreter of HostPython with "-I", "-u", "-c", program and args, with exactly env as
// its environment. A program beyond what one argument may carry is sent through standard input
// ahead of anything else. Errors: "cannot start %s: %v" (interpreter path, cause), pipe failures.
base::Result<std::unique_ptr<Proc>> StartProc(const std::string& program, const std::string& nonce,
                                              const std::vector<std::string>& env,
                                              const std::vector<std::string>& args = {},
                                              Stdin in = Stdin::Pipe);

// The largest program passed as one "-c" argument; longer ones travel through standard input.
inline constexpr size_t kProgramArgMax = 64 * 1024;

// 16 random bytes as 32 lower-case hex digits.
std::string Nonce();

// (path, how): VEXIL_PYTHON when not empty ("VEXIL_PYTHON"); the managed interpreter when
// installed ("managed"); else ("python3", "PATH").
std::pair<std::string, std::string> HostPython();

// The complete environment of a Python child process (NAME=value); nothing else of the node's
// environment reaches it.
std::vector<std::string> CellEnv();

// The sorted NVIDIA library directories of the environment holding the interpreter at path.
std::vector<std::string> NvidiaLibDirs(const std::string& interpreter);

// Resident memory of a process in bytes; 0 when unknown.
int64_t RSSOfPid(int pid);
// Process id to GPU memory in MiB from "nvidia-smi" on the search path; empty when unknown.
std::map<int, int64_t> GPUMemoryByPid();
// The parser of nvidia-smi's "pid,used_memory" CSV lines (without header or units).
std::map<int, int64_t> ParseGPUApps(std::string_view csv);

// Finds name on the search path of the node's environment (a name holding "/" is taken as it
// is); empty when no executable regular file is found.
std::string LookPath(const std::string& name);

// A setting of whole seconds or a duration: a trimmed whole number above 0 is seconds, else a
// duration text such as 90s, 45m or 1h30m above 0; anything else (empty included) is none.
std::optional<std::chrono::nanoseconds> ParseSecondsOrDuration(std::string_view text);

}  // namespace vexil::pyhost
