/*
 * Opens the client side of a sync dialogue and builds the hellos sent over it. OpenClient dials,
 * optionally wraps the connection for cancelling, idle limits and encryption, then runs the wire
 * handshake and the extension handshake, and reports a failure together with the stage it happened
 * in. What the secure handshake proved is kept in the ClientDialogue, where PutKeyProof later
 * needs it. A ConnCancel shared with another thread can close the connection at any time after the
 * dial.
 */
#include "sync/client.h"

#include "keys/keys.h"
#include "secure/secure.h"
#include "sync/idleconn.h"

namespace vexil::sync {

base::Result<SecuredConn> SecureClient(std::unique_ptr<base::Conn> raw, const SecCfg& sec) {
  auto s = secure::Client(std::move(raw), sec.PrivSeed, sec.Pub, sec.ExpectNodeID);
  if (!s.ok()) return s.status();
  SecuredConn out;
  out.PeerNodeID = s->PeerNodeID;
  out.Binding = s->Binding;
  out.conn = std::move(s->conn);
  return out;
}

// The dialled connection as a ConnCancel watches it: the watch forgets it before it goes.
class WatchedConn : public base::ConnWrapper {
 public:
  WatchedConn(std::unique_ptr<base::Conn> inner, std::shared_ptr<ConnCancel> cancel)
      : ConnWrapper(std::move(inner)), cancel_(std::move(cancel)) {
    // Registering and checking the flag under one lock closes the gap between dial and watch:
    // either Cancel finds the connection, or this constructor finds the flag and closes it.
    std::lock_guard l(cancel_->mu_);
    cancel_->conn_ = inner_.get();
    if (cancel_->cancelled_) (void)inner_->Close();
  }
  ~WatchedConn() override {
    // Waits for a Cancel in progress, so the inner connection is not destroyed while it is being
    // closed. The comparison leaves a registration made by another connection alone.
    std::lock_guard l(cancel_->mu_);
    if (cancel_->conn_ == inner_.get()) cancel_->conn_ = nullptr;
  }

 private:
  std::shared_ptr<ConnCancel> cancel_;
};

void ConnCancel::Cancel() {
  std::lock_guard l(mu_);
  // The flag is never cleared, so a ConnCancel used again closes its next connection at once.
  cancelled_ = true;
  if (conn_ != nullptr) (void)conn_->Close();
}

bool ConnCancel::Cancelled() const {
  std::lock_guard l(mu_);
  return cancelled_;
}

namespace {

// The fields both kinds of hello open with.
bencode::Dict helloBase(const Identity& id) {
  bencode::Dict h;
  h["t"] = "hello";
  h["node"] = id.NodeID;
  h["name"] = id.NodeName;
  h["port"] = 0;
  h["xp"] = 0;
  h["kh"] = id.KeyHolder ? 1 : 0;
  h["tls"] = 1;
  h["ver"] = VersionOf(id);
  return h;
}

}  // namespace

bencode::Dict ClientHello(const Identity& id) {
  bencode::Dict h = helloBase(id);
  h["lport"] = ListenPort.Get();
  h["inv"] = id.Invite;
  PutAnnouncements(h);
  return h;
}

std::optional<OpenError> OpenClient(ClientDialogue& d, const std::string& host, int port,
                                    const std::string& infohash, Duration timeout, const SecCfg* sec,
                                    const OpenOptions& opts) {
  auto dialed = DialPeer(host, port, opts.DialLimit.count() > 0 ? opts.DialLimit : timeout);
  if (!dialed.ok()) return OpenError{OpenStage::kDial, dialed.status()};
  std::unique_ptr<base::Conn> conn = std::move(dialed).value();
  // The watch wraps the dialled connection first, beneath the idle and secure layers, so Cancel
  // closes the raw connection without going through them.
  if (opts.Cancel) conn = std::make_unique<WatchedConn>(std::move(conn), opts.Cancel);
  ConnCloser closer(conn);
  if (opts.Idle && timeout.count() > 0) conn = WrapIdle(std::move(conn), timeout);
  conn->SetDeadline(base::DeadlineIn(timeout));
  if (sec != nullptr) {
    auto s = SecureClient(std::move(conn), *sec);
    if (!s.ok()) return OpenError{OpenStage::kSecure, s.status()};
    conn = std::move(s->conn);
    // Set as soon as the secure handshake succeeds, so a failure in a later stage leaves these
    // fields filled while d.conn and d.wc stay untouched.
    d.ProvedID = s->PeerNodeID;
    d.Binding = s->Binding;
    d.Secured = true;
  }
  // Built on the connection object itself, not on the pointer. Moving the pointer into d.conn
  // below does not move the object, so wc stays valid as long as d.conn lives.
  auto wc = std::make_unique<wire::Conn>(*conn);
  if (auto hs = wc->Handshake(infohash, makePeerID()); !hs.ok()) {
    return OpenError{OpenStage::kHandshake, hs.status()};
  }
  bencode::Dict names;
  names[std::string(wire::kSyncExtension)] = int64_t{wire::kSyncLocalID};
  if (auto st = wc->ExtHandshake(names); !st.ok()) return OpenError{OpenStage::kExtSend, st};
  for (;;) {
    auto m = wc->ReadExt();
    if (!m.ok()) return OpenError{OpenStage::kExtRead, m.status()};
    // Id 0 is the extension handshake; anything the peer sends before it is skipped.
    if (m->ID != 0) continue;
    // The id is the peer's own number for the sync extension, and 0 means that it offers none.
    d.PeerExt = wire::PeerExtID(m->Dict, wire::kSyncExtension);
    if (d.PeerExt == 0) {
      return OpenError{OpenStage::kNoSync, base::Errorf("peer does not support {}", wire::kSyncExtension)};
    }
    break;
  }
  d.wc = std::move(wc);
  d.conn = std::move(conn);
  return std::nullopt;
}

bencode::Dict ShortHello(const Identity& id) {
  bencode::Dict h = helloBase(id);
  h["dht"] = DhtPort.Get();
  h["res"] = ResourceReportText();
  return h;
}

void PutKeyProof(bencode::Dict& hello, const SecCfg& sec, const ClientDialogue& d) {
  // Binding and ProvedID are filled only by a secured OpenClient, so this has to run after it.
  // Without them, or without a key, the hello is left unchanged.
  if (sec.HolderKey.empty() || d.Binding.empty() || d.ProvedID.empty()) return;
  std::string proof = secure::KeyHolderProof(sec.HolderKey, d.Binding, keys::Fingerprint(sec.Pub), d.ProvedID);
  if (proof.empty()) return;
  // Overrides the 0 that the hello carries when its identity was not marked as a key holder.
  hello["kh"] = 1;
  hello["khp"] = proof;
}

Identity ProvedIdentity(const SecCfg& sec) {
  Identity id;
  // The id is derived from the public key, not taken from a setting, so it matches the key used in
  // the secure handshake.
  id.NodeID = keys::Fingerprint(sec.Pub);
  return id;
}

}  // namespace vexil::sync
