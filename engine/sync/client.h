// What the dialling side of the sync dialogue shares: the client opening (dial, optional secure
// wire, BitTorrent handshake, extension handshake) and the client's hello.
#pragma once

#include <chrono>
#include <memory>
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
  bool Secured = false;

  base::Status Send(const bencode::Dict& d) { return wc->WriteExt(PeerExt, d); }
  void Close() {
    if (conn) conn->Close();
  }
};

}  // namespace vexil::sync
