/*
 * Answers one connected BitTorrent peer: it sends the opening messages, then reads one message at
 * a time and finishes its answer before reading the next, until a read fails or a handler returns
 * an error. A Seeder holds the state of that one connection. Piece requests are served only after
 * an "interested" has won an upload slot, and metadata only after the peer's extension handshake
 * has named an id for it. Merkle trees are shared between connections through a process-wide
 * cache, with one lock for the list and another for each tree.
 */
#include "sync/seed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/trace.h"
#include "bencode/bencode.h"
#include "merkle/merkle.h"
#include "ratelimit/ratelimit.h"
#include "wire/wire.h"

namespace vexil::sync {

namespace {

using Layers = std::vector<std::vector<merkle::Hash>>;

// ---- Hash trees ---------------------------------------------------------------------------
//
// A tree is built at most once per blob file and shared by every connection seeding it: the
// first hash request builds it under the entry's guard while the others wait and reuse it. The
// cache is keyed by the file's identity (path, size, inode, modification time) and the piece
// length, so a file replaced under the same name is hashed afresh. A few recent trees are kept;
// a connection holds on to its entry for as long as it runs.

struct TreeEntry {
  std::mutex mu;
  bool built = false;
  Layers layers;
  // Atomic because TreeCache::Get reads it under the cache's lock, while treeLayers writes it
  // under this entry's lock.
  std::atomic<size_t> bytes{0};  // size of the layers once built
};

// Keeps entries in order of use, newest at the front. Get may hand out an entry whose tree is not
// built yet; the hashing happens later under the entry's own lock, so a long build does not hold
// up lookups of other files.
class TreeCache {
 public:
  std::shared_ptr<TreeEntry> Get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = lru_.begin(); it != lru_.end(); ++it) {
      if (it->first == key) {
        // Moves the node without copying it, so the entry pointer held by connections stays the
        // same.
        lru_.splice(lru_.begin(), lru_, it);
        return lru_.front().second;
      }
    }
    lru_.emplace_front(key, std::make_shared<TreeEntry>());
    if (lru_.size() > kKeep) lru_.pop_back();
    // The new entry still counts as zero bytes here, so a tree weighs on the budget only when a
    // later miss adds up the list again. The newest entry is kept even if it alone would exceed
    // the limit.
    size_t total = 0;
    for (const auto& e : lru_) total += e.second->bytes.load();
    while (total > kKeepBytes && lru_.size() > 1) {
      total -= lru_.back().second->bytes.load();
      lru_.pop_back();
    }
    return lru_.front().second;
  }

 private:
  // A few recent trees, and not more than this many bytes of them (a 1 GiB blob's tree is about
  // 4 MiB); trees in use by a connection live on with it.
  static constexpr size_t kKeep = 16;
  static constexpr size_t kKeepBytes = 64u << 20;
  std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<TreeEntry>>> lru_;
};

TreeCache& treeCache() {
  // Never destroyed, so a connection still running while the process exits does not meet a dead
  // cache.
  static TreeCache* c = new TreeCache();
  return *c;
}

std::string treeKey(const SeedFile& f) {
  struct stat st {};
  std::string key = fmt::format("{}\n{}", f.Path, f.PieceLength);
  // If stat fails, the key is only the path and piece length; the file's identity is left out.
  if (::stat(f.Path.c_str(), &st) == 0) {
    key += fmt::format("\n{}:{}:{}:{}.{}", static_cast<long long>(st.st_dev),
                       static_cast<long long>(st.st_ino), static_cast<long long>(st.st_size),
                       static_cast<long long>(st.st_mtim.tv_sec),
                       static_cast<long long>(st.st_mtim.tv_nsec));
  }
  return key;
}

