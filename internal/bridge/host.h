// The native-messaging host: the process a browser starts for the extension.
//
// It opens no window and never touches the vault: each request read from the browser (standard
// input) goes over its own loopback connection to the running application, whose answer goes back
// to the browser (standard output). When the application is not running the host starts it, once
// per host process, and never for listing or filling logins.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/net.h"
#include "base/status.h"
#include "bridge/message.h"

namespace quillfort::bridge {

inline constexpr char kNotRunning[] = "QuillFort is not running on this computer.";
inline constexpr char kNoAnswer[] = "QuillFort did not answer.";

// Whether any argument after the program's name begins with "chrome-extension://".
bool IsHost(int argc, const char* const* argv);

// Starts the application. Returns whether it could be started.
using LaunchFunc = std::function<base::Status()>;

struct HostOptions {
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(1);
  std::chrono::nanoseconds deadline = std::chrono::seconds(20);  // per request, both directions
  int retries = 40;                                              // dials after a launch
  std::chrono::nanoseconds retry_every = std::chrono::milliseconds(250);
};

// The request loop over the browser's streams. Success means the input ended cleanly between
// frames. launch may be empty (nothing is ever started).
base::Status RunHost(const std::string& data_dir, base::Conn& in, base::Conn& out,
                     LaunchFunc launch, HostOptions opts = {});

// Starts exe with no arguments in a new session (its own process group, no controlling terminal),
// its standard streams on the null device and no other descriptor inherited; never waits for it.
base::Status Launch(const std::string& exe);

// The running program's executable as the kernel records it.
base::Result<std::string> Executable();

}  // namespace quillfort::bridge
