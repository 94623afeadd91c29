/*
 * Adds embedding vectors to documents, both as rows arrive in a collection and afterwards for
 * those already stored. Install hooks arrive into the lake; for each set of rows it asks
 * sourceField which text field and embedder serve the collection, embeds the missing texts in one
 * call and adds the results with withVector. The answer comes from a cache per repository, guarded
 * by arrMu and dropped when it ages out, when a decision spec is written or when the repository
 * closes. A failing embedder does not stop a write: the rows pass without vectors, and embedSource
 * can fill them in later, batch by batch.
 */
#include "decisions/arrival.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "decisions/escalate.h"
#include "decisions/sql.h"
#include "lake/docs/docops.h"
#include "lake/docs/find.h"
#include "lake/docs/put.h"

namespace vexil::decisions {

namespace {

constexpr size_t kBackfillBatch = 512;

struct ArrivalSources {
  std::chrono::steady_clock::time_point at;
  std::map<std::string, ArrivalSource> field;
};

// Guards the state below. It is not recursive and is held only briefly: listing specs, embedding
// and printing happen outside it.
std::mutex arrMu;
std::map<repo::Repo*, ArrivalSources> arrCache;
std::set<repo::Repo*> arrHooked;  // repositories whose close drops their entry
// When the last warning was given, for whichever repository; empty before the first.
std::optional<std::chrono::steady_clock::time_point> arrWarn;
std::function<std::chrono::steady_clock::time_point()> g_clock;
std::function<void(const std::string&)> g_warn;
ArrivalEmbedderFunc g_arr_embedder;

// Takes arrMu itself, so a caller must not hold it already.
std::chrono::steady_clock::time_point now() {
  std::lock_guard<std::mutex> lk(arrMu);
  return g_clock ? g_clock() : std::chrono::steady_clock::now();
}

Embedder arrivalEmbedder(const std::string& name) {
  ArrivalEmbedderFunc f;
  {
    // The function is copied out under the lock and called after it is released, so a slow
    // embedder does not block other users of arrMu.
    std::lock_guard<std::mutex> lk(arrMu);
    f = g_arr_embedder;
  }
  return f ? f(name) : embedderNamed(name);
}

// Writes documents whose stored text has not moved since it was read; the others were edited
// meanwhile and keep the edit (their vectors come with that write or a later back-fill).
base::Status writeUnchanged(repo::Repo& r, const std::string& coll, const std::vector<base::Json>& docs,
                            const std::vector<std::string>& originals) {
  std::vector<base::Json> keep;
  for (size_t i = 0; i < docs.size(); ++i) {
    auto cur = lake::DocGet(r, coll, base::JsonText(docs[i], "_id"));
    // The comparison is on the raw stored text, so even a change of spacing counts as an edit. A
    // document that can no longer be read is left out too, and so is not brought back.
    if (cur.ok() && *cur == originals[i]) keep.push_back(docs[i]);
  }
  if (keep.empty()) return base::Status();
  auto put = lake::DocPutTS(r, coll, keep);
  return put.ok() ? base::Status() : put.status();
}

}  // namespace

void SetArrivalEmbedder(ArrivalEmbedderFunc f) {
  std::lock_guard<std::mutex> lk(arrMu);
  g_arr_embedder = std::move(f);
}

void SetArrivalClockForTest(std::function<std::chrono::steady_clock::time_point()> f) {
  std::lock_guard<std::mutex> lk(arrMu);
  g_clock = std::move(f);
}

void SetArrivalWarnForTest(std::function<void(const std::string&)> f) {
  std::lock_guard<std::mutex> lk(arrMu);
  g_warn = std::move(f);
}

void ResetArrivalForTest() {
  // arrHooked stays as it is: the close callbacks are still registered, and clearing it would add
  // a second one for the same repository.
  std::lock_guard<std::mutex> lk(arrMu);
  arrCache.clear();
  arrWarn.reset();
  g_clock = nullptr;
  g_warn = nullptr;
  g_arr_embedder = nullptr;
}

void forgetSources(repo::Repo& r) {
  std::lock_guard<std::mutex> lk(arrMu);
  arrCache.erase(&r);
}

ArrivalSource sourceField(repo::Repo& r, const std::string& collection) {
  const auto t = now();
  {
    std::lock_guard<std::mutex> lk(arrMu);
    auto it = arrCache.find(&r);
    // A fresh entry that lacks the collection is an answer too: the empty source, without reading
    // the specs again.
    if (it != arrCache.end() && t - it->second.at <= arrivalTTL) {
      auto f = it->second.field.find(collection);
      return f == it->second.field.end() ? ArrivalSource{} : f->second;
    }
  }
  ArrivalSources built;
  built.at = t;
  auto specs = List(r);
  if (specs.ok()) {
    for (const auto& s : *specs) {
      const std::string emb = s.embedderName();
      // The node embedder stores no vectors with rows, so its decisions add no sources.
      if (emb == "node") continue;
      built.field["decisions." + s.ID + ".examples"] = {"text", emb};
      // The first spec to name a source collection keeps it. If one reads "subject" from a
      // collection and a later one reads "body" from it, arriving rows are embedded by "subject".
      if (s.Source && !built.field.count(s.Source->Collection)) {
        built.field[s.Source->Collection] = {s.Source->Field, emb};
      }
    }
  }
  ArrivalSource out;
  if (auto f = built.field.find(collection); f != built.field.end()) out = f->second;
  bool hook = false;
  {
    std::lock_guard<std::mutex> lk(arrMu);
    arrCache[&r] = std::move(built);
    // True only the first time this repository is seen, which keeps it to one close callback
    // however often its entry is rebuilt.
    hook = arrHooked.insert(&r).second;
  }
  if (hook) {
    repo::Repo* rp = &r;
    // Registered outside the lock, as the callback takes arrMu itself. Erasing both entries
    // matters because a later Repo may get the same address and needs its own hook.
    r.OnClose([rp] {
      std::lock_guard<std::mutex> lk(arrMu);
      arrCache.erase(rp);
      arrHooked.erase(rp);
    });
  }
  return out;
}

std::string withVector(const std::string& raw, const base::Json& doc, const Embedder& e, std::string_view text,
                       const Vector& v) {
  std::string trimmed = raw;
  while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t' || trimmed.back() == '\r' ||
                              trimmed.back() == '\n')) {
    trimmed.pop_back();
  }
  // Splicing would repeat a key that is already there, and "{}" has no member for the comma to
  // follow; such documents are changed as JSON and encoded again.
  if (doc.contains(e.Field) || doc.contains(e.Field + "_of") || trimmed.size() < 3 || trimmed.back() != '}') {
    base::Json d = doc;
    setVector(d, e, text, v);
    auto enc = base::EncodeJson(d);
    return enc.ok() ? *enc : raw;
  }
  // Reuses the stored text up to its closing brace, so the existing members keep their order and
  // spelling. With the field "v", {"text":"hi"} becomes {"text":"hi","v":[...],"v_of":"..."}, the
  // last being the digest of the embedded text.
  trimmed.pop_back();
  return trimmed + "," + base::JsonQuote(e.Field) + ":" + lake::VectorJSON(v) + "," + base::JsonQuote(e.Field + "_of") +
         ":" + base::JsonQuote(lake::TextDigest(text)) + "}";
}

