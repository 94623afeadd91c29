// Agent memory: remembering, recall (plain and hybrid) and the activity record.
#include "lake/embed/memory.h"

#include <re2/re2.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "lake/docs/find.h"
#include "lake/docs/put.h"

namespace vexil::lake {

namespace {

// Patterns for words that are better matched exactly than by meaning: versions such as v1.2.3,
// lowercase hex runs of 6 to 64, keys such as AB-12, and # with two or more digits. A plain number
// of six digits also fits the hex pattern.
const std::vector<std::unique_ptr<RE2>>& identifierRes() {
  static const auto* res = [] {
    auto* v = new std::vector<std::unique_ptr<RE2>>();
    for (const char* p : {R"(\bv?\d+(?:\.\d+){1,3}\b)", R"(\b[0-9a-f]{6,64}\b)", R"(\b[A-Z][A-Z0-9]{1,9}-\d+\b)",
                          R"(#\d{2,}\b)"}) {
      v->push_back(std::make_unique<RE2>(p));
    }
    return v;
  }();
  return *res;
}

std::string nowRFC3339() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One lock per activity file: read, append and replace run one at a time.
std::mutex& activityLock(const std::string& path) {
  // This mutex protects just the map. Entries are not erased, so the returned reference stays
  // valid after it is released.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> lk(mu);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::string activityPath(repo::Repo& r) { return base::JoinPath(r.Root(), "memory-activity.json"); }

// A missing or unreadable file gives an empty history, and a single entry that is not an object
// discards the whole list.
std::vector<MemoryOp> readActivity(const std::string& path) {
  std::vector<MemoryOp> out;
  auto text = base::ReadFile(path);
  if (!text.ok()) return out;
  auto j = base::ParseJson(*text);
  if (!j.ok() || !j->is_array()) return out;
  for (const auto& e : *j) {
    if (!e.is_object()) return {};
    out.push_back(MemoryOpFromJSON(e));
  }
  return out;
}

// A document without a matching distance gets 0.0.
std::vector<HybridHit> hitsOf(const FindResult& f, bool exact) {
  std::vector<HybridHit> out;
  for (size_t i = 0; i < f.docs.size(); ++i) {
    out.push_back({f.docs[i], i < f.dists.size() ? f.dists[i] : 0.0, exact});
  }
  return out;
}

}  // namespace

base::Json MemoryOpJSON(const MemoryOp& op) {
  base::Json j = base::Json::object();
  j["ms"] = op.Ms;
  j["op"] = op.Op;
  // Empty texts and zero numbers are left out; MemoryOpFromJSON reads an absent key as the same
  // empty or zero value.
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = base::ValidUtf8(v);
  };
  auto num = [&](const char* k, int64_t v) {
    if (v != 0) j[k] = v;
  };
  text("agent", op.Agent);
  text("collection", op.Collection);
  text("text", op.Text);
  num("tokens", op.Tokens);
  num("tookMs", op.TookMs);
  num("results", op.Results);
  text("via", op.Via);
  text("answeredBy", op.AnsweredBy);
  text("node", op.Node);
  return j;
}

MemoryOp MemoryOpFromJSON(const base::Json& j) {
  MemoryOp op;
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_number() ? it->get<int64_t>() : int64_t{0};
  };
  op.Ms = num("ms");
  op.Op = text("op");
  op.Agent = text("agent");
  op.Collection = text("collection");
  op.Text = text("text");
  op.Tokens = num("tokens");
  op.TookMs = num("tookMs");
  op.Results = num("results");
  op.Via = text("via");
  op.AnsweredBy = text("answeredBy");
  op.Node = text("node");
  return op;
}

base::Json MemoryLinkJSON(const MemoryLink& l) {
  base::Json j = base::Json::object();
  j["name"] = l.Name;
  if (!l.Hook.empty()) j["hook"] = base::ValidUtf8(l.Hook);
  return j;
}

base::Result<std::string> Remember(repo::Repo& r, std::string_view collection, std::string_view id,
                                   std::string_view text, const std::map<std::string, base::Json>& meta) {
  if (text.empty()) return base::Error("nothing to remember");
  auto v = EmbedText(text);
  if (!v.ok()) return v.status();
  std::string docID(id);
  // An id derived from the text means that remembering the same text twice yields the same id: "m"
  // plus 16 hex digits.
  if (docID.empty()) docID = "m" + base::Sha256Hex(text).substr(0, 16);
  base::Json doc = base::Json::object();
  doc["_id"] = docID;
  doc["text"] = base::ValidUtf8(text);
  doc["emb"] = *v;
  doc["ts"] = nowRFC3339();
  for (const auto& [k, val] : meta) {
    // Metadata cannot replace the id, the text or its vector, but it can replace the timestamp set
    // above.
    if (k == "_id" || k == "text" || k == "emb") continue;
    doc[k] = val;
  }
  auto put = DocPutTS(r, collection, {doc});
  if (!put.ok()) return put.status();
  return docID;
}

base::Result<base::Json> RecallFilter(std::string_view field, std::string_view text) {
  auto v = EmbedText(text);
  if (!v.ok()) return v.status();
  base::Json f = base::Json::object();
  f[field.empty() ? std::string("emb") : std::string(field)] = base::Json{{"$similar", *v}};
  return f;
}

