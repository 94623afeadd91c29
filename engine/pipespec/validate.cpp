/*
 * Checks a pipeline spec and turns its text attributes into typed values. Validate is the entry
 * point: it looks at the pipeline as a whole, then its nodes, its links, and at last cycles and
 * reachability, gathering errors that block the spec and warnings that do not. The per-attribute
 * parsers return their findings instead of reporting them, so other code, such as the bundle
 * stamping, can use the same parsing. The later graph steps need a registry and link map without
 * faults, so they run only while no error has been found. Nothing here changes the spec.
 */
#include "pipespec/validate.h"

#include <re2/re2.h>

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "base/format.h"
#include "lake/stores/stores.h"
#include "pipespec/glob.h"

namespace vexil::pipespec {

namespace {

using base::Quote;

// Yields at least one element, and blank lines are kept: "" gives one empty line and "a\n" gives
// "a" and "". Callers skip the blanks themselves.
std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// Non-blank trimmed lines of a list attribute.
std::vector<std::string> listLines(const std::string& s) {
  std::vector<std::string> out;
  for (const auto& l : splitLines(s)) {
    std::string t = trim(l);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// Text that parseInt refuses counts as a failure, just like 0 or a negative number.
bool wholeAtLeastOne(const std::string& s) {
  auto v = parseInt(s);
  return v && *v >= 1;
}

// A plain decimal number (sign, digits, fraction, exponent).
std::optional<double> parseNumber(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits may stand on either side of the point, so "5." and ".5" pass while "." and "+" do not.
  bool digits = false;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, digits = true;
  }
  if (!digits) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    bool exp = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, exp = true;
    if (!exp) return std::nullopt;
  }
  // Leftover text is refused, which keeps out forms that strtod would accept on its own, such as
  // "0x1".
  if (i != s.size()) return std::nullopt;
  // A huge exponent such as 1e999 has valid syntax and becomes infinity, so callers must still
  // test the range.
  return std::strtod(s.c_str(), nullptr);
}

// The pointers lead into s.Nodes and hold only while s lives and its node list is not changed.
std::vector<const Node*> sources(const Spec& s) {
  std::vector<const Node*> out;
  for (const auto& n : s.Nodes)
    if (n.Type == "source") out.push_back(&n);
  return out;
}

// Names the JSON type for error messages; whatever matches none of the tests is called null.
const char* typeName(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

}  // namespace

// Splits at commas, trims the parts and drops empty ones: "events.*, oth?r" gives two patterns,
// and a trailing comma adds none.
std::vector<std::string> splitPatterns(const std::string& group) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t c = group.find(',', start);
    std::string part = trim(std::string_view(group).substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (!part.empty()) out.push_back(part);
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

// Reads the shards attribute of the first source, either a plain count such as "2" or an object
// such as {"min":2,"max":8,"auto":true}, whose min becomes the count. Without a source the
// result's source is left as it was built; without the attribute the source is set and the count
// keeps its default.
base::Result<SourceShardsResult> SourceShards(const Spec& s) {
  auto src = sources(s);
  SourceShardsResult res;
  if (src.empty()) return res;
  res.source = src[0];
  const std::string v = trim(src[0]->Attr("shards"));
  if (v.empty()) return res;
  int64_t count = 0;
  if (v[0] == '{') {
    auto j = base::ParseJson(v);
    if (!j.ok()) return base::Errorf("source shards {}: {}", Quote(v), j.status().message());
    if (!j->is_object()) return base::Errorf("source shards {}: cannot unmarshal {} into an object", Quote(v), typeName(*j));
    // A missing min stays 0 and is refused further down: {"max":4,"auto":true} passes the max test
    // but fails the 1..MaxShards one.
    int64_t mn = 0, mx = 0;
    bool automatic = false;
    for (auto [key, dst] : {std::pair<const char*, int64_t*>{"min", &mn}, {"max", &mx}}) {
      auto it = j->find(key);
      if (it == j->end() || it->is_null()) continue;
      // Only JSON integers pass; 2.0 is a floating-point value and is refused, as is the text "2".
      if (!it->is_number_integer()) {
        return base::Errorf("source shards {}: cannot unmarshal {} into field {} of type int", Quote(v), typeName(*it), key);
      }
      *dst = it->get<int64_t>();
    }
    if (auto it = j->find("auto"); it != j->end() && !it->is_null()) {
      if (!it->is_boolean()) {
        return base::Errorf("source shards {}: cannot unmarshal {} into field auto of type bool", Quote(v), typeName(*it));
      }
      automatic = it->get<bool>();
    }
    count = mn;
    // The bounds matter only for automatic sharding. Otherwise max is checked for its type and
    // then ignored.
    if (automatic && (mx < mn || mx > MaxShards)) {
      return base::Errorf("source shards: auto needs max between min ({}) and {}, got {}", mn, MaxShards, mx);
    }
  } else {
    auto n = parseInt(v);
    if (!n) return base::Errorf("source shards {}: not a count", Quote(v));
    count = *n;
  }
  // Both forms meet here, so a plain "0" and an object with min 0 fail with the same message.
  if (count < 1 || count > MaxShards) return base::Errorf("source shards {}: must be 1..{}", count, MaxShards);
  // A count of 1 makes no demands on the source or on realtime. That also lets
  // {"min":1,"max":4,"auto":true} through without a collection, so code that makes lanes must
  // check for one itself.
  if (count > 1) {
    if (src.size() != 1) return base::Errorf("source shards: a sharded workload has one source (this one has {})", src.size());
    if (!s.Realtime) return base::Error("source shards: lanes stream; set the pipeline to realtime");
    if (trim(src[0]->Attr("collection")).empty() && trim(src[0]->Attr("group")).empty()) {
      return base::Error("source shards: the source names no collection or group");
    }
  }
  res.count = static_cast<int>(count);
  return res;
}

// Returns the first problem found. A pipeline whose first source names no group passes at once; a
// named group needs a realtime pipeline with that one source and no collection beside it.
base::Status validateGroup(const Spec& s) {
  auto src = sources(s);
  if (src.empty()) return base::OkStatus();
  const std::string group = trim(src[0]->Attr("group"));
  if (group.empty()) return base::OkStatus();
  if (!trim(src[0]->Attr("collection")).empty()) {
    return base::Errorf("source group {}: a source names a group or a collection, not both", Quote(group));
  }
  if (trim(src[0]->Attr("type")) == "table") {
    return base::Errorf("source group {}: a group is over collections; a table source cannot be grouped", Quote(group));
  }
  if (!s.Realtime) return base::Errorf("source group {}: lanes stream; set the pipeline to realtime", Quote(group));
  if (src.size() > 1) {
    return base::Errorf("source group {}: a grouped workload has one source (this one has {})", Quote(group), src.size());
  }
  for (const auto& p : splitPatterns(group)) {
    // Matches against an empty string just to have the pattern's syntax checked; whether it
    // matches does not matter.
    auto m = GlobMatch(p, "");
    if (!m.ok()) return base::Errorf("source group {}: {}", Quote(p), m.status().message());
  }
  return base::OkStatus();
}

// An empty result means that no partition was asked for. The attribute is either a bare field name
// or an object with by, so user and {"by":"user"} both give user.
base::Result<std::string> SourcePartition(const Spec& s) {
  auto src = sources(s);
  if (src.empty()) return std::string();
  const std::string v = trim(src[0]->Attr("partition"));
  if (v.empty()) return std::string();
  std::string field = v;
  if (v[0] == '{') {
    auto j = base::ParseJson(v);
    if (!j.ok()) return base::Errorf("source partition {}: {}", Quote(v), j.status().message());
    if (!j->is_object()) return base::Errorf("source partition {}: cannot unmarshal {} into an object", Quote(v), typeName(*j));
    // Cleared so that an object without by, or with a null one, ends as "names no field" and does
    // not pass the raw JSON on as a name.
    field.clear();
    if (auto it = j->find("by"); it != j->end() && !it->is_null()) {
      if (!it->is_string()) {
        return base::Errorf("source partition {}: cannot unmarshal {} into field by of type string", Quote(v), typeName(*it));
      }
      field = trim(it->get<std::string>());
    }
  }
  // Applies to both forms: blanks, quotes, braces or brackets mean the text is not one plain field
  // name.
  if (field.find_first_of(" \t\n\"'{}[]") != std::string::npos) {
    return base::Errorf("source partition {}: a top-level field name", Quote(v));
  }
  if (field.empty()) return base::Error("source partition: names no field");
  return field;
}

// Gathers the faults it finds instead of stopping at the first, and returns the attributes beside
// them. A bad batch or timeout leaves that member at its default, while a bad version or onerror
// is still copied over, so callers must look at the errors before using the values.
std::pair<modelAttrs, std::vector<std::string>> parseModelAttrs(const Node& n) {
  modelAttrs a;
  std::vector<std::string> errs;
  a.model = trim(n.Attr("model"));
  // Dropping the suffix makes scores and scores.model the same model; ResolveBundle puts it back
  // for the file lookup.
  if (a.model.size() >= 6 && a.model.compare(a.model.size() - 6, 6, ".model") == 0) a.model.resize(a.model.size() - 6);
  std::string version = trim(n.Attr("version"));
  if (version.empty()) version = "latest";
  a.version = version;
  a.prefix = trim(n.Attr("prefix"));
  std::string onerror = trim(n.Attr("onerror"));
  if (onerror.empty()) onerror = "fail";
  a.onerror = onerror;
  a.dlq = trim(n.Attr("dlq"));
  if (version != "latest" && !re2::RE2::FullMatch(version, hash64Re())) {
    errs.push_back(fmt::format("version {} is neither 'latest' nor a 64-character file hash", Quote(version)));
  }
  if (onerror != "fail" && onerror != "dead-letter" && onerror != "keep") {
    errs.push_back(fmt::format("onerror {} is not fail, dead-letter or keep", Quote(onerror)));
  }
  if (std::string b = trim(n.Attr("batch")); !b.empty()) {
    if (wholeAtLeastOne(b)) a.batch = *parseInt(b);
    else errs.push_back(fmt::format("batch {} is not a whole number of 1 or more", Quote(b)));
  }
  if (std::string t = trim(n.Attr("timeout")); !t.empty()) {
    auto d = parseDuration(t);
    // Zero parses as a duration but is refused here along with negative ones.
    if (d && d->count() > 0) a.timeout = *d;
    else errs.push_back(fmt::format("timeout {} is not a duration", Quote(t)));
  }
  for (const auto& raw : splitLines(n.Attr("inputs"))) {
    std::string line = trim(raw);
    if (line.empty()) continue;
    // Splits at the first equals sign, so "a = b=c" maps column a to "b=c". A line without the
    // sign leaves both halves empty and is reported below.
    size_t eq = line.find('=');
    std::string col = eq == std::string::npos ? "" : trim(line.substr(0, eq));
    std::string field = eq == std::string::npos ? "" : trim(line.substr(eq + 1));
    if (col.empty() || field.empty()) {
      errs.push_back(fmt::format("input mapping {} is not 'column = field'", Quote(line)));
      continue;
    }
    // When a column is mapped twice, the later line wins.
    a.inputs[col] = field;
  }
  return {a, errs};
}

// Fills in defaults before checking, so the checks see the values that will be used. A missing
// decision is not reported here; Validate does that.
std::pair<decideAttrs, std::vector<std::string>> parseDecideAttrs(const Node& n) {
  decideAttrs a;
  a.decision = trim(n.Attr("decision"));
  a.field = trim(n.Attr("field"));
  a.head = trim(n.Attr("head"));
  a.onabstain = trim(n.Attr("onabstain"));
  a.dlq = trim(n.Attr("dlq"));
  // The prefix is taken untrimmed, so blanks in it count. When empty it is built from the
  // decision: churn gives churn_.
  a.prefix = n.Attr("prefix");
  if (a.prefix.empty()) a.prefix = a.decision + "_";
  if (a.onabstain.empty()) a.onabstain = "keep";
  std::vector<std::string> errs;
  if (a.onabstain != "keep" && a.onabstain != "drop" && a.onabstain != "escalate" && a.onabstain != "dead-letter") {
    errs.push_back(fmt::format("on-abstain {} is not keep, escalate, drop or dead-letter", Quote(a.onabstain)));
  }
  if (!a.head.empty() && !re2::RE2::FullMatch(a.head, hash64Re())) {
    errs.push_back(fmt::format("head {} is not a 64-character head file hash (empty: the decision's champion)", Quote(a.head)));
  }
  // A starts-with test, so _id, _id_ and _idx are all refused, also when the prefix was built from
  // the decision's name.
  if (a.prefix.rfind("_id", 0) == 0) errs.push_back("the prefix would overwrite _id");
  return {a, errs};
}

// Text that does not fit the condition pattern is taken whole as a field name and compared for
// equality with the empty string.
Condition splitCondition(const std::string& cond) {
  std::string f, op, v;
  if (re2::RE2::FullMatch(cond, condRe(), &f, &op, &v)) return {f, op, trim(v)};
  return {cond, "==", ""};
}

// Reads one route per line and keeps their order. Lines without a colon or a name are left out
// silently here; Validate goes over the raw lines again to report a missing colon.
std::vector<routeRule> parseRoutes(const Node& n) {
  std::vector<routeRule> out;
  for (const auto& raw : splitLines(n.Attr("routes"))) {
    std::string line = trim(raw);
    // Splits at the first colon, so later colons stay in the condition.
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    routeRule r;
    r.name = trim(line.substr(0, colon));
    if (r.name.empty()) continue;
    std::string cond = trim(line.substr(colon + 1));
    // "other:" and "other: default" both declare the default route.
    if (cond.empty() || cond == "default") {
      r.isDefault = true;
    } else {
      auto c = splitCondition(cond);
      r.field = c.field;
      r.op = c.op;
      r.value = c.value;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> routeNames(const Node& n) {
  std::vector<std::string> out;
  for (const auto& r : parseRoutes(n)) out.push_back(r.name);
  return out;
}

// Walks the links breadth first from the nodes of rootType and returns the ids it meets, the
// starting nodes included. With reversed set it turns the links around, so starting from targets
// it finds the nodes that lead to one.
std::set<std::string> reach(const std::map<std::string, const Node*>& nodes,
                            const std::map<std::string, std::vector<std::string>>& adj, const std::string& rootType,
                            bool reversed) {
  std::map<std::string, std::vector<std::string>> g;
  if (reversed) {
    for (const auto& [a, bs] : adj)
      for (const auto& b : bs) g[b].push_back(a);
  } else {
    g = adj;
  }
  std::set<std::string> seen;
  std::deque<std::string> q;
  for (const auto& [id, n] : nodes) {
    if (n->Type == rootType) {
      seen.insert(id);
      q.push_back(id);
    }
  }
  while (!q.empty()) {
    std::string id = q.front();
    q.pop_front();
    auto it = g.find(id);
    if (it == g.end()) continue;
    for (const auto& nb : it->second) {
      // An id is marked when it is queued, so it is queued once and the walk ends even when links
      // meet again or form a loop.
      if (seen.insert(nb).second) q.push_back(nb);
    }
  }
  return seen;
}

// Problems are collected rather than stopping at the first, so one run can report faults in the
// settings, nodes and links together. Only errors decide OK; a spec with warnings can still be
// saved.
Result Validate(const Spec& s) {
  Result res;
  auto& errs = res.Errors;
  auto& warns = res.Warnings;

  // 1. The pipeline as a whole.
  if (s.Version != 1) errs.push_back(fmt::format("version must be 1, got {}", s.Version));
  if (trim(s.Name).empty()) errs.push_back("the pipeline has no name");
  if (!s.State.empty() && s.State != "running" && s.State != "paused") {
    errs.push_back(fmt::format("state {} is not running or paused", Quote(s.State)));
  }
  if (s.Nodes.empty()) errs.push_back("the pipeline has no nodes");
  // The budget is optional, and so are its text members: an empty rssMax, priority or window is
  // skipped.
  if (s.Budget) {
    const auto& b = *s.Budget;
    if (b.Threads < 0 || b.Threads > 128) errs.push_back(fmt::format("budget.threads {} is outside 0..128 (0 = engine default)", b.Threads));
    if (!b.RssMax.empty() && !re2::RE2::FullMatch(trim(b.RssMax), rssMaxRe())) {
      errs.push_back(fmt::format("budget.rssMax {} is not a byte size (use e.g. 512MB, 2GB, or a plain byte count)", Quote(b.RssMax)));
    }
    if (!b.Priority.empty() && b.Priority != "low" && b.Priority != "normal" && b.Priority != "high") {
      errs.push_back(fmt::format("budget.priority {} is not low, normal or high", Quote(b.Priority)));
    }
    if (!b.Window.empty()) {
      auto d = parseDuration(trim(b.Window));
      // Both ends are allowed, so 1ms and 60s pass.
      if (!d || *d < std::chrono::milliseconds(1) || *d > std::chrono::seconds(60)) {
        errs.push_back(fmt::format("budget.window {} is not a duration between 1ms and 1m", Quote(b.Window)));
      }
    }
  }
  // Each of these three helpers stops at its first problem, so each adds at most one error.
  if (auto sh = SourceShards(s); !sh.ok()) errs.push_back(std::string(sh.status().message()));
  if (auto g = validateGroup(s); !g.ok()) errs.push_back(std::string(g.message()));
  if (auto p = SourcePartition(s); !p.ok()) errs.push_back(std::string(p.status().message()));
  if (s.Realtime) {
    for (const auto& n : s.Nodes) {
      if (n.Type == "source" && !trim(n.Attr("library")).empty()) {
        errs.push_back(fmt::format(
            "a realtime pipeline cannot stream from another library (source {}): the push comes from this node only", Quote(n.ID)));
      }
    }
  }

  // 2. Each node.
  std::map<std::string, const Node*> reg;
  int nSources = 0, nTargets = 0;
  const auto& types = nodeTypes();
  for (const auto& n : s.Nodes) {
    // Must come first: later steps look up types by the node's type and count on finding it.
    if (types.count(n.Type) == 0) {
      errs.push_back(fmt::format("node {}: unknown type {}", n.ID, Quote(n.Type)));
      continue;
    }
    if (n.ID.empty()) {
      errs.push_back(fmt::format("a {} node has no id", n.Type));
      continue;
    }
    if (reg.count(n.ID) != 0) {
      errs.push_back(fmt::format("duplicate node id {}", n.ID));
      continue;
    }
    reg[n.ID] = &n;
    const std::string& id = n.ID;
    auto t = [&](const char* k) { return trim(n.Attr(k)); };
    if (n.Type == "set") {
      for (const auto& l : listLines(n.Attr("pairs")))
        if (l.find('=') == std::string::npos) warns.push_back(fmt::format("set {}: {} is not 'field = value'", id, Quote(l)));
    } else if (n.Type == "mask") {
      if (t("field").empty()) warns.push_back(fmt::format("mask {}: no field named", id));
    } else if (n.Type == "model") {
      auto [a, es] = parseModelAttrs(n);
      for (const auto& e : es) errs.push_back(fmt::format("model {}: {}", id, e));
      if (a.model.empty()) warns.push_back(fmt::format("model {}: no model bundle named", id));
      // Holds for an empty version too, because parseModelAttrs fills in latest.
      if (a.version == "latest") {
        warns.push_back(fmt::format(
            "model {}: version is 'latest' — name a hash so that adopting a retrained model is an edit someone makes", id));
      }
    } else if (n.Type == "route") {
      if (parseRoutes(n).empty()) {
        warns.push_back(fmt::format("route {}: no routes declared (one per line: name: field op value, or name: default)", id));
      }
      // Works on the raw lines, since parseRoutes has already dropped the ones without a colon.
      for (const auto& l : listLines(n.Attr("routes")))
        if (l.find(':') == std::string::npos) errs.push_back(fmt::format("route {}: {} is not 'name: condition'", id, Quote(l)));
    } else if (n.Type == "filter") {
      if (t("field").empty() && t("logic").empty()) warns.push_back(fmt::format("filter {}: neither field nor free predicate set", id));
    } else if (n.Type == "rollup") {
      if (t("group").empty() && t("aggs").empty()) warns.push_back(fmt::format("rollup {}: no group fields and no aggregates", id));
      for (const auto& l : listLines(n.Attr("aggs")))
        if (l.find('=') == std::string::npos) {
          errs.push_back(fmt::format("rollup {}: {} is not 'name = aggregate expression'", id, Quote(l)));
        }
    } else if (n.Type == "source") {
      if (t("type") == "store" && !lake::ValidStoreRoot(n.Attr("store"))) {
        warns.push_back(fmt::format(
            "source {}: a store source needs its dataset root in the store attribute (s3://bucket/prefix, "
            "az://container/prefix, gs://bucket/prefix, or an absolute path)",
            id));
      }
      if (t("collection").empty()) warns.push_back(fmt::format("source {}: no collection named", id));
      ++nSources;
    } else if (n.Type == "coerce") {
      if (t("field").empty() || t("type").empty()) warns.push_back(fmt::format("coerce {}: field and type are both needed", id));
      if (t("onfail") == "dead-letter" && t("dlq").empty()) {
        warns.push_back(fmt::format("coerce {}: on-failure is dead-letter but no dead-letter collection is named", id));
      }
    } else if (n.Type == "enrich") {
      if (t("collection").empty() || t("key").empty()) {
        warns.push_back(fmt::format("enrich {}: the lookup collection and the key field are both needed", id));
      }
      std::string om = t("onmiss");
      // An empty on-miss is accepted, as the choice is optional.
      if (!om.empty() && om != "keep" && om != "drop" && om != "dead-letter") {
        errs.push_back(fmt::format("enrich {}: on-miss {} is not keep, drop or dead-letter", id, Quote(om)));
      }
    } else if (n.Type == "sample") {
      std::string every = t("every"), frac = t("fraction");
      // Setting neither is only a warning, while a value that does not parse or lies out of range
      // is an error.
      if (every.empty() && frac.empty()) warns.push_back(fmt::format("sample {}: neither 'every' nor 'fraction' set — keeps everything", id));
      if (!every.empty() && !wholeAtLeastOne(every)) {
        errs.push_back(fmt::format("sample {}: every {} is not a whole number of 1 or more", id, Quote(every)));
      }
      if (!frac.empty()) {
        auto f = parseNumber(frac);
        if (!f || !(*f >= 0 && *f <= 1)) errs.push_back(fmt::format("sample {}: fraction {} is not between 0 and 1", id, Quote(frac)));
      }
    } else if (n.Type == "select") {
      if (t("fields").empty()) warns.push_back(fmt::format("select {}: no fields listed", id));
    } else if (n.Type == "target") {
      if (t("collection").empty()) warns.push_back(fmt::format("target {}: no collection named", id));
      std::string kind = t("kind"), store = t("store");
      if (kind == "store" && !lake::ValidStoreRoot(n.Attr("store"))) {
        warns.push_back(fmt::format(
            "target {}: a store target needs its dataset root in the store attribute (s3://bucket/prefix, "
            "az://container/prefix, gs://bucket/prefix, or an absolute path)",
            id));
      } else if (!store.empty() && kind != "table") {
        warns.push_back(fmt::format("target {}: a store mirror needs a table target (a collection is not a list of files)", id));
      } else if (!store.empty() && !lake::ValidStoreRoot(store)) {
        warns.push_back(fmt::format(
            "target {}: store {} must be a URI (s3://bucket/prefix, az://container/prefix or gs://bucket/prefix) or an absolute path",
            id, Quote(store)));
      }
      ++nTargets;
    } else if (n.Type == "decide") {
      auto [a, es] = parseDecideAttrs(n);
      for (const auto& e : es) errs.push_back(fmt::format("decide {}: {}", id, e));
      if (a.decision.empty()) errs.push_back(fmt::format("decide {}: no decision named", id));
    } else if (n.Type == "rename") {
      for (const auto& l : listLines(n.Attr("pairs")))
        if (l.find("->") == std::string::npos) warns.push_back(fmt::format("rename {}: {} is not 'from -> to'", id, Quote(l)));
    } else if (n.Type == "explode") {
      if (t("field").empty()) warns.push_back(fmt::format("explode {}: no array field named", id));
    } else if (n.Type == "extract") {
      for (const auto& l : listLines(n.Attr("pairs")))
        if (l.find("->") == std::string::npos) warns.push_back(fmt::format("extract {}: {} is not 'path -> field'", id, Quote(l)));
    } else if (n.Type == "command") {
      if (t("command").empty()) warns.push_back(fmt::format("command {}: no command line", id));
      std::string to = t("timeout");
      // An absent timeout is fine; only text that does not parse is an error.
      if (!to.empty() && !parseDuration(to)) errs.push_back(fmt::format("command {}: timeout {} is not a duration", id, Quote(to)));
    } else if (n.Type == "compute") {
      if (t("field").empty() || t("expr").empty()) warns.push_back(fmt::format("compute {}: field and expression are both needed", id));
    }
  }

  // 3. Inputs and outputs.
  if (nSources == 0) warns.push_back("no source node — the pipeline has no input");
  if (nTargets == 0) warns.push_back("no target node — the pipeline discards everything");

  // 4. Links.
  std::map<std::string, std::vector<std::string>> adj;
  std::map<std::string, int> indeg;
  // Seeds each node with 0, so nodes without incoming links are present and can start the cycle
  // check.
  for (const auto& [id, n] : reg) indeg[id] = 0;
  for (const auto& l : s.Links) {
    auto fi = reg.find(l.From), ti = reg.find(l.To);
    if (fi == reg.end() || ti == reg.end()) {
      errs.push_back(fmt::format("link {} -> {} references a missing node", l.From, l.To));
      continue;
    }
    // Caught here, so a loop found by the cycle step has at least two nodes.
    if (l.From == l.To) {
      errs.push_back(fmt::format("node {} links to itself", l.From));
      continue;
    }
    const Node& from = *fi->second;
    const Node& to = *ti->second;
    // The lookup cannot fail, because only nodes of a known type are in reg.
    if (!types.at(from.Type).out) {
      errs.push_back(fmt::format("link out of {} {} — a {} has no output port", from.Type, from.ID, from.Type));
      continue;
    }
    if (!types.at(to.Type).in) {
      errs.push_back(fmt::format("link into {} {} — a {} has no input port", to.Type, to.ID, to.Type));
      continue;
    }
    // A link out of a route must carry a port that equals one of the declared names exactly. On
    // other nodes a port is only warned about and the link still counts.
    if (from.Type == "route") {
      auto names = routeNames(from);
      if (l.Port.empty()) {
        errs.push_back(fmt::format("link out of route {} names no route — wires from a route carry one of: {}", from.ID, joinComma(names)));
      } else if (std::find(names.begin(), names.end(), l.Port) == names.end()) {
        errs.push_back(fmt::format("link out of route {} names route {}, which it does not declare (it has: {})", from.ID,
                                   Quote(l.Port), joinComma(names)));
      }
    } else if (!l.Port.empty()) {
      warns.push_back(fmt::format("link out of {} {} carries a port name, which only route nodes use", from.Type, from.ID));
    }
    // Two links between the same nodes are entered twice in both maps. The counts stay in step,
    // and the cycle check takes them off twice.
    adj[l.From].push_back(l.To);
    indeg[l.To]++;
  }

  // 5. Cycles.
  if (errs.empty()) {
    // Removes nodes whose incoming links are used up, until none is left to remove. With a -> b, b
    // -> c and c -> b only a is taken, so 1 of 3 shows a cycle. The work is done on a copy of the
    // counts.
    std::map<std::string, int> left = indeg;
    std::deque<std::string> q;
    for (const auto& [id, d] : left)
      if (d == 0) q.push_back(id);
    size_t taken = 0;
    while (!q.empty()) {
      std::string id = q.front();
      q.pop_front();
      ++taken;
      // Indexing adds an empty list for a node without outgoing links, which changes nothing for
      // the walks below.
      for (const auto& nb : adj[id])
        if (--left[nb] == 0) q.push_back(nb);
    }
    if (taken < reg.size()) {
      std::vector<std::string> stuck;
      // Nodes that still have unused incoming links include those downstream of the loop, so the
      // list can be longer than the loop itself.
      for (const auto& [id, d] : left)
        if (d > 0) stuck.push_back(id);
      errs.push_back(fmt::format("cycle through node(s) {} — a pipeline is a DAG", joinComma(stuck)));
    }
  }

  // 6. Reachability.
  if (errs.empty() && nSources > 0 && nTargets > 0) {
    auto fromSrc = reach(reg, adj, "source", false);
    auto toTgt = reach(reg, adj, "target", true);
    // Nodes are looked at from both ends, so one that hangs loose gets two warnings. Sources need
    // no path from a source and targets none to a target.
    for (const auto& [id, n] : reg) {
      if (n->Type != "source" && fromSrc.count(id) == 0) warns.push_back(fmt::format("{} {} is not reachable from any source", n->Type, id));
      if (n->Type != "target" && toTgt.count(id) == 0) warns.push_back(fmt::format("{} {} never reaches a target", n->Type, id));
    }
  }
  res.OK = errs.empty();
  return res;
}

}  // namespace vexil::pipespec
