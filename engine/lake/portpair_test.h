// Two consecutive free loopback ports, for tests that start an embedding sidecar (it serves on one
// port and the decision server on the next).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/net.h"

namespace vexil::lake::testing {

inline int64_t FreePortPair() {
  for (int i = 0; i < 50; ++i) {
    auto l = base::ListenTCP("127.0.0.1:0");
    if (!l.ok()) continue;
    const int p = (*l)->Port();
    auto l2 = base::ListenTCP("127.0.0.1:" + std::to_string(p + 1));
    if (l2.ok() && p < 65534) return p;
  }
  ADD_FAILURE() << "no free port pair";
  return 0;
}

}  // namespace vexil::lake::testing
