// The document routes: find, count, put, update, delete, aggregate, sample, indexes and
// compaction of the library's collections, the agent-memory operations, and the console's saved
// filters.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/format.h"
#include "lake/docs/docops.h"
#include "lake/embed/embed.h"
#include "lake/docs/find.h"
#include "lake/docs/indexspec.h"
#include "lake/docs/notlocal.h"
#include "lake/docs/put.h"
#include "lake/docs/rewrite.h"
#include "pipespec/store.h"
#include "pipespec/validate.h"
#include "ui/data.h"
#include "ui/server.h"

namespace vexil::ui {

namespace {

// The largest put body taken, 256 * 1024 * 1024 bytes. A text of exactly this size is still
// parsed; one byte more is refused.
constexpr size_t kPutLimit = 268'435'456;
constexpr const char* kBusy = "maintenance already running here; try again when it finishes";
// Saved filters are plain documents in this one collection, reached through the same DocFind,
// DocPut and DocDelete calls as any other.
constexpr const char* kFilters = "_vexil_filters";

// The body's "filter" when it is an object, else the empty filter.
base::Json filterOf(const base::Json& body) {
  auto it = body.find("filter");
  return it != body.end() && it->is_object() ? *it : base::Json::object();
}
// A stored document text as a value; null when it does not decode.
base::Json decoded(const std::string& text) {
  auto j = base::ParseJson(text);
  return j.ok() ? std::move(*j) : base::Json(nullptr);
}
base::Json obj() { return base::Json::object(); }

// ---- The put body -----------------------------------------------------------------------------

// Checks JSON syntax over a text and finds the extent of values, without building them: a put of
// a quarter gigabyte keeps its documents as the texts they came in.
class Scanner {
 public:
  // Keeps only a view, so the text must outlive the scanner and every offset taken from pos().
  explicit Scanner(std::string_view s) : s_(s) {}
  size_t pos() const { return i_; }
  bool atEnd() {
    ws();
    return i_ == s_.size();
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Whitespace is skipped even when the character then does not match, so a failed eat can move
  // the position, but never past a token. That lets callers try ',' first and then the closing
  // bracket.
  bool eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Gives '\0' at the end of the text, which no caller mistakes for the start of a value.
  char peek() {
    ws();
    return i_ < s_.size() ? s_[i_] : '\0';
  }
  // One whole value; false on any fault.
  bool value(int depth = 0) {
    ws();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') return string();
    if (c == '{' || c == '[') {
      // Bounds the recursion, so deep nesting fails cleanly instead of exhausting the stack. Only
      // containers are tested: in [[1]] the outer list is at depth 0, the inner one at depth 1,
      // and the number is not checked against the limit.
      if (depth >= base::kMaxJsonDepth) return false;
      const char close = c == '{' ? '}' : ']';
      ++i_;
      // The empty container is settled here because the loop below demands an element after the
      // opening bracket and after each comma. That is also why [1,] fails: after the comma,
      // value() meets ']' and returns false.
      if (eat(close)) return true;
      for (;;) {
        if (c == '{') {
          ws();
          if (!string() || !eat(':')) return false;
        }
        if (!value(depth + 1)) return false;
        if (eat(',')) continue;
        return eat(close);
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    // Only the literal's own letters are compared. A text such as truex passes here as true and
    // fails in the caller, which then finds neither a comma, a closing bracket nor the end.
    for (std::string_view lit : {"true", "false", "null"}) {
      if (s_.substr(i_, lit.size()) == lit) {
        i_ += lit.size();
        return true;
      }
    }
    return false;
  }
  // Does not skip whitespace: the position must already be on the opening quote, so callers run
  // ws() first. On success it stands just past the closing quote. Escapes are checked but not
  // expanded.
  bool string() {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    for (++i_; i_ < s_.size(); ++i_) {
      // Plain char may be signed; without the cast, the bytes of non-ASCII UTF-8 text would be
      // negative and be refused below as control characters.
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++i_ >= s_.size()) return false;
        const char e = s_[i_];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k) {
            // Stops on the last of the four hex digits, and the outer loop's ++i_ then steps past
            // it. The cast is needed because isxdigit is undefined for negative values.
            if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;
        }
      }
    }
    return false;
  }

