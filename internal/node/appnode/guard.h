// The removal guard: the node ids of devices removed from this vault, kept in memory for the
// engine's sync server and on disk in "removed-devices.json" beside the library directory, so
// the engine can refuse them without the master password.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "sync/server.h"

namespace quillfort::node {

class Guard : public vexil::sync::AccessGuard {
 public:
  // Builds the guard from the file; a missing, unreadable or malformed file gives an empty guard.
  static std::shared_ptr<Guard> Load(const std::string& file);

  Admission Admit(const std::string& remote_addr) override;
  std::unique_ptr<base::Listener> Listener(std::unique_ptr<base::Listener> l) override;
  // Refused with "removed from this vault" when the id is removed.
  Verdict NodeOK(const std::string& node_id) override;

  bool denies(const std::string& node_id) const;
  // Adds the ids (lower-cased) except self, and when the set changed writes the whole set to the
  // file by atomic replace (mode 0600). Writers are serialised, so concurrent calls keep every id.
  // Returns whether self was among the ids, and the write's error.
  std::pair<bool, base::Status> Add(const std::vector<std::string>& ids, const std::string& self);
  std::vector<std::string> List() const;

 private:
  explicit Guard(std::string file) : file_(std::move(file)) {}
  const std::string file_;
  std::mutex writeMu_;  // one writer of the file at a time; taken before mu_
  mutable std::mutex mu_;
  std::set<std::string> removed_;
};

}  // namespace quillfort::node
