// Temporaries a killed writer leaves behind, and the open lock that says when they are orphans.
//
// A table commit writes its manifest to ".commit-<pid>-<i>.json" before importing it, and a blob
// import copies into "<name>.<random>.tmp" (or "blobs/import-<random>.tmp") before the rename that
// makes it a blob. A process killed between the two leaves the temporary for ever. Every process
// that has the library open holds a shared lock on ".vexil/open.lock"; one that can take it
// exclusively at open is the only user, so no live writer can own such a file and they are removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/log.h"
#include "repo/repo.h"

namespace vexil::repo {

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

// Opens the directory name inside the directory at at, a link not followed; -1 when it is not a
// directory there.
int OpenDirAt(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes the regular files of the directory dir (an open descriptor, closed here) whose names
// match; with match2, also those in its two-hex-digit directories whose names match match2. Names
// are read and removed relative to the directory: a link planted in the library is neither
// followed nor leads the sweep out of it.
int RemoveMatching(int dir, bool (*match)(std::string_view), bool (*match2)(std::string_view) = nullptr) {
  DIR* d = ::fdopendir(dir);
  if (d == nullptr) {
    ::close(dir);
    return 0;
  }
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    struct stat st {};
    if (match(name)) {
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
          ::unlinkat(::dirfd(d), e->d_name, 0) == 0)
        ++removed;
    } else if (match2 != nullptr && name.size() == 2 && AllOf(name, Hex)) {
      const int sub = OpenDirAt(::dirfd(d), e->d_name);
      if (sub >= 0) removed += RemoveMatching(sub, match2);
    }
  }
  ::closedir(d);
  return removed;
}

int SweepLeftovers(int root) {
  int removed = 0;
  if (const int self = OpenDirAt(root, "."); self >= 0) removed += RemoveMatching(self, CommitTemp);
  if (const int blobs = OpenDirAt(root, "blobs"); blobs >= 0) removed += RemoveMatching(blobs, ImportTemp, BlobTemp);
  return removed;
}

}  // namespace

void Repo::holdOpenLock() {
  // Everything below is reached from the library's directory without following links: a linked
  // lock file or blob directory makes nothing and removes nothing outside the library.
  const int root = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  const int fd = ::openat(root, "open.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ::close(root);
    return;  // a library this process cannot write (or a planted link): it leaves nothing to sweep either
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (const int n = SweepLeftovers(root); n > 0) {
      base::Logf("repo: removed {} temporary file(s) left by an interrupted write", n);
    }
  }
  ::close(root);
  // Converts the exclusive lock, or waits out another opener's sweep.
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  openLockFd_ = fd;
}

}  // namespace vexil::repo
