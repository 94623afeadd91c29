#include "logring/logring.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.h"

namespace vexil::logring {

base::Json LineJson(const Line& l) {
  base::Json j = base::Json::object();
  j["seq"] = l.Seq;
  j["ms"] = l.Ms;
  j["text"] = base::ValidUtf8(l.Text);
  return j;
}

Ring::Ring(size_t cap, const base::Clock& clock) : cap_(cap == 0 ? 1 : cap), clock_(clock) {
  lines_.reserve(std::min<size_t>(cap_, 1024));
}

void Ring::Add(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  ++seq_;
  Line l{seq_, clock_.UnixMillis(), std::string(text)};
  if (lines_.size() < cap_) {
    lines_.push_back(std::move(l));
    return;
  }
  lines_[head_] = std::move(l);
  head_ = (head_ + 1) % cap_;
  full_ = true;
}

Page Ring::Since(uint64_t since, int limit) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t want = (limit <= 0 || static_cast<size_t>(limit) > cap_) ? cap_ : static_cast<size_t>(limit);
  size_t start = full_ ? head_ : 0;
  uint64_t oldest = lines_.empty() ? 0 : lines_[start].Seq;
  Page p;
  for (size_t i = 0; i < lines_.size() && p.Lines.size() < want; ++i) {
    const Line& l = lines_[(start + i) % lines_.size()];
    if (l.Seq > since) p.Lines.push_back(l);
  }
  p.Next = p.Lines.empty() ? seq_ : p.Lines.back().Seq;
  p.Dropped = since != 0 && oldest > since + 1;
  return p;
}

Ring& Default() {
  static Ring* ring = new Ring(kDefaultCap);  // lives as long as the process
  return *ring;
}

namespace {

std::mutex gInstallMu;
std::atomic<bool> gInstalled{false};
std::atomic<int> gOrig{-1};
std::atomic<bool> gStopping{false};
std::thread* gReader = nullptr;  // lives as long as the process; joined at exit

// How long an unfinished line waits for its end before it is added as it stands.
constexpr int kPartialWaitMs = 200;
// How long the exit drain goes on while something (a child process) still writes to the pipe.
constexpr auto kExitDrain = std::chrono::seconds(2);

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pf{fd, POLLOUT, 0};
      ::poll(&pf, 1, 100);
      continue;
    }
    if (w <= 0) return;  // the original standard error is gone: the ring still gets the lines
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The length of text without a UTF-8 sequence cut off at its end.
size_t CompleteUtf8Prefix(const std::string& text) {
  size_t n = text.size();
  size_t lead = n;
  for (int back = 0; back < 4 && lead > 0; ++back) {
    --lead;
    if ((static_cast<unsigned char>(text[lead]) & 0xC0) != 0x80) break;
  }
  if (lead == n) return n;
  unsigned char c = static_cast<unsigned char>(text[lead]);
  size_t want = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  return lead + want > n ? lead : n;
}

// Splits the byte stream into ring lines, keeping at most kMaxLineBytes of each.
class LineSplitter {
 public:
  void Feed(const char* p, size_t n) {
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
      if (p[i] != '\n') continue;
      Append(p + start, i - start);
      Emit();
      start = i + 1;
    }
    Append(p + start, n - start);
  }
  // Adds an unfinished line as it stands.
  void Flush() {
    if (!partial_.empty() || overflow_) Emit();
  }

 private:
  void Append(const char* p, size_t n) {
    size_t room = kMaxLineBytes - partial_.size();
    if (n > room) {
      overflow_ = true;
      n = room;
    }
    partial_.append(p, n);
  }
  void Emit() {
    std::string text = std::move(partial_);
    if (overflow_) {
      text.resize(CompleteUtf8Prefix(text));
      text += "\u2026";
    } else if (!text.empty() && text.back() == '\r') {
      text.pop_back();
    }
    Default().Add(text);
    partial_.clear();
    overflow_ = false;
  }

  std::string partial_;
  bool overflow_ = false;
};

void ReadLoop(int rfd, int orig) {
  LineSplitter lines;
  std::string buf(64 * 1024, '\0');
  std::chrono::steady_clock::time_point stopBy{};
  for (;;) {
    if (gStopping.load()) {
      auto now = std::chrono::steady_clock::now();
      if (stopBy == std::chrono::steady_clock::time_point{}) stopBy = now + kExitDrain;
      if (now >= stopBy) break;
    }
    pollfd pf{rfd, POLLIN, 0};
    int r = ::poll(&pf, 1, kPartialWaitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      lines.Flush();
      if (gStopping.load()) break;  // drained: nothing more is waiting
      continue;
    }
    ssize_t n = ::read(rfd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;  // every writer is gone
    WriteAll(orig, buf.data(), static_cast<size_t>(n));
    lines.Feed(buf.data(), static_cast<size_t>(n));
  }
  lines.Flush();
  ::close(rfd);
}

// At normal exit: put the original standard error back (closing the pipe's write end) and let
// the reader pass on what the pipe still holds.
void RestoreAtExit() {
  std::lock_guard<std::mutex> lock(gInstallMu);
  int orig = gOrig.load();
  if (gReader == nullptr || orig < 0) return;
  std::fflush(stderr);
  ::dup2(orig, STDERR_FILENO);
  gStopping.store(true);
  if (gReader->joinable()) gReader->join();
}

base::Status Errno(const char* what) {
  return base::Errorf("log capture: {}: {}", what, std::strerror(errno));
}

}  // namespace

base::Status InstallCapture() {
  std::lock_guard<std::mutex> lock(gInstallMu);
  if (gInstalled.load()) return base::OkStatus();
  int orig = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (orig < 0) return Errno("keep standard error");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    auto st = Errno("pipe");
    ::close(orig);
    return st;
  }
  std::fflush(stderr);
  if (::dup2(fds[1], STDERR_FILENO) < 0) {
    auto st = Errno("redirect standard error");
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(orig);
    return st;
  }
  ::close(fds[1]);
  gOrig.store(orig);
  base::SetOriginalStderrFd(orig);
  gReader = new std::thread(ReadLoop, fds[0], orig);
  gInstalled.store(true);
  std::atexit(RestoreAtExit);
  return base::OkStatus();
}

bool Installed() { return gInstalled.load(); }
int Orig() { return gOrig.load(); }

}  // namespace vexil::logring
