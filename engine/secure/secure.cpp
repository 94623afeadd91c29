/*
 * Sets up an encrypted connection over a raw stream and then carries data on it as AES-256-GCM
 * frames. A handshake exchanges ephemeral X25519 keys and identity keys, each side signs a hash of
 * that exchange, and the shared secret is expanded into one key per direction. The resulting Conn
 * keeps a separate cipher context, nonce label and frame counter for sending and for receiving;
 * the counters are not sent, so both ends must process the frames in the same order. Large writes
 * are sealed on the calling thread while a second thread sends the finished part. Apart from the
 * stream, a separate HMAC proof lets a peer show that it holds a shared key.
 */
#include "secure/secure.h"

#include <cstring>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "keys/keys.h"

namespace vexil::secure {

namespace {

// Both the AES-256 key length and the length Hkdf produces, so derived keys pass the size check in
// Conn::New.
constexpr size_t kKeySize = 32;
// Four bytes of direction label plus the eight-byte frame counter that MakeNonce writes.
constexpr size_t kNonceSize = 12;
// Buffers grown above this size for a large frame are given back once the frame is done, so an
// idle connection does not keep a 32 MiB frame alive.
constexpr size_t kKeepBuffer = (4 << 20) + 64;
// How much the reader asks the raw stream for at once: several small frames per read call.
constexpr size_t kReadAhead = 64 << 10;
// A frame opened into the caller's buffer is read and opened in steps of at most this size.
constexpr size_t kOpenStep = 128 << 10;
// Large frames are sealed and sent in segments of this size.
constexpr size_t kSealSegment = 128 << 10;


const auto* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Writes big-endian, the order ReadFrame decodes: 300 becomes 00 00 01 2C.
void PutU32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// The label fills bytes 0 to 3 and the counter bytes 4 to 11, highest byte first. Frame number 258
// sent by the client gives "c->s", six zero bytes, then 01 02. The shift runs from 56 down to 0.
void MakeNonce(unsigned char* nonce, const unsigned char dir[4], uint64_t n) {
  std::memcpy(nonce, dir, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
}

base::Status CipherError(std::string_view what) {
  return base::Errorf("secure: {} failed", what);
}

// One shared status object for failed tags, which ReadFrame wraps so that the cause stays attached
// to the longer message.
const base::Status& ErrMessageAuth() {
  static const base::Status& err = base::Sentinel("cipher: message authentication failed");
  return err;
}

// Derives kKeySize bytes with HKDF-SHA256. Different info strings give independent keys from the
// same input, which is how the two directions and the key-holder proof are kept apart.
base::Result<std::string> Hkdf(std::string_view ikm, std::string_view salt, std::string_view info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return CipherError("hkdf fetch");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be dropped at once, also
  // when creating the context failed.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return CipherError("hkdf context");
  char digest[] = "SHA256";
  // The parameters point at the caller's bytes and at digest rather than copying them, so all of
  // these must stay alive until EVP_KDF_derive returns. A length of 0 for the digest name means it
  // is measured up to its terminating zero.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()),
                                        ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end(),
  };
  std::string out(kKeySize, '\0');
  int rc = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) return CipherError("hkdf derive");
  return out;
}

// Any 32 random bytes will do as an X25519 private key, because the scalar multiplication fixes
// the required bits itself.
std::string NewEphemeral() {
  std::string priv(crypto_scalarmult_SCALARBYTES, '\0');
  randombytes_buf(priv.data(), priv.size());
  return priv;
}

// Releases the ephemeral private key whatever way the handshake ends.
struct Wiped {
  std::string s;
  ~Wiped() { base::Wipe(s); }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Handshake pieces

namespace internal {

// Hashes the magic and the four public values in one fixed order, client first, whichever side is
// calling. There are no length prefixes: the handshake cuts every peer field to 32 bytes and
// checks its own, so the boundaries cannot shift. Both sides must get the same hash or signatures
// and keys will not match.
std::string transcriptHash(std::string_view client_eph, std::string_view client_id,
                           std::string_view server_eph, std::string_view server_id) {
  std::string in;
  in.reserve(Magic.size() + 4 * 32);
  in.append(Magic);
  in.append(client_eph);
  in.append(client_id);
  in.append(server_eph);
  in.append(server_id);
  return base::Sha256(in);
}

namespace {
// The role letter makes the two sides sign different messages for the same transcript, so a
// server's signature cannot be sent back as the client's.
std::string RoleMessage(char role, std::string_view transcript) {
  std::string m;
  m.reserve(kContextTag.size() + 1 + transcript.size());
  m.append(kContextTag);
  m.push_back(role);
  m.append(transcript);
  return m;
}
}  // namespace

// The seed is the signer's identity key, not the ephemeral one; this is what ties the identity to
// the ephemeral keys inside the transcript.
std::string signRole(std::string_view seed, char role, std::string_view transcript) {
  return keys::SignOp(seed, RoleMessage(role, transcript));
}

bool verifyRole(std::string_view pub, char role, std::string_view transcript,
                std::string_view sig) {
  return keys::VerifyOp(pub, RoleMessage(role, transcript), sig);
}

// Returns an empty string for a private key of the wrong length; both handshake functions use that
// as their check of eph_priv.
std::string EphemeralPublic(std::string_view priv) {
  std::string pub(crypto_scalarmult_BYTES, '\0');
  if (priv.size() != crypto_scalarmult_SCALARBYTES) return {};
  crypto_scalarmult_base(reinterpret_cast<unsigned char*>(pub.data()), U(priv));
  return pub;
}

// Runs X25519 and expands the secret twice, once per direction label. The transcript serves as the
// salt, so the keys depend on both identities and both ephemeral keys as well as on the shared
// secret.
base::Result<SessionKeys> sessionKeys(std::string_view own_eph_priv, std::string_view peer_eph_pub,
                                      std::string_view transcript) {
  if (own_eph_priv.size() != crypto_scalarmult_SCALARBYTES ||
      peer_eph_pub.size() != crypto_scalarmult_BYTES) {
    return base::Error("x25519: bad key length");
  }
  Wiped shared{std::string(crypto_scalarmult_BYTES, '\0')};
  // A nonzero result means the peer's point led to an all-zero secret, which would not depend on
  // our private key, so the handshake must stop here.
  if (crypto_scalarmult(reinterpret_cast<unsigned char*>(shared.s.data()), U(own_eph_priv),
                        U(peer_eph_pub)) != 0) {
    return base::Error("x25519: bad input point: low order point");
  }
  SessionKeys k;
  ASSIGN_OR_RETURN(k.ClientToServer, Hkdf(shared.s, transcript, kClientToServerLabel));
  ASSIGN_OR_RETURN(k.ServerToClient, Hkdf(shared.s, transcript, kServerToClientLabel));
  return k;
}

namespace {

// One side's encrypted connection once the handshake has agreed on the transcript; the session
// keys are wiped as soon as the connection holds its own copies.
base::Result<std::unique_ptr<Conn>> OpenSession(std::unique_ptr<base::Conn> raw, bool client,
                                                std::string_view eph_priv, std::string_view peer_eph,
                                                std::string_view transcript) {
  ASSIGN_OR_RETURN(SessionKeys k, sessionKeys(eph_priv, peer_eph, transcript));
  // The two sides mirror each other: what the client sends with, key and nonce label alike, the
  // server receives with. Swapping only one of the pair would make every frame fail its tag check.
  auto conn = client ? Conn::New(std::move(raw), k.ClientToServer, k.ServerToClient,
                                 kClientToServerNonce, kServerToClientNonce)
                     : Conn::New(std::move(raw), k.ServerToClient, k.ClientToServer,
                                 kServerToClientNonce, kClientToServerNonce);
  // conn is still an unchecked result here, so the keys are wiped whether or not the connection
  // could be made.
  base::Wipe(k.ClientToServer);
  base::Wipe(k.ServerToClient);
  return conn;
}

}  // namespace

// Client side of the handshake with the ephemeral key supplied by the caller. It sends 72 bytes
// (magic 8, ephemeral key 32, identity 32), reads 128 (ephemeral key 32, identity 32, signature
// 64), then sends its own 64-byte signature. On any error the raw stream is dropped with the
// function's arguments.
base::Result<Session> ClientWithEphemeral(std::unique_ptr<base::Conn> raw, std::string_view seed,
                                          std::string_view pub, std::string_view expected_node_id,
                                          std::string_view eph_priv) {
  (void)base::InitCrypto();
  const std::string eph_pub = EphemeralPublic(eph_priv);
  if (eph_pub.empty() || pub.size() != keys::kPublicKeySize || seed.size() != keys::kSeedSize) {
    return base::Error("secure handshake: bad local keys");
  }

  std::string m1;
  m1.reserve(72);
  m1.append(Magic);
  m1.append(eph_pub);
  m1.append(pub);
  RETURN_IF_ERROR(raw->Write(m1));

  ASSIGN_OR_RETURN(std::string m2, base::ReadFull(*raw, 128));
  std::string_view srv_eph = std::string_view(m2).substr(0, 32);
  std::string_view srv_id = std::string_view(m2).substr(32, 32);
  std::string_view srv_sig = std::string_view(m2).substr(64, 64);
  const std::string th = transcriptHash(eph_pub, pub, srv_eph, srv_id);
  // The key being checked came in the same message, so this proves only that the server holds the
  // matching private key. Which server it is gets settled by the fingerprint comparison below.
  if (!verifyRole(srv_id, kServerRole, th, srv_sig)) {
    return base::Error("secure handshake: server signature invalid");
  }
  std::string server_node = keys::Fingerprint(srv_id);
  // An empty expected_node_id skips the comparison; the caller then learns the server's id from
  // the returned Session.
  if (!expected_node_id.empty() && expected_node_id != server_node) {
    return base::Error("secure handshake: server identity mismatch");
  }
  // Sent only after the server has passed both checks, so a wrong server never receives this
  // client's signature.
  RETURN_IF_ERROR(raw->Write(signRole(seed, kClientRole, th)));

  ASSIGN_OR_RETURN(auto conn, OpenSession(std::move(raw), true, eph_priv, srv_eph, th));
  return Session{std::move(conn), std::move(server_node), th};
}

// Server side of the handshake. The stream must already stand one byte past the start of the
// client's 72-byte opening message: 71 bytes are read here and compared with the magic from its
// second character on.
base::Result<Session> ServerWithEphemeral(std::unique_ptr<base::Conn> raw, std::string_view seed,
                                          std::string_view pub, std::string_view eph_priv) {
  (void)base::InitCrypto();
  ASSIGN_OR_RETURN(std::string m1, base::ReadFull(*raw, 71));
  if (std::string_view(m1).substr(0, 7) != Magic.substr(1)) {
    return base::Error("secure handshake: bad magic");
  }
  // Offsets are one lower than in the client's message because of the byte already consumed: 7
  // bytes of magic, the ephemeral key at 7, the identity at 39.
  std::string_view cli_eph = std::string_view(m1).substr(7, 32);
  std::string_view cli_id = std::string_view(m1).substr(39, 32);

  const std::string eph_pub = EphemeralPublic(eph_priv);
  if (eph_pub.empty() || pub.size() != keys::kPublicKeySize || seed.size() != keys::kSeedSize) {
    return base::Error("secure handshake: bad local keys");
  }
  // The client's values come first here too, although they are the peer's on this side.
  const std::string th = transcriptHash(cli_eph, cli_id, eph_pub, pub);
  std::string m2;
  m2.reserve(128);
  m2.append(eph_pub);
  m2.append(pub);
  m2.append(signRole(seed, kServerRole, th));
  RETURN_IF_ERROR(raw->Write(m2));

  ASSIGN_OR_RETURN(std::string cli_sig, base::ReadFull(*raw, 64));
  if (!verifyRole(cli_id, kClientRole, th, cli_sig)) {
    return base::Error("secure handshake: client signature invalid");
  }
  ASSIGN_OR_RETURN(auto conn, OpenSession(std::move(raw), false, eph_priv, cli_eph, th));
  // No identity is refused here. The verified client's fingerprint goes to the caller, who has to
  // decide whether that client is welcome.
  return Session{std::move(conn), keys::Fingerprint(cli_id), th};
}

}  // namespace internal

base::Result<Session> Client(std::unique_ptr<base::Conn> raw, std::string_view seed,
                             std::string_view pub, std::string_view expected_node_id) {
  (void)base::InitCrypto();
  // Keeps the private key alive for the whole handshake, which sees it only through a view, and
  // wipes it on every return path.
  Wiped eph{NewEphemeral()};
  return internal::ClientWithEphemeral(std::move(raw), seed, pub, expected_node_id, eph.s);
}

base::Result<Session> Server(std::unique_ptr<base::Conn> raw, std::string_view seed,
                             std::string_view pub) {
  (void)base::InitCrypto();
  Wiped eph{NewEphemeral()};
  return internal::ServerWithEphemeral(std::move(raw), seed, pub, eph.s);
}

// ---------------------------------------------------------------------------------------------
// Key-holder proofs

namespace {

// Client id, server id and the session's binding, each with its length first.
std::string ProofMessage(std::string_view binding, std::string_view client_id, std::string_view server_id) {
  // The parts go in as binding, client id, server id. The length before each part keeps the
  // boundaries fixed: without it "ab" followed by "c" would give the same message as "a" followed
  // by "bc".
  std::string m;
  for (std::string_view part : {binding, client_id, server_id}) {
    unsigned char len[4];
    PutU32(len, static_cast<uint32_t>(part.size()));
    m.append(reinterpret_cast<const char*>(len), 4);
    m.append(part);
  }
  return m;
}

}  // namespace

// Computes an HMAC-SHA256 over the binding and both ids, under a key derived from the given one
// instead of the key itself. The ids are passed as client then server on both sides. An empty key,
// an empty binding or a failing library call gives an empty string, which is never a valid proof.
std::string KeyHolderProof(std::string_view key, std::string_view binding, std::string_view client_id,
                           std::string_view server_id) {
  if (key.empty() || binding.empty()) return "";
  auto mk = Hkdf(key, "", kKeyHolderLabel);
  if (!mk.ok()) return "";
  std::string msg = ProofMessage(binding, client_id, server_id);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  unsigned char* ok = HMAC(EVP_sha256(), mk->data(), static_cast<int>(mk->size()), U(msg), msg.size(), mac, &n);
  base::Wipe(*mk);
  if (ok == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(mac), n);
}

// Recomputes the proof and compares it. The check for an empty result matters: without it an empty
// proof would match whenever no proof could be computed. The comparison takes the same time
// wherever the first difference lies.
bool KeyHolderProved(std::string_view key, std::string_view binding, std::string_view client_id,
                     std::string_view server_id, std::string_view proof) {
  std::string want = KeyHolderProof(key, binding, client_id, server_id);
  return !want.empty() && proof.size() == want.size() && CRYPTO_memcmp(want.data(), proof.data(), want.size()) == 0;
}

// ---------------------------------------------------------------------------------------------
// Frames

Conn::Conn(std::unique_ptr<base::Conn> raw) : base::ConnWrapper(std::move(raw)) {}

// The sending thread must be joined first, since it uses this object's stream and the Sender.
// Setting quit under the lock keeps the thread from missing the wake-up between testing its
// condition and going to sleep.
Conn::~Conn() {
  if (sender_ && sender_->th.joinable()) {
    {
      std::lock_guard l(sender_->mu);
      sender_->quit = true;
    }
    sender_->cv.notify_all();
    sender_->th.join();
  }
  EVP_CIPHER_CTX_free(send_);
  EVP_CIPHER_CTX_free(recv_);
}

// Takes raw keys and four-byte nonce labels. The peer's connection must be built with the two
// pairs exchanged.
base::Result<std::unique_ptr<Conn>> Conn::New(std::unique_ptr<base::Conn> raw,
                                              std::string_view send_key, std::string_view recv_key,
                                              std::string_view send_dir,
                                              std::string_view recv_dir) {
  if (send_key.size() != kKeySize || recv_key.size() != kKeySize || send_dir.size() != 4 ||
      recv_dir.size() != 4) {
    return base::Error("secure: bad session key or nonce label length");
  }
  std::unique_ptr<Conn> c(new Conn(std::move(raw)));
  c->send_ = EVP_CIPHER_CTX_new();
  c->recv_ = EVP_CIPHER_CTX_new();
  // The key is loaded once here; later each frame passes only a new nonce to the same context. If
  // setup fails, the destructor frees whichever contexts were created.
  if (c->send_ == nullptr || c->recv_ == nullptr ||
      EVP_EncryptInit_ex(c->send_, EVP_aes_256_gcm(), nullptr, U(send_key), nullptr) != 1 ||
      EVP_DecryptInit_ex(c->recv_, EVP_aes_256_gcm(), nullptr, U(recv_key), nullptr) != 1) {
    return CipherError("aes-256-gcm setup");
  }
  std::memcpy(c->sendDir_, send_dir.data(), 4);
  std::memcpy(c->recvDir_, recv_dir.data(), 4);
  return c;
}

// Grows the buffer to at least want bytes and never shrinks it. Only the first keep bytes survive
// the growth, and pointers taken from get() before the call must not be used after it.
void Conn::Buffer::Reserve(size_t want, size_t keep) {
  if (want <= n) return;
  b.SetSize(keep);
  b.Reserve(want);
  n = want;
}

base::Status Conn::Write(const void* buf, size_t n) {
  const std::string_view one(static_cast<const char*>(buf), n);
  return WriteParts(std::span<const std::string_view>(&one, 1));
}

// Joins the parts into a single frame: four-byte length, ciphertext, tag. The length counts the
// ciphertext and the tag but not itself.
base::Status Conn::WriteParts(std::span<const std::string_view> parts) {
  const size_t n = base::TotalSize(parts);
  // Checked before a counter value is taken, so a refused frame leaves both ends in step and the
  // connection usable.
  if (n > kMaxPlaintext) {
    return base::Errorf("secure: frame too large: {} bytes (at most {})", n, kMaxPlaintext);
  }
  unsigned char nonce[kNonceSize];
  MakeNonce(nonce, sendDir_, sendN_);
  // The counter moves on whatever happens next, so a nonce is never used twice.
  ++sendN_;

  // Without a sending thread (none could be started) the whole frame is sealed, then written.
  if (n >= 2 * kSealSegment && StartSender()) return WritePipelined(parts, n, nonce);

  const size_t sealed = n + kTagSize;
  // Nothing of the previous frame is needed, hence a keep size of 0.
  out_.Reserve(4 + sealed, 0);
  unsigned char* out = out_.get();
  PutU32(out, static_cast<uint32_t>(sealed));
  bool ok = EVP_EncryptInit_ex(send_, nullptr, nullptr, nullptr, nonce) == 1;
  size_t off = 0;
  for (std::string_view p : parts) {
    if (!ok) break;
    if (p.empty()) continue;
    int len = 0;
    ok = EVP_EncryptUpdate(send_, out + 4 + off, &len, reinterpret_cast<const unsigned char*>(p.data()),
                           static_cast<int>(p.size())) == 1;
    off += p.size();
  }
  int len = 0;
  // GCM adds no padding, so the final call writes no bytes and the tag lands directly behind the n
  // ciphertext bytes.
  if (!ok || EVP_EncryptFinal_ex(send_, out + 4 + n, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(send_, EVP_CTRL_GCM_GET_TAG, kTagSize, out + 4 + n) != 1) {
    return CipherError("seal");
  }
  base::Status st = inner_->Write(out, 4 + sealed);
  if (out_.cap() > kKeepBuffer) out_.Release();
  return st;
}

// Starts the sending thread on the first large frame and keeps it for later ones. The thread is
// given the Sender by plain pointer because sender_ is set only once the thread exists; after a
// failure it stays null and the next large frame tries again.
bool Conn::StartSender() {
  if (sender_) return true;
  auto snd = std::make_unique<Sender>();
  Sender* raw = snd.get();
  try {
    snd->th = std::thread([this, raw] { SendLoop(*raw); });
  } catch (...) {
    return false;
  }
  sender_ = std::move(snd);
  return true;
}

// Seals in segments while SendLoop writes what is ready. For one part of 300000 bytes, ready goes
// 4, 131076, 262148, 300004 and finally the full total with the tag. Bytes below ready are
// finished and belong to the sender; this thread writes only above it, so the lock need cover just
// the shared fields.
base::Status Conn::WritePipelined(std::span<const std::string_view> parts, size_t n, const unsigned char* nonce) {
  Sender& s = *sender_;
  const size_t sealed = n + kTagSize;
  out_.Reserve(4 + sealed, 0);
  unsigned char* out = out_.get();
  PutU32(out, static_cast<uint32_t>(sealed));
  {
    // Setting base hands the buffer to the sending thread. With ready at 4, it can send the length
    // header before any data is sealed.
    std::lock_guard l(s.mu);
    s.base = out;
    s.total = 4 + sealed;
    s.ready = 4;
    s.sent = 0;
    s.abort = false;
    s.err = base::OkStatus();
  }
  s.cv.notify_all();
  auto publish = [&](size_t ready) {
    {
      std::lock_guard l(s.mu);
      s.ready = ready;
    }
    s.cv.notify_all();
  };
  bool ok = EVP_EncryptInit_ex(send_, nullptr, nullptr, nullptr, nonce) == 1;
  size_t off = 0;
  bool failed = false;  // the stream failed: no use sealing the rest
  for (std::string_view p : parts) {
    if (!ok || failed) break;
    // Segments do not cross part boundaries, so many small parts mean many small segments. The
    // context carries the cipher state across them, and the result is still one frame with one
    // tag.
    for (size_t at = 0; at < p.size();) {
      {
        std::lock_guard l(s.mu);
        failed = !s.err.ok();
      }
      if (failed) break;
      const size_t k = std::min(kSealSegment, p.size() - at);
      int len = 0;
      ok = EVP_EncryptUpdate(send_, out + 4 + off, &len, reinterpret_cast<const unsigned char*>(p.data()) + at,
                             static_cast<int>(k)) == 1 &&
           static_cast<size_t>(len) == k;
      if (!ok) break;
      at += k;
      off += k;
      publish(4 + off);
    }
  }
  if (ok && off == n) {
    int len = 0;
    ok = EVP_EncryptFinal_ex(send_, out + 4 + n, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(send_, EVP_CTRL_GCM_GET_TAG, kTagSize, out + 4 + n) == 1;
    if (ok) publish(4 + sealed);
  }
  base::Status st;
  {
    std::unique_lock l(s.mu);
    // After a sealing failure total is never reached, so the sender must be told to give up. After
    // a stream error it has already let go of the buffer by itself.
    if (!ok && s.err.ok()) s.abort = true;
    s.cv.notify_all();
    // A null base means the sender no longer touches the buffer. Returning earlier would let the
    // buffer be released or overwritten during a write.
    s.cv.wait(l, [&] { return s.base == nullptr; });
    st = s.err;
  }
  // A stream error takes precedence over a sealing error.
  if (st.ok() && !ok) st = CipherError("seal");
  if (out_.cap() > kKeepBuffer) out_.Release();
  return st;
}

// Body of the sending thread. It sleeps until there are unsent bytes, an abort or quit, and clears
// base when a frame is finished, failed or aborted; WritePipelined waits for that.
void Conn::SendLoop(Sender& s) {
  std::unique_lock l(s.mu);
  for (;;) {
    s.cv.wait(l, [&] { return s.quit || (s.base != nullptr && (s.ready > s.sent || s.abort)); });
    if (s.quit) return;
    if (s.abort || !s.err.ok()) {
      s.base = nullptr;
      s.cv.notify_all();
      continue;
    }
    const unsigned char* from = s.base + s.sent;
    const size_t len = s.ready - s.sent;
    // The write runs unlocked so that sealing can go on meanwhile. Whatever is published during it
    // goes out together in the next write.
    l.unlock();
    base::Status st = inner_->Write(from, len);
    l.lock();
    s.sent += len;
    if (!st.ok()) s.err = st;
    if (!st.ok() || s.sent == s.total) {
      s.base = nullptr;
      s.cv.notify_all();
    }
  }
}

// Makes at least need unparsed bytes available from in_start_ on, often reading more. It may move
// or reallocate the buffer, so Read calls down to here only when no decrypted bytes are pending in
// it.
base::Status Conn::Fill(size_t need) {
  if (in_end_ - in_start_ >= need) return base::OkStatus();
  // Move the unparsed bytes to the front and make room for the whole frame (at least the usual
  // read-ahead size).
  const size_t have = in_end_ - in_start_;
  if (in_start_ > 0) {
    if (have > 0) std::memmove(in_.get(), in_.get() + in_start_, have);
    in_start_ = 0;
    in_end_ = have;
  }
  in_.Reserve(std::max(need, kReadAhead), have);
  while (in_end_ < need) {
    auto r = inner_->Read(in_.get() + in_end_, in_.cap() - in_end_);
    if (!r.ok()) {
      // End of stream with nothing buffered is a clean close between frames; with part of a frame
      // in hand it is a truncation.
      if (r.status().Is(base::ErrEOF) && in_end_ > 0) return base::ErrUnexpectedEOF;
      return r.status();
    }
    in_end_ += *r;
  }
  return base::OkStatus();
}

// Reads and opens one frame. If the plaintext fits in the caller's buffer it goes straight there
// and its size is put in *delivered; otherwise it is opened in place and left for Read between
// pt_pos_ and pt_end_, with *delivered untouched.
base::Status Conn::ReadFrame(unsigned char* direct, size_t cap, size_t* delivered) {
  RETURN_IF_ERROR(Fill(4));
  const unsigned char* hdr = in_.get() + in_start_;
  const uint32_t len = (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) |
                       (uint32_t{hdr[2]} << 8) | uint32_t{hdr[3]};
  // Checked before the length is used to size a buffer. The error is kept in read_err_, because
  // after a wrong length there is no telling where the next frame starts.
  if (len < kMinSealed || len > kMaxSealed) {
    read_err_ = base::Errorf("secure: bad frame length {}", len);
    return read_err_;
  }
  const size_t ct_len = len - kTagSize;
  const bool into_caller = direct != nullptr && ct_len > 0 && ct_len <= cap;
  unsigned char nonce[kNonceSize];
  MakeNonce(nonce, recvDir_, recvN_);
  bool ok = EVP_DecryptInit_ex(recv_, nullptr, nullptr, nullptr, nonce) == 1;
  size_t opened = 0;  // ciphertext bytes opened so far
  unsigned char* to = nullptr;
  unsigned char* p = nullptr;
  if (into_caller) {
    // Opened into the caller's buffer a read at a time, while each read's bytes are still in the
    // processor's cache; the stream's own bytes stay sealed, so a failed read can be retried.
    to = direct;
    const size_t frame = 4 + size_t{len};
    // The whole frame, tag included, must fit in one contiguous stretch, so it is moved to the
    // front when the space behind it is too short.
    if (in_start_ + frame > in_.cap()) {
      const size_t have = in_end_ - in_start_;
      if (in_start_ > 0) {
        if (have > 0) std::memmove(in_.get(), in_.get() + in_start_, have);
        in_start_ = 0;
        in_end_ = have;
      }
      in_.Reserve(std::max(frame, kReadAhead), have);
    }
    for (;;) {
      p = in_.get() + in_start_ + 4;
      const size_t avail = std::min(in_end_ - in_start_ - 4, ct_len);
      if (ok && avail > opened) {
        int n = 0;
        ok = EVP_DecryptUpdate(recv_, to + opened, &n, p + opened, static_cast<int>(avail - opened)) == 1;
        opened = avail;
      }
      if (!ok || in_end_ - in_start_ >= frame) break;
      // This may take in the start of the next frame. Those bytes stay between in_start_ and
      // in_end_ for the following call.
      auto r = inner_->Read(in_.get() + in_end_, std::min(in_.cap() - in_end_, kOpenStep));
      if (!r.ok()) {
        // Wipes plaintext whose tag was never checked. The frame counter has not moved, so a retry
        // opens the frame again from its first byte with the same nonce.
        std::memset(to, 0, opened);
        return r.status().Is(base::ErrEOF) ? base::ErrUnexpectedEOF : r.status();
      }
      in_end_ += *r;
    }
  } else {
    // The frame is complete before decryption starts, because opening in place destroys the
    // ciphertext and could not be repeated after a failed read.
    base::Status st = Fill(4 + size_t{len});
    if (!st.ok()) return st.Is(base::ErrEOF) ? base::ErrUnexpectedEOF : st;
    p = in_.get() + in_start_ + 4;
    to = p;
    int n = 0;
    ok = ok && (ct_len == 0 || EVP_DecryptUpdate(recv_, to, &n, p, static_cast<int>(ct_len)) == 1);
    opened = ct_len;
  }
  int tail = 0;
  // Nothing opened is handed out unless the tag checks.
  ok = ok && EVP_CIPHER_CTX_ctrl(recv_, EVP_CTRL_GCM_SET_TAG, kTagSize, p + ct_len) == 1 &&
       EVP_DecryptFinal_ex(recv_, to + ct_len, &tail) == 1;
  if (!ok) {
    if (to != p) std::memset(to, 0, ct_len);
    read_err_ = base::WrapAs(ErrMessageAuth(), "secure: frame auth failed: " +
                                                   std::string(ErrMessageAuth().message()));
    return read_err_;
  }
  // Moves only after the tag has checked, which keeps it equal to the number of frames accepted.
  ++recvN_;
  if (to != p) {
    *delivered = ct_len;
  } else {
    pt_pos_ = in_start_ + 4;
    pt_end_ = pt_pos_ + ct_len;
  }
  in_start_ += 4 + len;
  return base::OkStatus();
}

// Returns bytes from at most one frame per call. With a 100-byte frame, a 200-byte buffer gets all
// 100 directly, while a 40-byte buffer gets 40, 40 and 20 over three calls. Bad lengths and failed
// tags are permanent: every later call returns the same error.
base::Result<size_t> Conn::Read(void* buf, size_t n) {
  if (!read_err_.ok()) return read_err_;
  if (n == 0) return size_t{0};
  // An empty frame leaves nothing pending and nothing delivered, so the loop goes on to the next
  // frame instead of returning 0 bytes.
  while (pt_pos_ == pt_end_) {
    // A buffer grown for a very large frame is given back once nothing in it is pending.
    if (in_.cap() > kKeepBuffer && in_start_ == in_end_) {
      in_.Release();
      in_start_ = in_end_ = 0;
    }
    pt_pos_ = pt_end_ = 0;
    size_t delivered = 0;
    RETURN_IF_ERROR(ReadFrame(static_cast<unsigned char*>(buf), n, &delivered));
    if (delivered > 0) return delivered;
  }
  size_t k = std::min(n, pt_end_ - pt_pos_);
  std::memcpy(buf, in_.get() + pt_pos_, k);
  pt_pos_ += k;
  return k;
}

}  // namespace vexil::secure
