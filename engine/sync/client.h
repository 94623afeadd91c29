// What the dialling side of the sync dialogue shares: the client opening (dial, optional secure
// wire, BitTorrent handshake, extension handshake) and the client's hello.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/net.h"
#include "base/status.h"
#include "bencode/bencode.h"
#include "sync/announce.h"
#include "sync/dial.h"
#include "wire/wire.h"

namespace vexil::sync {

// Closes the connection a unique_ptr holds, whatever it holds by then, when the scope ends.
class ConnCloser {
 public:
  explicit ConnCloser(std::unique_ptr<base::Conn>& c) : c_(c) {}
  ~ConnCloser() {
    if (c_) c_->Close();
  }
  ConnCloser(const ConnCloser&) = delete;
  ConnCloser& operator=(const ConnCloser&) = delete;

 private:
  std::unique_ptr<base::Conn>& c_;
};

struct SecuredConn {
  std::unique_ptr<base::Conn> conn;
  std::string PeerNodeID;
  std::string Binding;  // the session's binding (secure::Session)
};
// Runs the secure-wire client over raw (consumed; closed on failure).
base::Result<SecuredConn> SecureClient(std::unique_ptr<base::Conn> raw, const SecCfg& sec);

// The client's hello for an identity (the announcement settings read now).
bencode::Dict ClientHello(const Identity& id);

// An opened client dialogue: the stream (secure or plain), its framing, the peer's extension id
// for "vexil_sync" and the node id the secure wire proved (empty on the plain wire).
struct ClientDialogue {
  std::unique_ptr<base::Conn> conn;
  std::unique_ptr<wire::Conn> wc;
  uint8_t PeerExt = 0;
  std::string ProvedID;
  std::string Binding;  // the secure session's binding
  bool Secured = false;

  base::Status Send(const bencode::Dict& d) { return wc->WriteExt(PeerExt, d); }
  void Close() {
    if (conn) conn->Close();
  }
};

// Where a client opening failed; each client wraps the error as its own contract says.
enum class OpenStage {
  kDial,       // the dial policy's error
  kSecure,     // the secure-wire client
  kHandshake,  // the BitTorrent handshake
  kExtSend,    // sending the extension handshake
  kExtRead,    // reading until the peer's extension handshake
  kNoSync,     // the peer's extension handshake names no "vexil_sync" ("peer does not support …")
};
struct OpenError {
  OpenStage Stage;
  base::Status Err;
};
// Ends a client's connection from another thread: Cancel closes the connection it watches, at
// once or as soon as one is dialled, so every read and write on it fails.
class ConnCancel {
 public:
  void Cancel();
  bool Cancelled() const;

 private:
  friend class WatchedConn;
  mutable std::mutex mu_;
  base::Conn* conn_ = nullptr;
  bool cancelled_ = false;
};

struct OpenOptions {
  Duration DialLimit{0};  // the dial's own limit; 0: the timeout
  bool Idle = false;      // wrap the dialled connection in the idle wrapper with the timeout
  std::shared_ptr<ConnCancel> Cancel;  // closes the dialled connection when cancelled
};
// The client opening for one request: dial (hole punching allowed), deadline now plus timeout, the
// secure wire when sec is set, the BitTorrent handshake on infohash with a fresh peer id, the
// extension handshake {"vexil_sync": 1}, then extension messages until the peer's extension
// handshake. Fills d and returns nothing on success; on failure the dialled connection is closed.
std::optional<OpenError> OpenClient(ClientDialogue& d, const std::string& host, int port,
                                    const std::string& infohash, Duration timeout, const SecCfg* sec,
                                    const OpenOptions& opts);

// The short hello of secure sessions and one-shot requests: "node", "name", "port" 0, "xp" 0, "kh",
// "tls" 1, "ver", "dht" and "res"; no invitation and no addresses.
bencode::Dict ShortHello(const Identity& id);
// Adds to a client hello the proof ("khp", with "kh" 1) that this node holds sec.HolderKey, made
// over d's secure session; nothing when there is no key or no secure session.
void PutKeyProof(bencode::Dict& hello, const SecCfg& sec, const ClientDialogue& d);
// The identity a one-shot request names in its hello: the node id that sec's key proves.
Identity ProvedIdentity(const SecCfg& sec);

}  // namespace vexil::sync
