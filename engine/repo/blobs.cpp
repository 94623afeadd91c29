// The blob store (content-addressed files under .vexil/blobs), file import and the file-level
// operations built on the operation log.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "merkle/merkle.h"
#include "repo/repo.h"

namespace vexil::repo {

using base::Json;
using base::Status;

namespace {

std::mutex gAdmissionMu;
BlobAdmissionFunc gAdmission;

BlobAdmissionFunc Admission() {
  std::lock_guard l(gAdmissionMu);
  return gAdmission;
}

Status Errno(const char* op, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(err));
}

Status RefusedName(const std::string& hash) {
  return base::Errorf("invalid blob name {}: want 64 lower-case hex digits", base::Quote(hash));
}

// The last element of a path, as the file's default name ("a/b/" gives "b").
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Copies the whole of in into out.
Status CopyFd(int in, int out, const std::string& src, const std::string& dst) {
  // copy_file_range lets the kernel move the bytes (or share them on file systems that can);
  // fall back to plain reads and writes where it is not supported.
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return Status();
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return Errno("copy", src, errno);
  }
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("read", src, errno);
    }
    if (n == 0) return Status();
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Errno("write", dst, errno);
      }
      off += static_cast<size_t>(w);
    }
  }
}

// Writes all of data to fd.
Status WriteAll(int fd, const char* data, size_t n, const std::string& dst) {
  size_t off = 0;
  while (off < n) {
    ssize_t w = ::write(fd, data + off, n - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Errno("write", dst, errno);
    }
    off += static_cast<size_t>(w);
  }
  return Status();
}

// Reads up to n bytes, short only at the end of the file.
base::Result<size_t> ReadFull(int fd, char* buf, size_t n, const std::string& src) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errno("read", src, errno);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// Reads in once: a second thread reads each chunk and writes it to out (when out is not -1) while
// this one hashes the chunks already read, so a copy costs about the slower of the two rather than
// their sum. Chunks are small enough to stay in the processor's cache between the read, the write
// and the hash.
class HashingCopy {
 public:
  static constexpr size_t kSlots = 8;
  static constexpr size_t kChunk = size_t{256} << 10;

  HashingCopy(int in, int out, const std::string& src, const std::string& dst)
      : in_(in), out_(out), src_(src), dst_(dst) {}

  Status Run(merkle::BlockHasher& hasher) {
    for (auto& b : bufs_) b.resize(kChunk);
    std::thread copier;
    try {
      copier = std::thread([this] { copyLoop(); });
    } catch (...) {
      return runInline(hasher);
    }
    for (size_t slot = 0;; slot = (slot + 1) % kSlots) {
      size_t n = 0;
      bool last = false;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return full_[slot] || ended_; });
        if (!full_[slot]) break;  // the copier stopped: at the end, or on an error
        n = len_[slot];
        last = n < kChunk;
      }
      hasher.Write(std::string_view(bufs_[slot].data(), n));
      {
        std::lock_guard l(mu_);
        full_[slot] = false;
      }
      cv_.notify_all();
      if (last) break;
    }
    {
      std::lock_guard l(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    copier.join();
    return err_;
  }

 private:
  // Without a second thread: read, write and hash each chunk in turn.
  Status runInline(merkle::BlockHasher& hasher) {
    for (;;) {
      ASSIGN_OR_RETURN(size_t n, ReadFull(in_, bufs_[0].data(), kChunk, src_));
      if (n == 0) return Status();
      if (out_ >= 0) RETURN_IF_ERROR(WriteAll(out_, bufs_[0].data(), n, dst_));
      hasher.Write(std::string_view(bufs_[0].data(), n));
      if (n < kChunk) return Status();
    }
  }

  void copyLoop() {
    for (size_t slot = 0;; slot = (slot + 1) % kSlots) {
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !full_[slot] || quit_; });
        if (quit_) break;
      }
      Status st;
      size_t n = 0;
      auto got = ReadFull(in_, bufs_[slot].data(), kChunk, src_);
      if (got.ok()) {
        n = *got;
        if (n > 0 && out_ >= 0) st = WriteAll(out_, bufs_[slot].data(), n, dst_);
        if (st.ok() && out_ >= 0) startWriteback(n);
      } else {
        st = got.status();
      }
      {
        std::lock_guard l(mu_);
        if (!st.ok()) {
          err_ = st;
          break;
        }
        if (n == 0) break;
        len_[slot] = n;
        full_[slot] = true;
      }
      cv_.notify_all();
      if (n < kChunk) break;
    }
    {
      std::lock_guard l(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }

  // Starts the disk writes of what was written so far in steps of a few MiB, so that the sync
  // before the blob is named finds little left to do. (Advice only: failures show at the sync.)
  void startWriteback(size_t n) {
    written_ += static_cast<off_t>(n);
    if (written_ - flushed_ < kWritebackStep && n == kChunk) return;
    (void)::sync_file_range(out_, flushed_, written_ - flushed_, SYNC_FILE_RANGE_WRITE);
    flushed_ = written_;
  }
  static constexpr off_t kWritebackStep = off_t{8} << 20;

  const int in_;
  const int out_;
  const std::string& src_;
  const std::string& dst_;
  off_t written_ = 0;  // copier only
  off_t flushed_ = 0;  // copier only
  std::array<std::string, kSlots> bufs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<size_t, kSlots> len_{};   // under mu_
  std::array<bool, kSlots> full_{};    // under mu_: read (and written), not yet hashed
  bool ended_ = false;                 // under mu_: the copier has stopped
  bool quit_ = false;                  // under mu_
  Status err_;                         // under mu_ until the copier is joined
};

