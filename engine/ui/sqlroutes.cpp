// The SQL and table routes: SQL over the lake's tables (JSON, Parquet, or a collection's filter),
// the table and collection overview, offloading a table, the nodes that hold a table, the memory
// activity feed and the migration endpoints whose import runs elsewhere.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "lake/tables/catalog.h"
#include "lake/docs/docops.h"
#include "lake/duck.h"
#include "lake/docs/find.h"
#include "lake/docs/members.h"
#include "lake/docs/notlocal.h"
#include "lake/tables/replicate.h"
#include "lake/docs/rewrite.h"
#include "lake/sql/clauses.h"
#include "lake/sql/scatter.h"
#include "lake/tables/views.h"
#include "repo/catalog.h"
#include "repo/querylog.h"
#include "ui/data.h"
#include "ui/patterns.h"
#include "ui/server.h"

namespace vexil::ui {

namespace {

// Answers the HTTP requests for SQL, tables, holders and migration. routeSQL matches path and
// method, answers the migration paths by itself, then builds an SQLRoutes for the one request and
// hands over to it. A query runs on this node unless the caller asks for scatter; it also goes to
// other nodes when DuckDB misses a table that the lake lists here. A request lacking a needed
// field gets status 400, while a failure of the work itself is sent as 200 with an error text.
// Helpers outside the anonymous namespaces, such as scatterShape and errorText, can be called from
// other files.
constexpr int64_t kSQLRows = 500;
constexpr int64_t kFindLimit = 200;
constexpr const char* kBusy = "maintenance already running here; try again when it finishes";

// Returns a copy, so the result may outlive the view passed in. Text of nothing but whitespace
// gives an empty string, which callers test to detect blank input.
std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- Shared pieces --------------------------------------------------------------------------------

bool isReserved(std::string_view c) {
  // The second test covers the cursor collection and its children by prefix. The final dot
  // matters: "pipelines.cursors.a" is reserved, "pipelines.cursorsold" is not.
  if (std::find(reservedColls.begin(), reservedColls.end(), c) != reservedColls.end()) return true;
  return c == "pipelines.cursors" || c.rfind("pipelines.cursors.", 0) == 0;
}

// Prepares a query for scatter, which gets it unwrapped, unlike the local run with its outer
// SELECT. A limit is therefore appended to the text itself: "SELECT a FROM t; " with limit 501
// becomes "SELECT a FROM t LIMIT 501". Trailing semicolons must go first, or the added clause
// would land after the end of the statement. A query with its own LIMIT comes back unchanged and
// may yield more rows than the limit given here, so the caller still has to cut the answer.
std::string scatterShape(std::string_view query, int64_t limit) {
  std::string q = trimSpace(query);
  while (!q.empty() && (q.back() == ';' || q.back() == ' ' || q.back() == '\t' || q.back() == '\n')) q.pop_back();
  if (re2::RE2::PartialMatch(q, patterns::trailingLimitRe())) return q;
  // A LIMIT of the query's own in any form ("LIMIT 2+3", "LIMIT 50%", "LIMIT 5 OFFSET 2") is its
  // last clause: a second one after it would not be SQL.
  for (const auto& c : lake::findClauses(q))
    if (c.kw == "limit") return q;
  q += fmt::format(" LIMIT {}", limit);
  return q;
}

// Pulls the table name out of an error message by pattern. nullopt means that the message is about
// something else, and callers then report the error as it is.
std::optional<std::string> missingTableIn(std::string_view message) {
  std::string name;
  if (!re2::RE2::PartialMatch(message, patterns::missingTableRe(), &name)) return std::nullopt;
  return name;
}

namespace {

// What a table has in total and which of its members this node lacks. The hashes keep the order of
// the member list, and names() shortens them for an error message.
struct Missing {
  size_t total = 0;
  std::vector<std::string> hashes;
  // The first five by their first ten hex digits.
  std::string names() const {
    std::string out;
    // With seven missing members this writes five prefixes joined by commas, and the next line
    // adds " and 2 more".
    for (size_t i = 0; i < hashes.size() && i < 5; ++i) out += (i ? ", " : "") + hashes[i].substr(0, 10) + "…";
    if (hashes.size() > 5) out += fmt::format(" and {} more", hashes.size() - 5);
    return out.empty() ? std::string("none listed") : out;
  }
};

// The members of a table or collection, merged over its current versions, that this node lacks.
Missing missingMembers(repo::Repo& r, const std::string& table) {
  Missing out;
  const auto members = lake::MembersOf(r, table);
  out.total = members.size();
  for (const auto& m : members)
    if (!r.HasBlob(m)) out.hashes.push_back(m);
  return out;
}

// The lake table or collection a query's missing view names, when this node lists one.
bool listedHere(repo::Repo& r, const std::string& name) {
  // Both a failed lookup and an unknown name count as not listed. A mistyped table name thus keeps
  // DuckDB's own error instead of being treated as a partly held table.
  auto t = lake::mergedTable(r, name);
  return t.ok() && t->has_value();
}

}  // namespace

// Why a table cannot be exported here: the members this node lacks.
std::string partlyHeld(repo::Repo& r, const std::string& table) {
  const Missing missing = missingMembers(r, table);
  return fmt::format("{} is held partly here: {} of {} members are missing ({}); fetch them to export it", table,
                     missing.hashes.size(), missing.total, missing.names());
}

// Joins up to three lines with single spaces, so "a\nb\nc\nd" becomes "a b c". Text that ends in a
// line break gains a trailing space, since the empty piece after the break is joined too; sql()
// trims the result for that reason.
std::string firstLines(std::string_view text) {
  std::string out;
  for (int i = 0; i < 3; ++i) {
    size_t nl = text.find('\n');
    if (i > 0) out.push_back(' ');
    // The third piece ends at the next line break; a fourth would hold the rest.
    out.append(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Turns a status into text for the user. Redaction comes first, so every way out of the loop
// returns redacted text.
std::string errorText(const base::Status& st) {
  std::string text = lake::redactSecrets(st.message());
  // A failed DuckDB run reads "duckdb: exit status 1" and then what DuckDB said: the console shows
  // DuckDB's words, which say what went wrong, and keeps the status only when nothing follows it.
  for (size_t at = text.find("duckdb: "); at != std::string::npos; at = text.find("duckdb: ", at + 1)) {
    // The 8 is the length of "duckdb: ", so status points at what follows it. In "run: duckdb:
    // exit status 1\nParser Error: x" the erase below removes from "duckdb: " through the line
    // break and leaves "run: Parser Error: x". An occurrence not followed by an exit status or a
    // signal is passed over and the search goes on.
    const size_t status = at + 8, nl = text.find('\n', status);
    if (nl == std::string::npos) break;
    const std::string_view first = std::string_view(text).substr(status, nl - status);
    if (!first.starts_with("exit status ") && !first.starts_with("signal: ")) continue;
    if (trimSpace(std::string_view(text).substr(nl + 1)).empty()) break;
    text.erase(at, nl + 1 - at);
    break;
  }
  return text;
}

// ---- Dispatch -------------------------------------------------------------------------------------

namespace {

// The handlers for one request. It only borrows the server and the repo, so both must outlive it;
// routeSQL builds it on the stack and drops it once the handler has written its response.
struct SQLRoutes {
  Server& s;
  repo::Repo& r;

  void sql(Request& req, Response& w);
  void sqlCollection(Response& w, const base::Json& body);
  void sqlParquet(Response& w, const std::string& query);
  void tables(Response& w);
  void offload(Request& req, Response& w);
  void holders(Response& w, const std::string& table);
  void addHolder(Request& req, Response& w);
};

}  // namespace

// Returns true once a response has been written and false when the request is not handled here.
// The handlers return void, hence the comma expressions that yield true after the call.
bool Server::routeSQL(Request& r, Response& w, bool get, bool post) {
  const std::string& p = r.Path;
  const bool ours = p == "/api/sql" || p == "/api/tables" || p == "/api/table/offload" ||
                    p == "/api/table/holders/add" || p == "/api/memory" || p.rfind("/api/migrate/", 0) == 0 ||
                    (p.rfind("/api/table/", 0) == 0 && re2::RE2::FullMatch(p, patterns::tableHoldersRe()));
  if (!ours || (!get && !post)) return false;
  // The migration answers stand before the Repo check because they need no repo, so a server
  // without one still gives them.
  if (post && p == "/api/migrate/start") {
    sendError(w, 200, "BSON import runs on the JS surface, which this node lacks: importing a MongoDB dump is not available here");
    return true;
  }
  if (get && p == "/api/migrate/list") {
    base::Json o = base::Json::object();
    o["jobs"] = base::Json::array();
    sendJSON(w, 200, o);
    return true;
  }
  if (get && p == "/api/migrate/status") return sendError(w, 200, "no such job"), true;
  // SQLRoutes holds a reference to the repo, so this check has to come before the dereference on
  // the next line.
  if (Repo == nullptr) return false;
  SQLRoutes h{*this, *Repo};
  if (post && p == "/api/sql") return h.sql(r, w), true;
  if (get && p == "/api/tables") return h.tables(w), true;
  if (post && p == "/api/table/offload") return h.offload(r, w), true;
  if (post && p == "/api/table/holders/add") return h.addHolder(r, w), true;
  if (get && p == "/api/memory") {
    base::Json o = base::Json::object();
    o["events"] = memoryEvents(*Repo);
    sendJSON(w, 200, o);
    return true;
  }
  // The pattern captures the table name from the path. This match comes last, after the fixed
  // paths under /api/table/ have been tried.
  std::string table;
  if (get && re2::RE2::FullMatch(p, patterns::tableHoldersRe(), &table)) return h.holders(w, table), true;
  return false;
}

namespace {

// ---- POST /api/sql --------------------------------------------------------------------------------

void SQLRoutes::sql(Request& req, Response& w) {
  // Runs one of three kinds of request: a collection filter, a Parquet export, or a query answered
  // as JSON rows. The first two leave early through their own handlers; the rest of the method
  // serves only the third, including its entry in the query log.
  auto body = readJSON(req);
  if (!body.ok()) return sendError(w, 400, body.status().message());
  auto coll = body->find("collection");
  // A string in "collection" wins over "query". A value of another type is ignored, and the
  // request is read as SQL.
  if (coll != body->end() && coll->is_string()) return sqlCollection(w, *body);
  const std::string query = base::JsonText(*body, "query");
  if (query.empty()) return sendError(w, 400, "query required");
  if (base::JsonText(*body, "format") == "parquet") return sqlParquet(w, query);

  // Two clocks on purpose: the steady one measures the duration and cannot jump when the system
  // time is set, while the wall clock gives the start time for the log.
  const auto start = std::chrono::steady_clock::now();
  const int64_t startedMs = nowMillis();
  // Starts as the caller's wish and ends as the way the answer was obtained. The fallback below
  // sets it to true only when scatter succeeded, and record logs the final value.
  bool scattered = base::JsonFlag(*body, "scatter");
  std::vector<repo::QueryPart> parts;
  std::string note;

  std::string inner = trimSpace(query);
  while (!inner.empty() && inner.back() == ';') inner.pop_back();
  // One row past the cap tells whether more rows match than the answer shows.
  const std::string local = fmt::format("SELECT * FROM ({}) LIMIT {}", inner, kSQLRows + 1);
  const std::string distributed = scatterShape(query, kSQLRows + 1);

  // Runs the distributed form of the query with a fresh environment on each call. It can run twice
  // for one request; OnParts assigns parts rather than appending, so a later report replaces the
  // earlier one and the log does not mix two attempts.
  auto scatter = [&]() -> base::Result<std::string> {
    lake::ScatterEnv env;
    env.Repo = &r;
    env.Library = r.Config().Library;
    env.Identity.NodeID = r.Config().NodeID;
    env.Identity.NodeName = r.Config().NodeName;
    env.Identity.KeyHolder = !base::JsonText(r.Config().raw, "encryptionKey").empty();
    if (s.Log) env.Log = [log = s.Log](std::string_view line) { log(std::string(line)); };
    env.OnParts = [&parts](const std::vector<repo::QueryPart>& ps) { parts = ps; };
    env.Ctx = s.JobsContext();
    lake::ScatterOpts opts;
    opts.Json = true;
    auto ans = lake::ScatterRun(env, distributed, opts);
    if (!ans.ok()) return ans.status();
    return std::move(ans->Output);
  };

  // A Result needs some value at the start; both branches below overwrite this one.
  base::Result<std::string> out = base::Error("no query ran");
  if (scattered) {
    out = scatter();
  } else {
    // The text must be one query on its own before it is wrapped: it cannot close the wrapper.
    base::Status one = lake::CheckUserQuery(inner);
    out = one.ok() ? lake::SqlRun(r, local, true) : base::Result<std::string>(one);
    if (!out.ok()) {
      auto table = missingTableIn(out.status().message());
      // Only a missing table that this node lists leads to the other nodes. A syntax error, or a
      // name the lake does not know, keeps the local error.
      if (table && listedHere(r, *table)) {
        // The table's or collection's members are only partly here: the nodes holding the rest
        // answer.
        lake::MembersCount held = lake::MembersHeld(r, *table);
        auto again = scatter();
        // Only this one failure is tried again, once, after two seconds in which the request's
        // thread sleeps. Other scatter errors are reported at once.
        if (!again.ok() && contains(again.status().message(), "no reachable participant holding it")) {
          std::this_thread::sleep_for(std::chrono::seconds(2));
          again = scatter();
        }
        if (!again.ok()) {
          // The message replaces DuckDB's "does not exist", which would mislead about a table that
          // is in fact listed. It gives the count held here, why scatter failed, and which members
          // to fetch.
          out = base::Errorf(
              "{} is held partly here ({} of {} members; the rest are on other nodes) and scatter could not "
              "answer: {}; missing here: {} — fetch them to query it here",
              *table, held.held, held.total, firstLines(again.status().message()), missingMembers(r, *table).names());
        } else {
          out = std::move(again);
          scattered = true;
          note = fmt::format("answered by scatter — this node holds {} of {} members of {}; the rest are on "
                             "other nodes",
                             held.held, held.total, *table);
        }
      }
    }
  }

  // Writes the query log entry. It captures by reference, so it sees scattered and parts as they
  // stand when it is called, after any fallback. Each outcome calls it once, before the response
  // is sent.
  auto record = [&](int64_t rows, const std::string& err) {
    repo::QueryRecord rec;
    rec.Started = startedMs;
    rec.Secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rec.SQL = query;
    rec.Rows = rows;
    rec.Scattered = scattered;
    rec.Participants = parts;
    rec.Err = err;
    rec.Origin = "ui";
    r.LogQuery(rec);
  };

  if (!out.ok()) {
    // The same shortened, redacted text goes to the log and to the user.
    const std::string text = trimSpace(firstLines(errorText(out.status())));
    record(0, text);
    return sendError(w, 200, text);
  }
  base::Json rows = base::Json::array();
  bool more = false;
  // Blank output counts as an answer with no rows; it is tested first because it would not parse
  // as JSON.
  if (!trimSpace(*out).empty()) {
    auto parsed = base::ParseJson(*out);
    if (parsed.ok() && parsed->is_array()) {
      for (auto& row : *parsed) {
        if (!row.is_object()) continue;
        // The local run yields at most 501 rows, so a 501st row is dropped and only sets more. The
        // check also bounds a scattered query that brought its own larger LIMIT: with LIMIT 10000
        // the answer still stops at 500.
        if (static_cast<int64_t>(rows.size()) >= kSQLRows) {
          more = true;
          break;
        }
        rows.push_back(std::move(row));
      }
    }
  }
  base::Json cols = base::Json::array();
  // Columns come from the keys of the first row, in sorted order rather than in the order of the
  // SELECT. With no rows there is nothing to read them from, and the list stays empty.
  if (!rows.empty()) {
    for (const auto& k : sortedKeysOf(rows[0])) cols.push_back(k);
  }
  // Logs the number of rows shown, so 500 when more matched. This must stay above the move of rows
  // into the response, which leaves the array without its contents.
  record(static_cast<int64_t>(rows.size()), "");
  base::Json o = base::Json::object();
  o["rows"] = std::move(rows);
  o["columns"] = std::move(cols);
  if (more) o["more"] = true;
  if (!note.empty()) o["note"] = note;
  sendJSON(w, 200, o);
}

// Finds documents here first and asks another node only when the error says that the data is not
// local. The answer has the shape of a SQL result with the single column "doc", so both can be
// displayed alike.
void SQLRoutes::sqlCollection(Response& w, const base::Json& body) {
  // The caller has already checked that "collection" is a string; at() and get() would throw
  // otherwise.
  const std::string coll = body.at("collection").get<std::string>();
  auto fit = body.find("filter");
  // A filter that is absent or not an object becomes an empty object instead of an error.
  const base::Json filter = fit != body.end() && fit->is_object() ? *fit : base::Json::object();
  // One document past the cap tells whether more match than the answer shows.
  auto docs = lake::DocFind(r, coll, filter, kFindLimit + 1);
  base::Json rows = base::Json::array();
  base::Json o = base::Json::object();
  if (docs.ok()) {
    for (const auto& d : *docs) {
      // With 201 documents found, 200 are returned and the last one only sets more.
      if (static_cast<int64_t>(rows.size()) >= kFindLimit) {
        o["more"] = true;
        break;
      }
      rows.push_back(base::Json{{"doc", d}});
    }
  } else {
    std::string err = errorText(docs.status());
    // RemoteDocFind is an optional hook. Without it, or when the failure has another cause, the
    // local error is final.
    if (!notLocal(docs.status()) || !s.RemoteDocFind) return sendError(w, 200, err);
    auto remote = s.RemoteDocFind(coll, filter, kFindLimit, false);
    // Keeps both errors, since the local one explains why another node was asked at all.
    if (!remote.ok()) return sendError(w, 200, err + "; remote: " + errorText(remote.status()));
    auto list = base::ParseJson(remote->Docs);
    if (list.ok() && list->is_array()) {
      for (const auto& d : *list) rows.push_back(base::Json{{"doc", base::CanonicalJson(d)}});
    }
    o["note"] = "answered by " + remote->Node + " — this node holds a partial, offloaded copy";
  }
  o["rows"] = std::move(rows);
  o["columns"] = base::Json::array({"doc"});
  sendJSON(w, 200, o);
}

// The Parquet answer is written to a private file first, then sent with its length: a failure
// is still answered as JSON, and memory holds no copy of the result.
void SQLRoutes::sqlParquet(Response& w, const std::string& query) {
  const auto start = std::chrono::steady_clock::now();
  const std::string path = lake::TmpParquet("sql");
  // Removes the file on every return below, including the early errors. It is declared before the
  // streams, so they are destroyed first and the file is closed by the time it is removed.
  struct Remove {
    std::string p;
    ~Remove() { std::remove(p.c_str()); }
  } cleanup{path};
  base::Status st;
  {
    // The inner scope ends the writing before the file is measured and read back; data still in
    // the stream's buffer would make the size too small.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return sendError(w, 200, "cannot write the result file");
    chmod(path.c_str(), 0600);
    // The query is passed as typed, with no row cap added here. Each chunk goes straight to the
    // file, and a failed write is returned as an error from the callback.
    st = lake::SqlRunParquetTo(
        r, query,
        [&](std::string_view c) {
          f.write(c.data(), static_cast<std::streamsize>(c.size()));
          return f ? base::OkStatus() : base::Error("cannot write the result file");
        },
        s.JobsContext());
    f.close();
    // Buffered bytes may reach the disk only on close, so a full disk can show up here for the
    // first time. An earlier error in st is kept, as it is nearer to the cause.
    if (st.ok() && !f) st = base::Error("cannot write the result file");
  }
  if (!st.ok()) {
    // A table whose members are only partly here is absent from the export's views: the answer
    // names the members to fetch instead of DuckDB's "does not exist".
    auto table = missingTableIn(st.message());
    // The listing check keeps this wording for tables that the lake knows; another missing name
    // gets DuckDB's message.
    if (table && listedHere(r, *table)) return sendError(w, 200, partlyHeld(r, *table));
    return sendError(w, 200, errorText(st));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  // The last point at which an error can be answered as JSON. Below it the status and the length
  // are sent, and a failure can only cut the body short.
  if (ec || !in) return sendError(w, 200, "cannot read the result file");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  w.SetHeader("Content-Type", "application/vnd.apache.parquet");
  w.SetHeader("X-Query-Ms", std::to_string(ms.count()));
  w.SetHeader("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  // Sends 64 KiB at a time: a file of 150000 bytes goes out as 65536, 65536 and 18928. The short
  // last read puts the stream in a failed state, yet gcount still reports its bytes, so they are
  // written before the loop condition is tested again. A failed write to the client ends the loop.
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = in.gcount();
    if (got <= 0) break;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(got))).ok()) break;
  }
}

// ---- GET /api/tables ------------------------------------------------------------------------------

void SQLRoutes::tables(Response& w) {
  base::Json tables = base::Json::array();
  struct Sizes {
    int64_t local = 0, localBytes = 0, bytes = 0;
  };
  std::map<std::string, Sizes> sizes;
  // One entry per table and collection: a name written on several nodes lists the merged members
  // of its current versions.
  auto listed = lake::LocalTables(r);
  if (listed.ok()) *listed = lake::mergeCurrentVersions(r, std::move(*listed));
  if (listed.ok()) {
    const std::string suffix = ".collection";
    for (const auto& t : *listed) {
      const bool isColl = t.Name.size() >= suffix.size() && t.Name.compare(t.Name.size() - suffix.size(), suffix.size(), suffix) == 0;
      // A table named "shop.orders.collection" stores its sums under "shop.orders", the name that
      // ListCollections is matched against below. It is not shown among the tables.
      if (isColl) {
        Sizes sz;
        for (const auto& m : t.Man.Members) {
          auto rec = r.FileRecord(m);
          // A member without a readable file record counts as 0 bytes, so bytes and localBytes can
          // be lower than the true sizes, while local still counts the member if its blob is here.
          const int64_t len = rec.ok() ? rec->Length : 0;
          sz.bytes += len;
          if (r.HasBlob(m)) {
            sz.local++;
            sz.localBytes += len;
          }
        }
        sizes[t.Name.substr(0, t.Name.size() - suffix.size())] = sz;
        continue;
      }
      // Aliases are left out, whether marked on the entry or in its manifest.
      if (!t.Alias.empty() || !t.Man.AliasFor.empty()) continue;
      base::Json row = base::Json::object();
      row["name"] = t.Name;
      row["view"] = lake::ViewNameOf(t.Name);
      row["database"] = repo::DatabaseOf(t.Name);
      row["members"] = static_cast<int64_t>(t.Man.Members.size());
      // null tells the reader that no schema is recorded, as distinct from a list of columns.
      if (t.Man.Schema.empty()) {
        row["schema"] = nullptr;
      } else {
        base::Json cols = base::Json::array();
        for (const auto& c : t.Man.Schema) cols.push_back(base::Json{{"name", c.Name}, {"type", c.Type}});
        row["schema"] = std::move(cols);
      }
      if (!t.Union.empty()) {
        row["union"] = t.Union;
        row["stripes"] = t.Stripes;
      }
      if (auto stripe = lake::StripeOf(t.Name); !stripe.empty()) row["stripeOf"] = stripe;
      tables.push_back(std::move(row));
    }
  }
  for (const auto& o : lake::OversizedTables(r)) {
    // These rows carry members 0 and no schema; the oversized flag tells a reader not to take that
    // 0 for an empty table.
    tables.push_back(base::Json{{"name", o.Name},
                                {"view", lake::ViewNameOf(o.Name)},
                                {"database", repo::DatabaseOf(o.Name)},
                                {"members", 0},
                                {"oversized", true},
                                {"manifestBytes", o.Bytes}});
  }
  base::Json colls = base::Json::array();
  if (auto cs = lake::ListCollections(r); cs.ok()) {
    for (const auto& c : *cs) {
      if (isReserved(c.Name)) continue;
      // A collection that the first pass did not meet gets zeros. The count() test also keeps
      // operator[] from adding entries to the map.
      const Sizes sz = sizes.count(c.Name) ? sizes[c.Name] : Sizes{};
      base::Json row = base::Json::object();
      row["name"] = c.Name;
      row["members"] = c.Members;
      row["indexes"] = c.Indexes;
      row["local"] = sz.local;
      row["localBytes"] = sz.localBytes;
      row["bytes"] = sz.bytes;
      row["database"] = repo::DatabaseOf(c.Name);
      row["followed"] = lake::IsFollowed(r, lake::CollectionName(c.Name));
      colls.push_back(std::move(row));
    }
  }
  base::Json o = base::Json::object();
  o["tables"] = std::move(tables);
  o["collections"] = std::move(colls);
  // Whether "keep here" can follow a collection on this node.
  o["canKeep"] = static_cast<bool>(s.ReplicateHere);
  // Tells whether DuckDB can be run here. ":inproc:" is a marker rather than a path, so it must be
  // caught before access() would look for a file of that name; a real path has to be executable.
  o["duckdb"] = [] {
    const std::string bin = lake::DuckdbBinary();
    if (bin.empty()) return false;
    if (bin == ":inproc:") return true;
    return ::access(bin.c_str(), X_OK) == 0;
  }();
  sendJSON(w, 200, o);
}

// ---- POST /api/table/offload ----------------------------------------------------------------------

void SQLRoutes::offload(Request& req, Response& w) {
  const base::Json body = readObject(req);
  const std::string table = trimSpace(base::JsonText(body, "table"));
  if (table.empty()) return sendError(w, 400, "table required");
  const auto keepNum = numberOf(body, "keep");
  // A missing "keep" means 30. Zero and negative numbers are passed on as given; the clamp below
  // only makes the cast to int well defined, so 3000000000 becomes 2147483647.
  const int64_t keep = keepNum ? truncated(*keepNum) : 30;
  // Taken after the input checks, so a bad request never occupies the maintenance slot. The hold
  // lasts until the method returns and so covers the sweep as well; if other maintenance has it,
  // the request is refused rather than queued.
  MaintenanceHold hold(s.maintainBusy);
  if (!hold.held()) return sendError(w, 200, kBusy);
  auto rep = offloadTable(r, table, static_cast<int>(std::clamp<int64_t>(keep, INT32_MIN, INT32_MAX)));
  if (!rep.ok()) return sendError(w, 200, errorText(rep.status()));
  base::Json o = base::Json::object();
  o["members"] = rep->Members;
  o["kept"] = rep->Kept;
  o["evicted"] = rep->Evicted;
  o["unverified"] = rep->Unverified;
  o["bytesFreed"] = rep->BytesFreed;
  if (base::JsonFlag(body, "gc")) {
    // The sweep is an extra: if it fails, the offload's figures are still sent, without the gc
    // fields.
    if (auto gc = sweepBlobs(r, true); gc.ok()) {
      o["gcReclaimed"] = gc->Reclaimed;
      o["gcBytes"] = gc->Bytes;
    }
  }
  sendJSON(w, 200, o);
}

// ---- Holders ----------------------------------------------------------------------------------

struct MemberCounts {
  int64_t total = 0, selfHeld = 0;
  std::map<std::string, int64_t> byNode;
};

// Counts from two sources: this node's own blobs, and the peer_blobs rows for the others. It
// reports no error; each failure returns what was counted so far, so total and selfHeld can be
// filled while byNode is empty.
MemberCounts tableMemberCounts(repo::Repo& r, const std::string& table) {
  MemberCounts c;
  auto listed = lake::mergedTable(r, table);
  if (!listed.ok() || !listed->has_value()) return c;
  const lake::Table* found = &**listed;
  if (found->Man.Members.empty()) return c;
  const std::set<std::string> members(found->Man.Members.begin(), found->Man.Members.end());
  c.total = static_cast<int64_t>(found->Man.Members.size());
  for (const auto& m : found->Man.Members) c.selfHeld += r.HasBlob(m) ? 1 : 0;
  auto lease = r.DB().Acquire();
  if (!lease.ok()) return c;
  auto st = (*lease)->Query("SELECT node_id, hash FROM peer_blobs");
  if (!st.ok()) return c;
  // Counts go into a separate map that is adopted only if the scan finishes, so a broken scan
  // cannot pass off partial counts as full ones. For members a, b and c, the rows (n1, a), (n1, c)
  // and (n1, z) give n1 a count of 2, as z belongs to something else.
  std::map<std::string, int64_t> by;
  auto done = st->ForEachRow([&](const repo::sql::Stmt& row) {
    if (row.IsNull(0) || row.IsNull(1)) return;
    if (members.count(row.Text(1))) by[row.Text(0)]++;
  });
  if (done.ok()) c.byNode = std::move(by);
  return c;
}

// Merges two views of who holds a table: first the holders that the TableHolders hook reports,
// then known peers whose recorded blobs include members of it. The set of node ids keeps a peer
// already listed from being added a second time.
void SQLRoutes::holders(Response& w, const std::string& table) {
  base::Json o = base::Json::object();
  // Without the hook the answer is an empty list with dht false, which lets the reader tell
  // "cannot look" from "nobody found".
  if (!s.TableHolders) {
    o["holders"] = base::Json::array();
    o["dht"] = false;
    return sendJSON(w, 200, o);
  }
  const MemberCounts c = tableMemberCounts(r, table);
  base::Json rows = base::Json::array();
  std::set<std::string> named;
  for (const auto& hd : s.TableHolders(table)) {
    base::Json row = base::Json::object();
    row["host"] = hd.Host;
    row["port"] = hd.Port;
    row["self"] = hd.Self;
    row["name"] = hd.Name;
    row["known"] = hd.Known;
    row["node_id"] = hd.NodeID;
    if (c.total > 0) {
      // -1 stands for unknown: the holder was reported, but no member count is recorded for its
      // node id, or it has no id.
      int64_t n = -1;
      if (hd.Self) {
        n = c.selfHeld;
      } else if (!hd.NodeID.empty() && c.byNode.count(hd.NodeID)) {
        n = c.byNode.at(hd.NodeID);
      }
      row["members"] = n;
      row["of"] = c.total;
    }
    if (!hd.NodeID.empty()) named.insert(hd.NodeID);
    rows.push_back(std::move(row));
  }
  if (c.total > 0) {
    if (auto peers = r.KnownPeers(0); peers.ok()) {
      for (const auto& p : *peers) {
        auto it = c.byNode.find(p.NodeID);
        // Peers recorded with no member of this table are skipped, as are those named above.
        // Without a total this pass does not run, because there would be no counts to choose peers
        // by.
        if (it == c.byNode.end() || it->second < 1 || named.count(p.NodeID)) continue;
        named.insert(p.NodeID);
        rows.push_back(base::Json{{"host", p.Host},
                                  {"port", p.Port},
                                  {"self", false},
                                  {"name", p.Name},
                                  {"known", true},
                                  {"node_id", p.NodeID},
                                  {"members", it->second},
                                  {"of", c.total}});
      }
    }
  }
  o["holders"] = std::move(rows);
  o["dht"] = true;
  sendJSON(w, 200, o);
}

// Asks the AddPeer hook to add a holder by host and port and returns the name it reports.
void SQLRoutes::addHolder(Request& req, Response& w) {
  const base::Json body = readObject(req);
  const std::string host = trimSpace(base::JsonText(body, "host"));
  const auto port = numberOf(body, "port");
  if (host.empty() || !port || !(*port > 0)) return sendError(w, 400, "host and port required");
  if (!s.AddPeer) return sendError(w, 200, "this node has no DHT, so it cannot verify a holder");
  // The upper bound only keeps the cast to int in range; it is not a check that the number is a
  // usable port.
  auto name = s.AddPeer(host, static_cast<int>(std::min<int64_t>(truncated(*port), INT32_MAX)));
  if (!name.ok()) return sendError(w, 200, errorText(name.status()));
  base::Json o = base::Json::object();
  o["ok"] = true;
  o["name"] = *name;
  sendJSON(w, 200, o);
}

}  // namespace

// True unless VEXIL_PUT_RAW is exactly "0"; unset, "false" or "00" all leave it true. The variable
// is read at the first call and the result kept for the life of the process, so a later change to
// the environment has no effect.
bool putRawDefault() {
  static const bool raw = [] {
    const char* v = std::getenv("VEXIL_PUT_RAW");
    return v == nullptr || std::string_view(v) != "0";
  }();
  return raw;
}

}  // namespace vexil::ui
