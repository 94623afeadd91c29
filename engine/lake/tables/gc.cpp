// Blob garbage collection and offload.
#include "lake/tables/gc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "lake/tables/catalog.h"

namespace vexil::lake {

namespace {

std::mutex gStepMu;
std::function<void(std::string_view)> gStep;

void step(std::string_view s) {
  std::function<void(std::string_view)> f;
  {
    std::lock_guard l(gStepMu);
    f = gStep;
  }
  if (f) f(s);
}

bool isLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool typeSuffixed(std::string_view name) {
  for (std::string_view suf : repo::TypeSuffixes) {
    if (name.size() >= suf.size() && name.substr(name.size() - suf.size()) == suf) return true;
  }
  return false;
}

// Whether a local file's first bytes could begin a JSON object; a manifest is one.
bool mayBeJSONObject(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // let the read say what is wrong
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return n < 0;
  for (ssize_t i = 0; i < n; i++) {
    char c = buf[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{';
  }
  return true;
}

// The hashes nothing may collect: every listed file version, the members of every manifest among
// them and the blobs of resumable fetches. Built once and extended when the catalog moves on.
struct LiveSet {
  std::unordered_set<std::string> live;
  std::unordered_set<std::string> read;  // file versions already looked at
  int64_t protectedCount = 0;
  int64_t opsHigh = -1;
  std::string unreadHash, unreadName;  // the first manifest that could not be read

  // fetch: a table's version not held here is fetched through the manifest hook first.
  base::Status extend(repo::Repo& r, bool fetch) {
    const int64_t high = r.OpsHigh();  // before the listing: a later change is seen as one
    ASSIGN_OR_RETURN(auto files, r.ListFiles(true));
    for (const auto& f : files) live.insert(f.Hash);
    for (const auto& f : files) {
      if (read.count(f.Hash) != 0) continue;
      const bool typed = typeSuffixed(f.Name);
      if (!typed && f.Length > manifestListCap && f.Mime != "application/json") continue;
      // Without fetching (under the blob-store lock) only this disk is read: a read from the
      // blob tier would take the lock itself.
      if (!(fetch ? r.HasBlob(f.Hash) : r.HasBlobLocal(f.Hash))) {
        // A table's or collection's version is a manifest whatever its size: one this node has
        // not got is fetched, since its members may be here.
        if (!typed) continue;
        if (!fetch || !fetchManifest(r, f.Hash) || !r.HasBlob(f.Hash)) {
          noteUnreadable(f);
          continue;
        }
      }
      if (!typed && r.HasBlobLocal(f.Hash) && !mayBeJSONObject(r.BlobPath(f.Hash))) {
        read.insert(f.Hash);
        continue;
      }
      auto bytes = fetch ? r.ReadBlob(f.Hash) : base::ReadFile(r.BlobPath(f.Hash));
      if (!bytes.ok()) {
        if (typed) noteUnreadable(f);
        continue;
      }
      read.insert(f.Hash);
      auto m = ParseManifest(*bytes);
      if (!m) continue;
      for (const auto& h : m->Members) {
        if (live.insert(h).second) protectedCount++;
      }
    }
    {
      ASSIGN_OR_RETURN(auto lease, r.DB().Acquire());
      ASSIGN_OR_RETURN(auto st, lease->Query("SELECT DISTINCT hash FROM partial_pieces"));
      RETURN_IF_ERROR(st.ForEachRow([&](const repo::sql::Stmt& row) { live.insert(row.Text(0)); }));
    }
    opsHigh = high;
    return base::Status();
  }

  void noteUnreadable(const repo::FileRec& f) {
    if (unreadHash.empty()) {
      unreadHash = f.Hash;
      unreadName = f.Name;
    }
  }
};

// One blob file met by the walk.
struct BlobFile {
  std::string hash;
  std::string path;
};

std::vector<std::string> sortedEntries(const std::string& dir, bool& missing) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    missing = errno == ENOENT;
    return out;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Walks the blob directory in lexical order: only "xx/" + 62 lower-case hex digits are blobs.
// Part files of resumable fetches, import temporaries and anything else are not looked at.
template <typename F>
void walkBlobs(const std::string& root, F&& each) {
  bool missing = false;
  for (const auto& sub : sortedEntries(root, missing)) {
    if (sub.size() != 2 || !isLowerHex(sub)) continue;
    const std::string dir = root + "/" + sub;
    bool gone = false;
    for (const auto& name : sortedEntries(dir, gone)) {
      if (name.size() != 62 || !isLowerHex(name)) continue;
      if (!each(BlobFile{sub + name, dir + "/" + name})) return;
    }
  }
}

bool statFile(const std::string& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void SetGCStepHookForTest(std::function<void(std::string_view step)> fn) {
  std::lock_guard l(gStepMu);
  gStep = std::move(fn);
}

GCResult GCBlobs(repo::Repo& r, bool apply) {
  GCResult res;
  LiveSet ls;
  if (auto st = ls.extend(r, true); !st.ok()) {
    res.Err = st;
    return res;
  }
  step("marked");
  bool removing = apply && ls.unreadHash.empty();
  const int64_t cutoff = static_cast<int64_t>(::time(nullptr)) -
                         std::chrono::duration_cast<std::chrono::seconds>(GCMinAge).count();
  auto old = [&](const struct stat& st) { return static_cast<int64_t>(st.st_mtim.tv_sec) <= cutoff; };
  GCReport& rep = res.Report;

  walkBlobs(r.Root() + "/blobs", [&](const BlobFile& f) -> bool {
    struct stat st;
    if (!statFile(f.path, st)) return true;  // unreadable or gone: counted nowhere
    rep.OnDisk++;
    if (ls.live.count(f.hash) != 0) {
      rep.Live++;
      return true;
    }
    if (!old(st) || r.BlobLeased(f.hash, GCMinAge)) {
      rep.Young++;
      return true;
    }
    if (removing) {
      // Decide again just before the removal, under the lock, with the catalog as it is now: a
      // version committed since the mark (read here without fetching) may name this blob.
      auto locked = r.LockBlobStore();
      if (r.OpsHigh() != ls.opsHigh) {
        if (auto e = ls.extend(r, false); !e.ok()) {
          res.Err = e;
          return false;
        }
      }
      if (!ls.unreadHash.empty()) {
        removing = false;  // a new version cannot be read here: nothing more goes
      } else {
        if (!statFile(f.path, st)) return true;  // gone meanwhile
        auto rec = r.FileRecord(f.hash);
        if (ls.live.count(f.hash) != 0 || (rec.ok() && !rec->Deleted)) {
          rep.Live++;
          return true;
        }
        if (!old(st) || r.BlobLeased(f.hash, GCMinAge)) {
          rep.Young++;
          return true;
        }
        rep.Orphans++;
        rep.Bytes += static_cast<int64_t>(st.st_size);
        if (rep.SampleNames.size() < 5) rep.SampleNames.emplace_back(base::Short(f.hash, 12));
        step("rechecked");
        if (::unlink(f.path.c_str()) != 0 && errno != ENOENT) {
          res.Err = base::Errorf("removing {}: unlink {}: {}", base::Short(f.hash, 12), f.path,
                                 std::strerror(errno));
          return false;
        }
        rep.Removed++;
        step("unlinked");
        return true;
      }
    }
    rep.Orphans++;
    rep.Bytes += static_cast<int64_t>(st.st_size);
    if (rep.SampleNames.size() < 5) rep.SampleNames.emplace_back(base::Short(f.hash, 12));
    return true;
  });
  rep.Protected = ls.protectedCount;
  if (!res.Err.ok()) return res;
  std::sort(rep.SampleNames.begin(), rep.SampleNames.end());
  if (!ls.unreadHash.empty() && rep.Removed == 0) {
    res.Err = base::Errorf("gc: manifest {}… of {} cannot be read here; nothing removed",
                           base::Short(ls.unreadHash, 12), base::Quote(ls.unreadName));
  } else if (!ls.unreadHash.empty()) {
    // A version committed during the walk, not on this disk yet: removals stopped there.
    res.Err = base::Errorf("gc: manifest {}… of {} cannot be read here; stopped after removing {}",
                           base::Short(ls.unreadHash, 12), base::Quote(ls.unreadName), rep.Removed);
  }
  return res;
}

bool holderCounts(const repo::Holder& h, const std::string& self, int64_t nowMs) {
  return nowMs - h.Ts <= holderFreshMs && h.NodeID > self;
}

OffloadResult Offload(repo::Repo& r, const std::string& table, int64_t keep) {
  OffloadResult res;
  auto tables = localTables(r, true);
  if (!tables.ok()) {
    res.Err = tables.status();
    return res;
  }
  const Table* t = nullptr;
  for (const auto& x : *tables) {
    if (x.Name == table || x.Name == table + ".table" || x.Name == table + ".collection") {
      t = &x;
      break;
    }
  }
  if (t == nullptr) {
    res.Err = base::Errorf("no table named {} here", base::Quote(table));
    return res;
  }
  OffloadReport& rep = res.Report;
  const auto& members = t->Man.Members;
  rep.Members = static_cast<int64_t>(members.size());
  const int64_t cut = std::max<int64_t>(0, rep.Members - std::max<int64_t>(0, keep));
  rep.Kept = rep.Members - cut;
  const int64_t now = r.NowMillis();
  const std::string self = r.Config().NodeID;
  const auto tier = r.tierUploadedSet();
  for (int64_t i = 0; i < cut; i++) {
    const std::string& h = members[static_cast<size_t>(i)];
    if (!r.HasBlobLocal(h)) continue;
    bool verified = tier && tier->count(h) != 0;
    if (!verified) {
      for (const auto& holder : r.BlobHolders(h)) {
        if (holderCounts(holder, self, now)) {
          verified = true;
          break;
        }
      }
    }
    if (!verified) {
      rep.Unverified++;
      continue;
    }
    const std::string path = r.BlobPath(h);
    auto locked = r.LockBlobStore();
    if (r.BlobLeased(h, std::chrono::milliseconds(0))) continue;  // in use: left for next time
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) rep.BytesFreed += static_cast<int64_t>(st.st_size);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      res.Err = base::Errorf("evict {}: unlink {}: {}", base::Short(h, 10), path, std::strerror(errno));
      return res;
    }
    rep.Evicted++;
  }
  return res;
}

}  // namespace vexil::lake
