/*
 * Wraps POSIX and filesystem calls so that a failure comes back as a Status naming the operation,
 * the path and the system's reason. Both writers push their bytes through one loop that copes with
 * partial writes; the atomic writer adds a temporary file, a rename and a directory sync, in that
 * order. A process-wide flag, set by MakeFilesPrivate, strips group and other permissions from
 * modes applied after it is set, so it belongs before the first file is created.
 */
#include "base/files.h"
#include "base/private_files.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.h"

namespace base {

namespace {

Status ErrnoError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// A single write may take fewer bytes than asked: with 10 bytes and 4 accepted, off becomes 4 and
// the next round sends the remaining 6. A call interrupted by a signal is simply repeated. Empty
// data makes no system call.
Status WriteAllFd(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path, errno);
    }
    off += static_cast<size_t>(n);
  }
  return Status();
}

// "a/b" gives "a", "/x" gives "/" and a bare "x" gives ".", so the result can be opened as a
// directory in each case.
std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is saved first.
      int err = errno;
      ::close(fd);
      return ErrnoError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
std::atomic<bool> gPrivate{false};
// Clears the group and other bits when the flag is set: 0644 becomes 0600 and 0755 becomes 0700.
mode_t Narrowed(mode_t mode) { return gPrivate.load(std::memory_order_relaxed) ? (mode & ~mode_t(077)) : mode; }
}  // namespace

void MakeFilesPrivate() { gPrivate.store(true); }

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  mode = Narrowed(mode);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  Status st = WriteAllFd(fd, data, path);
  if (::close(fd) != 0 && st.ok()) st = ErrnoError("close", path, errno);
  return st;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp-" + RandomHex(12);
  // O_EXCL refuses a name that already exists, and 0600 keeps other users out until the final mode
  // is applied.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", tmp, errno);
  Status st = WriteAllFd(fd, data, tmp);
  if (st.ok() && ::fchmod(fd, Narrowed(mode)) != 0) st = ErrnoError("chmod", tmp, errno);
  // The data must be on disk before the rename; otherwise a crash could leave path naming
  // incomplete contents.
  if (st.ok() && ::fsync(fd) != 0) st = ErrnoError("sync", tmp, errno);
  if (::close(fd) != 0 && st.ok()) st = ErrnoError("close", tmp, errno);
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = ErrnoError("rename", tmp, errno);
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename has already happened here, so an error from this step means path holds the new
  // bytes but their survival of a crash is not confirmed.
  return SyncDir(DirOf(path));
}

Status SyncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return ErrnoError("open", dir, errno);
  Status st;
  if (::fsync(dfd) != 0) st = ErrnoError("sync", dir, errno);
  ::close(dfd);
  return st;
}

Status MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty() || IsDir(dir)) return Status();
  mode = Narrowed(mode);
  std::string parent = DirOf(dir);
  // Parents come first: "a/b/c" makes "a", then "a/b", then "a/b/c". The recursion ends at an
  // existing directory, "." or "/".
  if (parent != dir && parent != "." && parent != "/") RETURN_IF_ERROR(MakeDirs(parent, mode));
  // EEXIST is tolerated because another process may create the directory after the check above;
  // the next check rejects anything that is not a directory.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", dir, errno);
  if (!IsDir(dir)) return Errorf("mkdir {}: not a directory", dir);
  // mkdir is subject to the umask; the caller's mode is what the directory must have.
  if (::chmod(dir.c_str(), mode) != 0) return ErrnoError("chmod", dir, errno);
  return Status();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X characters in place, so the template must be a writable string,
  // which then holds the result.
  std::string templ = JoinPath(tmp && *tmp ? tmp : "/tmp", std::string(prefix) + "XXXXXX");
  if (::mkdtemp(templ.data()) == nullptr) return ErrnoError("mkdtemp", templ, errno);
  return templ;
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Errorf("remove {}: {}", path, ec.message());
  return Status();
}

}  // namespace base
