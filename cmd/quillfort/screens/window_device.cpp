// A test-only device with the window: the application over a given data directory, writing the
// kit's layout record and the application's state after every frame. Its other inputs come through
// a control file, one command a line, read a few times a second and removed once read:
//
//   code <text>     a pairing code, handed to the app where the camera's scanner will hand one
//   skip <seconds>  the frame's timers (idle lock, clipboard clear) run that much later, so a test
//                   sees a 30-second clear without waiting 30 seconds
//   slow <ms>       each frame takes at least that long from now on (0: as long as it takes), as on
//                   a loaded machine, where input arrives while a frame is drawn
//
//   quillfort_window_device --home DIR --record FILE [--control FILE] [--bare]
//
// --bare makes a library without a vault in DIR first, as a device that paired but has not received
// the vault yet holds. --timing writes to standard error, in milliseconds from the start of main,
// when the window was open, the fonts built and the first frame drawn (the launch benchmark).
//
// The state file is FILE.state: {"screen", "busy", "err", "flash", "link", "frames", "unlockLen"}
// (the length of what the unlock field holds, to tell that a refused password stays there),
// "oldPwLen", "newPwLen" and "newPwReLen" (the lengths of the change-password fields), "joinLink"
// (what the pairing screen's link field holds: a paste reads the clipboard from the
// window that copied it, which may answer too late), the window's size in pixels and its pixels per
// dp ("w", "h", "scale"), and of the entry form "title", "url", "passLen" and "behind" (the vault
// holds a newer version of the login than the form opened). It holds pairing links, so only its
// owner may read it (mode 0600).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app.h"
#include "base/files.h"
#include "base/log.h"
#include "frame.h"
#include "kit/window.h"

namespace {

// The boot-time clock moved on by what the control file skipped.
class SkippingClock : public quillfort::MonoClock {
 public:
  quillfort::Ticks now() const override { return quillfort::bootClock().now() + skipped_.load(); }
  void skip(quillfort::Ticks d) { skipped_ = skipped_.load() + d; }

 private:
  std::atomic<quillfort::Ticks> skipped_{quillfort::Ticks{0}};
};

}  // namespace

int main(int argc, char** argv) {
  using namespace quillfort;
  std::string home, record, control;
  const auto t0 = std::chrono::steady_clock::now();
  auto ms = [t0] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(); };
  bool bare = false, timing = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--bare")) bare = true;
    if (!std::strcmp(argv[i], "--timing")) timing = true;
    if (i + 1 >= argc) break;
    if (!std::strcmp(argv[i], "--home")) home = argv[i + 1];
    if (!std::strcmp(argv[i], "--record")) record = argv[i + 1];
    if (!std::strcmp(argv[i], "--control")) control = argv[i + 1];
  }
  if (home.empty() || record.empty()) {
    std::fprintf(stderr,
                 "usage: quillfort_window_device --home DIR --record FILE [--control FILE] [--bare] [--timing]\n");
    return 2;
  }
  if (bare) {
    node::Config c;
    c.Dir = node::Dir(home);
    c.Device = "bare";
    auto n = node::Node::Start(std::move(c), base::Context::Background());
    if (!n.ok()) {
      base::Logf("ui: {}", n.status().message());
      return 1;
    }
    (*n)->Stop();
  }
  kit::Window win;
  std::string err;
  if (!win.open({"QuillFort", 440, 780, 340, 520}, &err)) {
    base::Logf("ui: {}", err);
    return 1;
  }
  const double opened = ms();
  Seams seams;
  seams.invalidate = [] { kit::Window::post(); };
  seams.vaultOpts.kdf_time = 1;
  seams.vaultOpts.kdf_memory_kib = 8 * 1024;
  seams.vaultOpts.kdf_threads = 1;
  App app(std::move(seams), home);
  const double made = ms();
  win.attach(app.kit);
  const double fonts = ms();
  app.kit.recording = true;
  SkippingClock clock;
  Frame frame(app, win, clock);
  frame.recordPath = record;
  long frames = 0;
  long slowMs = 0;
  std::mutex mu;
  std::vector<std::string> pending;  // commands read from the control file
  frame.afterFrame = [&] {
    ++frames;
    if (timing && frames == 1)
      std::fprintf(stderr, "timing window=%.1f app=%.1f fonts=%.1f frame1=%.1f\n", opened, made, fonts, ms());
    bool behind = false;
    if (app.v && !app.editing.ID.empty()) {
      if (auto cur = app.v->Get(app.editing.ID)) {
        behind = cur->Modified != app.editing.Modified || cur->Device != app.editing.Device;
        vault::WipeEntry(*cur);
      }
    }
    nlohmann::json st = {{"screen", int(app.scr)},
                         {"drawn", int(frame.drawn())},
                         {"busy", app.busy},
                         {"err", app.err},
                         {"flash", app.flash},
                         {"link", app.inviteLink.text()},
                         {"joinLink", app.joinLink.text()},
                         {"frames", frames},
                         {"unlockLen", app.unlockPw.text().size()},
                         {"oldPwLen", app.oldPw.text().size()},
                         {"newPwLen", app.newPw.text().size()},
                         {"newPwReLen", app.newPwRe.text().size()},
                         {"w", win.widthPx()},
                         {"h", win.heightPx()},
                         {"scale", win.scale()},
                         {"title", app.fTitle.text()},
                         {"url", app.fURL.text()},
                         {"passLen", app.fPass.size()},
                         {"behind", behind}};
    // Made afresh with the owner's mode, never one left over with a wider mode.
    std::string tmp = record + ".state.tmp";
    ::unlink(tmp.c_str());
    if (base::WriteFile(tmp, st.dump(), 0600).ok()) std::rename(tmp.c_str(), (record + ".state").c_str());
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> l(mu);
      lines.swap(pending);
    }
    for (const auto& line : lines) {
      if (line.rfind("code ", 0) == 0) app.sendToOffer(line.substr(5));
      if (line.rfind("skip ", 0) == 0) {
        clock.skip(std::chrono::seconds(std::atol(line.c_str() + 5)));
        kit::Window::post();  // the next frame's housekeeping sees the new time
      }
      if (line.rfind("slow ", 0) == 0) slowMs = std::atol(line.c_str() + 5);
    }
    if (slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
  };
  // The control file is looked for on a thread of its own, which wakes the window when it found one.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done && !control.empty()) {
      std::ifstream in(control);
      if (in) {
        std::vector<std::string> got;
        for (std::string line; std::getline(in, line);) got.push_back(line);
        in.close();
        std::remove(control.c_str());
        {
          std::lock_guard<std::mutex> l(mu);
          pending.insert(pending.end(), got.begin(), got.end());
        }
        kit::Window::post();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  if (base::Status st = frame.loop(); !st.ok()) base::Logf("ui: {}", st.message());
  done = true;
  watcher.join();
  app.shutdown();
  return 0;
}
