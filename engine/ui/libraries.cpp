// The console's libraries family: the other libraries this library remembers (kept in the synced
// collection "_vexil_libraries"), the public directory, publishing this library there, looking at
// another library as a guest, and joining one by starting a second node beside this one.
#include "ui/libraries.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <streambuf>
#include <istream>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/net.h"
#include "directory/directory.h"
#include "hostres/nodestate.h"
#include "invite/invite.h"
#include "lake/docs/find.h"
#include "lake/docs/docops.h"
#include "lake/docs/put.h"
#include "sync/requests.h"
#include "ui/patterns.h"
#include "ui/server.h"

// Serves the /api/librar... requests of the console. routeLibraries picks the handler; add, remove
// and list work on the synced collection, while publish and the public list talk to the directory
// at the rendezvous service. A peek dials another library's node through peekLibrary and, when
// asked, streams the returned catalog through GunzipBuf into SummarySax to get counts without
// building the whole document in memory. A join checks the name, settles the invite link and
// ports, and then starts a job whose task, libraryJoinTask, runs the executable in a new directory
// and reports how it ended.
extern char** environ;

namespace vexil::ui {

namespace {

constexpr const char* kLibraries = "_vexil_libraries";
constexpr size_t kBodyLimit = 1'048'576;
// How many bytes from the end of the join process's output are kept for the job's note.
constexpr size_t kJoinTail = 1500;
constexpr size_t kTopFiles = 50;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string trimmed(std::string_view s) {
  // A fixed set of ASCII blanks, so the result does not depend on the locale and bytes of UTF-8
  // text are left alone.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A body text, trimmed; absent when it is not a JSON string.
std::string field(const base::Json& body, const char* key) { return trimmed(base::JsonText(body, key)); }

base::Json obj() { return base::Json::object(); }

// A request body of at most 1 MiB; one that cannot be read counts as an empty object.
base::Json bodyOf(Request& r) {
  auto b = readJSONLimit(r, kBodyLimit);
  return b.ok() && b->is_object() ? std::move(b).value() : obj();
}

// Bad hex gives an empty key instead of an error, so NodeKeys has no failure path of its own; the
// functions that take the keys receive the empty text.
std::string decodeKey(const std::string& hex) {
  auto b = base::HexDecode(hex);
  return b.ok() ? std::move(b).value() : std::string();
}

// This node's signing keys, wiped when they go.
struct NodeKeys {
  std::string seed, pub;
  explicit NodeKeys(const repo::Config& c) : seed(decodeKey(c.PrivateKey)), pub(decodeKey(c.PublicKey)) {}
  // Runs on each way out of a handler, early returns included. Only the seed is secret. A copy
  // made elsewhere is not covered and needs its own wipe, as in peekLibrary.
  ~NodeKeys() { base::Wipe(seed); }
};

base::Json listedJson(const directory::Listed& l) {
  base::Json j = obj();
  j["entry"] = directory::EntryJson(l.entry);
  j["verified"] = l.Verified;
  if (!l.Problem.empty()) j["problem"] = l.Problem;
  return j;
}

// The decimal port of a text, 0 when it is not one.
int portOf(std::string_view s) {
  // At most nine digits, so the sum below cannot overflow an int. "7500" builds up as 7, 75, 750,
  // 7500, while "75x" gives 0.
  if (s.empty() || s.size() > 9) return 0;
  int p = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    p = p * 10 + (c - '0');
  }
  return p;
}

// ---- Ports ---------------------------------------------------------------------------------------

bool bindsFree(int type, int port) {
  // The port is tested by really binding it, and the socket is closed again before returning. A
  // failure to create the socket also counts as not free.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (type == SOCK_STREAM) {
    // Without SO_REUSEADDR, connections of an earlier server that linger in TIME_WAIT would make a
    // usable TCP port look taken.
    int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Binding the wildcard address also shows a conflict with a program that holds the port on just
  // one local address.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // With SO_REUSEADDR a bind can succeed where the listen then fails, so TCP is tried up to the
  // listen.
  if (ok && type == SOCK_STREAM) ok = ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Declared early for serveLibraryJoin; the definition stands further down in the same unnamed
// namespace, next to the value it returns.
const std::filesystem::path& joinStartDir();

// The number must be free for TCP and for UDP alike.
bool portFree(int port) { return bindsFree(SOCK_STREAM, port) && bindsFree(SOCK_DGRAM, port); }

// ---- Catalog summaries ---------------------------------------------------------------------------

// Inflates a gzip stream piece by piece for a reader, failing past a limit.
class GunzipBuf : public std::streambuf {
 public:
  GunzipBuf(std::string_view gz, size_t limit) : limit_(limit) {
    // The input is not copied, so the compressed text must outlive this buffer. The const_cast is
    // there for zlib's pointer type; inflate only reads the input.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z_.avail_in = static_cast<uInt>(gz.size());
    // avail_in is a 32-bit count, so the size of a larger input would have been cut short in the
    // line above.
    if (gz.size() > UINT32_MAX) err_ = "snapshot: too large";
    // 15 is zlib's largest window, and adding 16 makes it accept a gzip header only, not a bare
    // zlib stream.
    if (inflateInit2(&z_, 15 + 16) != Z_OK) err_ = "snapshot: gzip: cannot start";
    init_ = err_.empty();
  }
  ~GunzipBuf() override {
    if (init_) inflateEnd(&z_);
  }
  const std::string& err() const { return err_; }

 protected:
  // Called when the reader has used up buf_: inflates the next piece of up to 64 KiB and hands it
  // over. An error or the end of the stream both look like end of file to the reader, so its
  // caller has to check err() to tell them apart.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (!err_.empty() || ended_) return traits_type::eof();
    z_.next_out = reinterpret_cast<Bytef*>(buf_);
    z_.avail_out = sizeof buf_;
    // inflate may use up input, such as the header, without producing a byte, so it is called
    // until there is something to return or the stream ends or fails.
    while (z_.avail_out == sizeof buf_) {
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != Z_OK) {
        err_ = "snapshot: gzip: " + std::string(z_.msg != nullptr ? z_.msg : "invalid data");
        return traits_type::eof();
      }
      // All input is consumed, nothing came out and the stream has not ended: the data was cut
      // off.
      if (z_.avail_in == 0 && z_.avail_out == sizeof buf_) {
        err_ = "snapshot: gzip: unexpected end of data";
        return traits_type::eof();
      }
    }
    const size_t got = sizeof buf_ - z_.avail_out;
    total_ += got;
    // Checked before the piece is handed over, so the parser does not see text past the limit, and
    // memory stays at one buffer however far the data would expand. With a limit of 100000, the
    // first 65536 bytes pass and a second full piece, at 131072 in total, fails.
    if (total_ > limit_) {
      err_ = fmt::format("snapshot: larger than {} bytes", limit_);
      return traits_type::eof();
    }
    if (got == 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  z_stream z_{};
  bool init_ = false, ended_ = false;
  size_t limit_, total_ = 0;
  std::string err_;
  char buf_[65536];
};

struct Group {
  int64_t members = 0, bytes = 0;
};

struct TopFile {
  std::string name, mime, hash;
  int64_t length = 0;
  size_t seq = 0;
};

// Walks a snapshot document's events and keeps only what the summary needs.
class SummarySax {
 public:
  using json = nlohmann::json;
  // Why the walk was stopped. A callback that returns false ends the parse, and summarizeCatalog
  // reports this text.
  std::string problem;
  int64_t files = 0, bytes = 0, vectorEntries = 0;
  std::map<std::string, int64_t> kinds, bytesByKind;
  std::map<std::string, Group> collections, tables;
  // A set, so a node listed as holder more than once counts once.
  std::set<std::string> holders;
  std::vector<TopFile> top;

  bool null() { return scalar(Val::kNull); }
  bool boolean(bool) { return scalar(Val::kOther); }
  bool number_integer(json::number_integer_t v) {
    num_ = v;
    return scalar(Val::kInt);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    // The parser reports integers without a minus sign here and negative ones through
    // number_integer. A value above INT64_MAX counts as "other", which fails wherever an integer
    // is required instead of wrapping to a negative number.
    if (v > static_cast<uint64_t>(INT64_MAX)) return scalar(Val::kOther);
    num_ = static_cast<int64_t>(v);
    return scalar(Val::kInt);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Val::kOther); }
  bool string(json::string_t& v) {
    // Kept for fieldOf, which moves it into the record if the current key is one the summary
    // reads.
    str_ = std::move(v);
    return scalar(Val::kString);
  }
  bool binary(json::binary_t&) { return scalar(Val::kOther); }
  bool start_object(std::size_t) {
    // container judges the new object by its parent, so it has to run before depth_ goes up.
    if (!container(true)) return false;
    ++depth_;
    // In {"files":[{...}]} the document is depth 1, the list 2 and a record 3. The record is
    // cleared here, so a field missing from one file does not keep the value of the file before
    // it.
    if (depth_ == 3 && (section_ == Section::kFiles || section_ == Section::kHolders)) rec_ = Rec{};
    return true;
  }
  bool end_object() {
    // Depth is still that of the closing object, so this fires for the record itself and not for
    // an object nested in one of its fields, which closes at depth 4.
    if (depth_ == 3 && section_ == Section::kFiles) takeFile();
    if (depth_ == 3 && section_ == Section::kHolders && !rec_.nodeID.empty()) holders.insert(rec_.nodeID);
    return close();
  }
  bool start_array(std::size_t) {
    if (!container(false)) return false;
    ++depth_;
    return true;
  }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (depth_ == 1) {
      // Only a key of the document itself opens a section; a key called "files" deeper down
      // changes nothing.
      section_ = k == "vector" ? Section::kVector
                 : k == "files" ? Section::kFiles
                 : k == "holders" ? Section::kHolders
                                  : Section::kOther;
    } else if (depth_ == 2 && section_ == Section::kVector) {
      // Counting keys is enough for the number of nodes in the vector; the counts behind them are
      // only checked for type in scalar.
      ++vectorEntries;
    }
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (problem.empty()) problem = std::string("snapshot: ") + e.what();
    return false;
  }

