/*
 * Turns a text or a stored row into an answer: it reads the decision's spec, loads the trained
 * head, obtains a vector, lets the head score it, then passes the result to the escalation hook
 * and the decision log. Training and evaluation share these parts: Examples supplies labelled
 * vectors and stores those it had to compute, saveHead files a new head, and LoadHead finds one by
 * content hash through an in-process cache. A head fits only vectors of the model it was trained
 * on, so headFor compares model names before a head is used here. The cache and the hook are
 * process-wide, each behind its own mutex.
 */
#include "decisions/decide.h"

#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "decisions/log.h"
#include "lake/docs/docops.h"
#include "lake/docs/find.h"
#include "lake/docs/put.h"
#include "lake/tables/replicate.h"

namespace vexil::decisions {

namespace {

constexpr size_t kWriteBatch = 500;

std::mutex g_esc_mu;
EscalateFunc g_escalate;

// The head cache: content hash -> parsed head, least recently used first out.
std::mutex headMu;
// Holds the same keys as headCache, whose entries keep iterators into this list. Both must change
// together under headMu.
std::list<std::string> headOrder;  // most recent first
// Heads are shared, so a caller can go on using one after it has been evicted.
std::map<std::string, std::pair<std::shared_ptr<const decide::Head>, std::list<std::string>::iterator>> headCache;

// A hit moves the entry to the front. splice keeps list iterators valid, so the one stored in the
// map needs no update.
std::shared_ptr<const decide::Head> cachedHead(const std::string& hash) {
  std::lock_guard<std::mutex> lk(headMu);
  auto it = headCache.find(hash);
  if (it == headCache.end()) return nullptr;
  headOrder.splice(headOrder.begin(), headOrder, it->second.second);
  return it->second.first;
}

// Two threads can miss on the same hash and both load it; the second then finds the key present,
// replaces the head and moves it to the front instead of adding a second list node.
void cacheHead(const std::string& hash, std::shared_ptr<const decide::Head> h) {
  std::lock_guard<std::mutex> lk(headMu);
  auto it = headCache.find(hash);
  if (it != headCache.end()) {
    headOrder.splice(headOrder.begin(), headOrder, it->second.second);
    it->second.first = std::move(h);
    return;
  }
  headOrder.push_front(hash);
  headCache[hash] = {std::move(h), headOrder.begin()};
  while (headCache.size() > kHeadCacheSize) {
    // The key passed here is a reference into the list's last node, so the map entry must go
    // before the node is popped.
    headCache.erase(headOrder.back());
    headOrder.pop_back();
  }
}

// UTC in whole seconds. Eval uses the value both as its timestamp and as part of a row id.
std::string nowRFC3339() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string prefix(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

void escalate(repo::Repo& r, const Spec& s, std::string_view text, Result& res) {
  EscalateFunc f;
  {
    // The hook is copied under the lock and called outside it, so a slow hook holds up nobody and
    // may itself call SetEscalate without deadlock. With no hook set, the result stays as it is.
    std::lock_guard<std::mutex> lk(g_esc_mu);
    f = g_escalate;
  }
  if (f) f(r, s, text, res);
}

}  // namespace

void escalateResult(repo::Repo& r, const Spec& s, std::string_view text, Result& res) { escalate(r, s, text, res); }

// An empty function switches escalation off. A call that has already copied the old hook still
// finishes with it.
void SetEscalate(EscalateFunc f) {
  std::lock_guard<std::mutex> lk(g_esc_mu);
  g_escalate = std::move(f);
}

void ResetHeadCacheForTest() {
  std::lock_guard<std::mutex> lk(headMu);
  headCache.clear();
  headOrder.clear();
}

size_t HeadCacheSizeForTest() {
  std::lock_guard<std::mutex> lk(headMu);
  return headCache.size();
}

// ---- Embedders ------------------------------------------------------------------------------------

base::Result<std::vector<Vector>> Embedder::all(const std::vector<std::string>& texts) const {
  // Batch wins when both functions are set. Otherwise texts are embedded one at a time in order,
  // and the first failure discards the vectors made so far. The size of a batch reply is not
  // compared here; one and Examples do that themselves.
  if (Batch) return Batch(texts);
  std::vector<Vector> out;
  for (const auto& t : texts) {
    auto v = Embed(t);
    if (!v.ok()) return v.status();
    out.push_back(std::move(*v));
  }
  return out;
}

base::Result<Vector> Embedder::one(std::string_view text) const {
  auto v = all({std::string(text)});
  if (!v.ok()) return v.status();
  if (v->size() != 1) return base::Errorf("embedder returned {} vectors for 1 text", v->size());
  return std::move((*v)[0]);
}

// Any name other than "node" and "potion-32m" gets the bge-small embedder. An empty Field marks
// the node embedder, and storedVector and setVector choose their document keys by it. Model is
// also what a head records at training, so changing one of these strings makes headFor refuse the
// heads trained before.
Embedder embedderNamed(std::string_view name) {
  Embedder e;
  if (name == "node") {
    e.Model = lake::EmbedderModel();
    e.Build = "node embedder";
    e.Embed = [](std::string_view t) { return lake::EmbedText(t); };
  } else if (name == "potion-32m") {
    e.Model = "potion-base-32M @1e5a03f8";
    e.Build = "staticembed in-process linux/amd64";
    e.Field = "_emb_potion_32m";
    e.Batch = [](const std::vector<std::string>& t) { return lake::EmbedStatic(t); };
  } else {
    e.Model = "bge-small-en-v1.5 Q8_0 @ec38e8da";
    e.Build = lake::EmbedBuild();
    e.Field = "_emb_bge_small";
    e.Batch = [](const std::vector<std::string>& t) { return lake::EmbedBgeSmall(t); };
  }
  return e;
}

Embedder EmbedderFor(const Spec& s) { return embedderNamed(s.embedderName()); }
Embedder pick(const Spec& s, const Embedder* given) { return given != nullptr ? *given : EmbedderFor(s); }

// Returns a vector only if the document shows it belongs to this embedder. With a Field, the "_of"
// key must equal the digest of the given text, so an edited text makes the old vector count as
// absent. Without one, embedding_model must equal the embedder's Model. Missing keys, empty arrays
// and non-numeric elements give nullopt rather than an error, and callers then embed afresh.
std::optional<Vector> storedVector(const base::Json& doc, const Embedder& e, std::string_view text) {
  if (!doc.is_object()) return std::nullopt;
  const base::Json* cand = nullptr;
  if (!e.Field.empty()) {
    auto of = doc.find(e.Field + "_of");
    if (of == doc.end() || !of->is_string() || of->get<std::string>() != lake::TextDigest(text)) return std::nullopt;
    auto f = doc.find(e.Field);
    if (f == doc.end()) return std::nullopt;
    cand = &*f;
  } else {
    auto m = doc.find("embedding_model");
    if (m == doc.end() || !m->is_string() || m->get<std::string>() != e.Model) return std::nullopt;
    auto f = doc.find("embedding");
    if (f == doc.end()) return std::nullopt;
    cand = &*f;
  }
  if (cand->is_array()) {
    if (cand->empty()) return std::nullopt;
    Vector v;
    for (const auto& x : *cand) {
      if (!x.is_number()) return std::nullopt;
      const double d = x.get<double>();
      // Narrowing to float and back turns a stored 0.1 into 0.10000000149011612, the value a
      // 32-bit vector holds, so reading from JSON does not add digits that the embedder never
      // produced.
      v.push_back(e.Field.empty() ? d : static_cast<double>(static_cast<float>(d)));
    }
    return v;
  }
  if (cand->is_string()) {
    // A string holds the encoded form of a vector; an empty decode counts as no vector.
    Vector v = lake::DecodeVector(cand->get<std::string>());
    if (v.empty()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// Writes the pair of keys that storedVector checks, replacing earlier values. The text must be the
// one v was computed from, since its digest vouches for the vector later.
void setVector(base::Json& doc, const Embedder& e, std::string_view text, const Vector& v) {
  if (!e.Field.empty()) {
    doc[e.Field] = *base::ParseJson(lake::VectorJSON(v));
    doc[e.Field + "_of"] = lake::TextDigest(text);
  } else {
    doc["embedding"] = v;
    doc["embedding_model"] = e.Model;
  }
}

// ---- Examples -------------------------------------------------------------------------------------

std::string ExamplesCollection(std::string_view name) { return "decisions." + std::string(name) + ".examples"; }

// Reads the labelled rows, reuses vectors that still match, embeds the rest in one call and writes
// those back. A collection that is not listed gives an empty set, not an error. Entries that are
// not JSON objects are skipped, but one example without a usable label, or with neither text nor
// vector, fails the whole call.
base::Result<ExampleSet> Examples(repo::Repo& r, const Spec& s, const Embedder& e) {
  const std::string coll = ExamplesCollection(s.ID);
  ExampleSet out;
  auto names = r.CollectionNames();
  bool exists = false;
  if (names.ok()) {
    for (const auto& n : *names) exists = exists || n == coll;
  }
  if (!exists) return out;
  auto found = lake::docFindCore(r, coll, base::Json(), lake::FindOpts{}, false);
  if (!found.ok()) {
    return base::WrapAs(found.status(), fmt::format("examples of {} ({}): {}", base::Quote(s.ID), coll,
                                                    found.status().message()));
  }
  struct Queued {
    size_t example;
    base::Json doc;
    std::string original;
    std::string text;
  };
  std::vector<Queued> queue;
  for (const auto& text : found->docs) {
    auto doc = base::ParseJson(text);
    if (!doc.ok() || !doc->is_object()) continue;
    decide::Example ex;
    ex.ID = base::JsonText(*doc, "_id");
    auto label = doc->find("label");
    if (label == doc->end()) return base::Errorf("example {} has no label", base::Quote(ex.ID));
    // Labels of every kind become strings so they can be compared with the head's labels: true
    // becomes "true" and 3 becomes "3". Integers are tested before numbers in general because
    // is_number holds for them too.
    if (label->is_string()) {
      ex.Label = label->get<std::string>();
    } else if (label->is_boolean()) {
      ex.Label = label->get<bool>() ? "true" : "false";
    } else if (label->is_number_integer()) {
      ex.Label = std::to_string(label->get<int64_t>());
    } else if (label->is_number()) {
      ex.Label = base::FormatFloatGeneral(label->get<double>());
    } else {
      return base::Errorf("example {} has no label", base::Quote(ex.ID));
    }
    const std::string t = base::JsonText(*doc, "text");
    ex.Source = base::JsonText(*doc, "source");
    // The stored vector is tried before the text is checked, so an example with an empty text is
    // still accepted when it carries a matching vector.
    if (auto v = storedVector(*doc, e, t)) {
      ex.Vector = std::move(*v);
    } else if (t.empty()) {
      return base::Errorf("example {} has neither a text nor a vector from {}", base::Quote(ex.ID), e.Model);
    } else {
      // Records the index this example is about to get in the push_back below, so its vector can
      // be filled in later. The raw text is kept for the comparison before writing.
      queue.push_back({out.examples.size(), std::move(*doc), text, t});
    }
    out.examples.push_back(std::move(ex));
  }
  if (queue.empty()) return out;
  std::vector<std::string> texts;
  for (const auto& q : queue) texts.push_back(q.text);
  auto vecs = e.all(texts);
  if (!vecs.ok()) {
    return base::WrapAs(vecs.status(), fmt::format("embedding {} example(s): {}", queue.size(), vecs.status().message()));
  }
  // The loop below indexes both lists by the same position, so a short reply has to stop here.
  if (vecs->size() != queue.size()) {
    return base::Errorf("embedding {} example(s): {} vectors came back", queue.size(), vecs->size());
  }
  std::vector<base::Json> writes;
  for (size_t i = 0; i < queue.size(); ++i) {
    // The returned set gets its vector even if the row turns out to have been edited and is not
    // written back.
    out.examples[queue[i].example].Vector = (*vecs)[i];
    setVector(queue[i].doc, e, queue[i].text, (*vecs)[i]);
  }
  // Counts vectors computed, not rows written; rows skipped below are included.
  out.embedded = static_cast<int64_t>(queue.size());
  // With 1,200 queued rows the batches hold 500, 500 and 200. Checking each batch just before its
  // own write keeps the gap between comparison and write short.
  for (size_t at = 0; at < queue.size(); at += kWriteBatch) {
    std::vector<base::Json> batch;
    for (size_t i = at; i < std::min(queue.size(), at + kWriteBatch); ++i) {
      // A document edited while its text was embedded keeps the edit: only documents that are
      // still as they were read get the new vector.
      auto now = lake::DocGet(r, coll, base::JsonText(queue[i].doc, "_id"));
      // The comparison is on the exact stored text. A row that can no longer be read is skipped as
      // well, so a deleted example is not written back.
      if (!now.ok() || *now != queue[i].original) continue;
      batch.push_back(queue[i].doc);
    }
    if (batch.empty()) continue;
    auto put = lake::DocPutTS(r, coll, batch);
    if (!put.ok()) return base::WrapAs(put.status(), "storing the new embeddings: " + put.status().message());
  }
  return out;
}

// ---- Heads ---------------------------------------------------------------------------------------

base::Result<std::string> saveHead(repo::Repo& r, std::string_view name, const decide::Head& h) {
  auto bytes = h.Marshal();
  if (!bytes.ok()) return bytes.status();
  auto dir = base::MakeTempDir("brelmont-head-");
  if (!dir.ok()) return dir.status();
  // Its destructor removes the temporary directory on every return below, failed ones included.
  struct Cleanup {
    std::string d;
    ~Cleanup() { (void)base::RemoveAll(d); }
  } cleanup{*dir};
  const std::string file = base::JoinPath(*dir, HeadFile(name));
  if (auto st = base::WriteFile(file, *bytes, 0644); !st.ok()) return st;
  repo::AddOpts o;
  o.Name = HeadFile(name);
  // Links the new head to the first file listed under the same name, the one LoadHead also picks
  // when the spec names no champion. For a decision's first head the listing is empty and Update
  // stays unset.
  if (auto prev = r.ListFilesNamed(HeadFile(name)); prev.ok() && !prev->empty()) o.Update = (*prev)[0].Hash;
  o.Meta = {{"decision", std::string(name)}, {"kind", h.Kind}, {"embedder", h.Embedder}};
  auto added = r.AddFileFull(file, o);
  if (!added.ok()) return added.status();
  return added->Hash;
}

// A champion hash in the spec wins over the first file listed under the head's name. The cache is
// keyed by content hash, so a retrained head gets its own entry and old ones need no invalidation.
base::Result<LoadedHead> LoadHead(repo::Repo& r, const Spec& s) {
  std::string hash = s.Champion;
  if (hash.empty()) {
    auto files = r.ListFilesNamed(HeadFile(s.ID));
    if (!files.ok()) return files.status();
    if (files->empty()) {
      return base::Errorf("decision {} has no trained head yet (train it: POST /api/decide/train {{\"decision\": {}}})",
                          base::Quote(s.ID), base::Quote(s.ID));
    }
    hash = (*files)[0].Hash;
  }
  if (auto h = cachedHead(hash)) return LoadedHead{h, hash};
  // A head missing locally is requested from peers. The blob must really be present afterwards; a
  // fetch without an error is not enough.
  if (!r.HasBlob(hash)) {
    auto got = lake::FetchMembers(r, {hash});
    if (!got.Err.ok() || !r.HasBlob(hash)) {
      return base::Errorf("the head {} of {} is not on this node and no peer handed it over: {}", prefix(hash, 12),
                          base::Quote(s.ID), got.Err.ok() ? std::string("<nil>") : got.Err.message());
    }
  }
  // A head file is a library file any member writes: its size is bounded before it is read.
  if (auto files = r.ListFilesNamed(HeadFile(s.ID)); files.ok()) {
    for (const auto& f : *files) {
      // The limit is 67,108,864 bytes, and a file of exactly that size still passes.
      if (f.Hash == hash && f.Length > (int64_t{64} << 20)) {
        return base::Errorf("the head {} of {} is {} bytes, over 64 MiB", prefix(hash, 12), base::Quote(s.ID), f.Length);
      }
    }
  }
  auto blob = r.ReadBlob(hash);
  if (!blob.ok()) return blob.status();
  // Repeats the limit on the bytes read, which covers a champion that is not listed under this
  // name and a listing that failed.
  if (blob->size() > (size_t{64} << 20)) {
    return base::Errorf("the head {} of {} is {} bytes, over 64 MiB", prefix(hash, 12), base::Quote(s.ID), blob->size());
  }
  auto h = decide::ParseHead(*blob);
  if (!h.ok()) return h.status();
  auto shared = std::make_shared<const decide::Head>(std::move(*h));
  // Reached only after a successful parse, so a failed load is tried again on the next call.
  cacheHead(hash, shared);
  return LoadedHead{shared, hash};
}

// Vectors of different models are not comparable, even when their lengths agree, so a mismatch is
// refused with a request to retrain instead of giving a meaningless score.
base::Result<LoadedHead> headFor(repo::Repo& r, const Spec& s, const Embedder& e) {
  auto h = LoadHead(r, s);
  if (!h.ok()) return h.status();
  if (h->head->Embedder != e.Model) {
    return base::Errorf(
        "decision {}'s head reads vectors from {}, not {} — retrain it (POST /api/decide/train {{\"decision\": {}}})",
        base::Quote(s.ID), h->head->Embedder, e.Model, base::Quote(s.ID));
  }
  return h;
}

// Scores one vector and fills in the result. The caller passes start, so Micros covers its
// embedding or stored-vector lookup as well as the scoring, but not the loading of the head.
base::Result<Result> decideVector(const Spec& s, const decide::Head& h, const std::string& hash, const Vector& v,
                                  std::chrono::steady_clock::time_point start) {
  auto d = h.Decide(v);
  if (!d.ok()) return d.status();
  Result res;
  res.Decision = s.ID;
  res.Value = d->Answer;
  res.P = d->P;
  // Probs follows the order of the head's Labels, so the index pairs each label with its
  // probability.
  for (size_t i = 0; i < h.Labels.size(); ++i) res.Probabilities[h.Labels[i]] = d->Probs[i];
  // The comparison is strict: with a threshold of 0.8, P = 0.8 is an answer and 0.79 abstains. An
  // abstained result still carries its Value.
  res.Abstained = d->P < s.Abstain();
  res.Head = hash;
  res.Embedder = h.Embedder;
  res.Micros = static_cast<double>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  // This type answers with a boolean instead of the label string; any label other than "true"
  // gives false.
  if (s.Type == "noul") res.Value = d->Answer == "true";
  if (s.Type == "score") res.Expected = h.Expected(d->Probs);
  return res;
}

// ---- Deciding ------------------------------------------------------------------------------------

base::Result<Result> DecideSpec(repo::Repo& r, const Spec& s, std::string_view text, const Embedder* given) {
  const Embedder e = pick(s, given);
  // Loading the head first makes an untrained decision or a model mismatch fail before any
  // embedding is paid for.
  auto h = headFor(r, s, e);
  if (!h.ok()) return h.status();
  const auto start = std::chrono::steady_clock::now();
  auto v = e.one(text);
  if (!v.ok()) return v.status();
  auto res = decideVector(s, *h->head, h->hash, *v, start);
  if (!res.ok()) return res.status();
  res->Build = e.Build;
  // Escalation may change the result, so it must run before logging for the log to record the
  // final answer. The empty last argument of logDecision stands where DecideRow passes its row id.
  escalate(r, s, text, *res);
  logDecision(r, s, *res, text, "");
  return res;
}

base::Result<Result> Decide(repo::Repo& r, std::string_view name, std::string_view text, const Embedder* e) {
  auto s = Get(r, name);
  if (!s.ok()) return s.status();
  return DecideSpec(r, *s, text, e);
}

// Decides a row of the decision's source collection, using its stored vector when that still
// matches the text and embedding the text otherwise. Fails if the decision has no source.
base::Result<Result> DecideRow(repo::Repo& r, std::string_view name, std::string_view row, const Embedder* given) {
  auto s = Get(r, name);
  if (!s.ok()) return s.status();
  if (!s->Source) {
    return base::Errorf("decision {} has no source collection to find row {} in", base::Quote(name), base::Quote(row));
  }
  const Embedder e = pick(*s, given);
  auto h = headFor(r, *s, e);
  if (!h.ok()) return h.status();
  auto got = lake::DocGet(r, s->Source->Collection, row);
  if (!got.ok() || got->empty()) return base::Errorf("no row {} in {}", base::Quote(row), s->Source->Collection);
  auto doc = base::ParseJson(*got);
  if (!doc.ok()) return doc.status();
  if (!doc->is_object()) return base::Errorf("row {} is not a JSON object", base::Quote(row));
  const std::string text = base::JsonText(*doc, s->Source->Field.c_str());
  const auto start = std::chrono::steady_clock::now();
  // Holds an error until one of the two branches below assigns the real outcome.
  base::Result<Result> res = base::Error("unset");
  // A reused vector sets Stored and leaves Build alone; Build is filled in only where this process
  // computed the vector.
  if (auto v = storedVector(*doc, e, text)) {
    res = decideVector(*s, *h->head, h->hash, *v, start);
    if (!res.ok()) return res.status();
    res->Stored = true;
  } else {
    if (text.empty()) return base::Errorf("row {} has no text in {}", base::Quote(row), base::Quote(s->Source->Field));
    auto fresh = e.one(text);
    if (!fresh.ok()) return fresh.status();
    res = decideVector(*s, *h->head, h->hash, *fresh, start);
    if (!res.ok()) return res.status();
    res->Build = e.Build;
  }
  escalate(r, *s, text, *res);
  logDecision(r, *s, *res, text, row);
  return res;
}

// ---- Training and evaluation ---------------------------------------------------------------------

base::Result<TrainResult> Train(repo::Repo& r, std::string_view name, const Embedder* given,
                                const decide::Options& opts) {
  auto s = Get(r, name);
  if (!s.ok()) return s.status();
  const Embedder e = pick(*s, given);
  // The same embedder supplies the vectors and the model name recorded in the head, which is what
  // headFor later compares. New example vectors are stored at this step and stay stored even if
  // training then fails.
  auto ex = Examples(r, *s, e);
  if (!ex.ok()) return ex.status();
  decide::Options o = opts;
  // A kind given in the options overrides the one in the spec.
  if (o.Kind.empty()) o.Kind = s->Head;
  auto h = decide::Train(s->ID, s->Type, e.Model, s->Labels(), ex->examples, o);
  if (!h.ok()) return h.status();
  auto hash = saveHead(r, s->ID, *h);
  if (!hash.ok()) return hash.status();
  return TrainResult{std::move(*h), *hash, ex->embedded};
}

base::Json EvalResultJSON(const EvalResult& e) {
  base::Json j = decide::MetricsJSON(e.Metrics);
  j["decision"] = e.Decision;
  j["head"] = e.Head;
  j["kind"] = e.Kind;
  j["embedder"] = e.Embedder;
  j["at"] = e.At;
  return j;
}

// Measures the current head on the decision's examples and stores the metrics as a row. The head
// is checked first, so a missing one fails before any example is embedded. If the row cannot be
// stored, the caller gets that error and no metrics.
base::Result<EvalResult> Eval(repo::Repo& r, std::string_view name, const Embedder* given) {
  auto s = Get(r, name);
  if (!s.ok()) return s.status();
  const Embedder e = pick(*s, given);
  auto h = headFor(r, *s, e);
  if (!h.ok()) return h.status();
  auto ex = Examples(r, *s, e);
  if (!ex.ok()) return ex.status();
  auto m = decide::Eval(*h->head, ex->examples, s->Abstain());
  if (!m.ok()) return m.status();
  EvalResult out{*m, s->ID, h->hash, h->head->Kind, h->head->Embedder, nowRFC3339()};
  base::Json doc = EvalResultJSON(out);
  // The id joins the first 16 characters of the head's hash to the time, so evaluating the same
  // head in a later second adds a row and keeps the earlier one.
  doc["_id"] = prefix(h->hash, 16) + "@" + out.At;
  auto put = lake::DocPutTS(r, "decisions." + s->ID + ".evals", {doc});
  if (!put.ok()) return put.status();
  return out;
}

}  // namespace vexil::decisions
