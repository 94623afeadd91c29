// Helpers shared by the repository's tests.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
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

namespace vexil::repo::testing {

// A temporary directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    auto d = base::MakeTempDir("repo-test");
    EXPECT_TRUE(d.ok()) << d.status().message();
    path_ = *d;
  }
  ~TempDir() { (void)base::RemoveAll(path_); }
  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return base::JoinPath(path_, name); }

 private:
  std::string path_;
};

// An author of signed operations with chosen sequence numbers and timestamps.
class Author {
 public:
  explicit Author(char fill) {
    (void)base::InitCrypto();
    seed_ = std::string(32, fill);
    auto kp = keys::KeypairFromSeed(seed_);
    pub_ = kp.first;
    id_ = keys::Fingerprint(pub_);
  }
  const std::string& id() const { return id_; }

  ops::Op Make(int64_t seq, int64_t ts, const std::string& type, const base::Json& body) const {
    ops::Op op;
    op.NodeID = id_;
    op.Seq = seq;
    op.TS = ts;
    op.Type = type;
    op.Body = base::CanonicalJson(body);
    ops::Sign(op, seed_);
    return op;
  }

 private:
  std::string seed_;
  std::string pub_;
  std::string id_;
};

// Tests need no durability across power loss: without a synchronous setting of their own they run
// with syncing off, which keeps the binary fast.
inline std::unique_ptr<Repo> MustInit(const std::string& dir, Options opts = {}) {
  if (!opts.commit_sync) opts.commit_sync = "off";
  auto r = Repo::Init(dir, "lib", "node", opts);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(*r) : nullptr;
}

// Writes a file and returns its path.
inline std::string WriteTemp(const TempDir& d, const std::string& name, const std::string& data) {
  std::string p = d.Sub(name);
  EXPECT_TRUE(base::WriteFile(p, data).ok());
  return p;
}

// The rows of a query as text: columns each followed by '|', one row a line.
inline std::string DumpRows(Repo& r, const char* query) {
  auto lease = r.DB().Acquire();
  EXPECT_TRUE(lease.ok());
  std::string out;
  auto st = (*lease)->Query(query);
  EXPECT_TRUE(st.ok()) << st.status().message();
  for (;;) {
    auto row = st->Step();
    EXPECT_TRUE(row.ok());
    if (!row.ok() || !*row) break;
    for (int i = 0; i < st->ColumnCount(); ++i) {
      out += st->Text(i);
      out += '|';
    }
    out += '\n';
  }
  return out;
}

// A text dump of the replicated catalog (files, meta, tags, relations) in key order.
inline std::string DumpCatalog(Repo& r) {
  std::string out;
  const char* queries[] = {
      "SELECT 'F', hash, quote(name), quote(length), quote(piece_length), quote(mime), deleted, "
      "quote(ts), quote(origin) FROM files ORDER BY hash",
      "SELECT 'M', hash, key, quote(value), deleted, quote(ts), quote(origin) FROM meta ORDER BY hash, key",
      "SELECT 'T', hash, tag, deleted, quote(ts), quote(origin) FROM tags ORDER BY hash, tag",
      "SELECT 'R', from_hash, to_hash, type, deleted, quote(ts), quote(origin) FROM relations "
      "ORDER BY from_hash, to_hash, type",
  };
  for (const char* q : queries) out += DumpRows(r, q);
  return out;
}

inline int64_t QueryInt(Repo& r, const std::string& q) {
  auto lease = r.DB().Acquire();
  EXPECT_TRUE(lease.ok());
  auto v = (*lease)->QueryInt(q);
  EXPECT_TRUE(v.ok()) << q << ": " << v.status().message();
  return v.ok() ? *v : -1;
}

inline std::string Hex64(char c) { return std::string(64, c); }

// Whether r has the node id among its known peers.
inline bool KnowsPeer(Repo& r, const std::string& id) {
  auto peers = r.KnownPeers(0);
  if (!peers.ok()) return false;
  for (const auto& p : *peers) {
    if (p.NodeID == id) return true;
  }
  return false;
}

// text as one gzip member, made independently of the library's own encoder.
inline std::string GzipText(std::string_view text) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace vexil::repo::testing