// The layers of the file's tree, building them on first use. A failed build is tried again by
// the next request.
base::Result<const Layers*> treeLayers(TreeEntry& e, const SeedFile& f) {
  std::lock_guard<std::mutex> lock(e.mu);
  if (!e.built) {
    // Both steps return early on failure, before built is set, which is what leaves the entry open
    // to another attempt.
    ASSIGN_OR_RETURN(merkle::FileHashes fh, merkle::HashBlocksFile(f.Path));
    ASSIGN_OR_RETURN(Layers layers, merkle::Layers(fh.Blocks, fh.Length, f.PieceLength));
    e.layers = std::move(layers);
    e.built = true;
    size_t bytes = 0;
    for (const auto& l : e.layers) bytes += l.size() * sizeof(merkle::Hash);
    e.bytes = bytes;
  }
  // The pointer outlives the lock: once built is set the layers are not written again. The caller
  // must hold its shared entry for as long as it uses them, because the cache may drop its own
  // reference at any time.
  return &e.layers;
}

// Clearing the lowest set bit leaves zero for a power of two: 8 & 7 is 0, while 12 & 11 is 8. Zero
// needs its own test, since 0 & anything is also 0.
bool isPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// ---- One seeding connection --------------------------------------------------------------

class Seeder {
 public:
  // Keeps references to the connection, file and options, so all three must outlive the Seeder. An
  // explicit Slots wins over the process-wide ones.
  Seeder(base::Conn& conn, std::string_view infohash, const SeedFile& file,
         const SeedOptions& opts)
      : sock_(conn), w_(conn), infohash_(infohash), file_(file), opts_(opts) {
    remote_ = conn.RemoteAddr();
    slots_ = opts.Slots;
    if (slots_ == nullptr && opts.UseProcessSlots) slots_ = ratelimit::SeedSlots();
  }

