// Table and collection manifests, as any member of a library writes them.
//
// Table manifests: what ParseManifest takes is well formed (members are blob names, something to
// read), merges and unions with itself, and the SQL a run makes from it (the typed empty view of
// a table without members, the schema and alias statements of its name) is, statement by
// statement, one statement to DuckDB's parser from the pinned library.
// Collection manifests: committed as a collection's version of a library, every reader of the
// newest manifest (members, index lists, compaction) takes it without harm.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "duckjudge.h"
#include "lake/tables/catalog.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "lake/sql/partial.h"
#include "lake/tables/views.h"
#include "repo/repo.h"

using namespace vexil;

namespace {

struct Lib {
  std::string dir;
  std::unique_ptr<repo::Repo> r;
};

Lib& lib() {
  static Lib l = [] {
    Lib x;
    auto d = base::MakeTempDir("fuzz-manifest");
    if (!d.ok()) std::abort();
    x.dir = *d;
    repo::Options o;
    o.commit_sync = "off";
    auto made = repo::Repo::Init(x.dir + "/lib", "fuzz-lib", "here", o);
    if (!made.ok()) std::abort();
    x.r = std::move(made).value();
    lake::SetEnvLookup([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    lake::SetFetchManifestFn([](repo::Repo&, const std::string&) { return false; });
    return x;
  }();
  return l;
}

void judgeStmt(const std::string& what, const std::string& stmt) {
  auto p = duckjudge::Parse(stmt);
  if (!p.ok || p.statements.size() != 1) {
    std::fprintf(stderr, "%s makes SQL DuckDB does not read as one statement:\n%s\n", what.c_str(), stmt.c_str());
    if (!p.ok) std::fprintf(stderr, "DuckDB: %s\n", p.error.c_str());
    std::abort();
  }
}

void tableManifest(std::string_view blob) {
  auto m = lake::ParseManifest(blob);
  if (!m) return;
  if (m->VexilTable != 1 || (m->Members.empty() && m->AliasFor.empty() && m->UnionOf.empty())) {
    std::fprintf(stderr, "a manifest read with nothing to read\n");
    std::abort();
  }
  for (const auto& h : m->Members) {
    if (!repo::ValidBlobName(h)) {
      std::fprintf(stderr, "a manifest read with the member %s\n", h.c_str());
      std::abort();
    }
  }
  (void)lake::mergedHeads({*m, *m});
  (void)lake::unionManifest(*m, {"s0.table"}, [&](const std::string&) { return &*m; });

  const std::string file = m->Name.empty() ? "t.table" : m->Name;
  const std::string what = "the manifest of " + file;
  if (lake::HasBindableName(file)) {
    for (const auto& s : lake::SchemaStmtsFor({file})) judgeStmt(what, s);
    if (auto a = lake::QualifiedAliasStmt(file); !a.empty()) judgeStmt(what, a);
  }
  // A run over the table when none of its members is here: the view typed from its schema.
  sync::ViewSpec v;
  v.View = lake::ViewNameOf(file);
  lake::partialOptions opt;
  opt.emptySchemas[v.View] = m->Schema;
  auto stmts = lake::partialStmts(*lib().r, {v}, "SELECT 1", lib().dir + "/out/p.parquet", opt, nullptr);
  if (stmts.ok())
    for (const auto& s : *stmts) judgeStmt(what, s);
}

void collectionManifest(std::string_view blob) {
  Lib& l = lib();
  const std::string src = l.dir + "/in.json";
  {
    std::ofstream f(src, std::ios::binary | std::ios::trunc);
    f.write(blob.data(), static_cast<std::streamsize>(blob.size()));
  }
  repo::AddOpts ao;
  ao.Name = "fz.collection";
  auto added = l.r->AddFileFull(src, ao);
  if (!added.ok()) return;
  lake::ResetMemberCaches();
  (void)lake::collectionMembers(*l.r, "fz", false, false);
  (void)lake::latestManifestRaw(*l.r, "fz");
  (void)lake::collectionIndexes(*l.r, "fz");
  (void)lake::collectionIxText(*l.r, "fz");
  (void)lake::collectionIxArr(*l.r, "fz");
  (void)lake::collectionTextIndex(*l.r, "fz");
  (void)lake::collectionSingleCompacted(*l.r, "fz");
  (void)lake::cachedCollectionMembers(*l.r, "fz");
  (void)lake::localTables(*l.r, false);
  // Every version gone again, so that the next input is the only one.
  (void)l.r->TombstoneFiles({added->Hash});
  lake::ResetMemberCaches();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 32768) return 0;
  std::string_view blob(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    collectionManifest(blob);
  } else {
    tableManifest(blob);
  }
  return 0;
}