// Sets an existing blob file's times to now; false when there is no such file. Callers hold the
// blob-store lock, so a collector that checked the file's age before either sees the new time or
// removed the file before this ran.
bool TouchExisting(const std::string& path) {
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) return true;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;  // times not settable here: still held
}

// TouchExisting under the blob-store lock.
bool TouchHeld(const Repo& repo, const std::string& path) {
  auto locked = repo.LockBlobStore();
  return TouchExisting(path);
}

// A file enters the store in one read: each chunk is hashed and written to a temporary file in the
// blob directory in the same pass (or the file is cloned, where the file system shares extents,
// and only hashed). Once the name is known the copy is flushed to disk and renamed into place, or
// dropped when the store already holds that blob. An admission hook, when set, is asked before any
// byte is written, so it sees only imports of blobs not yet held: those hash first and copy after.
base::Result<merkle::FileSummary> ImportOnePass(const Repo& repo, const std::string& src, bool& stored) {
  stored = false;
  const std::string dir = repo.Root() + "/blobs";
  RETURN_IF_ERROR(base::MakeDirs(dir, 0755));
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open", src, errno);
  const std::string tmp = fmt::format("{}/import-{}.tmp", dir, base::RandomHex(12));
  int out = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Errno("open", tmp, err);
  }
  struct Cleanup {
    int& in;
    int& out;
    const std::string& tmp;
    bool keep = false;
    ~Cleanup() {
      if (in >= 0) ::close(in);
      if (out >= 0) ::close(out);
      if (!keep) ::unlink(tmp.c_str());
    }
  } cleanup{in, out, tmp};

  const bool cloned = ::ioctl(out, FICLONE, in) == 0;
  merkle::BlockHasher hasher;
  RETURN_IF_ERROR(HashingCopy(in, cloned ? -1 : out, src, tmp).Run(hasher));
  merkle::FileHashes fh = hasher.Finish();
  merkle::FileSummary sum;
  sum.Length = fh.Length;
  sum.PieceLength = merkle::ChoosePieceLength(fh.Length);
  ASSIGN_OR_RETURN(sum.tree, merkle::FileTree(fh.Blocks, fh.Length, sum.PieceLength));
  sum.Name = base::HexEncode(sum.tree.PiecesRoot);
  if (sum.tree.PiecesRoot.empty()) return sum;
  const std::string path = repo.BlobPath(sum.Name);
  if (TouchHeld(repo, path)) return sum;  // the first copy stays, as young as this import
  // The blob counts as held once it has its name, so its bytes reach the disk first.
  if (::fdatasync(out) != 0) return Errno("sync", tmp, errno);
  const int closing = out;
  out = -1;
  if (::close(closing) != 0) return Errno("close", tmp, errno);
  const std::string parent = path.substr(0, path.rfind('/'));
  RETURN_IF_ERROR(base::MakeDirs(parent, 0755));
  {
    auto locked = repo.LockBlobStore();
    if (!TouchExisting(path)) {
      if (::rename(tmp.c_str(), path.c_str()) != 0) return Errno("rename", tmp, errno);
      cleanup.keep = true;
      TouchExisting(path);
    }
  }
  RETURN_IF_ERROR(base::SyncDir(parent));
  stored = cleanup.keep;
  return sum;
}

