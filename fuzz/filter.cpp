// Document filters and updates as a caller hands them in.
//
// Filters: whatever compiles is one SQL boolean expression, whatever the values and field names
// (DuckDB's parser, from the pinned library, reads it as exactly one expression and the query
// around it as one SELECT), with and without the index columns of a collection.
// Updates: applying one to a document, and building an upsert's document, either fails or gives
// an object that encodes to JSON and reads back the same; fields the update does not name keep
// their value (in the document's number form).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "duckjudge.h"
#include "lake/docs/filter.h"
#include "lake/docs/update.h"

using base::Json;
using namespace vexil::lake;

namespace {

void judgeFilter(const Json& filter, const FilterCtx* ctx) {
  auto sql = CompileFilter(filter, ctx);
  if (!sql.ok()) return;
  const int n = duckjudge::ExpressionCount(*sql);
  auto whole = duckjudge::Parse("SELECT doc FROM docs WHERE " + *sql);
  if (n != 1 || !whole.ok || whole.statements.size() != 1 || whole.statements[0].type != "SELECT") {
    std::fprintf(stderr, "filter %s\ncompiles to SQL DuckDB does not read as one expression (%d):\n%s\n",
                 base::CanonicalJson(filter).c_str(), n, sql->c_str());
    if (!whole.ok) std::fprintf(stderr, "DuckDB: %s\n", whole.error.c_str());
    std::abort();
  }
}

// The first segments of the paths an operator update names (its operands' keys, and the
// targets of "$rename").
std::set<std::string> touched(const Json& update) {
  std::set<std::string> out;
  for (auto it = update.begin(); it != update.end(); ++it) {
    if (!it->is_object()) continue;
    for (auto f = it->begin(); f != it->end(); ++f) {
      out.insert(f.key().substr(0, f.key().find('.')));
      if (it.key() == "$rename" && f->is_string()) {
        const std::string& to = f->get_ref<const std::string&>();
        out.insert(to.substr(0, to.find('.')));
      }
    }
  }
  return out;
}

// Equal values, a negative zero being another value than zero (canonical text shows both as 0).
bool same(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_array()) {
    for (size_t i = 0; i < a.size(); i++)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto o = b.find(it.key());
      if (o == b.end() || !same(*it, *o)) return false;
    }
    return true;
  }
  return a == b;
}

void roundTrip(const char* what, const Json& v) {
  if (!v.is_object()) {
    std::fprintf(stderr, "%s is not an object: %s\n", what, v.dump().c_str());
    std::abort();
  }
  const std::string c = base::CanonicalJson(v);
  auto back = base::ParseJson(c);
  if (!back.ok() || base::CanonicalJson(*back) != c) {
    std::fprintf(stderr, "%s does not read back: %s\n", what, c.c_str());
    std::abort();
  }
}

void judgeUpdate(const Json& doc, const Json& update, const Json& filter) {
  base::FakeClock clock;
  auto got = ApplyUpdate(doc, update, clock);
  if (got.ok()) {
    roundTrip("an updated document", *got);
    bool operators = update.is_object() && !update.empty();
    for (auto it = update.begin(); operators && it != update.end(); ++it)
      operators = !it.key().empty() && it.key()[0] == '$';
    if (operators && doc.is_object()) {
      const auto names = touched(update);
      for (auto it = doc.begin(); it != doc.end(); ++it) {
        if (names.count(it.key())) continue;
        auto after = got->find(it.key());
        // Every number of a result is a double (cloneVal's form); nothing else may change.
        const Json was = cloneVal(*it);
        const std::string before = base::CanonicalJson(was);
        if (after == got->end() || !same(*after, was)) {
          std::fprintf(stderr, "update %s\nchanged the field %s it does not name: %s -> %s\n",
                       base::CanonicalJson(update).c_str(), it.key().c_str(), before.c_str(),
                       after == got->end() ? "(gone)" : base::CanonicalJson(*after).c_str());
          std::abort();
        }
      }
    }
  }
  int n = 0;
  auto up = BuildUpsertDoc(filter, update, [&n] { return "gen" + std::to_string(n++); }, clock);
  if (up.ok()) roundTrip("an upsert document", *up);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  const uint8_t mode = data[0] % 3;
  auto v = base::ParseJson(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!v.ok()) return 0;
  switch (mode) {
    case 0:
      judgeFilter(*v, nullptr);
      return 0;
    case 1: {
      FilterCtx ctx;
      ctx.TextIndex = {"title", "body"};
      ctx.GeoField = "loc";
      ctx.IxNum = {"n", "a.b"};
      ctx.IxText = {"t", "name"};
      ctx.IxArr = {"tags"};
      ctx.TextCol = true;
      ctx.IDColumn = true;
      judgeFilter(*v, &ctx);
      return 0;
    }
    default: {
      // [document, update, upsert filter]
      if (!v->is_array() || v->size() < 2) return 0;
      judgeUpdate((*v)[0], (*v)[1], v->size() > 2 ? (*v)[2] : Json::object());
      return 0;
    }
  }
}
