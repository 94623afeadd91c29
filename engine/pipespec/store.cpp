/*
 * Keeps pipeline specs as JSON documents in one lake collection and finds the model bundle files
 * that their model steps point to. Save stamps the spec, validates it and writes it only when
 * validation passes; LoadTS and LoadAll query by kind and decode the text that comes back. LoadAll
 * also wraps its read so that missing collection members are fetched and the read repeated. The
 * fetch function can be replaced through one mutex-guarded slot, which is the state these
 * functions share in memory.
 */
#include "pipespec/store.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/format.h"
#include "lake/docs/find.h"
#include "lake/docs/put.h"
#include "lake/tables/replicate.h"
#include "pipespec/validate.h"
#include "pyhost/bundle.h"

namespace vexil::pipespec {

namespace {

// Guards the slot that fetchOverride returns; hold it for each read or write of that slot.
std::mutex fetchMu;
MemberFetchFn& fetchOverride() {
  // Allocated once and never deleted, so the slot outlives static destructors at exit.
  static MemberFetchFn* f = new MemberFetchFn();
  return *f;
}

MemberFetch fleetFetch(repo::Repo& r, const std::string& collection) {
  auto c = lake::FetchMissingMembers(r, collection);
  return {c.Fetched, c.Missing, c.Err};
}

MemberFetchFn currentFetch() {
  std::lock_guard<std::mutex> lk(fetchMu);
  // Hands back a copy, so the fetch itself runs without fetchMu held.
  return fetchOverride() ? fetchOverride() : MemberFetchFn(fleetFetch);
}

struct Decoded {
  Spec spec;
  int64_t ts = 0;
};

// A missing or null ts gives 0 and a missing or null spec gives a default Spec; a ts that is not
// an integer, or a spec that SpecFromJson refuses, is an error.
base::Result<Decoded> decodeDoc(const std::string& text) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.status();
  if (!j->is_object()) return base::Error("cannot unmarshal a non-object into a stored spec");
  Decoded d;
  if (auto it = j->find("ts"); it != j->end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Error("cannot unmarshal ts of a stored spec: not an integer");
    d.ts = it->get<int64_t>();
  }
  auto it = j->find("spec");
  if (it == j->end() || it->is_null()) return d;
  ASSIGN_OR_RETURN(d.spec, SpecFromJson(*it));
  return d;
}

}  // namespace

void SetMemberFetchForTest(MemberFetchFn fn) {
  std::lock_guard<std::mutex> lk(fetchMu);
  fetchOverride() = std::move(fn);
}

// Stamping writes into the caller's s before validation, so a refused spec keeps the new
// attributes. A failed write sets err while result stays OK, so callers must look at err to know
// whether the spec was stored.
SaveResult Save(repo::Repo& r, Spec& s) {
  stampModelNeeds(&r, s);
  SaveResult out;
  out.result = Validate(s);
  if (!out.result.OK) {
    out.err = base::Error("spec has structural errors — not saved");
    return out;
  }
  base::Json doc = base::Json::object();
  doc["_id"] = s.Name;
  doc["kind"] = "pipeline-spec";
  doc["spec"] = SpecJson(s);
  doc["ts"] = r.NowMillis();
  auto put = lake::DocPutTS(r, kPipelines, {doc});
  if (!put.ok()) out.err = put.status();
  return out;
}

// A missing collection reads as no documents (find answers an empty list for a collection that
// was never written), so no error text is ever taken for "not stored": an error here is a real one,
// such as members not held on this node.
base::Result<Loaded> LoadTS(repo::Repo& r, const std::string& name) {
  // A document with this id but another kind reads as not stored.
  base::Json filter = {{"_id", name}, {"kind", "pipeline-spec"}};
  lake::FindOpts opts;
  opts.Limit = 1;
  ASSIGN_OR_RETURN(lake::FindResult found, lake::docFindCore(r, kPipelines, filter, opts, false));
  Loaded out;
  if (found.docs.empty()) return out;
  auto d = decodeDoc(found.docs[0]);
  if (!d.ok()) return base::WrapAs(d.status(), fmt::format("stored spec unreadable: {}", d.status().message()));
  out.spec = std::make_unique<Spec>(std::move(d->spec));
  out.ts = d->ts;
  return out;
}

// Goes by message text, so rewording either phrase where it is raised would stop the fetching.
bool membersMissing(const base::Status& err) {
  std::string_view m = err.message();
  return m.find("needs every member local") != std::string_view::npos ||
         m.find("not local — vexil fetch it first") != std::string_view::npos;
}

