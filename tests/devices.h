// Test devices in network namespaces: device i in a namespace of its own, its interface lanA,
// lanB, … at 192.168.77.<i+1>, all on one bridge; and device processes (the test-only device
// program, one headless App each) driven by line commands. Shared by the scenario tests and the
// benchmarks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "nsproc.h"

namespace qftest {

// The devices' namespaces and the bridge between them, removed on every way out.
struct Lan : BridgedHosts {
  std::string a, b;  // the first two devices' namespaces (hosts[0] and hosts[1])
  explicit Lan(int devices = 2) : BridgedHosts("qfd", devices, "192.168.77.", Iface) {
    a = hosts.size() > 0 ? hosts[0] : "";
    b = hosts.size() > 1 ? hosts[1] : "";
  }
  // Device i's address and interface.
  static std::string Addr(int i) { return "192.168.77." + std::to_string(i + 1); }
  static std::string Iface(int i) { return "lan" + std::string(1, char('A' + i)); }
  // Takes device i off the segment, or puts it back.
  bool SetLink(int i, bool up) const {
    return Sh("ip -n " + hosts[size_t(i)] + " link set " + Iface(i) + (up ? " up" : " down")) == 0;
  }
};

inline bool Has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The id of the row titled title in a device's "rows" answer.
inline std::string RowID(const std::string& rows, const std::string& title) {
  std::regex re("(?:^rows |\\|)" + title + "=[^@|]*@([0-9a-f]+)");
  std::smatch m;
  return std::regex_search(rows, m, re) ? m[1].str() : "";
}

// One device process (the test-only device program) obeying line commands, its home and
// configuration in home.
class Device : public NsProc {
 public:
  Device(const std::string& ns, const std::string& home, const std::string& log, const char* bin)
      : NsProc(ns, {bin}, {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"}, log), log_(log) {}
  // The bound a stop is held to. A stop gives the engine node 10 seconds and waits for the pass
  // under way, which it cancels, never sitting out that pass's network waits (a dial nobody answers
  // waits about two minutes): the node's 10 seconds and as much again for a busy machine.
  static constexpr long kStopMs = 20000;
  // Ends the process with its "stop" command; the milliseconds the App took to shut down (-1 when
  // it did not say).
  long Stop() {
    std::string r = Cmd("stop");
    Wait();
    return r.rfind("stopped ", 0) == 0 ? std::stol(r.substr(8)) : -1;
  }
  // Stops the device and checks the stop kept its promise: the App said how long it took, that was
  // within kStopMs, and no loop of the engine node outlasted the node's own wait for it (the node
  // logs "did not finish" when one does).
  ::testing::AssertionResult StopInTime() {
    const long ms = Stop();
    if (ms < 0) return ::testing::AssertionFailure() << "the device did not say it stopped\n" << Log();
    if (ms >= kStopMs) {
      return ::testing::AssertionFailure() << "the stop took " << ms << " ms (bound " << kStopMs << " ms)\n" << Log();
    }
    if (Has(Log(), "did not finish")) {
      return ::testing::AssertionFailure() << "a loop of the node outlasted its stop\n" << Log();
    }
    return ::testing::AssertionSuccess() << "stopped in " << ms << " ms";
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

// Pairs joiner with host: host (its vault unlocked) makes a link for its address hostAddr, and
// joiner (at its first screen over a data folder without a vault) joins by it and unlocks with pw.
// The link is kept in *link when asked for.
inline ::testing::AssertionResult Join(Device& host, const std::string& hostAddr, Device& joiner,
                                       const std::string& pw, std::string* link = nullptr) {
  std::string l = host.Cmd("invite " + hostAddr);
  if (l.rfind("link vexil://" + hostAddr + ":27930/", 0) != 0) {
    return ::testing::AssertionFailure() << "no link from the host: " << l;
  }
  l = l.substr(5);
  std::string r = joiner.Cmd("join " + l);
  if (!Has(r, "screen=5 ")) return ::testing::AssertionFailure() << "the join: " << r << "\n" << joiner.Log();
  r = joiner.Cmd("unlock " + pw);
  if (!Has(r, "screen=6 ")) return ::testing::AssertionFailure() << "the unlock: " << r << "\n" << joiner.Log();
  if (link != nullptr) *link = l;
  return ::testing::AssertionSuccess();
}

// Device i (d, unlocked) changes the login id while off the segment (change: the device program's
// "edit" fields, e.g. "pass=new"), holds its copy of the login away ("hide"), and is back on: the
// others learn of the new version, and its bytes cannot come until d's "unhide".
inline ::testing::AssertionResult ChangeApartAndHold(const Lan& lan, int i, Device& d, const std::string& id,
                                                     const std::string& change) {
  if (!lan.SetLink(i, false)) return ::testing::AssertionFailure() << "the link did not go down";
  std::string r = d.Cmd("edit " + id + " " + change);
  if (!Has(r, "flash=Saved.")) return ::testing::AssertionFailure() << "the edit: " << r;
  r = d.Cmd("hide " + id);
  if (r != "hide 1") return ::testing::AssertionFailure() << "the hide: " << r;
  if (!lan.SetLink(i, true)) return ::testing::AssertionFailure() << "the link did not come up";
  return ::testing::AssertionSuccess();
}

// The devices' lan and a temporary folder holding each device's home (root/a, root/b, …) and log,
// the folder removed on every way out. The devices started here are to end before it does.
struct DeviceHomes {
  std::unique_ptr<Lan> lan;
  std::string root;
  bool ok = false;
  std::string why;

  explicit DeviceHomes(int devices = 2, const std::string& prefix = "qf-devices")
      : lan(std::make_unique<Lan>(devices)), ok(lan->ok), why(lan->why) {
    if (!ok) return;
    auto made = base::MakeTempDir(prefix);
    ok = made.ok();
    if (!ok) {
      why = "no temporary folder: " + made.status().message();
      return;
    }
    root = *made;
  }
  ~DeviceHomes() {
    if (!root.empty()) (void)base::RemoveAll(root);
  }
  DeviceHomes(const DeviceHomes&) = delete;
  DeviceHomes& operator=(const DeviceHomes&) = delete;

  // The home named name ("a", "b", …), made (0700) on first use; empty when it cannot be.
  std::string Home(const std::string& name) const {
    const std::string h = root + "/" + name;
    return base::MakeDirs(h, 0700).ok() ? h : "";
  }
  // The program's data folder in that home.
  std::string Data(const std::string& name) const { return root + "/" + name + "/.config/QuillFort"; }
  // A device process in host i's namespace with the home named name, logging to root/<log>.log
  // (log: the home's name unless given; a restart takes a log of its own).
  std::unique_ptr<Device> Start(int host, const std::string& name, const std::string& log = "") const {
    return std::make_unique<Device>(lan->hosts[size_t(host)], Home(name), root + "/" + (log.empty() ? name : log) + ".log",
                                    QF_DEVICE_BIN);
  }
};

}  // namespace qftest
