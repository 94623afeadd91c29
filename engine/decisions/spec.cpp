/*
 * Stores and reads decision definitions, and converts definitions and results to JSON. A
 * definition is written by checking it with Validate, turning it into a document and putting that
 * into the reserved collection. Reading goes the other way: fetch the text, parse it, decode it
 * with SpecFromJSON, then validate again, because documents can reach the collection without
 * passing through Put. Decoding checks only the types of values; which values are allowed is left
 * to Validate. Both reads try once more after fetching members this node lacks.
 */
#include "decisions/spec.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <re2/re2.h>

#include "base/format.h"
#include "lake/docs/docops.h"
#include "lake/docs/find.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/tables/replicate.h"

namespace vexil::decisions {

using base::Json;

namespace {

// Built once, on first use. One leading letter or digit plus up to 63 more characters makes the
// limit of 64, and names starting with - or _ are refused.
const RE2& nameRe() {
  static const RE2 re("^[a-z0-9][a-z0-9_-]{0,63}$");
  return re;
}

// %v of a 64-bit float.
std::string numText(double v) { return base::FormatFloatGeneral(v); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Decoding helpers: an absent or null key leaves the field as it is; a value of another type
// fails, naming the key.
base::Status wrongType(std::string_view key, std::string_view want) {
  return base::Errorf("json: key {} wants {}", base::Quote(key), want);
}

base::Status getText(const Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return wrongType(key, "a string");
  out = it->get<std::string>();
  return {};
}

base::Status getTexts(const Json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_array()) return wrongType(key, "a list of strings");
  // A list that is present replaces the old one, even when it is empty. If a later element is not
  // a string, out keeps the elements before it, so callers must drop it on failure.
  out.clear();
  for (const auto& e : *it) {
    if (!e.is_string()) return wrongType(key, "a list of strings");
    out.push_back(e.get<std::string>());
  }
  return {};
}

base::Status getFloat(const Json& o, const char* key, double& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  // Whole numbers pass too: 1 is read as 1.0.
  if (!it->is_number()) return wrongType(key, "a number");
  out = it->get<double>();
  return {};
}

base::Status getInt(const Json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  // A number with a fraction, such as 1.5, is refused and not rounded.
  if (it->is_number_integer()) {
    // An unsigned value above INT64_MAX, such as 9223372036854775808, would turn negative in the
    // conversion below.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return wrongType(key, "a 64-bit integer");
    out = it->get<int64_t>();
    return {};
  }
  return wrongType(key, "a 64-bit integer");
}

}  // namespace

bool ValidName(std::string_view name) { return RE2::FullMatch(name, nameRe()); }

std::string HeadFile(std::string_view name) { return std::string(name) + ".decision-head"; }

// The position of an answer is its class index, so the order given in the definition must be kept.
// An unknown type falls through to Options; Validate refuses such a type before it calls this.
std::vector<std::string> Spec::Labels() const {
  if (Type == "noul") return {"false", "true"};
  if (Type == "score") return Levels;
  return Options;
}

// Since 0 stands for unset, a threshold of exactly 0 cannot be expressed. NaN also fails the
// comparison and gives 0.7.
double Spec::Abstain() const { return AbstainBelow > 0 ? AbstainBelow : 0.7; }

std::string Spec::embedderName() const { return Embedder.empty() ? "bge-small" : Embedder; }

// The rules run in a fixed order and the first broken one is returned, so moving a check changes
// which error callers see for a definition with several faults.
base::Status Spec::Validate() const {
  if (!ValidName(ID)) return base::Errorf("decision name {}: lower-case letters, digits, - and _, up to 64", base::Quote(ID));
  if (Type == "score") {
    if (Levels.size() < 2 || Levels.size() > 10) return base::Errorf("a score needs 2\u201310 levels, got {}", Levels.size());
  } else if (Type == "choice") {
    if (Options.size() < 2 || Options.size() > 255)
      return base::Errorf("a choice needs 2\u2013255 options, got {}", Options.size());
  } else if (Type == "noul") {
    if (!Options.empty() || !Levels.empty())
      return base::Error("a noul decision answers true or false; it takes no options or levels");
  } else {
    return base::Errorf("decision type {}: noul, choice or score", base::Quote(Type));
  }
  // Runs after the type check, so Labels() is known to return the list that belongs to the type.
  // For {"a", "b", "a"} the third insert reports that nothing was added, and the answer "a" is
  // refused.
  std::set<std::string> seen;
  for (const auto& a : Labels()) {
    if (a.empty() || !seen.insert(a).second) return base::Errorf("answer {} is empty or listed twice", base::Quote(a));
  }
  if (!Head.empty() && Head != "logistic" && Head != "prototype") return base::Errorf("head {}: logistic or prototype", base::Quote(Head));
  if (!Embedder.empty() && Embedder != "bge-small" && Embedder != "potion-32m" && Embedder != "node")
    return base::Errorf("embedder {}: bge-small (the default), potion-32m or node", base::Quote(Embedder));
  if (Source) {
    if (Source->Collection.empty() || Source->Field.empty()) return base::Error("a source needs a collection and a text field");
    // The prefix covers the collections named after a decision, such as decisions.spam.examples.
    // Without this rule a decision could be fed from its own records.
    if (Source->Collection == kSpecCollection || Source->Collection.starts_with("decisions."))
      return base::Errorf("source {}: a decision reads data, not its own collections", base::Quote(Source->Collection));
    if (Embedder == "node")
      return base::Error(
          "a source is embedded on arrival, which the node embedder does not do (use bge-small or potion-32m)");
  }
  // "none" is another name for the empty value: nothing is logged.
  if (!Log.empty() && Log != "none" && Log != "all" && Log != "abstained")
    return base::Errorf("log {}: all, abstained, or none", base::Quote(Log));
  // A wait of 0 is allowed; a negative one gets the same message as a missing channel or node.
  if (Escalate && (Escalate->Channel.empty() || Escalate->To.empty() || Escalate->WaitMs < 0))
    return base::Error("escalate needs a channel and the node to send to");
  // Written so that NaN fails too.
  if (!(TargetPrecision >= 0 && TargetPrecision < 1))
    return base::Errorf("target_precision {}: between 0 and 1", numText(TargetPrecision));
  if (!(AbstainBelow >= 0 && AbstainBelow < 1))
    return base::Errorf("abstain_below {}: between 0 and 1", numText(AbstainBelow));
  return {};
}

// A key is left out exactly when its field holds the default that SpecFromJSON starts from, so
// decoding the document gives the same definition back. Type and _id are written even when empty.
Json SpecJSON(const Spec& s) {
  Json j = Json::object();
  j["_id"] = s.ID;
  j["type"] = s.Type;
  if (!s.Instructions.empty()) j["instructions"] = s.Instructions;
  if (!s.Options.empty()) j["options"] = s.Options;
  if (!s.Levels.empty()) j["levels"] = s.Levels;
  if (!s.Head.empty()) j["head"] = s.Head;
  if (s.AbstainBelow != 0) j["abstain_below"] = s.AbstainBelow;
  if (!s.Champion.empty()) j["champion"] = s.Champion;
  if (!s.Embedder.empty()) j["embedder"] = s.Embedder;
  if (s.Source) j["source"] = Json{{"collection", s.Source->Collection}, {"field", s.Source->Field}};
  if (s.Escalate) {
    Json e = Json::object();
    e["channel"] = s.Escalate->Channel;
    e["to"] = s.Escalate->To;
    if (!s.Escalate->Model.empty()) e["model"] = s.Escalate->Model;
    if (s.Escalate->WaitMs != 0) e["wait_ms"] = s.Escalate->WaitMs;
    j["escalate"] = std::move(e);
  }
  if (!s.Log.empty()) j["log"] = s.Log;
  if (s.TargetPrecision != 0) j["target_precision"] = s.TargetPrecision;
  return j;
}

base::Result<Spec> SpecFromJSON(const Json& doc) {
  if (!doc.is_object()) return base::Error("json: a decision definition is an object");
  Spec s;
  base::Status st;
  // Keeps the first error and ignores later ones. The arguments are still evaluated, so decoding
  // runs on after a failure: {"_id": 5, "options": "a"} reports _id. The half-filled Spec is
  // dropped at the end.
  auto step = [&](base::Status x) {
    if (st.ok() && !x.ok()) st = std::move(x);
  };
  step(getText(doc, "_id", s.ID));
  step(getText(doc, "type", s.Type));
  step(getText(doc, "instructions", s.Instructions));
  step(getTexts(doc, "options", s.Options));
  step(getTexts(doc, "levels", s.Levels));
  step(getText(doc, "head", s.Head));
  step(getFloat(doc, "abstain_below", s.AbstainBelow));
  step(getText(doc, "champion", s.Champion));
  step(getText(doc, "embedder", s.Embedder));
  // A null source counts as none. An empty object does set Source, with both texts empty, and is
  // then refused by Validate and not here.
  if (auto it = doc.find("source"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      step(wrongType("source", "an object"));
    } else {
      decisions::Source src;
      step(getText(*it, "collection", src.Collection));
      step(getText(*it, "field", src.Field));
      s.Source = std::move(src);
    }
  }
  if (auto it = doc.find("escalate"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      step(wrongType("escalate", "an object"));
    } else {
      decisions::Escalate esc;
      step(getText(*it, "channel", esc.Channel));
      step(getText(*it, "to", esc.To));
      step(getText(*it, "model", esc.Model));
      // WaitMs keeps its default 0 when the key is absent; a negative number decodes and is left
      // to Validate.
      step(getInt(*it, "wait_ms", esc.WaitMs));
      s.Escalate = std::move(esc);
    }
  }
  step(getText(doc, "log", s.Log));
  step(getFloat(doc, "target_precision", s.TargetPrecision));
  if (!st.ok()) return st;
  return s;
}

Json ResultJSON(const Result& r) {
  Json j = Json::object();
  j["decision"] = r.Decision;
  j["value"] = r.Value;
  j["p"] = r.P;
  Json probs = Json::object();
  for (const auto& [k, v] : r.Probabilities) probs[k] = v;
  j["probabilities"] = std::move(probs);
  // Tests whether a value is present, not whether it is zero, so an expected score of 0 is still
  // written.
  if (r.Expected) j["expected"] = *r.Expected;
  j["abstained"] = r.Abstained;
  j["head"] = r.Head;
  j["embedder"] = r.Embedder;
  if (!r.Build.empty()) j["build"] = r.Build;
  if (r.Stored) j["stored"] = true;
  j["micros"] = r.Micros;
  if (!r.Escalation.empty()) j["escalation"] = r.Escalation;
  if (!r.AnsweredBy.empty()) j["answered_by"] = r.AnsweredBy;
  if (r.HeadValue) j["head_value"] = *r.HeadValue;
  if (!r.EscalationError.empty()) j["escalation_error"] = r.EscalationError;
  return j;
}

namespace {

// The condition is recognised by the text of the error, so this phrase must stay in step with the
// message of the document reads.
bool needsMembers(const base::Status& st) { return contains(st.message(), "needs every member local"); }

// Brings the members of "_vexil_decisions" that this node lacks (once per read).
void fetchSpecMembers(repo::Repo& r) {
  (void)lake::FetchMissingMembers(r, lake::CollectionName(kSpecCollection));
}

}  // namespace

base::Status Put(repo::Repo& r, const Spec& s) {
  if (auto st = s.Validate(); !st.ok()) return st;
  // Writing under an _id that exists replaces that definition.
  auto put = lake::DocPutTS(r, kSpecCollection, {SpecJSON(s)});
  if (!put.ok()) return put.status();
  return {};
}

base::Result<Spec> Get(repo::Repo& r, std::string_view name) {
  auto got = lake::DocGet(r, kSpecCollection, name);
  if (!got.ok() && needsMembers(got.status())) {
    // The outcome of the fetch is not looked at; the second read decides. There is no further
    // retry, so a member nobody can supply costs one attempt per call.
    fetchSpecMembers(r);
    got = lake::DocGet(r, kSpecCollection, name);
  }
  // Every read failure ends in this one message, including members still missing after the fetch;
  // the underlying error is not passed on.
  if (!got.ok() || got->empty())
    return base::Errorf("no decision named {} in this library (make one by putting its definition into the collection "
                        "\"{}\" under that name)",
                        base::Quote(name), kSpecCollection);
  auto doc = base::ParseJson(*got);
  if (!doc.ok()) return base::Wrapf(doc.status(), "decision {}", base::Quote(name));
  auto spec = SpecFromJSON(*doc);
  if (!spec.ok()) return base::Wrapf(spec.status(), "decision {}", base::Quote(name));
  // Unlike the two errors above, this one goes out without the decision's name in front, just as
  // Put would return it.
  if (auto st = spec->Validate(); !st.ok()) return st;
  return spec;
}

base::Result<std::vector<Spec>> List(repo::Repo& r) {
  // The null filter selects every document of the collection.
  auto found = lake::docFindCore(r, kSpecCollection, Json(), lake::FindOpts{}, false);
  if (!found.ok() && needsMembers(found.status())) {
    fetchSpecMembers(r);
    found = lake::docFindCore(r, kSpecCollection, Json(), lake::FindOpts{}, false);
  }
  if (!found.ok()) {
    const auto& m = found.status().message();
    // A collection that was never written is an empty list, not a failure. This too goes by
    // message text; any other error, such as members that stay missing, is returned.
    if (contains(m, "no collection") || contains(m, "not found")) return std::vector<Spec>{};
    return found.status();
  }
  std::vector<Spec> out;
  for (const auto& text : found->docs) {
    auto doc = base::ParseJson(text);
    // One broken document must not hide the rest, so it is passed over without an error; Get on
    // its name reports what is wrong.
    if (!doc.ok()) continue;
    auto spec = SpecFromJSON(*doc);
    if (!spec.ok() || !spec->Validate().ok()) continue;
    out.push_back(std::move(*spec));
  }
  // Byte order of the names: "a", "aa", "b".
  std::stable_sort(out.begin(), out.end(), [](const Spec& a, const Spec& b) { return a.ID < b.ID; });
  return out;
}

}  // namespace vexil::decisions
