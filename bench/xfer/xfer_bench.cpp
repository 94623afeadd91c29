// Blob transfer benchmarks over loopback.
//
// Seeding: a BitTorrent v2 client (libtorrent through python3-libtorrent) downloads a blob from
// ServeSeed by its v2 infohash alone (metadata, hash requests, pieces); compared with libtorrent
// seeding the same file as a v2 torrent to libtorrent. The time is the client's own, from adding
// the torrent to holding every piece (interpreter start excluded).
//
// Fetching: WireFetchSwarm takes the blob from two seeders with the default 8 streams, checking
// every piece against the piece layer, writing it to disk and syncing it; compared with libtorrent
// fetching the same file from two libtorrent seeders from the same starting point (the piece
// layer known, no metadata exchange) and syncing the file once it holds every piece, and with the
// ceiling of the work the fetch does with its 8 streams and 8 hashing threads: min(loopback TCP
// over 8 streams, SHA-256 on 8 threads, writing and syncing a file of the blob's length).
//
// Resume: a fetch cut off by its only seeder after some pieces, then resumed from a good seeder;
// the counter reports how many recorded pieces were asked for again (should be 0).
//
// The blob is XFER_BENCH_MB MiB (default 1024) of pseudo-random bytes in 1 MiB pieces, made once
// per run in a temporary directory that is removed at exit.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/loopback_test.h"
#include "base/net.h"
#include "merkle/merkle.h"
#include "repo/repo.h"
#include "sync/seed.h"
#include "wire/wire.h"
#include "xfer/fetch.h"
#include "xfer/torrent.h"

namespace {

using namespace std::chrono_literals;
namespace xfer = vexil::xfer;
namespace sync = vexil::sync;

// ---- The blob ----------------------------------------------------------------------------------

struct Blob {
  std::string dir;
  std::string path;  // dir/blob.bin
  int64_t length = 0;
  int64_t pieceLength = 0;
  std::string hash;  // hex root
  std::string layer;
  sync::SeedFile seed;
  std::string ih20;
};

Blob* g_blob = nullptr;

void removeBlob() {
  if (g_blob != nullptr) (void)base::RemoveAll(g_blob->dir);
}

const Blob& blob() {
  if (g_blob != nullptr) return *g_blob;
  auto* b = new Blob();
  const char* mb = std::getenv("XFER_BENCH_MB");
  int64_t mib = mb != nullptr && std::atoi(mb) > 0 ? std::atoi(mb) : 1024;
  b->length = mib << 20;
  b->pieceLength = vexil::merkle::ChoosePieceLength(b->length);
  b->dir = *base::MakeTempDir("xfer-bench");
  b->path = b->dir + "/blob.bin";
  int fd = ::open(b->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  vexil::merkle::BlockHasher hasher;
  std::string chunk(4 << 20, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (int64_t done = 0; done < b->length; done += static_cast<int64_t>(chunk.size())) {
    for (size_t i = 0; i < chunk.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, 8);
    }
    hasher.Write(chunk);
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
  }
  ::close(fd);
  auto fh = hasher.Finish();
  auto tree = vexil::merkle::FileTree(fh.Blocks, fh.Length, b->pieceLength).value();
  b->hash = base::HexEncode(tree.PiecesRoot);
  b->layer = tree.PieceLayer;
  b->seed = xfer::SeedFile("blob.bin", b->path, b->length, b->pieceLength, b->hash);
  b->ih20 = base::Sha256(b->seed.Info).substr(0, 20);
  g_blob = b;
  std::atexit(removeBlob);
  return *b;
}

// ---- A seeding listener --------------------------------------------------------------------------

// Serves one blob on a loopback port, as the sync server does for plain peers. With cutAfter > 0
// every connection is dropped once that many piece requests came in.
class Seeder {
 public:
  explicit Seeder(const sync::SeedFile& f, std::string ih, int cutAfter = 0)
      : f_(f), ih_(std::move(ih)), cutAfter_(cutAfter) {}
  int Port() const { return ln_.Port(); }
  std::set<int64_t> Requested() {
    std::lock_guard<std::mutex> g(mu_);
    return requested_;
  }

 private:
  // Notes the piece index of each request read, and cuts the connection when told to.
  class Tap : public base::ConnWrapper {
   public:
    Tap(std::unique_ptr<base::Conn> c, Seeder* s) : ConnWrapper(std::move(c)), s_(s) {}
    base::Result<size_t> Read(void* buf, size_t n) override {
      auto r = inner_->Read(buf, n);
      if (!r.ok()) return r;
      in_.append(static_cast<const char*>(buf), *r);
      if (!pastHandshake_) {
        if (in_.size() < vexil::wire::kHandshakeLen) return r;
        in_.erase(0, vexil::wire::kHandshakeLen);
        pastHandshake_ = true;
      }
      while (in_.size() >= 4) {
        auto b = reinterpret_cast<const unsigned char*>(in_.data());
        size_t len = size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3];
        if (in_.size() < 4 + len) break;
        if (len >= 13 && b[4] == sync::kMsgRequest) {
          int64_t idx = int64_t{b[5]} << 24 | int64_t{b[6]} << 16 | int64_t{b[7]} << 8 | b[8];
          std::lock_guard<std::mutex> g(s_->mu_);
          s_->requested_.insert(idx);
          if (s_->cutAfter_ > 0 && ++s_->requests_ > s_->cutAfter_) {
            (void)inner_->Close();
            return base::ErrClosed;
          }
        }
        in_.erase(0, 4 + len);
      }
      return r;
    }

   private:
    Seeder* s_;
    std::string in_;
    bool pastHandshake_ = false;
  };

  void handle(std::unique_ptr<base::Conn> sock) {
    Tap tap(std::move(sock), this);
    (void)tap.SetDeadline(base::DeadlineIn(60s));
    vexil::wire::Conn w(tap);
    auto hs = w.ReadHandshake();
    if (!hs.ok() || hs->substr(28, 20) != ih_) return;
    sync::SeedOptions o;
    o.UseProcessSlots = false;
    (void)sync::ServeSeed(tap, ih_, f_, o);
    (void)tap.Close();
  }

  sync::SeedFile f_;
  std::string ih_;
  int cutAfter_;
  std::mutex mu_;
  std::set<int64_t> requested_;
  int requests_ = 0;
  base::LoopbackAcceptor ln_{[this](std::unique_ptr<base::Conn> s) { handle(std::move(s)); }};
};

// ---- libtorrent ----------------------------------------------------------------------------------

std::string python() {
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    if (std::system((std::string(py) + " -c 'import libtorrent' >/dev/null 2>&1").c_str()) == 0) return py;
  }
  return "";
}

