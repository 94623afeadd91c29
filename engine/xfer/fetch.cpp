#include "xfer/fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "merkle/merkle.h"
#include "ratelimit/ratelimit.h"
#include "secure/secure.h"
#include "sync/seed.h"
#include "wire/wire.h"
#include "xfer/torrent.h"

namespace vexil::xfer {

namespace {

using base::Status;
using Clock = std::chrono::steady_clock;

Status errnoStatus(std::string_view what, const std::string& path, int err) {
  return base::Errorf("{} {}: {}", what, path, std::strerror(err));
}

std::string peerID() { return std::string(wire::kPeerIDPrefix) + std::string(kFetcherTag); }

// The first ten characters of a hash (all of it when shorter).
std::string short10(const std::string& hash) { return hash.substr(0, 10); }

// Refuses catalog records that no valid blob has, or whose pieces would not fit the memory a
// fetch may hold; returns the piece count.
base::Result<int64_t> pieceCount(const repo::FileRec& rec) {
  const int64_t pl = rec.PieceLength;
  if (pl <= 0 || pl % merkle::BlockSize != 0 || (pl & (pl - 1)) != 0) {
    return base::Errorf("piece length {} must be a power-of-two multiple of {}", pl, merkle::BlockSize);
  }
  if (pl > kMaxPieceBytes) {
    return base::Errorf("piece length {} exceeds the {} bytes a fetch holds in memory per piece", pl,
                        kMaxPieceBytes);
  }
  if (rec.Length < 0) return base::Errorf("blob length {} is negative", rec.Length);
  return rec.Length / pl + (rec.Length % pl != 0 ? 1 : 0);
}

base::Result<std::string> wireInfohash(const repo::FileRec& rec, const std::string& hash) {
  ASSIGN_OR_RETURN(std::string ih, InfohashV2(rec.Name, rec.Length, rec.PieceLength, mustHex(hash)));
  return ih.substr(0, 20);
}

// Writes all of data at off.
Status pwriteAll(int fd, std::string_view data, int64_t off, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                         static_cast<off_t>(off) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoStatus("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

// Reads exactly n bytes at off; false on a short file or an error.
bool preadAll(int fd, char* buf, size_t n, int64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(off) + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The largest message a fetch accepts. A holder sends blocks of at most kFetchBlock bytes plus a
// bitfield and a few small messages; reading one message never allocates more than this, so a
// hostile holder cannot make every stream hold the wire's 32 MiB limit.
constexpr uint32_t kMaxFetchMessage = 1 << 20;

struct Message {
  uint8_t ID = 0;
  std::string Payload;
};

// The next message of a holder (keep-alives skipped), refusing anything above kMaxFetchMessage.
base::Result<Message> readMessage(base::Conn& c) {
  while (true) {
    unsigned char len[4];
    RETURN_IF_ERROR(base::ReadFull(c, len, 4));
    uint32_t n = uint32_t{len[0]} << 24 | uint32_t{len[1]} << 16 | uint32_t{len[2]} << 8 | len[3];
    if (n == 0) continue;
    if (n > kMaxFetchMessage) return base::Errorf("message too large: {}", n);
    std::string body(n, '\0');
    RETURN_IF_ERROR(base::ReadFull(c, body.data(), n));
    Message m;
    m.ID = static_cast<uint8_t>(body[0]);
    body.erase(0, 1);
    m.Payload = std::move(body);
    return m;
  }
}

Status syncFd(int fd, const std::string& path) {
  if (::fdatasync(fd) != 0) return errnoStatus("sync", path, errno);
  return {};
}

// The connection to one holder, dialled and (with credentials) secured. Failures here are dial
// failures.
base::Result<std::unique_ptr<base::Conn>> dialHolder(const Endpoint& ep, std::chrono::nanoseconds timeout,
                                                     bool bulk,
                                                     const base::Context& ctx = base::Context::Background()) {
  auto budget = connectBudget(timeout);
  if (ctx.Done()) return ctx.Err();
  auto c = bulk ? sync::DialPeerBulk(ep.Host, ep.Port, budget, ctx) : sync::DialPeer(ep.Host, ep.Port, budget, ctx);
  if (!c.ok()) return c.status();
  std::unique_ptr<base::Conn> conn = std::move(c).value();
  if (ep.Sec) {
    (void)conn->SetDeadline(base::DeadlineIn(budget));
    // The handshake may wait on a holder that never answers.
    std::shared_ptr<base::Conn> tcp(std::move(conn));
    conn = std::make_unique<sync::SharedConn>(tcp);
    sync::OnCancel cancel(ctx, [tcp] { (void)tcp->Close(); });
    auto s = secure::Client(std::move(conn), ep.Sec->PrivSeed, ep.Sec->Pub, ep.Sec->ExpectNodeID);
    if (!s.ok()) return base::Wrap(s.status(), "secure");
    conn = std::move(s->conn);
    (void)conn->SetDeadline(base::NoDeadline());
  }
  ratelimit::FromEnv();
  return ratelimit::Conn(std::move(conn), ratelimit::FetchBucket(), nullptr);
}

// Files the part file of a blob: created when missing, never truncated, closed on destruction.
class PartFile {
 public:
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Open(const std::string& path) {
    path_ = path;
    RETURN_IF_ERROR(base::MakeDirs(path.substr(0, path.rfind('/')), 0755));
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return errnoStatus("open", path, errno);
    return {};
  }
  Status Close() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return errnoStatus("close", path_, errno);
    return {};
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Records verified pieces in partial_pieces, only after the data is on disk: pieces are queued
// as they are written and recorded in batches after one sync of the part file, so a crash can
// leave written pieces unrecorded (fetched again) but never a recorded piece that is not there.
class pieceRecorder {
 public:
  pieceRecorder(repo::Repo& r, std::string hash, const PartFile& part)
      : r_(r), hash_(std::move(hash)), part_(part), last_(Clock::now()) {}

  // A piece of size bytes has been written; records a batch when enough have gathered.
  Status Written(int64_t idx, int64_t size) {
    std::vector<int64_t> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      pending_.push_back(idx);
      pendingBytes_ += size;
      if (pendingBytes_ < kBatchBytes && Clock::now() - last_ < kEvery) return {};
      batch.swap(pending_);
      pendingBytes_ = 0;
      last_ = Clock::now();
    }
    return record(batch);
  }

  // Records everything still waiting.
  Status Flush() {
    std::vector<int64_t> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      batch.swap(pending_);
      pendingBytes_ = 0;
    }
    return record(batch);
  }

 private:
  // Each record waits for the part file to reach the disk; syncing it every 64 MiB keeps the
  // fetch at the disk's write rate (every 16 MiB cost about a tenth of it).
  static constexpr int64_t kBatchBytes = int64_t{64} << 20;
  static constexpr std::chrono::milliseconds kEvery{250};

  Status record(const std::vector<int64_t>& batch) {
    if (batch.empty()) return {};
    std::lock_guard<std::mutex> lock(tableMu_);
    RETURN_IF_ERROR(syncFd(part_.fd(), part_.path()));
    auto lease = r_.DB().Acquire();
    if (!lease.ok()) return {};  // unrecorded pieces are simply fetched again
    auto tx = repo::sql::Tx::Begin(**lease);
    for (int64_t idx : batch) {
      (void)(*lease)->Exec("INSERT OR IGNORE INTO partial_pieces (hash, idx) VALUES (?, ?)", hash_, idx);
    }
    if (tx.ok()) (void)tx->Commit();
    return {};
  }

  repo::Repo& r_;
  std::string hash_;
  const PartFile& part_;
  std::mutex mu_;
  std::vector<int64_t> pending_;
  int64_t pendingBytes_ = 0;
  Clock::time_point last_;
  std::mutex tableMu_;
};

// The pieces recorded for a blob whose data in the part file still matches the piece layer.
// Recorded pieces that do not (a damaged or truncated part file) lose their record and are
// fetched again.
std::vector<bool> verifiedRecorded(repo::Repo& r, const std::string& hash, const PartFile& part,
                                   const std::string& layer, int64_t n, const repo::FileRec& rec) {
  std::vector<bool> done(static_cast<size_t>(n), false);
  std::vector<int64_t> recorded;
  {
    auto lease = r.DB().Acquire();
    if (!lease.ok()) return done;
    auto st = (*lease)->Query("SELECT idx FROM partial_pieces WHERE hash = ?", hash);
    if (!st.ok()) return done;
    while (true) {
      auto row = st->Step();
      if (!row.ok()) return std::vector<bool>(static_cast<size_t>(n), false);
      if (!*row) break;
      recorded.push_back(st->Int64(0));
    }
  }
  std::string buf;
  std::vector<int64_t> damaged;
  for (int64_t idx : recorded) {
    if (idx < 0 || idx >= n || done[static_cast<size_t>(idx)]) continue;
    int64_t off = idx * rec.PieceLength;
    int64_t size = std::min(rec.PieceLength, rec.Length - off);
    buf.resize(static_cast<size_t>(size));
    bool ok = preadAll(part.fd(), buf.data(), buf.size(), off) &&
              merkle::HashBytes(merkle::PieceRootOf(buf, rec.PieceLength)) ==
                  std::string_view(layer).substr(static_cast<size_t>(idx) * 32, 32);
    if (ok) {
      done[static_cast<size_t>(idx)] = true;
    } else {
      damaged.push_back(idx);
    }
  }
  if (!damaged.empty()) {
    if (auto lease = r.DB().Acquire(); lease.ok()) {
      for (int64_t idx : damaged) {
        (void)(*lease)->Exec("DELETE FROM partial_pieces WHERE hash = ? AND idx = ?", hash, idx);
      }
    }
  }
  return done;
}

// Whether a piece layer belongs to the blob: its piece roots, padded with empty pieces, hash up
// to the blob's root. A layer that does not would make every piece check meaningless.
bool layerMatchesRoot(const std::string& layer, int64_t pieceLength, const std::string& hash) {
  std::vector<merkle::Hash> roots(layer.size() / 32);
  for (size_t i = 0; i < roots.size(); ++i) std::memcpy(roots[i].data(), layer.data() + i * 32, 32);
  merkle::Hash pad = merkle::ZeroSubtreeRoot(pieceLength / merkle::BlockSize);
  return merkle::HashBytes(merkle::MerkleRoot(roots, pad)) == mustHex(hash);
}

// One piece over an established connection (see WireFetchSwarm).
Status fetchOnePiece(base::Conn& sock, int64_t index, int64_t size, std::string& buf,
                     bool& unchoked, std::chrono::nanoseconds timeout, const std::atomic<bool>& stop) {
  while (!unchoked) {
    ASSIGN_OR_RETURN(auto m, readMessage(sock));
    (void)sock.SetDeadline(base::DeadlineIn(timeout));
    if (m.ID == sync::kMsgChoke) return base::Error("choked before any request");
    if (m.ID == sync::kMsgUnchoke) unchoked = true;
  }
  std::string reqs;
  for (int64_t off = 0; off < size; off += kFetchBlock) {
    wire::PutU32(reqs, 13);
    reqs.push_back(static_cast<char>(sync::kMsgRequest));
    wire::PutU32(reqs, static_cast<uint32_t>(index));
    wire::PutU32(reqs, static_cast<uint32_t>(off));
    wire::PutU32(reqs, static_cast<uint32_t>(std::min(kFetchBlock, size - off)));
  }
  RETURN_IF_ERROR(sock.Write(reqs.data(), reqs.size()));

  int64_t got = 0;
  while (got < size) {
    if (stop.load()) return base::Error("abandoned: another stream failed");
    ASSIGN_OR_RETURN(auto m, readMessage(sock));
    (void)sock.SetDeadline(base::DeadlineIn(timeout));
    if (m.ID == sync::kMsgChoke) return base::Error("choked mid-download");
    if (m.ID != sync::kMsgPiece) continue;
    if (m.Payload.size() < 8) return base::Error("short piece message");
    int64_t idx = wire::GetU32(m.Payload, 0);
    int64_t off = wire::GetU32(m.Payload, 4);
    int64_t len = static_cast<int64_t>(m.Payload.size()) - 8;
    if (idx != index || off + len > size) continue;
    std::memcpy(buf.data() + off, m.Payload.data() + 8, static_cast<size_t>(len));
    got += len;
  }
  return {};
}

// The shared state of one swarm fetch.
struct Swarm {
  Swarm(repo::Repo& r_, const std::string& hash_, const repo::FileRec& rec_,
        const std::vector<Endpoint>& eps_, const std::string& layer_, const std::string& infohash_,
        std::chrono::nanoseconds timeout_, int workers_, std::vector<int64_t> missing,
        PartFile& part_, pieceRecorder& recorder_)
      : r(r_), hash(hash_), rec(rec_), eps(eps_), layer(layer_), infohash(infohash_),
        timeout(timeout_), workers(workers_), queue(std::move(missing)), part(part_),
        recorder(recorder_) {}

  repo::Repo& r;
  const std::string& hash;
  const repo::FileRec& rec;
  const std::vector<Endpoint>& eps;
  const std::string& layer;
  const std::string& infohash;
  std::chrono::nanoseconds timeout;
  int workers;
  pieceQueue queue;
  PartFile& part;
  pieceRecorder& recorder;

  std::mutex errMu;
  Status err;
  base::Context ctx = base::Context::Background();
  std::atomic<bool> stop{false};
  std::atomic<int> dead{0};
  std::atomic<int64_t> fetched{0};

  // Connections of running workers, closed when the fetch stops so no worker waits on a read.
  std::mutex connMu;
  std::vector<base::Conn*> conns;

  void fail(const Status& e) {
    {
      std::lock_guard<std::mutex> lock(errMu);
      if (err.ok()) err = e;
    }
    if (!stop.exchange(true)) {
      std::lock_guard<std::mutex> lock(connMu);
      for (base::Conn* c : conns) (void)c->Close();
    }
  }
  void retire(const Status& e) {
    sync::DialFailed("fetch", "", e);
    if (++dead >= workers) fail(e);
  }
  void track(base::Conn* c, bool add) {
    std::lock_guard<std::mutex> lock(connMu);
    if (add) {
      conns.push_back(c);
      if (stop.load()) (void)c->Close();
    } else {
      conns.erase(std::remove(conns.begin(), conns.end(), c), conns.end());
    }
  }

  void worker(int w);
};

void Swarm::worker(int w) {
  const Endpoint& ep = eps[static_cast<size_t>(w) % eps.size()];
  const std::string where = ep.String();
  auto c = dialHolder(ep, timeout, true, ctx);
  if (!c.ok()) {
    sync::DialFailed("fetch", where, c.status());
    if (++dead >= workers) fail(c.status());
    return;
  }
  std::unique_ptr<base::Conn> sock = std::move(c).value();
  track(sock.get(), true);
  struct Untrack {
    Swarm* s;
    base::Conn* c;
    ~Untrack() { s->track(c, false); }
  } untrack{this, sock.get()};

  wire::Conn wc(*sock);
  (void)sock->SetDeadline(base::DeadlineIn(timeout));
  if (auto hs = wc.Handshake(infohash, peerID()); !hs.ok()) {
    retire(base::WrapAs(hs.status(), fmt::format("{}: handshake: {}", where, hs.status().message())));
    return;
  }
  if (auto st = wc.WriteMessage(sync::kMsgInterested, {}); !st.ok()) {
    retire(base::Wrap(st, where));
    return;
  }

  std::string buf(static_cast<size_t>(rec.PieceLength), '\0');
  bool unchoked = false;
  while (!stop.load()) {
    auto idx = queue.next();
    if (!idx) return;
    int64_t off = *idx * rec.PieceLength;
    int64_t size = std::min(rec.PieceLength, rec.Length - off);
    if (auto st = fetchOnePiece(*sock, *idx, size, buf, unchoked, timeout, stop); !st.ok()) {
      queue.giveBack(*idx);
      retire(base::WrapAs(st, fmt::format("{}: piece {}: {}", where, *idx, st.message())));
      return;
    }
    std::string_view data(buf.data(), static_cast<size_t>(size));
    if (merkle::HashBytes(merkle::PieceRootOf(data, rec.PieceLength)) !=
        std::string_view(layer).substr(static_cast<size_t>(*idx) * 32, 32)) {
      fail(base::Errorf("piece {} from {} failed verification", *idx, where));
      return;
    }
    if (!queue.complete(*idx)) continue;
    if (auto st = pwriteAll(part.fd(), data, off, part.path()); !st.ok()) {
      fail(st);
      return;
    }
    ++fetched;
    if (auto st = recorder.Written(*idx, size); !st.ok()) {
      fail(st);
      return;
    }
  }
}

// Fetches a blob of at most one piece from one holder into its part file, checks it against its
// root and leaves it closed for the caller to adopt. A batched fetch sends its handshake and
// interested in one write, and leaves the sync of the part file to the caller, which syncs many at
// once. dialFailed, when given,
// tells whether the holder could not be reached at all (dial or secure handshake), as opposed to a
// holder that answered but did not serve the blob.
Status fetchSingleToPart(repo::Repo& r, const std::string& hash, const repo::FileRec& rec, const Endpoint& ep,
                         std::chrono::nanoseconds timeout, const base::Context& ctx, bool* dialFailed,
                         bool batched = false) {
  ASSIGN_OR_RETURN(std::string infohash, wireInfohash(rec, hash));
  const std::string partPath = r.PartPath(hash);
  if (partPath.empty()) return base::Errorf("refusing blob name {}", base::Quote(hash));

  auto c = dialHolder(ep, timeout, false, ctx);
  if (!c.ok()) {
    sync::DialFailed("fetch", fmt::format("{}:{}", ep.Host, ep.Port), c.status());
    if (dialFailed != nullptr) *dialFailed = true;
    return c.status();
  }
  std::unique_ptr<base::Conn> sock = std::move(c).value();
  struct Closer {
    base::Conn* c;
    ~Closer() { (void)c->Close(); }
  } closer{sock.get()};
  sync::OnCancel cancel(ctx, [s = sock.get()] { (void)s->Close(); });
  wire::Conn wc(*sock);
  (void)sock->SetDeadline(base::DeadlineIn(timeout));
  if (batched) {
    // The handshake and interested leave together; the holder reads them in turn.
    std::string hello = wire::HandshakeBytes(infohash, peerID());
    wire::PutU32(hello, 1);
    hello.push_back(static_cast<char>(sync::kMsgInterested));
    RETURN_IF_ERROR(sock->Write(hello.data(), hello.size()));
    if (auto hs = wc.ReadHandshake(); !hs.ok()) return base::Wrap(hs.status(), "handshake");
  } else {
    if (auto hs = wc.Handshake(infohash, peerID()); !hs.ok()) return base::Wrap(hs.status(), "handshake");
    RETURN_IF_ERROR(wc.WriteMessage(sync::kMsgInterested, {}));
  }

  // A single piece is at most kMaxPieceBytes (pieceCount refused larger pieces).
  std::string buf(static_cast<size_t>(rec.Length), '\0');
  int64_t got = 0;
  bool requested = false;
  while (got < rec.Length) {
    auto m = readMessage(*sock);
    if (!m.ok()) return base::Wrap(m.status(), "mid-fetch");
    if (m->ID == sync::kMsgChoke) return base::Error("choked mid-download");
    if (m->ID == sync::kMsgUnchoke && !requested) {
      requested = true;
      std::string reqs;
      for (int64_t off = 0; off < rec.Length; off += kFetchBlock) {
        wire::PutU32(reqs, 13);
        reqs.push_back(static_cast<char>(sync::kMsgRequest));
        wire::PutU32(reqs, 0);
        wire::PutU32(reqs, static_cast<uint32_t>(off));
        wire::PutU32(reqs, static_cast<uint32_t>(std::min(kFetchBlock, rec.Length - off)));
      }
      RETURN_IF_ERROR(sock->Write(reqs.data(), reqs.size()));
      continue;
    }
    if (m->ID != sync::kMsgPiece) continue;
    if (m->Payload.size() < 8) return base::Error("short piece message");
    int64_t off = wire::GetU32(m->Payload, 4);
    int64_t len = static_cast<int64_t>(m->Payload.size()) - 8;
    if (off + len > rec.Length) return base::Error("piece overruns file");
    std::memcpy(buf.data() + off, m->Payload.data() + 8, static_cast<size_t>(len));
    got += len;
  }

  merkle::Hash root = merkle::MerkleRoot(merkle::BlockHashes(buf), merkle::zeroHash);
  if (merkle::HashBytes(root) != mustHex(hash)) return base::Error("verification failed: root mismatch");

  // On disk before the repository records the blob as held.
  PartFile part;
  RETURN_IF_ERROR(part.Open(partPath));
  if (::ftruncate(part.fd(), 0) != 0) return errnoStatus("truncate", partPath, errno);
  RETURN_IF_ERROR(pwriteAll(part.fd(), buf, 0, partPath));
  if (!batched) RETURN_IF_ERROR(syncFd(part.fd(), partPath));
  return part.Close();
}

}  // namespace

std::string Endpoint::String() const { return base::JoinHostPort(Host, Port); }

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  const char* p = v;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (*p < '0' || *p > '9') return def;
  long long n = 0;
  while (*p >= '0' && *p <= '9') {
    n = n * 10 + (*p++ - '0');
    if (n > 1'000'000'000) break;
  }
  if (neg || n <= 0) return def;
  return static_cast<int>(std::min<long long>(n, 1'000'000'000));
}

int FetchStreams() {
  static const int n = envInt("VEXIL_FETCH_STREAMS", 8);
  return n;
}

std::chrono::nanoseconds connectBudget(std::chrono::nanoseconds timeout) {
  if (timeout <= std::chrono::nanoseconds::zero() || timeout > ConnectTimeout) return ConnectTimeout;
  return timeout;
}

std::optional<sync::SecCfg> SecFor(repo::Repo& r, const repo::PeerInfo& peer) {
  const char* tls = std::getenv("VEXIL_WIRE_TLS");
  if (tls != nullptr && std::string_view(tls) == "0") return std::nullopt;
  if (peer.WireTls != 1) return std::nullopt;
  auto seed = base::HexDecode(r.Config().PrivateKey);
  auto pub = base::HexDecode(r.Config().PublicKey);
  if (!seed.ok() || !pub.ok()) return std::nullopt;
  return sync::SecCfg{std::move(seed).value(), std::move(pub).value(), peer.NodeID, {}};
}

std::optional<sync::SecCfg> SecForNodeID(repo::Repo& r, const std::string& node_id) {
  auto peers = r.KnownPeers(0);
  if (!peers.ok()) return std::nullopt;
  for (const repo::PeerInfo& p : *peers) {
    if (p.NodeID == node_id) return SecFor(r, p);
  }
  return std::nullopt;
}

// ---- pieceQueue --------------------------------------------------------------------------------

pieceQueue::pieceQueue(std::vector<int64_t> wanted) : pending_(std::move(wanted)) {
  left_ = static_cast<int64_t>(pending_.size());
}

std::optional<int64_t> pieceQueue::next() {
  std::lock_guard<std::mutex> lock(mu_);
  if (left_ == 0) return std::nullopt;
  if (!pending_.empty()) {
    int64_t idx = pending_.back();
    pending_.pop_back();
    ++inflight_[idx];
    return idx;
  }
  std::optional<int64_t> best;
  int bestCount = 0;
  for (const auto& [idx, count] : inflight_) {
    if (done_.count(idx) != 0) continue;
    if (!best || count < bestCount) {
      best = idx;
      bestCount = count;
    }
  }
  if (best) ++inflight_[*best];
  return best;
}

void pieceQueue::giveBack(int64_t idx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_.count(idx) != 0) return;
  auto it = inflight_.find(idx);
  if (it != inflight_.end() && it->second > 1) {
    --it->second;
    return;
  }
  if (it != inflight_.end()) inflight_.erase(it);
  pending_.push_back(idx);
}

bool pieceQueue::complete(int64_t idx) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_.count(idx) != 0) return false;
  done_[idx] = true;
  --left_;
  return true;
}

int64_t pieceQueue::left() {
  std::lock_guard<std::mutex> lock(mu_);
  return left_;
}

// ---- Fetches -----------------------------------------------------------------------------------

Status WireFetchEndpoint(repo::Repo& r, const std::string& hash, const Endpoint& ep,
                         std::chrono::nanoseconds timeout, const base::Context& ctx) {
  ASSIGN_OR_RETURN(repo::FileRec rec, r.FileRecord(hash));
  ASSIGN_OR_RETURN(int64_t pieces, pieceCount(rec));
  if (pieces > 1) return base::Error("multi-piece file: use the sidecar fetch");
  RETURN_IF_ERROR(fetchSingleToPart(r, hash, rec, ep, timeout, ctx, nullptr));
  return r.AdoptBlob(hash, r.PartPath(hash));
}

Status WireFetchSwarm(repo::Repo& r, const std::string& hash, const std::vector<Endpoint>& endpoints,
                      std::chrono::nanoseconds timeout) {
  return WireFetchSwarmWith(r, hash, endpoints, timeout, SwarmOptions{});
}

Status WireFetchSwarmWith(repo::Repo& r, const std::string& hash, const std::vector<Endpoint>& endpoints,
                          std::chrono::nanoseconds timeout, const SwarmOptions& opts) {
  if (endpoints.empty()) return base::Error("no holder to fetch from");
  const base::Context ctx = opts.Ctx != nullptr ? *opts.Ctx : base::Context::Background();
  ASSIGN_OR_RETURN(repo::FileRec rec, r.FileRecord(hash));
  ASSIGN_OR_RETURN(int64_t n, pieceCount(rec));

  if (n <= 1) {
    std::string errs;
    for (const Endpoint& ep : endpoints) {
      Status st = WireFetchEndpoint(r, hash, ep, timeout, ctx);
      if (st.ok()) return st;
      if (ctx.Done()) return st;
      if (!errs.empty()) errs += "; ";
      errs += fmt::format("{}:{}: {}", ep.Host, ep.Port, st.message());
    }
    return base::Error(errs);
  }

  auto layer = r.PieceLayer(hash);
  if (!layer.ok() || static_cast<int64_t>(layer->size()) != 32 * n) {
    return base::Errorf("no piece layer for {} — sync metadata first", short10(hash));
  }
  if (!layerMatchesRoot(*layer, rec.PieceLength, hash)) {
    return base::Errorf("piece layer of {} does not hash to its root", short10(hash));
  }
  ASSIGN_OR_RETURN(std::string infohash, wireInfohash(rec, hash));
  const std::string partPath = r.PartPath(hash);
  if (partPath.empty()) return base::Errorf("refusing blob name {}", base::Quote(hash));
  PartFile part;
  RETURN_IF_ERROR(part.Open(partPath));

  // Resume from the recorded pieces that the part file really holds.
  std::vector<bool> done = verifiedRecorded(r, hash, part, *layer, n, rec);
  std::vector<int64_t> missing;
  for (int64_t i = 0; i < n; ++i) {
    if (!done[static_cast<size_t>(i)]) missing.push_back(i);
  }
  const int64_t needed = static_cast<int64_t>(missing.size());
  if (needed == 0) {
    RETURN_IF_ERROR(syncFd(part.fd(), partPath));
    RETURN_IF_ERROR(part.Close());
    return r.AdoptBlob(hash, partPath);
  }

  int64_t streams = opts.Streams > 0 ? opts.Streams : FetchStreams();
  streams = std::min(streams, std::max<int64_t>(1, kMaxFetchBytes / rec.PieceLength));
  const int workers = static_cast<int>(std::min(needed, streams));
  pieceRecorder recorder(r, hash, part);
  Swarm s(r, hash, rec, endpoints, *layer, infohash, timeout, workers, std::move(missing), part,
          recorder);
  s.ctx = ctx;
  sync::OnCancel cancel(ctx, [&s, ctx] { s.fail(ctx.Err()); });
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers));
  for (int w = 0; w < workers; ++w) threads.emplace_back([&s, w] { s.worker(w); });
  for (auto& t : threads) t.join();