 private:
  enum class Val { kNull, kInt, kString, kOther };
  enum class Section { kNone, kVector, kFiles, kHolders, kOther };
  struct Rec {
    std::string name, mime, hash, nodeID;
    int64_t length = 0, deleted = 0;
  };

  bool fail(std::string why) {
    // Returns false so that a check can report its reason and stop the parser in one return
    // statement.
    problem = "snapshot: " + std::move(why);
    return false;
  }
  // The shapes the summary reads: the document an object (or null), "vector" an object, "files"
  // and "holders" lists of objects.
  bool container(bool object) {
    if (depth_ == 0 && !object) return fail("the document is not an object");
    if (depth_ == 1 && section_ == Section::kVector && !object) return fail("vector is not an object");
    if (depth_ == 1 && (section_ == Section::kFiles || section_ == Section::kHolders) && object) {
      return fail(key_ + " is not a list");
    }
    if (depth_ == 2 && (section_ == Section::kFiles || section_ == Section::kHolders) && !object) {
      return fail("a record of " + key_ + " is not an object");
    }
    // A list or object as the value of a record's field: an error for the fields the summary
    // reads, ignored for the others.
    if (depth_ == 3 && (section_ == Section::kFiles || section_ == Section::kHolders)) return fieldOf(Val::kOther);
    return true;
  }
  bool close() {
    --depth_;
    // Back at the document's level the section has ended, and the next key chooses a new one.
    if (depth_ == 1) section_ = Section::kNone;
    return true;
  }
  bool scalar(Val v) {
    // A document that is just null is accepted and gives a summary with zero counts.
    if (depth_ == 0) return v == Val::kNull || fail("the document is not an object");
    if (depth_ == 1) {
      // A null section is treated like a missing one.
      if (v == Val::kNull) return true;
      if (section_ == Section::kVector) return fail("vector is not an object");
      if (section_ == Section::kFiles || section_ == Section::kHolders) return fail(curSection() + " is not a list");
      return true;
    }
    if (depth_ == 2 && section_ == Section::kVector && v != Val::kInt) return fail("vector: a count is not an integer");
    // A null in place of a record is skipped: no object starts, so takeFile does not run for it.
    if (depth_ == 2 && (section_ == Section::kFiles || section_ == Section::kHolders) && v != Val::kNull) {
      return fail("a record of " + curSection() + " is not an object");
    }
    if (depth_ == 3) return fieldOf(v);
    return true;
  }
  std::string curSection() const {
    return section_ == Section::kFiles ? "files" : section_ == Section::kHolders ? "holders" : "vector";
  }
  // A field of a file or holder record; the fields read must have their types.
  bool fieldOf(Val v) {
    // Null is allowed for each field read and becomes "" or 0, the same as a missing field.
    const bool text = v == Val::kString || v == Val::kNull;
    const bool num = v == Val::kInt || v == Val::kNull;
    if (section_ == Section::kFiles) {
      if (key_ == "Name" || key_ == "Mime" || key_ == "Hash") {
        if (!text) return fail("files: " + key_ + " is not a text");
        std::string s = v == Val::kString ? std::move(str_) : std::string();
        (key_ == "Name" ? rec_.name : key_ == "Mime" ? rec_.mime : rec_.hash) = std::move(s);
      } else if (key_ == "Length" || key_ == "Deleted") {
        if (!num) return fail("files: " + key_ + " is not an integer");
        (key_ == "Length" ? rec_.length : rec_.deleted) = v == Val::kInt ? num_ : 0;
      }
    } else if (section_ == Section::kHolders && key_ == "NodeID") {
      if (!text) return fail("holders: NodeID is not a text");
      rec_.nodeID = v == Val::kString ? std::move(str_) : std::string();
    }
    return true;
  }

