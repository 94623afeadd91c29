// Libraries, blobs and loopback seeders for the transfer tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/loopback_test.h"
#include "merkle/merkle.h"
#include "repo/repo.h"
#include "secure/secure.h"
#include "sync/seed.h"
#include "wire/wire.h"
#include "xfer/resolver.h"

namespace vexil::xfer::testing {

using namespace std::chrono_literals;

inline std::string Data(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class TempDir {
 public:
  TempDir() : path_(*base::MakeTempDir("xfer-test")) {}
  ~TempDir() { (void)base::RemoveAll(path_); }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::unique_ptr<repo::Repo> NewLib(const TempDir& d, const std::string& name) {
  repo::Options o;
  o.commit_sync = "off";
  auto r = repo::Repo::Init(d.Sub(name), "xfer-lib", name, o);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return std::move(r).value();
}

// A blob's description as the catalog carries it.
struct BlobInfo {
  std::string hash;
  std::string data;
  int64_t pieceLength = 0;
  std::string layer;
  int64_t pieces() const {
    return static_cast<int64_t>((data.size() + pieceLength - 1) / pieceLength);
  }
  std::string piece(int64_t i) const { return data.substr(i * pieceLength, pieceLength); }
};

inline BlobInfo Describe(std::string data, int64_t pieceLength) {
  BlobInfo b;
  b.data = std::move(data);
  b.pieceLength = pieceLength;
  auto tree = merkle::FileTree(merkle::BlockHashes(b.data), static_cast<int64_t>(b.data.size()), pieceLength);
  EXPECT_TRUE(tree.ok());
  b.hash = base::HexEncode(tree->PiecesRoot);
  b.layer = tree->PieceLayer;
  return b;
}

// Records the file in r's catalog (with its piece layer unless told otherwise) and, when held,
// puts the blob in its store.
inline void AddToLib(repo::Repo& r, const TempDir& d, const BlobInfo& b, bool held,
                     const std::string& name = "blob.bin", bool withLayer = true) {
  if (held) {
    std::string src = d.Sub("src-" + base::RandomHex(8));
    ASSERT_TRUE(base::WriteFile(src, b.data).ok());
    ASSERT_TRUE(r.ImportBlob(b.hash, src).ok());
  }
  base::Json body = base::Json::object();
  body["hash"] = b.hash;
  body["name"] = name;
  body["length"] = static_cast<int64_t>(b.data.size());
  body["piece_length"] = b.pieceLength;
  body["mime"] = "application/octet-stream";
  if (withLayer && !b.layer.empty()) body["layer_b64"] = base::Base64Encode(b.layer);
  auto op = r.AppendOp("file_add", body);
  ASSERT_TRUE(op.ok()) << op.status().message();
}

inline int64_t QueryInt(repo::Repo& r, const std::string& sql, const std::string& arg) {
  auto lease = r.DB().Acquire();
  EXPECT_TRUE(lease.ok());
  auto v = (*lease)->QueryInt(sql, arg);
  return v.ok() ? *v : -1;
}

inline std::set<int64_t> Recorded(repo::Repo& r, const std::string& hash) {
  std::set<int64_t> out;
  auto lease = r.DB().Acquire();
  auto st = (*lease)->Query("SELECT idx FROM partial_pieces WHERE hash = ?", hash);
  while (st.ok()) {
    auto row = st->Step();
    if (!row.ok() || !*row) break;
    out.insert(st->Int64(0));
  }
  return out;
}

// A socket seen through a tap that notes the piece indexes of the request messages read from it.
class RequestTap : public base::BorrowedConn {
 public:
  RequestTap(base::Conn& c, std::function<void(int64_t)> note) : BorrowedConn(c), note_(std::move(note)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    auto r = inner_.Read(buf, n);
    if (r.ok()) {
      in_.append(static_cast<const char*>(buf), *r);
      while (in_.size() >= 4) {
        auto b = reinterpret_cast<const unsigned char*>(in_.data());
        size_t len = size_t{b[0]} << 24 | size_t{b[1]} << 16 | size_t{b[2]} << 8 | b[3];
        if (in_.size() < 4 + len) break;
        if (len >= 13 && b[4] == sync::kMsgRequest) {
          note_(int64_t{b[5]} << 24 | int64_t{b[6]} << 16 | int64_t{b[7]} << 8 | b[8]);
        }
        in_.erase(0, 4 + len);
      }
    }
    return r;
  }

 private:
  std::function<void(int64_t)> note_;
  std::string in_;
};

// Seeders that share a meeting each hold their first piece request until every one of them was
// asked for a piece (a hang guard ends the wait after 30 s): which of them serves pieces then does
// not depend on which was reached first or served fastest.
class Meeting {
 public:
  explicit Meeting(int parties) : parties_(parties) {}
  void Arrive(const void* who) {
    std::unique_lock<std::mutex> l(mu_);
    arrived_.insert(who);
    cv_.notify_all();
    cv_.wait_for(l, 30s, [&] { return static_cast<int>(arrived_.size()) >= parties_; });
  }

 private:
  const int parties_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<const void*> arrived_;
};

// A library's seeding on a loopback port: the handshake's infohash is resolved through the seed
// index and the blob served with ServeSeed, as the sync server does for plain peers.
class Seeder {
 public:
  // With secure, connections must open the secure wire with this library's identity first.
  explicit Seeder(repo::Repo& r, bool secure = false) : resolver_(r), secure_(secure) {
    seed_ = *base::HexDecode(r.Config().PrivateKey);
    pub_ = *base::HexDecode(r.Config().PublicKey);
  }
  int Port() const { return ln_.Port(); }
  int Connections() const { return connections_; }
  // The most connections this seeder served at once.
  int MostAtOnce() const { return mostAtOnce_; }
  std::multiset<int64_t> Requested() {
    std::lock_guard<std::mutex> g(mu_);
    return requested_;
  }
  std::vector<std::string> SecureClients() {
    std::lock_guard<std::mutex> g(mu_);
    return secureClients_;
  }
  void ClearRequested() {
    std::lock_guard<std::mutex> g(mu_);
    requested_.clear();
  }
  // Joins a meeting of seeders (before any connection).
  void MeetAt(std::shared_ptr<Meeting> m) {
    std::lock_guard<std::mutex> g(mu_);
    meeting_ = std::move(m);
  }

 private:
  void handle(std::unique_ptr<base::Conn> sock) {
    struct Gauge {
      std::atomic<int>& open;
      explicit Gauge(Seeder& s) : open(s.open_) {
        int now = ++open;
        int most = s.mostAtOnce_.load();
        while (now > most && !s.mostAtOnce_.compare_exchange_weak(most, now)) {
        }
      }
      ~Gauge() { --open; }
    } gauge(*this);
    (void)sock->SetDeadline(base::DeadlineIn(30s));
    if (secure_) {
      char first = 0;
      if (!base::ReadFull(*sock, &first, 1).ok() || first != 'V') return;
      auto s = secure::Server(std::move(sock), seed_, pub_);
      if (!s.ok()) return;
      std::lock_guard<std::mutex> g(mu_);
      secureClients_.push_back(s->PeerNodeID);
      sock = std::move(s->conn);
    }
    wire::Conn w(*sock);
    auto hs = w.ReadHandshake();
    if (!hs.ok()) return;
    auto f = resolver_.Resolve(hs->substr(28, 20));
    if (!f) return;
    RequestTap tap(*sock, [this](int64_t i) {
      std::shared_ptr<Meeting> m;
      {
        std::lock_guard<std::mutex> g(mu_);
        requested_.insert(i);
        m = meeting_;
      }
      if (m) m->Arrive(this);
    });
    sync::SeedOptions o;
    o.UseProcessSlots = false;
    (void)sync::ServeSeed(tap, hs->substr(28, 20), *f, o);
    (void)sock->Close();
  }

  SeedResolver resolver_;
  bool secure_ = false;
  std::string seed_, pub_;
  std::mutex mu_;
  std::multiset<int64_t> requested_;
  std::shared_ptr<Meeting> meeting_;
  std::vector<std::string> secureClients_;
  std::atomic<int> connections_{0};
  std::atomic<int> open_{0};
  std::atomic<int> mostAtOnce_{0};
  base::LoopbackAcceptor ln_{[this](std::unique_ptr<base::Conn> sock) {
    ++connections_;
    handle(std::move(sock));
  }};
};

// A loopback port where nothing listens.
inline int DeadPort() {
  auto ln = base::ListenTCP("127.0.0.1:0");
  int port = (*ln)->Port();
  (void)(*ln)->Close();
  return port;
}

}  // namespace vexil::xfer::testing
