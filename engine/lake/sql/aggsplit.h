// Splitting aggregates into partial columns and a merge expression.
//
// A distributed aggregate runs twice: every executor computes partial aggregates over its share of
// the rows, and one merge query combines the partial rows. findAggCalls finds the decomposable
// aggregate calls of a text; an aggCtx, one per query, registers each distinct call once and
// rewrites texts (select list, then HAVING, then ORDER BY) to read the partial columns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace vexil::lake {

// One decomposable aggregate call.
struct aggCall {
  std::string fn;      // lower case
  std::string arg;     // between the parentheses, trimmed
  std::string filter;  // "FILTER (...)" as written, or empty
  int64_t start = 0;   // offset of the name
  int64_t end = 0;     // just past the call and its FILTER suffix
  friend bool operator==(const aggCall&, const aggCall&) = default;
};

struct countdCol {
  std::string col;    // the argument of COUNT(DISTINCT ...)
  std::string alias;  // "d0", "d1", ...
  friend bool operator==(const countdCol&, const countdCol&) = default;
};

struct varKind {
  bool sample = false;
  bool root = false;
  bool ok = false;
};
varKind varianceKind(std::string_view fn);

// The aggregate context of one query.
struct aggCtx {
  std::vector<std::string> partial;           // partial select entries in registration order
  std::map<std::string, std::string> mergeOf;  // key -> merge expression
  int64_t n = 0;                              // distinct plain aggregates so far
  std::vector<countdCol> countd;
  bool plainAggSeen = false;

  // Records one call; the text that replaces it in the merge query.
  base::Result<std::string> registerCall(const std::string& fn, const std::string& arg, const std::string& filter);
  struct Rewritten {
    std::string text;
    bool hadAggregates = false;
  };
  // expr with each call replaced by the text that replaces it in the merge query or, when put is
  // given, by what put makes of that text.
  base::Result<Rewritten> rewrite(std::string_view expr,
                                  const std::function<std::string(std::string merged)>& put = nullptr);
};

// The decomposable calls of a text, at any depth, in text order; calls inside a call's argument
// are not reported on their own. A call without its closing parenthesis ends the scan.
std::vector<aggCall> findAggCalls(std::string_view text);

// The aggregate functions of the pinned DuckDB that do not split into partial and merge, in
// ascending order: every aggregate but count, sum, min, max, avg and the variance family.
const std::vector<std::string>& undecomposableAggregates();
// The macros of the pinned DuckDB that are aggregates (their definitions call one): none splits.
const std::vector<std::string>& aggregateMacros();
// The first call of such a function or macro in the text (upper case name), or empty. A call
// counts at the start of the text or after a byte that is no letter, digit, underscore or quote:
// "main.median(x)" and the method form "x.median()" are calls too.
std::string findUndecomposable(std::string_view text);
// The first aggregate of either kind called by a quoted name ("sum"(x)), as written inside the
// quotes, or empty: DuckDB calls it, the splitter does not see a call there.
std::string findQuotedAggregate(std::string_view text);
// Whether the text calls any aggregate function or macro, split or not (at any depth).
bool callsAnyAggregate(std::string_view text);

// A partial's failure, said as what does not split where the split itself is the cause: an
// average over an INTERVAL, whose partial sums the intervals, which DuckDB does not do. Other
// failures come back unchanged.
std::string explainPartialFailure(std::string_view partial, std::string_view message);

}  // namespace vexil::lake
