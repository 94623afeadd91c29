// The pipeline and model routes: the model bundles for the designer's picker, the stored
// pipelines with their lanes, the pause/start/run/pin/priority/mode controls of a pipeline or one
// lane, and the placement view (this host, the serving daemon, the known peers' reports).
#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "hostres/report.h"
#include "pipespec/lanes.h"
#include "pipespec/store.h"
#include "pipespec/validate.h"
#include "pyhost/bundle.h"
#include "ui/server.h"

namespace vexil::ui {

namespace {

// Turns one pipeline's gossip into JSON for reportJson. Status and last pass go out whatever they
// hold; the figures after them are left out at zero and the collections when empty, so a reader
// must take a missing "lag" or "backlog" key as zero, not as an error.
base::Json gossipJson(const hostres::PipeGossip& g) {
  base::Json o = base::Json::object();
  o["status"] = g.Status;
  o["lastPass"] = g.LastPass;
  if (g.InRate != 0) o["inRate"] = g.InRate;
  if (g.OutRate != 0) o["outRate"] = g.OutRate;
  if (g.LagMs != 0) o["lagMs"] = g.LagMs;
  if (g.Backlog != 0) o["backlog"] = g.Backlog;
  if (g.Rows != 0) o["rows"] = g.Rows;
  if (g.CPUCores != 0) o["cpuCores"] = g.CPUCores;
  if (g.CPUMsPerDoc != 0) o["cpuMsPerDoc"] = g.CPUMsPerDoc;
  if (!g.Hist.empty()) {
    base::Json h = base::Json::array();
    for (const auto& p : g.Hist) h.push_back({{"at", p.At}, {"cores", p.Cores}, {"msPerDoc", p.MsPerDoc}});
    o["cpuHist"] = h;
  }
  // Steps become an object keyed by step name, while the CPU history above stays an array because
  // its order matters to a reader.
  if (!g.Steps.empty()) {
    base::Json st = base::Json::object();
    for (const auto& [k, v] : g.Steps) st[k] = {{"docs", v.Docs}, {"usPerDoc", v.UsPerDoc}};
    o["steps"] = st;
  }
  return o;
}

// Shared by servePlacement for this host and for its peers, so both come out in one shape. The
// first five figures are present even at zero; clock speed, machine, holds, pipes and caps appear
// only when the report carries them.
base::Json reportJson(const hostres::Report& r) {
  base::Json o = base::Json::object();
  o["cores"] = r.Cores;
  o["load1"] = r.Load1;
  o["memFree"] = r.MemFree;
  o["diskFree"] = r.DiskFree;
  o["slots"] = r.Slots;
  if (r.MHz != 0) o["mhz"] = r.MHz;
  if (!r.Machine.empty()) o["machine"] = r.Machine;
  if (!r.Holds.empty()) o["holds"] = r.Holds;
  if (!r.Pipes.empty()) {
    base::Json p = base::Json::object();
    for (const auto& [k, v] : r.Pipes) p[k] = gossipJson(v);
    o["pipes"] = p;
  }
  if (!r.Caps.empty()) o["caps"] = r.Caps;
  return o;
}

// Trimming lets " etl " find the pipeline "etl". A value that is not text reads as empty:
// {"value":42} on a pin yields "", which clears the pin.
std::string textField(const base::Json& body, const char* key) { return pipespec::trim(base::JsonText(body, key)); }

}  // namespace

// Returns false without touching the response when the request is not its own, and true once it
// has answered.
bool Server::routeModels(Request& r, Response& w, bool get) {
  if (!(get && r.Path == "/api/models")) return false;
  base::Json rows = base::Json::array();
  // With no library, or when the listing fails, the answer is still a 200 with an empty "models"
  // array, and the two settings below are still reported.
  if (Repo != nullptr) {
    auto files = Repo->ListFiles(false);
    if (files.ok()) {
      std::vector<repo::FileRec> list = *files;
      std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
      for (const auto& f : list) {
        // The length test must come first: for a name such as "a.txt" size() - 6 would wrap around
        // and compare would throw for a start past the end.
        if (f.Name.size() < 6 || f.Name.compare(f.Name.size() - 6, 6, ".model") != 0) continue;
        base::Json row = base::Json::object();
        row["name"] = f.Name.substr(0, f.Name.size() - 6);
        row["hash"] = f.Hash;
        row["length"] = f.Length;
        row["ts"] = f.Ts;
        // The bundle is opened only when its blob is on this host. A file known by record alone
        // gets local=false and neither "meta" nor "error"; a local blob gets exactly one of the
        // two.
        const bool local = Repo->HasBlob(f.Hash);
        row["local"] = local;
        if (local) {
          auto meta = pyhost::ReadBundleMeta(Repo->BlobPathEnsured(f.Hash));
          if (meta.ok()) row["meta"] = pyhost::BundleMetaJson(*meta);
          else row["error"] = std::string(meta.status().message());
        }
        rows.push_back(std::move(row));
      }
    }
  }
  base::Json out = base::Json::object();
  out["models"] = rows;
  const char* env = std::getenv("VEXIL_PIPELINE_MODELS");
  // Only the exact text "1" turns this on; "true" and "01" do not. The null test comes first
  // because a string_view cannot be built from a null pointer.
  out["allowed"] = env != nullptr && std::string_view(env) == "1";
  out["advertised"] = pyhost::AdvertisedModules();
  sendJSON(w, 200, out);
  return true;
}

// Matches method and path together, so a GET on the control path falls through to false like an
// unknown path.
bool Server::routePipelines(Request& r, Response& w, bool get, bool post) {
  if (get && r.Path == "/api/pipelines") {
    servePipelines(w);
    return true;
  }
  if (post && r.Path == "/api/pipeline/control") {
    serveControl(r, w);
    return true;
  }
  if (get && r.Path == "/api/pipeline/placement") {
    servePlacement(w);
    return true;
  }
  return false;
}

// Lists the stored pipelines from one LoadAll. A failure there fails the request, but a definition
// with a fault of its own keeps its row and carries the fault in "errors" or "shardsError".
void Server::servePipelines(Response& w) {
  if (Repo == nullptr) return sendError(w, 500, "no library");
  auto all = pipespec::LoadAll(*Repo);
  if (!all.ok()) return sendError(w, 500, all.status().message());
  base::Json rows = base::Json::array();
  for (const auto& [name, s] : all->specs) {
    base::Json row = base::Json::object();
    row["name"] = name;
    row["ts"] = all->stamps[name];
    row["state"] = s.State;
    row["stateBy"] = s.StateBy;
    row["stateAt"] = s.StateAt;
    row["runAt"] = s.RunAt;
    row["pin"] = s.Pin;
    row["realtime"] = s.Realtime;
    // Budget is optional, so a pipeline without one, or with one that sets only a window, shows
    // "normal". The default exists in the answer alone and is not written back.
    row["priority"] = s.Budget && !s.Budget->Priority.empty() ? s.Budget->Priority : "normal";
    row["window"] = s.Budget ? s.Budget->Window : "";
    // What keeps a stored definition from running (it expands into no lanes and no control can be
    // saved on it until it is mended), so the page never lists it as waiting to run.
    if (const pipespec::Result v = pipespec::Validate(s); !v.Errors.empty()) row["errors"] = v.Errors;
    base::Json full = pipespec::SpecJson(s);
    row["nodes"] = full["nodes"];
    row["links"] = full["links"];
    // A bad shard setting, such as 300 where 1..256 is allowed, ends the lane part of the row
    // here: the page gets the message and no "shards" or "lanes".
    auto sh = pipespec::SourceShards(s);
    if (!sh.ok()) {
      row["shardsError"] = std::string(sh.status().message());
    } else {
      const std::string group = pipespec::SourceGroup(s);
      // A source with one shard and no group has no lanes worth showing, so the whole block is
      // skipped, the automatic bounds included.
      if (sh->count > 1 || !group.empty()) {
        row["shards"] = sh->count;
        if (!group.empty()) row["group"] = group;
        // Expanding a map of just this pipeline keeps the lanes of the others out. When the
        // expansion yields nothing for the name, "lanes" is an empty array rather than missing.
        auto ex = pipespec::ExpandLanes(Repo, {{name, s}}, {{name, all->stamps[name]}});
        auto it = ex.lanes.find(name);
        row["lanes"] = it == ex.lanes.end() ? base::Json::array() : base::Json(it->second);
        // "lanes" above names what the definition expands into; "lanePlan" holds only the lanes
        // with stored settings of their own, so it can be shorter.
        if (!s.Lanes.empty()) row["lanePlan"] = pipespec::LanesJson(s.Lanes);
        auto b = pipespec::ShardBounds(s);
        if (b.automatic) {
          row["shardsMin"] = b.min;
          row["shardsMax"] = b.max;
          row["auto"] = true;
          if (!s.LaneShards.empty()) row["laneShards"] = full["laneShards"];
          if (!s.LaneNotes.empty()) row["laneNotes"] = full["laneNotes"];
        }
      }
    }
    rows.push_back(std::move(row));
  }
  sendJSON(w, 200, rows);
}

// Loads the definition, changes the copy in memory and saves it whole. The early returns for a bad
// action or value come before Save, so a refused request leaves the stored definition as it was. A
// lane in the body takes the first branch, which answers by itself.
void Server::serveControl(Request& r, Response& w) {
  base::Json body = readObject(r);
  const std::string name = textField(body, "name"), action = textField(body, "action"), value = textField(body, "value"),
                    lane = textField(body, "lane");
  if (Repo == nullptr) return sendError(w, 500, "no library");
  const int64_t now = Repo->NowMillis();
  const std::string by = Repo->Config().NodeName;
  auto loaded = pipespec::LoadTS(*Repo, name);
  if (!loaded.ok()) return sendError(w, 500, loaded.status().message());
  // An unreadable or empty body ends here too, since its name reads as "" and finds no pipeline.
  if (!loaded->spec) return sendError(w, 404, "no pipeline named " + name);
  pipespec::Spec& s = *loaded->spec;
  base::Json out = base::Json::object();
  if (!lane.empty()) {
    // A lane carries its pipeline in its name: "w#ev#0/2" belongs to "w" and is refused for "etl".
    if (pipespec::WorkloadOf(lane) != name) return sendError(w, 400, lane + " is not a lane of " + name);
    if (action != "pause" && action != "start" && action != "pin" && action != "pin-strict") {
      return sendError(w, 400, "a lane takes pause, start, pin or pin-strict");
    }
    // Starting from the stored plan keeps the settings this action does not touch, so pausing a
    // pinned lane leaves its pin in place.
    pipespec::LanePlan p;
    if (auto it = s.Lanes.find(lane); it != s.Lanes.end()) p = it->second;
    if (action == "pause" || action == "start") {
      p.State = action == "pause" ? "paused" : "running";
      p.StateBy = by;
      p.StateAt = now;
    } else if (action == "pin") {
      p.Pin = value;
      // Strictness goes with the pin it qualifies, which also lets a plan that held nothing else
      // become empty and be erased below.
      if (value.empty()) p.PinStrict.reset();
    } else {
      // Other values store an explicit false, not an unset field, so "yes" on a lane without a
      // plan still creates an entry.
      p.PinStrict = value == "true" || value == "1";
    }
    // An empty plan is removed instead of stored, so the map holds only lanes with a setting.
    if (p.Empty()) s.Lanes.erase(lane);
    else s.Lanes[lane] = p;
    auto saved = pipespec::Save(*Repo, s);
    if (!saved.err.ok()) return sendError(w, 400, saved.err.message());
    out["ok"] = true;
    out["name"] = name;
    out["lane"] = lane;
    out["action"] = action;
    out["lanes"] = s.Lanes.empty() ? base::Json(nullptr) : pipespec::LanesJson(s.Lanes);
    return sendJSON(w, 200, out);
  }
  if (action == "pause" || action == "start") {
    s.State = action == "pause" ? "paused" : "running";
    s.StateBy = by;
    s.StateAt = now;
  } else if (action == "run-now") {
    // Only the request time is stamped. State is left alone, so this does not start a paused
    // pipeline.
    s.RunAt = now;
  } else if (action == "priority") {
    if (value != "low" && value != "normal" && value != "high") return sendError(w, 400, "priority must be low, normal or high");
    // A budget is made only when missing; an existing one keeps its window.
    if (!s.Budget) s.Budget = pipespec::Budget{};
    s.Budget->Priority = value;
  } else if (action == "mode") {
    if (value != "stream" && value != "batch") return sendError(w, 400, "mode must be stream or batch");
    s.Realtime = value == "stream";
  } else if (action == "pin") {
    s.Pin = value;
  } else {
    return sendError(w, 400, "action must be pause, start, run-now, priority, mode or pin");
  }
  // Save validates as well as writes, so a definition stored with a structural fault refuses even
  // a plain "start". The first validation error is appended to tell the user what to mend.
  auto saved = pipespec::Save(*Repo, s);
  if (!saved.err.ok()) {
    std::string msg(saved.err.message());
    if (!saved.result.Errors.empty()) msg += ": " + saved.result.Errors[0];
    return sendError(w, 400, msg);
  }
  out["ok"] = true;
  out["name"] = name;
  out["action"] = action;
  out["state"] = s.State;
  out["pin"] = s.Pin;
  out["realtime"] = s.Realtime;
  sendJSON(w, 200, out);
}

// Answers even without a library: the node's id and name are then empty and "peers" is null, while
// the host sample is still taken.
void Server::servePlacement(Response& w) {
  const std::string dir = libraryDir();
  base::Json self = base::Json::object();
  self["node_id"] = Repo ? Repo->Config().NodeID : "";
  self["name"] = Repo ? Repo->Config().NodeName : "";
  self["res"] = reportJson(hostres::Sample(dir));
  // The daemon's state file beside the library, read there whatever the process's directory.
  if (auto [state, fresh] = hostres::ReadServeState(dir, *Clock); fresh) {
    // ReadServeState only decides whether the daemon counts as live; the file is then read again
    // and passed on whole. If it cannot be read or is not a JSON object, "daemon" is simply left
    // out.
    if (auto raw = base::ReadFile(dir + "/serve-state.json"); raw.ok()) {
      if (auto j = base::ParseJson(*raw); j.ok() && j->is_object()) self["daemon"] = *j;
    }
  }
  // Stays null when no peers are known or the lookup fails, so an array here has at least one row.
  base::Json peers = nullptr;
  if (Repo != nullptr) {
    if (auto known = Repo->KnownPeers(0); known.ok() && !known->empty()) {
      peers = base::Json::array();
      for (const auto& p : *known) {
        base::Json row = base::Json::object();
        row["node_id"] = p.NodeID;
        row["name"] = p.Name;
        row["last_seen"] = p.LastSeen;
        row["version"] = p.Version;
        // A report that does not parse costs the peer its "res" only; the peer is still listed.
        if (auto [rep, ok] = hostres::Parse(p.Res); ok) row["res"] = reportJson(rep);
        peers.push_back(std::move(row));
      }
    }
  }
  base::Json out = base::Json::object();
  out["self"] = self;
  out["peers"] = peers;
  // Taken from the same clock that judged the daemon's freshness.
  out["now"] = Clock->UnixMillis();
  sendJSON(w, 200, out);
}

}  // namespace vexil::ui
