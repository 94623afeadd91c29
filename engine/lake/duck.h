// Running DuckDB: one process per run, its statements on standard input.
//
// A run starts the DuckDB program (VEXIL_DUCKDB, else "duckdb" on the search path) with
// ":memory:", "-json" for JSON output and "-query" with where the query lies in the input, writes
// the setup statements, the query and any post statements as its standard input, and collects its
// output. Each run owns a deadline and a
// private-memory guard while it lasts; both may KILL only the still unreaped child, and both are
// ended before the child is reaped. Exit status is the only failure signal.
//
// VEXIL_* settings are read through one environment lookup, read at each use; tests replace it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/status.h"

namespace vexil::lake {

// ---- Settings ---------------------------------------------------------------------------------

using EnvFunc = std::function<std::optional<std::string>(const std::string& name)>;
// Replaces the environment lookup of the lake's settings (nullptr restores the process's).
void SetEnvLookup(EnvFunc f);
std::optional<std::string> envLookup(const std::string& name);
// The program's directory in the user's configuration: "brelmont" under $XDG_CONFIG_HOME, else
// under ~/.config, else under TMPDIR (or /tmp).
std::string ConfigDir();

inline constexpr std::chrono::seconds defaultQueryTimeout{300};
inline constexpr std::chrono::milliseconds rssPollInterval{100};

// The DuckDB program: VEXIL_DUCKDB when not empty (":inproc:" included), else "duckdb" on the
// search path, else "".
std::string DuckdbBinary();
std::string ThreadCapStmt();
std::string MemoryCapStmt();
std::string defaultMemoryCapStmt();
std::vector<std::string> prependThreadCap(const std::vector<std::string>& stmts);
std::chrono::seconds QueryTimeout();
// The partial-query slots of the node: VEXIL_PARTIAL_SLOTS when an integer above 0, else 1.
int partialSlots();
// n as "%.1f GB", "%.1f MB", "%.1f KB" or "%d B".
std::string humanBytes(int64_t n);

int64_t rssLimitBytes();
base::Result<int64_t> parseBytes(std::string_view v);
int64_t memTotalBytes();
int64_t privateRSS(pid_t pid);

// ---- Runs -------------------------------------------------------------------------------------

// Receives standard output of a streamed run as it comes; an error ends the run.
using Writer = std::function<base::Status(std::string_view)>;

// The standard input of a run: the thread and memory statements, the statements, the query with
// its trailing ";" normalised to one, then the post statements, joined by line feeds.
std::string duckInput(const std::vector<std::string>& stmts, std::string_view query,
                      const std::vector<std::string>& post = {});
// The same with where the query lies in it: the program is told (-query START:LENGTH) and runs
// nothing when DuckDB's parser reads more than one statement there, whatever a gate said.
struct duckRunInput {
  std::string text;
  size_t queryStart = 0;
  size_t queryLen = 0;
};
duckRunInput duckInputParts(const std::vector<std::string>& stmts, std::string_view query,
                            const std::vector<std::string>& post = {});

// One run with standard output and standard error captured together.
base::Result<std::string> runDuckTimed(const std::string& bin, const std::vector<std::string>& stmts,
                                       std::string_view query, bool jsonOut,
                                       std::chrono::nanoseconds timeout,
                                       const base::Context& ctx = base::Context::Background());
// One run whose standard output goes to out as it is produced.
base::Status runDuckStream(const std::string& bin, const std::vector<std::string>& stmts,
                           std::string_view query, bool jsonOut, std::chrono::nanoseconds timeout,
                           const Writer& out, const std::vector<std::string>& post = {},
                           const base::Context& ctx = base::Context::Background());

// runDuckTimed with JSON output and no limit, decoded as an array of row objects.
base::Result<std::vector<nlohmann::ordered_json>> duckJSON(const std::string& bin,
                                                           const std::vector<std::string>& stmts,
                                                           std::string_view query);

// The last JSON array of a run's output, colour sequences removed.
std::string lastJSONResult(std::string_view out);

// The time-limit message.
base::Status timeoutErr(std::chrono::nanoseconds d);

// Secrets (data keys) that runs may carry on standard input: error texts never show them.
void registerDuckSecret(const std::string& secret);
std::string redactSecrets(std::string text);

// SQL text helpers shared by lake SQL: a string literal with single quotes doubled, and a name
// with every character outside A-Z, a-z, 0-9 and "_" replaced by "_".
std::string sqlQuote(std::string_view s);
std::string sqlIdent(std::string_view s);

}  // namespace vexil::lake
