// The console's notebook routes: list, read, save and delete the notebooks of the library's
// "_vexil_notebooks" collection, and run their host Python cells in the notebook's kernel or
// one-shot, with the kernel controls beside them.
#include <algorithm>

#include "lake/duck.h"
#include "lake/docs/find.h"
#include "lake/docs/docops.h"
#include "lake/docs/put.h"
#include "lake/tables/replicate.h"
#include "pyhost/programs.h"
#include "ui/data.h"
#include "ui/kernels.h"
#include "ui/server.h"

namespace vexil::ui {

namespace {

using base::Json;

constexpr const char* kNotebooks = "_vexil_notebooks";
constexpr const char* kDisabled =
    "Python execution is disabled. Restart the node with VEXIL_ALLOW_PYTHON=1 to run notebook Python cells.";

// The save and delete routes keep empty ids out, but the read route passes a missing id on as "",
// which simply finds nothing.
Json filterID(const std::string& id) {
  Json f = Json::object();
  f["_id"] = id;
  return f;
}

// Finds notebooks; when the collection's members are elsewhere, fetches them (following the
// collection first when follow is set) and finds once more.
base::Result<std::vector<std::string>> findNotebooks(repo::Repo& r, const Json& filter, int64_t limit, bool follow) {
  auto docs = lake::DocFind(r, kNotebooks, filter, limit);
  // Only a not-local failure is worth a fetch; success and every other error go straight back to
  // the caller.
  if (docs.ok() || !notLocal(docs.status())) return docs;
  // Both statuses are dropped on purpose: if members are still missing, the second find fails and
  // its error is the one the caller sends.
  if (follow) (void)lake::SetFollow(r, kNotebooks, true);
  (void)lake::FetchMissingMembers(r, kNotebooks);
  return lake::DocFind(r, kNotebooks, filter, limit);
}

// A missing, empty or non-string name reads "untitled". It serves save bodies as well as stored
// documents, so a saved notebook gets a non-empty name.
std::string nameOf(const Json& d) {
  auto it = d.find("name");
  return it != d.end() && it->is_string() && !it->get<std::string>().empty() ? it->get<std::string>() : "untitled";
}

}  // namespace

// Returns true once an answer has been sent. False leaves the request to the caller, both for
// foreign paths and for a known path with the wrong method, such as DELETE on /api/notebook.
bool Server::routeNotebooks(Request& r, Response& w, bool get, bool post) {
  const std::string& p = r.Path;
  // The prefix test also lets unknown kernel paths through; they match nothing below and end at
  // the final return false. Leaving here early keeps unrelated requests from creating the kernel
  // table.
  if (p != "/api/notebooks" && p != "/api/notebook" && p != "/api/notebook/delete" && p != "/api/run/python" &&
      p.rfind("/api/kernel", 0) != 0)
    return false;
  if (get && p == "/api/notebooks") {
    serveNotebooks(w);
    return true;
  }
  if (get && p == "/api/notebook") {
    serveNotebook(r, w);
    return true;
  }
  if (post && p == "/api/notebook") {
    saveNotebook(r, w);
    return true;
  }
  if (post && p == "/api/notebook/delete") {
    const Json body = readObject(r);
    const std::string id = base::JsonText(body, "id");
    // A non-string id such as 5 reads as empty too. This is the one 400 here; the failures after
    // it answer 200 with an error field.
    if (id.empty()) {
      sendError(w, 400, "id required");
      return true;
    }
    if (Repo == nullptr) {
      sendError(w, 200, "no repository");
      return true;
    }
    auto n = lake::DocDelete(*Repo, kNotebooks, filterID(id));
    if (!n.ok()) {
      sendError(w, 200, errorText(n.status()));
      return true;
    }
    Json o = Json::object();
    o["ok"] = true;
    // An id that matches nothing is no error: the answer is ok with deleted 0.
    o["deleted"] = *n;
    sendJSON(w, 200, o);
    return true;
  }
  if (post && (p == "/api/run/python" || p == "/api/kernel/run")) {
    runPythonCell(r, w);
    return true;
  }
  KernelTable& kt = kernels();
  if (get && p == "/api/kernel/output") {
    // A missing or malformed number counts as 0.
    auto num = [&](const char* name) {
      const std::string v = r.Query(name);
      // Eighteen digits always fit in an int64_t, whose maximum has nineteen, so stoll cannot
      // throw. A sign is not a digit, so "-1" gives 0 while "42" gives 42.
      if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return int64_t(0);
      return static_cast<int64_t>(std::stoll(v));
    };
    // A poller sends back the out and err positions of the previous answer to get only newer
    // output; 0 asks from the start.
    sendJSON(w, 200, kt.runOutput(num("run"), num("out"), num("err")));
    return true;
  }
  if (get && p == "/api/kernel/vars") {
    sendJSON(w, 200, kt.kernelVars(r.Query("notebook")));
    return true;
  }
  if (post && p == "/api/kernel/interrupt") {
    const Json body = readObject(r);
    Json o = Json::object();
    o["ok"] = true;
    o["kernel"] = kt.interruptKernel(base::JsonText(body, "notebook"));
    sendJSON(w, 200, o);
    return true;
  }
  if (post && p == "/api/kernel/restart") {
    const Json body = readObject(r);
    Json o = Json::object();
    o["ok"] = true;
    o["stopped"] = kt.restartKernel(base::JsonText(body, "notebook"));
    sendJSON(w, 200, o);
    return true;
  }
  if (get && p == "/api/kernels") {
    Json o = Json::object();
    o["kernels"] = kt.kernelList();
    o["max"] = kernelMax();
    // The cast drops fractions: an idle limit of 1500 ms is reported as 1.
    o["idleSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(kernelIdle()).count();
    sendJSON(w, 200, o);
    return true;
  }
  return false;
}

void Server::serveNotebooks(Response& w) {
  if (Repo == nullptr) return sendError(w, 200, "no repository");
  // Only the listing follows the collection; reading one notebook fetches missing members without
  // changing what the node follows.
  auto docs = findNotebooks(*Repo, Json::object(), 0, true);
  if (!docs.ok()) {
    Json o = Json::object();
    o["error"] = errorText(docs.status());
    // The empty array lets a client read the list the same way on failure.
    o["notebooks"] = Json::array();
    return sendJSON(w, 200, o);
  }
  struct Row {
    Json row;
    // Sort key only; it stays 0 when the document has no numeric _ts.
    double ts = 0;
  };
  std::vector<Row> rows;
  for (const auto& text : *docs) {
    auto d = base::ParseJson(text);
    Row r;
    r.row = Json::object();
    // An unreadable document still gets a placeholder row, so it neither fails the listing nor
    // vanishes from it.
    if (!d.ok() || !d->is_object()) {
      r.row["id"] = nullptr;
      r.row["name"] = "untitled";
      r.row["cells"] = 0;
      rows.push_back(std::move(r));
      continue;
    }
    r.row["id"] = d->contains("_id") ? (*d)["_id"] : Json(nullptr);
    r.row["name"] = nameOf(*d);
    auto cells = d->find("cells");
    r.row["cells"] = cells != d->end() && cells->is_array() ? cells->size() : 0;
    if (auto ts = d->find("_ts"); ts != d->end() && !ts->is_null()) {
      r.row["ts"] = *ts;
      if (ts->is_number()) r.ts = ts->get<double>();
    }
    rows.push_back(std::move(r));
  }
  // Newest first; being stable, the sort keeps the find's order among equal keys. Times 5, none,
  // 9, none come out as 9, 5, none, none.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ts > b.ts; });
  Json list = Json::array();
  for (auto& r : rows) list.push_back(std::move(r.row));
  Json o = Json::object();
  o["notebooks"] = std::move(list);
  sendJSON(w, 200, o);
}

void Server::serveNotebook(Request& r, Response& w) {
  if (Repo == nullptr) return sendError(w, 200, "no repository");
  auto docs = findNotebooks(*Repo, filterID(r.Query("id")), 1, false);
  if (!docs.ok()) return sendError(w, 200, errorText(docs.status()));
  if (docs->empty()) return sendError(w, 200, "not found");
  auto d = base::ParseJson(docs->front());
  if (!d.ok() || !d->is_object()) return sendError(w, 200, "not found");
  Json nb = Json::object();
  nb["id"] = d->contains("_id") ? (*d)["_id"] : Json(nullptr);
  nb["name"] = nameOf(*d);
  auto cells = d->find("cells");
  nb["cells"] = cells != d->end() && cells->is_array() ? *cells : Json::array();
  nb["runtime"] = d->contains("runtime") ? (*d)["runtime"] : Json(nullptr);
  Json o = Json::object();
  o["notebook"] = std::move(nb);
  sendJSON(w, 200, o);
}

// The document is built from the body alone and not merged with the stored one: saving without
// cells stores an empty array, and leaving out runtime drops it.
void Server::saveNotebook(Request& r, Response& w) {
  if (Repo == nullptr) return sendError(w, 200, "no repository");
  const Json body = readObject(r);
  std::string id = base::JsonText(body, "id");
  // The generated id goes back in the answer; a client must send it with later saves or each one
  // makes another notebook.
  if (id.empty()) id = uuid4();
  Json doc = Json::object();
  doc["_id"] = id;
  doc["name"] = nameOf(body);
  auto cells = body.find("cells");
  doc["cells"] = cells != body.end() && cells->is_array() ? *cells : Json::array();
  if (const std::string rt = base::JsonText(body, "runtime"); !rt.empty()) doc["runtime"] = rt;
  auto res = lake::DocPut(*Repo, kNotebooks, {doc});
  if (!res.ok()) return sendError(w, 200, errorText(res.status()));
  Json o = Json::object();
  o["ok"] = true;
  o["id"] = id;
  sendJSON(w, 200, o);
}

void Server::runPythonCell(Request& r, Response& w) {
  // Looked up on each request and before the body is read; unset and empty both refuse.
  if (lake::envLookup("VEXIL_ALLOW_PYTHON").value_or("").empty()) return sendError(w, 200, kDisabled);
  const Json body = readObject(r);
  const std::string source = base::JsonText(body, "source");
  const std::string notebook = base::JsonText(body, "notebook");
  const auto limit = pyhost::pythonCellTimeout();
  // Without a notebook id, or with a kernel limit of 0, the cell runs one-shot below and its
  // variables are gone afterwards.
  if (!notebook.empty() && kernelMax() > 0) {
    const std::string name = base::JsonText(body, "name");
    if (base::JsonFlag(body, "async")) {
      // A null run means the start was refused, and err is then the complete answer. Otherwise the
      // reply goes out at once and the client polls /api/kernel/output with the run id.
      auto [run, err] = kernels().startRun(notebook, name, source, limit);
      if (!run) return sendJSON(w, 200, err);
      Json o = Json::object();
      o["run"] = run->id;
      o["state"] = "queued";
      return sendJSON(w, 200, o);
    }
    return sendJSON(w, 200, kernels().runInKernel(notebook, name, source, limit));
  }
  Json ans = pyhost::runPython(pyhost::buildPythonProgram(source, APIBase()), limit);
  pyhost::finishPythonOut(ans);
  sendJSON(w, 200, ans);
}

// Builds the table on first use, under the lock so that concurrent first requests share one. The
// reference is used after the lock is released, so kernels_ must not be replaced while requests
// run.
KernelTable& Server::kernels() {
  std::lock_guard<std::mutex> l(kernelsMu_);
  if (!kernels_) {
    KernelHost host;
    // These callbacks capture this, so the table must not call them once the server is gone.
    host.apiBase = [this] { return APIBase(); };
    // The explicit return type keeps this a reference; a plain lambda would return a copy of the
    // clock.
    host.clock = [this]() -> const base::Clock& { return *Clock; };
    host.log = [this](const std::string& line) { logf(line); };
    host.ctx = jobsCtx_;
    kernels_ = std::make_unique<KernelTable>(std::move(host));
  }
  return *kernels_;
}

// Going through kernels() creates a table even if no request ever did, so that later requests find
// one already stopped.
void Server::stopKernels() {
  // A table made after this refuses every start as well.
  kernels().Stop();
}

}  // namespace vexil::ui
