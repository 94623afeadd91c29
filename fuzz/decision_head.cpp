// Decision head files: library files any member writes, read by every node that decides. What
// reads is usable (it decides over a vector of its dimensions) and is written back to the same
// head.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "decide/decide.h"

using namespace vexil::decide;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  auto h = ParseHead(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!h.ok()) return 0;
  std::vector<double> v(static_cast<size_t>(h->Dims));
  for (size_t i = 0; i < v.size(); i++) v[i] = (static_cast<double>(i % 7) - 3) / 4;
  if (auto d = h->Decide(v); d.ok()) {
    if (d->Index < 0 || d->Index >= static_cast<int64_t>(h->Labels.size()) || d->Probs.size() != h->Labels.size()) {
      std::fprintf(stderr, "a decision outside the head's answers: %lld of %zu\n", static_cast<long long>(d->Index),
                   h->Labels.size());
      std::abort();
    }
    (void)d->Bits();
    (void)h->Expected(d->Probs);
  }
  auto m = h->Marshal();
  if (!m.ok()) return 0;
  auto back = ParseHead(*m);
  if (!back.ok()) {
    std::fprintf(stderr, "a head written back does not read: %s\n%s\n", back.status().message().c_str(), m->c_str());
    std::abort();
  }
  auto again = back->Marshal();
  if (!again.ok() || *again != *m) {
    std::fprintf(stderr, "a head written back reads as another:\n%s\n", m->c_str());
    std::abort();
  }
  return 0;
}