  // Sorts one finished file record into a kind and adds it to the totals. The first matching test
  // wins, so the order matters: a name such as "_x.table" counts as "engine" and does not appear
  // among the tables.
  void takeFile() {
    // A nonzero Deleted marks a removed file, which goes into no count, byte total or list.
    if (rec_.deleted != 0) return;
    ++files;
    bytes += rec_.length;
    std::string kind, captured;
    if (RE2::FullMatch(rec_.name, patterns::releaseManifestRe()) ||
        RE2::PartialMatch(rec_.name, patterns::releaseArtifactRe())) {
      kind = "release";
    } else if (rec_.name.starts_with("_")) {
      kind = "engine";
    } else if (rec_.name.ends_with(".table")) {
      kind = "table";
      tables.try_emplace(rec_.name);
    } else if (rec_.name.ends_with(".collection")) {
      kind = "collection";
      // Gives a collection with no member files its place in the list. try_emplace leaves an
      // existing group alone, so counts from members that came earlier in the document are kept.
      collections.try_emplace(rec_.name);
    } else if (RE2::FullMatch(rec_.name, patterns::collectionDeltaRe(), &captured)) {
      kind = "member";
      // Creates the group if its ".collection" file has not been seen yet, so the order of the
      // files does not matter.
      Group& g = collections[captured];
      ++g.members;
      g.bytes += rec_.length;
    } else if (rec_.name.ends_with(".parquet")) {
      kind = "member";
    } else {
      kind = "file";
      top.push_back(TopFile{rec_.name, rec_.mime, rec_.hash, rec_.length, seq_++});
      // Keeps memory bounded for large libraries: at 200 entries the list is cut to the 50
      // longest, so a sort comes once per 150 further files. A file dropped here already has 50 at
      // least as long ahead of it and could not be in the final list.
      if (top.size() >= 4 * kTopFiles) trimTop();
    }
    ++kinds[kind];
    bytesByKind[kind] += rec_.length;
  }

