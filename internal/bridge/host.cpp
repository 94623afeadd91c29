/*
 * Relays requests one at a time: RunHost reads one from the browser's stream, host::forward dials
 * the application, sends the request with the token in an Envelope and reads one Response, which
 * RunHost writes back. A failure on the application's side becomes an ordinary answer with Locked
 * set, so the loop goes on; only a failure on the browser's streams, or the end of input, stops
 * it. Launch and Executable stand apart and share no state with the loop.
 */
#include "bridge/host.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <thread>
#include <unistd.h>

#include "base/encoding.h"
#include "base/files.h"
#include "bridge/server.h"

extern char** environ;

namespace quillfort::bridge {

namespace {

constexpr std::string_view kOrigin = "chrome-extension://";

class host {
 public:
  host(std::string dir, LaunchFunc launch, HostOptions opts)
      : dir_(std::move(dir)), launch_(std::move(launch)), opts_(opts) {}

  Response forward(const Request& req);

 private:
  // Reads "bridge.json" and connects to the port it names; nothing when not reachable.
  std::unique_ptr<base::Conn> dial(std::string& token);

  std::string dir_;
  LaunchFunc launch_;
  HostOptions opts_;
  // Set before launch_ runs, so a start that fails also uses up the single attempt.
  bool launched_ = false;
};

// Reads the file anew on each call, so a port or token written since the last dial is picked up.
// The caller's token changes only when the connection succeeds.
std::unique_ptr<base::Conn> host::dial(std::string& token) {
  auto data = base::ReadFile(base::JoinPath(dir_, kAddressFile));
  if (!data.ok()) return nullptr;
  Address a;
  base::Status st = DecodeAddress(*data, a);
  base::Wipe(*data);
  // DecodeAddress accepts port 0, which cannot be dialled, so it is refused here.
  if (!st.ok() || a.Port <= 0) {
    base::Wipe(a.Token);
    return nullptr;
  }
  auto c = base::DialTCP(base::JoinHostPort("127.0.0.1", a.Port), opts_.dial_timeout);
  if (!c.ok()) {
    base::Wipe(a.Token);
    return nullptr;
  }
  base::Wipe(token);
  token = std::move(a.Token);
  return std::move(*c);
}

Response host::forward(const Request& req) {
  std::string token;
  std::unique_ptr<base::Conn> c = dial(token);
  if (!c && launch_ && !launched_ && req.Type != "logins" && req.Type != "fill") {
    launched_ = true;
    if (launch_().ok()) {
      // Sleeps before each dial and stops at the first that connects. The defaults give 40 waits
      // of 250 ms, about 10 seconds plus the time spent dialling.
      for (int i = 0; i < opts_.retries && !c; ++i) {
        std::this_thread::sleep_for(opts_.retry_every);
        c = dial(token);
      }
    }
  }
  Response r;
  if (!c) {
    r.Error = kNotRunning;
    r.Locked = true;
    return r;
  }
  Response failed;
  failed.Error = kNoAnswer;
  failed.Locked = true;

  // Set once for the whole exchange, so a slow write leaves less time for the answer.
  c->SetDeadline(base::DeadlineIn(opts_.deadline));
  // The request is copied here. This function wipes its copy, and RunHost wipes the one it read.
  Envelope env{std::move(token), req};
  base::Status st = WriteMessage(*c, env);
  base::Wipe(env.Token);
  WipeRequest(env.Req);
  if (!st.ok()) return failed;
  st = ReadMessage(*c, r);
  c->Close();
  if (!st.ok()) {
    // Decoding may have filled some fields before it failed.
    WipeResponse(r);
    return failed;
  }
  return r;
}

}  // namespace

bool IsHost(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    // substr stops at the end of a shorter argument, which then simply compares unequal.
    if (argv[i] != nullptr && std::string_view(argv[i]).substr(0, kOrigin.size()) == kOrigin) {
      return true;
    }
  }
  return false;
}

base::Status RunHost(const std::string& data_dir, base::Conn& in, base::Conn& out,
                     LaunchFunc launch, HostOptions opts) {
  host h(data_dir, std::move(launch), opts);
  for (;;) {
    Request req;
    base::Status st = ReadMessage(in, req);
    if (!st.ok()) {
      WipeRequest(req);
      // An input cut off inside a message body arrives as ErrUnexpectedEOF instead and is returned
      // as a failure.
      if (st == base::ErrEOF) return {};  // the browser closed between frames
      return st;
    }
    Response r = h.forward(req);
    WipeRequest(req);
    st = WriteMessage(out, r);
    WipeResponse(r);
    if (!st.ok()) return st;
  }
}

base::Status Launch(const std::string& exe) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&fa); e != 0) {
    return base::Errorf("starting {}: {}", exe, std::strerror(e));
  }
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return base::Errorf("starting {}: {}", exe, std::strerror(e));
  }
  // Holds the first error number. Each later step runs only while it is 0, so both spawn objects
  // are always destroyed below before the error is reported.
  int e = 0;
  for (int fd = 0; fd < 3 && e == 0; ++fd) {
    e = posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Nothing else the host holds (the browser's pipes among them) reaches the application.
  if (e == 0) e = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (e == 0) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so without these two settings the application
  // would start with the host's.
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &none);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = 0;
  if (e == 0) {
    char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    // posix_spawn returns the error number itself, so errno is not consulted.
    e = posix_spawn(&pid, exe.c_str(), &fa, &attr, argv, environ);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return base::Errorf("starting {}: {}", exe, std::strerror(e));
  return {};
}

base::Result<std::string> Executable() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return base::Errorf("finding this program: {}", std::strerror(errno));
  // readlink does not end the text with a zero byte, so the length must come from n.
  std::string path(buf, static_cast<size_t>(n));
  // A program replaced on disk while it runs (an update) is reported with this suffix; the new
  // file at the same path is the one to start.
  constexpr std::string_view kDeleted = " (deleted)";
  // For example "/opt/app (deleted)" becomes "/opt/app". A path equal to the suffix alone is left
  // as it is.
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

}  // namespace quillfort::bridge
