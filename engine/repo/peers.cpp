// Node-local records of other nodes: the known peers with what their last hello announced, every
// address at which a peer was heard or dialled with its success and failure history, and which
// blobs each peer holds. No operation carries these rows to other nodes.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "repo/repo.h"

namespace vexil::repo {

using base::Status;

namespace {

// 0 for private addresses, 1 for the shared address space 100.64.0.0/10, 2 for everything else
// (public, loopback, link-local, and host names).
int AddrClass(const std::string& host) {
  unsigned char v4[4];
  unsigned char v6[16];
  // inet_pton only parses literals and never looks a name up, so a host name fails both calls and
  // ends in class 2.
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) {
    // an IPv4 literal
  } else if (inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMapped, 12) == 0) {
      std::memcpy(v4, v6 + 12, 4);
    } else {
      // The mask drops the lowest bit, so both halves of fc00::/7 match: fc00::1 and fdab::2 give
      // 0, while fe80::1 keeps 0xfe and gives 2.
      return (v6[0] & 0xfe) == 0xfc ? 0 : 2;
    }
  } else {
    return 2;
  }
  if (v4[0] == 100 && v4[1] >= 64 && v4[1] <= 127) return 1;
  if (v4[0] == 10) return 0;
  if (v4[0] == 172 && (v4[1] & 0xf0) == 16) return 0;
  if (v4[0] == 192 && v4[1] == 168) return 0;
  return 2;
}

// True when a ranks strictly before b.
bool Before(const PeerAddr& a, const PeerAddr& b) {
  const bool aOk = a.LastOk > 0;
  const bool bOk = b.LastOk > 0;
  // One success, however old, outranks any address that never worked.
  if (aOk != bOk) return aOk;
  if (a.LastOk != b.LastOk) return a.LastOk > b.LastOk;
  // Reached only when LastOk is equal, typically 0 on both sides, so failures do not count against
  // an address whose latest success is newer.
  const bool aClean = a.LastFail == 0;
  const bool bClean = b.LastFail == 0;
  if (aClean != bClean) return aClean;
  // The address that failed longest ago is tried again first.
  if (a.LastFail != b.LastFail) return a.LastFail < b.LastFail;
  // The comparison has to stay strict: two equal addresses must give false both ways, or RankAddrs
  // would swap ties and lose its stability.
  return AddrClass(a.Host) < AddrClass(b.Host);
}

// A sentinel ("not announced") goes to the database as NULL.
sql::Value IntOrNull(bool announced, int v) {
  // The caller decides what counts as announced because the sentinels differ: for the flags 0 is a
  // real answer and only -1 becomes NULL.
  return announced ? sql::Value(int64_t{v}) : sql::Value();
}
sql::Value TextOrNull(const std::string& v) { return v.empty() ? sql::Value() : sql::Value(v); }

}  // namespace

// Works on a sorted copy, so the order of the list does not matter. Repeats are kept, so {1, 2, 2}
// and {1, 2} have different digests.
std::string BlobListDigest(const std::vector<std::string>& hashes) {
  std::vector<std::string> sorted = hashes;
  std::sort(sorted.begin(), sorted.end());
  std::string in;
  for (const std::string& h : sorted) {
    in += h;
    // The terminator keeps the boundaries between entries: without it {"ab", "c"} and {"a", "bc"}
    // would hash alike.
    in.push_back('\0');
  }
  return base::Sha256Hex(in);
}

const base::Clock& Repo::LibraryClock() const {
  return opts_.clock != nullptr ? *opts_.clock : base::SystemClock();
}

int64_t Repo::nowMillis() const { return LibraryClock().UnixMillis(); }

void RankAddrs(std::vector<PeerAddr>& addrs) {
  // Insertion sort: stable, and the lists are a handful of addresses long.
  for (size_t i = 1; i < addrs.size(); ++i) {
    // Moves entry i left past each neighbour it strictly beats and stops at the first tie, which
    // keeps equal addresses in their incoming order.
    for (size_t j = i; j > 0 && Before(addrs[j], addrs[j - 1]); --j) std::swap(addrs[j], addrs[j - 1]);
  }
}

// ---- Known peers ----------------------------------------------------------------------------

