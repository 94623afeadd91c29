/*
 * Runs the client side of the requests one node makes of another, and converts the data they carry
 * to and from JSON and bencode. Peek, PushWith, SmallRequest and queryPeer follow one path:
 * OpenClient, directly or through OpenOneShot, brings up a ClientDialogue, a ConnCloser ties the
 * connection to the scope, the opening messages go out, and a loop over ReadExt dispatches on the
 * text under "t". A final message, a refusal or a failed read ends the loop; kinds it does not
 * know are passed over. Peek waits for the peer's hello before it asks for anything, and PushWith
 * waits for the peer's vector before it sends operations and the pull.
 */
#include "sync/requests.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/json.h"
#include "sync/client.h"
#include "sync/frames.h"
#include "sync/server.h"
#include "wire/wire.h"

namespace vexil::sync {

// ---- Shared types ------------------------------------------------------------------------------

std::string ViewsJSON(const std::vector<ViewSpec>& views) {
  // Starting from an explicit array makes an empty list encode as "[]", which ParseViews accepts
  // as no views.
  base::Json arr = base::Json::array();
  for (const ViewSpec& v : views) {
    base::Json o = base::Json::object();
    o["view"] = v.View;
    // "hashes" is written even when empty, unlike "paths" and "from". The order of these
    // assignments is the order of the keys in the text, which the tests compare literally.
    o["hashes"] = v.Hashes;
    if (!v.Paths.empty()) o["paths"] = v.Paths;
    if (!v.From.empty()) {
      base::Json from = base::Json::object();
      for (const auto& [k, val] : v.From) from[k] = val;
      o["from"] = std::move(from);
    }
    arr.push_back(std::move(o));
  }
  auto text = base::EncodeJson(arr);
  // Text that cannot be encoded falls back to "[]", so the caller gets a well-formed array in
  // either case.
  return text.ok() ? *text : "[]";
}

// Builds the list view by view and gives up at the first wrong type, so a caller gets the whole
// list or the error, not a part of it. Keys it does not look up are ignored, and Key stays empty
// even if the text has such an entry.
base::Result<std::vector<ViewSpec>> ParseViews(const std::string& text) {
  if (text.empty()) return base::Error("bad views");
  auto j = base::ParseJson(text);
  if (!j.ok() || !j->is_array()) return base::Error("bad views");
  std::vector<ViewSpec> out;
  // Appends a JSON array of strings to into and returns false on a wrong type. Null counts as an
  // absent list, so {"hashes":null} gives no hashes, while {"hashes":"h"} is an error.
  auto strings = [](const base::Json& v, std::vector<std::string>& into) {
    if (v.is_null()) return true;
    if (!v.is_array()) return false;
    for (const auto& e : v) {
      if (!e.is_string()) return false;
      into.push_back(e.get<std::string>());
    }
    return true;
  };
  for (const auto& e : *j) {
    if (!e.is_object()) return base::Error("bad views");
    ViewSpec v;
    if (auto it = e.find("view"); it != e.end()) {
      // Unlike the lists and "from", a null "view" is refused here; leaving the key out is
      // accepted and leaves View empty.
      if (!it->is_string()) return base::Error("bad views");
      v.View = it->get<std::string>();
    }
    if (auto it = e.find("hashes"); it != e.end() && !strings(*it, v.Hashes)) return base::Error("bad views");
    if (auto it = e.find("paths"); it != e.end() && !strings(*it, v.Paths)) return base::Error("bad views");
    if (auto it = e.find("from"); it != e.end() && !it->is_null()) {
      if (!it->is_object()) return base::Error("bad views");
      for (const auto& [k, val] : it->items()) {
        if (!val.is_string()) return base::Error("bad views");
        v.From[k] = val.get<std::string>();
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

int BoundMembers(const std::vector<ViewSpec>& views) {
  int n = 0;
  // Repeated entries count each time, as nothing is deduplicated. A view with 3 hashes and 1 path
  // adds 4, the number queryPeer compares with the peer's "members".
  for (const ViewSpec& v : views) n += static_cast<int>(v.Hashes.size() + v.Paths.size());
  return n;
}

base::Status MakeQueryError(std::string msg, bool retryable) {
  auto d = std::make_shared<QueryError>();
  // Msg takes its copy before msg is moved into the status below; the other way round the detail
  // could end up with an empty text.
  d->Msg = msg;
  d->Retryable = retryable;
  return base::Status::WithDetail(std::move(msg), std::move(d));
}

// Fills in whatever can be read and sets err only when no address was found, so a caller can still
// see the node and token of a failed introduction. Fields of the wrong type are treated as absent.
ParsedIntroduction ParseIntroduction(const bencode::Dict& d) {
  ParsedIntroduction p;
  if (const std::string* s = bencode::GetString(d, "node")) p.intro.NodeID = *s;
  if (const bencode::List* l = bencode::GetList(d, "addrs")) {
    for (const bencode::Value& v : *l) {
      if (const std::string* s = v.string_if()) p.intro.Addrs.push_back(*s);
    }
  }
  // The single "addr" is a fallback: it is read only when "addrs" is absent, is no list, or holds
  // no string. An "addrs" of [3] with "addr" "c:3" therefore yields just "c:3".
  if (p.intro.Addrs.empty()) {
    if (const std::string* s = bencode::GetString(d, "addr")) p.intro.Addrs.push_back(*s);
  }
  // Keeps the low 32 bits of the bencode integer, going through uint64_t so that the narrowing is
  // done on an unsigned value. 0x100000005 becomes 5.
  if (auto t = bencode::GetInt(d, "token")) p.intro.Token = static_cast<PunchToken>(static_cast<uint64_t>(*t));
  if (p.intro.Addrs.empty()) p.err = base::Error("connect message names no address to punch to");
  return p;
}

namespace {

std::string PeerAddr(const std::string& host, int port) { return base::JoinHostPort(host, port); }

// Turns an "error" message into the one refusal text that Peek, PushWith, SmallRequest and
// queryPeer share.
base::Status Refused(const bencode::Dict& d) { return base::Errorf("peer refused: {}", DictText(d, "error")); }

// ---- Peek --------------------------------------------------------------------------------------

PeekNode ReadPeekNode(const bencode::Dict& d) {
  PeekNode n;
  n.NodeID = DictText(d, "node_id");
  n.Name = DictText(d, "name");
  n.Version = DictText(d, "version");
  n.LastSeen = DictInt(d, "last_seen");
  n.Self = DictInt(d, "self") == 1;
  // "cores" decides whether the node reported resources at all. Without it HasRes stays false and
  // the resource fields keep their defaults, even if the entry carries "mem_free" or the like.
  if (auto cores = bencode::GetInt(d, "cores")) {
    n.HasRes = true;
    n.Cores = static_cast<int>(*cores);
    if (const bencode::Value* sp = bencode::Find(d, "spare")) {
      // An integer "spare" counts tenths, so 35 reads as 3.5. A float is taken as it is, and any
      // other type leaves 0.
      if (const int64_t* i = sp->int_if()) n.Spare = static_cast<double>(*i) / 10;
      if (const double* f = sp->float_if()) n.Spare = *f;
    }
    n.MemFree = DictInt(d, "mem_free");
    n.DiskFree = DictInt(d, "disk_free");
    n.Slots = static_cast<int>(DictInt(d, "slots"));
    n.Machine = DictText(d, "machine");
  }
  return n;
}

// Applies read to the dictionaries in the list under key, in their order. Entries of another type
// are skipped, so the result can be shorter than the list: two dictionaries and a string give two
// entries. A missing list gives an empty vector.
template <typename T, typename F>
std::vector<T> ReadEntries(const bencode::Dict& d, std::string_view key, F read) {
  std::vector<T> out;
  if (const bencode::List* l = bencode::GetList(d, key)) {
    for (const bencode::Value& v : *l) {
      if (const bencode::Dict* e = v.dict_if()) out.push_back(read(*e));
    }
  }
  return out;
}

// Splits a "shape" message into the typed lists of PeekResult and the remaining keys, which go to
// Shape untouched. A key that gets a typed reader below has to be named in the skip list too, or
// it would appear in both places.
void TakeShape(const bencode::Dict& d, PeekResult& r) {
  r.Shape.clear();
  for (const auto& [k, v] : d) {
    if (k == "t" || k == "nodes" || k == "stores" || k == "library" || k == "notebooks" || k == "pipelines") {
      continue;
    }
    r.Shape[k] = v;
  }
  // An empty or missing name keeps the library name the caller asked for, which Peek stored
  // beforehand.
  if (std::string lib = DictText(d, "library"); !lib.empty()) r.Library = lib;
  r.Nodes = ReadEntries<PeekNode>(d, "nodes", ReadPeekNode);
  r.Pipelines = ReadEntries<PeekPipeline>(d, "pipelines", [](const bencode::Dict& e) {
    return PeekPipeline{DictText(e, "name"), DictText(e, "state"), DictText(e, "mode"), DictText(e, "priority")};
  });
  r.Notebooks = ReadEntries<PeekNotebook>(d, "notebooks", [](const bencode::Dict& e) {
    return PeekNotebook{DictText(e, "name"), static_cast<int>(DictInt(e, "cells")), DictInt(e, "ts")};
  });
  r.Stores = ReadEntries<PeekStore>(d, "stores", [](const bencode::Dict& e) {
    return PeekStore{DictText(e, "root"), DictText(e, "by")};
  });
}

// Converts by the type the value holds, descending into lists and dictionaries. Bencode strings
// are raw bytes while JSON text has to be valid UTF-8, so strings and dictionary keys both pass
// through ValidUtf8.
base::Json FromBencode(const bencode::Value& v) {
  if (const int64_t* i = v.int_if()) return *i;
  if (const std::string* s = v.string_if()) return base::ValidUtf8(*s);
  if (const double* f = v.float_if()) return *f;
  if (const bencode::List* l = v.list_if()) {
    base::Json a = base::Json::array();
    for (const auto& e : *l) a.push_back(FromBencode(e));
    return a;
  }
  if (const bencode::Dict* d = v.dict_if()) {
    base::Json o = base::Json::object();
    for (const auto& [k, e] : *d) o[base::ValidUtf8(k)] = FromBencode(e);
    return o;
  }
  // A value that holds none of the five types becomes JSON null.
  return nullptr;
}

}  // namespace

// Assembles the object from the typed lists and runs the peer's strings through ValidUtf8, as they
// arrive as raw bytes. The resource numbers are written for a node without resources as well, so a
// reader needs "has_res" to tell a real 0 from an unknown one.
base::Json PeekJSON(const PeekResult& r) {
  base::Json j = base::Json::object();
  j["library"] = base::ValidUtf8(r.Library);
  j["shape"] = FromBencode(bencode::Value(r.Shape));
  base::Json nodes = base::Json::array();
  for (const PeekNode& n : r.Nodes) {
    base::Json o = {{"node_id", base::ValidUtf8(n.NodeID)}, {"name", base::ValidUtf8(n.Name)},
                    {"version", base::ValidUtf8(n.Version)}, {"last_seen", n.LastSeen},
                    {"self", n.Self}, {"cores", n.Cores}, {"spare", n.Spare},
                    {"mem_free", n.MemFree}, {"disk_free", n.DiskFree}, {"slots", n.Slots},
                    {"has_res", n.HasRes}};
    // "machine" is left out when empty, unlike the other text fields, which are written as "".
    if (!n.Machine.empty()) o["machine"] = base::ValidUtf8(n.Machine);
    nodes.push_back(std::move(o));
  }
  j["nodes"] = std::move(nodes);
  base::Json pipes = base::Json::array();
  for (const PeekPipeline& p : r.Pipelines) {
    pipes.push_back({{"name", base::ValidUtf8(p.Name)}, {"state", base::ValidUtf8(p.State)},
                     {"mode", base::ValidUtf8(p.Mode)}, {"priority", base::ValidUtf8(p.Priority)}});
  }
  j["pipelines"] = std::move(pipes);
  base::Json books = base::Json::array();
  for (const PeekNotebook& b : r.Notebooks) {
    books.push_back({{"name", base::ValidUtf8(b.Name)}, {"cells", b.Cells}, {"ts", b.TS}});
  }
  j["notebooks"] = std::move(books);
  base::Json stores = base::Json::array();
  for (const PeekStore& st : r.Stores) {
    stores.push_back({{"root", base::ValidUtf8(st.Root)}, {"by", base::ValidUtf8(st.By)}});
  }
  j["stores"] = std::move(stores);
  j["peer_node"] = base::ValidUtf8(r.PeerNode);
  j["peer_name"] = base::ValidUtf8(r.PeerName);
  j["peer_version"] = base::ValidUtf8(r.PeerVer);
  return j;
}

base::Result<PeekResult> Peek(const std::string& host, int port, const std::string& library, const Identity& id,
                              Duration timeout, const SecCfg* sec, bool withCatalog) {
  ClientDialogue d;
  OpenOptions oo;
  oo.Idle = true;
  // The stage of a failed open picks the prefix of the error, so a failure in the extension
  // exchange reads "mid-peek" like a failed read in the loop below.
  if (auto fail = OpenClient(d, host, port, TopicInfohash(library), timeout, sec, oo)) {
    switch (fail->Stage) {
      case OpenStage::kSecure: return base::Wrap(fail->Err, "secure");
      case OpenStage::kExtRead: return base::Wrap(fail->Err, "mid-peek");
      default: return fail->Err;
    }
  }
  // Declared after d, so it is destroyed first and the dialogue still exists when the connection
  // is closed. It covers every return from here on.
  ConnCloser closer(d.conn);

  bencode::Dict hello;
  hello["t"] = "hello";
  hello["node"] = id.NodeID;
  hello["name"] = id.NodeName;
  hello["port"] = 0;
  hello["xp"] = 0;
  hello["tls"] = 1;
  hello["ver"] = VersionOf(id);
  hello["z"] = 1;
  if (!id.Invite.empty()) hello["inv"] = id.Invite;
  RETURN_IF_ERROR(d.Send(hello));

  PeekResult r;
  r.Library = library;
  // On a secured connection the id proved there is the one reported; the "node" text of the peer's
  // hello is used only without such a proof.
  if (d.Secured) r.PeerNode = d.ProvedID;
  bool asked = false;
  for (;;) {
    auto m = d.wc->ReadExt();
    if (!m.ok()) return base::Wrap(m.status(), "mid-peek");
    const bencode::Dict& msg = m->Dict;
    if (m->ID == 0) continue;  // a later extension handshake changes nothing here
    std::string t = DictText(msg, "t");
    if (t == "error") return Refused(msg);
    if (t == "hello") {
      if (!d.Secured) r.PeerNode = DictText(msg, "node");
      r.PeerName = DictText(msg, "name");
      r.PeerVer = DictText(msg, "ver");
      // Checked before "shape" is sent, so an older node produces this clear error instead of a
      // request it cannot answer. The tests show that an empty version and "dev" pass, while
      // 2.170.9 does not.
      if (!versionAtLeast(r.PeerVer, 2, 171)) {
        return base::Errorf("the node runs {}, which cannot describe its library (v2.171.0 or later can)",
                            r.PeerVer);
      }
      // A repeated hello refreshes the name and version but must not send a second "shape"
      // request.
      if (!asked) {
        asked = true;
        bencode::Dict q;
        q["t"] = "shape";
        RETURN_IF_ERROR(d.Send(q));
      }
    } else if (t == "shape") {
      if (std::string err = DictText(msg, "error"); !err.empty()) return base::Errorf("shape: {}", err);
      TakeShape(msg, r);
      // Without the catalog the shape is the last thing needed. Otherwise the loop goes on and the
      // "snapshot" branch returns r, with the shape already in it.
      if (!withCatalog) return r;
      bencode::Dict q;
      q["t"] = "snapshot";
      RETURN_IF_ERROR(d.Send(q));
    } else if (t == "snapshot") {
      if (std::string err = DictText(msg, "error"); !err.empty()) return base::Errorf("catalog: {}", err);
      // The bytes under "z" are stored as they came; nothing here unpacks them.
      r.Snapshot = DictText(msg, "z");
      return r;
    }
  }
}

// ---- Push --------------------------------------------------------------------------------------

namespace {

// Tells the peer that its pull will not be served. The result of the send is dropped because the
// callers already have an error of their own to return.
void Abort(ClientDialogue& d, const std::string& why) {
  bencode::Dict a;
  a["t"] = "pull-abort";
  a["error"] = why;
  (void)d.Send(a);
}

// Reads errno, so it has to run straight after the failed call. StreamBlob builds the status
// before it calls close, which could overwrite errno.
base::Status ErrnoStatus(const std::string& op, const std::string& path) {
  return base::Errorf("{} {}: {}", op, path, std::strerror(errno));
}

// Streams the blob file in parts of 1 MiB, then "blob-end".
base::Status StreamBlob(ClientDialogue& d, const PushOptions& opt, Duration timeout) {
  int fd = ::open(opt.BlobPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    base::Status st = ErrnoStatus("open", opt.BlobPath);
    Abort(d, st.message());
    return st;
  }
  struct stat sb {};
  // The size only feeds Progress. If fstat fails the total is given as 0 and the stream still runs
  // to the end of the file.
  const int64_t total = ::fstat(fd, &sb) == 0 ? static_cast<int64_t>(sb.st_size) : 0;
  int64_t sent = 0;
  // One buffer serves all parts. A file of 2.5 MiB goes out as seq 0 and 1 with 1 MiB each and seq
  // 2 with 0.5 MiB.
  std::string buf(1 << 20, '\0');
  for (int64_t seq = 0;; ++seq) {
    size_t got = 0;
    // read may return less than asked for, so the buffer is filled until it is full or read
    // returns 0. That is what lets a short buffer stand for the end of the file after this loop.
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        base::Status st = ErrnoStatus("read", opt.BlobPath);
        ::close(fd);
        Abort(d, st.message());
        return st;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    // Nothing is sent for an empty read. An empty file, or the extra round after a file of exactly
    // 1 MiB, goes straight on to "blob-end".
    if (got > 0) {
      // The deadline is renewed for each part, so timeout limits one part and not the whole blob.
      d.conn->SetDeadline(base::DeadlineIn(timeout));
      bencode::Dict part;
      part["t"] = "blob-part";
      part["seq"] = seq;
      part["data"] = std::string(buf.data(), got);
      // No abort is sent here: the connection that would carry it is the one that just failed.
      if (auto st = d.Send(part); !st.ok()) {
        ::close(fd);
        return base::Wrap(st, "mid-stream");
      }
      sent += static_cast<int64_t>(got);
      if (opt.Progress) opt.Progress(sent, total);
    }
    if (got < buf.size()) break;  // end of the file
  }
  ::close(fd);
  d.conn->SetDeadline(base::DeadlineIn(timeout));
  bencode::Dict end;
  end["t"] = "blob-end";
  // The number of bytes actually read and sent, not the size from fstat, which differs if the file
  // changed meanwhile.
  end["bytes"] = sent;
  return d.Send(end);
}

}  // namespace

base::Status PushWith(const std::string& host, int port, const std::string& library, const Identity& id,
                      Peer& st, const std::string& hash, int servePort, const SecCfg* sec, Duration timeout,
                      const PushOptions* opt) {
  const PushOptions none;
  // With a null opt the empty options stand in, so the code below can dereference opt freely.
  // Their empty BlobPath means that an inline pull is refused.
  if (opt == nullptr) opt = &none;
  ClientDialogue d;
  OpenOptions oo;
  oo.Idle = true;
  if (auto fail = OpenClient(d, host, port, TopicInfohash(library), timeout, sec, oo)) {
    switch (fail->Stage) {
      case OpenStage::kDial: DialFailed("push", PeerAddr(host, port), fail->Err); return fail->Err;
      case OpenStage::kSecure: return base::Wrap(fail->Err, "secure");
      case OpenStage::kExtRead: return base::Wrap(fail->Err, "mid-push");
      default: return fail->Err;
    }
  }
  ConnCloser closer(d.conn);

  bencode::Dict hello;
  hello["t"] = "hello";
  hello["node"] = id.NodeID;
  hello["name"] = id.NodeName;
  hello["port"] = 0;
  RETURN_IF_ERROR(d.Send(hello));
  bencode::Dict vec;
  vec["t"] = "vector";
  // The peer's own vector starts the "vector" branch below; until it arrives neither operations
  // nor the pull are sent.
  vec["v"] = EncodeVector(st.Vector());
  RETURN_IF_ERROR(d.Send(vec));

  for (;;) {
    auto m = d.wc->ReadExt();
    if (!m.ok()) return base::Wrap(m.status(), "mid-push");
    if (m->ID == 0) continue;
    const bencode::Dict& msg = m->Dict;
    std::string t = DictText(msg, "t");
    if (t == "error") return Refused(msg);
    if (t == "vector") {
      auto theirs = DecodeVector(DictText(msg, "v"));
      if (!theirs.ok()) return theirs.status();
      // Picks the operations the peer's vector lacks. BatchLimit is applied twice, to the page
      // read from the store and again to its JSON encoding.
      Peer::OpsPage page = st.OpsSinceWithin(*theirs, BatchLimit(), nullptr);
      // What does not fit waits for a later sync round.
      OpsBatchJSON batch = batchOpsJSON(std::move(page.records), BatchLimit());
      if (batch.count > 0) {
        bencode::Dict ops;
        ops["t"] = "ops";
        ops["ops"] = std::move(batch.json);
        RETURN_IF_ERROR(d.Send(ops));
      }
      // Sent after the operations, so the peer has been given the blob's records before it is
      // asked to fetch the blob.
      bencode::Dict pull;
      pull["t"] = "pull";
      pull["hash"] = hash;
      pull["port"] = servePort;
      RETURN_IF_ERROR(d.Send(pull));
    } else if (t == "ops") {
      auto records = DecodeOps(DictText(msg, "ops"));
      // Operations coming the other way are a side benefit: a batch that cannot be decoded or
      // ingested is ignored and the push goes on.
      if (records.ok() && !records->empty()) (void)st.Ingest(*records);
    } else if (t == "pull-inline") {
      if (opt->BlobPath.empty()) {
        // The peer is told before the return closes the connection, so it need not wait for parts
        // that will not come.
        Abort(d, "pusher has no bytes to stream");
        return base::Error("peer cannot dial back and this push carries no bytes");
      }
      // Success here means only that the bytes were sent. The loop goes on, and the push succeeds
      // once the peer answers "pull-done" without an error.
      RETURN_IF_ERROR(StreamBlob(d, *opt, timeout));
    } else if (t == "pull-done") {
      if (std::string err = DictText(msg, "error"); !err.empty()) {
        return base::Errorf("peer pull failed: {}", err);
      }
      return base::OkStatus();
    }
  }
}

// ---- One-shot requests -----------------------------------------------------------------------

namespace {

// Opens for a one-shot request and sends the hello (with credentials) and the request. On failure
// the stage tells the caller how to report it.
std::optional<OpenError> OpenOneShot(ClientDialogue& d, const std::string& host, int port,
                                     const std::string& library, Duration timeout, const SecCfg* sec,
                                     const bencode::Dict& req, const OpenOptions& oo = {}) {
  if (auto fail = OpenClient(d, host, port, TopicInfohash(library), timeout, sec, oo)) return fail;
  // The hello is built from the security configuration, so without one the request is the first
  // message after the handshakes.
  if (sec != nullptr) {
    bencode::Dict hello = ShortHello(ProvedIdentity(*sec));
    // The proof takes the dialogue d, so it can be added only once OpenClient has opened it.
    PutKeyProof(hello, *sec, d);
    if (auto st = d.Send(hello); !st.ok()) return OpenError{OpenStage::kExtSend, st};
  }
  if (auto st = d.Send(req); !st.ok()) return OpenError{OpenStage::kExtSend, st};
  return std::nullopt;
}

// Sends req and returns the first message whose kind is want; an "error" reply is a refusal.
base::Result<bencode::Dict> SmallRequest(const std::string& op, const std::string& host, int port,
                                         const std::string& library, Duration timeout, const SecCfg* sec,
                                         const bencode::Dict& req, const std::string& want) {
  ClientDialogue d;
  if (auto fail = OpenOneShot(d, host, port, library, timeout, sec, req)) {
    if (fail->Stage == OpenStage::kDial) DialFailed(op, PeerAddr(host, port), fail->Err);
    return fail->Err;
  }
  ConnCloser closer(d.conn);
  for (;;) {
    auto m = d.wc->ReadExt();
    if (!m.ok()) return m.status();
    if (m->ID == 0) continue;
    std::string t = DictText(m->Dict, "t");
    // Tested before "error", and returned without looking inside; the callers read the fields they
    // need from it.
    if (t == want) return std::move(m->Dict);
    if (t == "error") return Refused(m->Dict);
    // An estimate also ends on an "error" text inside a message of some other kind, and that text
    // is returned without the "peer refused" prefix. A hello is exempt, and the other operations
    // keep waiting for the kind they want.
    if (op == "estimate" && t != "hello") {
      if (const std::string* e = bencode::GetString(m->Dict, "error")) return base::Error(*e);
    }
  }
}

}  // namespace

base::Result<std::string> UpdateNowPeer(const std::string& host, int port, const std::string& library,
                                        Duration timeout, const SecCfg* sec) {
  bencode::Dict req;
  req["t"] = "update-now";
  req["id"] = 1;
  ASSIGN_OR_RETURN(bencode::Dict r, SmallRequest("update-now", host, port, library, timeout, sec, req,
                                                 "update-now-result"));
  return DictText(r, "msg");
}

base::Result<std::string> ReplicatePeer(const std::string& host, int port, const std::string& library,
                                        const std::string& table, Duration timeout, const SecCfg* sec) {
  bencode::Dict req;
  req["t"] = "replicate";
  req["table"] = table;
  req["id"] = 1;
  ASSIGN_OR_RETURN(bencode::Dict r,
                   SmallRequest("replicate", host, port, library, timeout, sec, req, "replicate-result"));
  return DictText(r, "msg");
}

base::Result<Estimate> EstimatePeer(const std::string& host, int port, const std::string& library,
                                    const std::string& shape, int64_t n, int64_t budgetMs, Duration timeout,
                                    const SecCfg* sec) {
  bencode::Dict req;
  req["t"] = "estimate";
  req["id"] = 1;
  req["shape"] = shape;
  req["n"] = n;
  req["budget_ms"] = budgetMs;
  ASSIGN_OR_RETURN(bencode::Dict r, SmallRequest("estimate", host, port, library, timeout, sec, req, "estimated"));
  Estimate e;
  e.Take = DictInt(r, "take");
  // The peer reports milliseconds, so 1500 becomes 1.5 seconds. A reply without "ms" gives 0, not
  // the default of -1.
  e.Secs = static_cast<double>(DictInt(r, "ms")) / 1000;
  return e;
}

namespace {

// Sends the query and streams its "query-part" data into spillPath until "query-result" arrives.
// The failures it reports are built by MakeQueryError, so QueryPeer's caller can tell from
// Retryable whether another executor may be tried.
base::Result<QueryOutcome> queryPeer(const std::string& host, int port, const std::string& library,
                                     const std::string& sql, const std::vector<ViewSpec>& views,
                                     const std::string& spillPath, Duration timeout, int threads,
                                     const SecCfg* sec, const OpenOptions& oo) {
  const int members = BoundMembers(views);
  bool paths = false;
  // One view with paths is enough to demand the member count from the peer; a query with hashes
  // only is accepted without it.
  for (const ViewSpec& v : views) paths = paths || !v.Paths.empty();

  bencode::Dict req;
  req["t"] = "query";
  req["id"] = 1;
  req["sql"] = sql;
  req["views"] = ViewsJSON(views);
  // The key is left out for 0 or less, so the peer sees no thread count at all rather than a zero.
  if (threads > 0) req["threads"] = threads;

  ClientDialogue d;
  // Failures while opening are all marked retryable, since they concern reaching this peer and not
  // the query itself.
  if (auto fail = OpenOneShot(d, host, port, library, timeout, sec, req, oo)) {
    switch (fail->Stage) {
      case OpenStage::kDial:
        DialFailed("query", PeerAddr(host, port), fail->Err);
        return MakeQueryError(fail->Err.message(), true);
      case OpenStage::kSecure: return MakeQueryError("secure: " + fail->Err.message(), true);
      case OpenStage::kHandshake: return MakeQueryError("handshake: " + fail->Err.message(), true);
      case OpenStage::kExtRead: return MakeQueryError("mid-query: " + fail->Err.message(), true);
      default: return MakeQueryError(fail->Err.message(), true);
    }
  }
  ConnCloser closer(d.conn);

  int fd = -1;
  struct Spill {
    // A reference, so the guard sees the descriptor opened later in the loop and the -1 set after
    // the explicit close, which prevents a second close of the same number.
    int& fd;
    ~Spill() {
      if (fd >= 0) ::close(fd);
    }
  } spill{fd};
  QueryOutcome out;
  for (;;) {
    auto m = d.wc->ReadExt();
    if (!m.ok()) return MakeQueryError("mid-query: " + m.status().message(), true);
    if (m->ID == 0) continue;
    const bencode::Dict& msg = m->Dict;
    std::string t = DictText(msg, "t");
    if (t == "error") return MakeQueryError(Refused(msg).message(), true);
    if (t == "query-part") {
      std::string data = DictText(msg, "data");
      // The file is created at the first part, so a result without parts leaves no file. O_TRUNC
      // drops whatever an earlier attempt left at the same path.
      if (fd < 0) {
        fd = ::open(spillPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return MakeQueryError("spill create: " + ErrnoStatus("open", spillPath).message(), true);
      }
      size_t off = 0;
      // write may take fewer bytes than offered, so it repeats from off until the part is stored.
      while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return MakeQueryError("spill write: " + ErrnoStatus("write", spillPath).message(), true);
        off += static_cast<size_t>(n);
      }
      // Set after the part is on disk, so timeout limits the wait for the next message and not the
      // length of the whole result.
      d.conn->SetDeadline(base::DeadlineIn(timeout));
      out.Bytes += static_cast<int64_t>(data.size());
    } else if (t == "query-progress") {
      // A progress message carries no data that is used here, but it keeps a long query alive by
      // moving the deadline.
      d.conn->SetDeadline(base::DeadlineIn(timeout));
    } else if (t == "query-result") {
      // Closed before the result is judged, so the file is complete when the caller opens it, or
      // no longer held open when a failed query removes it.
      if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
      if (DictInt(msg, "ok") == 1) {
        out.InRows = DictInt(msg, "inRows");
        // The total covers hashes and paths of all views: 3 hashes and 1 path need "members" to be
        // 4. A missing or different count means rows may be absent from the result, so it is an
        // error even though the peer said ok.
        if (paths && members >= 1) {
          auto got = bencode::GetInt(msg, "members");
          if (!got) {
            return MakeQueryError(
                "peer did not report which members it bound — it is too old to understand this query and would "
                "answer for a subset of it",
                false);
          }
          if (*got != members) {
            return MakeQueryError(
                fmt::format("peer bound {} of {} member(s) — it dropped part of the query", *got, members), false);
          }
        }
        return out;
      }
      ::unlink(spillPath.c_str());
      // For a failed query the peer decides: "retry" of 1 marks the error as worth trying
      // elsewhere, and a missing key means it is not.
      return MakeQueryError(DictText(msg, "error"), DictInt(msg, "retry") == 1);
    }
  }
}

}  // namespace

base::Result<QueryOutcome> QueryPeer(const std::string& host, int port, const std::string& library,
                                     const std::string& sql, const std::vector<ViewSpec>& views,
                                     const std::string& spillPath, Duration timeout, int threads,
                                     const SecCfg* sec, const base::Context& ctx) {
  // A context that is already done returns here, before any connection is made.
  if (ctx.Done()) return ctx.Err();
  // Cancelling the context closes the connection, which ends whatever read or write is waiting.
  OpenOptions oo;
  oo.Cancel = std::make_shared<ConnCancel>();
  // The callback holds its own shared_ptr, so the ConnCancel stays alive for as long as the
  // callback does.
  auto onDone = ctx.OnDone([c = oo.Cancel] { c->Cancel(); });
  auto res = queryPeer(host, port, library, sql, views, spillPath, timeout, threads, sec, oo);
  // Cancelling shows up in queryPeer as a failed read or write, which it reports as a retryable
  // QueryError. The context's error replaces it so the caller does not try another executor. A
  // query that finished before the cancel took effect keeps its result.
  if (!res.ok() && ctx.Done()) {
    ::unlink(spillPath.c_str());
    return ctx.Err();
  }
  return res;
}

}  // namespace vexil::sync
