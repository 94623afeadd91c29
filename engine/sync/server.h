// The peer-protocol server of one library: one TCP listener on the node's sync port, one poller
// thread that reads the openings of accepted connections, and one thread per connection that is
// through the first message of its wire.
//
// Each connection is told apart by its first 20 bytes (secure wire, plain BitTorrent wire, or
// BitTorrent stream encryption) and then routed by the infohash of its BitTorrent handshake: the
// library's infohash opens the sync dialogue, any other is a request to seed one blob.
//
// Admission. The dialogue serves nothing but the extension handshake and "hello" until a hello has
// been admitted; any other request before that is answered {"t": "error", "error": …} and the
// connection closes. A hello is admitted only when the secure wire proved a node id on this
// connection and the hello names that very id, the access guard's NodeOK accepts it, and then
// AdmitHello accepts it (without AdmitHello: this node's own id and ids that IsKnownPeer accepts).
// Only then is OnHello told, so a refused node is never remembered. Knowing the library name is
// thus not enough to read or write the log: connections over the plain or stream-encrypted
// BitTorrent wire are served blob seeding only.
//
// Capacity. A connection that has not been admitted (nor routed to seeding) holds a place among
// those awaiting admission, for exactly as long as its socket is open, whatever its remote address
// (a connection reset before it was accepted has none). The places are shared fairly: one source
// (an IPv4 address, or an IPv6 /64) holds only a few of them, and the last ones are kept for
// addresses KnownAddr accepts. Once the secure wire proves this node's own id or a known peer's,
// the connection no longer counts against its source but against that node, which holds as few
// places as a source (its newest connection takes the place of its oldest).
//
// A new connection never finds its source shut: when the source's places are all taken, it takes
// the place of one of them, chosen at random among those that got least far in their opening
// (nothing yet; the 20-byte opening; the opening message of its wire in full). When every place is
// taken, a source that holds fewer places than another takes one in the same way from the sources
// that hold the most. So a stranger sharing a known peer's address (one NAT, one IPv6 /64) that
// opens connections as fast as it can, each sending its opening and then nothing, only ever
// replaces its own places, never the peer's connection that went on with its handshake (a
// connection just accepted is given a moment for its first message before it counts as silent); and
// strangers on many addresses cannot keep a new device out. Until it has sent its wire's first
// message in full, a connection costs no thread of its own: one poller reads every opening. A
// connection must send its first byte
// soon after it is accepted and be through the whole opening exchange, up to its admitted hello (or
// to seeding), within a few seconds however it paces its bytes.
//
// Admitted nodes share the rest fairly too: one node holds at most one of the sync slots at a time
// (its other exchanges wait for its own), and at most a few admitted connections (its newest takes
// the place of its oldest), so one joined peer cannot hold the slots, the threads or the open
// connections that others need. The server keeps a bounded number of connections open in all, and
// more are closed as soon as they are accepted.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/net.h"
#include "base/status.h"
#include "bencode/bencode.h"
#include "sync/announce.h"
#include "sync/replica.h"
#include "sync/requests.h"
#include "sync/reverse.h"
#include "sync/seed.h"
#include "sync/seedfile.h"
#include "sync/subs.h"

