/*
 * Works out what a scattered query will read and prints it as a report. CollectSizingFacts finds
 * the plan's scattered table, reads the footer of one locally held member through columnFootprint
 * and scales that sample to the whole table. What it cannot learn stays zero or empty, at times
 * with a note, and no error is returned. formatSizing and EstimatorCommand treat those zero and
 * empty fields as unknown when they build the text.
 */
#include "lake/sql/sizing.h"

#include <algorithm>
#include <cctype>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.h"
#include "lake/sql/advice.h"
#include "lake/duck.h"
#include "lake/human.h"
#include "lake/sql/settings.h"

namespace vexil::lake {

namespace {

// Takes a sum as an integer, a float or a string. Anything else, null included, counts as 0.
int64_t asInt(const nlohmann::ordered_json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number()) return settings::saturate(v.get<double>());
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    // Only leading digits count: "1200.0" gives 1200, while "-5" has none and gives 0, as does a
    // run too long for 64 bits.
    size_t d = 0;
    while (d < s.size() && isdigit(static_cast<unsigned char>(s[d]))) d++;
    return settings::parseInt(std::string_view(s).substr(0, d)).value_or(0);
  }
  return 0;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Drops double-quoted names as well as string literals. A doubled quote needs no case of its own:
// it closes the literal and at once reopens it.
std::string stripSQLLiterals(std::string_view s) {
  std::string out;
  char quote = 0;
  for (char c : s) {
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    out += c;
  }
  return out;
}

// Compares bare words with the known names, ignoring case, and returns the names as known spells
// them, sorted and without duplicates.
std::vector<std::string> columnsReferenced(std::string_view sql, const std::map<std::string, int64_t>& known) {
  static const RE2 word("([A-Za-z_][A-Za-z0-9_]*)");
  std::string text = stripSQLLiterals(sql);
  re2::StringPiece in(text);
  std::string w;
  std::set<std::string> taken;
  while (RE2::FindAndConsume(&in, word, &w)) {
    std::string lw = lower(w);
    for (const auto& [name, _] : known)
      if (lower(name) == lw) taken.insert(name);
  }
  return {taken.begin(), taken.end()};
}

// The column sizes must be readable or the call fails; a failed row count only leaves rows at 0.
base::Result<footprint> columnFootprint(repo::Repo& r, const std::string& hash) {
  std::string bin = DuckdbBinary();
  if (bin.empty()) return base::Error("no duckdb binary");
  std::string path = r.BlobPath(hash);
  auto out = runDuckTimed(bin, {},
                          "SELECT path_in_schema AS c, sum(total_compressed_size) AS b\n\t\t FROM parquet_metadata(" +
                              sqlQuote(path) + ") GROUP BY 1",
                          true, std::chrono::nanoseconds(0));
  if (!out.ok()) return out.status();
  auto j = base::ParseJson(lastJSONResult(*out));
  if (!j.ok() || !j->is_array()) return base::Error("unreadable footer");
  footprint f;
  for (const auto& row : *j) {
    if (!row.is_object() || !row.contains("b")) continue;
    // A row without a string name is kept under the empty name, so its bytes still count in the
    // total.
    std::string c = row.contains("c") && row["c"].is_string() ? row["c"].get<std::string>() : "";
    f.cols[c] += asInt(row["b"]);
  }
  auto rows = runDuckTimed(bin, {}, "SELECT sum(num_rows) AS n FROM parquet_file_metadata(" + sqlQuote(path) + ")",
                           true, std::chrono::nanoseconds(0));
  if (rows.ok()) {
    auto rj = base::ParseJson(lastJSONResult(*rows));
    if (rj.ok() && rj->is_array() && !rj->empty() && (*rj)[0].is_object() && (*rj)[0].contains("n"))
      f.rows = asInt((*rj)[0]["n"]);
  }
  return f;
}

SizingFacts CollectSizingFacts(repo::Repo& r, const std::vector<TableInfo>& tables, const Plan& p, int executors) {
  SizingFacts f;
  f.Mode = p.Mode;
  f.Executors = executors;
  f.scatterView = p.ScatterView;
  const TableInfo* t = nullptr;
  for (const auto& ti : tables)
    if (ti.View == p.ScatterView) t = &ti;
  // Without the scattered table only the mode, executor count and view name are filled in.
  if (t == nullptr) return f;
  f.Members = static_cast<int64_t>(t->Members.size());
  f.StoredBytes = t->Bytes;
  std::string sample;
  for (const auto& h : t->Members)
    if (r.HasBlobLocal(h)) {
      sample = h;
      break;
    }
  if (sample.empty()) {
    f.Notes.push_back(
        "no member of this table is held locally, so row count and per-column sizes could not be read; supply --rows "
        "and --read-fraction by hand");
    return f;
  }
  auto fp = columnFootprint(r, sample);
  if (!fp.ok()) {
    f.Notes.push_back("could not read a parquet footer: " + fp.status().message());
    return f;
  }
  f.Sampled = 1;
  // Takes the sample as typical of its table: 100 rows in it and 2 members give 200.
  f.Rows = fp->rows * f.Members;
  f.ColumnBytes = fp->cols;
  int64_t total = 0, read = 0;
  for (const auto& [_, b] : fp->cols) total += b;
  f.Columns = columnsReferenced(p.Partial, fp->cols);
  for (const auto& c : f.Columns) read += fp->cols[c];
  // With columns of 300 and 100 bytes and only the second referenced, the fraction is 100/400 =
  // 0.25, and 4096 stored bytes give 1024 read. A total of 0 would divide by zero, so both fields
  // stay 0.
  if (total > 0) {
    f.ReadFraction = static_cast<double>(read) / static_cast<double>(total);
    f.ReadBytes = settings::saturate(f.ReadFraction * static_cast<double>(f.StoredBytes));
  }
  std::vector<std::string> views = {p.ScatterView};
  views.insert(views.end(), p.BroadcastViews.begin(), p.BroadcastViews.end());
  auto keyOf = [&](const std::string& key) {
    f.GroupKey = key;
    f.GroupKeyType = colType(tables, views, key);
    auto [w, ok] = declaredLen(f.GroupKeyType);
    if (ok) f.GroupKeyChars = w;
  };
  if (!p.GroupKeys.empty()) keyOf(p.GroupKeys.front());
  // The first distinct column stands in when the plan has no group key.
  if (f.GroupKey.empty() && !p.DistinctCols.empty()) keyOf(p.DistinctCols.front());
  return f;
}

std::string SizingFacts::EstimatorCommand() const {
  static const RE2 varcharLen(R"re((?i)^\s*(?:varchar|char|string|text)\s*(?:\(\s*(\d+)\s*\))?\s*$)re");
  // No key is "none"; an unknown type, or a text type with or without a length, is "varchar";
  // every other type goes as "integer".
  std::string kind = GroupKey.empty() ? "none"
                     : (GroupKeyType.empty() || RE2::FullMatch(GroupKeyType, varcharLen)) ? "varchar"
                                                                                          : "integer";
  // A backslash before the line break lets a shell read the printed lines as one command.
  const std::string cont = " \\\n    ";
  std::string out = "experiments/sizing/estimate.py --recommend";
  if (Rows > 0) out += cont + fmt::format("--rows {}", Rows);
  if (ReadFraction > 0) out += fmt::format(" --read-fraction {:.3f}", ReadFraction);
  out += cont + "--group-key " + kind;
  if (GroupKeyChars > 0) out += fmt::format(" --key-chars {}", GroupKeyChars);
  // The footer facts hold no group count, so the command carries a nested query that the shell
  // runs to get it.
  if (!GroupKey.empty())
    out += cont + fmt::format("--groups $(brelmont sql --scatter \"SELECT count(DISTINCT {}) FROM {}\")", GroupKey,
                              scatterView);
  return out;
}

std::string formatSizing(const SizingFacts& f) {
  std::string out = "sizing inputs (measured from parquet footers, not estimated):\n";
  auto line = [&](const std::string& label, const std::string& value) {
    out += fmt::format("  {:<16}{}\n", label, value);
  };
  if (f.Rows > 0) line("rows", fmt::format("{} across {} member(s)", Commas(f.Rows), f.Members));
  if (f.StoredBytes > 0) line("stored", humanBytes(f.StoredBytes));
  if (f.ReadFraction > 0) {
    std::string cols;
    for (size_t i = 0; i < f.Columns.size(); i++) cols += (i ? ", " : "") + f.Columns[i];
    line("reads", fmt::format("{} of it ({:.1f}%), columns: {}", humanBytes(f.ReadBytes), f.ReadFraction * 100, cols));
  }
  if (!f.GroupKey.empty())
    line("group key", fmt::format("{} ({})", f.GroupKey, f.GroupKeyType.empty() ? "type unknown" : f.GroupKeyType));
  for (const auto& n : f.Notes) line("note", n);
  out += "\n  size a cluster for it:\n";
  std::string cmd = f.EstimatorCommand();
  // Each line of the command is indented by four, so continuation lines, which bring four of their
  // own, land at eight. After the last line, at moves past the end and stops the loop.
  size_t at = 0;
  while (at <= cmd.size()) {
    size_t e = cmd.find('\n', at);
    if (e == std::string::npos) e = cmd.size();
    out += "    " + cmd.substr(at, e - at) + "\n";
    at = e + 1;
  }
  return out;
}

}  // namespace vexil::lake