 private:
  bool digits() {
    size_t a = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > a;
  }
  bool number() {
    if (s_[i_] == '-') ++i_;
    // A leading zero stands alone, as JSON requires: for 012 the scan ends after the 0, and the
    // caller fails on the 1 that follows. A lone minus sign fails in digits().
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      // The sign is optional but a digit is not: 1.5e-3 passes, while 1e and 1e+ fail.
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Owns copies of the texts, so the request text can be released once parsing is done. The
// collection is empty when the body names none.
struct PutBody {
  std::string collection;
  std::vector<std::string> docs;
};

// The put body: "collection", and "documents" (each element kept as its text) or, without
// "documents", the one "document". Fields of another type read as absent.
std::optional<PutBody> parsePutBody(std::string_view text) {
  PutBody b;
  Scanner sc(text);
  // An empty or all-whitespace body is not an error: it yields an empty collection name and no
  // documents.
  if (sc.atEnd()) return b;
  if (!sc.eat('{')) return std::nullopt;
  std::optional<std::vector<std::string>> docs;
  std::optional<std::string> one;
  if (!sc.eat('}')) {
    for (;;) {
      sc.ws();
      const size_t k0 = sc.pos();
      if (!sc.string()) return std::nullopt;
      auto key = base::ParseJson(text.substr(k0, sc.pos() - k0));
      if (!key.ok() || !sc.eat(':')) return std::nullopt;
      const std::string name = key->get<std::string>();
      // Moves to the value's first byte before v0 is taken, so the raw text kept for it has no
      // leading whitespace.
      sc.ws();
      const size_t v0 = sc.pos();
      if (name == "documents" && sc.peek() == '[') {
        std::vector<std::string> list;
        sc.eat('[');
        if (!sc.eat(']')) {
          for (;;) {
            sc.ws();
            const size_t e0 = sc.pos();
            // Starts at depth 1 because the list itself, consumed here rather than by value(),
            // counts as depth 0. The nesting limit is therefore the same on both paths.
            if (!sc.value(1)) return std::nullopt;
            list.emplace_back(text.substr(e0, sc.pos() - e0));
            if (sc.eat(',')) continue;
            if (!sc.eat(']')) return std::nullopt;
            break;
          }
        }
        // Replaces any earlier list, so with a repeated "documents" key the last one counts. The
        // same holds for "collection" and "document".
        docs = std::move(list);
      } else {
        if (!sc.value()) return std::nullopt;
        const std::string_view raw = text.substr(v0, sc.pos() - v0);
        if (name == "collection") {
          auto v = base::ParseJson(raw);
          b.collection = v.ok() && v->is_string() ? v->get<std::string>() : "";
        } else if (name == "document") {
          // Kept as text whatever its type; nothing here asks that it be an object.
          one = std::string(raw);
        } else if (name == "documents") {
          docs.reset();  // not a list: as if absent
        }
      }
      if (sc.eat(',')) continue;
      if (!sc.eat('}')) return std::nullopt;
      break;
    }
  }
  // Anything but whitespace after the closing brace makes the whole body invalid.
  if (!sc.atEnd()) return std::nullopt;
  // The list wins whenever it is present, even when empty: {"documents":[],"document":{"a":1}}
  // yields no documents.
  if (docs) {
    b.docs = std::move(*docs);
  } else if (one) {
    b.docs.push_back(std::move(*one));
  }
  return b;
}

// Built anew for each request and holds only references, so nothing carries over between requests
// here. The handlers share one signature so that routeDocs can keep them in a table of member
// pointers. Failures of the lake calls go to sendError with 200, while several missing-argument
// checks use 400, so the status alone does not tell success.
struct DocRoutes {
  Server& s;
  repo::Repo& r;

  void find(Request& req, Response& w);
  void count(Request& req, Response& w);
  void put(Request& req, Response& w);
  void update(Request& req, Response& w);
  void remove(Request& req, Response& w);
  void aggregate(Request& req, Response& w);
  void sample(Request& req, Response& w);
  void createIndexes(Request& req, Response& w);
  void listIndexes(Request& req, Response& w);
  void dropIndex(Request& req, Response& w);
  void compact(Request& req, Response& w);
  void remember(Request& req, Response& w);
  void recall(Request& req, Response& w);
  void links(Request& req, Response& w);
  void filters(Request& req, Response& w);
  void saveFilter(Request& req, Response& w);
  void deleteFilter(Request& req, Response& w);
};

}  // namespace

// Returns true once a handler has run, whether it answered with a result or an error. It returns
// false, leaving w untouched, for a foreign path, an absent Repo, an unknown name or a method the
// path does not serve.
bool Server::routeDocs(Request& r, Response& w, bool get, bool post) {
  const std::string& p = r.Path;
  if (p.rfind("/api/doc/", 0) != 0 && p != "/api/filters" && p != "/api/filters/delete") return false;
  if (Repo == nullptr) return false;
  DocRoutes d{*this, *Repo};
  if (get) {
    // The one path served for both methods: GET lists the saved filters, POST saves one. The comma
    // expression runs the handler and then yields true.
    if (p == "/api/filters") return d.filters(r, w), true;
    return false;
  }
  if (!post) return false;
  using Fn = void (DocRoutes::*)(Request&, Response&);
  // Built once, on first use, and matched on the whole path. A new POST route needs an entry here,
  // and also a place in the path test above if it lies outside /api/doc/.
  static const std::map<std::string, Fn, std::less<>> kRoutes = {
      {"/api/doc/find", &DocRoutes::find},
      {"/api/doc/count", &DocRoutes::count},
      {"/api/doc/put", &DocRoutes::put},
      {"/api/doc/update", &DocRoutes::update},
      {"/api/doc/delete", &DocRoutes::remove},
      {"/api/doc/aggregate", &DocRoutes::aggregate},
      {"/api/doc/sample", &DocRoutes::sample},
      {"/api/doc/createIndexes", &DocRoutes::createIndexes},
      {"/api/doc/listIndexes", &DocRoutes::listIndexes},
      {"/api/doc/dropIndex", &DocRoutes::dropIndex},
      {"/api/doc/compact", &DocRoutes::compact},
      {"/api/doc/remember", &DocRoutes::remember},
      {"/api/doc/recall", &DocRoutes::recall},
      {"/api/doc/links", &DocRoutes::links},
      {"/api/filters", &DocRoutes::saveFilter},
      {"/api/filters/delete", &DocRoutes::deleteFilter},
  };
  auto it = kRoutes.find(p);
  if (it == kRoutes.end()) return false;
  (d.*(it->second))(r, w);
  return true;
}

namespace {

void DocRoutes::find(Request& req, Response& w) {
  const base::Json body = readObject(req);
  const std::string coll = base::JsonText(body, "collection");
  const base::Json filter = filterOf(body);
  const auto lim = numberOf(body, "limit");
  // Without a numeric limit, DocFind is given 0.
  const int64_t limit = lim ? truncated(*lim) : 0;
  auto docs = lake::DocFind(r, coll, filter, limit);
  base::Json o = obj();
  if (docs.ok()) {
    base::Json list = base::Json::array();
    // A text that does not decode keeps its place as null, so the list is as long as what DocFind
    // returned.
    for (const auto& d : *docs) list.push_back(decoded(d));
    o["documents"] = std::move(list);
    return sendJSON(w, 200, o);
  }
  const std::string err = errorText(docs.status());
  // Another node is asked only when the failure is a not-local one and the RemoteDocFind hook is
  // set; other failures are reported at once.
  if (!notLocal(docs.status()) || !s.RemoteDocFind) return sendError(w, 200, err);
  auto remote = s.RemoteDocFind(coll, filter, limit, false);
  if (!remote.ok()) return sendError(w, 200, err + "; remote: " + errorText(remote.status()));
  // The remote documents arrive as one JSON text. If it does not parse to a list, the answer holds
  // an empty one. "answeredBy" is set only on this remote path.
  auto list = base::ParseJson(remote->Docs);
  o["documents"] = list.ok() && list->is_array() ? std::move(*list) : base::Json::array();
  o["answeredBy"] = remote->Node;
  sendJSON(w, 200, o);
}

void DocRoutes::count(Request& req, Response& w) {
  const base::Json body = readObject(req);
  const std::string coll = base::JsonText(body, "collection");
  const base::Json filter = filterOf(body);
  auto n = lake::DocCount(r, coll, filter);
  base::Json o = obj();
  if (n.ok()) {
    o["count"] = *n;
    return sendJSON(w, 200, o);
  }
  const std::string err = errorText(n.status());
  if (notLocal(n.status()) && s.RemoteDocFind) {
    // The same hook as in find, with limit 0 and the last argument true, read here for Count
    // instead of Docs. When the remote call fails too, only the local error is reported, whereas
    // find joins both.
    if (auto remote = s.RemoteDocFind(coll, filter, 0, true); remote.ok()) {
      o["count"] = remote->Count;
      o["answeredBy"] = remote->Node;
      return sendJSON(w, 200, o);
    }
  }
  sendError(w, 200, err);
}

// A pipeline definition written as a document is held to what the pipeline store's own save asks:
// one that cannot run (no steps, a broken link, ...) is refused with its first error, in the
// store's own words, rather than kept and listed as if it were waiting to run.
std::string pipelineRefusal(const std::vector<std::string>& docs) {
  for (const std::string& text : docs) {
    auto d = base::ParseJson(text);
    // Texts that do not decode, that are not objects or that have another kind are passed over,
    // not refused.
    if (!d.ok() || !d->is_object() || base::JsonText(*d, "kind") != "pipeline-spec") continue;
    const std::string id = base::JsonText(*d, "_id");
    auto it = d->find("spec");
    if (it == d->end() || !it->is_object()) return fmt::format("pipeline {}: the document holds no spec object", base::Quote(id));
    auto spec = pipespec::SpecFromJson(*it);
    if (!spec.ok()) return fmt::format("pipeline {}: {}", base::Quote(id), spec.status().message());
    const pipespec::Result v = pipespec::Validate(*spec);
    if (!v.Errors.empty()) return "spec has structural errors — not saved: " + v.Errors.front();
  }
  // An empty string means no objection. Since put calls this before storing, one bad definition
  // turns away the whole batch.
  return "";
}

void DocRoutes::put(Request& req, Response& w) {
  const auto start = std::chrono::steady_clock::now();
  std::string text;
  // Reserves only for a declared length within the limit, so an oversized declaration costs no
  // memory before a byte is read.
  if (req.ContentLength && *req.ContentLength <= kPutLimit) text.reserve(*req.ContentLength);
  if (req.Body) {
    std::vector<char> buf(1 << 16);
    while (text.size() <= kPutLimit) {
      // Asks for at most one byte past the limit. With exactly kPutLimit bytes read the loop runs
      // once more and asks for 1 byte: if it comes, the text is too long and is never parsed; if
      // the read gives 0, the body is complete.
      auto n = req.Body(buf.data(), std::min(buf.size(), kPutLimit + 1 - text.size()));
      if (!n.ok()) return sendError(w, 200, n.status().message());
      if (*n == 0) break;
      text.append(buf.data(), *n);
    }
  }
  std::optional<PutBody> body;
  if (text.size() <= kPutLimit) body = parsePutBody(text);
  if (!body) return sendError(w, 200, fmt::format("invalid JSON body (or larger than the {}-byte limit)", kPutLimit));
  // body->docs holds its own copies by now, so keeping the text would hold the documents in memory
  // twice during the store call.
  text.clear();
  text.shrink_to_fit();
  // Any non-empty value turns the timing line on. The time runs from the handler's start, so it
  // includes reading the body as well as parsing it.
  if (const char* ph = std::getenv("VEXIL_PUT_PHASES"); ph != nullptr && *ph != '\0') {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "put-phases decode=%.2f ms\n", ms);
  }
  const std::string& coll = body->collection;
  if (isReserved(coll)) return sendError(w, 200, base::Quote(coll) + " is reserved");
  if (coll == pipespec::kPipelines) {
    if (std::string why = pipelineRefusal(body->docs); !why.empty()) return sendError(w, 200, why);
  }

