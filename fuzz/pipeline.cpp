// Aggregation pipelines as a caller hands them in, compiled for a collection of a library (nothing
// runs). Whatever compiles is one query DuckDB reads as one SELECT: every value and field name
// reached the SQL as a literal or a quoted name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "duckjudge.h"
#include "lake/aggregate/aggregate.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "repo/repo.h"

using base::Json;
using namespace vexil;

namespace {

// A library with two collections and no members: a plain one, and one with index columns and a
// text index declared.
repo::Repo& lib() {
  static std::unique_ptr<repo::Repo> r = [] {
    auto d = base::MakeTempDir("fuzz-pipeline");
    if (!d.ok()) std::abort();
    repo::Options o;
    o.commit_sync = "off";
    auto made = repo::Repo::Init(*d + "/lib", "fuzz-lib", "here", o);
    if (!made.ok()) std::abort();
    // No DuckDB program: compiling never runs one.
    lake::SetEnvLookup([](const std::string&) -> std::optional<std::string> { return std::nullopt; });
    std::vector<repo::TableEntry> es(2);
    es[0].Name = lake::CollectionName("c");
    es[0].Members = std::vector<std::string>{};
    es[1].Name = lake::CollectionName("ix");
    es[1].Members = std::vector<std::string>{};
    es[1].Indexes = {"n", "a.b"};
    es[1].IxText = {"t"};
    es[1].TextIndex = {"title"};
    es[1].Extra = {{"ixArr", R"(["tags"])"}};
    if (!(*made)->CommitTables(es).ok()) std::abort();
    lake::ResetMemberCaches();
    return std::move(made).value();
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  auto v = base::ParseJson(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!v.ok() || !v->is_array()) return 0;
  std::vector<Json> stages(v->begin(), v->end());
  auto sql = lake::CompileAggregate(lib(), data[0] & 1 ? "ix" : "c", stages);
  if (!sql.ok()) return 0;
  auto p = duckjudge::Parse(*sql);
  if (!p.ok || p.statements.size() != 1 || p.statements[0].type != "SELECT") {
    std::fprintf(stderr, "pipeline %s\ncompiles to SQL DuckDB does not read as one SELECT:\n%s\n",
                 base::CanonicalJson(*v).c_str(), sql->c_str());
    if (!p.ok) std::fprintf(stderr, "DuckDB: %s\n", p.error.c_str());
    for (const auto& s : p.statements) std::fprintf(stderr, "DuckDB reads %s\n", s.type.c_str());
    std::abort();
  }
  return 0;
}
