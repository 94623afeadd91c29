/*
 * Keeps the set of removed node ids and turns those nodes away. Load fills the set from a JSON
 * array, Add grows it and writes it back, and NodeOK looks a node up in it. Ids are lowered both
 * when stored and when looked up, so letter case does not matter. mu_ covers the data in memory;
 * Add takes writeMu_ first and mu_ inside it, and that order must stay.
 */
#include "appnode/guard.h"

#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "base/json.h"

namespace quillfort::node {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::shared_ptr<Guard> Guard::Load(const std::string& file) {
  std::shared_ptr<Guard> g(new Guard(file));
  auto data = base::ReadFile(file);
  if (!data.ok()) return g;
  auto j = base::ParseJson(*data);
  if (!j.ok() || !j->is_array()) return g;
  std::set<std::string> ids;
  for (const auto& v : *j) {
    if (!v.is_string()) return g;  // not an array of texts: nothing is removed
    ids.insert(lower(v.get<std::string>()));
  }
  // Assigned only once the whole array has been read: ["ab", 2] leaves the set empty rather than
  // holding ab.
  g->removed_ = std::move(ids);
  return g;
}

vexil::sync::AccessGuard::Admission Guard::Admit(const std::string&) {
  Admission a;
  a.Release = [] {};
  a.Admitted = true;
  return a;
}

std::unique_ptr<base::Listener> Guard::Listener(std::unique_ptr<base::Listener> l) { return l; }

vexil::sync::AccessGuard::Verdict Guard::NodeOK(const std::string& node_id) {
  Verdict v;
  if (denies(node_id)) {
    v.Reason = removedReason;
    v.Say = true;  // the removed device learns that it was removed
    // denies has released mu_ by now; calling it with the lock held would lock a std::mutex twice
    // in one thread.
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = told_.find(lower(node_id)); it != told_.end()) {
      if (!it->second.first.empty()) v.Tell["by"] = it->second.first;
      // A field left out is filled in by the receiver: Node::removedBy falls back to the peer's
      // name and its own clock.
      if (it->second.second > 0) v.Tell["at"] = it->second.second;
    }
    return v;
  }
  v.Allowed = true;
  return v;
}

void Guard::Describe(const std::string& id, const std::string& by, int64_t at) {
  std::lock_guard<std::mutex> l(mu_);
  told_[lower(id)] = {by, at};
}

bool Guard::denies(const std::string& node_id) const {
  std::lock_guard<std::mutex> l(mu_);
  return removed_.count(lower(node_id)) > 0;
}

std::vector<std::string> Guard::List() const {
  std::lock_guard<std::mutex> l(mu_);
  return {removed_.begin(), removed_.end()};
}

std::pair<bool, base::Status> Guard::Add(const std::vector<std::string>& ids, const std::string& self, bool* grew) {
  const std::string me = lower(self);
  // One writer at a time: the file always ends up holding the whole set as it stood after the
  // last writer's additions.
  std::lock_guard<std::mutex> w(writeMu_);
  bool isSelf = false, changed = false;
  std::vector<std::string> all;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const std::string& id : ids) {
      std::string k = lower(id);
      if (k.empty()) continue;
      if (k == me) {
        isSelf = true;
        continue;
      }
      if (removed_.insert(k).second) changed = true;
    }
    // Copied in sorted order under mu_, so that lookups do not wait for the disk write below.
    all.assign(removed_.begin(), removed_.end());
  }
  // Set before the write, so Node::Remove ends the open invitations even when saving the file
  // fails.
  if (grew != nullptr) *grew = changed;
  if (!changed) return {isSelf, base::Status()};
  base::Json arr = base::Json::array();
  for (const std::string& id : all) arr.push_back(id);
  std::string text = arr.dump();
  return {isSelf, base::WriteFileAtomic(file_, text, 0600)};
}

}  // namespace quillfort::node
