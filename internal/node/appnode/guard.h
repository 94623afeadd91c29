// The removal guard: the node ids of devices removed from this vault, kept in memory for the
// engine's sync server and on disk in "removed-devices.json" beside the library directory, so
// the engine can refuse them without the master password.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "sync/server.h"

namespace quillfort::node {

// The reason a removed device is refused with, and by which it recognises its own removal.
inline constexpr char removedReason[] = "removed from this vault";

class Guard : public vexil::sync::AccessGuard {
 public:
  // Builds the guard from the file; a missing, unreadable or malformed file gives an empty guard.
  static std::shared_ptr<Guard> Load(const std::string& file);

  Admission Admit(const std::string& remote_addr) override;
  std::unique_ptr<base::Listener> Listener(std::unique_ptr<base::Listener> l) override;
  // Refused with "removed from this vault" when the id is removed; the refusal also tells "by"
  // (the remover's device name) and "at" (Unix milliseconds) when Describe gave them.
  Verdict NodeOK(const std::string& node_id) override;
  // Who removed a device and when, as the vault's list has it (kept in memory only).
  void Describe(const std::string& id, const std::string& by, int64_t at);

  bool denies(const std::string& node_id) const;
  // Adds the ids (lower-cased) except self, and when the set changed writes the whole set to the
  // file by atomic replace (mode 0600). Writers are serialised, so concurrent calls keep every id.
  // Returns whether self was among the ids, and the write's error; *grew (when given) tells whether
  // an id was new.
  std::pair<bool, base::Status> Add(const std::vector<std::string>& ids, const std::string& self,
                                    bool* grew = nullptr);
  std::vector<std::string> List() const;

 private:
  explicit Guard(std::string file) : file_(std::move(file)) {}
  const std::string file_;
  std::mutex writeMu_;  // one writer of the file at a time; taken before mu_
  mutable std::mutex mu_;
  std::set<std::string> removed_;
  std::map<std::string, std::pair<std::string, int64_t>> told_;  // id → remover, time
};

}  // namespace quillfort::node
