// Helpers shared by the tests that serve libraries over loopback.
#pragma once

#include <memory>

#include "base/encoding.h"
#include "peersync/replica.h"
#include "repo/repo.h"
#include "sync/server.h"

namespace vexil::peersync::testing {

// Sets srv up to serve r the way the engine node does: its library and identity, its replica and
// blob inventory, and its keys. Admission and the other hooks are left to the caller. Returns the
// replica, which the caller keeps for as long as srv serves.
inline std::shared_ptr<RepoReplica> ServeLibrary(sync::Server& srv, repo::Repo& r) {
  const repo::Config& c = r.Config();
  auto replica = Replica(r);
  srv.Library = c.Library;
  srv.Identity.NodeID = c.NodeID;
  srv.Identity.NodeName = c.NodeName;
  srv.Local = replica;
  srv.Blobs = [replica] { return replica->LocalBlobHashes(); };
  srv.BlobsDigest = [replica] { return replica->LocalBlobDigest(); };
  srv.PrivSeed = *base::HexDecode(c.PrivateKey);
  srv.Pub = *base::HexDecode(c.PublicKey);
  return replica;
}

}  // namespace vexil::peersync::testing
