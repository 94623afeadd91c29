// Loopback helpers for tests that drive nodes through their consoles: one HTTP/1.1 request, and
// ports for the processes they start.
#pragma once

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/net.h"

namespace qftest {

// n loopback ports free at the moment of asking, all different: every listener stays open until the
// last port is picked, so the kernel cannot hand out one port twice. Empty when none could be bound.
inline std::vector<int> FreePorts(size_t n) {
  std::vector<std::unique_ptr<base::Listener>> held;
  std::vector<int> ports;
  for (size_t i = 0; i < n; ++i) {
    auto l = base::ListenTCP("127.0.0.1:0");
    if (!l.ok()) return {};
    ports.push_back((*l)->Port());
    held.push_back(std::move(*l));
  }
  for (auto& l : held) (void)l->Close();
  return ports;
}

struct Answer {
  int status = 0;  // 0: no answer (the process is gone)
  std::string body;
};

// The connection closes after the answer, which is read whole (until wait passes).
inline Answer httpDo(int port, const std::string& method, const std::string& path, const std::string& body = "",
                     std::chrono::seconds wait = std::chrono::seconds(120)) {
  Answer a;
  auto conn = base::DialTCP(base::JoinHostPort("127.0.0.1", port), std::chrono::seconds(5));
  if (!conn.ok()) return a;
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: {}\r\n", method,
                                path, body.size());
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "\r\n" + body;
  if (!(*conn)->Write(req).ok()) return a;
  (void)(*conn)->SetReadDeadline(base::DeadlineIn(wait));
  std::string got;
  char buf[65536];
  for (;;) {
    auto k = (*conn)->Read(buf, sizeof buf);
    if (!k.ok() || *k == 0) break;
    got.append(buf, *k);
  }
  std::smatch m;
  if (std::regex_search(got, m, std::regex("^HTTP/1\\.1 ([0-9]+)"))) a.status = std::stoi(m[1]);
  size_t sep = got.find("\r\n\r\n");
  if (sep != std::string::npos) a.body = got.substr(sep + 4);
  return a;
}

}  // namespace qftest
