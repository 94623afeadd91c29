// decide() in SQL: calls of decide('<name>'[, <vector>]) in a SQL text become DuckDB expressions
// of the decision's current head, so the decision runs on every row inside the query.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
#include "decide/decide.h"
#include "decisions/decide.h"
#include "decisions/spec.h"
#include "repo/repo.h"

namespace vexil::decisions {

// The lake's expansion hook: every decide() call replaced; text without one comes back unchanged.
base::Result<std::string> ExpandSQL(repo::Repo& r, const std::string& q);
// The next call from position from: (start of the word, position after "("). Quoted text and
// comments are skipped.
std::optional<std::pair<size_t, size_t>> nextCall(std::string_view q, size_t from);
struct CallArgs {
  std::vector<std::string> args;
  size_t end = 0;  // just after the closing parenthesis
};
base::Result<CallArgs> callArgs(std::string_view q, size_t i);
base::Result<std::string> decideExpr(repo::Repo& r, const std::vector<std::string>& args);
base::Result<std::string> headSQL(const decide::Head& h, const Spec& s, const std::string& v);
// A number in SQL: the shortest digits that read back to the same double, always with an exponent
// (so DuckDB reads a DOUBLE, not a DECIMAL that rounds differently).
std::string sqlNumber(double d);

// How decide() finds a decision's embedder (EmbedderFor unless replaced).
using SQLEmbedderFunc = std::function<Embedder(const Spec&)>;
void SetSQLEmbedder(SQLEmbedderFunc f);

inline constexpr size_t kExprCacheSize = 64;
void ResetExprCacheForTest();

}  // namespace vexil::decisions