Status Repo::RememberPeer(const PeerInfo& p) {
  (void)AddPeerAddr(p.NodeID, p.Host, p.Port, "hello");
  const int64_t now = nowMillis();
  // Bound by position, so the order must match the column list of the INSERT below. The name goes
  // in as it is, so an empty one replaces the stored name.
  std::vector<sql::Value> args = {
      p.NodeID,
      p.Host,
      int64_t{p.Port},
      p.Name,
      now,
      IntOrNull(p.XferPort > 0, p.XferPort),
      IntOrNull(p.KeyHolder >= 0, p.KeyHolder),
      IntOrNull(p.WireTls >= 0, p.WireTls),
      TextOrNull(p.Version),
      IntOrNull(p.DhtPort > 0, p.DhtPort),
      TextOrNull(p.QuicHost),
      IntOrNull(p.QuicPort > 0, p.QuicPort),
      IntOrNull(p.QuicPub > 0, p.QuicPub),
      IntOrNull(p.QuicN > 1, p.QuicN),
      TextOrNull(p.Res),
  };
  // In the upsert, excluded is the row just offered and a bare column name is the stored one. With
  // 6881 stored and no transfer port announced, xfer_port is offered as NULL and COALESCE keeps
  // 6881.
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  // The recorded address (host, port) of a known node moves only with a working dial.
  ASSIGN_OR_RETURN(auto st, lease->Prepare(
      "INSERT INTO known_peers (node_id, host, port, name, last_seen, xfer_port, key_holder, "
      "wire_tls, version, dht_port, quic_host, quic_port, quic_pub, quic_n, res) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (node_id) DO UPDATE SET name = excluded.name, last_seen = excluded.last_seen, "
      "xfer_port = COALESCE(excluded.xfer_port, xfer_port), "
      "key_holder = COALESCE(excluded.key_holder, key_holder), "
      "wire_tls = COALESCE(excluded.wire_tls, wire_tls), "
      "version = COALESCE(excluded.version, version), "
      "dht_port = COALESCE(excluded.dht_port, dht_port), "
      "quic_host = COALESCE(excluded.quic_host, quic_host), "
      "quic_port = COALESCE(excluded.quic_port, quic_port), "
      "quic_pub = COALESCE(excluded.quic_pub, quic_pub), "
      "quic_n = COALESCE(excluded.quic_n, quic_n), "
      "res = COALESCE(excluded.res, res)"));
  RETURN_IF_ERROR(st.BindValues(args));
  // An INSERT without RETURNING yields no rows, so the first successful Step normally ends the
  // loop; a failed one returns its error.
  for (;;) {
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return Status();
  }
}

// Removes only the known_peers row; the node's addresses and blob holdings stay. The result is
// false when there was no such row.
base::Result<bool> Repo::ForgetPeer(const std::string& nodeID) {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  ASSIGN_OR_RETURN(int64_t n, lease->ExecChanges("DELETE FROM known_peers WHERE node_id = ?", nodeID));
  return n > 0;
}

base::Result<std::vector<PeerInfo>> Repo::KnownPeers(int limit) {
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  // "last_seen IS NULL" sorts as 0 or 1, which puts peers without a time last. A negative LIMIT
  // means no limit in SQLite, so a limit of 0 or less returns all peers.
  ASSIGN_OR_RETURN(auto st, lease->Query(
      "SELECT node_id, COALESCE(host, ''), COALESCE(name, ''), COALESCE(port, 0), "
      "COALESCE(xfer_port, 0), COALESCE(wire_tls, -1), COALESCE(key_holder, -1), "
      "COALESCE(version, ''), COALESCE(dht_port, 0), COALESCE(quic_host, ''), "
      "COALESCE(quic_port, 0), COALESCE(quic_pub, 0), COALESCE(res, ''), COALESCE(last_seen, 0), "
      "COALESCE(quic_n, 1) FROM known_peers ORDER BY last_seen IS NULL, last_seen DESC LIMIT ?",
      int64_t{limit > 0 ? limit : -1}));
  std::vector<PeerInfo> out;
  RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
    PeerInfo p;
    // Indexes follow the SELECT list above, not the order of the struct's fields; change both
    // together.
    p.NodeID = row.Text(0);
    p.Host = row.Text(1);
    p.Name = row.Text(2);
    p.Port = static_cast<int>(row.Int64(3));
    p.XferPort = static_cast<int>(row.Int64(4));
    p.WireTls = static_cast<int>(row.Int64(5));
    p.KeyHolder = static_cast<int>(row.Int64(6));
    p.Version = row.Text(7);
    p.DhtPort = static_cast<int>(row.Int64(8));
    p.QuicHost = row.Text(9);
    p.QuicPort = static_cast<int>(row.Int64(10));
    p.QuicPub = static_cast<int>(row.Int64(11));
    p.Res = row.Text(12);
    p.LastSeen = row.Int64(13);
    p.QuicN = static_cast<int>(row.Int64(14));
    out.push_back(std::move(p));
  }));
  return out;
}

