// Repository benchmarks.
//
//  - AppendOp and IngestOps over 100,000 operations, against a bare SQLite program that makes the
//    same rows (the ops row and the catalog row each operation produces) in the same transaction
//    sizes (1 per append, 256 per ingest batch) with the same journal and synchronous settings.
//  - The Ed25519 verification rate alone, the ceiling of ingest on one core: the full validity
//    test of an operation (hex decoding, fingerprint, verify) and the bare signature check.
//  - Import of a large file (the file named by REPO_BENCH_FILE; see import_compare.sh).
//
// The synchronous setting is the benchmark argument: 1 NORMAL, 2 FULL.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "keys/keys.h"
#include "ops/ops.h"
#include "repo/repo.h"

namespace {

using vexil::ops::Op;
using vexil::repo::Repo;

constexpr int kOps = 100000;

const char* SyncName(int64_t arg) { return arg == 2 ? "FULL" : "NORMAL"; }

base::Json TagBody(int i) {
  return base::Json{{"hash", fmt::format("{:064x}", i % 1000)}, {"tag", fmt::format("t{}", i)}};
}

// 100,000 signed tag_add operations of one author, made once.
const std::vector<Op>& PeerOps() {
  static const std::vector<Op> ops = [] {
    (void)base::InitCrypto();
    const std::string seed(32, 's');
    const std::string id = vexil::keys::Fingerprint(vexil::keys::KeypairFromSeed(seed).first);
    std::vector<Op> out;
    out.reserve(kOps);
    for (int i = 0; i < kOps; ++i) {
      Op op;
      op.NodeID = id;
      op.Seq = i + 1;
      op.TS = 1700000000000 + i;
      op.Type = "tag_add";
      op.Body = base::CanonicalJson(TagBody(i));
      vexil::ops::Sign(op, seed);
      out.push_back(std::move(op));
    }
    return out;
  }();
  return ops;
}

struct Lib {
  std::string dir;
  std::unique_ptr<Repo> repo;
  ~Lib() {
    if (repo) (void)repo->Close();
    (void)base::RemoveAll(dir);
  }
};

std::unique_ptr<Lib> FreshLib(int64_t sync) {
  auto lib = std::make_unique<Lib>();
  lib->dir = *base::MakeTempDir("repo-bench");
  vexil::repo::Options o;
  o.commit_sync = SyncName(sync);
  auto r = Repo::Init(lib->dir, "bench", "bench", o);
  if (!r.ok()) return nullptr;
  lib->repo = std::move(*r);
  return lib;
}

void BM_AppendOp(benchmark::State& state) {
  const int n = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto lib = FreshLib(state.range(0));
    if (!lib) {
      state.SkipWithError("init failed");
      return;
    }
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      if (!lib->repo->AppendOp("tag_add", TagBody(i)).ok()) {
        state.SkipWithError("append failed");
        return;
      }
    }
    state.PauseTiming();
    lib.reset();
    state.ResumeTiming();
  }
  state.counters["ops_per_sec"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_IngestOps(benchmark::State& state) {
  const auto& ops = PeerOps();
  for (auto _ : state) {
    state.PauseTiming();
    auto lib = FreshLib(state.range(0));
    if (!lib) {
      state.SkipWithError("init failed");
      return;
    }
    state.ResumeTiming();
    auto res = lib->repo->IngestOps(ops);
    if (!res.Err.ok() || res.Added != kOps) {
      state.SkipWithError("ingest failed");
      return;
    }
    state.PauseTiming();
    lib.reset();
    state.ResumeTiming();
  }
  state.counters["ops_per_sec"] = benchmark::Counter(kOps, benchmark::Counter::kIsIterationInvariantRate);
}

// The same rows written by a bare program: prepared statements, WAL, the same synchronous
// setting, n operations per transaction; no signing or verifying, no conflict reads, no
// full-text upkeep.
void BM_BareSqlite(benchmark::State& state) {
  const auto& ops = PeerOps();
  const int perTxn = static_cast<int>(state.range(1));
  const int n = static_cast<int>(state.range(2));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = *base::MakeTempDir("repo-bench-bare");
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/db.sqlite").c_str(), &db);
    const std::string pragmas = fmt::format(
        "PRAGMA busy_timeout = 30000; PRAGMA journal_mode = WAL; PRAGMA synchronous = {};"
        "CREATE TABLE ops (node_id TEXT NOT NULL, seq INTEGER NOT NULL, ts INTEGER NOT NULL, "
        "type TEXT NOT NULL, body TEXT NOT NULL, sig TEXT, pubkey TEXT, PRIMARY KEY (node_id, seq));"
        "CREATE TABLE tags (hash TEXT, tag TEXT, deleted INTEGER DEFAULT 0, ts INTEGER, origin TEXT, "
        "PRIMARY KEY (hash, tag));",
        SyncName(state.range(0)));
    sqlite3_exec(db, pragmas.c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_stmt* tag = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO ops (node_id, seq, ts, type, body, sig, pubkey) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       -1, &ins, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES (?, ?, 0, ?, ?) "
                           "ON CONFLICT(hash, tag) DO UPDATE SET deleted = 0, ts = excluded.ts, origin = excluded.origin",
                       -1, &tag, nullptr);
    std::vector<std::pair<std::string, std::string>> tags;
    tags.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) tags.emplace_back(fmt::format("{:064x}", i % 1000), fmt::format("t{}", i));
    state.ResumeTiming();
    for (int i = 0; i < n; ++i) {
      if (i % perTxn == 0) sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      const Op& op = ops[static_cast<size_t>(i)];
      sqlite3_bind_text(ins, 1, op.NodeID.data(), static_cast<int>(op.NodeID.size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins, 2, op.Seq);
      sqlite3_bind_int64(ins, 3, op.TS);
      sqlite3_bind_text(ins, 4, op.Type.data(), static_cast<int>(op.Type.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 5, op.Body.data(), static_cast<int>(op.Body.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 6, op.Sig.data(), static_cast<int>(op.Sig.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 7, op.Pubkey.data(), static_cast<int>(op.Pubkey.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
      sqlite3_bind_text(tag, 1, tags[i].first.data(), static_cast<int>(tags[i].first.size()), SQLITE_STATIC);
      sqlite3_bind_text(tag, 2, tags[i].second.data(), static_cast<int>(tags[i].second.size()), SQLITE_STATIC);
      sqlite3_bind_int64(tag, 3, op.TS);
      sqlite3_bind_text(tag, 4, op.NodeID.data(), static_cast<int>(op.NodeID.size()), SQLITE_STATIC);
      sqlite3_step(tag);
      sqlite3_reset(tag);
      if (i % perTxn == perTxn - 1 || i == n - 1) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.PauseTiming();
    sqlite3_finalize(ins);
    sqlite3_finalize(tag);
    sqlite3_close(db);
    (void)base::RemoveAll(dir);
    state.ResumeTiming();
  }
  state.counters["ops_per_sec"] = benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate);
}

// The validity test of every operation, as ingest runs it before writing.
void BM_ValidOps(benchmark::State& state) {
  const auto& ops = PeerOps();
  for (auto _ : state) {
    int valid = 0;
    for (const auto& op : ops) valid += vexil::ops::Valid(op) ? 1 : 0;
    if (valid != kOps) state.SkipWithError("invalid operation");
  }
  state.counters["ops_per_sec"] = benchmark::Counter(kOps, benchmark::Counter::kIsIterationInvariantRate);
}

// Bare Ed25519 verification of the same payloads with the key and signatures already decoded.
void BM_Ed25519Verify(benchmark::State& state) {
  const auto& ops = PeerOps();
  const std::string pub = *base::HexDecode(ops[0].Pubkey);
  std::vector<std::pair<std::string, std::string>> work;
  work.reserve(ops.size());
  for (const auto& op : ops) work.emplace_back(vexil::ops::OpPayload(op), *base::HexDecode(op.Sig));
  for (auto _ : state) {
    int ok = 0;
    for (const auto& [payload, sig] : work) ok += vexil::keys::VerifyOp(pub, payload, sig) ? 1 : 0;
    if (ok != kOps) state.SkipWithError("bad signature");
  }
  state.counters["ops_per_sec"] = benchmark::Counter(kOps, benchmark::Counter::kIsIterationInvariantRate);
}

// AddFile of the file named by REPO_BENCH_FILE into a fresh library (hash, copy, one operation).
void BM_ImportFile(benchmark::State& state) {
  const char* path = std::getenv("REPO_BENCH_FILE");
  if (path == nullptr || *path == '\0') {
    state.SkipWithError("set REPO_BENCH_FILE to the file to import");
    return;
  }
  struct stat st;
  if (::stat(path, &st) != 0) {
    state.SkipWithError("REPO_BENCH_FILE does not exist");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto lib = std::make_unique<Lib>();
    // The library lives beside the file, on the same file system.
    std::string parent = path;
    parent = parent.substr(0, parent.rfind('/'));
    lib->dir = parent + "/repo-bench-import";
    (void)base::RemoveAll(lib->dir);
    auto r = Repo::Init(lib->dir, "bench", "bench");
    if (!r.ok()) {
      state.SkipWithError("init failed");
      return;
    }
    lib->repo = std::move(*r);
    state.ResumeTiming();
    auto h = lib->repo->AddFile(path, {}, {});
    if (!h.ok()) {
      state.SkipWithError(h.status().message().c_str());
      return;
    }
    state.PauseTiming();
    lib.reset();
    state.ResumeTiming();
  }
  state.counters["MB_per_sec"] = benchmark::Counter(static_cast<double>(st.st_size) / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_AppendOp)->ArgsProduct({{1}, {kOps}})->Args({2, 10000})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IngestOps)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// (sync, operations per transaction, operations): the append shape and the ingest shape.
BENCHMARK(BM_BareSqlite)->Args({1, 1, kOps})->Args({2, 1, 10000})->Args({1, 256, kOps})->Args({2, 256, kOps})
    ->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidOps)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ed25519Verify)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
