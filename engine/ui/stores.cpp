// The console's external-store family: every request under "/api/store". Store roots (a local
// directory or an s3://, gs:// or Azure prefix) are registered here, analysed into manifests,
// checked, queried with member pruning, removed, and derived from one another by the long store
// jobs (cluster, extract, refresh, copy), which run as console jobs. The store machinery itself is the lake's;
// this file is its HTTP face, the job runner around it, the lineage the jobs record and the
// lineage graph drawn from it.
//
// Relative roots and key files are taken relative to the library directory, never to the
// process's working directory. A query answer keeps the numbers exactly as DuckDB printed them.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/format.h"
#include "lake/duck.h"
#include "lake/docs/find.h"
#include "lake/human.h"
#include "lake/stores/stores.h"
#include "lake/stores/storestage.h"
#include "ui/data.h"
#include "ui/server.h"
#include "ui/stores.h"

namespace vexil::ui {

using base::Json;

namespace {

// Blanks as the console trims them (space, tab, line ends, vertical tab, form feed).
std::string trimBlank(std::string_view s) {
  // The set is spelled out so trimming does not depend on the locale. NUL is not in it, so a NUL
  // at either end of a root survives trimming and is still there for the later NUL checks.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  // Two indexes close in from both ends. For "  a " they stop at 2 and 3, giving "a"; for a text
  // of blanks alone they meet and the result is empty.
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) b++;
  while (e > b && blank(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

// A missing key, a null and a quoted number such as "8" all come back as nullopt, so the caller
// falls back to its own default. The value stays a double, and the caller must check its range
// before casting it to an integer.
std::optional<double> numberField(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}


// The member paths of a manifest, in manifest order.
std::vector<std::string> memberPaths(const lake::StoreManifest& m) {
  std::vector<std::string> out;
  out.reserve(m.Members.size());
  for (const auto& mem : m.Members) out.push_back(mem.Path);
  return out;
}

// Adds up the sizes recorded in the manifest without touching the files, so the figure is as old
// as the analysis behind the manifest.
int64_t byteSum(const lake::StoreManifest& m) {
  int64_t n = 0;
  for (const auto& mem : m.Members) n += mem.Bytes;
  return n;
}

// ---- JSON texts as DuckDB printed them ------------------------------------------------------------

// One value of a JSON text, kept as written: numbers are never decoded, so big integers and
// decimal texts reach the client digit for digit.
struct RawValue {
  // The kind decides which of the fields below holds the value: text for a scalar or string,
  // members for an object, items for an array. The parser sets it before it fills them.
  enum Kind { Scalar, String, Array, Object } kind = Scalar;
  std::string text;  // a scalar's text; a string's decoded value
  // A vector rather than a map, so keys keep their written order and repeats are kept too. Sorting
  // and dropping repeats is left to writeRaw.
  std::vector<std::pair<std::string, RawValue>> members;  // object members (key, value)
  std::vector<RawValue> items;                             // array elements
};

// A recursive-descent reader over a view of the text, with one cursor shared by all its methods.
// value() picks the form by its first character, and array() and object() call value() again for
// what they hold. A method that returns false may have moved the cursor and half filled its
// output, so the caller must give up on both. The class copies nothing: the viewed text has to
// outlive it.
class RawParser {
 public:
  explicit RawParser(std::string_view s) : s_(s) {}

  // Skips blanks before the value but not after it; the next eat() or atEnd() deals with those.
  // Each nested array or object adds one to depth, and the limit keeps deeply nested text from
  // exhausting the stack through recursion.
  bool value(RawValue& out, int depth) {
    ws();
    if (i_ >= s_.size() || depth > base::kMaxJsonDepth) return false;
    char c = s_[i_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out.kind = RawValue::String;
      return string(out.text);
    }
    out.kind = RawValue::Scalar;
    // Only the prefix is compared, so "truex" is taken as true with the "x" left over. That is
    // still refused, because the caller then finds neither a comma, a closing bracket nor the end.
    for (const char* word : {"true", "false", "null"}) {
      if (s_.substr(i_, std::strlen(word)) == word) {
        i_ += std::strlen(word);
        out.text = word;
        return true;
      }
    }
    // A number DuckDB could not write in JSON (NaN, infinities) travels as null.
    for (const char* word : {"-Infinity", "Infinity", "-inf", "inf", "NaN", "-nan", "nan"}) {
      // These words must be tried before number(), which would consume the minus of "-inf" and
      // then fail for want of a digit.
      if (s_.substr(i_, std::strlen(word)) == word) {
        i_ += std::strlen(word);
        out.text = "null";
        return true;
      }
    }
    return number(out.text);
  }

  // Reads a string token; its decoded text goes to out.
  bool string(std::string& out) {
    // Remembers the opening quote, so that the slice taken below includes both quotes and is a
    // complete JSON text by itself.
    size_t b = i_;
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    i_++;
    while (i_ < s_.size() && s_[i_] != '"') {
      // JSON allows control characters in a string only in escaped form, so a raw line end or tab
      // ends the parse here.
      if (static_cast<unsigned char>(s_[i_]) < 0x20) return false;
      i_ += s_[i_] == '\\' ? 2 : 1;
    }
    if (i_ >= s_.size()) return false;
    i_++;
    // The scan above finds just where the string ends. Decoding the escapes, and refusing bad
    // ones, is left to the full JSON parser.
    auto j = base::ParseJson(s_.substr(b, i_ - b));
    if (!j.ok() || !j->is_string()) return false;
    out = j->get<std::string>();
    return true;
  }

  // Takes only the four blanks JSON permits between tokens. This is narrower than trimBlank: a
  // form feed or vertical tab inside the text makes the parse fail.
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }
  // Consumes the character only when it matches. The blanks before it are consumed either way, so
  // a failed eat() can be followed by another attempt at the same token.
  bool eat(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }
  // Distinguishes a whole text from a good value with something behind it; trailing blanks are
  // accepted.
  bool atEnd() {
    ws();
    return i_ == s_.size();
  }

 private:
  // Checks the number against the JSON grammar and copies its characters, without converting it.
  // So 12345678901234567890 and 1.50 come out exactly as they went in, where a double would lose
  // digits or the final zero.
  bool number(std::string& out) {
    size_t b = i_;
    // Advances over a run of digits and tells whether there was at least one, which is how "-",
    // "1." and "1e" are refused.
    auto digits = [&] {
      size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') i_++;
      return i_ > d;
    };
    if (i_ < s_.size() && s_[i_] == '-') i_++;
    // A leading zero stands alone in JSON. For "012" the number ends after "0", and the caller
    // then refuses the leftover "12".
    if (i_ < s_.size() && s_[i_] == '0') {
      i_++;
    } else if (!digits()) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      i_++;
      if (!digits()) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      i_++;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (!digits()) return false;
    }
    out = std::string(s_.substr(b, i_ - b));
    return true;
  }
  // Called with the cursor on the opening bracket, so the first step needs no check. The empty
  // array is handled before the loop, because after a comma a value is required: "[1,]" fails when
  // value() meets the closing bracket.
  bool array(RawValue& out, int depth) {
    out.kind = RawValue::Array;
    i_++;
    if (eat(']')) return true;
    for (;;) {
      RawValue v;
      if (!value(v, depth + 1)) return false;
      out.items.push_back(std::move(v));
      if (eat(',')) continue;
      return eat(']');
    }
  }
  bool object(RawValue& out, int depth) {
    out.kind = RawValue::Object;
    i_++;
    if (eat('}')) return true;
    for (;;) {
      // string() does not skip blanks itself and expects the quote under the cursor, so they must
      // be removed first, both after the brace and after a comma.
      ws();
      std::string key;
      if (!string(key) || !eat(':')) return false;
      RawValue v;
      if (!value(v, depth + 1)) return false;
      out.members.emplace_back(std::move(key), std::move(v));
      if (eat(',')) continue;
      return eat('}');
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Writes a value as the console answers: object keys in byte order (a repeated key keeps its last
// value, as a decoder would), texts escaped as every console answer escapes them, numbers as read.
void writeRaw(const RawValue& v, std::string& out) {
  switch (v.kind) {
    case RawValue::Scalar:
      out += v.text;
      return;
    case RawValue::String:
      out += base::JsonQuote(v.text, true);
      return;
    case RawValue::Array:
      out += '[';
      for (size_t k = 0; k < v.items.size(); k++) {
        if (k) out += ',';
        writeRaw(v.items[k], out);
      }
      out += ']';
      return;
    case RawValue::Object: {
      // Holds pointers into v.members, which stay valid because the value is not changed while it
      // is written. A later repeat overwrites the earlier pointer: {"b":1,"a":2,"b":3} is written
      // as {"a":2,"b":3}.
      std::map<std::string, const RawValue*> sorted;
      for (const auto& [key, val] : v.members) sorted[key] = &val;
      out += '{';
      bool first = true;
      for (const auto& [key, val] : sorted) {
        if (!first) out += ',';
        first = false;
        out += base::JsonQuote(key, true);
        out += ':';
        writeRaw(*val, out);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// Accepts the text only if all of it is one array whose elements are objects; anything else, such
// as "[1]" or an array with trailing text, gives nullopt. "[]" is a valid answer with a count of
// zero and no keys.
std::optional<StoreRows> storeRows(std::string_view raw) {
  std::string_view t = raw;
  RawParser p(t);
  RawValue v;
  if (!p.value(v, 0) || !p.atEnd() || v.kind != RawValue::Array) return std::nullopt;
  StoreRows out;
  out.Count = static_cast<int64_t>(v.items.size());
  for (const auto& item : v.items)
    if (item.kind != RawValue::Object) return std::nullopt;
  if (!v.items.empty()) {
    // The set leaves the first row's keys sorted and without repeats. The written column order is
    // lost here, so the query route asks columnOrder first and uses this list when that finds
    // none.
    std::set<std::string> keys;
    for (const auto& [k, _] : v.items.front().members) keys.insert(k);
    out.FirstKeys.assign(keys.begin(), keys.end());
  }
  writeRaw(v, out.JSON);
  return out;
}

// Reads the keys of the first row in the order they were written, which writeRaw's sorted output
// no longer shows. It stops after that row, so the rest of the text is not checked, and on
// malformed input it returns the keys gathered so far.
std::vector<std::string> columnOrder(std::string_view raw) {
  std::vector<std::string> keys;
  // The parser holds a view: the trimmed text lives as long as it.
  const std::string text = trimBlank(raw);
  RawParser q(text);
  // Three ways to have no first row: the text is not an array, the array is empty, or its first
  // element is not an object. Each gives an empty list.
  if (!q.eat('[')) return {};
  if (q.eat(']')) return {};
  if (!q.eat('{')) return {};
  for (;;) {
    q.ws();
    if (q.eat('}')) break;
    std::string key;
    if (!q.string(key)) break;
    // The key is stored before its value is parsed, so a value that cannot be read still leaves
    // its column in the list.
    keys.push_back(std::move(key));
    RawValue v;
    // The value is parsed just to move the cursor past it, nested arrays and objects included; its
    // content is dropped.
    if (!q.eat(':') || !q.value(v, 1)) break;
    if (!q.eat(',')) break;
  }
  return keys;
}

// ---- Roots ----------------------------------------------------------------------------------------

std::string cleanStoreRoot(std::string_view raw, const std::string& base) {
  // Blank input gives an empty text, not the base directory. Callers depend on that to tell a root
  // that was not given from one that was.
  std::string t = trimBlank(raw);
  // A NUL stays for the caller to refuse: cleaning could fold it away with its segment.
  if (t.empty() || lake::IsURI(t) || t.find('\0') != std::string::npos) return t;
  // A relative root is joined to the base: "stores/a" under "/data/lib" becomes
  // "/data/lib/stores/a". The working directory is used just when the caller passes no base, and
  // if it cannot be read the trimmed text is returned as it stands.
  if (t.front() != '/') {
    std::string b = base;
    if (b.empty()) {
      std::error_code ec;
      b = std::filesystem::current_path(ec).string();
      if (ec) return t;
    }
    t = b + "/" + t;
  }
  return lake::cleanPath(t);
}

// Builds the console's view of a store from its manifest alone, without opening a data file. The
// analyze and manifests routes both use it, so they answer in the same shape.
Json summarizeStore(const lake::StoreManifest& m) {
  Json o = Json::object();
  // The file count serves as the member figure and as the base for each column's reads and
  // verdict, so "reads" and "total" can be compared directly.
  const int64_t n = static_cast<int64_t>(m.Members.size());
  o["name"] = m.Name;
  o["root"] = m.Root;
  o["members"] = n;
  o["rows"] = m.Rows;
  o["bytes"] = byteSum(m);
  Json cols = Json::array();
  for (const auto& c : lake::PruneReport(m.Stats, m.StrStats)) {
    cols.push_back(Json{{"column", c.Column}, {"kind", c.Kind}, {"reads", c.Reads(n)}, {"total", n},
                        {"verdict", c.Verdict(n)}});
  }
  o["columns"] = std::move(cols);
  o["isUri"] = lake::IsURI(m.Root);
  // The "derived" key appears only when the manifest records a source, so its absence marks a
  // store that was not cut from another.
  if (!m.SourceRoot.empty()) {
    o["derived"] = Json{{"sourceRoot", m.SourceRoot},     {"sourceName", m.SourceName},
                        {"sourceRows", m.SourceRows},     {"by", m.ExtractBy},
                        {"keysPath", m.KeysPath},         {"refreshable", !m.SourceMembers.empty()}};
  }
  return o;
}

// Takes the first manifest with the given name, or simply the first one in the loader's order when
// the name is empty. A failed load is passed on as it is; an unmatched name gets the error below,
// which tells the user what to do.
base::Result<lake::StoreManifest> pickManifest(const std::string& root, const std::string& name) {
  ASSIGN_OR_RETURN(auto ms, lake::LoadStoreManifests(root));
  for (auto& m : ms)
    if (name.empty() || m.Name == name) return std::move(m);
  return base::Errorf("no manifest named {} under {} — analyse the root under that name first (Analyse, on the "
                      "Stores tab of the console)",
                      base::Quote(name), root);
}

// ---- Jobs that derive one store from another ------------------------------------------------------

base::Result<std::string> resolveKeys(const Json& body, const std::string& table, const std::string& by,
                                      const std::string& libraryDir, const std::string& keysDir) {
  // Gives back the path of a key file whichever way the keys came. A keysPath in the body wins
  // over pasted keys; pasted keys are first written to a file, so that the extract and later
  // refreshes can read them again by path.
  std::string path = trimBlank(base::JsonText(body, "keysPath"));
  if (!path.empty()) {
    // An object-store address goes back without a look at it. If nothing is there, the error
    // appears when the job reads the keys.
    if (lake::IsURI(path)) return path;
    if (path.find('\0') != std::string::npos) return base::Errorf("keys file {}: holds a NUL character", base::Quote(path));
    std::string abs = cleanStoreRoot(path, libraryDir);
    struct stat st {};
    // Looking for the file now gives an error that names the full path, which matters when the
    // user typed a relative one.
    if (::stat(abs.c_str(), &st) != 0) return base::Errorf("keys file {}: {}", abs, std::strerror(errno));
    return abs;
  }
  std::vector<std::string> lines;
  const std::string keys = base::JsonText(body, "keys");
  size_t i = 0;
  // The bound is inclusive so that a last line without a line end is read as well. When the text
  // does end in one, the extra round sees an empty line, which is dropped like any blank line.
  // Trimming also removes the carriage return of Windows line ends.
  while (i <= keys.size()) {
    size_t e = keys.find('\n', i);
    if (e == std::string::npos) e = keys.size();
    std::string line = trimBlank(std::string_view(keys).substr(i, e - i));
    if (!line.empty()) lines.push_back(std::move(line));
    i = e + 1;
  }
  if (lines.empty()) return base::Error("no keys given: paste a roster, or set keysPath to a file the node can read");
  RETURN_IF_ERROR(base::MakeDirs(keysDir, 0755));
  // Compiled once and shared by later calls. Each run of other characters becomes one dash, so
  // table "a b" with column "x/y" gives "a-b-x-y", and a slash cannot lead to another directory.
  static const re2::RE2 slug("[^a-zA-Z0-9._-]+");
  std::string file = table + "-" + by;
  re2::RE2::GlobalReplace(&file, slug, "-");
  // The name depends on table and column alone, so a later paste for the same pair replaces the
  // file. An extract cut with the earlier roster still records this path; runRefresh notices the
  // change by comparing the key digest.
  std::string target = keysDir + "/" + file + ".txt";
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  RETURN_IF_ERROR(base::WriteFileAtomic(target, text, 0644));
  return target;
}

namespace {

// What a job body reports through.
struct JobReport {
  // A job body ends each of its paths with one call to fail or done and then returns. These calls
  // set the job's final status, so a path that returned without one would leave the job looking
  // unfinished.
  std::function<void(const std::string&)> fail;
  std::function<void(const std::string&)> done;
};

std::string insideText(const std::string& dst, const std::string& src) {
  return fmt::format("{} is inside the source {} — the next analyze of the source would sweep the copy in and "
                     "double-count its rows",
                     dst, src);
}

// The manifest a derived store is cut from: it must describe only files of its own root, so a
// planted manifest cannot make a job read files from elsewhere.
base::Result<lake::StoreManifest> sourceManifest(const std::string& root, const std::string& name) {
  // The cluster and extract jobs read the files this manifest lists, so the member check has to
  // pass before any path is taken from it.
  ASSIGN_OR_RETURN(auto m, pickManifest(root, name));
  RETURN_IF_ERROR(lake::checkManifestMembers(m));
  return m;
}

// Limits the part count a request may ask for. When none is asked for, the count comes from the
// number of source files instead.
constexpr int64_t kMaxParts = 10000;

void runCluster(const std::string& bin, const std::string& src, const std::string& dst, const std::string& by,
                const lake::StoreManifest& m, const std::vector<std::string>& files, const Json& body,
                const JobReport& rep) {
  // The job goes from choosing cut points to rewriting the files, analysing the result and
  // comparing row counts. The manifest with the lineage is written after all of that, so a rewrite
  // that failed its count is not recorded as a finished copy.
  if (by.empty()) return rep.fail("by is required");
  int64_t parts = static_cast<int64_t>(files.size());
  // A missing, non-numeric or below-one value leaves the default of one part per source file. A
  // fraction is cut off: 2.7 asks for 2 parts.
  if (auto p = numberField(body, "parts"); p && *p >= 1) {
    // Compared as doubles before the cast, because converting a double too large for int64_t is
    // undefined behaviour.
    if (*p > static_cast<double>(kMaxParts))
      return rep.fail(fmt::format("parts: at most {} parts can be cut", lake::commas(kMaxParts)));
    parts = static_cast<int64_t>(*p);
  }
  auto bounds = lake::Boundaries(bin, src, m.Name, by, parts, files, m.Rows);
  if (!bounds.ok()) return rep.fail(bounds.status().message());
  lake::ClusterOpts o{src, dst, m.Name, by, parts};
  if (auto r = lake::RunCluster(bin, o, files, *bounds); !r.ok()) return rep.fail(r.status().message());
  auto out = lake::AnalyzeStore(bin, dst, m.Name);
  if (!out.ok()) return rep.fail(out.status().message());
  // Clustering only rearranges rows, so the count must come out equal. A difference means rows
  // were lost or doubled, and the job stops before the manifest is written.
  if (out->Rows != m.Rows)
    return rep.fail(fmt::format("ROW COUNT CHANGED: {} in, {} out — the rewrite is wrong, not slow", m.Rows, out->Rows));
  // The analysis of the destination knows its files but not where they came from, so the lineage
  // is filled in here, before the write. runRefresh tests for exactly this word to refuse
  // appending to a clustered copy.
  out->Derivation = "cluster";
  out->SourceRoot = src;
  out->SourceName = m.Name;
  // The source's row count at the time of the cut. The graph and the check route compare it with
  // the source's present count to tell whether the source has moved on.
  out->SourceRows = m.Rows;
  out->ExtractBy = by;
  out->SourceMembers = m.Members;
  if (auto w = lake::WriteStoreManifest(*out); !w.ok()) return rep.fail(w.status().message());
  // This result is not stored. It sets the pruning reports and file counts from before and after
  // side by side, so that the verdict on the chosen column can become the job's note.
  lake::ClusterResult res;
  res.Bounds = *bounds;
  res.SrcRows = m.Rows;
  res.DstRows = out->Rows;
  res.Before = lake::PruneReport(m.Stats, m.StrStats);
  res.After = lake::PruneReport(out->Stats, out->StrStats);
  res.SrcN = static_cast<int64_t>(m.Members.size());
  res.DstN = static_cast<int64_t>(out->Members.size());
  rep.done(res.Verdict(by));
}

void runExtract(const std::string& bin, const std::string& src, const std::string& dst, const std::string& by,
                const lake::StoreManifest& m, const std::vector<std::string>& files, const Json& body,
                const std::string& libraryDir, const std::string& keysDir, const JobReport& rep) {
  if (by.empty()) return rep.fail("by is required");
  // Keys are settled before any data is read, so a missing roster fails the job at once. The
  // manifest's name, not the one in the request, goes into the key file's name, because the
  // request may leave it empty.
  auto keys = resolveKeys(body, m.Name, by, libraryDir, keysDir);
  if (!keys.ok()) return rep.fail(keys.status().message());
  // Verification is on unless the body turns it off. Its outcome comes back in RowsMatched, where
  // a negative number means that no count was made.
  const bool verify = base::JsonFlag(body, "verify", true);
  lake::ExtractOpts o{src, dst, m.Name, by, *keys};
  auto res = lake::RunExtract(bin, o, files, verify);
  if (!res.ok()) return rep.fail(res.status().message());
  auto out = lake::AnalyzeStore(bin, dst, m.Name);
  if (!out.ok()) return rep.fail(out.status().message());
  // Compares the rows the source matches with the rows found in the finished extract. With no
  // count (-1) there is nothing to compare, and the note at the end says so instead.
  if (res->RowsMatched >= 0 && res->RowsMatched != out->Rows)
    return rep.fail(fmt::format("ROW COUNT MISMATCH: the source matches {} row(s), the extract holds {}",
                                res->RowsMatched, out->Rows));
  out->Derivation = "extract";
  out->SourceRoot = src;
  out->SourceName = m.Name;
  out->SourceRows = m.Rows;
  out->SourceMembers = m.Members;
  out->ExtractBy = by;
  out->KeysPath = *keys;
  // A digest that cannot be taken does not fail the extract. The field is then not set here, and
  // runRefresh compares digests just when the manifest holds one.
  if (auto d = lake::KeysDigest(bin, src, *keys, by); d.ok()) out->KeysDigest = *d;
  if (auto w = lake::WriteStoreManifest(*out); !w.ok()) return rep.fail(w.status().message());
  std::string note = fmt::format("{} row(s), from {} of {} key(s)", lake::commas(out->Rows),
                                 lake::commas(res->KeysMatched), lake::commas(res->KeysAsked));
  // With 10 keys asked for and 8 found, the note reads "from 8 of 10 key(s)" and adds that 2
  // matched no rows, so a mistyped key does not go unnoticed.
  if (res->KeysMatched < res->KeysAsked)
    note += fmt::format(" — {} matched no rows", lake::commas(res->KeysAsked - res->KeysMatched));
  if (res->RowsMatched < 0) note += " (NOT VERIFIED: nothing independently counted the source side)";
  rep.done(note);
}

void runRefresh(const std::string& bin, const std::string& root, const std::string& name, const JobReport& rep) {
  // A refresh works in place: root is the extract itself, and the source is taken from its
  // manifest. All the refusals come first, then one new file is added with the rows of the new
  // source files, and last the manifest is replaced.
  auto mr = pickManifest(root, name);
  if (!mr.ok()) return rep.fail(mr.status().message());
  const lake::StoreManifest& m = *mr;
  if (m.SourceRoot.empty())
    return rep.fail(fmt::format("{} is not an extract: it records no source to refresh from", root));
  if (m.Derivation == "cluster")
    return rep.fail(fmt::format("{} is a clustered copy, not an extract. Appending would leave the new rows outside "
                                "the arrangement that makes it prune — re-run cluster",
                                root));
  if (m.SourceMembers.empty())
    return rep.fail(fmt::format("{} was cut before refresh existed, so it does not record which source files it read "
                                "— re-run the extract once",
                                root));
  // Taken with the source root, key file and column the extract recorded, the same inputs
  // runExtract used, so equal digests mean the same key set.
  auto digest = lake::KeysDigest(bin, m.SourceRoot, m.KeysPath, m.ExtractBy);
  if (!digest.ok()) return rep.fail(fmt::format("re-reading {}: {}", m.KeysPath, digest.status().message()));
  if (!m.KeysDigest.empty() && *digest != m.KeysDigest)
    return rep.fail(fmt::format("{} no longer resolves to the key set this extract was cut with — a refresh only adds "
                                "rows from new source files, so a key added to the roster would come back missing its "
                                "history. Re-run the full extract",
                                m.KeysPath));
  // The source is analysed afresh, because its stored manifest may not know the new files yet. The
  // result is used for the plan and the bookkeeping below and is not written back to the source.
  auto now = lake::AnalyzeStore(bin, m.SourceRoot, m.SourceName);
  if (!now.ok()) return rep.fail(fmt::format("re-reading the source {}: {}", m.SourceRoot, now.status().message()));
  lake::RefreshPlan plan = lake::PlanRefresh(m, *now);
  if (std::string refusal = plan.Refusal(); !refusal.empty()) return rep.fail(refusal);
  // Having no new files counts as success. The extract and its manifest are left untouched.
  if (plan.New.empty()) return rep.done("already current — no new files in " + m.SourceRoot + " since the cut");
  // Trailing slashes go, so that the file name below is joined with just one. The length test
  // keeps a root of "/" from becoming empty.
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The time in nanoseconds gives each refresh a file name of its own, so its rows land beside
  // those of earlier refreshes instead of replacing them.
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string outFile = fmt::format("{}/{}.refresh-{}.parquet", base, m.Name, ns);
  lake::ExtractOpts o{m.SourceRoot, root, m.Name, m.ExtractBy, m.KeysPath};
  auto added = lake::RunRefresh(bin, o, plan.New, outFile);
  if (!added.ok()) return rep.fail(added.status().message());
  const int64_t before = m.Rows;
  auto out = lake::AnalyzeStore(bin, root, m.Name);
  if (!out.ok()) return rep.fail(out.status().message());
  // Rows held before plus rows added must equal what the store holds now: 100 and 5 have to give
  // 105. The test stands before the write, so the manifest is replaced only when the sum is right.
  if (*added + before != out->Rows)
    return rep.fail(fmt::format("ROW COUNT WRONG: held {}, new file(s) match {}, now holds {}", before, *added,
                                out->Rows));
  // A fresh analysis carries no lineage, so the record of how the extract was cut is copied over
  // from the old manifest. Leaving out any of these would make the next refresh refuse or lose its
  // key check.
  out->Derivation = m.Derivation;
  out->SourceRoot = m.SourceRoot;
  out->SourceName = m.SourceName;
  out->ExtractBy = m.ExtractBy;
  out->KeysPath = m.KeysPath;
  out->KeysDigest = m.KeysDigest;
  // These two move on to the source's present state. If the old member list were kept, the next
  // refresh would take the same files for new and add their rows a second time.
  out->SourceRows = now->Rows;
  out->SourceMembers = now->Members;
  if (auto w = lake::WriteStoreManifest(*out); !w.ok()) return rep.fail(w.status().message());
  rep.done(fmt::format("{} new file(s): {} + {} = {} row(s)", lake::commas(static_cast<int64_t>(plan.New.size())),
                       lake::commas(before), lake::commas(*added), lake::commas(out->Rows)));
}

// Roots and names from requests must be texts a path can carry.
bool hasNUL(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// ---- The lineage graph ------------------------------------------------------------------------------

Json storeGraphOf(const std::vector<std::string>& roots) {
  // Used to mark which sources the user has registered. The match is on the root's exact text.
  std::set<std::string> registered(roots.begin(), roots.end());
  // Nodes are keyed by root and name joined with a slash. The map keeps one node per store,
  // however many edges touch it, and puts the nodes in key order for a stable answer.
  std::map<std::string, Json> nodes;
  std::vector<Json> edges;
  auto node = [](const std::string& key, const std::string& root, const std::string& name, int64_t rows,
                 int64_t members, int64_t bytes, bool reg, bool missing) {
    return Json{{"key", key},         {"root", root},        {"name", name},      {"rows", rows},
                {"members", members}, {"bytes", bytes},      {"isUri", lake::IsURI(root)},
                {"registered", reg},  {"missing", missing}};
  };
  // Source manifests read once per graph, failures included.
  std::map<std::string, std::optional<lake::StoreManifest>> sources;
  // The same root can arrive twice, as the graph route joins local roots with those of the synced
  // collection. Without this its edges would be drawn twice.
  std::set<std::string> seenRoots;
  for (const auto& root : roots) {
    if (!seenRoots.insert(root).second) continue;
    auto ms = lake::LoadStoreManifests(root);
    // A root that cannot be read is left out, so one unreachable store does not cost the user the
    // whole graph.
    if (!ms.ok()) continue;
    for (const auto& m : *ms) {
      const std::string key = m.Root + "/" + m.Name;
      // The node may be there already, added as the source of a store met earlier. It is now known
      // to lie under a listed root, so its flag is raised.
      if (auto it = nodes.find(key); it != nodes.end()) {
        it->second["registered"] = true;
      } else {
        nodes[key] = node(key, m.Root, m.Name, m.Rows, static_cast<int64_t>(m.Members.size()), byteSum(m), true, false);
      }
      if (m.SourceRoot.empty()) continue;
      // A manifest without a source name is taken to share its own name with the source, which is
      // how the cluster and extract jobs name what they write.
      const std::string srcName = m.SourceName.empty() ? m.Name : m.SourceName;
      const std::string from = m.SourceRoot + "/" + srcName;
      // The defaults for nowAt and behind stand when the source cannot be read: nothing is then
      // claimed about it.
      Json e = Json{{"from", from},   {"to", key},   {"kind", m.Derivation.empty() ? "derived" : m.Derivation},
                    {"by", m.ExtractBy}, {"cutAt", m.SourceRows}, {"nowAt", 0}, {"behind", false}};
      // Several stores are often cut from one source. Caching the outcome, an empty one as well,
      // saves repeated and possibly remote reads of the same manifest.
      auto sit = sources.find(from);
      if (sit == sources.end()) {
        std::optional<lake::StoreManifest> got;
        // A source name that is not one path element names no manifest.
        if (lake::checkStoreName(srcName).ok()) {
          auto r = lake::ReadStoreManifest(lake::StoreManifestPath(m.SourceRoot, srcName));
          if (r.ok()) got = std::move(*r);
        }
        sit = sources.emplace(from, std::move(got)).first;
      }
      const bool srcRegistered = registered.count(m.SourceRoot) != 0;
      if (sit->second) {
        const lake::StoreManifest& s = *sit->second;
        const std::string skey = s.Root + "/" + s.Name;
        if (auto it = nodes.find(skey); it == nodes.end()) {
          nodes[skey] = node(skey, s.Root, s.Name, s.Rows, static_cast<int64_t>(s.Members.size()), byteSum(s),
                             srcRegistered, false);
        } else if (srcRegistered) {
          it->second["registered"] = true;
        }
        e["nowAt"] = s.Rows;
        // A recorded count of zero is taken as unknown and does not mark the store. Otherwise any
        // difference does: cut at 1000 with the source now at 1200 is behind, and so is a source
        // that has shrunk to 900.
        e["behind"] = m.SourceRows != 0 && m.SourceRows != s.Rows;
      } else if (nodes.find(from) == nodes.end()) {
        nodes[from] = node(from, m.SourceRoot, srcName, 0, 0, 0, srcRegistered, true);
      }
      edges.push_back(std::move(e));
    }
  }
  // Orders the edges by the store they lead to. The sort is stable, so edges with the same target
  // keep the order in which they were found.
  std::stable_sort(edges.begin(), edges.end(),
                   [](const Json& a, const Json& b) { return a["to"].get<std::string>() < b["to"].get<std::string>(); });
  Json out = Json::object();
  out["nodes"] = Json::array();
  for (auto& [_, n] : nodes) out["nodes"].push_back(std::move(n));
  out["edges"] = Json::array();
  for (auto& e : edges) out["edges"].push_back(std::move(e));
  return out;
}

// ---- The routes ---------------------------------------------------------------------------------------

namespace {

// The roots of the "_vexil_stores" collection, in document order.
std::vector<std::string> collectionRoots(repo::Repo* r) {
  // Gathers what it can: without a repo, or with a collection that cannot be read, the list is
  // empty, and a document that is no object or has no root is passed over. Both callers treat
  // these roots as an extra, not as a requirement.
  std::vector<std::string> out;
  if (r == nullptr) return out;
  auto found = lake::docFindCore(*r, "_vexil_stores", Json::object(), lake::FindOpts{}, false);
  if (!found.ok()) return out;
  for (const auto& text : found->docs) {
    auto d = base::ParseJson(text);
    if (!d.ok() || !d->is_object()) continue;
    std::string root = base::JsonText(*d, "root");
    if (!root.empty()) out.push_back(std::move(root));
  }
  return out;
}

// The first three lines of an error that say something, joined by one blank (DuckDB parts its
// message from the line it quotes with an empty line).
std::string firstLines(const std::string& raw) {
  const std::string text = trimBlank(raw);
  std::string out;
  size_t i = 0;
  for (int n = 0; n < 3 && i < text.size();) {
    size_t e = text.find('\n', i);
    if (e == std::string::npos) e = text.size();
    std::string line = trimBlank(std::string_view(text).substr(i, e - i));
    i = e + 1;
    if (line.empty()) continue;
    // The test reads the count before raising it, so the first line gets no blank in front of it.
    if (n++) out += ' ';
    out += line;
  }
  return out;
}

}  // namespace

// Copies the roots named in the synced collection into the local list. A root that is refused is
// passed over, and the log line appears just when something was added.
void Server::migrateStoreRoots() {
  if (Repo == nullptr) return;
  int added = 0;
  for (const auto& root : collectionRoots(Repo))
    if (Repo->AddStoreRoot(root).ok()) added++;
  if (added > 0)
    logf(fmt::format("ui: migrated {} store root(s) out of the synced collection into local state", added));
}

// Returns false only for paths outside the prefix, which leaves them to other handlers; true means
// that an answer has been written. A malformed request gets status 400, while a store operation
// that failed is answered with status 200 and an error text. The "return send..., true" form
// writes the answer and reports the request as handled in one step.
bool Server::routeStores(Request& r, Response& w, bool get, bool post) {
  const std::string& p = r.Path;
  if (p.rfind("/api/store", 0) != 0) return false;
  // Runs on the first store request, before any route reads the roots. Requests that arrive
  // meanwhile wait for it, so none sees a half-migrated list.
  std::call_once(migrateOnce_, [this] { migrateStoreRoots(); });
  const std::string lib = libraryDir();
  auto clean = [&](std::string_view raw) { return cleanStoreRoot(raw, lib); };
  // Checks and answers in one go: on true the error has already been sent and the route has only
  // to return. It works because cleanStoreRoot hands back a text with a NUL uncleaned.
  auto nulRoot = [&](const std::string& root) {
    if (!hasNUL(root)) return false;
    sendError(w, 400, "root holds a NUL character");
    return true;
  };
  const std::string nodeName = Repo ? Repo->Config().NodeName : "";

  if (get && p == "/api/store/tier") {
    auto st = Repo->BlobTierStatus();
    // Any failure to read the tier's status is answered as "not attached" with status 200, so the
    // console can show the panel without treating it as an error.
    if (!st.ok()) return sendJSON(w, 200, Json{{"attached", false}}), true;
    Json o = Json::object();
    o["attached"] = true;
    o["root"] = st->Root;
    o["objects"] = st->Objects;
    o["pending"] = st->Pending;
    o["localBlobs"] = st->LocalBlobs;
    o["localBytes"] = st->LocalBytes;
    o["evicted"] = st->Evicted;
    o["budget"] = st->Budget;
    o["uploadedThisRun"] = st->Uploaded;
    o["evictedThisRun"] = st->EvictedRun;
    o["fetchedThisRun"] = st->FetchedRun;
    o["lastFailure"] = st->LastFailure;
    sendJSON(w, 200, o);
    return true;
  }
  if (get && p == "/api/store/roots") {
    Json rows = Json::array();
    auto own = Repo->StoreRoots();
    if (own.ok()) {
      // Collects this node's own roots, so that a store it shares itself, or one it also keeps
      // locally, is not listed again among those shared by others.
      std::set<std::string> mine;
      for (const auto& s : *own) {
        mine.insert(s.Root);
        rows.push_back(Json{{"root", s.Root}, {"added", s.Added}, {"shared", s.Shared}, {"mine", true}});
      }
      auto shared = Repo->SharedStores(Repo->Config().NodeID);
      if (shared.ok()) {
        for (const auto& s : *shared) {
          if (mine.count(s.Root)) continue;
          // A sharing node without a name is shown by the first 12 characters of its id.
          std::string by = s.ByName.empty() ? s.ByNode.substr(0, std::min<size_t>(12, s.ByNode.size())) : s.ByName;
          rows.push_back(Json{{"root", s.Root}, {"added", s.Ts}, {"shared", true}, {"mine", false}, {"by", by}});
        }
      }
    }
    sendJSON(w, 200, Json{{"roots", rows}});
    return true;
  }
  if (post && p == "/api/store/roots") {
    auto body = readJSON(r);
    if (!body.ok()) return sendError(w, 400, body.status().message()), true;
    std::string root = clean(base::JsonText(*body, "root"));
    if (root.empty()) return sendError(w, 400, "root required"), true;
    if (nulRoot(root)) return true;
    // An object-store root is asked for once, as a folder is looked for: a bucket that is not there
    // or that refuses these credentials is said now, not at the first analyse.
    if (auto st = lake::probeStoreRoot(root, JobsContext()); !st.ok())
      return sendError(w, 200, firstLines(errorText(st))), true;
    if (auto st = Repo->AddStoreRoot(root); !st.ok()) return sendError(w, 200, st.message()), true;
    sendJSON(w, 200, Json{{"ok", true}, {"root", root}});
    return true;
  }
  if (post && p == "/api/store/roots/share") {
    Json body = readObject(r);
    std::string root = clean(base::JsonText(body, "root"));
    if (nulRoot(root)) return true;
    // A body without the flag counts as false and so withdraws the share.
    bool shared = base::JsonFlag(body, "shared", false);
    // Local state comes first: if it refuses the root, nothing is published to the other nodes.
    if (auto st = Repo->SetStoreShared(root, shared); !st.ok()) return sendError(w, 200, st.message()), true;
    if (auto st = Repo->PublishStoreShare(root, nodeName, shared); !st.ok())
      return sendError(w, 200, st.message()), true;
    sendJSON(w, 200, Json{{"ok", true}, {"root", root}, {"shared", shared}});
    return true;
  }
  if (post && p == "/api/store/roots/delete") {
    Json body = readObject(r);
    std::string root = clean(base::JsonText(body, "root"));
    if (nulRoot(root)) return true;
    // Takes the root off the list and then withdraws its share, without letting a failed
    // withdrawal spoil the answer. No store file is touched here; the rm route calls DeleteStore
    // for that.
    if (auto st = Repo->RemoveStoreRoot(root); !st.ok()) return sendError(w, 200, st.message()), true;
    (void)Repo->PublishStoreShare(root, nodeName, false);
    sendJSON(w, 200, Json{{"ok", true}});
    return true;
  }
  if (get && p == "/api/store/graph") {
    // The roots this node keeps, then those the synced collection still names.
    std::vector<std::string> roots;
    if (auto own = Repo->StoreRoots(); own.ok())
      for (const auto& s : *own) roots.push_back(s.Root);
    for (auto& root : collectionRoots(Repo)) roots.push_back(std::move(root));
    sendJSON(w, 200, storeGraphOf(roots));
    return true;
  }
  if (get && p == "/api/store/manifests") {
    std::string root = clean(r.Query("root"));
    if (root.empty()) return sendError(w, 400, "root required"), true;
    if (nulRoot(root)) return true;
    auto ms = lake::LoadStoreManifests(root);
    // The error comes with an empty manifest list, so a client that loops over "manifests" needs
    // no special case.
    if (!ms.ok()) return sendJSON(w, 200, Json{{"error", ms.status().message()}, {"manifests", Json::array()}}), true;
    Json list = Json::array();
    for (const auto& m : *ms) {
      Json s = summarizeStore(m);
      if (auto cov = lake::MirrorCoverage(Repo, &m)) s["mirror"] = cov->ToJson();
      list.push_back(std::move(s));
    }
    sendJSON(w, 200, Json{{"manifests", list}});
    return true;
  }
  if (post && p == "/api/store/analyze") {
    auto body = readJSON(r);
    if (!body.ok()) return sendError(w, 400, body.status().message()), true;
    std::string root = clean(base::JsonText(*body, "root"));
    std::string name = trimBlank(base::JsonText(*body, "name"));
    if (root.empty()) return sendError(w, 400, "root required"), true;
    if (nulRoot(root)) return true;
    if (name.empty()) {
      std::string t = root;
      while (!t.empty() && t.back() == '/') t.pop_back();
      name = t.substr(t.rfind('/') == std::string::npos ? 0 : t.rfind('/') + 1);
    }
    const std::string bin = lake::DuckdbBinary();
    if (bin.empty())
      return sendError(w, 200, "analyzing a store needs the DuckDB CLI — install it or set VEXIL_DUCKDB"), true;
    // A steady clock, so that a change of the system time cannot distort the figure. The time
    // covers both the analysis and the writing of the manifest.
    const auto t0 = std::chrono::steady_clock::now();
    auto m = lake::AnalyzeStore(bin, root, name);
    if (!m.ok()) return sendError(w, 200, m.status().message()), true;
    auto path = lake::WriteStoreManifest(*m);
    if (!path.ok()) return sendError(w, 200, path.status().message()), true;
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    sendJSON(w, 200, Json{{"manifest", summarizeStore(*m)}, {"path", *path}, {"ms", ms}});
    return true;
  }
  if (post && p == "/api/store/check") {
    Json body = readObject(r);
    std::string root = clean(base::JsonText(body, "root"));
    std::string name = trimBlank(base::JsonText(body, "name"));
    if (nulRoot(root)) return true;
    // Built once because two cases share it: a name or root that cannot name a manifest, and a
    // manifest that is not there.
    const std::string missing = fmt::format("no manifest for {} under {}", base::Quote(name), root);
    // A name that is not one path element names no manifest (and no file elsewhere).
    if (!lake::checkStoreName(name).ok() || root.empty()) return sendError(w, 200, missing), true;
    const std::string path = lake::StoreManifestPath(root, name);
    auto m = lake::ReadStoreManifest(path);
    if (!m.ok()) {
      // Only a manifest that is not there is "no manifest"; a store that refused the read (a bad
      // key, a bucket that is not there) says so, as a query on the root does.
      bool absent = lake::IsURI(path) ? lake::objectMissing(m.status()) : ::access(path.c_str(), F_OK) != 0 && errno == ENOENT;
      return sendError(w, 200, absent ? missing : firstLines(errorText(m.status()))), true;
    }
    // An empty result means that the store's files still fit the manifest, and is sent as null.
    // Only then is the source looked at, since a stale manifest is the first thing to put right.
    auto stale = m->StaleIn(lake::DuckdbBinary());
    Json o = Json::object();
    o["members"] = static_cast<int64_t>(m->Members.size());
    o["stale"] = stale.empty() ? Json(nullptr) : Json(stale);
    o["sourceChanged"] = false;
    if (stale.empty() && !m->SourceRoot.empty()) {
      std::string srcName = m->SourceName.empty() ? m->Name : m->SourceName;
      std::optional<lake::StoreManifest> src;
      if (lake::checkStoreName(srcName).ok()) {
        auto s = lake::ReadStoreManifest(lake::StoreManifestPath(m->SourceRoot, srcName));
        if (s.ok()) src = std::move(*s);
      }
      // Three outcomes: the source manifest cannot be read, its row count differs from the one at
      // the cut, or neither. The comparison is between the row counts in the two manifests; the
      // source's files are not read.
      if (!src) {
        o["sourceUnreadable"] = m->SourceRoot;
      } else if (src->Rows != m->SourceRows) {
        o["sourceChanged"] = true;
        o["cutAt"] = m->SourceRows;
        o["sourceNow"] = src->Rows;
      }
    }
    sendJSON(w, 200, o);
    return true;
  }
  if (post && p == "/api/store/query") {
    auto body = readJSON(r);
    if (!body.ok()) return sendError(w, 400, body.status().message()), true;
    std::string root = clean(base::JsonText(*body, "root"));
    std::string query = trimBlank(base::JsonText(*body, "query"));
    if (root.empty() || query.empty()) return sendError(w, 400, "root and query required"), true;
    if (nulRoot(root)) return true;
    // The loader says why there is nothing to query: a root that is not there, a store that
    // refused the listing or the reads, or no manifest yet.
    if (auto ms = lake::LoadStoreManifests(root); !ms.ok()) return sendError(w, 200, firstLines(errorText(ms.status()))), true;
    std::string buf;
    // 64u << 20 is 67108864 bytes, or 64 MiB. The whole answer is held in memory before anything
    // is sent, so it needs a bound.
    constexpr size_t kMaxOutput = 64u << 20;
    auto rep = lake::QueryStores(
        root, query, true,
        [&](std::string_view chunk) {
          // Tested before the append, so the buffer does not grow past the limit. The error goes
          // back to QueryStores and reaches the user through its report.
          if (buf.size() + chunk.size() > kMaxOutput)
            return base::Errorf("the answer is larger than {} — select fewer columns", lake::human(kMaxOutput));
          buf.append(chunk);
          return base::OkStatus();
        },
        JobsContext());
    if (!rep.ok()) return sendError(w, 200, firstLines(errorText(rep.status()))), true;
    const std::string result = lake::lastJSONResult(buf);
    // Stays empty when the query printed nothing or something other than an array of objects. The
    // answer then carries an empty row list.
    std::optional<StoreRows> rows;
    if (!trimBlank(result).empty()) rows = storeRows(result);
    Json o = Json::object();
    // The rows are sent with their keys sorted, so this list is what lets the client show the
    // columns in the order the query named them.
    std::vector<std::string> cols = columnOrder(result);
    if (cols.empty() && rows && rows->Count > 0) cols = rows->FirstKeys;
    o["columns"] = rows && rows->Count > 0 ? Json(cols) : Json(nullptr);
    // Request counts and bytes are reported only when the query went to an object store.
    if (rep->ObjectStore) {
      o["cost"] = Json{{"requests", rep->Cost.Requests()},
                       {"gets", rep->Cost.Gets},
                       {"heads", rep->Cost.Heads},
                       {"bytes", rep->Cost.Bytes},
                       {"text", rep->Cost.String()}};
    }
    o["filesRead"] = rep->FilesRead;
    o["filesTotal"] = rep->FilesTotal;
    // "rows" sorts after every other key: the answer is the encoded rest with the rows as DuckDB
    // printed them put last.
    base::JsonStyle style;
    style.sort_keys = true;
    style.escape_html = true;
    auto head = base::EncodeJson(o, style);
    if (!head.ok()) return sendError(w, 500, head.status().message()), true;
    // Drops the closing brace of the encoded head, adds the rows and closes it again:
    // {"columns":["a"],"filesRead":1,"filesTotal":3} goes on with ,"rows":[...]}. The comma is
    // right because the head holds at least these three keys.
    std::string text = head->substr(0, head->size() - 1) + ",\"rows\":" + (rows ? rows->JSON : "[]") + "}";
    // The text is already encoded, so it is written directly. Passing it through sendJSON would
    // mean parsing the numbers, which is what the raw path avoids.
    w.SetHeader("content-type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(text);
    return true;
  }
  if (post && p == "/api/store/cancel") {
    Json body = readObject(r);
    const std::string key = base::JsonText(body, "job");
    std::optional<bool> cancellable;
    {
      // The lock covers just the look at the job table; the answer is sent after it is released.
      std::lock_guard<std::mutex> l(mu_);
      auto it = jobs_.find(key);
      if (it != jobs_.end()) {
        // Sets a flag and stops nothing by itself: the copy job looks at it through its stop
        // callback. A job that has already ended is left alone and still gets an ok answer, and
        // "cancellable" tells the client whether the job offers cancelling.
        if (it->second.Status == "running") it->second.Cancel = true;
        cancellable = it->second.Cancellable;
      }
    }
    if (!cancellable) return sendError(w, 200, "no such job"), true;
    sendJSON(w, 200, Json{{"ok", true}, {"cancellable", *cancellable}});
    return true;
  }
  if (post && p == "/api/store/rm") {
    Json body = readObject(r);
    std::string root = clean(base::JsonText(body, "root"));
    std::string name = trimBlank(base::JsonText(body, "name"));
    if (nulRoot(root)) return true;
    // Without "go" in the body apply is false, so an actual deletion has to be asked for
    // explicitly.
    const bool apply = base::JsonFlag(body, "go", false);
    auto m = pickManifest(root, name);
    if (!m.ok()) return sendError(w, 200, m.status().message()), true;
    // Whatever the kind of root, the manifest must describe the root it was read under.
    if (auto st = lake::checkManifestMembers(*m); !st.ok()) return sendError(w, 200, st.message()), true;
    auto out = lake::DeleteStore(*m, apply);
    if (!out.Err.ok()) return sendError(w, 200, out.Err.message()), true;
    // The registration and the share are dropped only once the store is reported as removed.
    // Failures here are ignored, because the files are gone by then and the answer should say so.
    if (out.Report.Removed) {
      (void)Repo->RemoveStoreRoot(root);
      (void)Repo->PublishStoreShare(root, nodeName, false);
    }
    sendJSON(w, 200,
             Json{{"root", out.Report.Root},
                  {"files", out.Report.Files},
                  {"bytes", out.Report.Bytes},
                  {"removed", out.Report.Removed},
                  {"how", out.Report.How}});
    return true;
  }
  if (post && (p == "/api/store/cluster" || p == "/api/store/extract" || p == "/api/store/refresh" ||
               p == "/api/store/copy")) {
    auto body = readJSON(r);
    if (!body.ok()) return sendError(w, 400, body.status().message()), true;
    // The last part of the path is the operation: "/api/store/extract" starts an "extract".
    startStoreJob(w, p.substr(p.rfind('/') + 1), *body);
    return true;
  }
  // Reached by an unknown path under the prefix and by a known one called with the wrong method.
  sendError(w, 404, "no such store endpoint");
  return true;
}

void Server::startStoreJob(Response& w, const std::string& op, const Json& body) {
  const std::string bin = lake::DuckdbBinary();
  if (bin.empty()) return sendError(w, 200, "this needs the DuckDB CLI — install it or set VEXIL_DUCKDB");
  const std::string lib = libraryDir();
  // For a refresh this is the extract itself. The destination below may be empty, as a refresh
  // needs none; storeJobTask refuses the other operations without one.
  const std::string src = cleanStoreRoot(base::JsonText(body, "root"), lib);
  const std::string dst = cleanStoreRoot(base::JsonText(body, "into"), lib);
  if (src.empty()) return sendError(w, 400, "root required");
  if (hasNUL(src) || hasNUL(dst)) return sendError(w, 400, "root holds a NUL character");
  // The client gets this key back and sends it to the cancel route. It is made of operation,
  // source and destination, for example "store:copy:/a:/b"; name and column are not part of it, so
  // requests that differ only there share a key.
  const std::string key = "store:" + op + ":" + src + ":" + dst;
  // The task captures copies of the body and the texts, because it may still run after this
  // request and its locals are gone.
  Job j = startJob(
      key, [](Job& n) { n.Total = 1; }, [this, key, op, body, bin, src, dst] { storeJobTask(key, op, body, bin, src, dst); });
  sendJSON(w, 200, Json{{"job", key}, {"status", j.Status}});
}

void Server::storeJobTask(const std::string& key, const std::string& op, const Json& body, const std::string& bin,
                          const std::string& src, const std::string& dst) {
  JobReport rep;
  // The two callbacks are how the job bodies reach the job table. They capture the key by value
  // and change the job through updateJob, so the bodies need to know nothing of the server.
  rep.fail = [this, key, op](const std::string& text) {
    updateJob(key, [&](Job& j) {
      j.Status = "error";
      j.Error = text;
    });
    logf(fmt::format("ui: store {} failed: {}", op, text));
  };
  rep.done = [this, key](const std::string& text) {
    updateJob(key, [&](Job& j) {
      // Makes sure that a finished job reads as complete, at least 1 of 1, even if its total was
      // zero, as for a copy of a store without files.
      if (j.Total < 1) j.Total = 1;
      j.Done = j.Total;
      j.Status = "done";
      j.Note = text;
    });
  };
  const std::string name = trimBlank(base::JsonText(body, "name"));
  const std::string by = trimBlank(base::JsonText(body, "by"));

  // Comes before the test for "into", because a refresh writes into the store it is given.
  if (op == "refresh") return runRefresh(bin, src, name, rep);
  if (dst.empty()) return rep.fail("into is required");
  if (op == "copy") {
    auto m = pickManifest(src, name);
    if (!m.ok()) return rep.fail(m.status().message());
    // Replaces the placeholder total of 1 with the number of files, so that progress can be shown
    // per file, and offers cancelling, which the stop callback below makes possible.
    updateJob(key, [&](Job& j) {
      j.Done = 0;
      j.Total = static_cast<int64_t>(m->Members.size());
      j.Cancellable = true;
    });
    auto progress = [this, key](int64_t done, int64_t total) {
      updateJob(key, [&](Job& j) {
        j.Done = done;
        j.Total = total;
      });
    };
    // A cancel request, or the console stopping, ends the copy between files.
    auto stop = [this, key] {
      // The console's shutdown is asked about first. The job is then looked up anew on each call,
      // so a cancel request made during the copy is seen; a job no longer in the table does not
      // count as cancelled.
      if (JobsContext().Done()) return true;
      auto j = jobCopy(key);
      return j && j->Cancel;
    };
    auto out = lake::RunCopyStore(bin, *m, dst, progress, stop);
    if (!out.Err.ok()) return rep.fail(out.Err.message());
    // The finished copy is registered so that it appears among the roots. A failure here does not
    // undo a copy that succeeded.
    if (Repo) (void)Repo->AddStoreRoot(dst);
    return rep.done(fmt::format("{} file(s), {} row(s) — bytes re-encoded, layout preserved",
                                lake::commas(out.Result.Files), lake::commas(out.Result.DstRows)));
  }
  // cluster and extract: the destination must not lie in the source, compared through real paths.
  if (lake::InsideRoot(lake::canonicalRoot(dst), lake::canonicalRoot(src))) return rep.fail(insideText(dst, src));
  // Object stores have no directories to make. For a local path this must follow the test above,
  // or a refused job would leave an empty directory inside the source.
  if (!lake::IsURI(dst)) {
    if (auto st = base::MakeDirs(dst, 0755); !st.ok()) return rep.fail(st.message());
  }
  auto m = sourceManifest(src, name);
  if (!m.ok()) return rep.fail(m.status().message());
  // The jobs read the files the manifest lists, not a new listing of the root, so the row count
  // they are checked against belongs to the same files.
  const std::vector<std::string> files = memberPaths(*m);
  if (op == "cluster") return runCluster(bin, src, dst, by, *m, files, body, rep);
  // Pasted rosters are kept with the repo when there is one, and otherwise in a hidden directory
  // under the library.
  const std::string keysDir = Repo ? Repo->Root() + "/keys" : libraryDir() + "/.vexil/keys";
  // What remains is extract, as routeStores lets just the four operations through and the other
  // three have returned above.
  runExtract(bin, src, dst, by, *m, files, body, libraryDir(), keysDir, rep);
}

}  // namespace vexil::ui