Json SubOp(const char* type, Json body) {
  Json o = Json::object();
  o["type"] = type;
  o["body"] = std::move(body);
  return o;
}

}  // namespace

void SetBlobAdmission(BlobAdmissionFunc fn) {
  std::lock_guard l(gAdmissionMu);
  gAdmission = std::move(fn);
}

bool ValidBlobName(std::string_view hash) { return hash.size() == 64 && base::IsLowerHex(hash); }

// ---- Paths ----------------------------------------------------------------------------------

std::string Repo::BlobPath(const std::string& hash) const {
  if (!ValidBlobName(hash)) return "";
  return fmt::format("{}/blobs/{}/{}", root_, hash.substr(0, 2), hash.substr(2));
}

std::string Repo::PartPath(const std::string& hash) const {
  if (!ValidBlobName(hash)) return "";
  return BlobPath(hash) + ".part";
}

bool Repo::HasBlobLocal(const std::string& hash) const {
  if (!ValidBlobName(hash)) return false;
  struct stat st;
  return ::stat(BlobPath(hash).c_str(), &st) == 0;
}

bool Repo::HasBlob(const std::string& hash) {
  if (!ValidBlobName(hash)) return false;
  return HasBlobLocal(hash) || tierHasUploaded(hash);
}

// ---- Blobs entering the store ---------------------------------------------------------------

Status Repo::ImportBlob(const std::string& hash, const std::string& src) {
  if (!ValidBlobName(hash)) return RefusedName(hash);
  const std::string path = BlobPath(hash);
  if (TouchHeld(*this, path)) return Status();  // the first copy stays, as young as this import
  if (auto admit = Admission()) {
    struct stat s;
    if (::stat(src.c_str(), &s) == 0) RETURN_IF_ERROR(admit(root_, static_cast<int64_t>(s.st_size)));
  }
  RETURN_IF_ERROR(base::MakeDirs(path.substr(0, path.rfind('/')), 0755));
  const std::string tmp = fmt::format("{}.{}.tmp", path, base::RandomHex(12));
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open", src, errno);
  int out = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return Errno("open", tmp, err);
  }
  Status copied = CopyFd(in, out, src, tmp);
  ::close(in);
  if (!copied.ok()) {
    ::close(out);
    ::unlink(tmp.c_str());
    return copied;
  }
  // The blob counts as held once it has its name, so its bytes reach the disk first.
  if (::fdatasync(out) != 0) {
    int err = errno;
    ::close(out);
    ::unlink(tmp.c_str());
    return Errno("sync", tmp, err);
  }
  if (::close(out) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Errno("close", tmp, err);
  }
  {
    auto locked = LockBlobStore();
    if (TouchExisting(path)) {
      ::unlink(tmp.c_str());  // another import put the same blob in place meanwhile
    } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return Errno("rename", tmp, err);
    } else {
      TouchExisting(path);
    }
  }
  RETURN_IF_ERROR(base::SyncDir(path.substr(0, path.rfind('/'))));
  noteLocalBlob(hash);
  tierOffer(hash);
  return Status();
}

Status Repo::AdoptBlob(const std::string& hash, const std::string& tmpPath) {
  if (!ValidBlobName(hash)) return RefusedName(hash);
  const std::string path = BlobPath(hash);
  RETURN_IF_ERROR(base::MakeDirs(path.substr(0, path.rfind('/')), 0755));
  {
    auto locked = LockBlobStore();
    if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
      int err = errno;
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) return Errno("rename", tmpPath, err);
      ::unlink(tmpPath.c_str());  // someone else put the same blob in place first
    }
    TouchExisting(path);
  }
  // The blob counts as held from here on, so its name must survive a crash before the download's
  // bookkeeping is dropped.
  RETURN_IF_ERROR(base::SyncDir(path.substr(0, path.rfind('/'))));
  {
    ASSIGN_OR_RETURN(auto lease, db_->Acquire());
    RETURN_IF_ERROR(lease->Exec("DELETE FROM partial_pieces WHERE hash = ?", hash));
  }
  noteLocalBlob(hash);
  tierOffer(hash);
  return RefreshFts(hash);
}

