// A small internet in network namespaces: an outside segment (a bridge, 10.99.0.0/24, where the
// STUN servers live) and two homes, each a host behind its own address-translating router
// (nftables masquerade). Routers drop new inbound connections on their outside interface, as home
// routers do; a cone router keeps the source port, a symmetric one picks a random port per
// destination. Every name carries the pid (other test processes share the machine), and
// everything is removed on every way out. Shared by the NAT scenarios and the benchmarks. Below it,
// a flat mesh of hosts whose links can be cut.
#pragma once

#include <unistd.h>

#include <string>
#include <vector>

#include "nsproc.h"

namespace qftest {

struct NatLab {
  std::string out, ra, rb, ha, hb;  // namespaces
  std::string br;                   // the outside bridge (inside `out`)
  bool ok = false;
  std::string why;
  // Outside addresses: routers 10.99.0.11 and 10.99.0.12, STUN host 10.99.0.1.
  static constexpr const char* kRouterA = "10.99.0.11";
  static constexpr const char* kRouterB = "10.99.0.12";
  static constexpr const char* kStunHost = "10.99.0.1";

  explicit NatLab(bool symmetric) {
    const std::string pid = std::to_string(::getpid());
    out = "qfno" + pid;
    ra = "qfnra" + pid;
    rb = "qfnrb" + pid;
    ha = "qfnha" + pid;
    hb = "qfnhb" + pid;
    why = MakeFirstNetns(out);
    if (!why.empty()) return;
    std::vector<std::string> cmds;
    for (const std::string& n : {ra, rb, ha, hb}) cmds.push_back("ip netns add " + n);
    for (const std::string& n : {out, ra, rb, ha, hb}) cmds.push_back("ip -n " + n + " link set lo up");
    cmds.push_back("ip -n " + out + " link add br0 type bridge");
    cmds.push_back("ip -n " + out + " addr add " + std::string(kStunHost) + "/24 dev br0");
    cmds.push_back("ip -n " + out + " link set br0 up");
    auto home = [&](const std::string& router, const std::string& host, const std::string& tag,
                    const std::string& wanIP, const std::string& lanNet) {
      const std::string w = "qfw" + tag + pid, wo = "qfx" + tag + pid, l = "qfl" + tag + pid, lh = "qfh" + tag + pid;
      // The router's outside leg into the bridge, then the home leg.
      AddVethSteps(cmds, {router, w, "wan", "", {wanIP + "/24"}}, {out, wo, "", "br0", {}});
      AddVethSteps(cmds, {router, l, "lan", "", {lanNet + ".1/24"}}, {host, lh, "eth0", "", {lanNet + ".2/24"}});
      cmds.push_back("ip -n " + host + " route add default via " + lanNet + ".1");
      cmds.push_back("ip netns exec " + router + " sysctl -w net.ipv4.ip_forward=1");
      const std::string nft = std::string("table ip nat {\\n chain post {\\n type nat hook postrouting priority 100\\n") +
                              " oifname \"wan\" masquerade" + (symmetric ? " random" : "") + "\\n }\\n}\\n" +
                              "table ip filter {\\n chain input {\\n type filter hook input priority 0\\n" +
                              " iifname \"wan\" ct state new drop\\n }\\n}\\n";
      cmds.push_back("printf '" + nft + "' | ip netns exec " + router + " nft -f -");
    };
    home(ra, ha, "a", kRouterA, "192.168.1");
    home(rb, hb, "b", kRouterB, "192.168.2");
    why = SetUpNetwork(cmds);
    ok = why.empty();
  }
  ~NatLab() {
    const std::string pid = std::to_string(::getpid());
    for (const char* t : {"a", "b"}) {
      const std::string tag = t;
      (void)Sh("ip link del qfw" + tag + pid);  // left on the host only when setting up failed half-way
      (void)Sh("ip link del qfl" + tag + pid);
    }
    for (const std::string& n : {hb, ha, rb, ra, out}) (void)Sh("ip netns del " + n);
  }
};

// Hosts on one bridge with no router between them, each in a network namespace of its own (host i
// at 10.97.0.<i+1>/24, the bridge in a namespace of its own), and cuts of the link between two of
// them: every packet between them refused, both ways, until it heals.
struct MeshLab : BridgedHosts {
  explicit MeshLab(int n) : BridgedHosts("qfm", n, "10.97.0.", [](int) { return std::string("eth0"); }) {}
  static std::string Addr(int i) { return "10.97.0." + std::to_string(i + 1); }
  // Refuses every packet between hosts a and b (rules in a's namespace).
  bool Cut(int a, int b) {
    const std::string x = Addr(b);
    const std::string nft = "table inet cut {\\n chain in {\\n type filter hook input priority 0\\n ip saddr " + x +
                            " reject\\n }\\n chain out {\\n type filter hook output priority 0\\n ip daddr " + x +
                            " reject\\n }\\n}\\n";
    return Sh("printf '" + nft + "' | ip netns exec " + hosts[size_t(a)] + " nft -f -") == 0;
  }
  // Lifts every cut of host a.
  bool Heal(int a) { return Sh("ip netns exec " + hosts[size_t(a)] + " nft delete table inet cut") == 0; }
};

}  // namespace qftest