  std::vector<std::string> ids;
  int64_t ts = 0;
  std::vector<base::Json> docs;
  bool rawDone = false;
  // The texts are stored without being parsed only when PutRaw is set and SubsWant does not claim
  // the collection, because publishing needs parsed documents.
  if (s.PutRaw && (!s.SubsWant || !s.SubsWant(coll))) {
    auto res = lake::DocPutRawTS(r, coll, body->docs);
    if (res.ok()) {
      ids = std::move(res->ids);
      rawDone = true;
    } else if (!res.status().Is(lake::ErrRawFallback)) {
      return sendError(w, 200, errorText(res.status()));
    }
  }
  if (!rawDone) {
    for (const auto& t : body->docs) {
      auto d = base::ParseJson(t);
      // Elements that are not objects are left out here without an error.
      if (d.ok() && d->is_object()) docs.push_back(std::move(*d));
    }
    body->docs.clear();
    // Publish is called twice on this path: with false before the store call, then with true after
    // it, once ids and timestamp are known. If the store fails, the second call never comes.
    if (s.Publish) s.Publish(coll, docs, false);
    auto res = lake::DocPutTS(r, coll, docs);
    if (!res.ok()) return sendError(w, 200, errorText(res.status()));
    ids = std::move(res->ids);
    ts = res->ts;
  }
  base::Json o = obj();
  o["ids"] = ids;
  sendJSON(w, 200, o);
  // docs stays empty after a raw put, so nothing is published then. The answer is passed to
  // sendJSON before this step.
  if (s.Publish && !docs.empty()) {
    std::vector<base::Json> stored = docs;
    for (size_t i = 0; i < stored.size(); ++i) {
      // The bound covers a store result with fewer ids than documents; the rest keep the _id they
      // came with, if any. All documents of the batch share one _ts.
      if (i < ids.size()) stored[i]["_id"] = ids[i];
      stored[i]["_ts"] = ts;
    }
    s.Publish(coll, stored, true);
  }
}

void DocRoutes::update(Request& req, Response& w) {
  const base::Json body = readObject(req);
  const std::string coll = base::JsonText(body, "collection");
  if (isReserved(coll)) return sendError(w, 200, base::Quote(coll) + " is reserved");
  auto up = body.find("update");
  if (up == body.end() || !up->is_object()) return sendError(w, 200, "update document required");
  auto res = lake::DocUpdate(r, coll, filterOf(body), *up, base::JsonFlag(body, "multi"), base::JsonFlag(body, "upsert"));
  if (!res.ok()) return sendError(w, 200, errorText(res.status()));
  base::Json o = obj();
  o["matched"] = res->Matched;
  o["modified"] = res->Modified;
  // An empty UpsertedID is sent as null, so a client can test for an upsert without comparing
  // strings.
  o["upsertedId"] = res->UpsertedID.empty() ? base::Json(nullptr) : base::Json(res->UpsertedID);
  sendJSON(w, 200, o);
}

void DocRoutes::remove(Request& req, Response& w) {
  const base::Json body = readObject(req);
  const std::string coll = base::JsonText(body, "collection");
  if (isReserved(coll)) return sendError(w, 200, base::Quote(coll) + " is reserved");
  // A missing or non-object filter reaches DocDelete as the empty filter, exactly as an explicit
  // {} would.
  auto n = lake::DocDelete(r, coll, filterOf(body));
  if (!n.ok()) return sendError(w, 200, errorText(n.status()));
  base::Json o = obj();
  o["deleted"] = *n;
  sendJSON(w, 200, o);
}

void DocRoutes::aggregate(Request& req, Response& w) {
  // Uses readJSON, which reports a status, so a body that cannot be read is answered with 400
  // here.
  auto body = readJSON(req);
  if (!body.ok()) return sendError(w, 400, body.status().message());
  std::vector<base::Json> stages;
  if (auto p = body->find("pipeline"); p != body->end() && p->is_array()) {
    for (const auto& st : *p) {
      // Stages that are not objects are skipped, and a missing pipeline runs as an empty list of
      // stages.
      if (st.is_object()) stages.push_back(st);
    }
  }
  auto res = aggregateDocs(r, base::JsonText(*body, "collection"), stages);
  if (!res.ok()) return sendError(w, 200, errorText(res.status()));
  base::Json list = base::Json::array();
  for (const auto& t : *res) {
    // Results that do not parse are dropped, unlike in find, where they become null.
    if (auto v = base::ParseJson(t); v.ok()) list.push_back(std::move(*v));
  }
  base::Json o = obj();
  o["documents"] = std::move(list);
  sendJSON(w, 200, o);
}

void DocRoutes::sample(Request& req, Response& w) {
  const base::Json body = readObject(req);
  const auto lim = numberOf(body, "limit");
  // A limit that is absent, 0 or negative gives 200. The max keeps a positive limit from ending up
  // below 0 after conversion.
  const int64_t limit = lim && *lim > 0 ? std::max<int64_t>(truncated(*lim), 0) : 200;
  // The call reports failure through st rather than its return value, so st must be checked before
  // res is used.
  base::Status st;
  lake::SampleResult res = lake::DocSampleLocal(r, base::JsonText(body, "collection"), limit, &st);
  if (!st.ok()) return sendError(w, 200, errorText(st));
  base::Json list = base::Json::array();
  for (const auto& d : res.docs) list.push_back(decoded(d));
  base::Json o = obj();
  o["documents"] = std::move(list);
  o["local"] = res.local;
  o["members"] = res.total;
  sendJSON(w, 200, o);
}

void DocRoutes::createIndexes(Request& req, Response& w) {
  const base::Json body = readObject(req);
  const std::string coll = base::JsonText(body, "collection");
  std::vector<lake::IndexSpec> specs;
  // Stays true only if "indexes" is a list and every entry converts. One bad entry refuses the
  // whole request before DocCreateIndexes runs, and an empty list is refused as well.
  bool fine = false;
  if (auto it = body.find("indexes"); it != body.end() && it->is_array()) {
    fine = true;
    for (const auto& v : *it) {
      auto spec = lake::indexSpecFrom(v);
      if (!spec) {
        fine = false;
        break;
      }
      specs.push_back(std::move(*spec));
    }
  }
  if (!fine || specs.empty()) {
    return sendError(w, 200,
                     "createIndexes needs \"indexes\": a list of {key, name?, unique?, partialFilterExpression?, "
                     "expireAfterSeconds?, weights?}");
  }
  auto all = lake::DocCreateIndexes(r, coll, specs);
  if (!all.ok()) return sendError(w, 200, errorText(all.status()));
  base::Json list = base::Json::array();
  for (const auto& sp : *all) list.push_back(lake::indexSpecJSON(sp));
  // Read again only for the Pending flag. The indexes are already created by now, so a failure
  // here does not fail the request; it just gives false for "pendingRewrite".
  auto listing = lake::DocIndexes(r, coll);
  base::Json o = obj();
  o["ok"] = 1;
  o["indexes"] = std::move(list);
  o["pendingRewrite"] = listing.ok() && listing->Pending;
  sendJSON(w, 200, o);
}

void DocRoutes::listIndexes(Request& req, Response& w) {
  const base::Json body = readObject(req);
  auto listing = lake::DocIndexes(r, base::JsonText(body, "collection"));
  if (!listing.ok()) return sendError(w, 200, errorText(listing.status()));
  sendJSON(w, 200, lake::indexListingJSON(*listing));
}

void DocRoutes::dropIndex(Request& req, Response& w) {
  const base::Json body = readObject(req);
  std::string name = base::JsonText(body, "index");
  // "index" takes precedence; "name" is read only when it is missing or empty.
  if (name.empty()) name = base::JsonText(body, "name");
  auto left = lake::DocDropIndex(r, base::JsonText(body, "collection"), name);
  if (!left.ok()) return sendError(w, 200, errorText(left.status()));
  base::Json list = base::Json::array();
  for (const auto& sp : *left) list.push_back(lake::indexSpecJSON(sp));
  base::Json o = obj();
  o["ok"] = 1;
  o["indexes"] = std::move(list);
  sendJSON(w, 200, o);
}

void DocRoutes::compact(Request& req, Response& w) {
  const base::Json body = readObject(req);
  const std::string coll = base::JsonText(body, "collection");
  if (coll.empty() || isReserved(coll)) return sendError(w, 400, "collection required (and not reserved)");
  // The hold is a local of this function, so it spans the compaction below. A request that does
  // not get it is answered with kBusy at once instead of waiting.
  MaintenanceHold hold(s.maintainBusy);
  if (!hold.held()) return sendError(w, 200, kBusy);
  auto res = lake::CompactCollectionPrune(r, coll);
  if (!res.ok()) return sendError(w, 200, errorText(res.status()));
  base::Json o = obj();
  o["folded"] = res->folded;
  o["pruned"] = res->pruned;
  sendJSON(w, 200, o);
}

// ---- Memory ---------------------------------------------------------------------------------------

void DocRoutes::remember(Request& req, Response& w) {
  const base::Json body = readObject(req);
  const std::string coll = base::JsonText(body, "collection");
  const std::string text = base::JsonText(body, "text");
  const bool reserved = std::find(reservedColls.begin(), reservedColls.end(), coll) != reservedColls.end();
  if (coll.empty() || reserved || text.empty()) return sendError(w, 400, "collection and text required");
  auto meta = body.find("meta");
  // A meta that is not an object is treated as absent and passed on as null.
  const base::Json m = meta != body.end() && meta->is_object() ? *meta : base::Json(nullptr);
  std::string agent = base::JsonText(body, "agent");
  // The top-level agent wins. With {"agent":"","meta":{"agent":"a1"}} the agent becomes a1. The
  // is_object test is needed because m may be null here.
  if (agent.empty() && m.is_object()) agent = base::JsonText(m, "agent");
  auto res = rememberAnswer(s, coll, base::JsonText(body, "id"), text, m, agent);
  if (!res.ok()) return sendError(w, 200, errorText(res.status()));
  sendJSON(w, 200, *res);
}

void DocRoutes::recall(Request& req, Response& w) {
  const base::Json body = readObject(req);
  RecallAsk ask;
  ask.Collection = base::JsonText(body, "collection");
  ask.Text = base::JsonText(body, "text");
  if (ask.Collection.empty() || ask.Text.empty()) return sendError(w, 400, "collection and text required");
  ask.Field = base::JsonText(body, "field");
  ask.Agent = base::JsonText(body, "agent");
  const auto k = numberOf(body, "k");
  // Absent, 0 or negative gives 5. A positive value below 1, such as 0.4, passes the first test
  // and is then raised to at least 1.
  ask.K = k && *k > 0 ? std::max<int64_t>(truncated(*k), 1) : 5;
  const auto mc = numberOf(body, "maxChars");
  ask.MaxChars = mc ? truncated(*mc) : 0;
  ask.Scatter = base::JsonFlag(body, "scatter");
  // True when this node has no embedder and the RemoteRecall hook is set. The scatter check below
  // is then skipped, since the missing ScatterDocFind hook only matters for a recall answered
  // here.
  const bool forwarded = !lake::EmbedderConfigured() && s.RemoteRecall;
  if (ask.Scatter && !forwarded && !s.ScatterDocFind) {
    return sendError(w, 400, "this node cannot scatter (no serve loop)");
  }
  auto res = recallAnswer(s, ask);
  if (!res.ok()) return sendError(w, 200, errorText(res.status()));
  sendJSON(w, 200, *res);
}

void DocRoutes::links(Request& req, Response& w) {
  const base::Json body = readObject(req);
  const std::string coll = base::JsonText(body, "collection");
  const std::string source = base::JsonText(body, "source");
  if (coll.empty() || source.empty()) return sendError(w, 400, "collection and source required");
  auto res = linksAnswer(s, coll, source, base::JsonText(body, "agent"));
  if (!res.ok()) return sendError(w, 200, errorText(res.status()));
  sendJSON(w, 200, *res);
}

// ---- Saved filters --------------------------------------------------------------------------------

void DocRoutes::filters(Request& req, Response& w) {
  // Left empty, it lists the filters of all collections; the "collection" query parameter narrows
  // it to one.
  base::Json filter = obj();
  if (req.HasQuery("collection")) filter["collection"] = req.Query("collection");
  auto docs = lake::DocFind(r, kFilters, filter, 0);
  if (!docs.ok()) {
    base::Json o = obj();
    o["error"] = errorText(docs.status());
    // The error answer still carries an empty list, so a client can read "filters" in either case.
    o["filters"] = base::Json::array();
    return sendJSON(w, 200, o);
  }
  std::vector<base::Json> rows;
  for (const auto& t : *docs) {
    base::Json d = decoded(t);
    if (!d.is_object()) continue;
    base::Json row = obj();
    // The sort below reads this field as a string, so jsAny has to yield one even for a document
    // without a name.
    row["name"] = jsAny(d.contains("name") ? d["name"] : base::Json(nullptr));
    row["filter"] = jsFilter(d.contains("filter") ? d["filter"] : base::Json(nullptr));
    row["collection"] = d.contains("collection") ? d["collection"] : base::Json(nullptr);
    rows.push_back(std::move(row));
  }
  // Names compare byte by byte, so Z sorts before a. The sort is stable: filters of the same name
  // from different collections keep the order DocFind gave them.
  std::stable_sort(rows.begin(), rows.end(), [](const base::Json& a, const base::Json& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  base::Json o = obj();
  o["filters"] = base::Json(rows);
  if (rows.empty()) o["filters"] = base::Json::array();
  sendJSON(w, 200, o);
}

void DocRoutes::saveFilter(Request& req, Response& w) {
  const base::Json body = readObject(req);
  const std::string coll = base::JsonText(body, "collection");
  const std::string name = base::JsonText(body, "name");
  if (coll.empty() || name.empty()) return sendError(w, 400, "collection and name required");
  base::Json doc = obj();
  // The key is built from both parts, for example orders:late for the filter late on orders, so
  // equal names on different collections stay apart. deleteFilter builds the same key and must
  // change together with this.
  doc["_id"] = coll + ":" + name;
  doc["collection"] = coll;
  doc["name"] = name;
  doc["filter"] = jsFilter(body.contains("filter") ? body["filter"] : base::Json(nullptr));
  auto res = lake::DocPut(r, kFilters, {doc});
  if (!res.ok()) return sendError(w, 200, errorText(res.status()));
  base::Json o = obj();
  o["ok"] = true;
  sendJSON(w, 200, o);
}

void DocRoutes::deleteFilter(Request& req, Response& w) {
  const base::Json body = readObject(req);
  const std::string coll = base::JsonText(body, "collection");
  const std::string name = base::JsonText(body, "name");
  if (coll.empty() || name.empty()) return sendError(w, 400, "collection and name required");
  base::Json filter = obj();
  filter["_id"] = coll + ":" + name;
  auto n = lake::DocDelete(r, kFilters, filter);
  if (!n.ok()) return sendError(w, 200, errorText(n.status()));
  base::Json o = obj();
  o["ok"] = true;
  // May be 0: "ok" says only that the delete call succeeded, not that such a filter existed.
  o["deleted"] = *n;
  sendJSON(w, 200, o);
}

}  // namespace

}  // namespace vexil::ui
