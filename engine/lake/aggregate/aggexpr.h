// The aggregation pipeline compiler's state and its expression, stage and facet methods.
//
// A pipeline becomes one DuckDB query: every stage is one named subquery over the one before
// it, with the columns doc (the document as JSON), rn (its position) and the carried index
// columns. Expressions compile into one of four typed forms (JSON, number, text, truth). Every
// text from the pipeline reaches the SQL as a quoted literal or a quoted-segment JSON path; every
// number as a finite rendered literal. The compiler runs nothing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "lake/docs/filter.h"

namespace vexil::lake {

// The compiled SQL may not grow past this many bytes.
inline constexpr size_t kMaxPipelineSQL = 4u << 20;

// The boolean expression operators.
const std::set<std::string>& boolOps();

// The object's keys in ascending byte order.
std::vector<std::string> sortedKeys(const base::Json& obj);

// A number of the pipeline (64-bit float or integer); false for anything else.
bool pipelineNumber(const base::Json& v, double* out);
// A number argument read as an integer: the fraction dropped toward zero, saturating at the
// 64-bit range; 0 for anything that is not a number.
int64_t pipelineInt(const base::Json& v);

// Refuses a pipeline holding a NUL character in a text or key, or a number that is not finite.
base::Status checkPipelineValues(const base::Json& v);

// An SQL DOUBLE expression as JSON, with NaN and the infinities (which DuckDB would write bare)
// as SQL NULL; the operand is written once.
std::string finiteJSON(std::string_view dbl);

// One nested JSON object from (dotted name, SQL expression) pairs.
std::string nestedObject(const std::vector<std::pair<std::string, std::string>>& pairs);

class aggCompiler {
 public:
  // Document field -> carried column ("ix_..." DOUBLE or "ixt_..." VARCHAR).
  std::map<std::string, std::string> cols;

  // ---- Driver (aggregate.cpp) ----
  base::Result<std::string> compileStages(const std::vector<base::Json>& stages, const std::string& from,
                                          const std::string& prefix, std::vector<std::string>& ctes);
  base::Result<std::string> stage(const std::string& name, const base::Json& arg, const std::string& from);
  base::Result<std::string> facet(const base::Json& arg, const std::string& from, const std::string& self,
                                  std::vector<std::string>& ctes);
  std::pair<std::string, bool> colFor(const std::string& field) const;
  std::string colList() const;
  FilterCtx filterCtx() const;

  // ---- Stages (aggstages.cpp) ----
  base::Result<std::string> groupStage(const base::Json& spec, const std::string& from);
  base::Result<std::string> accumulator(const std::string& name, const base::Json& arg);
  base::Result<std::string> projectExpr(const base::Json& spec);
  base::Result<std::string> sortExprs(const base::Json& keys);

  // ---- Expressions (aggexpr.cpp) ----
  base::Result<std::string> exprJSON(const base::Json& e);
  base::Result<std::string> exprNum(const base::Json& e);
  base::Result<std::string> exprStr(const base::Json& e);
  base::Result<std::string> exprBool(const base::Json& e);
  base::Result<std::string> compareExpr(const std::string& op, const base::Json& a, const base::Json& b);
  base::Result<std::string> objectExpr(const base::Json& obj);
  base::Result<std::string> operatorJSON(const std::string& op, const base::Json& arg);

  // The SQL text of a stage or expression, refused once it passes kMaxPipelineSQL.
  base::Result<std::string> sized(std::string s) const;
  // Counts a finished subquery into the whole query's size.
  base::Status addCTE(std::vector<std::string>& ctes, std::string cte);

 private:
  std::string fieldJSON(const std::string& path) const;
  std::string fieldText(const std::string& path) const;
  std::string fieldNum(const std::string& path) const;
  // A lambda body with the variable bound to the next parameter name (x, x2, x3, ...).
  base::Result<std::string> lambda(const base::Json& body, const std::string& var, bool truth, std::string* param);
  // The SQL of a "$$..." text, or false when no lambda in scope binds it.
  bool variable(const std::string& text, std::string* sql) const;

  std::vector<std::pair<std::string, std::string>> scope_;  // (variable name, parameter), innermost last
  int depth_ = 0;                                           // nesting of the expression being compiled
  size_t total_ = 0;                                        // bytes of the subqueries so far
  friend struct depthGuard;
};

}  // namespace vexil::lake