// ---- Addresses ------------------------------------------------------------------------------

Status Repo::AddPeerAddr(const std::string& nodeID, const std::string& host, int port,
                         const std::string& from) {
  // An incomplete address counts as success, since a hello may come without a host or port.
  if (nodeID.empty() || host.empty() || port <= 0) return Status();
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  // OR IGNORE leaves an address already on record untouched, with its first source and its dial
  // history.
  return lease->Exec(
      "INSERT OR IGNORE INTO peer_addrs (node_id, host, port, learned_from, last_ok, last_fail, fails) "
      "VALUES (?, ?, ?, ?, 0, 0, 0)",
      nodeID, host, int64_t{port}, from);
}

// Best effort: a database error is dropped. On a known address last_fail and learned_from stay as
// they were, and only the failure count restarts.
void Repo::MarkAddrOK(const std::string& nodeID, const std::string& host, int port) {
  const int64_t now = nowMillis();
  auto lease = db_->Acquire();
  if (!lease.ok()) return;
  Status st = (*lease)->Exec(
      "INSERT INTO peer_addrs (node_id, host, port, learned_from, last_ok, last_fail, fails) "
      "VALUES (?, ?, ?, 'dial', ?, 0, 0) "
      "ON CONFLICT (node_id, host, port) DO UPDATE SET last_ok = excluded.last_ok, fails = 0",
      nodeID, host, int64_t{port}, now);
  // The peer moves to this address only once the success is on record. For a node without a
  // known_peers row the UPDATE matches nothing and creates none.
  if (!st.ok()) return;
  (void)(*lease)->Exec("UPDATE known_peers SET host = ?, port = ? WHERE node_id = ?", host,
                       int64_t{port}, nodeID);
}

// Counts up from 1 for a new address. Neither last_ok nor the peer's recorded address changes, so
// a failed dial never moves a peer.
void Repo::MarkAddrFail(const std::string& nodeID, const std::string& host, int port) {
  const int64_t now = nowMillis();
  auto lease = db_->Acquire();
  if (!lease.ok()) return;
  (void)(*lease)->Exec(
      "INSERT INTO peer_addrs (node_id, host, port, learned_from, last_ok, last_fail, fails) "
      "VALUES (?, ?, ?, 'dial', 0, ?, 1) "
      "ON CONFLICT (node_id, host, port) DO UPDATE SET last_fail = excluded.last_fail, "
      "fails = COALESCE(fails, 0) + 1",
      nodeID, host, int64_t{port}, now);
}

// Errors are not reported: an empty list means either no addresses or a failed read.
std::vector<PeerAddr> Repo::PeerAddrs(const std::string& nodeID) {
  std::vector<PeerAddr> out;
  auto lease = db_->Acquire();
  if (!lease.ok()) return out;
  auto st = (*lease)->Query(
      "SELECT node_id, host, port, COALESCE(learned_from, ''), COALESCE(last_ok, 0), "
      "COALESCE(last_fail, 0), COALESCE(fails, 0) FROM peer_addrs WHERE node_id = ?",
      nodeID);
  if (!st.ok()) return out;
  // On an error, the addresses read before it.
  (void)st->ForEachRow([&](const sql::Stmt& row) {
    PeerAddr a;
    a.NodeID = row.Text(0);
    a.Host = row.Text(1);
    a.Port = static_cast<int>(row.Int64(2));
    a.LearnedFrom = row.Text(3);
    a.LastOk = row.Int64(4);
    a.LastFail = row.Int64(5);
    a.Fails = static_cast<int>(row.Int64(6));
    out.push_back(std::move(a));
  });
  RankAddrs(out);
  return out;
}

