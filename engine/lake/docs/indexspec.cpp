/*
 * Translates index declarations of a collection between their stored JSON, the IndexSpec form and
 * the member columns they call for, and implements listing, declaring and dropping. Declarations
 * are read through collectionIndexSpecs, which takes the "indexes" policy and falls back to older
 * manifest keys and policies. wantedOf turns them into columns, which materializedRec::carries
 * compares with what a manifest records. Policies are reached through process-wide hooks that must
 * be installed with SetIndexPolicyHooks before DocCreateIndexes or DocDropIndex can work; listing
 * works without them.
 */
#include "lake/docs/indexspec.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/format.h"
#include "lake/tables/datakeys.h"
#include "lake/duck.h"
#include "lake/docs/filter.h"
#include "lake/docs/find.h"
#include "lake/docs/member.h"
#include "lake/docs/members.h"
#include "lake/tables/views.h"

namespace vexil::lake {

namespace {

using base::Json;

std::mutex g_hooks_mu;
IndexPolicyHooks g_hooks;

// Returns a copy, so the lock is not held while a hook runs and a later SetIndexPolicyHooks does
// not disturb a caller halfway through. Members may be empty, so callers test the ones they need.
IndexPolicyHooks hooks() {
  std::lock_guard<std::mutex> lk(g_hooks_mu);
  return g_hooks;
}

const base::Status kNoPolicies = base::Error("collection policies are not available");

bool nonEmptyObject(const Json& v) { return v.is_object() && !v.empty(); }

std::vector<std::string> textList(const Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// A policy, falling back to the newest manifest's key of the same name.
std::optional<Json> policyOrManifest(repo::Repo& r, std::string_view name, const char* policy) {
  auto h = hooks();
  if (h.get) {
    if (auto v = h.get(r, name, policy)) return v;
  }
  auto m = latestManifestRaw(r, name);
  // The value is returned as stored, possibly null or of another type, so callers check it.
  if (m && m->is_object() && m->contains(policy)) return m->at(policy);
  return std::nullopt;
}

bool hasTextPart(const IndexSpec& s) {
  for (const auto& p : keyParts(s.Key))
    if (p.Kind == "text") return true;
  return false;
}

// Only the sign of a number matters, with 0 taken as ascending: 5 gives "1" and -2 gives "-1". A
// string is its own kind, and anything else gives an empty kind, which DocCreateIndexes refuses.
std::string kindOf(const Json& v) {
  if (v.is_number()) return v.get<double>() >= 0 ? "1" : "-1";
  if (v.is_string()) return v.get<std::string>();
  return "";
}

IndexSpec simpleSpec(const std::string& field, const std::string& type) {
  IndexSpec s;
  s.Key = Json::object();
  s.Key[field] = 1;
  s.Name = defaultIndexName(s.Key);
  s.Type = type;
  return s;
}

std::string sortedCanon(const Json& v) { return base::CanonicalJson(v); }

}  // namespace

void SetIndexPolicyHooks(IndexPolicyHooks h) {
  std::lock_guard<std::mutex> lk(g_hooks_mu);
  g_hooks = std::move(h);
}

// ---- Records ----------------------------------------------------------------------------------

base::Json indexSpecJSON(const IndexSpec& s) {
  Json o = Json::object();
  o["name"] = s.Name;
  o["key"] = s.Key.is_object() ? s.Key : Json::object();
  // Optional keys are written only when set; indexSpecFrom leaves a missing key at the member's
  // default, so a record survives the round trip.
  if (s.Unique) o["unique"] = true;
  if (nonEmptyObject(s.Partial)) o["partialFilterExpression"] = s.Partial;
  if (s.Expire) o["expireAfterSeconds"] = *s.Expire;
  if (s.Sparse) o["sparse"] = true;
  if (nonEmptyObject(s.Weights)) o["weights"] = s.Weights;
  if (!s.Type.empty()) o["type"] = s.Type;
  return o;
}

// A missing key is fine, but a value of the wrong type makes get throw, and the whole record is
// then refused with nullopt.
std::optional<IndexSpec> indexSpecFrom(const base::Json& v) {
  if (!v.is_object()) return std::nullopt;
  IndexSpec s;
  try {
    if (v.contains("name")) s.Name = v.at("name").get<std::string>();
    if (v.contains("key")) s.Key = v.at("key");
    if (v.contains("unique")) s.Unique = v.at("unique").get<bool>();
    if (v.contains("partialFilterExpression") && !v.at("partialFilterExpression").is_null())
      s.Partial = v.at("partialFilterExpression");
    if (v.contains("expireAfterSeconds") && !v.at("expireAfterSeconds").is_null())
      s.Expire = v.at("expireAfterSeconds").get<double>();
    if (v.contains("sparse")) s.Sparse = v.at("sparse").get<bool>();
    if (v.contains("weights") && !v.at("weights").is_null()) s.Weights = v.at("weights");
    if (v.contains("type")) s.Type = v.at("type").get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // These three are copied without conversion, so nothing has checked their type yet.
  if (!s.Key.is_null() && !s.Key.is_object()) return std::nullopt;
  if (!s.Partial.is_null() && !s.Partial.is_object()) return std::nullopt;
  if (!s.Weights.is_null() && !s.Weights.is_object()) return std::nullopt;
  return s;
}

base::Json indexListingJSON(const IndexListing& l) {
  Json o = Json::object();
  Json specs = Json::array();
  for (const auto& s : l.Specs) specs.push_back(indexSpecJSON(s));
  o["indexes"] = specs;
  o["materialized"] = l.Materialized;
  o["pendingRewrite"] = l.Pending;
  o["members"] = l.Members;
  o["bytes"] = l.Bytes;
  if (!l.NotEnforced.empty()) o["notEnforced"] = l.NotEnforced;
  return o;
}

// Parts keep the iteration order of the key object. Callers rely on it where they treat the first
// part as the leading field.
std::vector<keyPart> keyParts(const base::Json& key) {
  std::vector<keyPart> out;
  if (!key.is_object()) return out;
  for (auto it = key.begin(); it != key.end(); ++it) out.push_back({it.key(), kindOf(it.value())});
  return out;
}

// Reverses keyParts, except that numbers come back as plain 1 or -1: {"a": 5} becomes {"a": 1}.
base::Json keyOf(const std::vector<keyPart>& parts) {
  Json k = Json::object();
  for (const auto& p : parts) {
    if (p.Kind == "1") k[p.Field] = 1;
    else if (p.Kind == "-1") k[p.Field] = -1;
    else k[p.Field] = p.Kind;
  }
  return k;
}

// Joins field and kind of each part with underscores, so {"loc": "2dsphere"} is named
// "loc_2dsphere". An empty key gives an empty name.
std::string defaultIndexName(const base::Json& key) {
  std::string o;
  for (const auto& p : keyParts(key)) {
    if (!o.empty()) o += "_";
    o += p.Field + "_" + p.Kind;
  }
  return o;
}

// The name is the identity of a declaration: an equal name replaces the old one in its place, a
// new name goes to the end. An empty name is filled in first, so that two unnamed declarations of
// one key match.
std::vector<IndexSpec> upsertSpec(std::vector<IndexSpec> list, IndexSpec s) {
  if (s.Name.empty()) s.Name = defaultIndexName(s.Key);
  for (auto& e : list) {
    if (e.Name == s.Name) {
      e = std::move(s);
      return list;
    }
  }
  list.push_back(std::move(s));
  return list;
}

// Collects the columns that the declarations need. A field gets one column, and the first
// declaration that names it decides the group: if "n" comes first with type number and later with
// string, only Num holds it. A declaration without a type falls into Text.
memberCols wantedOf(const std::vector<IndexSpec>& specs) {
  memberCols w;
  std::set<std::string> taken;
  for (const auto& s : specs) {
    for (const auto& p : keyParts(s.Key)) {
      if (p.Kind == "1" || p.Kind == "-1") {
        // Expiring declarations, "_id" and names that begin with "_fts" ask for no column here.
        if (s.Expire || taken.count(p.Field) || p.Field.rfind("_fts", 0) == 0 || p.Field == "_id") continue;
        taken.insert(p.Field);
        if (s.Type == "array") w.Arr.push_back(p.Field);
        else if (s.Type == "number") w.Num.push_back(p.Field);
        else w.Text.push_back(p.Field);
      } else if (p.Kind == "text") {
        if (nonEmptyObject(s.Weights)) {
          // Weights name the searched fields and replace what earlier parts collected; the names
          // "_fts" and "_ftsx" in a key are placeholders, not document fields.
          w.Search.clear();
          for (auto it = s.Weights.begin(); it != s.Weights.end(); ++it) w.Search.push_back(it.key());
          std::sort(w.Search.begin(), w.Search.end());
        } else if (p.Field != "_fts" && p.Field != "_ftsx") {
          w.Search.push_back(p.Field);
        }
      } else if (p.Kind == "2dsphere") {
        // There is room for one geo field, and the first one declared keeps it.
        if (w.Geo.empty()) w.Geo = p.Field;
      }
    }
  }
  return w;
}

// One element of the wrong type discards the whole record, so a caller sees a record that was read
// in full or none.
std::optional<materializedRec> materializedOf(const base::Json* manifest) {
  if (!manifest || !manifest->is_object()) return std::nullopt;
  auto it = manifest->find("materialized");
  if (it == manifest->end() || it->is_null() || !it->is_object()) return std::nullopt;
  materializedRec r;
  try {
    if (it->contains("from")) r.From = it->at("from").get<std::string>();
    auto list = [&](const char* k, std::vector<std::string>& out) {
      if (!it->contains(k)) return;
      for (const auto& e : it->at(k)) out.push_back(e.get<std::string>());
    };
    list("num", r.Cols.Num);
    list("text", r.Cols.Text);
    list("arr", r.Cols.Arr);
    list("search", r.Cols.Search);
    if (it->contains("geo")) r.Cols.Geo = it->at("geo").get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return r;
}

base::Json materializedJSON(const materializedRec& r) {
  Json o = Json::object();
  o["from"] = r.From;
  if (!r.Cols.Num.empty()) o["num"] = r.Cols.Num;
  if (!r.Cols.Text.empty()) o["text"] = r.Cols.Text;
  if (!r.Cols.Arr.empty()) o["arr"] = r.Cols.Arr;
  if (!r.Cols.Search.empty()) o["search"] = r.Cols.Search;
  if (!r.Cols.Geo.empty()) o["geo"] = r.Cols.Geo;
  return o;
}

// Answers whether columns already built cover the wanted ones; extra columns do no harm, except in
// the search list. A wanted text field is also met by a number column, but not the reverse:
// wanting Num {a} from Text {a} gives false.
bool materializedRec::carries(const memberCols& wanted) const {
  auto in = [](const std::vector<std::string>& v, const std::string& f) {
    return std::find(v.begin(), v.end(), f) != v.end();
  };
  for (const auto& f : wanted.Num)
    if (!in(Cols.Num, f)) return false;
  for (const auto& f : wanted.Text)
    if (!in(Cols.Text, f) && !in(Cols.Num, f)) return false;
  for (const auto& f : wanted.Arr)
    if (!in(Cols.Arr, f)) return false;
  if (!wanted.Search.empty()) {
    // The search lists must hold the same fields, in any order: wanting {x} from {x, y} fails.
    // Copies are sorted so that the members stay as they are.
    auto a = wanted.Search, b = Cols.Search;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (b.empty() || a != b) return false;
  }
  if (!wanted.Geo.empty() && Cols.Geo != wanted.Geo) return false;
  return true;
}

// Sorting by name makes the hash independent of the order of declaration. Each declaration adds
// one line such as {"name":"status_1","key":{"status":1},"type":"string"}, and unset options are
// left out, so "unique": false and no "unique" hash alike. A change to this text changes the hash
// of declarations that stayed the same.
std::string specsHash(const std::vector<IndexSpec>& specs) {
  if (specs.empty()) return "";
  auto sorted = specs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const IndexSpec& a, const IndexSpec& b) { return a.Name < b.Name; });
  std::string lines;
  for (const auto& s : sorted) {
    std::string o = "{\"name\":" + base::JsonQuote(s.Name) + ",\"key\":" + (s.Key.is_object() ? s.Key.dump() : "{}");
    if (s.Unique) o += ",\"unique\":true";
    if (nonEmptyObject(s.Partial)) o += ",\"partialFilterExpression\":" + sortedCanon(s.Partial);
    if (s.Expire) o += ",\"expireAfterSeconds\":" + base::FormatFloatJSON(*s.Expire);
    if (s.Sparse) o += ",\"sparse\":true";
    if (nonEmptyObject(s.Weights)) o += ",\"weights\":" + sortedCanon(s.Weights);
    if (!s.Type.empty()) o += ",\"type\":" + base::JsonQuote(s.Type);
    lines += o + "}\n";
  }
  return base::Sha256Hex(lines);
}

// ---- Reading ----------------------------------------------------------------------------------

std::vector<IndexSpec> legacyIndexSpecs(repo::Repo& r, std::string_view name) {
  std::vector<IndexSpec> out;
  auto m = latestManifestRaw(r, name);
  // These three lists build the same name for a field, so a later list replaces the type from an
  // earlier one: "n" in both "indexes" and "ixArr" ends as an array.
  for (const auto& f : manifestStrings(m.get(), "indexes")) out = upsertSpec(out, simpleSpec(f, "number"));
  for (const auto& f : manifestStrings(m.get(), "ixText")) out = upsertSpec(out, simpleSpec(f, "string"));
  for (const auto& f : manifestStrings(m.get(), "ixArr")) out = upsertSpec(out, simpleSpec(f, "array"));
  if (auto ti = manifestStrings(m.get(), "textIndex"); !ti.empty()) {
    IndexSpec s;
    s.Name = "text";
    s.Key = Json{{"_fts", "text"}};
    s.Weights = Json::object();
    // The key holds only "_fts", so the weights are where wantedOf finds the searched fields.
    for (const auto& f : ti) s.Weights[f] = 1;
    out = upsertSpec(out, s);
  }
  if (auto g = policyOrManifest(r, name, "geoIndex"); g && g->is_string() && !g->get<std::string>().empty()) {
    IndexSpec s;
    s.Key = Json::object();
    s.Key[g->get<std::string>()] = "2dsphere";
    out = upsertSpec(out, s);
  }
  if (auto u = policyOrManifest(r, name, "unique")) {
    for (const auto& f : textList(*u)) {
      IndexSpec s = simpleSpec(f, "string");
      // The suffix keeps this declaration from replacing a plain one on the same field, such as
      // "status_1".
      s.Name = f + "_1_unique";
      s.Unique = true;
      out = upsertSpec(out, s);
    }
  }
  if (auto t = policyOrManifest(r, name, "ttl"); t && t->is_object()) {
    auto f = t->find("field");
    auto sec = t->find("seconds");
    // Both a field name and a number of seconds are needed; an incomplete policy is ignored.
    if (f != t->end() && f->is_string() && !f->get<std::string>().empty() && sec != t->end() && sec->is_number()) {
      IndexSpec s = simpleSpec(f->get<std::string>(), "");
      s.Name = f->get<std::string>() + "_1_ttl";
      s.Expire = sec->get<double>();
      out = upsertSpec(out, s);
    }
  }
  return out;
}

std::vector<IndexSpec> collectionIndexSpecs(repo::Repo& r, std::string_view name) {
  auto h = hooks();
  if (h.get) {
    // A stored list settles the matter even when it is empty. DocDropIndex relies on this, as
    // dropping the last index would otherwise bring back what the older keys declare.
    if (auto v = h.get(r, name, "indexes")) {
      std::vector<IndexSpec> out;
      if (!v->is_array()) return out;
      for (const auto& e : *v) {
        auto s = indexSpecFrom(e);
        if (!s) return {};
        out.push_back(*s);
      }
      return out;
    }
  }
  return legacyIndexSpecs(r, name);
}

// ---- Key types --------------------------------------------------------------------------------

namespace {

// The fields whose column type a sample decides: ascending or descending parts of declarations
// that neither carry a type nor expire, text search and "_id" aside; each once, first seen first.
std::vector<std::string> untypedFields(const std::vector<IndexSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) {
    if (!s.Type.empty() || s.Expire) continue;
    for (const auto& p : keyParts(s.Key)) {
      if (p.Kind != "1" && p.Kind != "-1") continue;
      if (p.Field.rfind("_fts", 0) == 0 || p.Field == "_id") continue;
      if (std::find(out.begin(), out.end(), p.Field) == out.end()) out.push_back(p.Field);
    }
  }
  return out;
}

// A count may arrive as a number or as decimal text; a missing or unreadable one counts as 0.
int64_t countOf(const Json& row, const std::string& key) {
  auto it = row.find(key);
  if (it == row.end()) return 0;
  if (it->is_number()) return it->get<int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

// Gives untyped declarations a type by counting the JSON types of their fields in a sample of the
// documents, with one query for all fields. The result is stored through the set hook, so later
// calls find those types settled and need not sample for them again.
base::Result<std::vector<IndexSpec>> resolveKeyTypes(repo::Repo& r, std::string_view name,
                                                     const std::vector<std::string>& members) {
  std::vector<IndexSpec> specs = collectionIndexSpecs(r, name);
  const std::vector<std::string> fields = untypedFields(specs);
  if (fields.empty() || members.empty()) return specs;

  std::string items;
  for (size_t i = 0; i < fields.size(); i++) {
    const std::string t = "json_type(doc, " + sqlQuote(jpath(fields[i])) + ")";
    if (i > 0) items += ", ";
    // For field number i, n counts numbers, v values other than null and a arrays. Numbered
    // aliases avoid putting field names into column names.
    items += fmt::format(
        "count(*) FILTER (WHERE {0} IN ('UBIGINT','BIGINT','DOUBLE')) AS n{1}, count(*) FILTER (WHERE {0} IS NOT NULL "
        "AND {0} <> 'NULL') AS v{1}, count(*) FILTER (WHERE {0} = 'ARRAY') AS a{1}",
        t, i);
  }
  const std::string view = collectionView(name);
  const std::string query =
      fmt::format("SELECT {} FROM (SELECT doc FROM \"{}\" USING SAMPLE reservoir(20000 ROWS))", items, view);
  ASSIGN_OR_RETURN(std::string key, collKey(r, name));
  auto out = runWithViewsKeyedStmts(r, view, members, key, {}, query, true);
  if (!out.ok()) return base::Errorf("sampling key types: {}", out.status().message());
  Json rows = Json::array();
  // Blank output is taken as no rows, which leaves every field at the default type, string.
  if (out->find_first_not_of(" \t\r\n") != std::string::npos) {
    auto parsed = base::ParseJson(*out);
    if (!parsed.ok()) return base::Errorf("bad duckdb output: {}", parsed.status().message());
    if (!parsed->is_array()) return base::Error("bad duckdb output: not a list of rows");
    for (const auto& row : *parsed)
      if (!row.is_object()) return base::Error("bad duckdb output: not a list of rows");
    rows = std::move(parsed).value();
  }

  std::map<std::string, std::string> typed;
  for (size_t i = 0; i < fields.size(); i++) {
    std::string type = "string";
    if (rows.size() == 1) {
      const Json& row = rows[0];
      const int64_t n = countOf(row, fmt::format("n{}", i)), v = countOf(row, fmt::format("v{}", i)),
                    a = countOf(row, fmt::format("a{}", i));
      // One array is enough for array, but number needs every non-null value to be one: 100 of 100
      // gives number, 99 of 100 gives string. A field with no values in the sample stays string.
      if (a > 0) type = "array";
      else if (v > 0 && n == v) type = "number";
    }
    typed[fields[i]] = type;
  }

  bool changed = false;
  for (auto& s : specs) {
    if (!s.Type.empty() || s.Expire) continue;
    const auto parts = keyParts(s.Key);
    if (parts.empty()) continue;
    if (std::any_of(parts.begin(), parts.end(), [](const keyPart& p) { return p.Kind == "text"; })) continue;
    // The first part decides for a compound key. A leading field that was not sampled, such as
    // "_id", leaves the type empty.
    auto it = typed.find(parts[0].Field);
    if (it == typed.end()) continue;
    s.Type = it->second;
    changed = true;
  }
  if (changed) {
    auto h = hooks();
    if (h.set) {
      Json arr = Json::array();
      for (const auto& s : specs) arr.push_back(indexSpecJSON(s));
      RETURN_IF_ERROR(h.set(r, name, "indexes", arr));
    }
  }
  return specs;
}

std::string geoPolicyOf(repo::Repo& r, std::string_view name) {
  auto g = policyOrManifest(r, name, "geoIndex");
  return g && g->is_string() ? g->get<std::string>() : std::string();
}

// Writes the "geoIndex" policy only when the field changed. An empty geo passes nullopt instead of
// a value, and without a set hook nothing is done.
base::Status followGeoPolicy(repo::Repo& r, std::string_view name, const std::string& before, const std::string& geo) {
  if (before == geo) return base::OkStatus();
  auto h = hooks();
  if (!h.set) return base::OkStatus();
  std::optional<Json> v;
  if (!geo.empty()) v = Json(geo);
  return h.set(r, name, "geoIndex", v);
}

// ---- Listing, declaring, dropping -------------------------------------------------------------

base::Status checkColumnNames(const std::vector<IndexSpec>& specs) {
  const memberCols w = wantedOf(specs);
  std::vector<std::pair<std::string, std::string>> cols;  // (column, field)
  for (const auto& f : w.Num) cols.push_back({"ix_" + nonIdent(f), f});
  for (const auto& f : w.Text) cols.push_back({"ixt_" + nonIdent(f), f});
  for (const auto& f : w.Arr) cols.push_back({"ixa_" + nonIdent(f), f});
  // The prefixes keep the three groups apart, so a clash arises only between two fields of one
  // group whose nonIdent forms are equal.
  for (size_t i = 0; i < cols.size(); i++)
    for (size_t j = 0; j < i; j++)
      if (cols[i].first == cols[j].first && cols[i].second != cols[j].second)
        return base::Errorf("index field {} shares column {} with {}", base::Quote(cols[i].second), cols[i].first,
                            base::Quote(cols[j].second));
  return base::OkStatus();
}

base::Result<IndexListing> DocIndexes(repo::Repo& r, std::string_view name) {
  auto cm = collectionMembers(r, name, false, true);
  std::optional<CollMembers> members;
  if (!cm.ok()) {
    // An unknown collection may still have declarations, so that error is let through; it is
    // recognised by its text, which must therefore keep these words.
    if (cm.status().message().find("unknown collection") == std::string::npos) return cm.status();
  } else {
    members = *cm;
  }
  IndexListing l;
  l.Specs = collectionIndexSpecs(r, name);
  if (!members) {
    if (l.Specs.empty()) return base::Errorf("unknown collection {}", base::Quote(name));
    l.Pending = true;
    return l;
  }
  l.Members = static_cast<int64_t>(members->Members.size());
  // If the files cannot be listed, the size stays 0 and the listing still succeeds.
  if (auto files = r.ListFiles(false); files.ok()) {
    std::set<std::string> ms(members->Members.begin(), members->Members.end());
    for (const auto& f : *files)
      if (ms.count(f.Hash)) l.Bytes += f.Length;
  }
  const memberCols wanted = wantedOf(l.Specs);
  auto m = latestManifestRaw(r, name);
  if (auto rec = materializedOf(m.get())) {
    l.Materialized = rec->carries(wanted) && (l.Members == 1 || deltaAware(r, name, members->Members));
  } else {
    auto h = hooks();
    const bool policy = h.get && h.get(r, name, "indexes").has_value();
    // Without a record, a single member counts as materialized only while no "indexes" policy
    // exists.
    l.Materialized = l.Members == 1 && !policy;
  }
  const bool wantsAny = !wanted.Num.empty() || !wanted.Text.empty() || !wanted.Arr.empty() ||
                        !wanted.Search.empty() || !wanted.Geo.empty();
  // Declarations that need no column, such as an expiring one alone, leave nothing pending here.
  l.Pending = !l.Materialized && wantsAny;
  for (const auto& s : l.Specs)
    if (s.Unique && keyParts(s.Key).size() > 1) l.NotEnforced.push_back(s.Name + ": compound unique is recorded, not enforced");
  return l;
}

base::Result<std::vector<IndexSpec>> DocCreateIndexes(repo::Repo& r, std::string_view name,
                                                      const std::vector<IndexSpec>& given) {
  auto h = hooks();
  if (!h.get || !h.set || !h.declare || !h.uniqueDuplicates) return kNoPolicies;
  auto cm = collectionMembers(r, name, true, true);
  std::optional<CollMembers> members;
  if (!cm.ok()) {
    if (cm.status().message().find("unknown collection") == std::string::npos) return cm.status();
  } else {
    members = *cm;
  }
  std::vector<IndexSpec> list = collectionIndexSpecs(r, name);
  std::vector<std::string> unique;
  if (auto u = h.get(r, name, "unique")) unique = textList(*u);
  // The loop only appends to unique, so comparing sizes later is enough to see whether it changed.
  const size_t uniqueBefore = unique.size();
  for (IndexSpec s : given) {
    const auto parts = keyParts(s.Key);
    if (parts.empty()) return base::Error("index needs a key, e.g. {\"status\": 1}");
    if (parts.size() == 1 && parts[0].Field == "_id") return base::Error("_id is always indexed");
    for (const auto& p : parts)
      if (p.Kind != "1" && p.Kind != "-1" && p.Kind != "text" && p.Kind != "2dsphere")
        return base::Errorf("index kind {} on {} is not supported (1, -1, 2dsphere, text)", base::Quote(p.Kind),
                            base::Quote(p.Field));
    if (!s.Type.empty() && s.Type != "number" && s.Type != "string" && s.Type != "array")
      return base::Errorf("type must be number, string or array, not {}", base::Quote(s.Type));
    // The name is settled here because the checks below use it to tell a redeclaration from a
    // different index.
    if (s.Name.empty()) s.Name = defaultIndexName(s.Key);
    // A partial filter that does not compile would fail every later put.
    if (nonEmptyObject(s.Partial)) {
      if (auto c = CompileFilter(s.Partial, nullptr); !c.ok())
        return base::Errorf("partial filter of index {}: {}", base::Quote(s.Name), c.status().message());
    }
    if (hasTextPart(s)) {
      if (s.Unique || s.Expire) return base::Error("a text index is neither unique nor expiring");
      // A collection has one text index, so a new one removes those under other names.
      std::erase_if(list, [&](const IndexSpec& o) { return o.Name != s.Name && hasTextPart(o); });
    }
    if (s.Unique) {
      if (parts[0].Kind == "2dsphere" || parts[0].Kind == "text") return base::Error("a unique index is on scalar fields");
      if (parts.size() == 1) {
        // The hook receives no filter, so it is not asked about a partial index; without members
        // there is nothing to search.
        if (!nonEmptyObject(s.Partial) && members && !members->Members.empty())
          RETURN_IF_ERROR(h.uniqueDuplicates(r, name, parts[0].Field, members->Members));
        // Only a single-field declaration reaches the "unique" policy; DocIndexes reports a
        // compound one as not enforced.
        if (std::find(unique.begin(), unique.end(), parts[0].Field) == unique.end()) unique.push_back(parts[0].Field);
      }
    }
    if (s.Expire) {
      if (parts.size() != 1 || (parts[0].Kind != "1" && parts[0].Kind != "-1"))
        return base::Error("an expiring index is on one date field");
      for (const auto& o : list)
        if (o.Name != s.Name && o.Expire)
          return base::Errorf("one expiring index per collection ({} already expires)", o.Name);
      RETURN_IF_ERROR(h.set(r, name, "ttl", Json{{"field", parts[0].Field}, {"seconds", *s.Expire}}));
    }
    // The check sees the new declaration together with the accepted ones, as each can be fine
    // alone and still clash over a column.
    auto next = upsertSpec(list, s);
    RETURN_IF_ERROR(checkColumnNames(next));
    list = std::move(next);
  }
  if (unique.size() != uniqueBefore) {
    if (members) {
      RETURN_IF_ERROR(h.declare(r, name, Json{{"unique", unique}}));
    } else {
      RETURN_IF_ERROR(h.set(r, name, "unique", Json(unique)));
    }
  }
  Json arr = Json::array();
  for (const auto& s : list) arr.push_back(indexSpecJSON(s));
  RETURN_IF_ERROR(h.set(r, name, "indexes", arr));
  return list;
}

base::Result<std::vector<IndexSpec>> DocDropIndex(repo::Repo& r, std::string_view name, std::string_view index) {
  auto h = hooks();
  if (!h.get || !h.set || !h.declare) return kNoPolicies;
  auto list = collectionIndexSpecs(r, name);
  auto it = std::find_if(list.begin(), list.end(), [&](const IndexSpec& s) { return s.Name == index; });
  if (it == list.end()) return base::Errorf("no index named {} on {}", base::Quote(index), name);
  const IndexSpec dropped = *it;
  std::vector<IndexSpec> rest;
  for (const auto& s : list)
    if (s.Name != index) rest.push_back(s);
  if (dropped.Unique) {
    std::vector<std::string> unique;
    if (auto u = h.get(r, name, "unique")) unique = textList(*u);
    const auto parts = keyParts(dropped.Key);
    if (!parts.empty()) {
      auto u = std::find(unique.begin(), unique.end(), parts[0].Field);
      if (u != unique.end()) unique.erase(u);
    }
    auto cm = collectionMembers(r, name, false, true);
    if (!cm.ok() || !*cm) return base::Errorf("unknown collection {}", base::Quote(name));
    RETURN_IF_ERROR(h.declare(r, name, Json{{"unique", unique}}));
  }
  // DocCreateIndexes admits one expiring index per collection, so the "ttl" policy goes with it.
  if (dropped.Expire) RETURN_IF_ERROR(h.set(r, name, "ttl", std::nullopt));
  Json arr = Json::array();
  for (const auto& s : rest) arr.push_back(indexSpecJSON(s));
  RETURN_IF_ERROR(h.set(r, name, "indexes", arr));
  return rest;
}

}  // namespace vexil::lake
