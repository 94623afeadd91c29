#pragma once
// A stand-in peer's listening side for tests and benchmarks: a loopback port whose every accepted
// connection is served on a thread of its own. Destroying it closes the port and waits for the
// accept loop and every connection's thread, so what serve uses must outlive it (declare it last).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/net.h"

namespace base {

class LoopbackAcceptor {
 public:
  using Serve = std::function<void(std::unique_ptr<Conn>)>;

  explicit LoopbackAcceptor(Serve serve) : serve_(std::move(serve)) {
    ln_ = std::move(ListenTCP("127.0.0.1:0").value());
    accept_ = std::thread([this] {
      while (true) {
        auto c = ln_->Accept();
        if (!c.ok()) return;
        std::lock_guard<std::mutex> g(mu_);
        conns_.emplace_back([this, sock = std::move(c).value()]() mutable { serve_(std::move(sock)); });
      }
    });
  }
  ~LoopbackAcceptor() {
    (void)ln_->Close();
    accept_.join();
    std::vector<std::thread> ts;
    {
      std::lock_guard<std::mutex> g(mu_);
      ts.swap(conns_);
    }
    for (auto& t : ts) t.join();
  }
  LoopbackAcceptor(const LoopbackAcceptor&) = delete;
  LoopbackAcceptor& operator=(const LoopbackAcceptor&) = delete;

  int Port() const { return ln_->Port(); }

 private:
  Serve serve_;
  std::unique_ptr<Listener> ln_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// A TCP socket connected from the IPv4 address source to target:port; -1 when it cannot be made
// (errno says why).
inline int ConnectFrom(const std::string& source, const std::string& target, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP connection to 127.0.0.1:port from the loopback address source (any of 127.0.0.0/8), as a
// peer on another address makes it; none when it cannot be made (errno says why).
inline std::unique_ptr<Conn> DialLoopbackFrom(const std::string& source, int port) {
  const int fd = ConnectFrom(source, "127.0.0.1", port);
  return fd < 0 ? nullptr : ConnFromFd(fd);
}

}  // namespace base
