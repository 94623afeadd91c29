/*
 * Judges a distributed plan from its key texts, its mode and the column types in the tables'
 * schemas, without running any SQL. A key is first tested for being a bare column, then colType
 * looks its type up by name and declaredLen reads the width out of that type. A key that is no
 * bare column, or whose type is not found, gets no width advice. AdviseOnPlan collects the notes
 * in a fixed order and formatAdvice turns them into text.
 */
#include "lake/sql/advice.h"

#include <re2/re2.h>

#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "lake/sql/clauses.h"

namespace vexil::lake {
namespace {

// Matches the whole type text, so an array such as VARCHAR(20)[] is no string type here. The
// capture is empty when no width is written.
const RE2& varcharLenRe() {
  static const RE2 re(R"re((?i)^\s*(?:varchar|char|string|text)\s*(?:\(\s*(\d+)\s*\))?\s*$)re");
  return re;
}
// At most one qualifier is accepted: name and o."name" match, while a.b.c, lower(name) and a
// quoted name with a space do not.
const RE2& bareColRe() {
  static const RE2 re(R"re(^\s*"?[A-Za-z_][\w$]*"?(\s*\.\s*"?[A-Za-z_][\w$]*"?)?\s*$)re");
  return re;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) out += (i ? ", " : "") + v[i];
  return out;
}

// The scatter view comes first, which also fixes the order in which AdviseOnPlan names views
// without a schema.
std::vector<std::string> planViews(const Plan& p) {
  std::vector<std::string> v{p.ScatterView};
  v.insert(v.end(), p.BroadcastViews.begin(), p.BroadcastViews.end());
  return v;
}

bool isStringType(const std::string& t) { return RE2::FullMatch(t, varcharLenRe()); }

}  // namespace

// VARCHAR(20) gives {20, true}; plain VARCHAR and INTEGER both give {0, false}, so a caller that
// must tell them apart checks isStringType first.
std::pair<int64_t, bool> declaredLen(std::string_view type) {
  std::string w;
  if (!RE2::FullMatch(type, varcharLenRe(), &w) || w.empty()) return {0, false};
  // Eighteen digits fit in int64_t whatever they are; a longer number is treated as no declared
  // width instead of being clamped by strtoll.
  if (w.size() > 18) return {0, false};
  return {std::strtoll(w.c_str(), nullptr, 10), true};
}

std::string colType(const std::vector<TableInfo>& tables, const std::vector<std::string>& views,
                    std::string_view col) {
  std::string_view c = col;
  // The qualifier is dropped, not used to choose the table: o . "Name" is looked up as Name. The
  // second trim and the quote loops handle spaces and quotes left around the last part.
  if (size_t dot = c.rfind('.'); dot != std::string_view::npos) c = c.substr(dot + 1);
  c = trimSpace(c);
  while (!c.empty() && c.front() == '"') c.remove_prefix(1);
  while (!c.empty() && c.back() == '"') c.remove_suffix(1);
  c = trimSpace(c);
  for (const auto& t : tables) {
    bool listed = false;
    for (const auto& v : views) listed = listed || v == t.View;
    // Tables outside the plan's views are skipped, so a column of the same name elsewhere in the
    // list cannot supply the type.
    if (!listed) continue;
    for (const auto& s : t.Schema)
      if (equalFold(s.Name, c)) return s.Type;
  }
  return "";
}

// A null plan gives an empty list. A column that is both a grouping and a count-distinct key is
// listed twice, since the two lists are simply joined.
std::vector<std::string> WideStringGroupKeys(const Plan* p, const std::vector<TableInfo>& tables) {
  std::vector<std::string> out;
  if (!p) return out;
  std::vector<std::string> cand = p->GroupKeys;
  cand.insert(cand.end(), p->DistinctCols.begin(), p->DistinctCols.end());
  std::vector<std::string> views = planViews(*p);
  for (const auto& k : cand) {
    if (!RE2::FullMatch(k, bareColRe())) continue;
    std::string t = colType(tables, views, k);
    if (t.empty() || !isStringType(t)) continue;
    auto [w, ok] = declaredLen(t);
    // With the limit at 12, VARCHAR(12) is left out, while VARCHAR(13) and a VARCHAR without a
    // width are reported.
    if (!ok || w > inlineStringMax) out.push_back(k);
  }
  return out;
}

