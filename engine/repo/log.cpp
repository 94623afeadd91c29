// The operation log: local appends, ingest from peers, the version vector, and the rebuild of the
// catalog from the log.
#include <algorithm>
#include <condition_variable>
#include <limits>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/memory.h"
#include "keys/keys.h"
#include "repo/repo.h"

namespace vexil::repo {

using base::Json;
using base::Status;

namespace {

constexpr const char* kOpColumns = "node_id, seq, ts, type, body, COALESCE(sig, ''), COALESCE(pubkey, '')";

ops::Op ReadOp(const sql::Stmt& st) {
  ops::Op op;
  op.NodeID = st.Text(0);
  op.Seq = st.Int64(1);
  op.TS = st.Int64(2);
  op.Type = st.Text(3);
  op.Body = st.Text(4);
  op.Sig = st.Text(5);
  op.Pubkey = st.Text(6);
  return op;
}

base::Result<std::vector<ops::Op>> ReadOps(sql::Stmt& st) {
  std::vector<ops::Op> out;
  RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
    out.push_back(ReadOp(row));
  }));
  return out;
}

}  // namespace

// ---- Appending ------------------------------------------------------------------------------

base::Result<ops::Op> Repo::AppendOp(const std::string& type, const Json& body) {
  std::lock_guard a(appendMu_);
  return appendOpLocked(type, body);
}

base::Result<ops::Op> Repo::appendOpLocked(const std::string& type, const Json& body) {
  if (!body.is_object()) return base::Error("operation body must be a JSON object");
  base::JsonStyle compact;
  compact.sort_keys = true;
  ASSIGN_OR_RETURN(std::string text, base::EncodeJson(body, compact));
  // An operation that cannot travel in one peer message would stall every sync behind it; refuse
  // it before anything is stored. (The exact record size is checked again once it is signed.)
  if (static_cast<int64_t>(text.size()) > kMaxOpRecordBytes) {
    return base::Errorf("operation too large to sync: its body has {} bytes (at most {})",
                        text.size(), kMaxOpRecordBytes);
  }
  auto seedRes = base::HexDecode(cfg_.PrivateKey);
  if (!seedRes.ok()) return base::Wrap(seedRes.status(), "config.json privateKey");
  std::string seed = std::move(*seedRes);
  if (seed.size() != keys::kSeedSize) {
    base::Wipe(seed);
    return base::Errorf("config.json privateKey: want {} bytes, have {}", keys::kSeedSize, seed.size());
  }
  struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { base::Wipe(s); }
  } wipe{seed};

  auto lock = lockWriteHigh();
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  ASSIGN_OR_RETURN(auto tx, sql::Tx::Begin(*lease));
  sql::Conn& c = tx.conn();
  int64_t maxSeq = 0;
  std::optional<int64_t> maxTs;
  {
    // An author's timestamps increase with its sequence numbers, so the newest row holds both
    // maxima; reading it is one index seek, where MAX(ts) would scan all of this node's rows.
    ASSIGN_OR_RETURN(auto st, c.Query("SELECT seq, ts FROM ops WHERE node_id = ? ORDER BY seq DESC LIMIT 1",
                                      cfg_.NodeID));
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (row) {
      maxSeq = st.Int64(0);
      if (!st.IsNull(1)) maxTs = st.Int64(1);
    }
  }
  const base::Clock& clock = opts_.clock != nullptr ? *opts_.clock : base::SystemClock();
  ops::Op op;
  op.NodeID = cfg_.NodeID;
  op.Seq = maxSeq + 1;
  op.TS = clock.UnixMillis();
  if (maxTs && *maxTs >= op.TS) op.TS = *maxTs + 1;  // strictly increasing, even if the clock went back
  op.Type = type;
  op.Body = std::move(text);
  op.Pubkey = cfg_.PublicKey;
  op.Sig = base::HexEncode(keys::SignOp(seed, ops::OpPayload(op)));
  const size_t recordSize = ops::ToJson(op).size();
  if (static_cast<int64_t>(recordSize) > kMaxOpRecordBytes) {
    return base::Errorf("operation too large to sync: its record has {} bytes (at most {})",
                        recordSize, kMaxOpRecordBytes);
  }
  RETURN_IF_ERROR(c.Exec(
      "INSERT INTO ops (node_id, seq, ts, type, body, sig, pubkey) VALUES (?, ?, ?, ?, ?, ?, ?)",
      op.NodeID, op.Seq, op.TS, op.Type, op.Body, op.Sig, op.Pubkey));
  RETURN_IF_ERROR(applyOp(c, op));
  RETURN_IF_ERROR(tx.Commit());
  return op;
}

