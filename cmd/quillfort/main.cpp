// The desktop program: one window on the main thread (GLFW requires it), the application object,
// and the window event loop until the window is closed.
#include <cstring>
#include <string>

#include "app.h"
#include "base/log.h"
#include "frame.h"
#include "kit/window.h"

int main(int argc, char** argv) {
  using namespace quillfort;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "chrome-extension://", 19) == 0) {
      // The browser's native-messaging host mode: no window opens.
      base::Logf("bridge: this build does not serve the browser yet");
      return 1;
    }
  }
  kit::Window win;
  std::string err;
  if (!win.open({"QuillFort", 440, 780, 340, 520}, &err)) {
    base::Logf("ui: {}", err);
    return 1;
  }
  Seams seams;
  seams.invalidate = [] { kit::Window::post(); };
  App app(std::move(seams), "");
  win.attach(app.kit);
  Frame frame(app, win);
  if (base::Status st = frame.loop(); !st.ok()) base::Logf("ui: {}", st.message());
  app.shutdown();
  return 0;
}