  Status recorded = recorder.Flush();
  if (!recorded.ok()) s.fail(recorded);
  if (s.err.ok() && s.queue.left() > 0) {
    s.fail(base::Error("no stream is left to fetch the remaining pieces"));
  }
  if (!s.err.ok()) {
    int64_t held = n - needed + s.fetched.load();
    return base::WrapAs(s.err, fmt::format("mid-fetch ({}/{} pieces, partial kept for resume): {}", held, n,
                                           s.err.message()));
  }
  RETURN_IF_ERROR(syncFd(part.fd(), partPath));
  RETURN_IF_ERROR(part.Close());
  return r.AdoptBlob(hash, partPath);
}

// ---- Batches -----------------------------------------------------------------------------------

namespace {

// Part files synced at once when a group is adopted.
constexpr size_t kSyncThreads = 16;

// The shared state of one batch fetch of one-piece blobs.
class Batch {
 public:
  Batch(repo::Repo& r, std::chrono::nanoseconds timeout, int perHolder, size_t adoptEvery,
        const base::Context& ctx)
      : r_(r), timeout_(timeout), perHolder_(perHolder), adoptEvery_(adoptEvery), ctx_(ctx) {}

  // Adds a blob with its record and holders; its status goes to *out.
  void Add(const std::string& hash, repo::FileRec rec, const std::vector<Endpoint>& eps, Status* out) {
    Item it;
    it.hash = hash;
    it.rec = std::move(rec);
    it.out = out;
    for (const Endpoint& ep : eps) it.holders.push_back(holderIndex(ep));
    items_.push_back(std::move(it));
  }

