// The decision routes: a thin JSON front to the library's named text classifiers. Listing them with
// their trained heads, deciding a text or a stored row, training, back-filling vectors, optimising,
// evaluating, and the batch question interface. Every operation runs on the server's repository
// with the embedder each decision names.
#include <algorithm>
#include <cmath>
#include <limits>

#include "decisions/arrival.h"
#include "decisions/decide.h"
#include "decisions/optimize.h"
#include "decisions/spec.h"
#include "decisions/systemone.h"
#include "ui/server.h"

namespace vexil::ui {

namespace {

// A JSON number truncated toward zero (held within 64 bits); 0 for anything else.
int64_t countOf(const base::Json& body, const char* key) {
  // A missing key and a value that is not a number both give 0, so a caller cannot tell them from
  // a real 0.
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      // Casting an unsigned value above the signed maximum would turn it negative, so it is held
      // at the maximum.
      uint64_t u = it->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
    }
    return it->get<int64_t>();
  }
  double d = std::trunc(it->get<double>());
  // NaN and infinity give 0, while a finite number that is merely too large is clamped below:
  // 1e300 becomes the maximum.
  if (!std::isfinite(d)) return 0;
  // Converting a double outside the 64-bit range is undefined behaviour. The signed maximum has no
  // exact double, so the cut sits a little under it, and 9.21e18 already becomes the maximum.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The body's bytes, at most limit of them (the rest is left unread).
base::Result<std::string> readRaw(Request& r, size_t limit) {
  std::string body;
  // A request without a body reader gives empty text, not an error.
  if (!r.Body) return body;
  char buf[16384];
  while (body.size() < limit) {
    // Asking for no more than what remains keeps the limit exact: with a limit of 20000 and a full
    // first read of 16384, the second asks for at most 3616.
    auto n = r.Body(buf, std::min(sizeof(buf), limit - body.size()));
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return body;
}

// A failure goes out with status 200 and its message in the error body, so clients of these routes
// must look for "error" and not at the status.
void answer(Response& w, const base::Result<base::Json>& v) {
  if (!v.ok()) {
    sendError(w, 200, v.status().message());
    return;
  }
  sendJSONOrdered(w, 200, *v);
}

// The answer of one POST under /api/decide (sub: the path after it).
base::Result<base::Json> decideAnswer(repo::Repo& lib, const std::string& sub, const std::string& name,
                                      const base::Json& body) {
  if (sub.empty()) {
    // A non-empty id wins: the stored row is decided and "state" is ignored.
    const std::string id = base::JsonText(body, "id");
    auto res = id.empty() ? decisions::Decide(lib, name, base::JsonText(body, "state")) : decisions::DecideRow(lib, name, id);
    if (!res.ok()) return res.status();
    return decisions::ResultJSON(*res);
  }
  if (sub == "/train") {
    decide::Options opts;
    opts.Kind = base::JsonText(body, "head");
    // A body without "steps" passes 0, and 3.9 passes 3.
    opts.Steps = countOf(body, "steps");
    auto t = decisions::Train(lib, name, nullptr, opts);
    if (!t.ok()) return t.status();
    base::Json out = base::Json::object();
    out["decision"] = t->Head.Decision;
    out["head"] = t->Hash;
    out["kind"] = t->Head.Kind;
    out["embedder"] = t->Head.Embedder;
    out["examples"] = t->Head.Train.Examples;
    out["calibration"] = t->Head.Train.Calibration;
    out["weight_decay"] = t->Head.Train.WeightDecay;
    out["temperature"] = t->Head.T;
    out["embedded"] = t->Embedded;
    return out;
  }
  if (sub == "/embed") {
    auto n = decisions::EmbedSource(lib, name);
    if (!n.ok()) return n.status();
    return base::Json{{"embedded", n->Embedded}, {"had", n->Had}};
  }
  if (sub == "/optimize") {
    auto o = decisions::Optimize(lib, name, nullptr, base::JsonFlag(body, "promote"));
    if (!o.ok()) return o.status();
    return decisions::OptimizeResultJSON(*o);
  }
  // What remains is "/eval": routeDecisions refuses other suffixes before it calls here, so a new
  // suffix needs a branch above this line as well as an entry there.
  auto e = decisions::Eval(lib, name);
  if (!e.ok()) return e.status();
  return decisions::EvalResultJSON(*e);
}

}  // namespace

// Returns true once a response has been written, and false to leave the request to other routes.
bool Server::routeDecisions(Request& r, Response& w, bool get, bool post) {
  const std::string& p = r.Path;
  if (post && p == "/v1/systemone") {
    serveSystemOne(r, w);
    return true;
  }
  if (get && p == "/api/decisions") {
    serveDecisions(w);
    return true;
  }
  // The slash in the prefix keeps out longer names such as "/api/decider".
  if (!post || (p != "/api/decide" && p.rfind("/api/decide/", 0) != 0)) return false;
  const std::string sub = p.substr(std::string_view("/api/decide").size());
  if (sub != "" && sub != "/train" && sub != "/embed" && sub != "/optimize" && sub != "/eval") return false;
  // Tested after the path, so an unknown suffix is passed on even when there is no repository.
  if (Repo == nullptr) {
    sendError(w, 200, "no library");
    return true;
  }
  const base::Json body = readObject(r);
  answer(w, decideAnswer(*Repo, sub, base::JsonText(body, "decision"), body));
  return true;
}

void Server::serveDecisions(Response& w) {
  if (Repo == nullptr) {
    sendError(w, 200, "no library");
    return;
  }
  auto specs = decisions::List(*Repo);
  if (!specs.ok()) {
    sendError(w, 200, specs.status().message());
    return;
  }
  base::Json list = base::Json::array();
  for (const auto& s : *specs) {
    base::Json entry = base::Json::object();
    entry["spec"] = decisions::SpecJSON(s);
    // A failed listing is shown as zero heads, so one decision's trouble does not spoil the whole
    // list.
    auto heads = Repo->ListFilesNamed(decisions::HeadFile(s.ID));
    const size_t n = heads.ok() ? heads->size() : 0;
    entry["heads"] = n;
    // The first listed file counts as the current head. The member is left out when nothing has
    // been trained.
    if (n > 0) entry["head"] = heads->front().Hash;
    list.push_back(std::move(entry));
  }
  sendJSONOrdered(w, 200, base::Json{{"decisions", std::move(list)}});
}

// Unlike the /api/decide family, failures here carry status 400.
void Server::serveSystemOne(Request& r, Response& w) {
  // A body over the limit is cut rather than refused; the cut text then normally fails to parse
  // and gets the 400 below.
  auto raw = readRaw(r, kJSONLimit);
  if (!raw.ok()) {
    sendError(w, 400, "request body: " + raw.status().message());
    return;
  }
  auto j = base::ParseJson(*raw);
  if (!j.ok()) {
    sendError(w, 400, "request body: " + j.status().message());
    return;
  }
  auto req = decisions::SystemOneRequestFromJSON(*j);
  if (!req.ok()) {
    sendError(w, 400, "request body: " + req.status().message());
    return;
  }
  // Checked after the body, so a malformed request gets its own message even without a repository.
  if (Repo == nullptr) {
    sendError(w, 400, "no library");
    return;
  }
  auto res = decisions::SystemOne(*Repo, *req);
  if (!res.ok()) {
    sendError(w, 400, res.status().message());
    return;
  }
  sendJSONOrdered(w, 200, decisions::SystemOneResponseJSON(*res));
}

}  // namespace vexil::ui
