// The in-process DuckDB executor. This build has none: the database handle cannot be opened and
// every attempt fails with ErrNotBuilt. The statement translation and the time limit are real, so
// the run layer can hand its work here unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace vexil::duckexec {

// "duckexec: built without the in-process DuckDB executor (…)".
extern const base::Status& ErrNotBuilt;

// A database handle of the in-process executor.
class DB {
 public:
  void Close() {}
  void Interrupt() {}
};

// Opens an in-process database whose temporary files go to tempDir. Always ErrNotBuilt here.
base::Result<DB*> Open(const std::string& tempDir);

// The directory of in-process temporary files: VEXIL_DUCKDB_TEMP trimmed when not empty, else
// TMPDIR, else "/tmp". env looks up one variable.
using EnvFunc = std::function<std::optional<std::string>(const std::string&)>;
std::string inProcTempDir(const EnvFunc& env);

// Turns the command-line program's dot commands into plain statements: .mode, .output and
// .headers change the state and produce nothing; any statement after a destination is set
// becomes a COPY to it.
base::Result<std::vector<std::string>> cliStmts(const std::vector<std::string>& stmts);

// The time limit of an in-process run: after d, the run counts as timed out and the database is
// interrupted every 50 ms until stop. d ≤ 0 means no limit.
struct Timeout {
  std::function<void()> stop;
  std::function<bool()> timedOut;
};
Timeout withTimeout(DB* db, std::chrono::nanoseconds d);

// The time-limit message, the same as the process runner's.
base::Status timeoutErr(std::chrono::nanoseconds d);

}  // namespace vexil::duckexec
