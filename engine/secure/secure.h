// The secure wire: an authenticated, encrypted byte stream between two node identities.
//
// A three-message handshake exchanges fresh X25519 keys and the Ed25519 identity keys, each side
// signs the transcript, and HKDF-SHA256 derives one AES-256-GCM key per direction. Afterwards every
// Write is one sealed frame (4-byte big-endian length, ciphertext, 16-byte tag) and Read hands out
// the authenticated plaintext. The layer never sets deadlines: the owner sets them on the
// connection (before the handshake too).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <openssl/evp.h>

#include "base/memory.h"
#include "base/net.h"
#include "base/status.h"
#include "secure/labels.h"

namespace vexil::secure {

inline constexpr size_t kTagSize = 16;
// Largest plaintext of one frame (32 MiB) and the sealed lengths a reader accepts.
inline constexpr size_t kMaxPlaintext = 33554432;
inline constexpr size_t kMinSealed = kTagSize;
inline constexpr size_t kMaxSealed = kMaxPlaintext + kTagSize;
// Largest peer-wire message (length field excluded, id included) that fits one frame: the
// message's own 4-byte length travels inside the frame.
inline constexpr size_t kMaxWireMessage = kMaxPlaintext - 4;

class Conn;

// A finished handshake: the connection and the node id the peer proved.
struct Session {
  std::unique_ptr<Conn> conn;
  std::string PeerNodeID;
  // The handshake's transcript hash: the same at both ends and unique to this session, so a proof
  // made over it counts on this connection only.
  std::string Binding;
};

// A peer's proof that it holds a library key, for this session only: HMAC-SHA256 under
// HKDF-SHA256(key, no salt, kKeyHolderLabel) over the session's binding, the client's node id and
// the server's (each with its 4-byte big-endian length first). The client proves; the ids keep a
// proof made for one peer from counting at another. Empty when key or binding is empty.
std::string KeyHolderProof(std::string_view key, std::string_view binding, std::string_view client_id,
                           std::string_view server_id);
// Whether proof is that proof (compared in constant time); false for an empty key or binding.
bool KeyHolderProved(std::string_view key, std::string_view binding, std::string_view client_id,
                     std::string_view server_id, std::string_view proof);

// The dialling side. seed and pub are this node's identity keys. A non-empty expected_node_id must
// equal the server's proved node id exactly. raw is consumed (closed with the result on failure).
base::Result<Session> Client(std::unique_ptr<base::Conn> raw, std::string_view seed,
                             std::string_view pub, std::string_view expected_node_id);

// The answering side. raw must already be past the first byte of Magic (the listener sniffs the
// opening and replays it from the second byte). The client's proved node id is returned for the
// caller to judge.
base::Result<Session> Server(std::unique_ptr<base::Conn> raw, std::string_view seed,
                             std::string_view pub);

// An open secure connection. One reader and one writer may work at the same time.
class Conn : public base::ConnWrapper {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Seals the whole buffer as one frame and writes it on the raw stream before returning. A large
  // frame is sealed in segments that a sending thread of the connection writes while the next
  // segment is sealed; a small one goes out in one write. A buffer larger than kMaxPlaintext is
  // refused before anything is sealed or written (the peer would refuse the frame).
  base::Status Write(const void* buf, size_t n) override;
  using base::Conn::Write;
  // One sealed frame of the parts joined, sealed from where they lie.
  base::Status WriteParts(std::span<const std::string_view> parts) override;
  // Hands out plaintext of authenticated frames; a whole frame that fits the caller's buffer is
  // opened straight into it. A frame that fails authentication or has a bad length is an error
  // that stays: every later Read returns it too (and whatever was opened into the buffer is wiped).
  base::Result<size_t> Read(void* buf, size_t n) override;

  // Builds a connection from the two direction keys and nonce labels (32-byte keys, 4-byte labels).
  static base::Result<std::unique_ptr<Conn>> New(std::unique_ptr<base::Conn> raw,
                                                 std::string_view send_key,
                                                 std::string_view recv_key,
                                                 std::string_view send_dir,
                                                 std::string_view recv_dir);

