#include "xfer/resolver.h"

#include <iterator>
#include <set>

#include "base/encoding.h"
#include "xfer/torrent.h"

namespace vexil::xfer {

namespace {

// Engine bookkeeping files that are never offered to outside peers.
bool internalName(std::string_view name) {
  for (std::string_view prefix : {"_vexil_stores.", "_vexil_kafka_offsets."}) {
    if (name.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// The columns index() reads, in its order.
constexpr const char* kRows = "SELECT rowid, hash, name, length, piece_length FROM files ";

}  // namespace

std::optional<sync::SeedFile> SeedResolver::Resolve(std::string_view infohash) {
  if (infohash.size() < 20) return std::nullopt;
  std::string key(infohash.substr(0, 20));
  seedRec rec;
  {
    std::lock_guard<std::mutex> lock(mu_);
    catchUp();
    auto it = byIH_.find(key);
    if (it == byIH_.end() && rescan()) it = byIH_.find(key);
    if (it == byIH_.end()) return std::nullopt;
    rec = it->second;
  }
  if (!r_.HasBlobLocal(rec.hash)) return std::nullopt;
  sync::SeedFile f = SeedFile(rec.name, r_.BlobPath(rec.hash), rec.length, rec.pieceLength, rec.hash);
  f.Hold = [r = &r_, hash = rec.hash]() -> std::shared_ptr<void> { return r->LeaseBlobs({hash}); };
  return f;
}

std::vector<std::string> SeedResolver::Infohashes() {
  std::vector<std::pair<std::string, std::string>> all;  // infohash, blob hash
  {
    std::lock_guard<std::mutex> lock(mu_);
    catchUp();
    rescan();
    all.reserve(byIH_.size());
    for (const auto& [ih, rec] : byIH_) all.emplace_back(ih, rec.hash);
  }
  std::vector<std::string> out;
  for (auto& [ih, hash] : all) {
    if (r_.HasBlobLocal(hash)) out.push_back(std::move(ih));
  }
  return out;
}

void SeedResolver::catchUp() {
  auto lease = r_.DB().Acquire();
  if (!lease.ok()) return;
  // Rows that could not be read before (a removal that arrived before its addition leaves a row
  // without a name, which the addition fills in place later) are read again until they can be.
  if (!unread_.empty()) {
    std::string ids = "[";
    for (int64_t id : unread_) {
      if (ids.size() > 1) ids += ',';
      ids += std::to_string(id);
    }
    ids += ']';
    auto st = (*lease)->Query(std::string(kRows) + "WHERE rowid IN (SELECT value FROM json_each(?)) ORDER BY rowid", ids);
    if (!st.ok()) return;
    std::set<int64_t> present;
    while (true) {
      auto row = st->Step();
      if (!row.ok()) return;
      if (!*row) break;
      int64_t id = st->Int64(0);
      present.insert(id);
      if (index(*st)) unread_.erase(id);
    }
    // A row that is gone is never read again; another with the same hash is a new row.
    for (auto it = unread_.begin(); it != unread_.end();) {
      it = present.count(*it) ? std::next(it) : unread_.erase(it);
    }
  }
  auto st = (*lease)->Query(std::string(kRows) + "WHERE rowid > ? ORDER BY rowid", lastRowid_);
  if (!st.ok()) return;
  while (true) {
    auto row = st->Step();
    if (!row.ok() || !*row) return;
    if (st->IsNull(0)) continue;
    lastRowid_ = st->Int64(0);
    if (!index(*st)) unread_.insert(lastRowid_);
  }
}

bool SeedResolver::rescan() {
  const auto now = std::chrono::steady_clock::now();
  if (lastRescan_ != std::chrono::steady_clock::time_point() && now - lastRescan_ < kRescanEvery) return false;
  lastRescan_ = now;
  auto lease = r_.DB().Acquire();
  if (!lease.ok()) return false;
  auto st = (*lease)->Query(std::string(kRows) + "WHERE rowid <= ?", lastRowid_);
  if (!st.ok()) return false;
  while (true) {
    auto row = st->Step();
    if (!row.ok()) return false;
    if (!*row) return true;
    auto key = keyOf_.find(st->Text(1));
    if (key != keyOf_.end()) {
      const seedRec& rec = byIH_.at(key->second);
      if (rec.name == st->Text(2) && rec.length == st->Int64(3) && rec.pieceLength == st->Int64(4)) continue;
    }
    index(*st);  // a row that cannot be read yet is catchUp's
  }
}

bool SeedResolver::index(repo::sql::Stmt& st) {
  // A row with a missing column cannot be read yet.
  if (st.IsNull(1) || st.IsNull(2) || st.IsNull(3) || st.IsNull(4)) return false;
  std::string hash = st.Text(1);
  std::string name = st.Text(2);
  if (internalName(name)) return true;
  auto root = base::HexDecode(hash);
  if (!root.ok()) return true;
  int64_t length = st.Int64(3);
  int64_t pieceLength = st.Int64(4);
  auto ih = InfohashV2(name, length, pieceLength, *root);
  if (!ih.ok()) return true;
  std::string key = ih->substr(0, 20);
  keyOf_[hash] = key;
  byIH_[std::move(key)] = seedRec{std::move(hash), std::move(name), length, pieceLength};
  return true;
}

}  // namespace vexil::xfer
