// Store pruning reports, the manifest's text report, and the coverage of a lake table by a store
// that mirrors it.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "lake/tables/catalog.h"
#include "lake/human.h"
#include "lake/stores/stores.h"

namespace vexil::lake {

namespace {

// Running totals for one column over the members that carry its stats. Since width sums each
// member's own max minus min, width / count is the mean member range, which PruneReport sets
// against the overall high - low.
struct Acc {
  double low = 0, high = 0, width = 0;
  int64_t count = 0;
  std::string kind;
};

// Packs the first eight bytes big-endian, padding short strings with zeros, so numeric order
// follows byte order: "a" sorts below "b", and "a" below "ab". Strings that agree in those eight
// bytes share a key, and the double's 53-bit precision can merge a few more.
double textKey(const std::string& s) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v = (v << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return static_cast<double>(v);
}

// Called once per member and column. The first call seeds low and high from real values, because
// the zero defaults would stretch a range such as 100..200 down to 0. It also fixes the kind, so a
// column found in both maps stays "numeric", which is folded first.
void fold(std::map<std::string, Acc>& accs, const std::string& col, double mn, double mx, const char* kind) {
  auto [it, fresh] = accs.try_emplace(col);
  Acc& a = it->second;
  if (fresh) {
    a.low = mn;
    a.high = mx;
    a.kind = kind;
  }
  if (mn < a.low) a.low = mn;
  if (mx > a.high) a.high = mx;
  a.width += mx - mn;
  a.count++;
}

}  // namespace

std::vector<ColumnPrune> PruneReport(const NumStats& num, const StrStats& str) {
  std::map<std::string, Acc> accs;
  // Entries are expected as a min, max pair; a vector of another length is skipped and does not
  // count towards Members.
  for (const auto& [member, cols] : num)
    for (const auto& [col, v] : cols)
      if (v.size() == 2) fold(accs, col, v[0], v[1], "numeric");
  for (const auto& [member, cols] : str)
    for (const auto& [col, v] : cols)
      if (v.size() == 2) fold(accs, col, textKey(v[0]), textKey(v[1]), "string");
  std::vector<ColumnPrune> out;
  for (const auto& [col, a] : accs) {
    ColumnPrune c;
    c.Column = col;
    c.Kind = a.kind;
    c.Members = a.count;
    double range = a.high - a.low;
    // Mean member range as a share of the whole. Members covering 0..10 and 10..20 give width 20,
    // count 2 and range 20, so 10 / 20 = 0.5. A column with a single value everywhere has range 0
    // and gets 1, as no member can be told from another.
    c.Spread = (range <= 0 || a.count == 0) ? 1 : std::min(1.0, a.width / static_cast<double>(a.count) / range);
    out.push_back(c);
  }
  // Narrowest spread first, with ties broken by name for a stable report. PruneReportText depends
  // on this order when it looks at the front row.
  std::sort(out.begin(), out.end(), [](const ColumnPrune& a, const ColumnPrune& b) {
    if (a.Spread != b.Spread) return a.Spread < b.Spread;
    return a.Column < b.Column;
  });
  return out;
}

// Expected members opened by a point query, at least one: spread 0.5 over 40 members gives 20, and
// 0.001 over 100 gives 1.
double ColumnPrune::Reads(int64_t total) const { return std::max(1.0, Spread * static_cast<double>(total)); }

// The floor of one member in Reads limits small tables: with 10 members the best result is 1,
// above 0.02 * 10, so the verdict is at most "useful".
std::string ColumnPrune::Verdict(int64_t total) const {
  double r = Reads(total), t = static_cast<double>(total);
  if (r <= 0.02 * t) return "excellent";
  if (r <= 0.25 * t) return "useful";
  if (r <= 0.75 * t) return "weak";
  return "none — ranges span the table";
}

std::string PruneReportText(std::string_view title, int64_t total, const std::vector<ColumnPrune>& rows) {
  std::string out = fmt::format("{} — {} member(s)\n", title, total);
  if (rows.empty()) {
    out += "  no column stats at all. Nothing can prune, and this is not the same\n";
    out += "  as nothing being prunable — a manifest composed on a node holding no\n";
    out += "  members carries no stats. Re-import where the data is.\n";
    return out;
  }
  out += fmt::format("  {:<22} {:>8}  {:>14}  {}\n", "column", "type", "point query", "");
  for (const auto& r : rows)
    out += fmt::format("  {:<22} {:>8}  {:>6.0f} of {:<4}  {}\n", r.Column, r.Kind, r.Reads(total), total,
                       r.Verdict(total));
  // The front row has the smallest spread, so if it exceeds three quarters of the members, the
  // other rows do too. This holds only for rows sorted as PruneReport returns them.
  if (rows.front().Reads(total) > 0.75 * static_cast<double>(total)) {
    out += "\n  Every column spans the table, so no filter can skip a member. That is a\n";
    out += "  property of the write order, not of the stats: clustering on the column\n";
    out += "  you filter by is what makes these ranges narrow.\n";
  }
  return out;
}

std::string StoreManifest::Report() const {
  int64_t bytes = 0;
  for (const auto& m : Members) bytes += m.Bytes;
  std::string out = fmt::format("{} — {} file(s), {}", Name, Members.size(), human(bytes));
  // Leaves out the row figures when the count is unknown or zero, which also avoids dividing by
  // it.
  if (Rows > 0)
    out += fmt::format(", {} rows ({:.1f} bytes/row)", Commas(Rows), static_cast<double>(bytes) / static_cast<double>(Rows));
  out += fmt::format("\n  root       {}\n", Root);
  if (!Members.empty())
    out += fmt::format("  file size  {} average\n", human(bytes / static_cast<int64_t>(Members.size())));
  out += "\n" + PruneReportText("  columns", static_cast<int64_t>(Members.size()), PruneReport(Stats, StrStats));
  return out;
}

// ---- Coverage ---------------------------------------------------------------------------------

namespace {

// A cached row count with the manifest hash or hashes it was counted for. A different key means
// the table changed and the count is redone.
struct CovEntry {
  std::string key;
  int64_t rows = 0;
};
std::mutex covMu;
// (repository root, table file name) -> entry: two libraries in one process never share counts.
std::map<std::pair<std::string, std::string>, CovEntry> covCache;

}  // namespace

void ResetCoverageCache() {
  std::lock_guard l(covMu);
  covCache.clear();
}

base::Json Coverage::ToJson() const {
  base::Json j = base::Json::object();
  j["table"] = Table;
  j["tableRows"] = TableRows;
  j["tableMembers"] = TableMembers;
  j["unheld"] = Unheld;
  j["datasetRows"] = DatasetRows;
  j["percent"] = Percent;
  if (Stripes) j["stripes"] = Stripes;
  return j;
}

std::optional<Coverage> MirrorCoverage(repo::Repo* r, const StoreManifest* m) {
  if (r == nullptr || m == nullptr || m->Name.empty()) return std::nullopt;
  std::string file = TableName(m->Name);
  // The catalog resolves the table and, for a union, its stripes (fetching missing manifests).
  auto tables = localTables(*r, true);
  if (!tables.ok()) return std::nullopt;
  const Table* t = nullptr;
  // These pointers refer into the tables result, which has to outlive them.
  std::map<std::string, const Table*> byName;
  for (const auto& x : *tables) {
    byName[x.Name] = &x;
    if (x.Name == file) t = &x;
  }
  if (t == nullptr) return std::nullopt;
  Coverage c;
  c.Table = m->Name;
  c.DatasetRows = m->Rows;
  std::string key;
  // A union's key joins the hashes of its stripes, so a change in one of them forces a recount.
  // Stripes absent from the catalog add nothing to the key.
  if (!t->Union.empty()) {
    c.Stripes = static_cast<int64_t>(t->Stripes.size());
    for (const auto& s : t->Stripes) {
      auto it = byName.find(s);
      if (it == byName.end()) continue;
      if (!key.empty()) key += ",";
      key += it->second->Hash;
    }
  } else {
    key = t->Hash;
  }
  std::vector<std::string> members;
  // A blob listed twice is counted once, in the place where it first appears.
  std::set<std::string> seen;
  for (const auto& h : t->Man.Members)
    if (seen.insert(h).second) members.push_back(h);
  c.TableMembers = static_cast<int64_t>(members.size());
  std::vector<std::string> held;
  for (const auto& h : members) {
    if (r->HasBlob(h)) held.push_back(h);
    else c.Unheld++;
  }
  auto ck = std::make_pair(r->Root(), file);
  std::optional<int64_t> rows;
  {
    std::lock_guard l(covMu);
    auto it = covCache.find(ck);
    if (it != covCache.end() && it->second.key == key) rows = it->second.rows;
  }
  if (!rows) {
    int64_t n = 0;
    std::vector<std::string> paths;
    for (const auto& h : held) {
      std::string p = r->BlobPathEnsured(h);
      if (!p.empty()) paths.push_back(p);
    }
    std::string bin = DuckdbBinary();
    if (!bin.empty() && !paths.empty())
      for (const auto& [f, v] : footerRows(bin, paths)) n += v;
    rows = n;
    // The lock is taken again just to store the count. Footers are read without it, so a slow
    // DuckDB run does not block other callers; two may count the same table at once, and the later
    // write stays.
    std::lock_guard l(covMu);
    covCache[ck] = {key, n};
  }
  c.TableRows = *rows;
  // With no table rows Percent keeps its default instead of dividing by zero. 50 store rows
  // against 200 table rows give 25.
  if (c.TableRows > 0) c.Percent = static_cast<double>(c.DatasetRows) / static_cast<double>(c.TableRows) * 100;
  return c;
}

}  // namespace vexil::lake
