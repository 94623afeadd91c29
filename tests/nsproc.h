// A process started inside a network namespace and driven by line commands on its standard input,
// answering a line each on its standard output; its standard error goes to a log file. Shared by
// the namespace scenarios and the benchmarks.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qftest {

// Runs a shell command quietly; its exit status.
inline int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A process started inside a namespace (ip netns exec replaces itself with the program, so the pid
// is the program's), driven by line commands; killed by its pid when the object goes.
class NsProc {
 public:
  NsProc(const std::string& ns, const std::vector<std::string>& argv, const std::vector<std::string>& env,
         const std::string& log) {
    int in[2], outp[2];
    if (::pipe(in) != 0 || ::pipe(outp) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(outp[1], 1);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 2);
      std::vector<std::string> args = {"ip", "netns", "exec", ns, "env"};
      args.insert(args.end(), env.begin(), env.end());
      args.insert(args.end(), argv.begin(), argv.end());
      std::vector<char*> a;
      for (auto& s : args) a.push_back(s.data());
      a.push_back(nullptr);
      ::execvp("ip", a.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(outp[1]);
    in_ = ::fdopen(in[1], "w");
    out_ = outp[0];
  }
  ~NsProc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_) std::fclose(in_);
    if (out_ >= 0) ::close(out_);
  }
  std::string Cmd(const std::string& line) {
    std::fprintf(in_, "%s\n", line.c_str());
    std::fflush(in_);
    return Line();
  }
  // Sends a command without waiting for its answer; Line() reads it later.
  void Send(const std::string& line) {
    std::fprintf(in_, "%s\n", line.c_str());
    std::fflush(in_);
  }
  // The next answer line; "<gone>" once the process closed its output, "<timeout>" when no line
  // came within LineTimeout (a hung command fails its test instead of hanging it).
  std::string Line() {
    const auto until = std::chrono::steady_clock::now() + LineTimeout;
    for (;;) {
      const size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string s = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return s;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        DumpStacks();
        return "<timeout>";
      }
      struct pollfd p = {out_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char buf[16384];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "<gone>";
      pending_.append(buf, static_cast<size_t>(n));
    }
  }
  // Writes every thread's stack of the process to standard error (when gdb is at hand), so a hung
  // command shows where it waits.
  void DumpStacks() const {
    if (pid_ <= 0 || Sh("command -v gdb") != 0) return;
    std::fprintf(stderr, "---- threads of process %d\n", static_cast<int>(pid_));
    std::fflush(stderr);
    (void)std::system(("gdb -p " + std::to_string(pid_) + " -batch -ex 'thread apply all bt' 1>&2 2>/dev/null").c_str());
  }
  // How long Line waits: longer than any command of the scenarios takes.
  std::chrono::seconds LineTimeout{240};
  pid_t Pid() const { return pid_; }
  // Waits for the process to end by itself (after a command that ends it).
  void Wait() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  int out_ = -1;
  std::string pending_;
};

}  // namespace qftest