  // Runs the batch to its end: every blob adopted or failed.
  void Run() {
    // Adoption runs beside the fetches, a group at a time: whatever arrived while the previous
    // group was being synced and moved, so little is left to adopt when the last fetch ends.
    std::thread adopter([this] { adoptLoop(); });
    {
      sync::OnCancel cancel(ctx_, [this] { stop(); });
      std::unique_lock<std::mutex> lock(mu_);
      for (size_t i = 0; i < items_.size(); ++i) assign(i, lock);
      cv_.wait(lock, [this] { return running_ == 0; });
      fetchEnded_ = true;
      adoptCv_.notify_all();
    }
    for (auto& t : threads_) t.join();
    adopter.join();
  }

 private:
  struct Item {
    std::string hash;
    repo::FileRec rec;
    std::vector<size_t> holders;  // indexes into holders_, best first
    size_t next = 0;              // the next of them to try
    std::string errs;             // "host:port: error" of every failed try, joined by "; "
    Status* out = nullptr;
  };
  struct Holder {
    Endpoint ep;
    std::deque<size_t> queue;  // items waiting for this holder
    int workers = 0;
    bool dead = false;
    bool served = false;  // one blob came from it in this batch
    int failedDials = 0;  // in a row
    Status deadWhy;
  };

  size_t holderIndex(const Endpoint& ep) {
    std::string key = ep.String() + "|" + (ep.Sec ? ep.Sec->ExpectNodeID : std::string("-"));
    auto [it, added] = byKey_.emplace(key, holders_.size());
    if (added) {
      holders_.emplace_back();
      holders_.back().ep = ep;
    }
    return it->second;
  }

