/*
 * Converts pipeline specs to and from JSON, decides which documents a lane keeps, and supplies the
 * node type table, patterns and text parsers that other pipespec code shares. Decoding goes
 * through Reader, which fetches one field at a time and remembers the first type mismatch, while
 * SpecFromJson builds the nested parts and returns that error. Encoding leaves out most unset
 * fields, which decoding then reads back as their zero values. The table and patterns are built on
 * first use and do not change afterwards.
 */
#include "pipespec/spec.h"

#include <re2/re2.h>

#include <cmath>
#include <limits>

#include "base/format.h"
#include "sync/frames.h"

namespace vexil::pipespec {

std::string Node::Attr(const std::string& key) const {
  auto it = Attrs.find(key);
  return it == Attrs.end() ? std::string() : it->second;
}

// LaneOf parses this form back, and laneSpec uses it both as the lane's spec name and as the key
// for per-lane overrides. Key is not part of it, so it is lost on a round trip through the id.
std::string Lane::ID() const { return Workload + "#" + Collection + "#" + std::to_string(Shard) + "/" + std::to_string(Shards); }

// Each id falls to one shard, the remainder of its hash: a hash of 10 with 4 shards gives 10 % 4 =
// 2, so only shard 2 keeps it. This needs the lanes of a collection to agree on Shards. An empty
// id goes to shard 0, so it is neither lost nor taken twice.
bool Lane::Keep(std::string_view id) const {
  if (Shards <= 1) return true;
  if (id.empty()) return Shard == 0;
  return static_cast<int64_t>(sync::ShardHash(id) % static_cast<uint32_t>(Shards)) == Shard;
}

// Hashes the partition field's text when Key is set, otherwise "_id", which counts only if it is a
// string. If the field is absent or the document is not an object, the key stays empty and Keep
// gives the document to shard 0.
bool Lane::KeepDoc(const base::Json& doc) const {
  if (Shards < 2) return true;
  std::string key;
  if (!Key.empty()) {
    if (doc.is_object()) {
      auto it = doc.find(Key);
      if (it != doc.end()) key = sync::KeyText(*it);
    }
  } else if (doc.is_object()) {
    auto it = doc.find("_id");
    if (it != doc.end() && it->is_string()) key = it->get<std::string>();
  }
  return Keep(key);
}

// Each pair is input, then output: a source has no input, a target has no output, and every other
// type has both.
const std::map<std::string, Ports>& nodeTypes() {
  static const std::map<std::string, Ports> t = {
      {"source", {false, true}}, {"filter", {true, true}},  {"rename", {true, true}},  {"select", {true, true}},
      {"coerce", {true, true}},  {"compute", {true, true}}, {"mask", {true, true}},    {"enrich", {true, true}},
      {"route", {true, true}},   {"command", {true, true}}, {"model", {true, true}},   {"decide", {true, true}},
      {"sample", {true, true}},  {"dedupe", {true, true}},  {"set", {true, true}},     {"explode", {true, true}},
      {"extract", {true, true}}, {"rollup", {true, true}},  {"target", {true, false}},
  };
  return t;
}

// Exactly 64 hex digits in lower case; upper case does not match.
const re2::RE2& hash64Re() {
  static const re2::RE2 re("^[0-9a-f]{64}$");
  return re;
}
// A number with an optional fraction, then an optional unit in either case, as in "2048", "512MB"
// or "1.5 GiB". A sign or a percentage does not match.
const re2::RE2& rssMaxRe() {
  static const re2::RE2 re(R"(^(?i)\d+(\.\d+)?\s*(k|m|g|t)?(i?b)?$)");
  return re;
}
// Captures field, operator and value: "price >= 10" gives "price", ">=" and "10". Whitespace is
// required on both sides of the operator, so "price>=10" does not match. The value may contain
// spaces or be empty.
const re2::RE2& condRe() {
  static const re2::RE2 re(R"(^(\S+)\s+(==|!=|>=|<=|>|<|contains|regex)\s+(.*)$)");
  return re;
}
// One operand, or two joined by a single operator, each a dotted name or a number. "price * 1.2"
// matches with the operator in the second group; "a + b + c" does not, as there is no chaining.
const re2::RE2& exprRe() {
  static const re2::RE2 re(
      R"(^\s*([A-Za-z_][\w.]*|[-+]?[0-9]*\.?[0-9]+)\s*(?:([-+*/])\s*([A-Za-z_][\w.]*|[-+]?[0-9]*\.?[0-9]+)\s*)?$)");
  return re;
}
// Finds a '!' applied to a parenthesis, as in "!(a)" or "! (a)", but not "!=" or "!a". It has no
// anchors, so it needs a partial match to find one inside a longer text.
const re2::RE2& jsNot() {
  static const re2::RE2 re(R"(!\s*\()");
  return re;
}

std::string trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Gathers the magnitude unsigned, with a cap one higher for negatives, since int64_t reaches one
// further below zero. Surrounding spaces are not accepted, so callers trim first.
std::optional<int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t cap = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying, so v never passes cap. At 922337203685477580 a next digit of 7 is
    // accepted, giving the largest int64_t, while 8 lowers the limit to 922337203685477579 and is
    // refused.
    if (v > (cap - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The magnitude of the smallest int64_t does not fit as a positive value, so it cannot be cast
  // and negated like the others.
  if (neg) return v == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

// Sums number and unit pairs in nanoseconds: "1m30s" is 60e9 + 30e9. A sign is read once, at the
// front, and covers the whole sum, so "-1m30s" is minus 90 seconds. A number without a unit fails,
// except a lone "0".
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  // Go's time.ParseDuration: [-+]? then one or more (number unit) pairs; "0" alone is allowed.
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      digits = true;
      ++i;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        digits = true;
        ++i;
      }
    }
    // Digits on either side of the point are enough, so ".5s" and "1.s" pass but ".s" does not.
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && (s[u] < '0' || s[u] > '9')) ++u;
    std::string_view unit = s.substr(0, u);
    long double mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else return std::nullopt;
    s.remove_prefix(u);
    total += v * mult;
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