namespace vexil::sync {

class IdleConn;

// The admission guard the server consults when Access is set.
class AccessGuard {
 public:
  virtual ~AccessGuard() = default;
  struct Admission {
    std::function<void()> Release;
    bool Admitted = false;
    std::string Reason;
  };
  // Consulted by the QUIC endpoint only.
  virtual Admission Admit(const std::string& remote_addr) = 0;
  // Applied once to the TCP listener when the server starts listening.
  virtual std::unique_ptr<base::Listener> Listener(std::unique_ptr<base::Listener> l) = 0;
  struct Verdict {
    bool Allowed = false;
    std::string Reason;
    // Whether a refused node the secure wire proved is told the reason (else the connection just
    // closes), and more keys for that message (besides "t" and "error"), e.g. when and by whom.
    bool Say = false;
    bencode::Dict Tell;
  };
  // Every node id a secure handshake proves, and the id of every hello and reverse-open. A node the
  // secure wire proved and this refuses with Say is told why: after the BitTorrent and extension
  // handshakes (nothing else, not even this node's hello) it gets one {"t": "error", "error":
  // Reason, …Tell} and the connection closes.
  virtual Verdict NodeOK(const std::string& node_id) = 0;
};

// Anything that serves QUIC streams as connections (the node's UDP endpoint).
class QUICAccepter {
 public:
  virtual ~QUICAccepter() = default;
  // Serves until ctx ends or the endpoint closes, passing every accepted stream to handle.
  virtual base::Status Serve(const base::Context& ctx, std::function<void(std::unique_ptr<base::Conn>)> handle) = 0;
  // Installs the admission consulted for every new connection; false when not offered.
  virtual bool SetAdmit(std::function<AccessGuard::Admission(const std::string& remote_addr)>) { return false; }
};

// The answer of the hello-admission hook.
struct HelloVerdict {
  bool Admitted = false;
  std::string Reason;  // why not, when refused
};

// One part of a blob streamed inline by a pusher: data, or the end of the stream.
struct InlinePart {
  std::string Data;
  bool End = false;
};

// The longest message the dialogue reads before a hello is admitted: the extension handshake and
// a hello fit in a few KiB, and a connection that proved nothing gets no more memory than this.
inline constexpr uint32_t kUnadmittedMessage = 64 * 1024;
// How many connections may be open at once that are neither admitted nor serving a blob; more are
// closed as soon as they are accepted.
inline constexpr int kMaxUnadmitted = 64;
// Of those, how many may come from one source (an IPv4 address or an IPv6 /64).
inline constexpr int kUnadmittedPerSource = 8;
// Of those, how many are kept for the addresses of known peers (when KnownAddr is set).
inline constexpr int kKeptForKnown = 16;
// How long a new connection may stay silent before its first byte.
inline constexpr std::chrono::seconds kFirstByteWait{10};
// How long a connection may take, from its acceptance, to reach an admitted hello (or seeding).
inline constexpr std::chrono::seconds kOpeningWait{5};
// How many admitted connections one node may hold at once (its newest takes the place of its
// oldest).
inline constexpr int kAdmittedPerNode = 16;
// How many connections (TCP and QUIC streams together) a server keeps open at once.
inline constexpr int kMaxOpenConns = 1024;

// The limits above, as one value (tests shrink them).
struct ConnLimits {
  int Unadmitted = kMaxUnadmitted;
  int PerSource = kUnadmittedPerSource;
  int KeptForKnown = kKeptForKnown;
  std::chrono::nanoseconds FirstByte = kFirstByteWait;
  int Open = kMaxOpenConns;
  std::chrono::nanoseconds Opening = kOpeningWait;
  int PerNode = kAdmittedPerNode;
};

// What the one-shot request services answer.
struct QueryAnswer {
  std::string Path;  // the result file; the server streams it, then removes it
  std::string Dir;   // when set, the run's private directory, removed with the file
  int64_t InRows = 0;
  bool Retryable = false;
  base::Status Err;
};
struct RecallAnswer {
  std::string Previews;
  int64_t EmbedMs = 0;
  int64_t QueryMs = 0;
  std::string Err;  // empty: success
};
struct DocFindAnswer {
  std::string Docs, Dists, Tss;
  int64_t N = 0;
  std::string Err;
};
struct EstimateAnswer {
  int64_t Take = 0;
  double Secs = -1;
};
struct ChanAnswer {
  std::string Text;  // acknowledged ids (put) or messages (wait), as JSON text
  std::string Err;
};

class Server {
 public:
  Server();
  // Closes the listener and every open connection and waits for their threads. Destroy a server
  // only after its Serve has returned (Close, then join the thread that runs Serve).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- Settings and hooks (set before Listen; every hook is optional) ----
  std::string Library;
  std::shared_ptr<AccessGuard> Access;
  // Admits a remote address to stream encryption and to seeding; unset: everyone.
  std::function<bool(const std::string& remote_addr)> SeedAllowed;
  // Admits to seeding the node id a secure handshake proved; also decides Vouch.
  std::function<bool(const std::string& node_id)> SeedAllowedID;
  // Told the remote address of every secure connection whose id SeedAllowedID accepts.
  std::function<void(const std::string& remote_addr)> Vouch;
  sync::Identity Identity;
  std::shared_ptr<Peer> Local;
  int Port = 0;
  int XferPort = 0;
  std::function<std::vector<std::string>()> Blobs;
  std::function<std::string()> BlobsDigest;
  base::Logger Log;
  std::string PrivSeed;
  std::string Pub;
  // Decides a hello whose node id the secure wire proved and NodeOK accepted: the proved id and
  // the hello's invitation secret. Unset: this node's own id and known peers are admitted.
  std::function<HelloVerdict(const std::string& node_id, const std::string& invite)> AdmitHello;
  // Whether a node id is a known peer of this library (used when AdmitHello is unset).
  std::function<bool(const std::string& node_id)> IsKnownPeer;
  // Whether a remote address is one of a known peer's; only such connections may take the places
  // kept for known peers among those awaiting admission. Unset: no place is kept.
  std::function<bool(const std::string& remote_addr)> KnownAddr;
  // Told every admitted hello and reverse-open.
  std::function<void(const HelloInfo&)> OnHello;
  // Told after a peer's operations were merged here, when at least one of them was new.
  std::function<void()> OnMerged;
  // Fetches a pushed blob from the pusher's temporary seed at host:port.
  std::function<base::Status(const std::string& hash, const std::string& host, int port)> OnPull;
  // Receives a pushed blob streamed on the connection; next() gives the next part.
  std::function<base::Status(const std::string& hash, const std::function<base::Result<InlinePart>()>& next)>
      OnPullInline;
  // Subscriptions served on "sub"; unset: every "sub" is refused.
  std::shared_ptr<sync::Subs> Subs;

