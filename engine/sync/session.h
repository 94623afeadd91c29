// Secure sessions: a kept connection to another node of the same library over the secure wire,
// over which a node sends request after request (channel puts and waits) and waits for each reply.
// After the hello a session carries requests only, no vectors or operations.
//
// A session has no lock: one thread at a time runs Do (and so ChanPut, ChanWait) and Close. After
// any error other than a ChanRefused the connection is in an unknown state: close the session and
// open a new one. A refusal leaves it usable.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/status.h"
#include "bencode/bencode.h"
#include "sync/announce.h"
#include "sync/client.h"
#include "sync/dial.h"

namespace vexil::sync {

// A peer's refusal of a channel request; the error text is Msg unchanged.
struct ChanRefused : base::ErrorDetail {
  std::string Msg;
};

class SecureSession {
 public:
  SecureSession() = default;
  SecureSession(SecureSession&&) = default;
  SecureSession& operator=(SecureSession&&) = default;

  // One request and the first reply of the wanted kind; every other message is skipped. A peer's
  // {"t": "error"} ends it with "peer refused: …" (the peer closes after it).
  base::Result<bencode::Dict> Do(const bencode::Dict& req, const std::string& want, Duration timeout);
  // Delivers messages (JSON text) to a channel: the acknowledgement text.
  base::Result<std::string> ChanPut(const std::string& channel, const std::string& msgs, Duration timeout);
  // Long-polls a channel for messages after a cursor: the messages as JSON text.
  base::Result<std::string> ChanWait(const std::string& channel, int64_t after, Duration wait);
  // The time since the last completed request (or the opening).
  Duration Idle() const;
  // Says goodbye (within 2 seconds) and closes.
  void Close();

  // The framed connection and the socket under it, for requests that hold the connection (a
  // subscription lane).
  wire::Conn& Wire() { return *d_.wc; }
  base::Conn& Sock() { return *d_.conn; }
  uint8_t Ext() const { return d_.PeerExt; }
  // The node id the peer proved.
  const std::string& PeerNode() const { return d_.ProvedID; }

 private:
  friend base::Result<SecureSession> openSecure(const std::string&, int, const std::string&, const Identity&,
                                                const SecCfg*, Duration);
  ClientDialogue d_;
  std::chrono::steady_clock::time_point used_;
};

// Opens a session with the node at host:port serving library.
base::Result<SecureSession> OpenSecureSession(const std::string& host, int port, const std::string& library,
                                              const Identity& id, const SecCfg* sec, Duration timeout);
// The opening on a given infohash.
base::Result<SecureSession> openSecure(const std::string& host, int port, const std::string& infohash,
                                       const Identity& id, const SecCfg* sec, Duration timeout);

}  // namespace vexil::sync