// ---- Ingest ---------------------------------------------------------------------------------

namespace {

// Checks the operations of one ingest call on a few threads, ahead of the writer: the signature
// check (the bulk of an ingest's work) and the parse of each valid body. Workers take chunks in
// list order and publish how far the checked prefix reaches; the writer waits on that prefix
// (checking chunks itself while it waits), so the transaction of one batch overlaps the check
// of the next. Workers keep at most a window of operations ahead of the writer, which bounds
// the parsed bodies held at once.
class IngestChecker {
 public:
  explicit IngestChecker(const std::vector<ops::Op>& list)
      : list_(list), valid_(list.size(), 0), bodies_(list.size()),
        chunks_((list.size() + kChunk - 1) / kChunk), chunkDone_(chunks_, 0) {
    const size_t want = std::min<size_t>(Workers(), chunks_ > 1 ? chunks_ - 1 : 0);
    for (size_t k = 0; k < want; ++k) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (...) {
        break;  // fewer helpers; the writer checks what they leave
      }
    }
  }
  ~IngestChecker() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  IngestChecker(const IngestChecker&) = delete;
  IngestChecker& operator=(const IngestChecker&) = delete;

  // Waits until every operation before upto is checked.
  void WaitFor(size_t upto) {
    const size_t needChunks = (upto + kChunk - 1) / kChunk;
    std::unique_lock l(mu_);
    while (prefix_ < needChunks) {
      const size_t c = next_;
      if (c < chunks_) {
        ++next_;
        l.unlock();
        check(c);
        l.lock();
        finish(c);
        continue;
      }
      cv_.wait(l);
    }
  }
  // The writer has taken everything before upto; workers may run a window past it.
  void Consumed(size_t upto) {
    {
      std::lock_guard l(mu_);
      consumed_ = upto;
    }
    cv_.notify_all();
  }
  bool Valid(size_t i) const { return valid_[i] != 0; }
  // The parsed body of a valid operation, or null when it is not a JSON object.
  base::Json TakeBody(size_t i) { return std::move(bodies_[i]); }

 private:
  static constexpr size_t kChunk = 64;
  static constexpr size_t kWindow = 8 * static_cast<size_t>(kIngestBatch);

  static size_t Workers() {
    const unsigned hw = std::thread::hardware_concurrency();
    return std::clamp<size_t>(hw == 0 ? 1 : hw, 1, 4);
  }

  void work() {
    std::unique_lock l(mu_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || next_ >= chunks_ || next_ * kChunk < consumed_ + kWindow; });
      if (stop_ || next_ >= chunks_) return;
      const size_t c = next_++;
      l.unlock();
      check(c);
      l.lock();
      finish(c);
    }
  }

  void check(size_t c) {
    const size_t end = std::min(list_.size(), (c + 1) * kChunk);
    for (size_t i = c * kChunk; i < end; ++i) {
      if (!ops::Valid(list_[i])) continue;
      valid_[i] = 1;
      auto body = base::ParseJson(list_[i].Body);
      if (body.ok() && body->is_object()) bodies_[i] = std::move(*body);
    }
  }

  // Under mu_.
  void finish(size_t c) {
    chunkDone_[c] = 1;
    const size_t before = prefix_;
    while (prefix_ < chunks_ && chunkDone_[prefix_] != 0) ++prefix_;
    if (prefix_ != before) cv_.notify_all();
  }

  const std::vector<ops::Op>& list_;
  std::vector<char> valid_;
  std::vector<base::Json> bodies_;
  const size_t chunks_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char> chunkDone_;  // under mu_
  size_t next_ = 0;              // under mu_: the next chunk to hand out
  size_t prefix_ = 0;            // under mu_: chunks [0, prefix_) are checked
  size_t consumed_ = 0;          // under mu_
  bool stop_ = false;            // under mu_
  std::vector<std::thread> threads_;
};