  // The one-shot request services. Each runs only for an admitted node; an unset one makes the
  // request answer that it is not supported ("connect" is then ignored).
  std::function<QueryAnswer(const std::string& sql, const std::vector<ViewSpec>& views, int threads)> OnQuery;
  // The same, told the node id the secure wire proved for the requester (empty without it) and
  // whether the requester proved on this connection that it holds the library key (HolderKey);
  // used instead of OnQuery when set.
  std::function<QueryAnswer(const std::string& requester, bool keyHolder, const std::string& sql,
                            const std::vector<ViewSpec>& views, int threads)>
      OnQueryFrom;
  // The library key against which a client's hello proof ("khp") is checked; unset or empty: no
  // client counts as holding it. A hello's "kh" alone proves nothing.
  std::function<std::string()> HolderKey;
  std::function<RecallAnswer(const std::string& collection, const std::string& query, int64_t k, int64_t max_chars,
                             bool scatter, const std::string& from_node, const std::string& agent)>
      OnRecall;
  std::function<DocFindAnswer(const std::string& collection, const std::string& filter, const std::string& members,
                              int64_t limit, bool count)>
      OnDocFind;
  std::function<EstimateAnswer(const std::string& shape, int64_t n, int64_t budget_ms)> OnEstimate;
  std::function<std::string(const std::string& table)> OnReplicate;
  std::function<std::string()> OnUpdateNow;
  // Channel services, told the node id the secure wire proved.
  std::function<ChanAnswer(const std::string& client_id, const std::string& channel, const std::string& msgs)>
      OnChanPut;
  std::function<ChanAnswer(const std::string& client_id, const std::string& channel, int64_t after,
                           int64_t wait_ms)>
      OnChanWait;
  // The addresses of a target node for an asker (its addresses and punch token).
  std::function<base::Result<std::vector<std::string>>(const std::string& target,
                                                       const std::vector<std::string>& addrs, int64_t token)>
      OnRendezvous;
  // Punches towards an introduced node; runs on a thread of its own.
  std::function<base::Status(const Introduction&)> OnConnect;

  // Extra entries of the "shape" answer.
  std::function<bencode::List()> Nodes, Pipelines, Notebooks, Stores;
  std::function<bencode::Dict()> SelfRes;
  // Which blob to seed for a foreign infohash (20 bytes).
  std::function<std::optional<SeedFile>(std::string_view infohash)> ResolveFile;
  std::shared_ptr<ReverseHub> Reverse;
  std::shared_ptr<sync::Reachback> Reachback;
  // Infohashes a stream-encryption handshake may name besides the library's.
  std::function<std::vector<std::string>()> SeedInfohashes;
  std::function<std::vector<PexPeer>(std::string_view infohash)> PexPeers;