  void finish(size_t i, Status st, std::unique_lock<std::mutex>&) {
    *items_[i].out = std::move(st);
  }

  // Hands item i to the next holder it has not tried that is still worth dialling; fails it
  // when none is left. Holds mu_.
  void assign(size_t i, std::unique_lock<std::mutex>& lock) {
    Item& it = items_[i];
    while (it.next < it.holders.size()) {
      size_t h = it.holders[it.next++];
      Holder& ho = holders_[h];
      if (ho.dead) {
        note(it, ho, ho.deadWhy);
        continue;
      }
      if (stopped_) break;
      ho.queue.push_back(i);
      if (ho.workers < perHolder_) {
        ++ho.workers;
        ++running_;
        threads_.emplace_back([this, h] { worker(h); });
      }
      return;
    }
    if (stopped_) {
      finish(i, ctx_.Err(), lock);
    } else if (it.holders.empty()) {
      finish(i, base::Error("no holder to fetch from"), lock);
    } else {
      finish(i, base::Error(it.errs.empty() ? std::string("stopped") : it.errs), lock);
    }
  }

  static void note(Item& it, const Holder& ho, const Status& st) {
    if (!it.errs.empty()) it.errs += "; ";
    it.errs += fmt::format("{}:{}: {}", ho.ep.Host, ho.ep.Port, st.message());
  }

