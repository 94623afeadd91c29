// An in-memory Backend for tests: one simulated device's view of the library's vault documents.
//
// A version is a (name, hash) record; Put adds one, marks the versions it replaces superseded and
// remembers which they were. CopyTo plays a sync from this device to another: version records and supersessions always
// travel, blob bytes travel unless held back, so the receiver lists a version it cannot Read yet
// (a blob that has "not arrived").
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "vault/vault.h"

namespace quillfort::vault::testing {

class MemBackend : public Backend {
 public:
  base::Result<std::vector<Blob>> Heads(std::string_view prefix) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!heads_error.ok()) return heads_error;
    std::vector<Blob> out;
    for (const Blob& v : versions_) {
      if (v.Name.starts_with(prefix) && !superseded_.count(v.Hash)) out.push_back(v);
    }
    return out;
  }

  base::Status Put(std::string_view name, std::string_view data,
                   const std::vector<std::string>& replaces) override {
    std::string hash;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!put_error.ok()) return put_error;
      ++puts;
      hash = base::Sha256Hex(std::string(name) + '\0' + std::string(data));
      versions_.push_back(Blob{std::string(name), hash});
      blobs_[hash] = std::string(data);
      if (clock != nullptr) held_[hash] = clock->Now();
      for (const auto& r : replaces) superseded_.insert(r);
      if (keep_replaced) replaced_[hash] = replaces;
      if (!node_id.empty()) origin_[hash] = node_id;
      last_replaces = replaces;
    }
    if (after_put) after_put();
    return {};
  }

  base::Result<std::string> Read(std::string_view hash) override {
    if (on_read) on_read();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = blobs_.find(std::string(hash));
    if (it == blobs_.end()) return base::Error("blob not held on this device");
    return it->second;
  }

  base::Result<std::vector<std::string>> Replaced(std::string_view hash) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = replaced_.find(std::string(hash));
    return it == replaced_.end() ? std::vector<std::string>{} : it->second;
  }

  std::string Origin(std::string_view hash) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = origin_.find(std::string(hash));
    return it == origin_.end() ? std::string() : it->second;
  }

  std::optional<base::WallTime> HeldSince(std::string_view hash) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = held_.find(std::string(hash));
    if (it == held_.end() || !blobs_.count(it->first)) return std::nullopt;
    return it->second;
  }

  // Sync from this device to other; blobs whose hash is in held_back stay behind.
  void CopyTo(MemBackend& other, const std::set<std::string>& held_back = {}) const {
    std::scoped_lock lock(mu_, other.mu_);
    for (const Blob& v : versions_) {
      bool known = false;
      for (const Blob& o : other.versions_) known = known || o.Hash == v.Hash;
      if (!known) other.versions_.push_back(v);
      auto b = blobs_.find(v.Hash);
      if (b != blobs_.end() && !held_back.count(v.Hash)) {
        if (other.clock != nullptr && !other.blobs_.count(v.Hash)) other.held_[v.Hash] = other.clock->Now();
        other.blobs_[v.Hash] = b->second;
      }
    }
    other.superseded_.insert(superseded_.begin(), superseded_.end());
    other.replaced_.insert(replaced_.begin(), replaced_.end());
    other.origin_.insert(origin_.begin(), origin_.end());
  }

  // The current versions of exactly this name.
  std::vector<std::string> CurrentHashes(std::string_view name) {
    std::vector<std::string> out;
    auto heads = Heads(name);
    for (const Blob& b : heads.value()) {
      if (b.Name == name) out.push_back(b.Hash);
    }
    return out;
  }
  // The bytes of a version, or nothing.
  std::string Bytes(const std::string& hash) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = blobs_.find(hash);
    return it == blobs_.end() ? std::string() : it->second;
  }
  void SetBytes(const std::string& hash, std::string data) {
    std::lock_guard<std::mutex> lock(mu_);
    blobs_[hash] = std::move(data);
  }
  void DropBlob(const std::string& hash) {
    std::lock_guard<std::mutex> lock(mu_);
    blobs_.erase(hash);
  }

  // Test knobs.
  base::Status heads_error;
  base::Status put_error;
  int puts = 0;
  std::vector<std::string> last_replaces;
  std::function<void()> on_read;
  std::function<void()> after_put;
  bool keep_replaced = true;  // false: a storage that records no history (no merges)
  std::string node_id;        // recorded as the origin of every version stored here
  const base::Clock* clock = nullptr;  // when set, the time each version's bytes came here

 private:
  mutable std::mutex mu_;
  std::vector<Blob> versions_;
  std::set<std::string> superseded_;
  std::map<std::string, std::vector<std::string>> replaced_;
  std::map<std::string, std::string> blobs_;
  std::map<std::string, std::string> origin_;
  std::map<std::string, base::WallTime> held_;
};

}  // namespace quillfort::vault::testing