  // ---- Running ----
  // Listens on TCP Port on all interfaces and stores the bound port in Port.
  base::Status Listen();
  // Accepts until the listener is closed; each connection gets its own thread once the poller has
  // read its wire's first message.
  base::Status Serve();
  base::Status ListenAndServe();
  // Closes the listener, which ends Serve. Connections already accepted run on.
  void Close();
  // Serves the QUIC streams an endpoint accepts exactly like TCP connections, until ctx ends or
  // the endpoint closes. Their threads count with the connection threads: destroying the server
  // closes them and waits for them.
  base::Status ServeQUIC(const base::Context& ctx, QUICAccepter& endpoint);

  // The per-connection routine (also the entry of connections other transports accept).
  void handle(std::unique_ptr<base::Conn> conn);

  // VEXIL_SYNC_TIMEOUT in whole seconds; 60 seconds when unset or not a positive number.
  static std::chrono::nanoseconds serverDeadline();

 private:
  struct Dialogue;
  friend struct Dialogue;

  // How far a connection awaiting admission got: the further, the later its place is taken over.
  enum class Stage { Accepted, Opened, Begun };

  // A connection's place among those not yet admitted, given back once (on admission, when it is
  // routed to seeding, or when it ends), or taken over by a newer connection. The place lives no
  // longer than this object, which lives no longer than the connection's socket.
  class Unadmitted {
   public:
    explicit Unadmitted(Server& s) : s_(s) {}
    ~Unadmitted() { Release(); }
    Unadmitted(const Unadmitted&) = delete;
    Unadmitted& operator=(const Unadmitted&) = delete;
    // Takes a place for a connection from remote (possibly empty) whose socket is sock (closed when
    // a newer connection takes the place over); empty on success, else why none is free.
    // polled: the connection's opening is read by the poller, which closes it when taken over;
    // stage: how far it got already.
    std::string Take(const std::string& remote, const std::shared_ptr<base::Conn>& sock, bool polled = false,
                     Stage stage = Stage::Accepted);
    uint64_t id() const { return id_; }
    // The connection got as far as stage in its opening.
    void Reached(Stage stage);
    // The secure wire proved this node's own id or a known peer's (node): the connection no longer
    // counts against its source but against that node.
    void Proven(const std::string& node);
    // The idle wrapper that holds the opening deadline, lifted when the connection passes.
    void Opening(IdleConn* c) { opening_ = c; }
    // The connection is admitted or seeds: its place is given back and its opening deadline lifted.
    void Pass();
    void Release();

   private:
    Server& s_;
    uint64_t id_ = 0;  // the place held; 0: none
    IdleConn* opening_ = nullptr;
  };
  // A place taken: by whom, since when, how far its connection got, and whether it counts against
  // its source or (proven) against the node it proved.
  struct Place {
    std::string source;
    std::chrono::steady_clock::time_point since;
    Stage stage = Stage::Accepted;
    bool proven = false;
    std::string node;
    std::weak_ptr<base::Conn> sock;
    bool polled = false;  // the poller owns the connection and closes it when this place goes
  };
  using Places = std::map<uint64_t, Place>;

  void logf(std::string_view line) const;
  // Serves a connection from its opening on: got is what the poller read of it already (nothing
  // for connections other transports hand over), opening the deadline of the whole opening.
  void serveConn(std::unique_ptr<base::Conn>& stream, const std::shared_ptr<base::Conn>& sock, Unadmitted& pending,
                 base::Deadline opening, std::string got);
  // The connections still sending their opening, read by one poller thread (started by Serve).
  struct Opening;
  class Openings;
  std::unique_ptr<Openings> openings_;
  // Takes an accepted TCP connection of the sync port in: a place, then the poller.
  void adopt(std::unique_ptr<base::Conn> conn, int fd);
  // A connection through its first message: on a thread of its own from now on.
  void pass(std::unique_ptr<Opening> o);
  // A connection that ended: out of the registry of open ones.
  void forget(const std::shared_ptr<base::Conn>& sock);
  bool seedOK(const std::string& remote, const std::string& secure_id) const;
  void runDialogue(base::Conn& stream, const std::shared_ptr<base::Conn>& sock, base::Conn* idle, const std::string& remote,
                   const std::string& secure_id, const std::string& binding, Unadmitted& pending,
                   const AccessGuard::Verdict* refused = nullptr);
  // Blocks until one of the sync slots is free and node holds none (true; give it back with
  // releaseSyncSlot), or until the admitted connection (admit's number) is closed for its node's
  // newer ones (false).
  bool acquireSyncSlot(const std::string& node, uint64_t admitted);
  void releaseSyncSlot(const std::string& node);
  // Counts an admitted connection of node (its socket sock) until leaveAdmitted with the id it
  // returns; closes the node's oldest when it holds more than its share.
  uint64_t admit(const std::string& node, const std::shared_ptr<base::Conn>& sock);
  void leaveAdmitted(uint64_t id);

