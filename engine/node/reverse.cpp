/*
 * Answers requests that arrive over a reverse channel, lets the lake fetch through a hub, and
 * takes in pushed blobs. A request's "t" value picks the branch in LeafHandler; a blob request
 * runs through sendBlob into SendFileParts, which hands out the file piece by piece before the
 * final answer returns. On the taking side, TakePulled and TakeInline share pushedRecord as their
 * gate, then either fetch over the wire or fill a temporary file that is adopted only once its
 * root matches. The repo is held by reference, so it must outlive the handler and the fetcher
 * built on it.
 */
#include "node/reverse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "merkle/merkle.h"
#include "repo/peer.h"
#include "xfer/fetch.h"

namespace vexil::node {

namespace {

// A missing key gives an empty string, which later checks refuse: an empty hash is no content
// address and an empty "t" is an unknown request.
std::string textOf(const bencode::Dict& d, std::string_view key) {
  const std::string* s = bencode::GetString(d, key);
  return s ? *s : std::string();
}

// Accepts exactly 64 lowercase hex digits. The hash goes on to BlobPath, so dots and slashes must
// be stopped here; uppercase hex is refused too.
bool contentAddress(const std::string& h) {
  if (h.size() != 64) return false;
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Writes all of data to fd.
base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write {}: {}", path, std::strerror(errno));
    }
    // A write may take fewer bytes than asked, so the loop resumes at the first unwritten one.
    off += size_t(w);
  }
  return base::Status();
}

// Streams one held blob as "blob-part" messages.
base::Status sendBlob(repo::Repo& r, const std::string& hash, const sync::ReverseSend& send) {
  if (!contentAddress(hash)) return base::Errorf("not a content address: {}", base::Quote(hash));
  if (!r.HasBlobLocal(hash)) return base::Errorf("blob {} is not held here", base::Short(hash, 10));
  return SendFileParts(r.BlobPath(hash), "blob-part", send);
}

class LakeHub : public lake::ReverseFetcher {
 public:
  LakeHub(repo::Repo& r, std::shared_ptr<sync::Hub> hub) : r_(r), hub_(std::move(hub)) {}
  bool Has(const std::string& node_id) override { return hub_->Has(node_id); }
  base::Status FetchReverse(const std::string& node_id, const std::string& hash, const std::string& dest,
                            std::chrono::nanoseconds timeout) override {
    // Stays -1 when the catalog has no record of the hash; otherwise the hub is given the recorded
    // length as the limit.
    int64_t max_len = -1;
    if (auto rec = r_.FileRecord(hash); rec.ok()) max_len = rec->Length;
    auto n = hub_->FetchReverse(node_id, hash, dest, timeout, max_len);
    return n.ok() ? base::Status() : n.status();
  }
  base::Result<std::vector<std::string>> BlobsReverse(const std::string& node_id,
                                                      std::chrono::nanoseconds timeout) override {
    return hub_->BlobsReverse(node_id, timeout);
  }
  base::Result<sync::QueryOutcome> QueryReverse(const std::string& node_id, const std::string& sql,
                                                const std::vector<sync::ViewSpec>& views, const std::string& spill,
                                                std::chrono::nanoseconds idle, int threads) override {
    return hub_->QueryReverse(node_id, sql, views, spill, idle, threads);
  }
  int64_t EstimateReverse(const std::string& node_id, const std::string& shape, int64_t n, int64_t budgetMs,
                          std::chrono::nanoseconds timeout) override {
    sync::Hub::Estimate e = hub_->EstimateReverse(node_id, "", shape, n, budgetMs, timeout);
    // A failed estimate becomes 0, so the caller cannot tell it from a real take of 0.
    return e.Err.ok() ? e.Take : 0;
  }

 private:
  repo::Repo& r_;
  std::shared_ptr<sync::Hub> hub_;
};

}  // namespace

// An empty file sends no message and still succeeds. A file of 2.5 MiB goes out as parts of 1 MiB,
// 1 MiB and 0.5 MiB when each read fills the buffer.
base::Status SendFileParts(const std::string& path, const std::string& kind, const sync::ReverseSend& send) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::string buf(kReversePart, '\0');
  base::Status st;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = base::Errorf("read {}: {}", path, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    // Only the n bytes just read are sent; after a short read the rest of buf still holds bytes of
    // the part before.
    st = send(bencode::Dict{{"t", kind}, {"data", std::string(buf.data(), size_t(n))}});
    if (!st.ok()) break;
  }
  ::close(fd);
  return st;
}

sync::ReverseHandler LeafHandler(repo::Repo& r, sync::ReverseHandler sql) {
  return [&r, sql = std::move(sql)](const bencode::Dict& req,
                                    const sync::ReverseSend& send) -> std::pair<bencode::Dict, base::Status> {
    const std::string t = textOf(req, "t");
    if (t == "ping") return {bencode::Dict{}, base::Status()};
    if (t == "blobs") {
      bencode::List l;
      // If the held blobs cannot be listed, the answer is still a success with an empty list.
      if (auto held = repo::Peer(&r).LocalBlobHashes()) {
        for (const std::string& h : *held) l.emplace_back(h);
      }
      return {bencode::Dict{{"blobs", std::move(l)}}, base::Status()};
    }
    if (t == "blob") {
      base::Status st = sendBlob(r, textOf(req, "hash"), send);
      // The outcome is given twice: as "ok" 1 or 0 in the closing message, and as the status
      // returned beside it. Parts may already have been sent when a later read fails.
      bencode::Dict done{{"t", "blob-result"}, {"ok", int64_t{st.ok() ? 1 : 0}}};
      return {std::move(done), st};
    }
    if (t == "query" || t == "estimate") {
      if (!sql) return {bencode::Dict{}, base::Error("this node serves no SQL queries")};
      return sql(req, send);
    }
    return {bencode::Dict{}, base::Errorf("unknown request {}", base::Quote(t))};
  };
}

