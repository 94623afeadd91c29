// Helpers shared by the node's tests and the end-to-end tests of two nodes.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "node/node.h"

namespace vexil::node::testing {

// A temporary directory removed at the end of the test.
class TempDir {
 public:
  TempDir() : path_(*base::MakeTempDir("node-test")) {}
  ~TempDir() { (void)base::RemoveAll(path_); }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Collects the lines a node logs.
class Lines {
 public:
  base::Logger Logger() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Every line so far, one a line (for failure messages).
  std::string Text() { return fmt::format("{}", fmt::join(All(), "\n")); }
  bool Has(const std::string& line) {
    for (const auto& l : All()) {
      if (l == line) return true;
    }
    return false;
  }
  int CountPrefix(const std::string& prefix) {
    int n = 0;
    for (const auto& l : All()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool AnyContains(const std::string& part) {
    for (const auto& l : All()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits (at most a generous while) until a line starts with prefix.
  bool WaitPrefix(const std::string& prefix) {
    return waitUntil([&] { return CountPrefix(prefix) > 0; });
  }
  // Waits (at most a generous while) until a line holds part.
  bool WaitContains(const std::string& part) {
    return waitUntil([&] { return AnyContains(part); });
  }

 private:
  template <typename F>
  static bool waitUntil(F seen) {
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;) {
      if (seen()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Deterministic bytes that do not compress.
inline std::string Bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// A node as the desktop starts it (TCP on any port, no console, channels or loops), converging.
inline Config Desktop(const std::string& dir, const std::string& library, const std::string& name,
                      base::Logger log) {
  Config c;
  c.Dir = dir;
  c.Library = library;
  c.Name = name;
  c.Listen = Auto;
  c.API = Off;
  c.NoChannels = true;
  c.SyncEvery = Off;
  c.Converge = true;
  c.FollowEvery = Off;
  c.Log = std::move(log);
  return c;
}

}  // namespace vexil::node::testing