// For each operation, the last index whose verdict decides whether it is taken: its own, or that
// of any operation of the same author with a lower sequence number (whose rejection holds it back).
std::vector<size_t> DecidedBy(const std::vector<ops::Op>& list) {
  const size_t n = list.size();
  std::vector<size_t> need(n);
  std::unordered_map<std::string_view, std::vector<size_t>> byAuthor;
  for (size_t i = 0; i < n; ++i) byAuthor[list[i].NodeID].push_back(i);
  for (auto& [author, idx] : byAuthor) {
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return list[a].Seq < list[b].Seq; });
    size_t lowerMax = 0;  // the greatest index among lower sequence numbers seen
    bool anyLower = false;
    for (size_t k = 0; k < idx.size();) {
      size_t e = k;
      size_t groupMax = 0;
      for (; e < idx.size() && list[idx[e]].Seq == list[idx[k]].Seq; ++e) groupMax = std::max(groupMax, idx[e]);
      for (size_t m = k; m < e; ++m) need[idx[m]] = anyLower ? std::max(idx[m], lowerMax) : idx[m];
      lowerMax = anyLower ? std::max(lowerMax, groupMax) : groupMax;
      anyLower = true;
      k = e;
    }
  }
  return need;
}

}  // namespace

IngestResult Repo::IngestOps(const std::vector<ops::Op>& list) {
  std::lock_guard ingest(ingestMu_);
  IngestResult res;
  const size_t n = list.size();
  IngestChecker checker(list);
  const std::vector<size_t> need = DecidedBy(list);
  // A rejected operation leaves a hole at its author's sequence number. Later operations of that
  // author from the same call are held back too: the vector reports the highest number held, so
  // storing them would claim the hole as held and the peer would never send it again. An
  // operation is decided once every lower number of its author has been checked.
  std::unordered_map<std::string_view, int64_t> holeAt;
  size_t folded = 0;  // verdicts [0, folded) are in holeAt
  size_t decided = 0;  // operations [0, decided) are taken or counted as rejected
  auto decide = [&](size_t i) -> bool {
    checker.WaitFor(need[i] + 1);
    for (; folded <= need[i]; ++folded) {
      if (checker.Valid(folded)) continue;
      auto [it, fresh] = holeAt.emplace(list[folded].NodeID, list[folded].Seq);
      if (!fresh) it->second = std::min(it->second, list[folded].Seq);
    }
    bool take = checker.Valid(i);
    if (take) {
      auto h = holeAt.find(list[i].NodeID);
      if (h != holeAt.end() && list[i].Seq > h->second) take = false;
    }
    if (!take) ++res.Rejected;
    return take;
  };
  // On an early error the counts still cover the whole call.
  auto fail = [&](Status st) {
    for (; decided < n; ++decided) (void)decide(decided);
    res.Err = std::move(st);
    return res;
  };

  TouchSet touched;
  // Hashes whose full-text rows an earlier refresh still owes are refreshed with this call's. Each
  // batch records the hashes it touched as owed in its own transaction, and the refresh clears
  // them, so a refresh that fails (or never runs) is made up for at the next ingest or open.
  if (auto owed = ftsOwed(); owed.ok()) touched = std::move(owed).value();
  TouchSet noted = touched;
  std::vector<size_t> batch;
  batch.reserve(kIngestBatch);
  while (decided < n) {
    batch.clear();
    for (; decided < n && batch.size() < static_cast<size_t>(kIngestBatch); ++decided) {
      if (decide(decided)) batch.push_back(decided);
    }
    checker.Consumed(decided);
    if (batch.empty()) break;
    auto lock = lockWriteLow();
    auto lease = db_->Acquire();
    if (!lease.ok()) return fail(lease.status());
    auto tx = sql::Tx::Begin(**lease);
    if (!tx.ok()) return fail(tx.status());
    sql::Conn& c = tx->conn();
    int64_t added = 0;
    Status st;
    for (size_t i : batch) {
      const ops::Op& op = list[i];
      auto changed = c.ExecChanges(
          "INSERT OR IGNORE INTO ops (node_id, seq, ts, type, body, sig, pubkey) VALUES (?, ?, ?, ?, ?, ?, ?)",
          op.NodeID, op.Seq, op.TS, op.Type, op.Body, op.Sig, op.Pubkey);
      if (!changed.ok()) {
        st = changed.status();
        break;
      }
      base::Json body = checker.TakeBody(i);
      if (*changed != 1) continue;  // already held: neither applied nor counted
      // A body that is not a JSON object stays in the log and changes nothing.
      if (body.is_object()) st = applyParsed(c, op.Type, body, op.TS, op.NodeID, touched);
      if (!st.ok()) break;
      ++added;
    }
    for (auto h = touched.begin(); st.ok() && h != touched.end(); ++h) {
      if (noted.count(*h) != 0) continue;
      st = c.Exec("INSERT OR IGNORE INTO fts_owed (hash) VALUES (?)", *h);
      if (st.ok()) noted.insert(*h);
    }
    if (st.ok()) st = tx->Commit();
    if (!st.ok()) return fail(st);
    res.Added += added;
  }
  res.Err = refreshFtsBatches(touched);
  return res;
}

