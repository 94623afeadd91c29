// Temporaries a killed writer leaves behind, and the open lock that says when they are orphans.
//
// A table commit writes its manifest to ".commit-<pid>-<i>.json" before importing it, and a blob
// import copies into "<name>.<random>.tmp" (or "blobs/import-<random>.tmp") before the rename that
// makes it a blob. A process killed between the two leaves the temporary for ever. Every process
// that has the library open holds a shared lock on ".vexil/open.lock"; one that can take it
// exclusively at open is the only user, so no live writer can own such a file and they are removed.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "repo/repo.h"

namespace vexil::repo {

namespace fs = std::filesystem;

namespace {

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Hex(char c) { return Digit(c) || (c >= 'a' && c <= 'f'); }

// Strips prefix and suffix; false when name lacks either.
bool Between(std::string_view name, std::string_view prefix, std::string_view suffix,
             std::string_view& middle) {
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return true;
}

// ".commit-<pid>-<i>.json", written in the metadata directory by a table commit.
bool CommitTemp(std::string_view name) {
  std::string_view mid;
  if (!Between(name, ".commit-", ".json", mid)) return false;
  const size_t dash = mid.find('-');
  return dash != std::string_view::npos && AllOf(mid.substr(0, dash), Digit) &&
         AllOf(mid.substr(dash + 1), Digit);
}

// "import-<12 hex>.tmp", written in the blob directory by a one-pass file import.
bool ImportTemp(std::string_view name) {
  std::string_view mid;
  return Between(name, "import-", ".tmp", mid) && mid.size() == 12 && AllOf(mid, Hex);
}

// "<62 hex>.<12 hex>.tmp", written beside a blob (in its two-digit directory) by a blob import.
bool BlobTemp(std::string_view name) {
  std::string_view mid;
  if (!Between(name, "", ".tmp", mid) || mid.size() != 62 + 1 + 12 || mid[62] != '.') return false;
  return AllOf(mid.substr(0, 62), Hex) && AllOf(mid.substr(63), Hex);
}

int RemoveMatching(const fs::path& dir, bool (*match)(std::string_view)) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!match(name) || !it->is_regular_file(ec)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

int SweepLeftovers(const std::string& root) {
  int removed = RemoveMatching(root, CommitTemp);
  const fs::path blobs = fs::path(root) / "blobs";
  removed += RemoveMatching(blobs, ImportTemp);
  std::error_code ec;
  for (fs::directory_iterator it(blobs, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == 2 && AllOf(name, Hex) && it->is_directory(ec)) {
      removed += RemoveMatching(it->path(), BlobTemp);
    }
  }
  return removed;
}

}  // namespace

void Repo::holdOpenLock() {
  const int fd = ::open((root_ + "/open.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;  // a library this process cannot write: it leaves nothing to sweep either
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (const int n = SweepLeftovers(root_); n > 0) {
      base::Logf("repo: removed {} temporary file(s) left by an interrupted write", n);
    }
  }
  // Converts the exclusive lock, or waits out another opener's sweep.
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  openLockFd_ = fd;
}

}  // namespace vexil::repo