// ---- Blob holdings --------------------------------------------------------------------------

Status Repo::StorePeerBlobs(const std::string& nodeID, const std::vector<std::string>& hashes) {
  if (nodeID.empty()) return Status();
  // Hashed before the mutex is taken, which keeps the sort and the SHA-256 outside the lock.
  const std::string digest = BlobListDigest(hashes);
  {
    // The lock covers only the lookup and is released before any database work. An equal digest
    // means the list was already stored, so the table is not even read.
    std::lock_guard l(peerBlobMu_);
    auto it = peerBlobDigest_.find(nodeID);
    if (it != peerBlobDigest_.end() && it->second == digest) return Status();
  }
  std::unordered_set<std::string> want(hashes.begin(), hashes.end());
  std::vector<std::string> toDelete;
  std::vector<std::string> toAdd;
  {
    // The read has its own scope so that its lease is given back before the write lock and a
    // second lease are taken.
    ASSIGN_OR_RETURN(auto lease, db_->Acquire());
    ASSIGN_OR_RETURN(auto st, lease->Query("SELECT hash FROM peer_blobs WHERE node_id = ?", nodeID));
    std::unordered_set<std::string> have;
    RETURN_IF_ERROR(st.ForEachRow([&](const sql::Stmt& row) {
      if (row.IsNull(0)) return;
      std::string h = row.Text(0);
      // Must come before the insert below, which moves h away.
      if (!want.count(h)) toDelete.push_back(h);
      have.insert(std::move(h));
    }));
    for (const std::string& h : hashes) {
      if (!have.count(h)) {
        toAdd.push_back(h);
        have.insert(h);  // a repeated hash counts once
      }
    }
  }
  // An unchanged set needs no write lock or transaction, but still goes on to cache the digest.
  // This happens when the cache is empty or only the repeats in the list differ.
  if (!toDelete.empty() || !toAdd.empty()) {
    const int64_t now = nowMillis();
    // Declared before the lease and the transaction, so it is released after both.
    auto lock = lockWriteLow();
    ASSIGN_OR_RETURN(auto lease, db_->Acquire());
    ASSIGN_OR_RETURN(auto tx, sql::Tx::Begin(*lease));
    // Only differences are written, so rows that stay keep their ts: with {1, 2} stored and {2, 3}
    // given, 1 is deleted, 3 added and 2 left alone.
    for (const std::string& h : toDelete) {
      RETURN_IF_ERROR(tx.conn().Exec("DELETE FROM peer_blobs WHERE node_id = ? AND hash = ?", nodeID, h));
    }
    for (const std::string& h : toAdd) {
      RETURN_IF_ERROR(tx.conn().Exec(
          "INSERT OR REPLACE INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)", nodeID, h, now));
    }
    RETURN_IF_ERROR(tx.Commit());
  }
  // Reached only when the table matches the list. Caching any earlier would make a retry after a
  // failed write return at the digest check with nothing stored.
  std::lock_guard l(peerBlobMu_);
  peerBlobDigest_[nodeID] = digest;
  return Status();
}

// Answers from memory, not from the table; an empty string means no digest is cached for the node.
std::string Repo::PeerBlobDigest(const std::string& nodeID) {
  std::lock_guard l(peerBlobMu_);
  auto it = peerBlobDigest_.find(nodeID);
  return it == peerBlobDigest_.end() ? std::string() : it->second;
}

// Adds one holding or renews its ts. The cached digest is left alone and goes on describing the
// last full list.
Status Repo::NotePeerBlob(const std::string& nodeID, const std::string& hash) {
  if (nodeID.empty() || hash.empty()) return Status();
  const int64_t now = nowMillis();
  ASSIGN_OR_RETURN(auto lease, db_->Acquire());
  return lease->Exec("INSERT OR REPLACE INTO peer_blobs (node_id, hash, ts) VALUES (?, ?, ?)", nodeID,
                     hash, now);
}

}  // namespace vexil::repo
