// Table manifest commits.
#include "repo/tables.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "merkle/merkle.h"
#include "repo/repo.h"

namespace vexil::repo {

using base::Json;
using base::Status;

namespace {

// Turns a table entry into the exact bytes of a JSON manifest and commits a batch of such
// manifests as new file versions. EncodeManifest collects the JSON text of each key in a sorted
// map, joins it into one flat object and has Indent lay that out, so the key order is fixed.
// CommitTables names each manifest by its hash, compares that with the table's current version and
// queues sub-operations for the entries that changed. The append comes last, under the lock taken
// at the start, so an error in one entry returns before anything is appended for the others.
bool CommitPhasesOn() {
  static const bool on = [] {
    const char* v = std::getenv("VEXIL_COMMIT_PHASES");
    return v != nullptr && *v != '\0';
  }();
  return on;
}

// Appends the JSON text s (valid, any layout) to out laid out with one blank of indentation per
// level, every member and element on its own line, ": " between key and value and empty
// containers as "[]" and "{}". Tokens keep their text: numbers and string escapes are not
// rewritten, so raw values carried forward keep their bytes.
void Indent(std::string_view s, std::string& out) {
  // Counts the containers still open. For {"a":[1,{}]} it is 1 before "a", 2 before 1 and before
  // {}, 1 before the closing ] and 0 before the closing }.
  int depth = 0;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth), ' ');
  };
  auto nextNonSpace = [&](size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
    return i;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    switch (ch) {
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        break;
      case '"': {
        // The string is copied whole, so brackets, commas and blanks inside it are not taken for
        // structure. A backslash skips two characters, so an escaped quote does not end the
        // string.
        size_t j = i + 1;
        while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
        out.append(s.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[': {
        // Looking past blanks finds an empty container, and moving i to its closing bracket leaves
        // depth untouched.
        const size_t n = nextNonSpace(i + 1);
        if (n < s.size() && (s[n] == '}' || s[n] == ']')) {
          out.push_back(ch);
          out.push_back(s[n]);
          i = n;
          break;
        }
        out.push_back(ch);
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        // Depth drops before the line break, so the closing bracket is indented like the line that
        // opened it.
        --depth;
        newline();
        out.push_back(ch);
        break;
      case ',':
        out.push_back(',');
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      default:
        out.push_back(ch);
    }
  }
}

// One NaN or infinite value makes the whole set fail, so the caller drops the statistics of every
// member, not just the bad one.
bool AllFinite(const std::map<std::string, std::map<std::string, std::vector<double>>>& stats) {
  for (const auto& [member, cols] : stats) {
    for (const auto& [col, vals] : cols) {
      for (double v : vals) {
        if (!std::isfinite(v)) return false;
      }
    }
  }
  return true;
}

Json SubOp(const std::string& type, Json body) {
  Json o = Json::object();
  o["type"] = type;
  o["body"] = std::move(body);
  return o;
}

double MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Removes the file when the scope ends.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

base::Result<std::string> EncodeManifest(const TableEntry& e) {
  // Every value is first written compact (keys sorted, HTML characters escaped), then the whole
  // object is laid out once.
  std::map<std::string, std::string> fields;
  base::JsonStyle compact;
  compact.sort_keys = true;
  compact.escape_html = true;
  // Stores a value's text under its key. The map does the sorting, so the order of the put calls
  // has no effect on the bytes.
  auto put = [&](const std::string& key, const Json& v) -> Status {
    ASSIGN_OR_RETURN(std::string text, base::EncodeJson(v, compact));
    fields[key] = std::move(text);
    return Status();
  };
  RETURN_IF_ERROR(put("vexilTable", 1));
  RETURN_IF_ERROR(put("name", e.Name));
  // A missing list becomes null and an empty one becomes [], so the two give different manifests
  // and different hashes.
  RETURN_IF_ERROR(put("members", e.Members ? Json(*e.Members) : Json()));
  // A statistic that is not a finite number cannot be written as JSON: the key is left out.
  if (e.Stats && AllFinite(*e.Stats)) {
    Json stats = Json::object();
    for (const auto& [member, cols] : *e.Stats) {
      Json m = Json::object();
      for (const auto& [col, vals] : cols) m[col] = vals;
      stats[member] = std::move(m);
    }
    RETURN_IF_ERROR(put("stats", stats));
  }
  if (e.StrStats) {
    Json stats = Json::object();
    for (const auto& [member, cols] : *e.StrStats) {
      Json m = Json::object();
      for (const auto& [col, vals] : cols) m[col] = vals;
      stats[member] = std::move(m);
    }
    RETURN_IF_ERROR(put("strStats", stats));
  }
  if (!e.Schema.empty()) {
    Json cols = Json::array();
    for (const auto& c : e.Schema) cols.push_back(Json{{"name", c.Name}, {"type", c.Type}});
    RETURN_IF_ERROR(put("schema", cols));
  }
  // False and empty values leave their key out, which also lets an Extra value under the same key
  // through below.
  if (e.Compacted) RETURN_IF_ERROR(put("compacted", true));
  if (!e.Indexes.empty()) RETURN_IF_ERROR(put("indexes", e.Indexes));
  if (!e.IxText.empty()) RETURN_IF_ERROR(put("ixText", e.IxText));
  if (!e.TextIndex.empty()) RETURN_IF_ERROR(put("textIndex", e.TextIndex));
  if (e.Encrypted) RETURN_IF_ERROR(put("encrypted", *e.Encrypted));
  for (const auto& [key, raw] : e.Extra) {
    // A typed field already written wins over Extra, and the losing text is not even parsed.
    if (fields.count(key) != 0) continue;
    // The parsed value serves only as a check. The manifest takes the raw text, so 1.50 does not
    // turn into 1.5.
    auto parsed = base::ParseJson(raw);
    if (!parsed.ok()) {
      return base::Wrapf(parsed.status(), "manifest of {}: key {}", e.Name, base::Quote(key));
    }
    // The raw text keeps its tokens; only the HTML characters inside its strings are escaped.
    std::string text;
    bool inString = false;
    for (size_t i = 0; i < raw.size(); ++i) {
      const char ch = raw[i];
      // An escape is copied as a pair, so an escaped quote does not flip inString.
      if (inString && ch == '\\' && i + 1 < raw.size()) {
        text.push_back(ch);
        text.push_back(raw[++i]);
        continue;
      }
      if (ch == '"') inString = !inString;
      if (inString && (ch == '<' || ch == '>' || ch == '&')) {
        text += fmt::format("\\u00{:02x}", static_cast<unsigned char>(ch));
        continue;
      }
      text.push_back(ch);
    }
    fields[key] = std::move(text);
  }
  // Runs after Extra is merged, so statistics carried there are removed as well. Any value except
  // false counts as encrypted, null and objects included.
  if (e.Encrypted && !(e.Encrypted->is_boolean() && !e.Encrypted->get<bool>())) {
    fields.erase("stats");
    fields.erase("strStats");
  }
  std::string flat = "{";
  bool first = true;
  for (const auto& [key, text] : fields) {
    if (!first) flat.push_back(',');
    first = false;
    flat += base::JsonQuote(key, true);
    flat.push_back(':');
    flat += text;
  }
  flat.push_back('}');
  std::string out;
  out.reserve(flat.size() * 2);
  Indent(flat, out);
  return out;
}

base::Result<std::vector<TableResult>> Repo::CommitTables(const std::vector<TableEntry>& entries) {
  // Held until the return, so no other holder of this lock can move a table between the base check
  // and the append.
  std::lock_guard a(appendMu_);
  const bool phases = CommitPhasesOn();
  // Read once the lock is held, so the printed lock time is time spent holding it, not waiting for
  // it.
  const auto locked = std::chrono::steady_clock::now();
  double importMs = 0;
  if (entries.empty()) return base::Error("nothing to commit \u2014 no table changed");

  std::vector<TableResult> results;
  Json subs = Json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    const TableEntry& e = entries[i];
    ASSIGN_OR_RETURN(std::string manifest, EncodeManifest(e));
    const std::string tmp = fmt::format("{}/.commit-{}-{}.json", root_, ::getpid(), i);
    RETURN_IF_ERROR(base::WriteFile(tmp, manifest, 0644));
    // Scoped to one pass of the loop, so the file also goes on the continue and on the early
    // returns below.
    RemoveOnExit cleanup{tmp};
    ASSIGN_OR_RETURN(merkle::FileSummary sum, merkle::SummarizeFile(tmp));
    const std::string hash = base::HexEncode(sum.tree.PiecesRoot);
    std::string current;
    // A failed lookup leaves current empty, and the rest of the pass then treats the entry as a
    // first version.
    if (auto cur = ResolveRef(e.Name); cur.ok()) current = *cur;
    // With Guard set, an empty Base demands that the table does not exist yet. This comes before
    // the unchanged test, so a stale writer fails even if its manifest equals the current one.
    if (e.Guard && current != e.Base) {
      return base::WrapAs(ErrStaleBase,
                          fmt::format("stale base: {} moved from {:.10} to {:.10} while this commit "
                                      "was being built",
                                      e.Name, e.Base, current));
    }
    // An unchanged entry queues nothing, its PreSubs included, and its result keeps an empty Prev
    // and a ManifestBytes of 0.
    if (hash == current) {
      TableResult r;
      r.Name = e.Name;
      r.Hash = hash;
      r.Unchanged = true;
      results.push_back(std::move(r));
      continue;
    }
    const auto importStart = std::chrono::steady_clock::now();
    Status imported = ImportBlob(hash, tmp);
    importMs += MillisSince(importStart);
    RETURN_IF_ERROR(imported);

    for (const auto& s : e.PreSubs) subs.push_back(SubOp(s.Type, s.Body));
    Json add = Json::object();
    add["hash"] = hash;
    add["name"] = e.Name;
    add["length"] = static_cast<int64_t>(manifest.size());
    add["piece_length"] = sum.PieceLength;
    add["mime"] = "application/json";
    // The piece layer is sent only when the manifest spans more than one piece; a manifest of
    // exactly one piece length goes without it.
    if (static_cast<int64_t>(manifest.size()) > sum.PieceLength) {
      add["layer_b64"] = base::Base64Encode(sum.tree.PieceLayer);
    }
    subs.push_back(SubOp("file_add", std::move(add)));
    if (!current.empty()) {
      subs.push_back(SubOp("rel_add", Json{{"from", hash}, {"to", current}, {"rel", "prev-version"}}));
      // Tags and metadata belong to a version's hash, so the new version has them only if they are
      // added again here.
      for (const auto& t : GetTags(current)) {
        subs.push_back(SubOp("tag_add", Json{{"hash", hash}, {"tag", t}}));
      }
      for (const auto& [k, v] : GetMeta(current)) {
        // The member count is always written afresh below, the schema only when the entry has one.
        // With an empty Schema the previous version's text is carried over.
        if (k == "members" || (k == "schema" && !e.Schema.empty())) continue;
        subs.push_back(SubOp("meta_set", Json{{"hash", hash}, {"key", k}, {"value", v}}));
      }
    }
    const size_t members = e.Members ? e.Members->size() : 0;
    subs.push_back(SubOp("meta_set", Json{{"hash", hash}, {"key", "members"},
                                          {"value", std::to_string(members)}}));
    if (!e.Schema.empty()) {
      std::string schema;
      for (const auto& c : e.Schema) {
        if (!schema.empty()) schema += ", ";
        schema += c.Name + " " + c.Type;
      }
      subs.push_back(SubOp("meta_set", Json{{"hash", hash}, {"key", "schema"}, {"value", schema}}));
    }
    TableResult r;
    r.Name = e.Name;
    r.Hash = hash;
    r.Prev = current;
    r.ManifestBytes = static_cast<int64_t>(manifest.size());
    results.push_back(std::move(r));
  }
  if (subs.empty()) return results;  // every entry was unchanged

  const auto appendStart = std::chrono::steady_clock::now();
  Json body = Json::object();
  body["ops"] = std::move(subs);
  ASSIGN_OR_RETURN(auto op, appendOpLocked("txn", body));
  (void)op;
  if (phases) {
    const double appendMs = MillisSince(appendStart);
    const double lockMs = MillisSince(locked);
    // Prep is what remains: 10 ms held, 3 importing and 4 appending give 3.
    std::fprintf(stderr, "commit-phases lock=%.2f prep=%.2f import=%.2f append=%.2f ms\n", lockMs,
                 lockMs - importMs - appendMs, importMs, appendMs);
  }
  return results;
}

}  // namespace vexil::repo