  // The answer to the vector a peer is likely to send next, read while the peer takes in the batch
  // just sent; a round whose vector, gzip choice and log state match takes it instead of reading.
  struct PreparedBatch;
  std::mutex nextMu_;
  std::shared_ptr<PreparedBatch> next_;

  std::mutex listenerMu_;
  std::unique_ptr<base::Listener> listener_;

  // The sync slots: how many there are (read once), how many are held, and by which nodes.
  std::mutex slotsMu_;
  std::condition_variable slotsCv_;
  int slotCap_ = 0;
  int slotsHeld_ = 0;
  std::set<std::string> slotHolders_;

  // The admitted connections, by node.
  struct AdmittedConn {
    std::string node;
    std::chrono::steady_clock::time_point since;
    std::weak_ptr<base::Conn> sock;
  };
  std::mutex admittedMu_;
  uint64_t admittedSeq_ = 0;
  std::map<uint64_t, AdmittedConn> admitted_;

  // Open connections (their innermost sockets), closed when the server is destroyed.
  std::mutex connsMu_;
  std::condition_variable connsCv_;
  std::set<base::Conn*> conns_;
  int threads_ = 0;  // connection threads still running
  bool closing_ = false;
  // Takes a connection thread when fewer than the open-connection limit run; logs a refusal.
  bool takeThread(const std::string& remote);
  // When refusals and closings were last logged: at the open-connection limit, with every place
  // awaiting admission taken, with a source's places taken; a place taken over by a newer
  // connection from its source, by one from a source holding fewer, by the same node's newer one;
  // an admitted connection closed for its node's newer one; a failed or refused handshake; a
  // secure connection of a node this node does not know.
  std::atomic<int64_t> capLoggedAt_{0}, fullLoggedAt_{0}, sourceLoggedAt_{0}, takenOverLoggedAt_{0},
      sharedLoggedAt_{0}, nodeLoggedAt_{0}, admittedLoggedAt_{0}, handshakeLoggedAt_{0}, strangerLoggedAt_{0};

  // The places awaiting admission: in all, by source (those not proven), by node (those proven),
  // and each one held, by its number.
  std::mutex pendingMu_;
  int unadmitted_ = 0;
  uint64_t placeSeq_ = 0;
  std::map<std::string, int> unadmittedBySource_;
  std::map<std::string, int> provenByNode_;
  Places places_;
  uint64_t rng_ = 0x9e3779b97f4a7c15ULL;  // picks among equal places (with pendingMu_ held)
  // Gives up a place, closing its connection when close is set (with pendingMu_ held).
  void dropPlace(Places::iterator it, bool close);
  // A place, at random, among the unproven places of the sources that count (source → places
  // held) that got least far; places_.end() when none (with pendingMu_ held).
  Places::iterator yieldingPlace(const std::function<bool(const std::string& source)>& counts);

  // Lets QUIC stream threads reach the server only while it lives.
  struct QuicGate {
    std::mutex mu;
    Server* s = nullptr;
  };
  std::shared_ptr<QuicGate> quicGate_ = std::make_shared<QuicGate>();
};

// VEXIL_QUERY_PROGRESS_EVERY in whole seconds; 20 seconds when unset or not a positive number.
std::chrono::nanoseconds queryProgressEvery();

// Test hooks of the sync exchange.
namespace synctest {
// The operation batch limit of the server's and the client's batches (bytes of JSON); 0 restores
// the standard 8 MiB.
void SetBatchLimit(size_t bytes);
// The number of connections that may await admission at once; 0 restores kMaxUnadmitted.
void SetMaxUnadmitted(int n);
// Every connection limit at once; ResetConnLimits restores the standard ones.
void SetConnLimits(const ConnLimits& limits);
void ResetConnLimits();
}  // namespace synctest

// The connection limits in force.
ConnLimits Limits();
// The source a remote address counts against: its host, or an IPv6 host's /64 ("2001:db8::/64").
std::string SourceOf(const std::string& remote_addr);

// The batch limit in force.
size_t BatchLimit();

}  // namespace vexil::sync
