// The node's host extension (library vexil_node): what a node runs beyond its core, for the host
// program and the tests. Node::Start(cfg) starts a node with it (see node.h and extension.h):
//   - the lake's process-wide hooks: document policies and updates, folds and pruning, the
//     decisions' hooks (vectors on arrival, decide() in SQL);
//   - joining by link (Config::Join), through the QUIC rendezvous;
//   - the partial-query service for admitted peers and on reverse channels (Config::ServeSQL);
//   - the channel hub, its delivery and the decisions' escalation over it (unless NoChannels);
//   - the console server (built always, listening unless API is Off) with TuneAPI;
//   - followed tables (Follow), the follow loop and the console's "keep here";
//   - the decisions' warm-up, and the flush of their log at Stop;
//   - Node::Replicate.
#pragma once

#include <memory>

#include "node/extension.h"
#include "repo/repo.h"
#include "sync/revleaf.h"

namespace vexil::node {

// Sets the lake's document hooks: collection policies (writability, unique fields, index
// declarations) and the update operators of the lake's update language. Called by Start and, before
// any library is read or written, by a host program; calling it again changes nothing.
void InstallDocumentHooks();

// A new host extension for one node.
std::unique_ptr<Extension> HostExtension();

// A leaf's answers to a hub's "query" (a partial of its distributed query, run as the sync server
// runs a peer's, encrypted views refused: no key holder's proof travels on a channel; its result
// streamed in parts of kReversePart) and "estimate" (a bid): LeafHandler's sql when the node serves
// SQL.
sync::ReverseHandler SQLAnswers(repo::Repo& r);

}  // namespace vexil::node
