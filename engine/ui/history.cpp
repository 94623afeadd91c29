// The pipeline history route: every stored pipeline with its management state and, for each of
// its targets, the current heads of that table or collection here, read as the target's runs. A
// collection that several writers branched shows more than one head and is flagged, and so is a
// collection target left free to run on any node, where such branches come from.
#include <algorithm>
#include <map>

#include "lake/tables/catalog.h"
#include "pipespec/store.h"
#include "ui/server.h"

namespace vexil::ui {

namespace {

struct headInfo {
  std::string hash, kind;
  int64_t members = 0, local = 0, at = 0;
};

struct tgtRef {
  std::string name, kind;
};

constexpr std::string_view kForkedWarning =
    "forked: this collection has more than one head — a distributed collection writer branched it; pin the "
    "pipeline and re-derive";
constexpr std::string_view kUnpinnedWarning =
    "collection target, not pinned — distributing it across nodes can fork it; pin the pipeline to one node";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// (base name, kind) of a library file name: ".collection" and ".table" name their kinds.
std::pair<std::string, std::string> splitKind(std::string_view name) {
  for (std::string_view kind : {"collection", "table"}) {
    const std::string suffix = "." + std::string(kind);
    if (endsWith(name, suffix)) return {std::string(name.substr(0, name.size() - suffix.size())), std::string(kind)};
  }
  return {std::string(name), ""};
}

// The current heads of every table and collection here, by base name. A forked one has several.
std::map<std::string, std::vector<headInfo>> gatherHeads(repo::Repo& r) {
  std::map<std::string, std::vector<headInfo>> out;
  auto tables = lake::localTables(r, true);
  if (!tables.ok()) return out;
  for (const auto& t : *tables) {
    if (!t.Alias.empty() || !t.Man.AliasFor.empty()) continue;
    auto [base, kind] = splitKind(t.Name);
    headInfo h;
    h.hash = t.Hash;
    h.kind = kind;
    h.members = static_cast<int64_t>(t.Man.Members.size());
    for (const auto& m : t.Man.Members)
      if (r.HasBlob(m)) h.local++;
    auto rec = r.FileRecord(t.Hash);
    h.at = rec.ok() ? rec->Ts : 0;
    out[base].push_back(std::move(h));
  }
  return out;
}

base::Json historyRow(const std::string& name, const pipespec::Spec& s, int64_t ts,
                      const std::map<std::string, std::vector<headInfo>>& heads) {
  std::vector<std::string> sources;
  std::vector<tgtRef> targets;
  for (const auto& n : s.Nodes) {
    const std::string coll = pipespec::trim(n.Attr("collection"));
    if (coll.empty()) continue;
    if (n.Type == "source") sources.push_back(coll);
    if (n.Type == "target") targets.push_back({coll, pipespec::trim(n.Attr("kind"))});
  }
  bool anyForked = false, anyCollection = false;
  base::Json tgts = base::Json::array();
  for (const auto& t : targets) {
    std::vector<headInfo> hs;
    if (auto it = heads.find(t.name); it != heads.end()) hs = it->second;
    std::stable_sort(hs.begin(), hs.end(), [](const headInfo& a, const headInfo& b) { return a.at > b.at; });
    std::string kind = t.kind.empty() ? "collection" : t.kind;
    base::Json list = base::Json::array();
    for (const auto& h : hs) {
      if (!h.kind.empty()) kind = h.kind;
      base::Json e = base::Json::object();
      e["hash"] = h.hash.substr(0, 10);
      e["members"] = h.members;
      e["local"] = h.local;
      e["at"] = h.at;
      list.push_back(std::move(e));
    }
    const bool forked = kind == "collection" && hs.size() > 1;
    anyForked = anyForked || forked;
    anyCollection = anyCollection || kind == "collection";
    base::Json e = base::Json::object();
    e["name"] = t.name;
    e["kind"] = kind;
    e["heads"] = std::move(list);
    e["forked"] = forked;
    tgts.push_back(std::move(e));
  }
  std::string warn;
  if (anyForked) {
    warn = kForkedWarning;
  } else if (anyCollection && s.Pin.empty()) {
    warn = kUnpinnedWarning;
  }
  base::Json row = base::Json::object();
  row["name"] = name;
  row["state"] = s.State;
  row["pin"] = s.Pin;
  row["realtime"] = s.Realtime;
  row["runAt"] = s.RunAt;
  row["ts"] = ts;
  row["sources"] = sources.empty() ? base::Json(nullptr) : base::Json(sources);
  row["targets"] = std::move(tgts);
  row["warn"] = warn;
  return row;
}

}  // namespace

bool Server::routeHistory(Request& r, Response& w, bool get) {
  if (!(get && r.Path == "/api/pipeline/history")) return false;
  handlePipelineHistory(r, w);
  return true;
}

void Server::handlePipelineHistory(Request& r, Response& w) {
  if (r.Method != "GET") return sendError(w, 405, "GET only");
  if (Repo == nullptr) return sendError(w, 500, "no library");
  auto all = pipespec::LoadAll(*Repo);
  if (!all.ok()) return sendError(w, 500, all.status().message());
  const auto heads = gatherHeads(*Repo);
  // Stored pipelines come keyed by name, so the rows are already in byte order of their names.
  base::Json rows = base::Json::array();
  for (const auto& [name, spec] : all->specs) {
    auto ts = all->stamps.find(name);
    rows.push_back(historyRow(name, spec, ts == all->stamps.end() ? 0 : ts->second, heads));
  }
  sendJSONOrdered(w, 200, rows);
}

}  // namespace vexil::ui
