// The web console of an engine node: one Server object holding the node's repository, the hooks a
// node configuration fills in, a few small caches and the job registry. Every request goes to one
// dispatcher (Handler); the server can also listen by itself, plain HTTP and, with a certificate,
// TLS on the same port, behind the access guard.
//
// Routes see Request and Response of this package, never the HTTP library's types, so tests drive
// the dispatcher in-process with a Recorder.
//
// The console has no login: whoever reaches its port can use every route. What reaches it is
// decided by the bind address (loopback by default) and the access guard, before a byte is read.
// Within that, a write request from another web origin is refused, and so is, on every bind, a
// request whose Host is neither localhost, an address of this host, nor a name the operator listed
// in AllowedHosts: a page the user visits can neither post to the console nor read it through a
// rebound name.
//
// Each listener keeps at most MaxConns connections open; a connection must send its first byte,
// and each next request its first bytes, within PeekTimeout (an idle connection is closed), a
// request's headers within HeaderTimeout once begun, and its body must keep moving (every 64 KiB
// of it, or its end, within BodyTimeout of waiting) and arrive whole within BodyTimeout of waiting
// plus its length at BodyRate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/log.h"
#include "base/status.h"
#include "repo/repo.h"
#include "sync/announce.h"

namespace vexil::channel {
class Hub;
}
namespace vexil::access {
class Guard;
}
namespace vexil::logring {
class Ring;
}
namespace vexil::invite {
class Rendezvous;
struct Invite;
}  // namespace vexil::invite
namespace vexil::sync {
class Hub;
class Keeper;
class Reachability;
struct PeekResult;
}  // namespace vexil::sync

namespace vexil::ui {

class KernelTable;

// ---- Requests and responses -------------------------------------------------------------------

struct Request {
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Path;    // percent-decoded
  std::string RawQuery;
  std::map<std::string, std::string> Headers;  // lower-case names; repeated headers joined by ", "
  std::string RemoteAddr;                      // "host:port"; empty in-process
  bool TLS = false;
  std::optional<uint64_t> ContentLength;  // absent: unknown (chunked) or no body
  // Reads the next body bytes (at least one); 0 at the end. Empty function: no body.
  std::function<base::Result<size_t>(char* buf, size_t n)> Body;

  // The header's value, "" when absent; name in any case.
  std::string Header(std::string_view name) const;
  // The first value of a query parameter, decoded; "" when absent.
  std::string Query(std::string_view name) const;
  // A parameter counts as given when its first value is not empty.
  bool HasQuery(std::string_view name) const { return !Query(name).empty(); }

  // A request with the whole body in memory (tests and in-process callers).
  static Request Make(std::string method, std::string target, std::string body = "");
};

// Header names are kept in lower case. Once the head is written the headers no longer change.
class Response {
 public:
  virtual ~Response() = default;
  void SetHeader(std::string_view name, std::string value);
  std::string GetHeader(std::string_view name) const;
  void DelHeader(std::string_view name);
  // Sends the status (once; later calls are ignored).
  void WriteHeader(int status);
  // Writes body bytes, sending status 200 first when none was sent.
  base::Status Write(std::string_view data);
  int Status() const { return status_; }
  bool HeadWritten() const { return status_ != 0; }
  const std::map<std::string, std::string>& Headers() const { return headers_; }

 protected:
  virtual base::Status sendHead(int status) = 0;
  virtual base::Status sendBody(std::string_view data) = 0;
  std::map<std::string, std::string> headers_;

 private:
  int status_ = 0;
  base::Status err_;
};

// Records an answer in memory.
class Recorder : public Response {
 public:
  std::string Body;
  int Code() const { return Status() == 0 ? 200 : Status(); }