// Common session settings and a download loop that prints the seconds from adding the torrent
// to holding every piece.
const char* kPyCommon = R"PY(
import sys, time, libtorrent as lt
def session():
    return lt.session({'listen_interfaces': '127.0.0.1:0', 'enable_dht': False,
        'enable_lsd': False, 'enable_upnp': False, 'enable_natpmp': False,
        'enable_outgoing_utp': False, 'enable_incoming_utp': False,
        'out_enc_policy': int(lt.enc_policy.disabled), 'in_enc_policy': int(lt.enc_policy.disabled)})
def download(ih32, port, save):
    s = session()
    atp = lt.add_torrent_params()
    atp.info_hashes = lt.info_hash_t(lt.sha256_hash(bytes.fromhex(ih32)))
    atp.save_path = save
    t0 = time.perf_counter()
    h = s.add_torrent(atp)
    h.connect_peer(('127.0.0.1', port))
    while not h.status().is_seeding:
        if time.perf_counter() - t0 > 600:
            sys.exit('timed out')
        time.sleep(0.005)
    return time.perf_counter() - t0
)PY";

const char* kPyFromOurs = R"PY(
print(download(sys.argv[1], int(sys.argv[2]), sys.argv[3]))
)PY";

const char* kPyFromLibtorrent = R"PY(
src, piece, save = sys.argv[1], int(sys.argv[2]), sys.argv[3]
import os
fs = lt.file_storage()
lt.add_files(fs, src)
ct = lt.create_torrent(fs, piece, flags=lt.create_torrent.v2_only)
lt.set_piece_hashes(ct, os.path.dirname(src))
ti = lt.torrent_info(ct.generate())
seeder = session()
atp = lt.add_torrent_params()
atp.ti = ti
atp.save_path = os.path.dirname(src)
atp.flags |= lt.torrent_flags.seed_mode
sh = seeder.add_torrent(atp)
while not sh.status().is_seeding:
    time.sleep(0.01)