std::vector<Status> Repo::AdoptBlobs(const std::vector<std::pair<std::string, std::string>>& hashAndTmp) {
  const size_t n = hashAndTmp.size();
  std::vector<Status> out(n);
  std::vector<std::string> dirs(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string& hash = hashAndTmp[i].first;
    if (!ValidBlobName(hash)) {
      out[i] = RefusedName(hash);
      continue;
    }
    const std::string path = BlobPath(hash);
    dirs[i] = path.substr(0, path.rfind('/'));
    out[i] = base::MakeDirs(dirs[i], 0755);
  }
  {
    auto locked = LockBlobStore();
    for (size_t i = 0; i < n; ++i) {
      if (!out[i].ok()) continue;
      const std::string& tmpPath = hashAndTmp[i].second;
      const std::string path = BlobPath(hashAndTmp[i].first);
      if (::rename(tmpPath.c_str(), path.c_str()) != 0) {
        int err = errno;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) {
          out[i] = Errno("rename", tmpPath, err);
          continue;
        }
        ::unlink(tmpPath.c_str());  // someone else put the same blob in place first
      }
      TouchExisting(path);
    }
  }
  // The blobs count as held from here on, so their names must survive a crash before the
  // downloads' bookkeeping is dropped: each directory is synced once, several at a time, since
  // the file system commits concurrent syncs together.
  std::vector<std::string> distinct;
  for (size_t i = 0; i < n; ++i) {
    if (out[i].ok()) distinct.push_back(dirs[i]);
  }
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<Status> dirStatus(distinct.size());
  {
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t k = next++; k < distinct.size(); k = next++) dirStatus[k] = base::SyncDir(distinct[k]);
    };
    const size_t threads = std::min<size_t>(8, distinct.size());
    std::vector<std::thread> pool;
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
  }
  for (size_t i = 0; i < n; ++i) {
    if (!out[i].ok()) continue;
    auto it = std::lower_bound(distinct.begin(), distinct.end(), dirs[i]);
    out[i] = dirStatus[static_cast<size_t>(it - distinct.begin())];
  }

  std::vector<size_t> adopted;
  for (size_t i = 0; i < n; ++i) {
    if (out[i].ok()) adopted.push_back(i);
  }
  if (adopted.empty()) return out;
  auto lease = db_->Acquire();
  if (!lease.ok()) {
    for (size_t i : adopted) out[i] = lease.status();
    return out;
  }
  auto tx = sql::Tx::Begin(**lease);
  if (!tx.ok()) {
    for (size_t i : adopted) out[i] = tx.status();
    return out;
  }
  for (size_t i : adopted) {
    const std::string& hash = hashAndTmp[i].first;
    out[i] = (*lease)->Exec("DELETE FROM partial_pieces WHERE hash = ?", hash);
    if (out[i].ok()) out[i] = refreshFtsQ(**lease, hash);
  }
  if (Status c = tx->Commit(); !c.ok()) {
    for (size_t i : adopted) {
      if (out[i].ok()) out[i] = c;
    }
  }
  std::vector<std::string> held;
  held.reserve(adopted.size());
  for (size_t i : adopted) held.push_back(hashAndTmp[i].first);
  noteLocalBlobs(held);
  for (const std::string& h : held) tierOffer(h);
  return out;
}

void Repo::noteLocalBlobs(const std::vector<std::string>& hashes) {
  std::lock_guard l(blobListMu_);
  if (!blobList_.exists) return;
  std::shared_ptr<std::vector<std::string>> next;
  for (const std::string& hash : hashes) {
    if (blobList_.set.count(hash) != 0) continue;
    if (!next) {
      next = std::make_shared<std::vector<std::string>>();
      if (blobList_.list) {
        next->reserve(blobList_.list->size() + hashes.size());
        *next = *blobList_.list;
      }
    }
    next->push_back(hash);
    blobList_.set.insert(hash);
  }
  if (!next) return;
  blobList_.list = std::move(next);
  blobList_.digest.clear();
}

void Repo::noteLocalBlob(const std::string& hash) {
  std::lock_guard l(blobListMu_);
  if (!blobList_.exists || blobList_.set.count(hash) != 0) return;
  auto next = std::make_shared<std::vector<std::string>>();
  if (blobList_.list) {
    next->reserve(blobList_.list->size() + 1);
    *next = *blobList_.list;
  }
  next->push_back(hash);
  blobList_.list = std::move(next);
  blobList_.set.insert(hash);
  blobList_.digest.clear();
}

