// Test helper: a real STUN server (Debian's coturn) on a free loopback port, started as its own
// process, waited for until it answers, and killed by its pid when the helper goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "stun/stun.h"

extern char** environ;

namespace vexil::stun::testing {

class Coturn {
 public:
  // Starts turnserver on ip and a free port (listen_ip: the address it binds, default ip). Empty
  // error text on success.
  std::string Start(const std::string& ip = "127.0.0.1", const std::vector<std::string>& prefix = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      int port = 0;
      {
        auto s = UDPSocket::Listen(0);
        if (!s.ok()) return s.status().message();
        port = (*s)->Port();
      }
      if (!spawn(ip, port, prefix)) return "cannot start turnserver (is coturn installed?)";
      if (waitReady(ip, port, prefix.empty())) {
        addr_ = fmt::format("{}:{}", ip, port);
        return "";
      }
      Stop();
    }
    return "turnserver did not answer";
  }
  const std::string& Addr() const { return addr_; }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  ~Coturn() { Stop(); }

 private:
  bool spawn(const std::string& ip, int port, const std::vector<std::string>& prefix) {
    std::vector<std::string> args = prefix;
    std::vector<std::string> own = {"turnserver", "-n", "--stun-only", "-L", ip, "-p", std::to_string(port),
                                    "--no-cli", "--no-tls", "--no-dtls", "--log-file", "stdout",
                                    "--pidfile", fmt::format("/tmp/qf-turn-{}-{}.pid", ::getpid(), port)};
    args.insert(args.end(), own.begin(), own.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    pid_ = pid;
    return true;
  }
  bool waitReady(const std::string& ip, int port, bool can_probe) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (!can_probe) {  // inside another namespace: give it a moment
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        return true;
      }
      auto s = UDPSocket::Listen(0);
      if (s.ok() && Query(**s, fmt::format("{}:{}", ip, port), std::chrono::milliseconds(200)).ok()) return true;
    }
    return false;
  }
  pid_t pid_ = -1;
  std::string addr_;
};

}  // namespace vexil::stun::testing