std::shared_ptr<lake::ReverseFetcher> LakeReverse(repo::Repo& r, std::shared_ptr<sync::Hub> hub) {
  return std::make_shared<LakeHub>(r, std::move(hub));
}

namespace {

// The catalog's record of a pushed blob: only a live file the catalog names is taken.
base::Result<repo::FileRec> pushedRecord(repo::Repo& r, const std::string& hash) {
  if (!contentAddress(hash)) return base::Errorf("not a content address: {}", base::Quote(hash));
  // A hash the catalog does not know ends here with the lookup's own error.
  ASSIGN_OR_RETURN(repo::FileRec rec, r.FileRecord(hash));
  if (rec.Deleted) return base::Errorf("file {} is deleted", base::Short(hash, 10));
  return rec;
}

}  // namespace

base::Status TakePulled(repo::Repo& r, const std::string& hash, const std::string& host, int port) {
  // The record is wanted only for the refusals that come with looking it up; its fields are not
  // used.
  ASSIGN_OR_RETURN(repo::FileRec rec, pushedRecord(r, hash));
  (void)rec;
  // A blob already held counts as success, without contacting the pusher.
  if (r.HasBlobLocal(hash)) return base::Status();
  xfer::Endpoint ep;
  ep.Host = host;
  ep.Port = port;
  // The pusher's temporary seed speaks the secure wire with its library's keys; the blob is
  // checked against the catalog's roots, whoever serves it.
  auto seed = base::HexDecode(r.Config().PrivateKey);
  auto pub = base::HexDecode(r.Config().PublicKey);
  // Both keys must decode before the secure settings are filled in; otherwise ep.Sec keeps its
  // default.
  if (seed.ok() && pub.ok()) ep.Sec = sync::SecCfg{*seed, *pub, "", {}};
  return xfer::WireFetchSwarm(r, hash, {ep}, std::chrono::seconds(120));
}

base::Status TakeInline(repo::Repo& r, const std::string& hash,
                        const std::function<base::Result<sync::InlinePart>()>& next) {
  ASSIGN_OR_RETURN(repo::FileRec rec, pushedRecord(r, hash));
  // Each push writes a file of its own, created here and written by nobody else, so the bytes
  // hashed below are exactly the bytes adopted, however many pushes of this blob run at once. It
  // is named as a blob import's temporary, so one a killed process leaves is swept at next open.
  const std::string tmp = fmt::format("{}.{}.tmp", r.BlobPath(hash), base::RandomHex(12));
  // The error code is not read: if the directory could not be made, the open below fails and
  // reports it.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(tmp).parent_path(), ec);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::Errorf("create {}: {}", tmp, std::strerror(errno));
  // Runs on every return below, including those inside the macros. It refers to tmp and fd rather
  // than copying them, so it sees fd set to -1 later.
  struct Cleanup {
    const std::string& p;
    int& fd;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) std::remove(p.c_str());
    }
  } cleanup{tmp, fd};
  merkle::BlockHasher hasher;
  for (;;) {
    ASSIGN_OR_RETURN(sync::InlinePart part, next());
    if (part.End) break;
    // Checked before the part is hashed or written, so the file never grows past the catalog's
    // length. With 262144 of 300000 bytes taken, another 65536 would make 327680 and is refused.
    if (hasher.Length() + int64_t(part.Data.size()) > rec.Length) {
      return base::Errorf("the pushed stream is longer than the blob's {} byte(s)", rec.Length);
    }
    hasher.Write(part.Data);
    RETURN_IF_ERROR(writeAll(fd, part.Data, tmp));
  }
  // The bytes are flushed to disk before the file can be adopted.
  if (::fsync(fd) != 0) return base::Errorf("sync {}: {}", tmp, std::strerror(errno));
  ::close(fd);
  // Tells Cleanup the descriptor is gone; closing the number again could hit a file another thread
  // has just opened.
  fd = -1;
  merkle::FileHashes fh = hasher.Finish();
  if (fh.Length != rec.Length) {
    return base::Errorf("the pushed stream ended at {} of {} byte(s)", fh.Length, rec.Length);
  }
  // The tree must be built with the record's piece length, since the root is compared with the
  // catalog's hash.
  ASSIGN_OR_RETURN(merkle::Tree tree, merkle::FileTree(fh.Blocks, fh.Length, rec.PieceLength));
  if (base::HexEncode(tree.PiecesRoot) != hash) {
    return base::Errorf("verification failed: {} byte(s) arrived and the root does not match", fh.Length);
  }
  // A copy already held stays: it was checked when it came, and readers may have it open.
  if (r.HasBlobLocal(hash)) return base::Status();
  RETURN_IF_ERROR(r.AdoptBlob(hash, tmp));
  // Set only after adoption succeeds, so a failed AdoptBlob still has its temporary file removed.
  cleanup.keep = true;
  return base::Status();
}

}  // namespace vexil::node
