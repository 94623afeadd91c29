// The decision log: results of decisions whose definition asks for it ("all", or only the "abstained"
// ones) become documents of "decisions." + name + ".log". Deciding must not wait for a lake write,
// so rows wait in a process-wide buffer and are written in batches: one second after the first
// waiting row (one timer task for the whole process), at once when one decision has 256 rows
// waiting, when Flush is called (the node's stop), and when their library closes (each library's
// rows are written by its close, before its write path ends, and nothing touches it afterwards).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "decisions/spec.h"
#include "repo/repo.h"

namespace vexil::decisions {

inline constexpr size_t logBatch = 256;
inline constexpr std::chrono::milliseconds logEvery{1000};
// The longest decided text a row keeps in "state" (bytes, then "…").
inline constexpr size_t logStateMax = 2000;

// The log row of one result (now in Unix milliseconds; row empty when the text was not a stored
// row's).
base::Json logRow(const Result& res, std::string_view state, std::string_view row, int64_t now);

// Buffers the result's row when the definition's log option asks for it. Never fails.
void logDecision(repo::Repo& r, const Spec& spec, const Result& res, std::string_view state, std::string_view row);

// Writes every buffered row now, one insert per (library, decision); a failed insert is reported
// on standard error and its rows are dropped.
void Flush();

// Tests: the clock of the rows (Unix ms; nullptr: the system clock), the writer of one batch
// (nullptr: the lake's document put), and a manual timer that only FireLogTimerForTest fires.
using LogWriteFunc = std::function<base::Status(repo::Repo&, const std::string& collection,
                                                const std::vector<base::Json>& rows)>;
void SetLogClockForTest(std::function<int64_t()> now);
void SetLogWriterForTest(LogWriteFunc write);
void SetManualLogTimerForTest(bool manual);
// Whether the flush timer is armed.
bool LogTimerArmed();
// Runs the armed timer's flush now (manual timer); false when none is armed.
bool FireLogTimerForTest();
// Rows waiting in the buffer.
size_t LogPendingForTest();

}  // namespace vexil::decisions
