// Test helpers: node identities, signed operations and an in-memory local replica that verifies
// what it ingests, as the repository's adapter does.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/log.h"
#include "keys/keys.h"
#include "ops/ops.h"
#include "sync/replica.h"

namespace vexil::sync::testing {

// A signing identity: Seed signs, and ID, the fingerprint of Pub, goes into each operation as its
// NodeID.
struct Node {
  std::string Seed;
  std::string Pub;
  std::string ID;

  static Node Make() {
    base::InitCrypto();
    Node n;
    n.Seed = keys::GenerateSeed();
    n.Pub = keys::KeypairFromSeed(n.Seed).first;
    n.ID = keys::Fingerprint(n.Pub);
    return n;
  }

  ops::Op MakeOp(int64_t seq, size_t body_bytes = 16) const {
    ops::Op op;
    op.NodeID = ID;
    op.Seq = seq;
    // The time follows the sequence number, so equal arguments give equal times: seq 3 gives
    // 1700000000003.
    op.TS = 1'700'000'000'000 + seq;
    op.Type = "meta_set";
    op.Body = "{\"k\":\"" + std::string(body_bytes, 'x') + "\"}";
    ops::Sign(op, Seed);
    return op;
  }
};

// One mutex guards the logs and the call counter; every public method takes it, so none may call
// another.
class MemReplica : public Peer {
 public:
  // A record already held counts as neither merged nor rejected, and the stored one stays. A batch
  // of one new, one held and one invalid record returns Merged 1, Rejected 1.
  IngestCounts Ingest(const std::vector<ops::Op>& records) override {
    std::lock_guard<std::mutex> lk(mu_);
    IngestCounts n;
    ingestCalls_++;
    for (const auto& op : records) {
      if (!ops::Valid(op)) {
        n.Rejected++;
        continue;
      }
      // Creates the node's log on first use; coming after the check, it leaves no entry for a
      // rejected record.
      auto& log = byNode_[op.NodeID];
      if (log.count(op.Seq)) continue;
      log[op.Seq] = op;
      n.Merged++;
    }
    return n;
  }

  // A node absent from theirs counts as 0. With 1, 2 and 3 stored and 2 in theirs, only 3 is
  // returned. Results run by node ID, then by rising Seq.
  std::vector<ops::Op> OpsSince(const VersionVector& theirs) override {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<ops::Op> out;
    for (const auto& [node, log] : byNode_) {
      auto it = theirs.find(node);
      int64_t have = it == theirs.end() ? 0 : it->second;
      for (auto op = log.upper_bound(have); op != log.end(); ++op) out.push_back(op->second);
    }
    return out;
  }

  VersionVector Vector() override {
    std::lock_guard<std::mutex> lk(mu_);
    VersionVector v;
    for (const auto& [node, log] : byNode_) {
      // Author with a count of 0 can leave an empty log, on which rbegin() must not be
      // dereferenced.
      if (!log.empty()) v[node] = log.rbegin()->first;
    }
    return v;
  }

  // Appends count own operations of node after its current last one.
  void Author(const Node& node, int count, size_t body_bytes = 16) {
    std::lock_guard<std::mutex> lk(mu_);
    auto& log = byNode_[node.ID];
    int64_t next = log.empty() ? 1 : log.rbegin()->first + 1;
    for (int i = 0; i < count; ++i, ++next) log[next] = node.MakeOp(next, body_bytes);
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    size_t n = 0;
    for (const auto& [node, log] : byNode_) n += log.size();
    return n;
  }

  // Counts calls, not records, so an empty batch adds one too; Author adds none.
  int IngestCalls() const {
    std::lock_guard<std::mutex> lk(mu_);
    return ingestCalls_;
  }

  std::vector<ops::Op> All() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<ops::Op> out;
    for (const auto& [node, log] : byNode_) {
      for (const auto& [seq, op] : log) out.push_back(op);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  // Node ID to Seq to operation; upper_bound and rbegin above rely on the ordering by Seq.
  std::map<std::string, std::map<int64_t, ops::Op>> byNode_;
  int ingestCalls_ = 0;
};

// Collects logged lines; Has finds one holding the needle.
struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  base::Logger Logger() {
    // The logger captures this, so the Lines object must outlive every copy of it.
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu);
      v.emplace_back(l);
    };
  }
  bool Has(std::string_view needle) {
    std::lock_guard<std::mutex> lk(mu);
    for (const auto& l : v) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace vexil::sync::testing
