// Frames and CPU time of the real window while nobody touches it, on one screen:
//
//   kit_idle --state welcome|locked|list|busy [--seconds N] [--settle S]
//
// welcome: a new data directory; locked: a vault made and locked; list: a vault made, unlocked,
// showing its (empty) list; busy: the welcome screen while a job runs (the busy row's spinner).
// Once the screen is reached and has settled for S seconds (3 by default), it counts the frames
// drawn, the finished sync passes and the process's CPU time (user + system, every thread, from
// /proc/self/stat) over N seconds (60 by default), prints them as one JSON line and closes. Run it
// on a display (idle.py runs every state under Xvfb).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app.h"
#include "frame.h"
#include "kit/window.h"

using namespace quillfort;

namespace {

// Seconds of CPU time the process used so far (all threads).
double cpuSeconds() {
  std::ifstream in("/proc/self/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream f(s.substr(p + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && f >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// A loopback port nobody listens on now, so runs side by side do not share the sync port.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  std::string state = "welcome";
  double seconds = 60, settle = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--state") state = argv[i + 1];
    else if (a == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (a == "--settle") settle = std::atof(argv[i + 1]);
  }
  if (state != "welcome" && state != "locked" && state != "list" && state != "busy") {
    std::fprintf(stderr, "usage: kit_idle --state welcome|locked|list|busy [--seconds N] [--settle S]\n");
    return 2;
  }
  char tmpl[] = "/tmp/qf-idle-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string home = tmpl;

  int rc = 0;
  {
    kit::Window win;
    std::string err;
    if (!win.open({"QuillFort", 440, 780, 340, 520}, &err)) {
      std::fprintf(stderr, "kit_idle: %s\n", err.c_str());
      std::filesystem::remove_all(home);
      return 1;
    }
    Seams seams;
    seams.invalidate = [] { kit::Window::post(); };
    seams.vaultOpts.kdf_time = 1;
    seams.vaultOpts.kdf_memory_kib = 8 * 1024;
    seams.vaultOpts.kdf_threads = 1;
    seams.syncPort = freePort();
    App app(std::move(seams), home);
    win.attach(app.kit);
    Frame frame(app, win);

    std::atomic<long> frames{0};
    std::atomic<int> shown{int(app.scr)};
    std::atomic<bool> stop{false};
    bool started = false, ready = false;
    std::thread meter;
    frame.afterFrame = [&] {
      frames.fetch_add(1);
      shown.store(int(app.scr));
      if (ready) return;
      if (app.scr == scrWelcome && !started) {
        started = true;
        if (state == "busy") {
          app.run("Working\xE2\x80\xA6", [&stop] {
            while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return base::OkStatus();
          }, nullptr);
        } else if (state != "welcome") {
          app.deviceName.setText("bench");
          app.masterNew.setText("correct horse battery");
          app.masterRe.setText("correct horse battery");
          app.createVault();
        }
        kit::Window::post();
      }
      bool there = (state == "welcome" && app.scr == scrWelcome) ||
                   (state == "busy" && started && !app.busy.empty()) ||
                   ((state == "locked" || state == "list") && app.scr == scrList && app.busy.empty());
      if (!there) return;
      if (state == "locked") {
        app.lock();
        kit::Window::post();  // the unlock screen is drawn by the next frame
      }
      ready = true;
      node::Node* nd = app.node.get();
      meter = std::thread([&, nd] {
        auto sleep = [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
        sleep(settle);
        long f0 = frames.load();
        double c0 = cpuSeconds();
        int p0 = nd ? nd->Passes() : 0;
        sleep(seconds);
        long f1 = frames.load();
        double c1 = cpuSeconds();
        int p1 = nd ? nd->Passes() : 0;
        nlohmann::json out = {{"state", state},     {"seconds", seconds}, {"frames", f1 - f0},
                              {"cpu", c1 - c0},     {"passes", p1 - p0},  {"screen", shown.load()}};
        std::printf("%s\n", out.dump().c_str());
        std::fflush(stdout);
        stop.store(true);
        win.requestClose();
      });
    };
    if (base::Status st = frame.loop(); !st.ok()) rc = 1;
    stop.store(true);
    if (meter.joinable()) meter.join();
    app.shutdown();
  }
  std::filesystem::remove_all(home);
  return rc;
}