Status Repo::refreshFtsBatches(const TouchSet& touched) {
  if (opts_.storage_fault) RETURN_IF_ERROR(opts_.storage_fault("fts_refresh"));
  auto it = touched.begin();
  while (it != touched.end()) {
    auto lock = lockWriteLow();
    ASSIGN_OR_RETURN(auto lease, db_->Acquire());
    ASSIGN_OR_RETURN(auto tx, sql::Tx::Begin(*lease));
    for (int k = 0; k < kIngestBatch && it != touched.end(); ++k, ++it) {
      RETURN_IF_ERROR(refreshFtsQ(tx.conn(), *it));
      RETURN_IF_ERROR(tx.conn().Exec("DELETE FROM fts_owed WHERE hash = ?", *it));
    }
    RETURN_IF_ERROR(tx.Commit());
  }
  return Status();
}

base::Result<TouchSet> Repo::ftsOwed() {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  ASSIGN_OR_RETURN(auto st, lease->Query("SELECT hash FROM fts_owed"));
  TouchSet out;
  RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) { out.insert(row.Text(0)); }));
  return out;
}

Status Repo::refreshOwedFts() {
  ASSIGN_OR_RETURN(TouchSet owed, ftsOwed());
  if (owed.empty()) return Status();
  return refreshFtsBatches(owed);
}

// ---- Version vector -------------------------------------------------------------------------

int64_t Repo::OpsHigh() {
  auto lease = db_->Acquire();
  if (!lease.ok()) return 0;
  auto v = (*lease)->QueryInt("SELECT COALESCE(max(rowid), 0) FROM ops");
  return v.ok() ? *v : 0;
}

base::Result<VersionVector> Repo::Vector() {
  const int64_t high = OpsHigh();
  {
    std::lock_guard l(vecMu_);
    if (vecCache_ && vecHigh_ == high) return VersionVector(*vecCache_);
  }
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  ASSIGN_OR_RETURN(VersionVector v, vector(*lease));
  auto snap = std::make_shared<const VersionVector>(v);
  {
    std::lock_guard l(vecMu_);
    vecCache_ = std::move(snap);
    vecHigh_ = high;
  }
  return v;
}