 private:
  explicit Conn(std::unique_ptr<base::Conn> raw);

  // A byte buffer that grows without zero-filling (a frame of megabytes lands in huge pages).
  // Its size is what was asked for, even where the mapping behind it is larger: reads are sized
  // by it.
  struct Buffer {
    base::ByteBuffer b;
    size_t n = 0;
    unsigned char* get() { return reinterpret_cast<unsigned char*>(b.data()); }
    size_t cap() const { return n; }
    void Reserve(size_t want, size_t keep);  // keeps the first `keep` bytes
    void Release() {
      b = base::ByteBuffer();
      n = 0;
    }
  };

  // Reads and opens the next frame: into direct when it is not null and the frame's plaintext
  // fits its cap bytes (*delivered then says how many), else in place in in_.
  base::Status ReadFrame(unsigned char* direct, size_t cap, size_t* delivered);
  // The sending thread's part of a large Write: writes [sent, ready) of out_ as sealing publishes
  // it, until the frame is whole.
  base::Status WritePipelined(std::span<const std::string_view> parts, size_t n, const unsigned char* nonce);
  struct Sender;
  bool StartSender();
  void SendLoop(Sender& s);
  // Makes at least `need` bytes of the current frame available in in_, reading ahead as much as
  // the raw stream offers.
  base::Status Fill(size_t need);

  EVP_CIPHER_CTX* send_ = nullptr;
  EVP_CIPHER_CTX* recv_ = nullptr;
  unsigned char sendDir_[4] = {};
  unsigned char recvDir_[4] = {};
  uint64_t sendN_ = 0;
  uint64_t recvN_ = 0;
  Buffer out_;              // frame being written
  Buffer in_;               // bytes read from the raw stream; frames are opened in place
  size_t in_start_ = 0;     // first byte not yet parsed
  size_t in_end_ = 0;       // end of the bytes read
  size_t pt_pos_ = 0;       // unread plaintext of the last frame is in_[pt_pos_, pt_end_)
  size_t pt_end_ = 0;
  base::Status read_err_;   // sticky framing or authentication failure

  // The sending thread of large frames, started on the first one.
  struct Sender {
    std::thread th;
    std::mutex mu;
    std::condition_variable cv;
    const unsigned char* base = nullptr;  // the frame being sent; null when idle
    size_t total = 0;                     // its length
    size_t ready = 0;                     // sealed bytes that may be sent
    size_t sent = 0;
    bool abort = false;                   // sealing failed: stop
    bool quit = false;
    base::Status err;
  };
  std::unique_ptr<Sender> sender_;
};

namespace internal {

// SHA-256(Magic || client eph || client id || server eph || server id).
std::string transcriptHash(std::string_view client_eph, std::string_view client_id,
                           std::string_view server_eph, std::string_view server_id);
// Ed25519 over context tag || role || transcript hash (64 bytes).
std::string signRole(std::string_view seed, char role, std::string_view transcript);
bool verifyRole(std::string_view pub, char role, std::string_view transcript,
                std::string_view sig);

struct SessionKeys {
  std::string ClientToServer;
  std::string ServerToClient;
};
// X25519(own_eph_priv, peer_eph_pub) as HKDF-SHA256 input with the transcript as salt.
base::Result<SessionKeys> sessionKeys(std::string_view own_eph_priv, std::string_view peer_eph_pub,
                                      std::string_view transcript);

// X25519 public key of a 32-byte private key.
std::string EphemeralPublic(std::string_view priv);

// Client and Server with the ephemeral private key given instead of drawn (known-answer tests).
base::Result<Session> ClientWithEphemeral(std::unique_ptr<base::Conn> raw, std::string_view seed,
                                          std::string_view pub, std::string_view expected_node_id,
                                          std::string_view eph_priv);
base::Result<Session> ServerWithEphemeral(std::unique_ptr<base::Conn> raw, std::string_view seed,
                                          std::string_view pub, std::string_view eph_priv);

}  // namespace internal

}  // namespace vexil::secure