 public:
  void trimTop() {
    // The stable sort leaves files of equal length in document order.
    std::stable_sort(top.begin(), top.end(), [](const TopFile& a, const TopFile& b) { return a.length > b.length; });
    if (top.size() > kTopFiles) top.resize(kTopFiles);
  }

 private:
  int depth_ = 0;
  Section section_ = Section::kNone;
  std::string key_, str_;
  int64_t num_ = 0;
  Rec rec_;
  size_t seq_ = 0;
};

}  // namespace

// ---- Free pieces ---------------------------------------------------------------------------------

base::Result<LibraryTarget> libraryTarget(const base::Json& body) {
  LibraryTarget t;
  const std::string link = field(body, "link");
  // A link wins: when one is given, the separate library, address and node_id fields are not read.
  // Only a link can supply a secret.
  if (!link.empty()) {
    auto inv = invite::Parse(link);
    if (!inv.ok()) return base::Error("that is not an invite link: " + inv.status().message());
    t.library = inv->Library;
    t.host = inv->Host;
    t.port = inv->Port;
    t.nodeID = inv->NodeID;
    t.secret = inv->Secret;
    return t;
  }
  t.library = field(body, "library");
  const std::string address = field(body, "address");
  // The last colon separates the port, since an IPv6 host has colons of its own. "[::1]:7500"
  // splits into "[::1]" and "7500", and the brackets are removed below.
  const size_t colon = address.rfind(':');
  if (t.library.empty() || colon == std::string::npos) {
    return base::Error("a library name and an address (host:port) are needed");
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  t.host = host;
  t.port = portOf(address.substr(colon + 1));
  t.nodeID = field(body, "node_id");
  return t;
}

base::Result<base::Json> summarizeCatalog(std::string_view gz, size_t limit) {
  GunzipBuf buf(gz, limit);
  // Covers input the inflater refused at the start, before the parser is set up.
  if (!buf.err().empty()) return base::Error(buf.err());
  std::istream in(&buf);
  SummarySax sax;
  bool ok = false;
  // Exceptions thrown during the parse become an ordinary error result here.
  try {
    ok = nlohmann::json::sax_parse(in, &sax);
  } catch (const std::exception& e) {
    return base::Error(std::string("snapshot: ") + e.what());
  }
  // A failure to inflate shows to the parser as an early end: the inflater's reason comes first.
  if (!buf.err().empty()) return base::Error(buf.err());
  if (!ok) return base::Error(sax.problem.empty() ? std::string("snapshot: invalid document") : sax.problem);
  // The running trims happen only at 200 entries, so the list may still be longer than 50 or
  // unsorted at this point.
  sax.trimTop();

  base::Json out = obj();
  out["files"] = sax.files;
  out["bytes"] = sax.bytes;
  base::Json kinds = obj(), byKind = obj();
  for (const auto& [k, n] : sax.kinds) kinds[k] = n;
  for (const auto& [k, n] : sax.bytesByKind) byKind[k] = n;
  out["kinds"] = kinds;
  out["bytes_by_kind"] = byKind;
  auto groups = [](const std::map<std::string, Group>& m) {
    base::Json list = base::Json::array();
    for (const auto& [name, g] : m) list.push_back({{"name", name}, {"members", g.members}, {"bytes", g.bytes}});
    return list;
  };
  out["collections"] = groups(sax.collections);
  out["tables"] = groups(sax.tables);
  base::Json top = base::Json::array();
  for (const TopFile& f : sax.top) {
    top.push_back({{"name", f.name}, {"length", f.length}, {"mime", f.mime}, {"hash", f.hash}});
  }
  out["top_files"] = top;
  out["holders"] = static_cast<int64_t>(sax.holders.size());
  out["nodes_in_vector"] = sax.vectorEntries;
  return out;
}

base::Result<std::pair<int, int>> freePorts() {
  int wire = 0, ui = 0;
  for (int p = 47910; p <= 47980 && wire == 0; p += 10) {
    // The wire port is tried in steps of ten (47910, 47920, up to 47980), and the number after it
    // must be free too. The page's port is searched one by one from 7500 to 7599.
    if (portFree(p) && portFree(p + 1)) wire = p;
  }
  for (int p = 7500; p <= 7599 && ui == 0; ++p) {
    if (portFree(p)) ui = p;
  }
  if (wire == 0 || ui == 0) return base::Error("no free ports in the 479x0 / 75xx ranges");
  return std::make_pair(wire, ui);
}

// ---- Routes ----------------------------------------------------------------------------------------

bool Server::routeLibraries(Request& r, Response& w, bool get, bool post) {
  const std::string& p = r.Path;
  // The shared start of "/api/library" and "/api/libraries". True means a handler has written the
  // answer; false, also for a known path with the wrong method, means nothing was written to the
  // response.
  if (!p.starts_with("/api/librar")) return false;
  if (get && p == "/api/libraries") return sendJSON(w, 200, libraryList()), true;
  if (post && p == "/api/libraries") return serveLibraryAdd(r, w), true;
  if (post && p == "/api/libraries/remove") return serveLibraryRemove(r, w), true;
  if (get && p == "/api/libraries/public") return serveLibrariesPublic(w), true;
  if (post && p == "/api/library/publish") return serveLibraryPublish(r, w), true;
  if (post && p == "/api/library/peek") return serveLibraryPeek(r, w), true;
  if (post && p == "/api/library/join") return serveLibraryJoin(r, w), true;
  return false;
}

base::Json Server::libraryList() {
  base::Json list = base::Json::array();
  if (Repo == nullptr) return list;
  lake::FindOpts opts;
  opts.Limit = 500;
  auto found = lake::docFindCore(*Repo, kLibraries, obj(), opts, false);
  // A failed search shows as an empty list, not as an error, and documents that do not parse as
  // objects are left out.
  if (!found.ok()) return list;
  std::vector<std::pair<std::string, base::Json>> docs;
  for (const std::string& text : found->docs) {
    auto d = base::ParseJson(text);
    if (!d.ok() || !d->is_object()) continue;
    auto id = d->find("_id");
    // A document without a text _id gets an empty key and so sorts to the front.
    std::string key = id != d->end() && id->is_string() ? id->get<std::string>() : std::string();
    docs.emplace_back(std::move(key), std::move(*d));
  }
  std::stable_sort(docs.begin(), docs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [k, d] : docs) list.push_back(std::move(d));
  return list;
}

void Server::serveLibraryAdd(Request& r, Response& w) {
  const base::Json body = bodyOf(r);
  const std::string link = field(body, "link");
  std::string library = field(body, "library"), address = field(body, "address"), nodeID;
  const std::string note = field(body, "note");
  if (!link.empty()) {
    auto inv = invite::Parse(link);
    if (!inv.ok()) return sendError(w, 400, "that is not an invite link: " + inv.status().message());
    // The link's own library, address and node replace what the body gave in those fields; the
    // note is still taken from the body.
    library = inv->Library;
    address = base::JoinHostPort(inv->Host, inv->Port);
    nodeID = inv->NodeID;
  }
  if (library.empty() || address.empty()) {
    return sendError(w, 400, "a library name and an address (host:port), or an invite link");
  }
  if (!base::SplitHostPortText(address).ok()) return sendError(w, 400, "address must be host:port");
  base::Json doc = obj();
  // The id is built from name and address, as in "books@host:47910", so adding the same library at
  // the same address again yields the same id, and one library at two addresses yields two.
  doc["_id"] = library + "@" + address;
  doc["library"] = library;
  doc["address"] = address;
  doc["link"] = link;
  doc["note"] = note;
  doc["node_id"] = nodeID;
  doc["added_by"] = Repo->Config().NodeName;
  doc["added_at"] = nowMs();
  auto put = lake::DocPutTS(*Repo, kLibraries, {doc});
  if (!put.ok()) return sendError(w, 500, put.status().message());
  base::Json o = obj();
  o["ok"] = true;
  o["id"] = doc["_id"];
  sendJSON(w, 200, o);
}

void Server::serveLibraryRemove(Request& r, Response& w) {
  const base::Json body = bodyOf(r);
  base::Json filter = obj();
  filter["_id"] = field(body, "id");
  auto n = lake::DocDelete(*Repo, kLibraries, filter);
  if (!n.ok()) return sendError(w, 500, n.status().message());
  base::Json o = obj();
  o["ok"] = true;
  o["removed"] = *n;
  sendJSON(w, 200, o);
}

void Server::serveLibrariesPublic(Response& w) {
  // Having no rendezvous service is a normal state for reading, so the answer is 200 with an empty
  // list and a note. serveLibraryPublish answers 400 in the same situation.
  if (Rendezvous.empty()) {
    base::Json o = obj();
    o["entries"] = base::Json::array();
    o["note"] = "this node runs with no rendezvous service, so there is no public directory to read";
    return sendJSON(w, 200, o);
  }
  // The call gets the jobs context, the one libraryJoinTask also watches to learn that the console
  // is stopping.
  auto list = directory::List(Rendezvous, jobsCtx_);
  if (!list.ok()) return sendError(w, 502, "the directory could not be read: " + list.status().message());
  base::Json entries = base::Json::array();
  for (const auto& l : *list) entries.push_back(listedJson(l));
  base::Json o = obj();
  o["entries"] = entries;
  o["directory"] = Rendezvous;
  // Lets the reader of the list recognise this node's own entry.
  o["self"] = Repo->Config().NodeID;
  sendJSON(w, 200, o);
}

void Server::serveLibraryPublish(Request& r, Response& w) {
  if (Rendezvous.empty()) {
    return sendError(w, 400, "this node runs with no rendezvous service, so there is nowhere to publish");
  }
  const base::Json body = bodyOf(r);
  const repo::Config& cfg = Repo->Config();
  NodeKeys keys(cfg);
  // Unpublishing is handled before the address is looked at, so it works for a node that has none.
  if (base::JsonFlag(body, "unpublish")) {
    base::Status st = directory::Unpublish(Rendezvous, keys.seed, keys.pub, jobsCtx_);
    if (!st.ok()) return sendError(w, 502, st.message());
    base::Json o = obj();
    o["ok"] = true;
    o["published"] = false;
    return sendJSON(w, 200, o);
  }
  std::string address = field(body, "address");
  if (address.empty()) {
    // Without an address in the request, the public address recorded in the node's state is used,
    // if there is one.
    auto [state, present] = hostres::ReadNodeState(libraryDir());
    if (present && !state.Public.empty()) address = state.Public;
  }
  if (address.empty()) {
    return sendError(w, 400,
                     "no address to publish: give host:port a guest can reach, or run the node with --nat so it has "
                     "one");
  }
  directory::Entry e;
  e.NodeID = cfg.NodeID;
  e.Library = cfg.Library;
  e.Description = field(body, "description");
  e.Address = address;
  auto peers = Repo->KnownPeers(0);
  // The one added is this node itself: three known peers give 4. If the peers cannot be read, the
  // entry says 1.
  e.Nodes = (peers.ok() ? static_cast<int64_t>(peers->size()) : 0) + 1;
  e.PublishedAt = nowMs();
  base::Status st = directory::Publish(Rendezvous, e, keys.seed, keys.pub, jobsCtx_);
  if (!st.ok()) return sendError(w, 502, st.message());
  base::Json o = obj();
  o["ok"] = true;
  o["published"] = true;
  o["entry"] = directory::EntryJson(e);
  sendJSON(w, 200, o);
}

base::Result<sync::PeekResult> Server::peekLibrary(std::string host, int port, const std::string& lib,
                                                   const std::string& expect, const std::string& secret,
                                                   bool withCatalog) {
  const repo::Config& cfg = Repo->Config();
  // A known node id can change where to dial. If it is this node in its own library, the call goes
  // to the local wire port and does not depend on the given address leading back here. If it is a
  // known peer with a host and port, those replace the ones given. Otherwise the caller's address
  // stands.
  if (!expect.empty()) {
    if (expect == cfg.NodeID && lib == cfg.Library) {
      host = "127.0.0.1";
      port = WirePort;
    } else if (auto peers = Repo->KnownPeers(0); peers.ok()) {
      for (const auto& p : *peers) {
        if (p.NodeID == expect && !p.Host.empty() && p.Port > 0) {
          host = p.Host;
          port = p.Port;
          break;
        }
      }
    }
  }
  sync::Identity id;
  id.NodeID = cfg.NodeID;
  id.NodeName = cfg.NodeName;
  // A guest holding an invitation shows it, so the library's node lets it look.
  id.Invite = secret;
  NodeKeys keys(cfg);
  // sec holds its own copy of the seed, which the destructor of NodeKeys does not reach; hence the
  // separate wipe once Peek has returned.
  sync::SecCfg sec{keys.seed, keys.pub, expect, {}};
  // A peek with the catalog carries the whole snapshot and so gets 90 seconds instead of 20.
  auto res = sync::Peek(host, port, lib, id, withCatalog ? std::chrono::seconds(90) : std::chrono::seconds(20), &sec,
                        withCatalog);
  base::Wipe(sec.PrivSeed);
  return res;
}

void Server::serveLibraryPeek(Request& r, Response& w) {
  const base::Json body = bodyOf(r);
  auto t = libraryTarget(body);
  if (!t.ok()) return sendError(w, 400, t.status().message());
  const bool withCatalog = base::JsonFlag(body, "catalog");
  auto res = peekLibrary(t->host, t->port, t->library, t->nodeID, t->secret, withCatalog);
  if (!res.ok()) return sendError(w, 502, res.status().message());
  base::Json out = sync::PeekJSON(*res);
  if (withCatalog && !res->Snapshot.empty()) {
    // A catalog that cannot be summarized does not spoil the peek: the rest is still sent with
    // status 200, and the reason goes into "catalog_error".
    auto sum = summarizeCatalog(res->Snapshot);
    if (sum.ok()) {
      out["catalog"] = std::move(*sum);
    } else {
      out["catalog_error"] = sum.status().message();
    }
  }
  sendJSON(w, 200, out);
}

void Server::serveLibraryJoin(Request& r, Response& w) {
  const base::Json body = bodyOf(r);
  auto t = libraryTarget(body);
  if (!t.ok()) return sendError(w, 400, t.status().message());
  const repo::Config& cfg = Repo->Config();
  const std::string name = t->library;
  // The name becomes a directory beside this library's: it is checked before anyone is dialled.
  static const re2::RE2 libraryNameRe("^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$");
  // The first character must be a letter or digit, and a slash is not allowed anywhere, so "..",
  // ".books" and "a/b" are refused and the new directory stays directly beside this one. "books-2"
  // passes.
  if (!RE2::FullMatch(name, libraryNameRe)) return sendError(w, 400, "the library name is not usable as a directory name");
  if (name == cfg.Library) return sendError(w, 400, "this node is already in " + name);
  // A join of this library that runs already is the answer (its directory exists by now).
  const std::string key = "join:" + name;
  if (auto running = jobCopy(key); running && running->Status == "running") {
    return sendJSONOrdered(w, 200, JobJson(*running));
  }
  const std::filesystem::path dir = std::filesystem::path(libraryDir()).parent_path() / name;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a symbolic link whose target is gone also counts
  // as existing.
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
    return sendError(w, 400,
                     "a directory named " + name + " already exists beside this node's; join it from there, or remove it");
  }
  std::string link = field(body, "link");
  // The join command takes a link. Without one, a link is built from the address and the node id,
  // and if the id is missing too, a short peek asks the node for it. That also shows the address
  // can be reached before a job is started.
  if (link.empty()) {
    std::string nodeID = t->nodeID;
    if (nodeID.empty()) {
      auto res = peekLibrary(t->host, t->port, name, "", "", false);
      if (!res.ok()) return sendError(w, 502, "cannot reach the library to join it: " + res.status().message());
      nodeID = res->PeerNode;
      if (nodeID.empty()) return sendError(w, 502, "cannot reach the library to join it: the node did not name itself");
    }
    link = invite::Format(t->host, t->port, name, nodeID);
  }
  auto ports = freePorts();
  if (!ports.ok()) return sendError(w, 500, ports.status().message());
  const auto [wire, ui] = *ports;
  std::string exe = JoinBin;
  if (exe.empty()) {
    // With no executable configured, the new node runs the same program as this one; on Linux this
    // link names it.
    exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) exe.clear();
  } else if (std::filesystem::path(exe).is_relative()) {
    // The task starts the child in the new library's directory, so a relative path has to be made
    // absolute first.
    exe = (joinStartDir() / exe).string();
  }
  if (exe.empty()) return sendError(w, 500, "cannot find executable path");
  const std::string bind = UIBind.empty() ? "127.0.0.1" : UIBind;
  const std::string code = "http://" + base::JoinHostPort(bind, ui) + "/";
  // The arguments go to the process as a list, with no shell in between, so names and links need
  // no quoting.
  std::vector<std::string> argv = {exe,
                                   "join",
                                   link,
                                   "--port",
                                   std::to_string(wire),
                                   "--ui-port",
                                   std::to_string(ui),
                                   "--bind",
                                   bind,
                                   "--node-name",
                                   cfg.NodeName + "-" + name,
                                   "--detach"};
  if (!Rendezvous.empty()) {
    argv.push_back("--rendezvous");
    argv.push_back(Rendezvous);
  }
  bool started = false;
  // The second function fills in the job and uses this request's locals by reference. The third
  // runs as the job's task and may outlive the request, so it takes copies.
  Job j = startJob(
      key,
      [&](Job& n) {
        started = true;
        n.Note = "starting a node for " + name + " in " + dir.string();
      },
      [this, key, dir = dir.string(), argv = std::move(argv), code] { libraryJoinTask(key, dir, argv, code); });
  // If startJob did not call the setup function, for instance because another request started the
  // same join since the check above, the existing job is the answer.
  if (!started || j.Status != "running") return sendJSONOrdered(w, 200, JobJson(j));
  base::Json o = obj();
  o["job"] = key;
  o["dir"] = dir.string();
  o["port"] = wire;
  o["ui"] = code;
  o["note"] =
      "the new node's page appears when the join finishes; a join without an invite link is a guest that the "
      "library's nodes serve no bytes to";
  sendJSON(w, 200, o);
}

