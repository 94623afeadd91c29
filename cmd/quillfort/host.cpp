#include "host.h"

#include <csignal>
#include <cstdlib>

#include "base/files.h"
#include "base/log.h"
#include "app.h"
#include "bridge/host.h"

namespace quillfort {

void runHost() {
  // A browser that went away shows as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // The application's own data directory, where it publishes "bridge.json".
  auto dir = vaultHome();
  if (!dir.ok()) std::exit(1);

  // The program to start is this one as the kernel records it, never a path from the command
  // line, a file or a request.
  bridge::LaunchFunc launch;
  if (auto exe = bridge::Executable(); exe.ok()) {
    launch = [path = *exe] { return bridge::Launch(path); };
  }
  bridge::FdConn in(0, -1);
  bridge::FdConn out(-1, 1);
  base::Status st = bridge::RunHost(*dir, in, out, std::move(launch));
  if (!st.ok()) {
    base::Logf("host: {}", st.message());
    std::exit(1);
  }
  std::exit(0);
}

}  // namespace quillfort
