// Test devices in network namespaces: two namespaces joined by a veth pair (lanA 192.168.77.1 and
// lanB 192.168.77.2), and device processes (the test-only device program, one headless App each)
// driven by line commands. Shared by the scenario tests and the benchmarks.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "nsproc.h"

namespace qftest {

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

// One device process (the test-only device program) obeying line commands, its home and
// configuration in home.
class Device : public NsProc {
 public:
  Device(const std::string& ns, const std::string& home, const std::string& log, const char* bin)
      : NsProc(ns, {bin}, {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"}, log), log_(log) {}
  // Ends the process with its "stop" command; the milliseconds the App took to shut down.
  long Stop() {
    std::string r = Cmd("stop");
    Wait();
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
};

}  // namespace qftest
