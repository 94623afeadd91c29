// A test-only device with the window and a fake camera and recogniser installed at start-up, so
// the camera controls appear and the scan and photo screens can be driven from outside.
//
//   quillfort_photo_device --home DIR --record FILE --camdir DIR --script FILE
//
// The camera shows what the test puts in DIR: "page.pgm" (a grey page, shown about ten times a
// second while a page photo runs) and "qr.txt" (a decoded code, taken once while a scan runs).
// Hook files, each taken once: "slow" makes every line read wait 4 s, "fast" ends that,
// "nocamera" removes the camera, "camera" puts it back, "openphoto" opens the photo screen, "lock"
// locks as the idle lock does.
//
// The state file FILE.state holds {"screen", "busy", "err", "flash", "frames", "held" (bytes of
// wiped memory held), "wipes", "focuses", "fields" (per live box its field), "cards" (per card its
// field and text), "title", "user", "pass", "passShown"} after every frame.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app.h"
#include "base/log.h"
#include "frame.h"
#include "kit/window.h"
#include "ocr/recogniser.h"
#include "ocr/testing/scripted_recogniser.h"
#include "scanner/testing/fake_camera.h"

namespace {

std::atomic<int64_t> gWipes{0};
void countWipe(size_t) { gWipes++; }

bool take(const std::string& path, std::string* text = nullptr) {
  std::ifstream in(path);
  if (!in) return false;
  if (text) {
    std::stringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
  }
  std::remove(path.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillfort;
  std::string home, record, camdir, scriptPath;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--home")) home = argv[i + 1];
    if (!std::strcmp(argv[i], "--record")) record = argv[i + 1];
    if (!std::strcmp(argv[i], "--camdir")) camdir = argv[i + 1];
    if (!std::strcmp(argv[i], "--script")) scriptPath = argv[i + 1];
  }
  if (home.empty() || record.empty() || camdir.empty() || scriptPath.empty()) {
    std::fprintf(stderr, "usage: quillfort_photo_device --home DIR --record FILE --camdir DIR --script FILE\n");
    return 2;
  }
  auto rec = ocr::ScriptedRecogniser::Load(scriptPath);
  if (!rec.ok()) {
    base::Logf("photo device: {}", rec.status().message());
    return 2;
  }
  scanner::SetWipeHookForTest(countWipe);
  {
    // The look-alike table is made once, on first use: now, before the test counts held memory.
    ocr::Candidate warm;
    warm.Text = "a";
    (void)ocr::Unsure(warm, 0);
  }
  ocr::SetRecogniser(*rec);
  auto cam = std::make_shared<scanner::FakeCamera>();
  scanner::SetCamera(cam);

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

  // The camera's side: shows the page or the code the test left. The page is read once, now, so
  // the test's count of held picture memory starts with it.
  std::atomic<bool> stop{false};
  std::optional<scanner::Image> pageImg;
  if (auto img = scanner::ReadPGM(camdir + "/page.pgm"); img.ok()) pageImg = std::move(img).value();
  std::thread feeder([&] {
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (cam->mode() == scanner::FakeCamera::Mode::Photo) {
        if (pageImg) cam->Show(*pageImg);
      } else if (cam->mode() == scanner::FakeCamera::Mode::QR) {
        std::string code;
        if (take(camdir + "/qr.txt", &code)) cam->ShowText(code);
      }
    }
  });

  long frames = 0;
  frame.afterFrame = [&] {
    ++frames;
    if (take(camdir + "/slow")) (*rec)->SetLineDelay(std::chrono::milliseconds(4000));
    if (take(camdir + "/fast")) (*rec)->SetLineDelay(std::chrono::milliseconds(0));
    if (take(camdir + "/nocamera")) scanner::SetCamera(nullptr);
    if (take(camdir + "/camera")) scanner::SetCamera(cam);
    if (take(camdir + "/openphoto")) app.startPhoto();
    if (take(camdir + "/lock")) app.lock();
    nlohmann::json fields = nlohmann::json::array(), cards = nlohmann::json::array();
    for (const auto& b : app.livePage) fields.push_back(std::string(fieldName(b.field)));
    for (const auto& c : app.candidates)
      cards.push_back({{"field", std::string(fieldName(c->c.Field))}, {"text", std::string(c->text().view())}});
    nlohmann::json st = {{"screen", int(app.scr)},
                         {"drawn", int(frame.drawn())},
                         {"busy", app.busy},
                         {"err", app.err},
                         {"flash", app.flash},
                         {"frames", frames},
                         {"held", scanner::SecretBytesHeld()},
                         {"wipes", gWipes.load()},
                         {"focuses", cam->focuses().size()},
                         {"fields", fields},
                         {"cards", cards},
                         {"title", app.fTitle.text()},
                         {"user", app.fUser.text()},
                         {"pass", app.fPass.text()},
                         {"passShown", app.fPass.mask == 0}};
    std::string tmp = record + ".state.tmp";
    std::ofstream(tmp, std::ios::trunc) << st.dump();
    std::rename(tmp.c_str(), (record + ".state").c_str());
    app.kit.askFrameIn(0.25);  // looks for hook files a few times a second
  };
  if (base::Status st = frame.loop(); !st.ok()) base::Logf("ui: {}", st.message());
  stop = true;
  feeder.join();
  app.shutdown();
  return 0;
}
