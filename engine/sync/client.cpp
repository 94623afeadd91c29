#include "sync/client.h"

#include "secure/secure.h"

namespace vexil::sync {

base::Result<SecuredConn> SecureClient(std::unique_ptr<base::Conn> raw, const SecCfg& sec) {
  auto s = secure::Client(std::move(raw), sec.PrivSeed, sec.Pub, sec.ExpectNodeID);
  if (!s.ok()) return s.status();
  SecuredConn out;
  out.PeerNodeID = s->PeerNodeID;
  out.conn = std::move(s->conn);
  return out;
}

bencode::Dict ClientHello(const Identity& id) {
  bencode::Dict h;
  h["t"] = "hello";
  h["node"] = id.NodeID;
  h["name"] = id.NodeName;
  h["port"] = 0;
  h["xp"] = 0;
  h["kh"] = id.KeyHolder ? 1 : 0;
  h["tls"] = 1;
  h["ver"] = VersionOf(id);
  h["lport"] = ListenPort.Get();
  h["inv"] = id.Invite;
  PutAnnouncements(h);
  return h;
}

}  // namespace vexil::sync