  void worker(size_t h) {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      Holder& ho = holders_[h];
      if (ho.queue.empty() || ho.dead || stopped_) break;
      size_t i = ho.queue.front();
      ho.queue.pop_front();
      const Endpoint ep = ho.ep;
      lock.unlock();
      bool dialFailed = false;
      Status st = fetchSingleToPart(r_, items_[i].hash, items_[i].rec, ep, timeout_, ctx_, &dialFailed,
                                    /*batched=*/true);
      lock.lock();
      Holder& hh = holders_[h];
      if (st.ok()) {
        hh.served = true;
        hh.failedDials = 0;
        done_.push_back(i);
        adoptCv_.notify_one();
      } else {
        note(items_[i], hh, st);
        if (dialFailed && !hh.dead && (!hh.served || ++hh.failedDials >= 3)) {
          // Not worth dialling again in this batch: its waiting blobs move on.
          hh.dead = true;
          hh.deadWhy = st;
          std::deque<size_t> waiting;
          waiting.swap(hh.queue);
          for (size_t w : waiting) assign(w, lock);
        }
        assign(i, lock);
      }
    }
    --holders_[h].workers;
    --running_;
    if (running_ == 0) cv_.notify_all();
  }

  // Adopts the downloads as they arrive, at most adoptEvery_ at a time, until the fetches have
  // ended and nothing is left.
  void adoptLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      adoptCv_.wait(lock, [this] { return !done_.empty() || fetchEnded_; });
      if (done_.empty()) return;
      std::vector<size_t> batch;
      if (done_.size() <= adoptEvery_) {
        batch.swap(done_);
      } else {
        batch.assign(done_.begin(), done_.begin() + static_cast<std::ptrdiff_t>(adoptEvery_));
        done_.erase(done_.begin(), done_.begin() + static_cast<std::ptrdiff_t>(adoptEvery_));
      }
      lock.unlock();
      adopt(batch);
      lock.lock();
    }
  }

  // Syncs and adopts one group of downloads.
  void adopt(const std::vector<size_t>& batch) {
    // Each download reaches the disk before it is moved into place. The syncs run several at a
    // time, since the file system commits concurrent syncs together, where one after the other
    // each would wait for a commit of its own.
    std::vector<Status> synced(batch.size());
    {
      std::atomic<size_t> next{0};
      auto work = [&] {
        for (size_t k = next++; k < batch.size(); k = next++) {
          const std::string path = r_.PartPath(items_[batch[k]].hash);
          int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) {
            synced[k] = errnoStatus("open", path, errno);
            continue;
          }
          synced[k] = syncFd(fd, path);
          ::close(fd);
        }
      };
      const size_t threads = std::min<size_t>(kSyncThreads, batch.size());
      std::vector<std::thread> pool;
      for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
      work();
      for (auto& t : pool) t.join();
    }
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<size_t> which;
    for (size_t k = 0; k < batch.size(); ++k) {
      if (!synced[k].ok()) continue;
      files.emplace_back(items_[batch[k]].hash, r_.PartPath(items_[batch[k]].hash));
      which.push_back(k);
    }
    std::vector<Status> sts = r_.AdoptBlobs(files);
    for (size_t j = 0; j < which.size(); ++j) synced[which[j]] = sts[j];
    std::unique_lock<std::mutex> lock(mu_);
    for (size_t k = 0; k < batch.size(); ++k) finish(batch[k], synced[k], lock);
  }

  // The context ended: nothing more is dialled and the blobs still waiting fail (connections in
  // use close through their own cancel hooks).
  void stop() {
    std::unique_lock<std::mutex> lock(mu_);
    stopped_ = true;
    for (Holder& ho : holders_) {
      std::deque<size_t> waiting;
      waiting.swap(ho.queue);
      for (size_t w : waiting) finish(w, ctx_.Err(), lock);
    }
  }

  repo::Repo& r_;
  std::chrono::nanoseconds timeout_;
  int perHolder_;
  size_t adoptEvery_;
  const base::Context& ctx_;

  std::vector<Item> items_;
  std::deque<Holder> holders_;
  std::map<std::string, size_t> byKey_;

  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;     // workers running
  bool stopped_ = false;
  std::vector<size_t> done_;  // fetched, waiting for adoption
  std::vector<std::thread> threads_;
  std::condition_variable adoptCv_;
  bool fetchEnded_ = false;  // every worker has ended: the adopter empties done_ and ends
};

}  // namespace