base::Status withMembersLocal(repo::Repo& r, const std::string& collection, const std::function<base::Status()>& read,
                              const MemberFetchFn& fetch) {
  base::Status err = read();
  if (err.ok() || !membersMissing(err)) return err;
  const MemberFetchFn f = fetch ? fetch : currentFetch();
  int64_t total = 0, stillMissing = 0;
  // Each fetch is followed by a read, so three rounds mean up to four reads. Success or an
  // unrelated error ends the loop at once.
  for (int round = 0; round < 3; ++round) {
    MemberFetch got = f(r, collection);
    if (!got.err.ok()) {
      return base::Errorf("{} (and fetching {}'s members failed: {})", err.message(), collection, got.err.message());
    }
    err = read();
    if (err.ok() || !membersMissing(err)) return err;
    // Fetched counts add up over the rounds while the missing count is the last round's: fetching
    // 1, 1 and 0 with 3, 2 and 2 missing reports 2 fetched, 2 still missing.
    total += got.fetched;
    stillMissing = got.missing;
  }
  return base::Errorf("{} (after three fetch rounds of {}: {} fetched, {} still missing)", err.message(), collection, total,
                      stillMissing);
}

base::Result<LoadedAll> LoadAll(repo::Repo& r) {
  lake::FindResult found;
  base::Json filter = {{"kind", "pipeline-spec"}};
  lake::FindOpts opts;
  opts.Limit = kLoadAllLimit;
  RETURN_IF_ERROR(withMembersLocal(r, std::string(kPipelines), [&]() -> base::Status {
    auto f = lake::docFindCore(r, kPipelines, filter, opts, false);
    if (!f.ok()) return f.status();
    found = std::move(*f);
    return base::OkStatus();
  }));
  LoadedAll out;
  for (const auto& text : found.docs) {
    auto d = decodeDoc(text);
    // The id is read apart from decodeDoc, so that a spec that fails to decode can still be named
    // in the log line.
    std::string id;
    if (auto j = base::ParseJson(text); j.ok() && j->is_object()) {
      if (auto it = j->find("_id"); it != j->end() && it->is_string()) id = it->get<std::string>();
    }
    if (!d.ok()) {
      std::fprintf(stderr, "pipelines: spec %s unreadable, skipped: %s\n", base::Quote(id).c_str(),
                   std::string(d.status().message()).c_str());
      continue;
    }
    // Keyed by document id, which may differ from the name inside the spec.
    out.specs[id] = std::move(d->spec);
    out.stamps[id] = d->ts;
  }
  return out;
}

// Takes the name with or without its suffix: scores and scores.model both look for scores.model.
// An empty version means latest, the first entry ListFilesNamed returns; otherwise version is
// taken as a file hash.
base::Result<repo::FileRec> ResolveBundle(repo::Repo& r, const std::string& model, const std::string& version) {
  std::string base = model;
  if (base.size() >= 6 && base.compare(base.size() - 6, 6, ".model") == 0) base.resize(base.size() - 6);
  const std::string file = base + ".model";
  if (version.empty() || version == "latest") {
    ASSIGN_OR_RETURN(auto files, r.ListFilesNamed(file));
    if (files.empty()) {
      return base::Errorf("no model bundle named {} in this library; save_model({}, ...) in a notebook makes one",
                          base::Quote(file), base::Quote(base));
    }
    return files.front();
  }
  auto rec = r.FileRecord(version);
  const std::string short12 = version.substr(0, 12);
  if (!rec.ok() || rec->Deleted) {
    return base::Errorf("no file with hash {} in this library (the model step names a version that is not here)", short12);
  }
  if (rec->Name != file) return base::Errorf("hash {} is {}, not {}", short12, base::Quote(rec->Name), base::Quote(file));
  return *rec;
}

// Best effort: a model node whose attributes do not parse, or whose bundle cannot be resolved, has
// no blob here or has unreadable metadata, is passed over with its attributes as they were.
void stampModelNeeds(repo::Repo* r, Spec& s) {
  if (r == nullptr) return;
  for (auto& n : s.Nodes) {
    if (n.Type != "model") continue;
    auto [attrs, errs] = parseModelAttrs(n);
    if (!errs.empty() || attrs.model.empty()) continue;
    auto rec = ResolveBundle(*r, attrs.model, attrs.version);
    if (!rec.ok() || !r->HasBlob(rec->Hash)) continue;
    auto meta = pyhost::ReadBundleMeta(r->BlobPathEnsured(rec->Hash));
    if (!meta.ok()) continue;
    std::string req;
    for (size_t i = 0; i < meta->Requires.size(); ++i) req += (i ? ", " : "") + meta->Requires[i];
    n.Attrs["requires"] = req;
    n.Attrs["gpu"] = meta->GPU;
  }
}

}  // namespace vexil::pipespec