void Repo::forgetLocalBlob(const std::string& hash) {
  std::lock_guard l(blobListMu_);
  if (!blobList_.exists || blobList_.set.erase(hash) == 0) return;
  auto next = std::make_shared<std::vector<std::string>>();
  if (blobList_.list) {
    next->reserve(blobList_.list->size());
    for (const std::string& h : *blobList_.list)
      if (h != hash) next->push_back(h);
  }
  blobList_.list = std::move(next);
  blobList_.digest.clear();
}

// ---- Import and file operations -------------------------------------------------------------

base::Result<ImportResult> Repo::ImportFile(const std::string& src, const std::string& name) {
  merkle::FileSummary sum;
  if (Admission()) {
    ASSIGN_OR_RETURN(sum, merkle::SummarizeFile(src));
    if (sum.tree.PiecesRoot.empty()) return base::Error("refusing to add an empty file");
    RETURN_IF_ERROR(ImportBlob(sum.Name, src));
  } else {
    bool stored = false;
    ASSIGN_OR_RETURN(sum, ImportOnePass(*this, src, stored));
    if (sum.tree.PiecesRoot.empty()) return base::Error("refusing to add an empty file");
    if (stored) {
      noteLocalBlob(sum.Name);
      tierOffer(sum.Name);
    }
  }
  ImportResult r;
  r.Hash = base::HexEncode(sum.tree.PiecesRoot);
  r.Length = sum.Length;
  Json body = Json::object();
  body["hash"] = r.Hash;
  body["name"] = name;
  body["length"] = sum.Length;
  body["piece_length"] = sum.PieceLength;
  body["mime"] = guessMime(name);
  if (!sum.tree.PieceLayer.empty()) body["layer_b64"] = base::Base64Encode(sum.tree.PieceLayer);
  r.Body = std::move(body);
  return r;
}

base::Result<AddResult> Repo::addFileInner(const std::string& src, const std::string& nameOverride,
                                           const std::string& prev,
                                           const std::vector<std::string>& tags,
                                           const std::map<std::string, std::string>& meta) {
  const std::string name = nameOverride.empty() ? BaseName(src) : nameOverride;
  ASSIGN_OR_RETURN(ImportResult imp, ImportFile(src, name));
  Json list = Json::array();
  list.push_back(SubOp("file_add", imp.Body));
  if (!prev.empty() && prev != imp.Hash) {
    list.push_back(SubOp("rel_add", Json{{"from", imp.Hash}, {"to", prev}, {"rel", "prev-version"}}));
    for (const auto& t : GetTags(prev)) {
      list.push_back(SubOp("tag_add", Json{{"hash", imp.Hash}, {"tag", t}}));
    }
    for (const auto& [k, v] : GetMeta(prev)) {
      if (meta.count(k) != 0) continue;  // the given value replaces the carried one
      list.push_back(SubOp("meta_set", Json{{"hash", imp.Hash}, {"key", k}, {"value", v}}));
    }
  }
  for (const auto& t : tags) list.push_back(SubOp("tag_add", Json{{"hash", imp.Hash}, {"tag", t}}));
  for (const auto& [k, v] : meta) {
    list.push_back(SubOp("meta_set", Json{{"hash", imp.Hash}, {"key", k}, {"value", v}}));
  }
  Json body = Json::object();
  body["ops"] = std::move(list);
  ASSIGN_OR_RETURN(auto op, AppendOp("txn", body));
  (void)op;
  AddResult res;
  res.Hash = imp.Hash;
  res.Name = name;
  res.Length = imp.Length;
  return res;
}

base::Result<std::string> Repo::AddFile(const std::string& src, const std::vector<std::string>& tags,
                                        const std::map<std::string, std::string>& meta) {
  ASSIGN_OR_RETURN(AddResult r, addFileInner(src, "", "", tags, meta));
  return r.Hash;
}

base::Result<AddResult> Repo::AddFileFull(const std::string& src, const AddOpts& opts) {
  std::string prev;
  if (!opts.Update.empty()) {
    auto resolved = ResolveRef(opts.Update);
    if (!resolved.ok()) {
      return base::WrapAs(resolved.status(), "update ref: " + resolved.status().message());
    }
    prev = *resolved;
  }
  ASSIGN_OR_RETURN(AddResult r, addFileInner(src, opts.Name, prev, opts.Tags, opts.Meta));
  r.Prev = prev;
  return r;
}

