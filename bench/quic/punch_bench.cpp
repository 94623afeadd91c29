// Punch timing behind two simulated cone routers (the NAT scenario's namespaces, nftables and
// two coturn STUN servers): node B is introduced to A and punches toward it while A punches toward
// B and dials QUIC through the hole. Each run starts both nodes afresh on new ports, so every
// punch opens new router mappings. Prints the median and p95 of 20 runs: from the introduction to
// the first accepted probe, and to an open QUIC stream. Needs root.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "stun/coturn_test.h"
#include "tests/natlab.h"

namespace {
std::string Field(const std::string& line, const std::string& key) {
  auto at = line.find(key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  return line.substr(at, line.find(' ', at) - at);
}
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}
}  // namespace

int main() {
  qftest::NatLab lab(false);
  if (!lab.ok) {
    std::fprintf(stderr, "punch_bench: %s\n", lab.why.c_str());
    return 1;
  }
  vexil::stun::testing::Coturn s1, s2;
  const std::vector<std::string> in = {"ip", "netns", "exec", lab.out};
  if (!s1.Start(qftest::NatLab::kStunHost, in).empty() || !s2.Start(qftest::NatLab::kStunHost, in).empty()) {
    std::fprintf(stderr, "punch_bench: no STUN server\n");
    return 1;
  }
  char tmpl[] = "/tmp/qf-punch-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::vector<double> probe, stream;
  const int runs = 20;
  for (int i = 0; i < runs; ++i) {
    const int pa = 31000 + 10 * i, pb = 32000 + 10 * i;
    auto start = [&](const std::string& ns, const std::string& name, int port) {
      return std::make_unique<qftest::NsProc>(
          ns,
          std::vector<std::string>{QF_NAT_NODE, fmt::format("{}/{}{}", dir, name, i), name, std::to_string(port),
                                   std::to_string(port + 1), s1.Addr(), s2.Addr()},
          std::vector<std::string>{}, fmt::format("{}/{}{}.log", dir, name, i));
    };
    auto a = start(lab.ha, "a", pa);
    auto b = start(lab.hb, "b", pb);
    const std::string infoA = a->Cmd("info"), infoB = b->Cmd("info");
    const std::string pubA = Field(infoA, "announced"), pubB = Field(infoB, "announced");
    const std::string idA = infoA.substr(0, 64), idB = infoB.substr(0, 64);
    a->Cmd("know " + idB);
    b->Cmd("know " + idA);
    b->Send(fmt::format("introduce {} 9 {}", idA, pubA));
    const std::string r = a->Cmd(fmt::format("punchdial 9 {}", pubB));
    (void)b->Line();
    if (Field(r, "probe_ms").empty()) {
      std::fprintf(stderr, "run %d: %s\n", i, r.c_str());
    } else {
      probe.push_back(std::stod(Field(r, "probe_ms")));
      stream.push_back(std::stod(Field(r, "stream_ms")));
    }
    a->Cmd("stop");
    b->Cmd("stop");
  }
  std::system(("rm -rf " + dir).c_str());
  if (probe.empty()) return 1;
  std::printf("punch behind two cone routers, %zu of %d runs succeeded\n", probe.size(), runs);
  std::printf("introduction -> first accepted probe: median %.1f ms, p95 %.1f ms\n", pct(probe, 0.5), pct(probe, 0.95));
  std::printf("introduction -> open QUIC stream:     median %.1f ms, p95 %.1f ms\n", pct(stream, 0.5),
              pct(stream, 0.95));
  return 0;
}