 protected:
  base::Status sendHead(int) override { return base::Status(); }
  base::Status sendBody(std::string_view data) override {
    Body.append(data);
    return base::Status();
  }
};

using Handler = std::function<void(Request&, Response&)>;

// ---- JSON helpers -----------------------------------------------------------------------------

inline constexpr size_t kJSONLimit = 1'048'576;

// One JSON answer: content-type, the status, then the value with object keys in ascending byte
// order, "<", ">" and "&" escaped, integers without a fraction, invalid UTF-8 as U+FFFD. A value
// that cannot be encoded sends the status with an empty body.
void sendJSON(Response& w, int status, const base::Json& v);
// As sendJSON, but objects keep the order they were built in (records with declared fields).
void sendJSONOrdered(Response& w, int status, const base::Json& v);
// {"error": text}.
void sendError(Response& w, int status, std::string_view text);

// Reads the body as one JSON object: at most limit bytes (the rest is not read); an empty body is
// an empty object; anything else that is not one object is
// "invalid JSON body (or larger than the %d-byte limit)".
base::Result<base::Json> readJSONLimit(Request& r, size_t limit);
inline base::Result<base::Json> readJSON(Request& r) { return readJSONLimit(r, kJSONLimit); }
// readJSON, with an empty object in place of an error.
base::Json readObject(Request& r);

// A text as it is, any other value as compact JSON ("" when it cannot be encoded).
std::string jsAny(const base::Json& v);
// "{}" for an absent or null value, else jsAny.
std::string jsFilter(const base::Json& v);
std::vector<std::string> sortedKeysOf(const base::Json& obj);
// The leading decimal integer (blanks skipped, optional sign); 0 when there is none.
int64_t parseI64(std::string_view s);
// n random bytes as 2n lower-case hex digits.
std::string randHex(size_t n);
std::string uuid4();
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string urlEncode(std::string_view s);
// True for "localhost" and for loopback IP addresses (brackets trimmed).
bool Loopback(std::string_view addr);
// The names a PEM certificate chain's first certificate is for: "[dns... ip...]"; "" when none.
std::string certNames(std::string_view pem);
// Byte counts for progress notes: "1023 B", "1 KB", "1.0 MB", "1.0 GB".
std::string humanBytes(int64_t n);
// Whether a peer running version should move to latest: false when either is empty, they are
// equal, or the versions do not compare.
bool staleAgainst(std::string_view version, std::string_view latest);
// The newest version among release manifest documents (in listing order) that verify against the
// trusted keys; "" when none does.
std::string newestVersion(const std::vector<std::string>& docs, const std::vector<std::string>& trusted);
// How long after its last hello a peer still counts as heard.
inline constexpr int64_t kHeardWindowMs = 60'000;
// Whether a known peer still answers, as the peer list shows it. Unreachable: the newest failed
// dial at any of its addresses (addrs, with their success and failure times) is newer than every
// success and than its last hello, and it keeps no reverse channel here (channel). Heard: reachable
// and its last hello less than kHeardWindowMs before nowMillis. FailedAt: "host:port" of a failed
// dial since then: the recorded address when it failed too, else the newest failure.
struct PeerLiveness {
  bool Reachable = true;
  bool Heard = false;
  std::string FailedAt;
};
PeerLiveness peerLiveness(const repo::PeerInfo& p, const std::vector<repo::PeerAddr>& addrs, bool channel,
                          int64_t nowMillis);
// A header value made safe to send: control bytes dropped.
std::string headerSafe(std::string_view v);
// A media type as "type/subtype" (parameters allowed), else "application/octet-stream".
std::string safeMime(std::string_view v);

// ---- The server --------------------------------------------------------------------------------

// The console page and its entity tag.
const std::string& uiHTML();
const std::string& uiETag();
// The Content-Security-Policy the page is served with at origin ("scheme://host[:port]", as the
// request reached it): its own inline script and style only, and for its browser Python worker the
// runtime's modules under origin's "/pyodide/" and WebAssembly. Without an origin, no worker.
std::string uiCSP(std::string_view origin);

// One background job as the API shows it.
struct Job {
  std::string Status;
  int64_t Done = 0;
  int64_t Total = 0;
  base::Json Error;  // any value; null when none
  int64_t StartedAt = 0;
  int64_t EndedAt = 0;  // Unix ms when it left "running"; 0 while it runs
  std::string Note;
  std::string Code;
  bool Cancel = false;
  bool Cancellable = false;
  // A transfer job (a fetch) as the transfers panel lists it: what it brings and how many of its
  // bytes have arrived.
  std::string TransferName;
  int64_t Bytes = 0;
  int64_t BytesDone = 0;
};
base::Json JobJson(const Job& j);

// One node that holds members of a table, as the TableHolders hook names it.
struct TableHolder {
  std::string Host;
  int Port = 0;
  bool Self = false;
  std::string Name;
  std::string NodeID;
  bool Known = false;
};

// What a find run by another node answered: the documents and distances as JSON array texts, the
// count of a count-only find, and the node that answered.
struct RemoteFound {
  std::string Docs;
  std::string Dists;
  int64_t Count = 0;
  std::string Node;
};

// One hit of a vector search spread over a collection's holders.
struct ScatterHit {
  std::string Doc;
  double Dist = 0;
  int64_t Ts = 0;
};
struct ScatterFound {
  std::vector<ScatterHit> Hits;
  std::vector<std::string> Nodes;
};

// A recall run by a node with an embedder.
struct RemoteRecalled {
  std::string Previews;  // JSON array text
  std::string Node;
  int64_t EmbedMs = 0;
  int64_t QueryMs = 0;
};

// Whether document puts may take the raw road: VEXIL_PUT_RAW is not exactly "0" (read once).
bool putRawDefault();

struct TLSCert {
  std::string CertPEM;  // the chain, leaf first
  std::string KeyPEM;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- What the node and its configuration fill in (before Handler or listening) ----
  repo::Repo* Repo = nullptr;
  int WirePort = 0;
  std::string XferBin;
  std::function<std::string()> UpdateSelf;
  std::function<std::string(const std::string& table)> ReplicateHere;
  std::vector<std::string> TrustedKeys;
  std::function<base::Result<std::string>(const std::string& hash)> FetchManifest;
  bool SeedOpen = false;
  std::shared_ptr<sync::Keeper> Keeper;
  std::shared_ptr<sync::Reachability> Reachback;
  std::shared_ptr<sync::Hub> Reverse;
  std::string Library;
  sync::Identity Identity;
  base::Logger Log;
  std::string Rendezvous;
  std::shared_ptr<invite::Rendezvous> Meet;
  std::chrono::system_clock::time_point Started{};
  channel::Hub* Channels = nullptr;  // none until channels are built
  std::optional<ui::TLSCert> TLSCert;
  std::shared_ptr<access::Guard> Access;
  std::string UIBind;
  // The ring /api/log reads; none: the process-wide ring.
  logring::Ring* LogRing = nullptr;
  // The program a library join runs ("join" and its options); empty: this process's executable.
  std::string JoinBin;
  // Document and table hooks a node configuration may install; unset, the routes answer alone.
  std::function<void(const std::string& collection, const std::vector<base::Json>& docs, bool stored)> Publish;
  std::function<bool(const std::string& collection)> SubsWant;
  std::function<std::vector<TableHolder>(const std::string& table)> TableHolders;
  std::function<base::Result<std::string>(const std::string& host, int port)> AddPeer;
  std::function<base::Result<RemoteFound>(const std::string& collection, const base::Json& filter, int64_t limit,
                                          bool countOnly)>
      RemoteDocFind;
  std::function<base::Result<ScatterFound>(const std::string& collection, const base::Json& filter, int64_t k)>
      ScatterDocFind;
  std::function<base::Result<RemoteRecalled>(const std::string& collection, const std::string& text, int64_t k,
                                             int64_t maxChars, bool scatter, const std::string& agent)>
      RemoteRecall;
  // Whether puts may take the raw road (tests turn it off).
  bool PutRaw = putRawDefault();
  // 1 while one table offload or collection compaction runs here.
  std::atomic<int32_t> maintainBusy{0};
  // The clock of the caches, the job times and the peer list's heard window (tests move it).
  const base::Clock* Clock = &base::SystemClock();
  // How long a new connection may stay silent before its first byte, and an open one before its
  // next request.
  std::chrono::milliseconds PeekTimeout{5'000};
  // How long a connection may take to send a request's headers once it began.
  std::chrono::milliseconds HeaderTimeout{10'000};
  // How long a request body may go without progress: each 64 KiB of it (and its end) must arrive
  // within this much time spent waiting for it, so a large upload at a fair rate is never cut.
  std::chrono::milliseconds BodyTimeout{30'000};
  // The rate (bytes a second) a body must keep on average: the time spent waiting for a whole body
  // may not pass BodyTimeout plus its length at this rate. 0: no such bound.
  size_t BodyRate = 64 * 1024;
  // How many connections may be open at once; more are closed as soon as they are accepted.
  int MaxConns = 256;
  // Names (or addresses) besides localhost and this host's own addresses that requests may name
  // in their Host header; compared without regard to case.
  std::vector<std::string> AllowedHosts;
  // Shortens a join's punch wait (tests); zero keeps the fixed values.
  std::chrono::nanoseconds TestPunchWindow{0}, TestPunchEvery{0};
  // Runs before the dispatcher walks its routes (tests make a route fail through it).
  std::function<void(const Request&)> TestBeforeRoute;

  // The request handler: the origin and host checks, then the dispatcher. Built once.
  ui::Handler Handler();

  // ListenAndServeOn: the start-up lines, Listen, then Serve.
  base::Status ListenAndServe(int port) { return ListenAndServeOn("127.0.0.1", port); }
  base::Status ListenAndServeOn(const std::string& addr, int port);
  // Listens on TCP at addr:port (every interface when addr is empty); the error is the cause.
  base::Status Listen(const std::string& addr, int port);
  // Serves what Listen opened until Shutdown: start lines (when announce), the console's own
  // address in the node-state file, the guard at accept, plain and TLS on the one port.
  base::Status Serve(bool announce = true);
  // Stops accepting, cancels the jobs' context, lets requests in flight end until ctx's deadline
  // (5 s when none), closes the rest and waits for every connection's thread.
  base::Status Shutdown(const base::Context& ctx);
  // "host:port" actually bound; "" before Listen.
  std::string BoundAddr() const;
  int BoundPort() const;
  const std::string& APIBase() const { return apiBase_; }
  // The context background work of this console runs under; ends at Shutdown.
  const base::Context& JobsContext() const { return jobsCtx_; }

  // ---- Catalog helpers shared by the route families ----
  base::Json row(const repo::FileRec& f);
  base::Json rowWith(const repo::FileRec& f, const repo::ListingIndex* idx);
  struct Kind {
    std::string kind, parent, release;
  };
  Kind classify(const repo::FileRec& f);
  // Member blob hash -> table or collection file name; shared, never changed once made.
  std::shared_ptr<const std::map<std::string, std::string>> memberParents();
  struct Counts {
    int64_t heads = 0, versions = 0, local = 0;
  };
  Counts statusCounts();

  // The library directory: the parent of the repository's metadata directory.
  std::string libraryDir() const;

  // ---- Peers and releases ----
  base::Json peersRows();
  // The newest verified release version; "" when none (cached, see latestRelease in peers.cpp).
  std::string latestRelease();

  // ---- Jobs ----
  // A copy of the job under key, if any.
  std::optional<Job> jobCopy(const std::string& key);

  // ---- Notebook kernels (notebooks.cpp, kernels.cpp) ----
  KernelTable& kernels();
  // Ends the kernels' tasks, kills the kernels and waits (Shutdown and the destructor call it).
  void stopKernels();

  struct Impl;  // the HTTP side

 private:
  void route(Request& r, Response& w);
  bool routeCatalog(Request& r, Response& w, bool get, bool post);
  void checkedRoute(Request& r, Response& w);
  void logf(const std::string& line) const;
  void startLines(const std::string& addr, int port);

  // Catalog routes.
  void servePage(Request& r, Response& w);
  void serveStatus(Request& r, Response& w);
  void serveFiles(Request& r, Response& w, bool search);
  void serveGraph(Request& r, Response& w);
  void serveFile(Request& r, Response& w, const std::string& hash);
  void servePreview(Request& r, Response& w, const std::string& hash);
  void serveBlob(Request& r, Response& w, const std::string& hash);
  void serveAdd(Request& r, Response& w);
  void serveTorrent(Request& r, Response& w, const std::string& hash);
  void serveMeta(Request& r, Response& w, const std::string& hash);
  void serveTags(Request& r, Response& w, const std::string& hash);
  void serveLink(Request& r, Response& w, bool add);
  void serveRename(Request& r, Response& w);
  void serveRm(Request& r, Response& w);

  // Peer and network routes.
  bool routePeers(Request& r, Response& w, bool get, bool post);
  void serveUpdatePeer(Request& r, Response& w);
  void serveReplicate(Request& r, Response& w);
  void serveReverse(Request& r, Response& w);
  void serveQueries(Request& r, Response& w);
  void serveReachability(Request& r, Response& w);
  void serveInvite(Request& r, Response& w);
  void serveAccept(Request& r, Response& w);
  void serveJoin(Request& r, Response& w);
  void serveSync(Request& r, Response& w);
  std::string latestReleaseUncached();
  bool missedRecently(const std::string& hash);
  void noteMiss(const std::string& hash);

  // Channel routes (channels.cpp).
  bool routeChannels(Request& r, Response& w, bool get, bool post);
  // Pipeline and model routes (pipelines.cpp); Kafka sink routes (ingest.cpp).
  bool routeModels(Request& r, Response& w, bool get);
  bool routePipelines(Request& r, Response& w, bool get, bool post);
  void servePipelines(Response& w);
  void serveControl(Request& r, Response& w);
  void servePlacement(Response& w);
  bool routeIngest(Request& r, Response& w, bool get, bool post);
  // Decision routes (decisions.cpp) and the pipeline history (history.cpp).
  bool routeDecisions(Request& r, Response& w, bool get, bool post);
  void serveDecisions(Response& w);
  void serveSystemOne(Request& r, Response& w);
  bool routeHistory(Request& r, Response& w, bool get);
  void handlePipelineHistory(Request& r, Response& w);
  // SQL, table and document routes (sqlroutes.cpp, docroutes.cpp).
  bool routeSQL(Request& r, Response& w, bool get, bool post);
  bool routeDocs(Request& r, Response& w, bool get, bool post);
  // Diagnostics (diag.cpp) and access routes (access.cpp).
  bool routeDiag(Request& r, Response& w, bool get, bool post);
  bool routeAccess(Request& r, Response& w, bool get, bool post);

  // Library routes (libraries.cpp).
  bool routeLibraries(Request& r, Response& w, bool get, bool post);
  base::Json libraryList();
  void serveLibraryAdd(Request& r, Response& w);
  void serveLibraryRemove(Request& r, Response& w);
  void serveLibrariesPublic(Response& w);
  void serveLibraryPublish(Request& r, Response& w);
  void serveLibraryPeek(Request& r, Response& w);
  void serveLibraryJoin(Request& r, Response& w);
  base::Result<sync::PeekResult> peekLibrary(std::string host, int port, const std::string& lib,
                                             const std::string& expect, const std::string& secret, bool withCatalog);
  void libraryJoinTask(const std::string& key, const std::string& dir, const std::vector<std::string>& argv,
                       const std::string& code);

  // Object-store routes and their jobs (stores.cpp).
  bool routeStores(Request& r, Response& w, bool get, bool post);
  void migrateStoreRoots();
  void startStoreJob(Response& w, const std::string& op, const base::Json& body);
  void storeJobTask(const std::string& key, const std::string& op, const base::Json& body, const std::string& bin,
                    const std::string& src, const std::string& dst);
  std::once_flag migrateOnce_;

  // Notebook routes (notebooks.cpp).
  bool routeNotebooks(Request& r, Response& w, bool get, bool post);
  void serveNotebooks(Response& w);
  void serveNotebook(Request& r, Response& w);
  void saveNotebook(Request& r, Response& w);
  void runPythonCell(Request& r, Response& w);
  std::mutex kernelsMu_;
  std::unique_ptr<KernelTable> kernels_;

  // Python routes (python.cpp): the browser runtime's files, the program template, view
  // statements, the status of both runtimes and the browser runtime's install.
  bool routePython(Request& r, Response& w, bool get, bool post);
  base::Json pythonStatus();
  base::Json pythonBrowserStatus();
  void startPyodideInstall(Request& r, Response& w);
  void servePythonViews(Response& w);
  void servePrelude(Response& w);

  // Jobs.
  bool routeJobs(Request& r, Response& w, bool get, bool post);
  void servePush(Request& r, Response& w);
  void serveFetch(Request& r, Response& w);
  // The starting rule: the running job under key, or a new one made by init whose task runs on a
  // thread of its own. Answers the record as copied under the lock.
  Job startJob(const std::string& key, const std::function<void(Job&)>& init, std::function<void()> task);
  // Changes the record under key under the lock.
  void updateJob(const std::string& key, const std::function<void(Job&)>& change);
  void pushTask(const std::string& key, const std::vector<repo::PeerInfo>& peers, const std::string& hash,
                const repo::FileRec& f);
  void fetchTask(const std::string& key, const std::string& hash, const repo::FileRec& f);
  // Fetches the members of a table or collection that this node lacks, one after another.
  void membersTask(const std::string& key, const std::string& table, const std::vector<std::string>& missing);
  base::Json transferRows();
  void joinTask(const invite::Invite& inv);
  std::string holderNames(const std::string& hash, const std::vector<std::string>& hosts,
                          const std::vector<std::string>& texts);
  // Waits for the job threads until deadline (none: until they end) and joins those that ended;
  // true when none is left.
  bool waitJobs(std::optional<std::chrono::steady_clock::time_point> deadline);

  std::once_flag handlerOnce_;
  ui::Handler handler_;

  std::mutex mu_;  // jobs
  std::map<std::string, Job> jobs_;

  struct JobThread {
    std::thread t;
    bool done = false;
  };
  std::mutex jobThreadsMu_;
  std::condition_variable jobThreadsCv_;
  std::vector<std::shared_ptr<JobThread>> jobThreads_;

  std::mutex manifestMissMu_;
  std::map<std::string, int64_t> manifestMiss_;
  std::mutex relMu_;
  bool relSet_ = false;
  std::string relVal_;
  int64_t relHigh_ = 0;
  base::WallTime relAt_{};

  std::mutex parentsMu_;
  std::shared_ptr<const std::map<std::string, std::string>> parents_;
  base::WallTime parentsAt_{};

  std::mutex statusMu_;
  bool statusSet_ = false;
  base::WallTime statusAt_{};
  int64_t statusOps_ = 0;
  Counts statusCounts_;

  std::string apiBase_;
  base::Context jobsCtx_;
  std::function<void()> cancelJobs_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vexil::ui
