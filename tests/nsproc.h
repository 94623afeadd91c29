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
#include <functional>
#include <string>
#include <vector>

namespace qftest {

// Runs a shell command quietly; its exit status.
inline int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Makes the first network namespace of a test network: "" once made, otherwise why none can be
// made here (a test skips, saying so).
inline std::string MakeFirstNetns(const std::string& ns) {
  if (::geteuid() != 0) return "network namespaces need root";
  if (Sh("ip netns add " + ns) != 0) return "ip netns add failed: this machine cannot make network namespaces";
  return "";
}

// Runs the commands that set up a test network, in order, up to the first that fails: "" when all
// succeeded, otherwise which one failed.
inline std::string SetUpNetwork(const std::vector<std::string>& cmds) {
  for (const auto& c : cmds) {
    if (Sh(c) != 0) return "could not set up the test network: " + c;
  }
  return "";
}

// One end of a veth pair: the namespace it goes into, its name when made (unique on the host), the
// name it takes there (empty: it keeps it), the bridge it joins there (empty: none) and its
// addresses (CIDR).
struct VethEnd {
  std::string ns, dev, rename, master;
  std::vector<std::string> addrs;
};

// Adds to cmds the steps that join two namespaces by a veth pair: make the pair, move each end
// into its namespace, name it, put it on its bridge, address it and bring it up.
inline void AddVethSteps(std::vector<std::string>& cmds, const VethEnd& x, const VethEnd& y) {
  cmds.push_back("ip link add " + x.dev + " type veth peer name " + y.dev);
  for (const VethEnd* e : {&x, &y}) cmds.push_back("ip link set " + e->dev + " netns " + e->ns);
  for (const VethEnd* e : {&x, &y}) {
    const std::string in = "ip -n " + e->ns + " ";
    const std::string dev = e->rename.empty() ? e->dev : e->rename;
    if (!e->rename.empty()) cmds.push_back(in + "link set " + e->dev + " name " + e->rename);
    if (!e->master.empty()) cmds.push_back(in + "link set " + dev + " master " + e->master);
    for (const std::string& a : e->addrs) cmds.push_back(in + "addr add " + a + " dev " + dev);
    cmds.push_back(in + "link set " + dev + " up");
  }
}

// Hosts on one bridge with no router between them, each in a network namespace of its own (host i
// at subnet + (i+1), /24, on interface iface(i)), the bridge in a namespace of its own; removed on
// every way out. Names begin with prefix and carry the pid (other test processes share the
// machine).
struct BridgedHosts {
  std::vector<std::string> hosts;  // namespaces
  std::string bridge;              // the bridge's namespace
  bool ok = false;
  std::string why;

  BridgedHosts(const std::string& prefix, int n, const std::string& subnet,
               const std::function<std::string(int)>& iface)
      : prefix_(prefix) {
    const std::string pid = std::to_string(::getpid());
    bridge = prefix + "b" + pid;
    for (int i = 0; i < n; i++) hosts.push_back(prefix + std::to_string(i) + "n" + pid);
    why = MakeFirstNetns(bridge);
    if (!why.empty()) return;
    std::vector<std::string> cmds = {"ip -n " + bridge + " link add br0 type bridge", "ip -n " + bridge + " link set br0 up"};
    for (int i = 0; i < n; i++) {
      const std::string h = hosts[size_t(i)], v = prefix + "v" + std::to_string(i) + "n" + pid,
                        p = prefix + "p" + std::to_string(i) + "n" + pid, dev = iface(i);
      cmds.push_back("ip netns add " + h);
      cmds.push_back("ip -n " + h + " link set lo up");
      AddVethSteps(cmds, {h, v, dev, "", {subnet + std::to_string(i + 1) + "/24"}}, {bridge, p, "", "br0", {}});
    }
    why = SetUpNetwork(cmds);
    ok = why.empty();
  }
  ~BridgedHosts() {
    const std::string pid = std::to_string(::getpid());
    // A veth end is left on the host only when setting up failed half-way.
    for (size_t i = 0; i < hosts.size(); i++) (void)Sh("ip link del " + prefix_ + "v" + std::to_string(i) + "n" + pid);
    for (const std::string& h : hosts) (void)Sh("ip netns del " + h);
    (void)Sh("ip netns del " + bridge);
  }
  BridgedHosts(const BridgedHosts&) = delete;
  BridgedHosts& operator=(const BridgedHosts&) = delete;

 private:
  std::string prefix_;
};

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
