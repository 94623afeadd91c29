// The console's access routes: the guard's statistics, a whole new policy, and lifting a ban.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "access/access.h"
#include "base/json.h"
#include "ui/server.h"

namespace vexil::ui {

namespace {

std::vector<std::string> entries(const base::Json& body, const char* key) {
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A JSON number truncated toward zero and held to the int range; 0 for anything else.
int whole(const base::Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return 0;
  constexpr int lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  if (it->is_number_unsigned()) return it->get<uint64_t>() > uint64_t(hi) ? hi : static_cast<int>(it->get<uint64_t>());
  if (it->is_number_integer()) {
    const int64_t v = it->get<int64_t>();
    return v < lo ? lo : v > hi ? hi : static_cast<int>(v);
  }
  const double d = std::trunc(it->get<double>());
  return d <= lo ? lo : d >= hi ? hi : static_cast<int>(d);
}

}  // namespace

bool Server::routeAccess(Request& r, Response& w, bool get, bool post) {
  if (r.Path.rfind("/api/access", 0) != 0) return false;
  if (!Access) return sendError(w, 200, "this node has no access guard"), true;
  if (get && r.Path == "/api/access") {
    sendJSON(w, 200, access::StatsJson(Access->Stats()));
    return true;
  }
  if (post && r.Path == "/api/access") {
    auto body = readJSON(r);
    if (!body.ok()) return sendError(w, 200, body.status().message()), true;
    access::Policy p;
    p.Allow = entries(*body, "allow");
    p.Deny = entries(*body, "deny");
    p.MaxConnsPerIP = whole(*body, "maxConnsPerIP");
    p.RatePerMinute = whole(*body, "ratePerMinute");
    p.BanMinutes = whole(*body, "banMinutes");
    if (auto n = body->find("note"); n != body->end() && n->is_string()) p.Note = n->get<std::string>();
    // A policy that shuts out the address this request comes from ends the console for whoever
    // asked, at their next request: it is saved only when they confirm that they mean it.
    const std::string from = access::HostOf(r.RemoteAddr);
    if (const std::string why = access::RulesRefusal(p, from); !why.empty() && !base::JsonFlag(*body, "confirm")) {
      // An entry that does not read is the answer first, as the save would give it.
      for (const auto* list : {&p.Allow, &p.Deny})
        for (const std::string& e : *list)
          if (auto n = access::Normalize(e); !n.ok()) return sendError(w, 200, n.status().message()), true;
      base::Json out = base::Json::object();
      out["error"] = fmt::format(
          "this rule would deny the address you are using ({}, {}); the console would stop answering you", from, why);
      out["locksOut"] = from;
      sendJSON(w, 200, out);
      return true;
    }
    if (auto st = Access->Save(std::move(p)); !st.ok()) return sendError(w, 200, st.message()), true;
    sendJSON(w, 200, access::StatsJson(Access->Stats()));
    return true;
  }
  if (post && r.Path == "/api/access/unban") {
    Access->Unban(base::JsonText(readObject(r), "host"));
    sendJSON(w, 200, access::StatsJson(Access->Stats()));
    return true;
  }
  sendError(w, 404, "unknown access endpoint");
  return true;
}

}  // namespace vexil::ui
