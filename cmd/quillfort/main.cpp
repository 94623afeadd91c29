// The desktop program: one window on the main thread (GLFW requires it), the application object,
// the browser bridge, and the window event loop until the window is closed. Started by a browser
// as its extension's native-messaging host, it serves that instead and opens no window.
#include <string>

#include "app.h"
#include "base/log.h"
#include "bridge/host.h"
#include "bridge_app.h"
#include "frame.h"
#include "harden.h"
#include "host.h"
#include "kit/window.h"

int main(int argc, char** argv) {
  using namespace quillfort;
  // Before any secret is read, here or in the browser's host: no core dump, no ptrace by others.
  Harden();
  // The extension's origin among the arguments: serve the browser before anything else.
  if (bridge::IsHost(argc, argv)) runHost();

  kit::Window win;
  std::string err;
  if (!win.open({"QuillFort", 440, 780, 340, 520}, &err)) {
    base::Logf("ui: {}", err);
    return 1;
  }
  Seams seams;
  seams.invalidate = [] { kit::Window::post(); };
  seams.raise = [&win] { win.raise(); };
  App app(std::move(seams), "");
  win.attach(app.kit);
  Frame frame(app, win);
  startBridge(app);
  if (base::Status st = frame.loop(); !st.ok()) base::Logf("ui: {}", st.message());
  app.shutdown();
  return 0;
}
