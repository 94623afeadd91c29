/*
 * Answers row-count questions about Parquet files by having DuckDB read their metadata, and folds
 * the per-name records of a query's parts. The two counting functions build one SQL statement each
 * and share a helper that takes a single number out of DuckDB's JSON reply. A failed run or
 * unusable reply yields 0, so callers cannot tell it from a true count of 0.
 */
#include "lake/footers.h"

#include <cctype>
#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "lake/duck.h"
#include "lake/settings.h"

namespace vexil::lake {

namespace {

// Quoting each path keeps a quote inside a file name from ending the SQL string early.
std::string fileList(const std::vector<std::string>& files) {
  std::string out;
  for (size_t i = 0; i < files.size(); i++) {
    if (i) out += ",";
    out += sqlQuote(files[i]);
  }
  return out;
}

// The first row's "n": a number truncated, or the leading decimal integer of a text.
int64_t firstN(const std::string& bin, const std::string& query) {
  auto out = runDuckTimed(bin, {}, query, true, std::chrono::nanoseconds(0));
  if (!out.ok()) return 0;
  auto j = base::ParseJson(lastJSONResult(*out));
  if (!j.ok() || !j->is_array() || j->empty() || !(*j)[0].is_object()) return 0;
  auto it = (*j)[0].find("n");
  if (it == (*j)[0].end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return settings::saturate(it->get<double>());
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    // Marks where the digits start, after an optional sign: "-12.5" gives -12, while a lone "-"
    // has no digits and gives 0.
    size_t d = i;
    while (d < s.size() && isdigit(static_cast<unsigned char>(s[d]))) d++;
    if (d == i) return 0;
    auto n = settings::parseInt(std::string_view(s).substr(0, d));
    return n.value_or(0);
  }
  return 0;
}

}  // namespace

int64_t mergeRows(const std::vector<std::string>& files) {
  std::string bin = DuckdbBinary();
  if (bin.empty() || files.empty()) return 0;
  return firstN(bin, fmt::format("SELECT sum(num_rows) AS n FROM parquet_file_metadata([{}])", fileList(files)));
}

// Rows are summed per file before the comparison, so files of 1000 and 999 rows with a cap of 1000
// count 1.
int64_t partialsAtCap(const std::vector<std::string>& files, int64_t cap) {
  if (cap <= 0 || files.empty()) return 0;
  std::string bin = DuckdbBinary();
  if (bin.empty()) return 0;
  return firstN(bin, fmt::format("SELECT count(*) AS n FROM (SELECT file_name, sum(num_rows) r FROM "
                                 "parquet_file_metadata([{}]) GROUP BY file_name) WHERE r >= {}",
                                 fileList(files), cap));
}

int64_t groupsCap() {
  auto n = settings::intTrimmed("VEXIL_NUM_GROUPS_LIMIT");
  if (!n || *n <= 0) return 0;
  return *n;
}

std::vector<repo::QueryPart> mergeParts(const std::vector<repo::QueryPart>& records) {
  std::vector<repo::QueryPart> out;
  std::map<std::string, size_t> at;
  for (const auto& r : records) {
    // out.size() is the index the record gets if its name is new; for a known name emplace changes
    // nothing and returns the earlier index.
    auto [it, fresh] = at.emplace(r.Name, out.size());
    if (fresh) {
      out.push_back(r);
      continue;
    }
    repo::QueryPart& m = out[it->second];
    m.Members += r.Members;
    m.Secs += r.Secs;
    m.InRows += r.InRows;
    // The first non-empty text wins, so a later error never replaces an earlier one.
    if (m.Err.empty()) m.Err = r.Err;
    if (m.Basis.empty()) m.Basis = r.Basis;
  }
  return out;
}

}  // namespace vexil::lake
