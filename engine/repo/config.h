// A library's configuration: the typed view of its "config.json", and the options (settings,
// the clock and the test knobs) with which it is created and opened.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace vexil::s3lite {
struct Options;
}

namespace vexil::repo {

// The typed view of "config.json".
struct Config {
  std::string NodeID;      // "nodeId": 64 lower-case hex digits
  std::string PublicKey;   // "publicKey": hex of the Ed25519 public key
  std::string PrivateKey;  // "privateKey": hex of the 32-byte seed
  std::string NodeName;    // "nodeName"
  std::string Library;     // "library"
  int64_t AppliedOpsVersion = 0;  // "appliedOpsVersion" (left out when 0)
  // Every key of the file as read, known or not; rewrites are made from it so that keys this code
  // does not know survive.
  base::Json raw = base::Json::object();
  // The JSON text of each value as the file held it; a rewrite writes these tokens unchanged (only
  // re-indented), so that numbers and strings of keys this code does not know keep their bytes.
  // A key set by this code drops its entry here.
  std::map<std::string, std::string> rawText;
};

// Test and tool knobs for Init and Open. The defaults are what a running node uses.
struct Options {
  // The synchronous setting instead of VEXIL_COMMIT_SYNC ("off", "normal", "full", any case).
  std::optional<std::string> commit_sync;
  // The time source of operation timestamps (the system clock when null). Not owned.
  const base::Clock* clock = nullptr;
  int busy_timeout_ms = 30000;
  // How long a schema upgrade keeps retrying a busy database, and the pause between tries.
  std::chrono::milliseconds schema_wait = std::chrono::minutes(15);
  std::chrono::milliseconds schema_retry = std::chrono::seconds(2);
  // Tests only: asked by the sync adapter before each storage call ("vector", "ops_since",
  // "ingest", "blob_list") and by an ingest before its full-text refresh ("fts_refresh"); an error
  // it returns stands for that call's storage error.
  std::function<base::Status(std::string_view call)> storage_fault;
  // Whether txn operations that remove no file are applied in bulk statements. Unset: the
  // process-wide default, VEXIL_TXN_BATCH read once (any non-empty value switches it on).
  std::optional<bool> txn_batch;
  // Reads an environment variable for the settings read on every call (the query log's, the
  // blob tier's); the process environment when null. Absent and empty read the same.
  std::function<std::optional<std::string>(const std::string& name)> env;
  // Tests only: adjusts the options of the blob tier's object-store client when it is made.
  std::function<void(s3lite::Options&)> tier_client;
};

}  // namespace vexil::repo
