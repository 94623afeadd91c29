// Embeds texts with a static model and prints the SHA-256 of the vectors' bits: the test builds
// this with full optimisation for a newer processor (fused multiply-add available) and compares
// its answer with the sanitizer build's.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/crypto.h"
#include "staticembed/staticembed.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto m = vexil::staticembed::Load(argv[1]);
  if (!m.ok()) {
    std::fprintf(stderr, "%s\n", m.status().message().c_str());
    return 1;
  }
  std::string bits;
  for (int i = 2; i < argc; ++i) {
    for (double x : (*m)->Embed(argv[i])) bits.append(reinterpret_cast<const char*>(&x), sizeof x);
  }
  std::printf("%s\n", base::Sha256Hex(bits).c_str());
  return 0;
}
