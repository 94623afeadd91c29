// Test devices in network namespaces: two namespaces joined by a veth pair (lanA 192.168.77.1 and
// lanB 192.168.77.2), and device processes (the test-only device program, one headless App each)
// driven by line commands. Shared by the scenario tests and the benchmarks.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"

namespace qftest {

inline int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Two namespaces and the veth pair between them, removed on every way out. Names carry the pid:
// other test processes run on this machine at the same time.
struct Lan {
  std::string a, b;
  bool ok = false;
  std::string why;
  Lan() {
    const std::string pid = std::to_string(::getpid());
    a = "qfa" + pid;
    b = "qfb" + pid;
    const std::string va = "qva" + pid, vb = "qvb" + pid;
    if (::geteuid() != 0) {
      why = "network namespaces need root";
      return;
    }
    if (Sh("ip netns add " + a) != 0 || Sh("ip netns add " + b) != 0) {
      why = "ip netns add failed: this machine cannot make network namespaces";
      return;
    }
    const std::vector<std::string> cmds = {
        "ip link add " + va + " type veth peer name " + vb,
        "ip link set " + va + " netns " + a,
        "ip link set " + vb + " netns " + b,
        "ip -n " + a + " link set " + va + " name lanA",
        "ip -n " + b + " link set " + vb + " name lanB",
        "ip -n " + a + " addr add 192.168.77.1/24 dev lanA",
        "ip -n " + b + " addr add 192.168.77.2/24 dev lanB",
        "ip -n " + a + " link set lo up",
        "ip -n " + b + " link set lo up",
        "ip -n " + a + " link set lanA up",
        "ip -n " + b + " link set lanB up",
    };
    for (const auto& c : cmds) {
      if (Sh(c) != 0) {
        why = "could not set up the test network: " + c;
        return;
      }
    }
    ok = true;
  }
  ~Lan() {
    const std::string pid = std::to_string(::getpid());
    (void)Sh("ip link del qva" + pid);  // left on the host only when setting up failed half-way
    (void)Sh("ip netns del " + a);
    (void)Sh("ip netns del " + b);
  }
};

// One device process obeying line commands.
class Device {
 public:
  Device(const std::string& ns, const std::string& home, const std::string& log, const char* bin)
      : log_(log) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 2);
      ::close(in[1]);
      ::close(out[0]);
      std::string h = "HOME=" + home, x = "XDG_CONFIG_HOME=" + home + "/.config";
      ::execlp("ip", "ip", "netns", "exec", ns.c_str(), "env", h.c_str(), x.c_str(), bin, nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = ::fdopen(in[1], "w");
    out_ = ::fdopen(out[0], "r");
  }
  ~Device() {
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
    char buf[8192];
    if (std::fgets(buf, sizeof buf, out_) == nullptr) return "<gone>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Ends the process with its "stop" command; the milliseconds the App took to shut down.
  long Stop() {
    std::string r = Cmd("stop");
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return r.rfind("stopped ", 0) == 0 ? std::stol(r.substr(8)) : -1;
  }
  std::string Log() const { return base::ReadFile(log_).value_or(""); }
  // Repeats a command until its answer satisfies pred or the time is up; the last answer.
  std::string Until(const std::string& cmd, const std::function<bool(const std::string&)>& pred,
                    std::chrono::seconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    std::string r;
    for (;;) {
      r = Cmd("drain 1");
      r = Cmd(cmd);
      if (pred(r) || std::chrono::steady_clock::now() > until) return r;
    }
  }

 private:
  std::string log_;
  pid_t pid_ = -1;

 public:
  pid_t Pid() const { return pid_; }

 private:
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace qftest