// Returns the same rows in the same order, changing at most their Doc. Rows it cannot or need not
// embed pass through untouched.
std::vector<lake::DeltaRow> arrive(repo::Repo& r, const std::string& collection, std::vector<lake::DeltaRow> rows) {
  if (collection == kSpecCollection) {
    forgetSources(r);
    return rows;
  }
  if (!collection.empty() && collection[0] == '_') return rows;
  const ArrivalSource src = sourceField(r, collection);
  if (src.Text.empty()) return rows;
  const Embedder e = arrivalEmbedder(src.Embedder);
  if (e.Field.empty()) return rows;
  // These three lists stay in step: need[k] is the row that docs[k] and texts[k] came from. If
  // only rows 1 and 4 lack vectors, need is {1, 4} and the second vector goes to row 4.
  std::vector<size_t> need;
  std::vector<base::Json> docs;
  std::vector<std::string> texts;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.Deleted || !row.Fv.empty() || !row.Cd.empty()) continue;
    auto doc = base::ParseJson(row.Doc);
    if (!doc.ok() || !doc->is_object()) continue;
    const std::string text = base::JsonText(*doc, src.Text);
    if (text.empty()) continue;
    if (storedVector(*doc, e, text)) continue;
    need.push_back(i);
    docs.push_back(std::move(*doc));
    texts.push_back(text);
  }
  if (need.empty()) return rows;
  auto vecs = e.all(texts);
  // Vectors are matched to texts by position, so a wrong count is treated as a failure of the
  // whole call.
  if (!vecs.ok() || vecs->size() != texts.size()) {
    const std::string why = vecs.ok() ? fmt::format("{} vectors came back", vecs->size()) : vecs.status().message();
    std::function<void(const std::string&)> warn;
    bool say = false;
    // Read before the lock below, because now() locks arrMu too.
    const auto t = now();
    {
      std::lock_guard<std::mutex> lk(arrMu);
      // Limits a failing embedder to one line a minute: after a warning at 0 s, a failure at 30 s
      // is silent and one at 61 s is reported.
      if (!arrWarn || t - *arrWarn > std::chrono::seconds(60)) {
        arrWarn = t;
        say = true;
        warn = g_warn;
      }
    }
    if (say) {
      const std::string line = fmt::format(
          "decisions: {} row(s) of {} stored without their vector (backfill: POST /api/decide/embed): {}\n", need.size(),
          collection, why);
      if (warn) {
        warn(line);
      } else {
        std::fputs(line.c_str(), stderr);
      }
    }
    return rows;
  }
  for (size_t k = 0; k < need.size(); ++k) {
    auto& row = rows[need[k]];
    row.Doc = withVector(row.Doc, docs[k], e, texts[k], (*vecs)[k]);
  }
  return rows;
}