  ~Seeder() {
    // Only a slot that was actually acquired is given back, whichever way the connection ended.
    if (holdsSlot_) ratelimit::Release(slots_);
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status Run();

 private:
  void log(const std::string& line) {
    if (opts_.Log) opts_.Log(line);
  }
  static bool pexDebug() { return base::trace::On(base::trace::Switch::Pex); }

  base::Status sendOpening();
  base::Status onInterested();
  base::Status onRequest(std::string_view payload);
  base::Status onExtended(std::string_view payload);
  base::Status serveMetadata(std::string_view dict);
  base::Status serveHashes(std::string_view req);
  bool sendPex();

  base::Conn& sock_;
  wire::Conn w_;
  std::string infohash_;
  const SeedFile& file_;
  const SeedOptions& opts_;
  std::string remote_;

  ratelimit::Slots* slots_ = nullptr;
  bool holdsSlot_ = false;
  bool pexSent_ = false;
  int peerMetadataID_ = 0;  // 0: not named
  int peerPexID_ = 0;
  int64_t served_ = 0;
  int64_t pieces_ = 0;
  int64_t paddedEnd_ = 0;  // the end of the last piece: the blob plus its implicit zero padding
  int fd_ = -1;
  std::shared_ptr<TreeEntry> tree_;
};

base::Status Seeder::sendOpening() {
  RETURN_IF_ERROR(w_.WriteHandshake(infohash_, wire::NewPeerID()));

  int64_t pieces = 0;
  if (file_.Length > 0 && file_.PieceLength > 0) {
    // Rounds up: 307257 bytes in pieces of 32768 give 10 pieces, and paddedEnd_ becomes 327680. An
    // empty blob or a zero piece length gives 0 pieces, and then onRequest refuses every index.
    pieces = (file_.Length + file_.PieceLength - 1) / file_.PieceLength;
  }
  pieces_ = pieces;
  paddedEnd_ = pieces * file_.PieceLength;
  std::string bits(static_cast<size_t>((pieces + 7) / 8), '\0');
  // Piece 0 is the highest bit of the first byte. Ten pieces give the bytes FF C0, with the unused
  // low bits left zero.
  for (int64_t i = 0; i < pieces; ++i) bits[i / 8] |= static_cast<char>(0x80 >> (i % 8));
  RETURN_IF_ERROR(w_.WriteMessage(kMsgBitfield, bits));

  bencode::Dict names{{"ut_pex", bencode::Value(int{kSeedPexID})}};
  bencode::Dict extra;
  // Without an info dictionary ut_metadata is not announced, and onExtended ignores requests for
  // it.
  if (!file_.Info.empty()) {
    names.emplace("ut_metadata", bencode::Value(int{kSeedMetadataID}));
    extra.emplace("metadata_size", bencode::Value(static_cast<long long>(file_.Info.size())));
  }
  return w_.ExtHandshakeWith(names, &extra);
}

base::Status Seeder::Run() {
  RETURN_IF_ERROR(sendOpening());

  fd_ = ::open(file_.Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return base::Errorf("open {}: {}", file_.Path, std::strerror(errno));
  log(fmt::format("seeding {} to {}", file_.Name, remote_));

  base::Status ended;
  while (true) {
    (void)sock_.SetDeadline(base::DeadlineIn(opts_.ReadIdle));
    // The payload belongs to this iteration's message, so handlers must not keep views into it.
    auto msg = w_.ReadMessage();
    if (!msg.ok()) {
      ended = msg.status();
      break;
    }
    std::string_view payload = msg->Payload;
    base::Status st;
    switch (msg->ID) {
      case kMsgInterested: st = onInterested(); break;
      case kMsgRequest: st = onRequest(payload); break;
      case wire::kMsgExtended: st = onExtended(payload); break;
      case kMsgHashRequest: st = serveHashes(payload); break;
      default: break;
    }
    if (!st.ok()) {
      ended = st;
      break;
    }
  }
  if (served_ > 0) log(fmt::format("seeded {} byte(s) of {}", served_, file_.Name));
  return ended;
}

// Waits up to SlotWait for a slot, and no other message is read meanwhile. On a timeout the
// connection stays open and choked, and a later "interested" tries again. A repeated one from a
// peer that already holds a slot just gets another unchoke, without taking a second slot.
base::Status Seeder::onInterested() {
  if (!holdsSlot_) {
    if (ratelimit::Acquire(slots_, opts_.SlotWait)) {
      holdsSlot_ = true;
    } else {
      log(fmt::format("at capacity ({}/{}), {} waits choked", ratelimit::InUse(slots_),
                      ratelimit::Cap(slots_), remote_));
      return {};
    }
  }
  return w_.WriteMessage(kMsgUnchoke, {});
}

base::Status Seeder::onRequest(std::string_view p) {
  // Requests from a choked peer are dropped silently and do not end the connection.
  if (!holdsSlot_) return {};
  if (p.size() < 12) return base::Error("short request");
  // The 32-bit fields are widened to 64 bits, so the offset arithmetic below cannot wrap at 4 GiB.
  int64_t index = wire::GetU32(p, 0);
  int64_t begin = wire::GetU32(p, 4);
  int64_t length = wire::GetU32(p, 8);
  if (index >= pieces_) {
    return base::Errorf("request for piece {} of a blob of {} pieces", index, pieces_);
  }
  int64_t off = index * file_.PieceLength + begin;
  if (length > kMaxSeedRequest) {
    return base::Errorf("request for {} bytes at piece {} offset {} is too long", length, index, begin);
  }
  // BitTorrent v2 aligns files to whole pieces: clients (libtorrent among them) treat the tail
  // of the last piece as implicit padding and ask for whole blocks that run into it. Those bytes
  // are zeros; a range past the last piece is a violation.
  if (off + length > paddedEnd_) {
    return base::Errorf("request for {} bytes at piece {} offset {} ends beyond the blob's {} bytes",
                        length, index, begin, file_.Length);
  }

  // The whole message is assembled in one buffer and read straight into it.
  std::string msg;
  msg.reserve(13 + static_cast<size_t>(length));
  // The length prefix covers the id byte, index and begin (9 bytes) plus the block; the prefix's
  // own 4 bytes make the 13 reserved above.
  wire::PutU32(msg, static_cast<uint32_t>(9 + length));
  msg.push_back(static_cast<char>(kMsgPiece));
  msg.append(p.substr(0, 8));
  size_t head = msg.size();
  msg.resize(head + static_cast<size_t>(length), '\0');
  // Only real file bytes are read; the rest keeps the zeros from resize. With 307257 bytes in
  // pieces of 32768, a request for 16384 bytes at piece 9, offset 0 starts at 294912, so 12345
  // bytes are read and 4039 stay zero. At offset 16384 the difference is negative, the maximum
  // makes it 0, and nothing is read.
  size_t want = static_cast<size_t>(std::max<int64_t>(0, std::min(length, file_.Length - off)));
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd_, msg.data() + head + got, want - got,
                        static_cast<off_t>(off) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("read {}: {}", file_.Path, std::strerror(errno));
    // The file has shrunk since its length was recorded. Failing here keeps the zero fill from
    // being sent as if it were blob data.
    if (n == 0) return base::Errorf("read {}: file shorter than the blob", file_.Path);
    got += static_cast<size_t>(n);
  }
  // Goes straight to the socket because the buffer already carries its length prefix and id.
  RETURN_IF_ERROR(sock_.Write(msg.data(), msg.size()));
  served_ += length;
  return {};
}

// Id 0 is the peer's extension handshake, which names the ids to use when writing to it; other ids
// are the ones announced in sendOpening. An undecodable handshake or an unknown id is ignored,
// while an empty message ends the connection.
base::Status Seeder::onExtended(std::string_view p) {
  if (p.empty()) return base::Error("empty extended message");
  uint8_t ext = static_cast<uint8_t>(p[0]);
  std::string_view rest = p.substr(1);
  if (ext == 0) {
    auto v = bencode::Decode(rest, bencode::DecodeBudget(rest.size()));
    if (!v.ok() || !v->is_dict()) return {};
    const bencode::Dict& d = *v->dict_if();
    peerMetadataID_ = wire::PeerExtID(d, "ut_metadata");
    peerPexID_ = wire::PeerExtID(d, "ut_pex");
    // pexSent_ stays false when nothing was sent, so a later handshake from the peer tries again.
    if (peerPexID_ >= 1 && !pexSent_) pexSent_ = sendPex();
    return {};
  }
  if (ext == kSeedMetadataID) {
    if (!file_.Info.empty() && peerMetadataID_ >= 1) return serveMetadata(rest);
    return {};
  }
  return {};
}

base::Status Seeder::serveMetadata(std::string_view body) {
  auto v = bencode::Decode(body, bencode::DecodeBudget(body.size()));
  if (!v.ok() || !v->is_dict()) return {};
  const bencode::Dict& d = *v->dict_if();
  auto type = bencode::GetInt(d, "msg_type");
  auto piece = bencode::GetInt(d, "piece");
  if (!type || *type != 0 || !piece) return {};
  const int64_t size = static_cast<int64_t>(file_.Info.size());
  uint8_t to = static_cast<uint8_t>(peerMetadataID_);
  // Compare without multiplying first, so a huge piece number cannot overflow.
  if (*piece >= 0 && *piece < (size + kMetadataPiece - 1) / kMetadataPiece) {
    int64_t start = *piece * kMetadataPiece;
    bencode::Dict reply{{"msg_type", bencode::Value(1)},
                        {"piece", bencode::Value(static_cast<long long>(*piece))},
                        {"total_size", bencode::Value(static_cast<long long>(size))}};
    std::string_view chunk =
        std::string_view(file_.Info).substr(static_cast<size_t>(start), kMetadataPiece);
    return w_.WriteExtRaw(to, reply, chunk);
  }
  bencode::Dict reject{{"msg_type", bencode::Value(2)},
                       {"piece", bencode::Value(static_cast<long long>(*piece))}};
  return w_.WriteExt(to, reject);
}

// The request is a 32-byte root followed by four 32-bit numbers: base layer, index, length and
// proof count. Either answer begins with these same 48 bytes, so the peer can match it to its
// request.
base::Status Seeder::serveHashes(std::string_view req) {
  if (req.size() < 48) return {};
  std::string_view head = req.substr(0, 48);
  std::string_view root = req.substr(0, 32);
  uint32_t base_layer = wire::GetU32(req, 32);
  uint32_t index = wire::GetU32(req, 36);
  uint32_t length = wire::GetU32(req, 40);
  uint32_t proof = wire::GetU32(req, 44);

  if (!tree_) tree_ = treeCache().Get(treeKey(file_));
  auto layers_or = treeLayers(*tree_, file_);
  if (!layers_or.ok()) return w_.WriteMessage(kMsgHashReject, head);
  const Layers& layers = **layers_or;

  // The root must be this blob's own, found alone in the last layer. The base layer is checked
  // before it is used as an index, and the sum is taken in 64 bits because index 4294967295 plus 1
  // would wrap to 0.
  bool ok = merkle::HashBytes(layers.back().front()) == root && base_layer < layers.size() &&
            isPowerOfTwo(length) &&
            uint64_t{index} + uint64_t{length} <= layers[base_layer].size();
  if (!ok) return w_.WriteMessage(kMsgHashReject, head);

  std::string out(head);
  const auto& base = layers[base_layer];
  out.reserve(48 + (size_t{length} + 32) * 32);
  for (uint32_t i = 0; i < length; ++i) out += merkle::HashBytes(base[size_t{index} + i]);

  int k = 0;
  while ((uint32_t{1} << k) < length) ++k;
  // The requested run of hashes has one common ancestor k layers up, and the proof starts beside
  // it. For base layer 1, index 4, length 4: k is 2, so it starts at layer 3, node 1, whose
  // sibling is node 0.
  size_t layer = size_t{base_layer} + static_cast<size_t>(k);
  uint64_t node = uint64_t{index} >> k;
  for (uint32_t left = proof; left > 0 && layer < layers.size(); --left) {
    uint64_t sib = node ^ 1;
    // The root has no sibling, so an oversized proof count simply ends here.
    if (sib >= layers[layer].size()) break;
    out += merkle::HashBytes(layers[layer][sib]);
    node >>= 1;
    ++layer;
  }
  return w_.WriteMessage(kMsgHashes, out);
}

// An IPv4 address (or IPv4-mapped IPv6 address) as its 4 bytes; false for anything else.
bool ipv4Bytes(const std::string& host, unsigned char out[4]) {
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    std::memcpy(out, &a4, 4);
    return true;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(out, &a6.s6_addr[12], 4);
    return true;
  }
  return false;
}