std::vector<Advice> AdviseOnPlan(const Plan* p, const std::vector<TableInfo>& tables, int executors) {
  std::vector<Advice> out;
  if (!p) return out;
  std::vector<std::string> views = planViews(*p);
  std::vector<std::string> bare;
  for (const auto& v : views)
    for (const auto& t : tables)
      if (t.View == v && t.Schema.empty()) {
        // A view can occur more than once among the plan's views; it is named once in the note.
        bool dup = false;
        for (const auto& b : bare) dup = dup || b == v;
        if (!dup) bare.push_back(v);
        break;
      }
  // A missing schema matters only when there are keys to judge. Without this note the silence of
  // the width checks below could be taken for approval, because an unknown type is skipped there.
  if (!bare.empty() && (!p->GroupKeys.empty() || !p->DistinctCols.empty()))
    out.push_back({fmt::format("{} carries no schema in its manifest, so key types cannot be judged here. That "
                               "happens when a table is composed on a node holding none of its members — schema is "
                               "read from local members only",
                               join(bare)),
                   "compose the table where at least one member is held, or re-commit it from such a node"});
  if (!p->DistinctCols.empty())
    out.push_back({fmt::format("COUNT(DISTINCT {}) ships every distinct value to the single merge node; each of the "
                               "{} executors sends its own set",
                               join(p->DistinctCols), executors < 2 ? 1 : executors),
                   "adding nodes makes this shape worse, not better. Count distinct within a partition you already "
                   "group by so the work stays in the partial, or accept the merge cost"});
  // Applies the same tests as WideStringGroupKeys, but to grouping keys only; count-distinct
  // columns already have their own note above.
  for (const auto& k : p->GroupKeys) {
    if (!RE2::FullMatch(k, bareColRe())) continue;
    std::string t = colType(tables, views, k);
    if (t.empty() || !isStringType(t)) continue;
    auto [w, ok] = declaredLen(t);
    if (ok && w <= inlineStringMax) continue;
    if (ok)
      out.push_back(
          {fmt::format("grouping on {} ({}): over {} characters, so each key is a heap pointer rather than an inline "
                       "string",
                       k, t, inlineStringMax),
           fmt::format("GROUP BY hash({}), or a substring of {} characters or fewer that is still unique, costs what "
                       "an integer key costs — a partial-stage saving that grows with rows per node",
                       k, inlineStringMax)});
    else
      out.push_back({fmt::format("grouping on {} ({}, no declared width): if values exceed {} characters each key is "
                                 "a heap pointer",
                                 k, t, inlineStringMax),
                     fmt::format("GROUP BY hash({}) prices it as an integer whatever the width", k)});
  }
  if ((p->Mode == "projection" || p->Mode == "passthrough") && !p->Limited)
    out.push_back({"this returns rows rather than aggregates, and carries no LIMIT, so every matching row crosses the "
                   "network to one node",
                   "add a LIMIT, or aggregate — the merge is a single node however large the cluster is"});
  // With one executor there is no second node to copy to, so nothing is said. The empty Fix makes
  // formatAdvice leave out the arrow line.
  if (!p->BroadcastViews.empty() && executors > 1)
    out.push_back({fmt::format("{} is broadcast: a copy goes to each of the {} executors", join(p->BroadcastViews),
                               executors),
                   ""});
  return out;
}

std::string formatAdvice(const std::vector<Advice>& advice) {
  if (advice.empty()) return "";
  std::string out = "advice:\n";
  for (const auto& a : advice) {
    out += "  - " + a.Note + "\n";
    if (!a.Fix.empty()) out += "    -> " + a.Fix + "\n";
  }
  return out;
}

}  // namespace vexil::lake
