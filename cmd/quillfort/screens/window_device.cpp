// A test-only device with the window: the application over a given data directory, writing the
// kit's layout record and the application's state after every frame. Its one other input is a
// pairing code handed in through a file, where the camera's scanner will hand one.
//
//   quillfort_window_device --home DIR --record FILE [--code FILE]
//
// The state file is FILE.state: {"screen", "busy", "err", "flash", "link", "frames", "unlockLen"}
// (the length of what the unlock field holds, to tell that a refused password stays there).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app.h"
#include "base/log.h"
#include "frame.h"
#include "kit/window.h"

int main(int argc, char** argv) {
  using namespace quillfort;
  std::string home, record, code;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--home")) home = argv[i + 1];
    if (!std::strcmp(argv[i], "--record")) record = argv[i + 1];
    if (!std::strcmp(argv[i], "--code")) code = argv[i + 1];
  }
  if (home.empty() || record.empty()) {
    std::fprintf(stderr, "usage: quillfort_window_device --home DIR --record FILE [--code FILE]\n");
    return 2;
  }
  kit::Window win;
  std::string err;
  if (!win.open({"QuillFort", 440, 780, 340, 520}, &err)) {
    base::Logf("ui: {}", err);
    return 1;
  }
  Seams seams;
  seams.invalidate = [] { kit::Window::post(); };
  seams.vaultOpts.kdf_time = 1;
  seams.vaultOpts.kdf_memory_kib = 8 * 1024;
  seams.vaultOpts.kdf_threads = 1;
  App app(std::move(seams), home);
  win.attach(app.kit);
  app.kit.recording = true;
  Frame frame(app, win);
  frame.recordPath = record;
  long frames = 0;
  frame.afterFrame = [&] {
    ++frames;
    nlohmann::json st = {{"screen", int(app.scr)}, {"busy", app.busy},         {"err", app.err},
                         {"flash", app.flash},     {"link", app.inviteLink.text()}, {"frames", frames},
                           {"unlockLen", app.unlockPw.text().size()}};
    std::string tmp = record + ".state.tmp";
    std::ofstream(tmp, std::ios::trunc) << st.dump();
    std::rename(tmp.c_str(), (record + ".state").c_str());
    if (!code.empty()) {
      std::ifstream in(code);
      if (in) {
        std::stringstream ss;
        ss << in.rdbuf();
        std::remove(code.c_str());
        app.sendToOffer(ss.str());
      }
      app.kit.askFrameIn(0.25);  // looks for a handed-in code a few times a second
    }
  };
  if (base::Status st = frame.loop(); !st.ok()) base::Logf("ui: {}", st.message());
  app.shutdown();
  return 0;
}