port = seeder.listen_port()
print(download(ti.info_hashes().v2.to_bytes().hex(), port, save))
)PY";

// libtorrent fetching from two libtorrent seeders, starting as our fetch does: the torrent (with
// its piece layer) is known, so no metadata is exchanged. The time runs from adding the torrent
// to holding every piece and having synced the file, as our fetch syncs before it keeps a blob.
const char* kPyTwoSeeders = R"PY(
src, piece, save = sys.argv[1], int(sys.argv[2]), sys.argv[3]
import os
fs = lt.file_storage()
lt.add_files(fs, src)
ct = lt.create_torrent(fs, piece, flags=lt.create_torrent.v2_only)
lt.set_piece_hashes(ct, os.path.dirname(src))
data = lt.bencode(ct.generate())
ports = []
seeders = []
for _ in range(2):
    sd = session()
    atp = lt.add_torrent_params()
    atp.ti = lt.torrent_info(lt.bdecode(data))
    atp.save_path = os.path.dirname(src)
    atp.flags |= lt.torrent_flags.seed_mode
    h = sd.add_torrent(atp)
    while not h.status().is_seeding:
        time.sleep(0.01)
    seeders.append((sd, h))
    ports.append(sd.listen_port())
s = session()
atp = lt.add_torrent_params()
atp.ti = lt.torrent_info(lt.bdecode(data))
atp.save_path = save
t0 = time.perf_counter()
h = s.add_torrent(atp)
for p in ports:
    h.connect_peer(('127.0.0.1', p))
while not h.status().is_seeding:
    if time.perf_counter() - t0 > 600:
        sys.exit('timed out')
    time.sleep(0.005)
fd = os.open(os.path.join(save, os.path.basename(src)), os.O_RDONLY)
os.fdatasync(fd)
os.close(fd)
print(time.perf_counter() - t0)
)PY";