// Returns true only once a list has gone out. Peers with an unusable port or no IPv4 form are
// skipped, and so is the peer on this connection.
bool Seeder::sendPex() {
  if (!opts_.PexPeers) {
    if (pexDebug()) log("pex: no PexPeers source wired");
    return false;
  }
  std::string self_host;
  int self_port = -1;
  if (auto hp = base::SplitHostPort(remote_); hp.ok()) {
    self_host = hp->first;
    self_port = hp->second;
  }
  std::string added, flags;
  int count = 0;
  for (const PexPeer& p : opts_.PexPeers(infohash_)) {
    unsigned char ip[4];
    if (p.Port < 1 || p.Port > 65535 || !ipv4Bytes(p.Host, ip)) continue;
    if (p.Host == self_host && p.Port == self_port) continue;
    // Each peer takes six bytes, the address and then the port with its high byte first: port 6881
    // becomes 1A E1. The flags string gets one byte per peer in the same order, so both must grow
    // together.
    added.append(reinterpret_cast<const char*>(ip), 4);
    added.push_back(static_cast<char>(p.Port >> 8));
    added.push_back(static_cast<char>(p.Port & 0xff));
    flags.push_back('\0');
    ++count;
  }
  if (count == 0) {
    if (pexDebug()) {
      log(fmt::format("pex: peer id known, but no peers to offer for {}…",
                      base::HexEncode(std::string_view(infohash_).substr(0, 6))));
    }
    return false;
  }
  bencode::Dict msg{{"added", bencode::Value(added)},
                    {"added.f", bencode::Value(flags)},
                    {"dropped", bencode::Value(std::string())}};
  if (!w_.WriteExt(static_cast<uint8_t>(peerPexID_), msg).ok()) return false;
  log(fmt::format("pex: told {} about {} peer(s)", remote_, count));
  return true;
}

}  // namespace

base::Status ServeSeed(base::Conn& conn, std::string_view infohash, const SeedFile& file,
                       const SeedOptions& opts) {
  // Declared before the Seeder, so it is released after the Seeder has closed its file descriptor.
  std::shared_ptr<void> held = file.Hold ? file.Hold() : nullptr;
  Seeder s(conn, infohash, file, opts);
  return s.Run();
}

}  // namespace vexil::sync
