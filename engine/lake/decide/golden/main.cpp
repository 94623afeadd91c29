// Prints the SHA-256 of the seeded head scenario; the test builds this with full optimisation for
// a newer processor and compares its answer with the sanitizer build's.
#include <cstdio>
#include <cstdlib>

#include "decide/golden/scenario.h"

int main(int argc, char** argv) {
  const int workers = argc > 1 ? std::atoi(argv[1]) : 1;
  std::printf("%s\n", base::Sha256Hex(vexil::decide::golden::ScenarioBytes(workers)).c_str());
  return 0;
}
