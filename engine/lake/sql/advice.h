// What in a distributed plan will be costly, and what the user can do about it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lake/sql/fromplan.h"
#include "lake/sql/plan.h"

namespace vexil::lake {

struct Advice {
  std::string Note;
  std::string Fix;  // may be empty
  friend bool operator==(const Advice&, const Advice&) = default;
};

// A string key declared this wide or narrower fits inline.
inline constexpr int inlineStringMax = 12;

// The declared width of a string type: (width, ok), ok only when one is given in parentheses.
std::pair<int64_t, bool> declaredLen(std::string_view type);
// The type of a column among the tables whose View is one of views (list order; the first
// schema column whose name equals the column's last name, ignoring case); empty when none.
std::string colType(const std::vector<TableInfo>& tables, const std::vector<std::string>& views,
                    std::string_view col);
// Grouping and count-distinct keys that are plain string columns without a narrow width.
std::vector<std::string> WideStringGroupKeys(const Plan* p, const std::vector<TableInfo>& tables);
std::vector<Advice> AdviseOnPlan(const Plan* p, const std::vector<TableInfo>& tables, int executors);
// "advice:" and one "  - note" line per advice, with "    -> fix" after it when there is a fix.
std::string formatAdvice(const std::vector<Advice>& advice);

}  // namespace vexil::lake
