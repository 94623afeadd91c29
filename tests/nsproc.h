// A process started inside a network namespace and driven by line commands on its standard input,
// answering a line each on its standard output; its standard error goes to a log file. Shared by
// the namespace scenarios and the benchmarks.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
    out_ = ::fdopen(outp[0], "r");
  }
  ~NsProc() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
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
  std::string Line() {
    char buf[16384];
    if (std::fgets(buf, sizeof buf, out_) == nullptr) return "<gone>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  pid_t Pid() const { return pid_; }
  // Waits for the process to end by itself (after a command that ends it).
  void Wait() {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace qftest