base::Result<VersionVector> Repo::vector(sql::Conn& c) {
  VersionVector v;
  {
    // One index seek per author instead of a scan of the log.
    ASSIGN_OR_RETURN(auto st, c.Query(
        "WITH RECURSIVE a(id) AS (SELECT MIN(node_id) FROM ops "
        "UNION ALL SELECT (SELECT MIN(node_id) FROM ops WHERE node_id > a.id) FROM a "
        "WHERE a.id IS NOT NULL) "
        "SELECT id, (SELECT MAX(seq) FROM ops WHERE node_id = a.id) FROM a WHERE id IS NOT NULL"));
    RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
      v[row.Text(0)] = row.Int64(1);
    }));
  }
  ASSIGN_OR_RETURN(auto st, c.Query("SELECT node_id, seq FROM vector_floor"));
  RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
    auto [it, fresh] = v.emplace(row.Text(0), row.Int64(1));
    if (!fresh) it->second = std::max(it->second, row.Int64(1));
  }));
  return v;
}

// ---- Listing operations ---------------------------------------------------------------------

base::Result<std::vector<ops::Op>> Repo::OpsSince(const VersionVector& theirs) {
  ASSIGN_OR_RETURN(VersionVector mine, Vector());
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  std::vector<ops::Op> out;
  const std::string q = fmt::format(
      "SELECT {} FROM ops WHERE node_id = ? AND seq > ? ORDER BY seq", kOpColumns);
  for (const auto& [node, seq] : mine) {
    auto t = theirs.find(node);
    ASSIGN_OR_RETURN(auto st, lease->Query(q, node, t == theirs.end() ? int64_t{0} : t->second));
    ASSIGN_OR_RETURN(auto part, ReadOps(st));
    for (auto& op : part) out.push_back(std::move(op));
  }
  return out;
}

base::Result<OpsPage> Repo::OpsSinceWithin(const VersionVector& theirs, size_t budget, ops::RecordsWatch* watch) {
  ASSIGN_OR_RETURN(VersionVector mine, Vector());
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  OpsPage page;
  // A page that is not handed out is freed here: the watch lets go of its text first.
  struct Release {
    ops::RecordsWatch* watch;
    bool kept = false;
    ~Release() {
      if (watch && !kept) watch->Settle();
    }
  } release{watch};
  const std::string q = fmt::format(
      "SELECT {} FROM ops WHERE node_id = ? AND seq > ? ORDER BY seq", kOpColumns);
  // Rows are read until the records pass the budget, and one more tells the cut that more remain.
  bool cut = false;
  // Reserved whole (pages are only taken as they are written, in huge pages where the kernel
  // allows): growing a batch's text step by step would copy it and touch twice the memory.
  page.Records.Text.reserve(std::min<size_t>(budget, size_t{16} << 20) + 4096);
  base::PreferHugePages(page.Records.Text.data(), page.Records.Text.capacity());
  for (const auto& [node, seq] : mine) {
    if (cut) break;
    auto t = theirs.find(node);
    ASSIGN_OR_RETURN(auto st, lease->Query(q, node, t == theirs.end() ? int64_t{0} : t->second));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) break;
      cut = page.Records.Past(budget);
      // Each row goes straight into the batch's text, with no operation built on the way: a
      // batch's megabytes are written once.
      page.Records.Add(st.TextView(0), st.Int64(1), st.Int64(2), st.TextView(3), st.TextView(4), st.TextView(5),
                       st.TextView(6), watch);
      if (cut) break;
    }
  }
  if (!cut) {
    page.Total = static_cast<int64_t>(page.Records.size());
    release.kept = true;
    return page;
  }
  for (const auto& [node, seq] : mine) {
    auto t = theirs.find(node);
    ASSIGN_OR_RETURN(int64_t n, lease->QueryInt("SELECT COUNT(*) FROM ops WHERE node_id = ? AND seq > ?", node,
                                                t == theirs.end() ? int64_t{0} : t->second));
    page.Total += n;
  }
  release.kept = true;
  return page;
}