// Runs a script and returns the seconds it printed last, or a negative number with out set.
double runPy(const std::string& py, const std::string& script, const std::string& args, std::string& out) {
  std::string path = blob().dir + "/bench.py";
  (void)base::WriteFile(path, std::string(kPyCommon) + script);
  out.clear();
  FILE* p = ::popen(fmt::format("{} {} {} 2>&1", py, path, args).c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return -1;
  auto nl = out.find_last_of('\n', out.size() >= 2 ? out.size() - 2 : 0);
  return std::atof(out.substr(nl == std::string::npos ? 0 : nl + 1).c_str());
}

void BM_Seed_OursToLibtorrent(benchmark::State& state) {
  std::string py = python();
  if (py.empty()) return state.SkipWithError("python3-libtorrent is not installed");
  const Blob& b = blob();
  Seeder s(b.seed, b.ih20);
  for (auto _ : state) {
    std::string save = b.dir + "/dl-ours";
    (void)base::RemoveAll(save);
    (void)base::MakeDirs(save, 0755);
    std::string out;
    double secs = runPy(py, kPyFromOurs,
                        fmt::format("{} {} {}", base::HexEncode(base::Sha256(b.seed.Info)), s.Port(), save), out);
    if (secs <= 0) return state.SkipWithError(out.c_str());
    state.SetIterationTime(secs);
    (void)base::RemoveAll(save);
  }
  state.SetBytesProcessed(state.iterations() * b.length);
}
BENCHMARK(BM_Seed_OursToLibtorrent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_Seed_LibtorrentToLibtorrent(benchmark::State& state) {
  std::string py = python();
  if (py.empty()) return state.SkipWithError("python3-libtorrent is not installed");
  const Blob& b = blob();
  for (auto _ : state) {
    std::string save = b.dir + "/dl-lt";
    (void)base::RemoveAll(save);
    (void)base::MakeDirs(save, 0755);
    std::string out;
    double secs = runPy(py, kPyFromLibtorrent, fmt::format("{} {} {}", b.path, b.pieceLength, save), out);
    if (secs <= 0) return state.SkipWithError(out.c_str());
    state.SetIterationTime(secs);
    (void)base::RemoveAll(save);
  }
  state.SetBytesProcessed(state.iterations() * b.length);
}
BENCHMARK(BM_Seed_LibtorrentToLibtorrent)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// ---- Fetching ------------------------------------------------------------------------------------

// A fresh fetching library (whatever an earlier run left under that name is removed first).
std::unique_ptr<vexil::repo::Repo> fetcherLib(const std::string& name, const std::string& parent = "") {
  vexil::repo::Options o;
  o.commit_sync = "normal";
  const std::string dir = (parent.empty() ? blob().dir : parent) + "/" + name;
  (void)base::RemoveAll(dir);
  auto r = vexil::repo::Repo::Init(dir, "bench", name, o);
  if (!r.ok()) return nullptr;
  const Blob& b = blob();
  base::Json body = base::Json::object();
  body["hash"] = b.hash;
  body["name"] = "blob.bin";
  body["length"] = b.length;
  body["piece_length"] = b.pieceLength;
  body["mime"] = "application/octet-stream";
  body["layer_b64"] = base::Base64Encode(b.layer);
  if (!(*r)->AppendOp("file_add", body).ok()) return nullptr;
  return std::move(r).value();
}

void BM_Fetch_TwoSeeders(benchmark::State& state) {
  const Blob& b = blob();
  Seeder s1(b.seed, b.ih20), s2(b.seed, b.ih20);
  auto r = fetcherLib("fetch");
  if (!r) return state.SkipWithError("cannot make the fetching library");
  std::vector<xfer::Endpoint> eps{{"127.0.0.1", s1.Port(), std::nullopt}, {"127.0.0.1", s2.Port(), std::nullopt}};
  for (auto _ : state) {
    auto st = xfer::WireFetchSwarm(*r, b.hash, eps, 600s);
    if (!st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
    state.PauseTiming();
    ::unlink(r->BlobPath(b.hash).c_str());
    state.ResumeTiming();
  }
  const std::string root = r->Root();
  r.reset();
  (void)base::RemoveAll(root.substr(0, root.rfind('/')));
  state.SetBytesProcessed(state.iterations() * b.length);
}
BENCHMARK(BM_Fetch_TwoSeeders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The anchor of the fetch: libtorrent from two libtorrent seeders, same starting point, synced.
void BM_Fetch_LibtorrentTwoSeeders(benchmark::State& state) {
  std::string py = python();
  if (py.empty()) return state.SkipWithError("python3-libtorrent is not installed");
  const Blob& b = blob();
  for (auto _ : state) {
    std::string save = b.dir + "/dl-lt2";
    (void)base::RemoveAll(save);
    (void)base::MakeDirs(save, 0755);
    std::string out;
    double secs = runPy(py, kPyTwoSeeders, fmt::format("{} {} {}", b.path, b.pieceLength, save), out);
    if (secs <= 0) return state.SkipWithError(out.c_str());
    state.SetIterationTime(secs);
    (void)base::RemoveAll(save);
  }
  state.SetBytesProcessed(state.iterations() * b.length);
}
BENCHMARK(BM_Fetch_LibtorrentTwoSeeders)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The same fetch into a library in memory (/dev/shm): what the protocol and hashing cost when
// the disk is not the bound.
void BM_Fetch_TwoSeeders_MemoryDisk(benchmark::State& state) {
  const Blob& b = blob();
  std::string templ = "/dev/shm/xfer-benchXXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return state.SkipWithError("no /dev/shm");
  const std::string* dir = &templ;
  Seeder s1(b.seed, b.ih20), s2(b.seed, b.ih20);
  auto r = fetcherLib("fetch", *dir);
  if (!r) return state.SkipWithError("cannot make the fetching library");
  std::vector<xfer::Endpoint> eps{{"127.0.0.1", s1.Port(), std::nullopt}, {"127.0.0.1", s2.Port(), std::nullopt}};
  for (auto _ : state) {
    auto st = xfer::WireFetchSwarm(*r, b.hash, eps, 600s);
    if (!st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
    state.PauseTiming();
    ::unlink(r->BlobPath(b.hash).c_str());
    state.ResumeTiming();
  }
  r.reset();
  (void)base::RemoveAll(*dir);
  state.SetBytesProcessed(state.iterations() * b.length);
}
BENCHMARK(BM_Fetch_TwoSeeders_MemoryDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Loopback TCP with `streams` connections pushing the blob's length between them.
void BM_Ceiling_LoopbackTCP(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const int64_t total = blob().length;
  for (auto _ : state) {
    auto ln = base::ListenTCP("127.0.0.1:0").value();
    std::vector<std::thread> ts;
    for (int i = 0; i < streams; ++i) {
      ts.emplace_back([&] {
        auto c = ln->Accept().value();
        std::string buf(1 << 20, '\0');
        int64_t got = 0;
        while (got < total / streams) {
          auto n = c->Read(buf.data(), buf.size());
          if (!n.ok()) break;
          got += static_cast<int64_t>(*n);
        }
      });
    }
    std::vector<std::thread> ws;
    for (int i = 0; i < streams; ++i) {
      ws.emplace_back([&] {
        auto c = base::DialTCP(fmt::format("127.0.0.1:{}", ln->Port()), 5s).value();
        std::string buf(256 << 10, 'x');
        for (int64_t sent = 0; sent < total / streams; sent += static_cast<int64_t>(buf.size())) {
          if (!c->Write(buf.data(), buf.size()).ok()) break;
        }
      });
    }
    for (auto& t : ws) t.join();
    for (auto& t : ts) t.join();
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_Ceiling_LoopbackTCP)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// SHA-256 over 16 KiB blocks, as a fetch hashes its pieces, on one thread and on eight.
void BM_Ceiling_Sha256(benchmark::State& state) {
  std::string block(16384, 'b');
  for (auto _ : state) benchmark::DoNotOptimize(base::Sha256(block));
  state.SetBytesProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_Ceiling_Sha256)->Threads(1)->Threads(8)->UseRealTime();

// Writing the blob's length to a file and syncing it, as a fetch must before it keeps the blob.
void BM_Ceiling_DiskWriteSync(benchmark::State& state) {
  const int64_t total = blob().length;
  const std::string path = blob().dir + "/disk-ceiling";
  std::string buf(1 << 20, 'd');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int64_t done = 0; done < total; done += static_cast<int64_t>(buf.size())) {
      if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) std::abort();
    }
    ::fdatasync(fd);
    ::close(fd);
    state.PauseTiming();
    ::unlink(path.c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_Ceiling_DiskWriteSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- Resume --------------------------------------------------------------------------------------

void BM_Resume_RefetchedRecordedPieces(benchmark::State& state) {
  const Blob& b = blob();
  int64_t refetched = 0, recordedPieces = 0, secondRun = 0;
  for (auto _ : state) {
    auto r = fetcherLib("resume-" + base::RandomHex(6));
    if (!r) return state.SkipWithError("cannot make the fetching library");
    {
      // Cut every connection once half the blob has been asked for.
      Seeder cut(b.seed, b.ih20, static_cast<int>(b.length / xfer::kFetchBlock / 2));
      (void)xfer::WireFetchSwarm(*r, b.hash, {{"127.0.0.1", cut.Port(), std::nullopt}}, 600s);
    }
    std::set<int64_t> recorded;
    {
      auto lease = r->DB().Acquire();
      auto st = (*lease)->Query("SELECT idx FROM partial_pieces WHERE hash = ?", b.hash);
      while (st.ok() && *st->Step()) recorded.insert(st->Int64(0));
    }
    Seeder good(b.seed, b.ih20);
    auto st = xfer::WireFetchSwarm(*r, b.hash, {{"127.0.0.1", good.Port(), std::nullopt}}, 600s);
    if (!st.ok()) return state.SkipWithError(st.message().c_str());
    for (int64_t i : good.Requested()) refetched += recorded.count(i);
    recordedPieces += static_cast<int64_t>(recorded.size());
    secondRun += static_cast<int64_t>(good.Requested().size());
    std::string dir = r->Root().substr(0, r->Root().rfind('/'));
    (void)r->Close();
    r.reset();
    (void)base::RemoveAll(dir);
  }
  state.counters["recorded_pieces"] = static_cast<double>(recordedPieces) / state.iterations();
  state.counters["second_run_pieces"] = static_cast<double>(secondRun) / state.iterations();
  state.counters["recorded_pieces_refetched"] = static_cast<double>(refetched);
}
BENCHMARK(BM_Resume_RefetchedRecordedPieces)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