// ---- JSON --------------------------------------------------------------------------------------

namespace {

// An empty map becomes null rather than {}; Reader::at treats null as absent, so it decodes to an
// empty map again.
base::Json attrsJson(const std::map<std::string, std::string>& a) {
  if (a.empty()) return nullptr;
  base::Json o = base::Json::object();
  for (const auto& [k, v] : a) o[k] = v;
  return o;
}

base::Json laneJson(const Lane& l) {
  base::Json o = base::Json::object();
  o["workload"] = l.Workload;
  o["collection"] = l.Collection;
  o["shard"] = l.Shard;
  o["shards"] = l.Shards;
  if (!l.Key.empty()) o["key"] = l.Key;
  return o;
}

template <typename M>
base::Json mapJson(const M& m) {
  base::Json o = base::Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

const char* typeName(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Decoding helpers: absent and null keep the zero value; another type is an error.
struct Reader {
  // Held by reference, so the JSON value must outlive the Reader, as must any pointer that at()
  // returns into it.
  const base::Json& o;
  std::string where;
  // Keeps the first mismatch only; later fields are still read. Whoever uses a Reader must check
  // this before trusting the values, because a failed field silently keeps its old value.
  base::Status err;

  const base::Json* at(const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void fail(const char* k, const char* want, const base::Json& v) {
    if (err.ok()) err = base::Errorf("cannot unmarshal {} into field {}{} of type {}", typeName(v), where, k, want);
  }
  void text(const char* k, std::string& out) {
    if (auto* v = at(k)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(k, "string", *v);
    }
  }
  // A floating-point number such as 2.5 is an error here, not rounded.
  void integer(const char* k, int64_t& out) {
    if (auto* v = at(k)) {
      if (v->is_number_integer()) out = v->get<int64_t>();
      else fail(k, "int64", *v);
    }
  }
  void number(const char* k, double& out) {
    if (auto* v = at(k)) {
      if (v->is_number()) out = v->get<double>();
      else fail(k, "float64", *v);
    }
  }
  void flag(const char* k, bool& out) {
    if (auto* v = at(k)) {
      if (v->is_boolean()) out = v->get<bool>();
      else fail(k, "bool", *v);
    }
  }
};

}  // namespace

base::Json LanePlanJson(const LanePlan& p) {
  base::Json o = base::Json::object();
  if (!p.Pin.empty()) o["pin"] = p.Pin;
  // Written even when false, because an absent value means the lane inherits the workload's
  // setting.
  if (p.PinStrict) o["pinStrict"] = *p.PinStrict;
  if (!p.State.empty()) o["state"] = p.State;
  if (!p.StateBy.empty()) o["stateBy"] = p.StateBy;
  if (p.StateAt != 0) o["stateAt"] = p.StateAt;
  return o;
}

base::Json LanesJson(const std::map<std::string, LanePlan>& lanes) {
  base::Json o = base::Json::object();
  for (const auto& [k, v] : lanes) o[k] = LanePlanJson(v);
  return o;
}

// Version, name, nodes and links are always written, with null for an empty list; the rest appear
// only when set. SpecFromJson reads null and absent alike, so both come back as defaults.
base::Json SpecJson(const Spec& s) {
  base::Json o = base::Json::object();
  o["version"] = s.Version;
  o["name"] = s.Name;
  base::Json nodes = base::Json::array();
  for (const auto& n : s.Nodes) {
    base::Json j = base::Json::object();
    j["id"] = n.ID;
    j["type"] = n.Type;
    j["x"] = n.X;
    j["y"] = n.Y;
    j["attrs"] = attrsJson(n.Attrs);
    nodes.push_back(std::move(j));
  }
  o["nodes"] = s.Nodes.empty() ? base::Json(nullptr) : nodes;
  base::Json links = base::Json::array();
  for (const auto& l : s.Links) {
    base::Json j = base::Json::object();
    j["from"] = l.From;
    j["to"] = l.To;
    if (!l.Port.empty()) j["port"] = l.Port;
    links.push_back(std::move(j));
  }
  o["links"] = s.Links.empty() ? base::Json(nullptr) : links;
  // A budget with nothing set is still written, as {}, so that it stays distinct from having no
  // budget.
  if (s.Budget) {
    base::Json b = base::Json::object();
    if (s.Budget->Threads != 0) b["threads"] = s.Budget->Threads;
    if (!s.Budget->RssMax.empty()) b["rssMax"] = s.Budget->RssMax;
    if (!s.Budget->Priority.empty()) b["priority"] = s.Budget->Priority;
    if (!s.Budget->Window.empty()) b["window"] = s.Budget->Window;
    if (s.Budget->Rate != 0) b["rate"] = s.Budget->Rate;
    o["budget"] = b;
  }
  if (s.Realtime) o["realtime"] = true;
  if (!s.State.empty()) o["state"] = s.State;
  if (!s.StateBy.empty()) o["stateBy"] = s.StateBy;
  if (s.StateAt != 0) o["stateAt"] = s.StateAt;
  if (s.RunAt != 0) o["runAt"] = s.RunAt;
  if (!s.Pin.empty()) o["pin"] = s.Pin;
  if (s.PinStrict) o["pinStrict"] = true;
  if (!s.Lanes.empty()) o["lanes"] = LanesJson(s.Lanes);
  if (s.Lane) o["lane"] = laneJson(*s.Lane);
  if (!s.LaneShards.empty()) o["laneShards"] = mapJson(s.LaneShards);
  if (!s.LaneScaledAt.empty()) o["laneScaledAt"] = mapJson(s.LaneScaledAt);
  if (!s.LaneNotes.empty()) o["laneNotes"] = mapJson(s.LaneNotes);
  return o;
}

// Wrong types in the top-level plain fields collect in rd.err, which is checked last, while a
// fault in a nested part returns at once. A spec with both a bad "version" and a bad "nodes"
// therefore reports "nodes". Unknown keys are ignored.
base::Result<Spec> SpecFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Errorf("cannot unmarshal {} into a pipeline spec", typeName(j));
  Spec s;
  Reader rd{j, "", {}};
  rd.integer("version", s.Version);
  rd.text("name", s.Name);
  if (auto* v = rd.at("nodes")) {
    if (!v->is_array()) return base::Errorf("cannot unmarshal {} into field nodes of type []Node", typeName(*v));
    for (const auto& e : *v) {
      if (!e.is_object()) return base::Errorf("cannot unmarshal {} into field nodes of type Node", typeName(e));
      Node n;
      Reader nr{e, "nodes.", {}};
      nr.text("id", n.ID);
      nr.text("type", n.Type);
      nr.number("x", n.X);
      nr.number("y", n.Y);
      if (auto* a = nr.at("attrs")) {
        if (!a->is_object()) return base::Errorf("cannot unmarshal {} into field nodes.attrs of type map", typeName(*a));
        for (auto it = a->begin(); it != a->end(); ++it) {
          // Unlike a null field, a null attribute value is an error.
          if (!it->is_string()) return base::Errorf("cannot unmarshal {} into field nodes.attrs of type string", typeName(*it));
          n.Attrs[it.key()] = it->get<std::string>();
        }
      }
      RETURN_IF_ERROR(nr.err);
      s.Nodes.push_back(std::move(n));
    }
  }
  if (auto* v = rd.at("links")) {
    if (!v->is_array()) return base::Errorf("cannot unmarshal {} into field links of type []Link", typeName(*v));
    for (const auto& e : *v) {
      if (!e.is_object()) return base::Errorf("cannot unmarshal {} into field links of type Link", typeName(e));
      Link l;
      Reader lr{e, "links.", {}};
      lr.text("from", l.From);
      lr.text("to", l.To);
      lr.text("port", l.Port);
      RETURN_IF_ERROR(lr.err);
      s.Links.push_back(std::move(l));
    }
  }
  if (auto* v = rd.at("budget")) {
    if (!v->is_object()) return base::Errorf("cannot unmarshal {} into field budget of type Budget", typeName(*v));
    Budget b;
    Reader br{*v, "budget.", {}};
    br.integer("threads", b.Threads);
    br.text("rssMax", b.RssMax);
    br.text("priority", b.Priority);
    br.text("window", b.Window);
    br.number("rate", b.Rate);
    RETURN_IF_ERROR(br.err);
    s.Budget = b;
  }
  rd.flag("realtime", s.Realtime);
  rd.text("state", s.State);
  rd.text("stateBy", s.StateBy);
  rd.integer("stateAt", s.StateAt);
  rd.integer("runAt", s.RunAt);
  rd.text("pin", s.Pin);
  rd.flag("pinStrict", s.PinStrict);
  if (auto* v = rd.at("lanes")) {
    if (!v->is_object()) return base::Errorf("cannot unmarshal {} into field lanes of type map", typeName(*v));
    for (auto it = v->begin(); it != v->end(); ++it) {
      // A null plan keeps its key with nothing overridden.
      if (it->is_null()) {
        s.Lanes[it.key()] = LanePlan{};
        continue;
      }
      if (!it->is_object()) return base::Errorf("cannot unmarshal {} into field lanes of type LanePlan", typeName(*it));
      LanePlan p;
      Reader pr{*it, "lanes.", {}};
      pr.text("pin", p.Pin);
      // Read by hand because flag() fills a plain bool, which could not tell an absent setting
      // from false.
      if (auto* ps = pr.at("pinStrict")) {
        if (!ps->is_boolean()) return base::Errorf("cannot unmarshal {} into field lanes.pinStrict of type bool", typeName(*ps));
        p.PinStrict = ps->get<bool>();
      }
      pr.text("state", p.State);
      pr.text("stateBy", p.StateBy);
      pr.integer("stateAt", p.StateAt);
      RETURN_IF_ERROR(pr.err);
      s.Lanes[it.key()] = p;
    }
  }
  if (auto* v = rd.at("lane")) {
    if (!v->is_object()) return base::Errorf("cannot unmarshal {} into field lane of type Lane", typeName(*v));
    Lane l;
    Reader lr{*v, "lane.", {}};
    lr.text("workload", l.Workload);
    lr.text("collection", l.Collection);
    // An absent "shards" becomes 0, not the struct's default of 1; Keep treats both as a lane that
    // takes every document.
    int64_t k = 0, n = 0;
    lr.integer("shard", k);
    lr.integer("shards", n);
    lr.text("key", l.Key);
    RETURN_IF_ERROR(lr.err);
    l.Shard = static_cast<int>(k);
    l.Shards = static_cast<int>(n);
    s.Lane = l;
  }
  // Returns its error directly instead of storing it in rd, so the caller stops at the first bad
  // map. A null map is skipped, but a null entry is an error.
  auto intMap = [&](const char* key, std::map<std::string, int64_t>& out) -> base::Status {
    if (auto* v = rd.at(key)) {
      if (!v->is_object()) return base::Errorf("cannot unmarshal {} into field {} of type map", typeName(*v), key);
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (!it->is_number_integer()) return base::Errorf("cannot unmarshal {} into field {} of type int", typeName(*it), key);
        out[it.key()] = it->get<int64_t>();
      }
    }
    return base::OkStatus();
  };
  RETURN_IF_ERROR(intMap("laneShards", s.LaneShards));
  RETURN_IF_ERROR(intMap("laneScaledAt", s.LaneScaledAt));
  if (auto* v = rd.at("laneNotes")) {
    if (!v->is_object()) return base::Errorf("cannot unmarshal {} into field laneNotes of type map", typeName(*v));
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (!it->is_string()) return base::Errorf("cannot unmarshal {} into field laneNotes of type string", typeName(*it));
      s.LaneNotes[it.key()] = it->get<std::string>();
    }
  }
  // Without this check a top-level field of the wrong type, such as a numeric "name", would pass
  // as if it were absent.
  RETURN_IF_ERROR(rd.err);
  return s;
}

}  // namespace vexil::pipespec
