// The seed index: which blob of the library a BitTorrent handshake's infohash stands for.
//
// The sync server calls Resolve with the 20 infohash bytes of every handshake that does not name
// the library itself. The index is built in memory from the catalog's files table, reading only
// the rows added since the previous call (by rowid), so a file added a moment ago is found at once
// and nothing is recomputed for rows already indexed. A row that cannot be read yet (a removal
// that arrived before its addition leaves one without a name) is remembered and read again at
// each call until the addition has filled it in. A row can also change in place: the same blob
// added again under another name (or length, or piece length) takes the newer description, and
// with it another infohash. Those rows are found by reading every row again when a lookup misses
// (at most once every kRescanEvery); the older infohash stays resolvable for peers that have not
// heard of the newer addition yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "repo/repo.h"
#include "sync/seedfile.h"

namespace vexil::xfer {

class SeedResolver {
 public:
  // r is not owned and must outlive the resolver.
  explicit SeedResolver(repo::Repo& r) : r_(r) {}

  // The blob to seed for an infohash (its first 20 bytes count), or none when the infohash is
  // shorter, unknown, or its blob is not held here.
  std::optional<sync::SeedFile> Resolve(std::string_view infohash);

  // The 20-byte infohashes of the blobs held here: what a stream-encrypted handshake may name
  // (the sync server's SeedInfohashes), since such a peer names its torrent only by a hash of it.
  std::vector<std::string> Infohashes();

  // The least time between two readings of every row.
  static constexpr std::chrono::seconds kRescanEvery{1};

 private:
  struct seedRec {
    std::string hash;
    std::string name;
    int64_t length = 0;
    int64_t pieceLength = 0;
  };
  void catchUp();
  // Reads every row indexed before and indexes the ones whose description changed in place; only
  // when kRescanEvery has passed since the last reading. Whether it read the rows.
  bool rescan();
  // Indexes the current row of a catch-up query; false when the row cannot be read yet.
  bool index(repo::sql::Stmt& st);

  repo::Repo& r_;
  std::mutex mu_;
  int64_t lastRowid_ = 0;
  std::set<int64_t> unread_;  // rowids passed over that could not be read yet
  std::unordered_map<std::string, seedRec> byIH_;
  std::unordered_map<std::string, std::string> keyOf_;  // blob hash -> infohash of its latest description
  std::chrono::steady_clock::time_point lastRescan_{};
};

}  // namespace vexil::xfer
