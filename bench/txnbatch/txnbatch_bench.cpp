// Transactions applied in bulk against one sub-operation at a time.
//
//  - BM_IngestTxn/<batched>: IngestOps of kTxns signed txn operations of one peer, each carrying
//    kSubs sub-operations (a third file_add, a third meta_set, a third tag_add, about distinct
//    blobs), into a fresh library whose txn_batch setting is the argument (0 one by one, 1 bulk).
//  - BM_BareSqlite: a bare program writing the same rows with the same multi-row upserts (200 rows
//    a statement, the same last-writer-wins conditions) and the ops row of each transaction, one
//    SQLite transaction per txn operation, WAL and synchronous NORMAL: no signing or verifying,
//    no JSON, no full-text upkeep.
//  - BM_DecodeTxn: what every ingest pays before it writes, either way: the validity test of each
//    txn operation (signature included) and the parse of its body.
// Figures are sub-operations per second.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "keys/keys.h"
#include "ops/ops.h"
#include "repo/repo.h"

namespace {

using base::Json;
using vexil::ops::Op;
using vexil::repo::Repo;

constexpr int kTxns = 5;
// Not a multiple of three, so each transaction holds 3334 file_add, 3333 meta_set and 3333
// tag_add: the last one, i = 9999, adds blob 3333 with no meta or tag after it.
constexpr int kSubs = 10000;
constexpr int kChunk = 200;

// Gives 64 hex digits: 56 for the transaction, 8 for the blob. With t + 1 in the high part, two
// transactions never share a blob, so their rows don't conflict with each other.
std::string BlobName(int t, int i) { return fmt::format("{:056x}{:08x}", t + 1, i); }

// Sub-operation i of transaction t: file_add, meta_set and tag_add in turn, each group of three
// about one blob.
std::pair<std::string, Json> Sub(int t, int i) {
  // Integer division keeps three neighbours on one blob: i = 3, 4 and 5 all name blob 1.
  const std::string h = BlobName(t, i / 3);
  switch (i % 3) {
    case 0:
      return {"file_add", Json{{"hash", h}, {"name", fmt::format("file-{}-{}.bin", t, i / 3)},
                               {"length", 1000 + i}, {"piece_length", 1048576},
                               {"mime", "application/octet-stream"}}};
    case 1: return {"meta_set", Json{{"hash", h}, {"key", "source"}, {"value", fmt::format("batch {}", t)}}};
    // Tags cycle through seven names, t0 to t6: i = 2, 5 and 8 give t2, t5 and t1.
    default: return {"tag_add", Json{{"hash", h}, {"tag", fmt::format("t{}", i % 7)}}};
  }
}

const std::string& Seed() {
  static const std::string s(32, 'b');
  return s;
}

// Built on the first call and kept for the life of the process, so the three benchmarks work on
// the same operations. Each calls it before its timing loop, which keeps building and signing out
// of the figures.
const std::vector<Op>& PeerTxns() {
  static const std::vector<Op> ops = [] {
    (void)base::InitCrypto();
    const std::string id = vexil::keys::Fingerprint(vexil::keys::KeypairFromSeed(Seed()).first);
    std::vector<Op> out;
    for (int t = 0; t < kTxns; ++t) {
      Json list = Json::array();
      for (int i = 0; i < kSubs; ++i) {
        auto [type, body] = Sub(t, i);
        list.push_back(Json{{"type", type}, {"body", body}});
      }
      Op op;
      op.NodeID = id;
      // Sequence numbers run from 1 to kTxns without a gap.
      op.Seq = t + 1;
      op.TS = 1700000000000 + t;
      op.Type = "txn";
      op.Body = base::CanonicalJson(Json{{"ops", list}});
      // Signing comes last, once the fields set above have their final values.
      vexil::ops::Sign(op, Seed());
      out.push_back(std::move(op));
    }
    return out;
  }();
  return ops;
}

void BM_IngestTxn(benchmark::State& state) {
  const auto& ops = PeerTxns();
  for (auto _ : state) {
    // Every iteration needs an empty library, since a second ingest of the same operations would
    // find them already there. Creating it is kept off the clock.
    state.PauseTiming();
    const std::string dir = *base::MakeTempDir("txnbatch-bench");
    vexil::repo::Options o;
    // Matches the synchronous = NORMAL of BM_BareSqlite, so the two can be compared.
    o.commit_sync = "normal";
    o.txn_batch = state.range(0) != 0;
    auto r = Repo::Init(dir, "bench", "bench", o);
    if (!r.ok()) {
      state.SkipWithError("init failed");
      return;
    }
    state.ResumeTiming();
    auto res = (*r)->IngestOps(ops);
    state.PauseTiming();
    // Added is compared with the number of txn operations, 5, not with the 50000 sub-operations
    // inside them.
    const bool ok = res.Err.ok() && res.Added == kTxns;
    if (ok) {
      // Every sub-operation landed.
      auto f = (*r)->FileRecord(BlobName(kTxns - 1, kSubs / 3 - 1));
      if (!f.ok()) state.SkipWithError("last file missing");
    }
    (void)(*r)->Close();
    (void)base::RemoveAll(dir);
    // The failure is reported only after the library is closed and its directory removed, so a
    // failed run leaves no files behind.
    if (!ok) {
      state.SkipWithError(("ingest failed: " + res.Err.message()).c_str());
      return;
    }
    state.ResumeTiming();
  }
  // The library multiplies this per-iteration count by the iterations and divides by the measured
  // time: 50000 over 2 iterations in 1 second reads as 100000 per second.
  state.counters["subops_per_sec"] =
      benchmark::Counter(kTxns * kSubs, benchmark::Counter::kIsIterationInvariantRate);
}

// Pieces of a multi-row statement: prefix, then group once per row joined by commas, then suffix.
// The prepared statement belongs to one iteration's database, so it is made again for each.
struct Upsert {
  std::string prefix, group, suffix;
  int width;
  sqlite3_stmt* full = nullptr;  // kChunk rows
};

// Last-writer-wins condition for an upsert into table t. A stored row without a ts always gives
// way, a later ts wins, and equal ts falls back to the greater origin, with a missing one read as
// ''. With 5/"b" stored, 5/"c" replaces it while 5/"a" and a repeat of 5/"b" change nothing.
std::string Lww(const char* t) {
  return fmt::format(" WHERE {0}.ts IS NULL OR excluded.ts > {0}.ts OR (excluded.ts = {0}.ts AND "
                     "excluded.origin > COALESCE({0}.origin, ''))",
                     t);
}

void BM_BareSqlite(benchmark::State& state) {
  const auto& ops = PeerTxns();
  // The order, files, meta, tags, must agree with i % 3 in Sub, because the same index k picks
  // both the statement and the rows.
  std::vector<Upsert> ups = {
      {"INSERT INTO files (hash, name, length, piece_length, mime, deleted, ts, origin) VALUES ",
       "(?, ?, ?, ?, ?, 0, ?, ?)",
       " ON CONFLICT(hash) DO UPDATE SET name=excluded.name, length=excluded.length, "
       "piece_length=excluded.piece_length, mime=excluded.mime, deleted=0, ts=excluded.ts, "
       "origin=excluded.origin" + Lww("files"),
       7},
      {"INSERT INTO meta (hash, key, value, deleted, ts, origin) VALUES ", "(?, ?, ?, 0, ?, ?)",
       " ON CONFLICT(hash, key) DO UPDATE SET value=excluded.value, deleted=excluded.deleted, "
       "ts=excluded.ts, origin=excluded.origin" + Lww("meta"),
       5},
      {"INSERT INTO tags (hash, tag, deleted, ts, origin) VALUES ", "(?, ?, 0, ?, ?)",
       " ON CONFLICT(hash, tag) DO UPDATE SET deleted=excluded.deleted, ts=excluded.ts, "
       "origin=excluded.origin" + Lww("tags"),
       4},
  };
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = *base::MakeTempDir("txnbatch-bare");
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/db.sqlite").c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                 "CREATE TABLE ops (node_id TEXT NOT NULL, seq INTEGER NOT NULL, ts INTEGER NOT NULL, "
                 "type TEXT NOT NULL, body TEXT NOT NULL, sig TEXT, pubkey TEXT, PRIMARY KEY (node_id, seq));"
                 "CREATE TABLE files (hash TEXT PRIMARY KEY, name TEXT, length INTEGER, piece_length INTEGER, "
                 "mime TEXT, deleted INTEGER DEFAULT 0, ts INTEGER, origin TEXT);"
                 "CREATE TABLE meta (hash TEXT, key TEXT, value TEXT, deleted INTEGER DEFAULT 0, ts INTEGER, "
                 "origin TEXT, PRIMARY KEY (hash, key));"
                 "CREATE TABLE tags (hash TEXT, tag TEXT, deleted INTEGER DEFAULT 0, ts INTEGER, origin TEXT, "
                 "PRIMARY KEY (hash, tag));",
                 nullptr, nullptr, nullptr);
    // Preparing needs the tables to exist, so it follows the schema. A full files statement takes
    // 200 rows of 7 parameters, 1400 in all.
    for (auto& u : ups) {
      std::string q = u.prefix;
      for (int i = 0; i < kChunk; ++i) q += (i ? ", " : "") + u.group;
      q += u.suffix;
      sqlite3_prepare_v2(db, q.c_str(), -1, &u.full, nullptr);
    }
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO ops (node_id, seq, ts, type, body, sig, pubkey) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       -1, &ins, nullptr);
    // The decoded sub-operations, so that only the writes are timed.
    std::vector<std::vector<std::vector<std::string>>> rows(kTxns, std::vector<std::vector<std::string>>(3));
    for (int t = 0; t < kTxns; ++t) {
      for (int i = 0; i < kSubs; ++i) {
        auto [type, b] = Sub(t, i);
        // Fields are stored flat, one after another, with no row boundary: four strings for a
        // file, three for a meta entry, two for a tag. The write loop relies on exactly these
        // strides.
        auto& out = rows[t][static_cast<size_t>(i % 3)];
        out.push_back(b["hash"].get<std::string>());
        if (i % 3 == 0) {
          out.push_back(b["name"].get<std::string>());
          out.push_back(std::to_string(b["length"].get<int64_t>()));
          out.push_back(b["mime"].get<std::string>());
        } else if (i % 3 == 1) {
          out.push_back(b["key"].get<std::string>());
          // Stored as JSON text, so a string value keeps its quotes.
          out.push_back(base::CanonicalJson(b["value"]));
        } else {
          out.push_back(b["tag"].get<std::string>());
        }
      }
    }
    state.ResumeTiming();
    for (int t = 0; t < kTxns; ++t) {
      const Op& op = ops[static_cast<size_t>(t)];
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      // SQLITE_STATIC makes SQLite keep the pointer instead of copying. That holds here because
      // neither the operations nor the decoded rows change or go away before the statement is
      // stepped.
      sqlite3_bind_text(ins, 1, op.NodeID.data(), static_cast<int>(op.NodeID.size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins, 2, op.Seq);
      sqlite3_bind_int64(ins, 3, op.TS);
      sqlite3_bind_text(ins, 4, op.Type.data(), static_cast<int>(op.Type.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 5, op.Body.data(), static_cast<int>(op.Body.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 6, op.Sig.data(), static_cast<int>(op.Sig.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 7, op.Pubkey.data(), static_cast<int>(op.Pubkey.size()), SQLITE_STATIC);
      sqlite3_step(ins);
      // A stepped statement must be reset before it can be bound again for the next transaction.
      sqlite3_reset(ins);
      for (size_t k = 0; k < 3; ++k) {
        const auto& v = rows[t][k];
        const size_t perRow = k == 0 ? 4 : k == 1 ? 3 : 2;
        const size_t n = v.size() / perRow;
        for (size_t start = 0; start < n; start += kChunk) {
          // The last chunk is shorter: 3334 files make 16 chunks of 200 and one of 134, the 3333
          // meta or tag rows end with 133.
          const size_t m = std::min<size_t>(kChunk, n - start);
          sqlite3_stmt* st = ups[k].full;
          std::string q;
          // The prepared statement has a fixed row count, so a short chunk gets one of its own,
          // prepared inside the timed part.
          if (m != static_cast<size_t>(kChunk)) {
            q = ups[k].prefix;
            for (size_t i = 0; i < m; ++i) q += (i ? ", " : "") + ups[k].group;
            q += ups[k].suffix;
            sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr);
          }
          // Parameters count from 1 and run on across rows: the second file row starts at 8. The
          // bind order below must follow the placeholders in group, where deleted is a literal 0
          // and takes none.
          int p = 1;
          for (size_t i = start; i < start + m; ++i) {
            const std::string* r = &v[i * perRow];
            sqlite3_bind_text(st, p++, r[0].data(), static_cast<int>(r[0].size()), SQLITE_STATIC);
            if (k == 0) {
              sqlite3_bind_text(st, p++, r[1].data(), static_cast<int>(r[1].size()), SQLITE_STATIC);
              sqlite3_bind_int64(st, p++, std::stoll(r[2]));
              sqlite3_bind_int64(st, p++, 1048576);
              sqlite3_bind_text(st, p++, r[3].data(), static_cast<int>(r[3].size()), SQLITE_STATIC);
            } else {
              sqlite3_bind_text(st, p++, r[1].data(), static_cast<int>(r[1].size()), SQLITE_STATIC);
              if (k == 1) sqlite3_bind_text(st, p++, r[2].data(), static_cast<int>(r[2].size()), SQLITE_STATIC);
            }
            // The ts and origin come from the enclosing operation, so all rows of a transaction
            // carry the same pair.
            sqlite3_bind_int64(st, p++, op.TS);
            sqlite3_bind_text(st, p++, op.NodeID.data(), static_cast<int>(op.NodeID.size()), SQLITE_STATIC);
          }
          if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
          sqlite3_reset(st);
          // Only the short chunk's own statement is dropped here; the full one is used again by
          // later chunks and transactions.
          if (st != ups[k].full) sqlite3_finalize(st);
        }
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    state.PauseTiming();
    // Statements must be finalized before the close, which otherwise fails with SQLITE_BUSY. The
    // clock is stopped, so the WAL checkpoint normally run on closing the last connection isn't
    // counted.
    sqlite3_finalize(ins);
    for (auto& u : ups) sqlite3_finalize(u.full);
    sqlite3_close(db);
    (void)base::RemoveAll(dir);
    state.ResumeTiming();
  }
  state.counters["subops_per_sec"] =
      benchmark::Counter(kTxns * kSubs, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_DecodeTxn(benchmark::State& state) {
  const auto& ops = PeerTxns();
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& op : ops) {
      if (!vexil::ops::Valid(op)) state.SkipWithError("invalid operation");
      auto body = base::ParseJson(op.Body);
      if (!body.ok()) state.SkipWithError("unparsable body");
      // Guarded because a failed parse doesn't leave the loop, and there is then no body to read.
      n += body.ok() ? (*body)["ops"].size() : 0;
    }
    // Using the sum, 50000 when all bodies parse, stops the compiler from dropping the work as
    // unused.
    benchmark::DoNotOptimize(n);
  }
  state.counters["subops_per_sec"] =
      benchmark::Counter(kTxns * kSubs, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// The argument becomes txn_batch through state.range(0). Iterations are fixed because each one
// carries a costly untimed setup, and real time makes the rates count waiting on the disk as well
// as CPU work.
BENCHMARK(BM_IngestTxn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BareSqlite)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_DecodeTxn)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