Status Repo::RenameFile(const std::string& hash, const std::string& newName) {
  auto rec = FileRecord(hash);
  if (!rec.ok()) return base::Errorf("unknown file {}", hash);
  if (rec->Name == newName) return Status();
  Json body = Json::object();
  body["hash"] = hash;
  body["name"] = newName;
  body["length"] = rec->Length;
  body["piece_length"] = rec->PieceLength;
  body["mime"] = guessMime(newName);
  return AppendOp("file_add", body).status();
}

Status Repo::TombstoneFiles(const std::vector<std::string>& hashes) {
  if (hashes.empty()) return Status();
  Json list = Json::array();
  for (const auto& h : hashes) list.push_back(SubOp("file_rm", Json{{"hash", h}}));
  Json body = Json::object();
  body["ops"] = std::move(list);
  return AppendOp("txn", body).status();
}

base::Result<FileRec> Repo::FileRecord(const std::string& hash) {
  auto rec = [&]() -> base::Result<FileRec> {
    ASSIGN_OR_RETURN(auto lease, db_->Acquire());
    // A row without a name is a removal that arrived before any addition: not a file.
    ASSIGN_OR_RETURN(auto st, lease->Query(
        "SELECT name, COALESCE(length, 0), COALESCE(piece_length, 0), COALESCE(mime, ''), deleted, "
        "COALESCE(ts, 0) FROM files WHERE hash = ? AND name IS NOT NULL", hash));
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return sql::ErrNoRows;
    FileRec r;
    r.Hash = hash;
    r.Name = st.Text(0);
    r.Length = st.Int64(1);
    r.PieceLength = st.Int64(2);
    r.Mime = st.Text(3);
    r.Deleted = st.Int64(4) != 0;
    r.Ts = st.Int64(5);
    return r;
  }();
  if (!rec.ok()) return base::Errorf("unknown file {}", hash);
  return rec;
}

base::Result<std::string> Repo::PieceLayer(const std::string& hash) {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  ASSIGN_OR_RETURN(auto st, lease->Query("SELECT layer FROM piece_layers WHERE hash = ?", hash));
  ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return sql::ErrNoRows;
  return st.Bytes(0);
}

// ---- Naming helpers -------------------------------------------------------------------------

std::string guessMime(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kMimeByExt[] = {
      {"txt", "text/plain"},        {"md", "text/markdown"},     {"html", "text/html"},
      {"css", "text/css"},          {"js", "text/javascript"},   {"json", "application/json"},
      {"pdf", "application/pdf"},   {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},        {"svg", "image/svg+xml"},
      {"mp3", "audio/mpeg"},        {"mp4", "video/mp4"},        {"zip", "application/zip"},
      {"csv", "text/csv"},          {"xml", "application/xml"},
  };
  size_t dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, m] : kMimeByExt) {
    if (e == ext) return std::string(m);
  }
  return "application/octet-stream";
}

namespace {

std::string_view StripTypeSuffix(std::string_view s, std::string_view* suffix) {
  for (std::string_view suf : TypeSuffixes) {
    if (s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf) {
      if (suffix != nullptr) *suffix = suf;
      return s.substr(0, s.size() - suf.size());
    }
  }
  if (suffix != nullptr) *suffix = {};
  return s;
}

}  // namespace

std::pair<std::string, std::string> SplitName(std::string_view qualified) {
  std::string_view rest = StripTypeSuffix(qualified, nullptr);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return {"main", std::string(rest)};
  return {std::string(rest.substr(0, dot)), std::string(rest.substr(dot + 1))};
}

std::string DatabaseOf(std::string_view qualified) { return SplitName(qualified).first; }

std::string NormalizeName(std::string_view qualified) {
  std::string_view suffix;
  std::string_view rest = StripTypeSuffix(qualified, &suffix);
  auto [db, name] = SplitName(rest);
  std::string out = (!db.empty() && db != "main") ? db + "." + name : name;
  out += suffix;
  return out;
}

bool EngineFileName(std::string_view name) {
  auto starts = [&](std::string_view p) { return name.substr(0, p.size()) == p; };
  auto ends = [&](std::string_view s) {
    return name.size() >= s.size() && name.substr(name.size() - s.size()) == s;
  };
  return starts("_vexil_stores.") || starts("_vexil_kafka_offsets.") || ends(".table") ||
         ends(".collection") || ends(".parquet");
}

}  // namespace vexil::repo