std::vector<Status> WireFetchBatch(repo::Repo& r, const std::vector<BatchBlob>& blobs,
                                   std::chrono::nanoseconds timeout, const BatchOptions& opts) {
  const base::Context ctx = opts.Ctx != nullptr ? *opts.Ctx : base::Context::Background();
  std::vector<Status> out(blobs.size());
  const int perHolder = opts.PerHolder > 0 ? opts.PerHolder : FetchStreams();
  const size_t adoptEvery = opts.AdoptEvery > 0 ? static_cast<size_t>(opts.AdoptEvery) : 256;
  Batch batch(r, timeout, perHolder, adoptEvery, ctx);
  std::vector<size_t> larger;
  std::map<std::string, size_t> first;  // a hash named twice is fetched once
  std::vector<std::pair<size_t, size_t>> twins;
  for (size_t i = 0; i < blobs.size(); ++i) {
    const BatchBlob& b = blobs[i];
    if (auto [it, added] = first.emplace(b.Hash, i); !added) {
      twins.emplace_back(i, it->second);
      continue;
    }
    if (b.Endpoints.empty()) {
      out[i] = base::Error("no holder to fetch from");
      continue;
    }
    auto rec = r.FileRecord(b.Hash);
    if (!rec.ok()) {
      out[i] = rec.status();
      continue;
    }
    auto n = pieceCount(*rec);
    if (!n.ok()) {
      out[i] = n.status();
      continue;
    }
    if (*n > 1) {
      larger.push_back(i);
      continue;
    }
    batch.Add(b.Hash, std::move(rec).value(), b.Endpoints, &out[i]);
  }
  batch.Run();
  for (size_t i : larger) {
    SwarmOptions so;
    so.Ctx = opts.Ctx;
    out[i] = WireFetchSwarmWith(r, blobs[i].Hash, blobs[i].Endpoints, timeout, so);
  }
  for (auto [i, j] : twins) out[i] = out[j];
  return out;
}

}  // namespace vexil::xfer
