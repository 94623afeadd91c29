// The signed operation log as the repository keeps it: the rules version, the version vector of
// what is held, the limits of one record and one ingest transaction, and what an ingest reports.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/status.h"
#include "ops/ops.h"

namespace vexil::repo {

// Version of the rules by which the catalog is built from the log.
inline constexpr int64_t AppliedOpsVersion = 3;

// Largest operation record (its JSON form) that can travel alone in one peer-wire message: the
// wire and the secure wire carry at most 32 MiB per message, and the sync frame around the record
// (length prefix, message and extension ids, the bencoded dictionary with its keys and the JSON
// array brackets) needs a few dozen bytes; 4 KiB of headroom keeps well clear of it.
inline constexpr int64_t kMaxOpRecordBytes = 33554432 - 4096;
// Operations applied per ingest transaction, and hashes per full-text refresh transaction.
inline constexpr int kIngestBatch = 256;

// Author -> highest sequence number held.
using VersionVector = std::map<std::string, int64_t>;

// The head of what a vector does not cover, and how many operations that is in all.
struct OpsPage {
  ops::Records Records;
  int64_t Total = 0;
};

// The outcome of IngestOps: counts reached and the error that ended the call, if any.
struct IngestResult {
  int64_t Added = 0;
  int64_t Rejected = 0;
  base::Status Err;
};

// The set of hashes whose full-text rows must be rebuilt after a change.
using TouchSet = std::set<std::string>;

}  // namespace vexil::repo
