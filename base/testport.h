// Ports for tests that must name a port before something listens on it.
#pragma once

#include <unistd.h>

#include <fstream>
#include <random>

#include "base/net.h"

namespace base::testing {

// A TCP port that is free now and lies below the system's range of ephemeral ports. A port that
// a listener on port 0 reports free can be taken by any connection another process opens before
// the caller listens on it; ports below that range are never handed out on their own.
inline int UnusedPort() {
  int low = 32768;
  int high = 60999;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low >> high;
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  if (low > 11000) {
    std::uniform_int_distribution<int> pick(10000, low - 1);
    for (int i = 0; i < 200; ++i) {
      const int p = pick(rng);
      auto ln = ListenTCP("0.0.0.0:" + std::to_string(p));
      if (!ln.ok()) continue;
      (void)(*ln)->Close();
      return p;
    }
  }
  auto ln = ListenTCP("127.0.0.1:0");
  if (!ln.ok()) return 0;
  const int p = (*ln)->Port();
  (void)(*ln)->Close();
  return p;
}

}  // namespace base::testing