// Goes through the decision's examples and then its source collection, embedding the documents
// whose text has no stored vector yet. Batches written before an error stay written.
base::Result<BackfillCount> embedSource(repo::Repo& r, std::string_view name, const Embedder* given,
                                        const ProgressLogger& log) {
  auto s = Get(r, name);
  if (!s.ok()) return s.status();
  const Embedder e = pick(*s, given);
  if (e.Field.empty()) {
    return base::Errorf("decision {} uses the node embedder, which stores no vectors with rows", base::Quote(name));
  }
  std::vector<std::pair<std::string, std::string>> colls = {{ExamplesCollection(s->ID), "text"}};
  if (s->Source) colls.push_back({s->Source->Collection, s->Source->Field});
  BackfillCount out;
  for (size_t ci = 0; ci < colls.size(); ++ci) {
    const auto& [coll, field] = colls[ci];
    auto found = lake::docFindCore(r, coll, base::Json(), lake::FindOpts{}, false);
    if (!found.ok()) {
      // Examples that cannot be read are passed over; a source collection that cannot be read ends
      // the back-fill with its name in the error.
      if (ci == 0) continue;
      return base::WrapAs(found.status(), coll + ": " + found.status().message());
    }
    std::vector<base::Json> batch;
    std::vector<std::string> texts, originals;
    // The binding is captured through a reference of its own: clang before 16 (the fuzz
    // configuration's compiler) cannot capture a structured binding.
    auto flush = [&, &coll = coll]() -> base::Status {
      if (batch.empty()) return base::Status();
      auto vecs = e.all(texts);
      if (!vecs.ok()) return vecs.status();
      if (vecs->size() != batch.size()) return base::Errorf("{} vectors for {} texts", vecs->size(), batch.size());
      for (size_t i = 0; i < batch.size(); ++i) setVector(batch[i], e, texts[i], (*vecs)[i]);
      if (auto st = writeUnchanged(r, coll, batch, originals); !st.ok()) return st;
      out.Embedded += static_cast<int64_t>(batch.size());
      if (log) log(fmt::format("{}: {} embedded", coll, out.Embedded));
      // The three lists are matched by index, so they must be emptied together.
      batch.clear();
      texts.clear();
      originals.clear();
      return base::Status();
    };
    for (const auto& raw : found->docs) {
      auto doc = base::ParseJson(raw);
      if (!doc.ok() || !doc->is_object()) continue;
      const std::string text = base::JsonText(*doc, field);
      if (text.empty()) continue;
      if (storedVector(*doc, e, text)) {
        ++out.Had;
        continue;
      }
      batch.push_back(std::move(*doc));
      texts.push_back(text);
      // The text exactly as read, which writeUnchanged compares with what is stored by then.
      originals.push_back(raw);
      // With 1100 documents to embed, this writes two batches of 512 and the flush after the loop
      // writes the last 76.
      if (batch.size() >= kBackfillBatch) {
        if (auto st = flush(); !st.ok()) return st;
      }
    }
    if (auto st = flush(); !st.ok()) return st;
  }
  return out;
}

base::Result<BackfillCount> EmbedSource(repo::Repo& r, std::string_view name, const ProgressLogger& log) {
  return embedSource(r, name, nullptr, log);
}

// Embeds one short word with each embedder the decisions use, so that its loading happens here and
// not in the first real request.
void Warm(const base::Context& ctx, repo::Repo& r, const base::Logger& log) {
  // A library without decisions (a vault's) ends here, before any find runs.
  auto names = r.CollectionNames();
  if (!names.ok() || ctx.Done()) return;
  bool any = false;
  for (const auto& n : *names) any = any || n == kSpecCollection;
  if (!any) return;
  auto specs = List(r);
  if (!specs.ok()) return;
  std::set<std::string> warmed;
  for (const auto& s : *specs) {
    if (ctx.Done()) return;
    const std::string name = s.embedderName();
    // A name is marked before it is tried, so several decisions sharing an embedder cause one
    // attempt, even when it fails.
    if (name == "node" || !warmed.insert(name).second) continue;
    const auto start = std::chrono::steady_clock::now();
    // The sidecar's start-up wait ends with the context; the static model loads at once.
    auto v = name == "potion-32m" ? embedderNamed(name).all({"warm"})
                                  : lake::EmbedBgeSmall({"warm"}, ctx);
    // Checked before the error, so a cancelled wait is not logged as an embedder that is not
    // ready.
    if (ctx.Done()) return;
    if (!v.ok()) {
      if (log) log(fmt::format("decisions: {} (used by {}) is not ready: {}", name, base::Quote(s.ID), v.status().message()));
      continue;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (log) log(fmt::format("decisions: {} ready in {}", name, base::FormatDuration(took)));
  }
}

void Install() {
  lake::ArrivalEmbed.Set(arrive);
  lake::SQLExpand.Set(ExpandSQL);
  SetSQLEmbedder(nullptr);
  // With no function set, arrivalEmbedder falls back to embedderNamed.
  SetArrivalEmbedder(nullptr);
  SetEscalate(escalate);
}

}  // namespace vexil::decisions
