// The commit pause of a collection: manifest commits of document writes hold it shared, and a
// rewrite holds it exclusively while it reads a stable member list and while it retries its commit
// (never during its DuckDB run), so this node's writers cannot move the head under those steps.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "repo/repo.h"

namespace vexil::lake {

// The lock of one collection of one repository (made on first use, kept for the process).
std::shared_ptr<std::shared_mutex> commitPauseLock(repo::Repo& r, std::string_view collectionFile);

// Holds the pause shared while a commit is made.
class CommitShare {
 public:
  CommitShare(repo::Repo& r, std::string_view collectionFile)
      : mu_(commitPauseLock(r, collectionFile)), lk_(*mu_) {}

 private:
  std::shared_ptr<std::shared_mutex> mu_;
  std::shared_lock<std::shared_mutex> lk_;
};

// Runs fn with the collection's commits paused.
template <typename F>
auto pauseCommits(repo::Repo& r, std::string_view collectionFile, F&& fn) {
  auto mu = commitPauseLock(r, collectionFile);
  std::unique_lock<std::shared_mutex> lk(*mu);
  return fn();
}

}  // namespace vexil::lake
