// Serving partial queries and bids to the library's peers (a node with SQL serving on).
//
// A partial runs sandboxed like this node's own, its output a private file in the spill directory
// that the sync server removes once it has streamed it. Views name members by hash only: paths are
// not served, and a member source is honoured only at a known peer's address (else the member
// comes from the peers recorded as holding it). Keys are resolved here and never travel; an
// encrypted table is served only to a requester that proved on its connection that it holds this
// node's library key (a "kh" in its hello, or a known-peer record saying so, is no proof). A failure
// another executor could avoid (a member not held or not fetched, memory exhaustion) is marked
// retryable; SQL errors are not.
#pragma once

#include <string>
#include <vector>

#include "repo/repo.h"
#include "sync/requests.h"
#include "sync/server.h"

namespace vexil::lake {

// keyHolder: the requester proved on its connection that it holds this node's library key.
sync::QueryAnswer servePartial(repo::Repo& r, const std::string& requester, bool keyHolder, const std::string& sql,
                               const std::vector<sync::ViewSpec>& views, int threads);
sync::EstimateAnswer serveEstimate(repo::Repo& r, const std::string& shape, int64_t n, int64_t budgetMs);

// Installs both services on a sync server of the library.
void InstallPartialService(sync::Server& srv, repo::Repo& r);

}  // namespace vexil::lake