std::vector<base::Json> RecallPreviews(const std::vector<std::string>& docs, const std::vector<double>& dists,
                                       int64_t maxChars) {
  std::vector<base::Json> out;
  for (size_t i = 0; i < docs.size(); ++i) {
    auto j = base::ParseJson(docs[i]);
    if (!j.ok() || !j->is_object()) continue;
    j->erase("emb");
    // Distance becomes similarity, rounded to three places: 0.1234 gives 0.8766, then 877 / 1000 =
    // 0.877.
    if (i < dists.size()) (*j)["similarity"] = std::round((1 - dists[i]) * 1000) / 1000;
    auto t = j->find("text");
    if (t != j->end() && t->is_string()) {
      const std::string text = t->get<std::string>();
      (*j)["textLen"] = static_cast<int64_t>(text.size());
      // Zero asks for the default length and a negative value turns cutting off. textLen above
      // keeps the full size in bytes either way.
      const int64_t limit = maxChars == 0 ? recallPreviewChars : maxChars;
      if (maxChars >= 0 && static_cast<int64_t>(text.size()) > limit) {
        (*j)["text"] = base::ValidUtf8(text.substr(0, static_cast<size_t>(limit))) + "…";
      }
    }
    out.push_back(std::move(*j));
  }
  return out;
}

std::vector<std::string> IdentifierTokens(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  const re2::StringPiece all(text.data(), text.size());
  for (const auto& re : identifierRes()) {
    size_t pos = 0;
    re2::StringPiece m;
    // Matching the whole text from an offset, not a shortened copy, lets the word boundary see the
    // character before the offset.
    while (pos <= text.size() && re->Match(all, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      std::string tok(m.data(), m.size());
      if (seen.insert(tok).second) out.push_back(tok);
      const size_t end = static_cast<size_t>(m.data() - text.data()) + m.size();
      // Stepping past an empty match keeps the loop from standing still.
      pos = m.empty() ? end + 1 : end;
    }
  }
  return out;
}

// Joins two searches: documents that contain an identifier from the query, and plain similarity. A
// failure of the first is ignored and costs just the exact hits; a failure of the second is
// returned.
base::Result<std::vector<HybridHit>> HybridRecall(repo::Repo& r, std::string_view collection, std::string_view field,
                                                  std::string_view text, int64_t k) {
  auto plain = RecallFilter(field, text);
  if (!plain.ok()) return plain.status();
  const auto tokens = IdentifierTokens(text);
  if (k <= 0) k = 5;
  FindOpts opts;
  opts.Limit = k;
  std::vector<HybridHit> lexical;
  if (!tokens.empty()) {
    base::Json any = base::Json::array();
    for (const auto& t : tokens) any.push_back(base::Json{{"text", base::Json{{"$regex", RE2::QuoteMeta(t)}}}});
    // Exact hits must also pass the similarity filter, which gives them distances like the plain
    // ones.
    base::Json filter = base::Json{{"$and", base::Json::array({base::Json{{"$or", any}}, *plain})}};
    auto found = docFindCore(r, collection, filter, opts, true);
    if (found.ok()) lexical = hitsOf(*found, true);
  }
  auto found = docFindCore(r, collection, *plain, opts, true);
  if (!found.ok()) return found.status();
  std::vector<HybridHit> out;
  std::set<std::string> ids;
  // Exact hits go in first, so a document found by both searches keeps its exact mark. Documents
  // without a usable _id are skipped, since they could not be checked for repeats.
  for (auto& h : lexical) {
    auto j = base::ParseJson(h.Doc);
    if (!j.ok() || !j->is_object()) continue;
    auto id = j->find("_id");
    if (id == j->end() || !id->is_string() || id->get<std::string>().empty()) continue;
    if (!ids.insert(id->get<std::string>()).second) continue;
    out.push_back(std::move(h));
  }
  for (auto& h : hitsOf(*found, false)) {
    auto j = base::ParseJson(h.Doc);
    if (!j.ok() || !j->is_object()) continue;
    auto id = j->find("_id");
    if (id == j->end() || !id->is_string() || id->get<std::string>().empty()) continue;
    if (!ids.insert(id->get<std::string>()).second) continue;
    out.push_back(std::move(h));
  }
  // Each search may return k hits. With k = 5, three exact and five plain hits sharing one
  // document make seven, and the last two are dropped.
  if (static_cast<int64_t>(out.size()) > k) out.resize(static_cast<size_t>(k));
  return out;
}

// Works on a best-effort basis: a failure to encode or write returns quietly, so the operation
// being recorded is not affected.
void RecordMemoryOp(repo::Repo& r, MemoryOp op) {
  op.Ms = nowMs();
  if (op.Node.empty()) op.Node = r.Config().NodeName;
  if (op.Text.size() > 120) op.Text = op.Text.substr(0, 120) + "…";
  const std::string path = activityPath(r);
  // Held from read to rename; otherwise two threads could read the same list and one entry would
  // be lost.
  std::lock_guard<std::mutex> lk(activityLock(path));
  auto ops = readActivity(path);
  ops.push_back(op);
  // Drops the oldest entries, which are at the front.
  if (ops.size() > memActivityKeep) ops.erase(ops.begin(), ops.end() - memActivityKeep);
  base::Json arr = base::Json::array();
  for (const auto& o : ops) arr.push_back(MemoryOpJSON(o));
  auto enc = base::EncodeJson(arr);
  if (!enc.ok()) return;
  // A name of this write's own, so no other writer's file is renamed in its place.
  const std::string tmp = path + "." + base::RandomHex(12) + ".tmp";
  if (!base::WriteFile(tmp, *enc, 0644).ok()) {
    std::remove(tmp.c_str());
    return;
  }
  // Renaming replaces the file in one step, so MemoryActivity, which takes no lock, reads either
  // the old list or the new one.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) std::remove(tmp.c_str());
}

// The file is kept oldest first; callers get the newest first.
std::vector<MemoryOp> MemoryActivity(repo::Repo& r) {
  auto ops = readActivity(activityPath(r));
  return std::vector<MemoryOp>(ops.rbegin(), ops.rend());
}

}  // namespace vexil::lake