base::Result<std::vector<ops::Op>> Repo::opsSinceOn(sql::Conn& c, const VersionVector& theirs) {
  ASSIGN_OR_RETURN(VersionVector mine, vector(c));
  std::vector<ops::Op> out;
  const std::string q = fmt::format(
      "SELECT {} FROM ops WHERE node_id = ? AND seq > ? ORDER BY seq", kOpColumns);
  for (const auto& [node, seq] : mine) {
    auto t = theirs.find(node);
    ASSIGN_OR_RETURN(auto st, c.Query(q, node, t == theirs.end() ? int64_t{0} : t->second));
    ASSIGN_OR_RETURN(auto part, ReadOps(st));
    for (auto& op : part) out.push_back(std::move(op));
  }
  return out;
}

int64_t Repo::LocalOpsHigh() {
  auto lease = db_->Acquire();
  if (!lease.ok()) return 0;
  auto v = (*lease)->QueryInt("SELECT COALESCE(max(seq), 0) FROM ops WHERE node_id = ?", cfg_.NodeID);
  return v.ok() ? *v : 0;
}

base::Result<std::vector<ops::Op>> Repo::LocalOpsSince(int64_t seq) {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  ASSIGN_OR_RETURN(auto st, lease->Query(fmt::format("SELECT {} FROM ops WHERE node_id = ? AND seq > ? "
                                                     "ORDER BY seq", kOpColumns),
                                         cfg_.NodeID, seq));
  return ReadOps(st);
}

base::Result<std::vector<ops::Op>> Repo::OpsAfterRow(int64_t rowid) {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  ASSIGN_OR_RETURN(auto st, lease->Query(
      fmt::format("SELECT {} FROM ops WHERE rowid > ? ORDER BY rowid", kOpColumns), rowid));
  return ReadOps(st);
}

base::Result<int64_t> Repo::NextSeq(const std::string& nodeId) {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  ASSIGN_OR_RETURN(int64_t high,
                   lease->QueryInt("SELECT COALESCE(MAX(seq), 0) FROM ops WHERE node_id = ?", nodeId));
  return high + 1;
}

// ---- Rebuild --------------------------------------------------------------------------------

// Runs before the repository is handed out, so it takes no write lock. One transaction makes the
// rebuild all-or-nothing and spares a sync per applied operation.
Status Repo::ReplayOps() {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  ASSIGN_OR_RETURN(auto tx, sql::Tx::Begin(*lease));
  sql::Conn& c = tx.conn();
  // The node-local table a database from elsewhere may lack is made within the rebuild.
  RETURN_IF_ERROR(c.ExecScript(kFilesAddedTable));
  RETURN_IF_ERROR(c.ExecScript(kFtsOwedTable));
  // fts_map is cleared with fts: an entry pointing at a deleted full-text row could later name a
  // reused row id of another hash. The whole index is made again, so nothing stays owed.
  for (const char* table : {"files", "meta", "tags", "relations", "fts", "fts_map", "files_added", "fts_owed"}) {
    RETURN_IF_ERROR(c.Exec(fmt::format("DELETE FROM {}", table)));
  }
  ASSIGN_OR_RETURN(auto list, opsSinceOn(c, VersionVector{}));
  TouchSet touched;
  RETURN_IF_ERROR(reinstallStoredSnapshot(c, touched));
  for (const auto& op : list) RETURN_IF_ERROR(applyOpInto(c, op, touched));
  for (const auto& h : touched) RETURN_IF_ERROR(refreshFtsQ(c, h));
  return tx.Commit();
}

}  // namespace vexil::repo
