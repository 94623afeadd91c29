// Runs a program with its own environment and standard input, for tests of whole programs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillfort::testing {

// Spawns a child with pipes on its three standard streams and drives them from one poll loop until
// both outputs end or the deadline passes. Feeding input and draining output in the same loop
// keeps parent and child from blocking each other on full pipes. The child is then reaped against
// that same deadline and killed if it overruns. A status of -1 can still come with the output
// collected up to then.
struct ProcResult {
  int status = -1;  // exit status, or -1 when it had to be killed or did not end normally
  std::string out;
  std::string err;
};

// Runs argv with exactly env as its environment, feeds it input and waits at most limit.
inline ProcResult RunProgram(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env, const std::string& input,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  ProcResult res;
  int in[2], out[2], err[2];
  // Close-on-exec keeps stray pipe ends out of the child; the copies that dup2 puts on 0, 1 and 2
  // do not carry the flag.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held a write end itself, reading out or err
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return res;
  }
  // If the child exits without reading its input, write now fails with EPIPE instead of ending
  // this process. The setting is process-wide and stays.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  auto end = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll ignores negative descriptors, so a finished stream drops out without changing the
    // array's layout.
    pollfd p[3] = {{out_open ? out[0] : -1, POLLIN, 0},
                   {err_open ? err[0] : -1, POLLIN, 0},
                   {in[1], POLLOUT, 0}};
    if (poll(p, 3, static_cast<int>(left.count())) < 0) break;
    char buf[65536];
    if (p[0].revents) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n > 0) res.out.append(buf, n); else out_open = false;
    }
    if (p[1].revents) {
      ssize_t n = read(err[0], buf, sizeof buf);
      if (n > 0) res.err.append(buf, n); else err_open = false;
    }
    if (in[1] >= 0 && p[2].revents) {
      ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += n;
      if (n < 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int st = 0;
  // A child can close both outputs and keep running, so its exit is polled every 10 ms instead of
  // awaited without limit.
  for (;;) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return res;
    }
    usleep(10000);
  }
  if (WIFEXITED(st)) res.status = WEXITSTATUS(st);
  return res;
}

}  // namespace quillfort::testing
