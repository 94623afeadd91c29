// Private to the lake: the write path's state of one open repository (committers, coalescer,
// fold tasks, commit counts, batchers, hot worker). Made on first use; a close hook registered
// then stops its tasks and drops it before the database closes, so a later repository at the same
// address starts afresh.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "repo/repo.h"
#include "lake/docs/policy.h"
#include "repo/tables.h"

namespace vexil::lake {

struct groupCommit;
struct memberBatcher;
struct hotWorker;

struct commitResp {
  repo::TableResult res;
  base::Status err;
};

struct commitReq {
  repo::TableEntry entry;
  bool done = false;
  commitResp resp;
};

struct coalescer {
  std::mutex mu;
  std::condition_variable cv;      // kick and stop for the task; done for the requesters
  std::deque<commitReq*> pending;
  bool kick = false;
  bool company = false;
  bool stop = false;
  std::thread task;
};

struct RepoState {
  repo::Repo* r = nullptr;
  std::mutex mu;  // the maps below
  std::map<std::string, std::shared_ptr<groupCommit>> committers;
  std::map<std::string, std::shared_ptr<memberBatcher>> batchers;
  std::map<std::string, int64_t> trailCommit;  // by collection file name
  std::set<std::string> foldRunning;
  std::set<std::string> manifestForced;
  // Collection versions by hash: when this process first listed each (noteVersionsSeen).
  std::map<std::string, int64_t> versionSeen;
  std::vector<std::thread> foldTasks;
  std::atomic<bool> closing{false};
  std::unique_ptr<coalescer> coal;  // made with the state, task started on first commit
  std::mutex hotMu;                 // the hot worker's registration and its decision to end
  std::shared_ptr<hotWorker> hot;
  std::mutex policyMu;  // the policy cache: the policy collection's head it was filled at, and its documents
  std::string policyHead;
  std::shared_ptr<const policyMap> policyByKey;
};

// The repository's state, made (with its close hook) on first use.
std::shared_ptr<RepoState> repoState(repo::Repo& r);

// Flushes and ends the repository's hot worker (run by the close hook before the state goes).
void closeHotWorker(RepoState& s);

}  // namespace vexil::lake