namespace {

// The working directory when the process started: a relative executable setting is read against it.
const std::filesystem::path kStartDir = [] {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path("/") : p;
}();

const std::filesystem::path& joinStartDir() { return kStartDir; }

// How a finished child ended, as a failure text; empty for a zero exit.
std::string exitText(int status) {
  // WEXITSTATUS has a meaning only after WIFEXITED, and WTERMSIG only after WIFSIGNALED, so the
  // tests come first. Exit code 0 gives "", which libraryJoinTask takes as success.
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 ? "" : fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return "ended abnormally";
}

}  // namespace

void Server::libraryJoinTask(const std::string& key, const std::string& dir, const std::vector<std::string>& argv,
                             const std::string& code) {
  // Marks the job as failed. keepNote replaces the note with the one given; without it, the note
  // from the start, naming the directory, stays.
  auto fail = [&](const std::string& error, const std::string& note, bool keepNote) {
    updateJob(key, [&](Job& j) {
      j.Status = "error";
      j.Error = error;
      if (keepNote) j.Note = note;
    });
  };
  // The directory has to exist before the spawn, because the child changes into it first.
  if (auto st = base::MakeDirs(dir, 0755); !st.ok()) return fail(st.message(), "", false);

  int fds[2];
  // With O_CLOEXEC the pipe's own descriptors close in the new program, which keeps only the
  // copies made on 1 and 2 below; dup2 clears the flag on those.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("join failed: " + std::string(std::strerror(errno)), "", true);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // posix_spawn wants mutable char pointers, so the arguments are copied. args must not change
  // once cargs points into it, and the list has to end with a null pointer.
  std::vector<std::string> args = argv;
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // posix_spawn returns the error number itself, so rc goes to strerror and not errno.
  if (rc != 0) {
    ::close(fds[0]);
    return fail("join failed: " + std::string(std::strerror(rc)), "", true);
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  // The child's output, of which only the tail is kept. Its end is the child's exit, not the end
  // of the pipe: the node it leaves running may hold a copy of the pipe.
  std::string tail;
  auto drain = [&] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      // Zero is the end of the pipe; a negative value is mostly the non-blocking descriptor having
      // nothing to read at the moment. Both end this round.
      if (n <= 0) return;
      tail.append(buf, static_cast<size_t>(n));
      // Drops bytes from the front: with 1400 kept and 400 read, the first 300 of the 1800 go.
      if (tail.size() > kJoinTail) tail.erase(0, tail.size() - kJoinTail);
    }
  };
  int status = 0;
  bool exited = false, stopped = false;
  // Each round waits up to 100 ms for output, empties the pipe so the child does not block on a
  // full one, and then checks for the child's exit and for the console stopping.
  while (!exited) {
    pollfd pfd{fds[0], POLLIN, 0};
    (void)::poll(&pfd, 1, 100);
    drain();
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
    } else if (jobsCtx_.Done()) {
      // The console is stopping: the join process goes with it (a node it already started runs on).
      stopped = true;
      ::kill(pid, SIGTERM);
      // 40 waits of 50 ms give the process about two seconds to end after SIGTERM. After that it
      // is killed, and the blocking waitpid collects it so that no zombie remains.
      for (int i = 0; i < 40 && !exited; ++i) {
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        exited = true;
      }
    }
  }
  // Collects what the child wrote between the last read and its exit, which is often the message
  // that matters.
  drain();
  ::close(fds[0]);
  // Stopping the console takes precedence over the exit status, which would otherwise report the
  // signal sent above.
  const std::string why = stopped ? std::string("the console stopped") : exitText(status);
  const std::string note = trimmed(tail);
  if (!why.empty()) return fail("join failed: " + why, note, true);
  updateJob(key, [&](Job& j) {
    j.Status = "done";
    j.Note = note;
    // The new node's page address is stored only on success.
    j.Code = code;
  });
}

}  // namespace vexil::ui
