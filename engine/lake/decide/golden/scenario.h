// The seeded scenario whose bits must be equal in every build: clustered examples, a logistic and
// a prototype head trained on them, 1,000 decisions, and exp/log over seeded arguments.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "decide/decide.h"
#include "decide/pmath.h"

namespace vexil::decide::golden {

inline double Uniform(uint64_t& s) {
  s = s * 6364136223846793005ULL + 1442695040888963407ULL;
  return static_cast<double>(s >> 11) / 9007199254740992.0;
}

// n examples around K centres in D dimensions, labels "l0".."l{K-1}".
inline std::vector<Example> Clusters(size_t n, size_t K, size_t D, double spread, uint64_t seed) {
  uint64_t s = seed;
  std::vector<std::vector<double>> centres(K, std::vector<double>(D));
  for (auto& c : centres) {
    for (auto& x : c) x = Uniform(s) * 2 - 1;
  }
  std::vector<Example> out;
  for (size_t i = 0; i < n; ++i) {
    const size_t k = i % K;
    Example e;
    e.ID = "ex" + std::to_string(i);
    e.Label = "l" + std::to_string(k);
    for (size_t d = 0; d < D; ++d) {
      const double noise = (Uniform(s) * 2 - 1) * spread;
      e.Vector.push_back(centres[k][d] + noise);
    }
    out.push_back(std::move(e));
  }
  return out;
}

inline std::vector<std::string> Labels(size_t K) {
  std::vector<std::string> l;
  for (size_t k = 0; k < K; ++k) l.push_back("l" + std::to_string(k));
  return l;
}

// The scenario's bytes: head files, decision bits, exp and log bits. workers picks the gradient
// threads (the bytes must not depend on it).
inline std::string ScenarioBytes(int workers) {
  std::string out;
  auto ex = Clusters(900, 3, 16, 0.9, 42);
  Options o;
  o.Steps = 60;
  o.Workers = workers;
  auto h = Train("golden", "choice", "potion-32m", Labels(3), ex, o);
  if (!h.ok()) return "train: " + h.status().message();
  out += *h->Marshal();
  o.Kind = "prototype";
  auto p = Train("golden", "choice", "potion-32m", Labels(3), ex, o);
  out += *p->Marshal();
  auto probe = Clusters(1000, 3, 16, 1.5, 7);
  for (const auto& e : probe) {
    out += h->Decide(e.Vector)->Bits();
    out += p->Decide(e.Vector)->Bits();
  }
  uint64_t s = 99;
  for (int i = 0; i < 20000; ++i) {
    const double x = (Uniform(s) * 2 - 1) * 800;
    double r[2] = {pexp(x), plog(std::fabs(x))};
    out.append(reinterpret_cast<const char*>(r), sizeof r);
  }
  return out;
}

}  // namespace vexil::decide::golden
