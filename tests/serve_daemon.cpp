// Test stand-in for the pipeline serving daemon: what the console relies on is its state file.
// Every second it reads the stored pipelines from the console (GET /api/pipelines) and rewrites
// "serve-state.json" beside the library (a temporary name, then a rename) with its pid, slots, the
// time and one entry per pipeline, "running" or "paused"; on SIGTERM it writes "stopped": true and
// ends. It runs nothing.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net.h"

namespace {

std::atomic<bool> stop{false};
void onTerm(int) { stop = true; }

std::string get(int port, const std::string& path) {
  using namespace std::chrono_literals;
  auto conn = base::DialTCP(base::JoinHostPort("127.0.0.1", port), 2s);
  if (!conn.ok()) return "";
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", path);
  if (!(*conn)->Write(req).ok()) return "";
  (void)(*conn)->SetReadDeadline(base::DeadlineIn(5s));
  std::string got;
  char buf[65536];
  for (;;) {
    auto k = (*conn)->Read(buf, sizeof buf);
    if (!k.ok() || *k == 0) break;
    got.append(buf, *k);
  }
  size_t sep = got.find("\r\n\r\n");
  return sep == std::string::npos ? "" : got.substr(sep + 4);
}

void write(const std::string& dir, const base::Json& pipes, bool stopped) {
  base::Json s = base::Json::object();
  s["pid"] = static_cast<int>(::getpid());
  s["slots"] = 4;
  s["free"] = 4 - static_cast<int>(pipes.size());
  s["ts"] = base::NowUnixMillis();
  s["pipelines"] = pipes;
  if (stopped) s["stopped"] = true;
  const std::string tmp = dir + "/serve-state.json.tmp";
  if (base::WriteFile(tmp, s.dump()).ok()) std::rename(tmp.c_str(), (dir + "/serve-state.json").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: serve_daemon CONSOLE_PORT LIBRARY_DIR\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string dir = argv[2];
  ::signal(SIGTERM, onTerm);
  base::Json pipes = base::Json::array();
  while (!stop) {
    auto rows = base::ParseJson(get(port, "/api/pipelines"));
    if (rows.ok() && rows->is_array()) {
      pipes = base::Json::array();
      for (const auto& r : *rows) {
        if (!r.is_object()) continue;
        pipes.push_back({{"name", base::JsonText(r, "name")},
                         {"status", base::JsonText(r, "state") == "paused" ? "paused" : "running"}});
      }
    }
    write(dir, pipes, false);
    for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  write(dir, pipes, true);
  return 0;
}
