// The application's wrapper of the engine node: where the vault's library lives, how it is made
// (a new library, or one joined from a pairing link of an already paired device), the engine node
// in the fixed desktop configuration, the wrapper's own sync loop, the vault's storage over the
// library, the paired devices, pairing links and the removal guard.
//
// Threads. Start runs on a job thread. Afterwards the wrapper is used from the window thread, job
// threads, the sync thread and pairing threads; its own mutable state is the outcome of the last
// pass (under mu_) and the guard (under its own lock). Stop cancels the wrapper's context first, so
// a pass, round or blob fetch under way ends at once, then waits for the sync thread and stops the
// engine node within its 10 seconds.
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
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/status.h"
#include "bencode/bencode.h"
#include "vault/vault.h"

namespace vexil::node {
class Node;
}
namespace vexil::repo {
class Repo;
}
namespace vexil::sync {
struct HelloInfo;
}

namespace quillfort::node {

// TCP port of the engine node's sync server when the caller gives none.
inline constexpr int SyncPort = 27930;
// TCP port of a pairing offer when the caller gives none.
inline constexpr int OfferPort = 27931;
// Period of the sync loop.
inline constexpr std::chrono::seconds syncEvery{5};
// Rounds of a join, and the time limit of each.
inline constexpr int joinRounds = 50;
inline constexpr std::chrono::seconds joinRoundTimeout{10};
// How long Stop gives the engine node.
inline constexpr std::chrono::seconds stopWait{10};
// The time limit of handing one version to a paired device that cannot dial this one.
inline constexpr std::chrono::seconds pushTimeout{5};
// How far back a fetch goes for the version a login shows while its newest cannot be fetched.
inline constexpr int kFetchBack = 8;

// The library directory inside the application data directory.
std::string Dir(const std::string& dataDir);
// Whether dir holds the engine's metadata directory ".vexil" of a finished library (not one that a
// join was still making when the program ended).
bool Exists(const std::string& dir);
// Removes what a join that never finished left in dir (the program ended midway); nothing when
// none did. Start calls it first.
base::Status undoUnfinishedJoin(const std::string& dir);
// "quillfort-" and 32 lower-case hex digits of the cryptographic random source.
std::string newLibraryName();

// What the application passes to Start.
struct Config {
  std::string Dir;     // the library directory; required
  std::string Device;  // node name of a library made here
  std::string Join;    // a pairing link; used only when Dir holds no library yet
  int Port = 0;        // sync port; 0: SyncPort
  std::function<void()> OnSync;  // run on the sync thread after every pass
  base::Logger Log;              // receives each log line
};

// A device of the vault as the screens show it.
struct Peer {
  std::string Name;
  std::string ID;
  std::string Host;
  int Port = 0;
  base::WallTime LastSeen{};  // zero when never seen
  // Admitted here by a link and not finished joining yet: known without an address, never dialled.
  bool Joining = false;
  // For a device this one never synced with, that another device paired (the vault's device
  // records tell): that device's name. LastSeen is then when the vault last heard of it (its
  // pairing, or its newest change).
  std::string Through = {};
};

// The name prefix of the vault's device records: "quillfort.device." and the node id of a device
// that was admitted by a link. The device that admitted it writes the record (the device's name
// and the time, in the version's metadata "name" and "at", and as JSON in its bytes); the
// version's author is the device it paired through. Every device lists every recorded device.
inline constexpr std::string_view devicePrefix = "quillfort.device.";

// Converts a stored last-seen value: 0 or less is the zero time, up to 10^12 Unix seconds, above
// that Unix milliseconds.
base::WallTime seen(int64_t v);



class Guard;

// The error of a pass whose changes from the paired devices could not be stored (a full disk).
inline constexpr std::string_view diskFullError =
    "this device's disk is full: changes from your other devices are not stored here until there is room";

// The error of a pairing link that was changed or cut short on its way from the other device.
inline constexpr std::string_view damagedLinkError =
    "this pairing link is damaged (a character is missing or was changed): copy it again from your other device, "
    "or make a new one there";

// The error of a start that found no room on the disk to open the library.
inline constexpr std::string_view diskFullAtStart = "this device's disk is full: the library cannot be opened here";

// Whether st failed for want of room on the file system that holds path: the store says so (a
// full disk or quota), or an I/O error came while that file system has next to no room left (the
// database's shared-memory file that cannot grow says no more than "disk I/O error").
bool OutOfRoom(const std::string& path, const base::Status& st);

// The removed-device file beside the library directory.
std::string removedFile(const std::string& libraryDir);
// The record of this device's own removal, beside the library directory: one JSON object with
// the vault's removed-device keys ("id", "name", "at", "by"), mode 0600.
std::string removedSelfFile(const std::string& libraryDir);

class Node : public vault::Backend {
 public:
  // Makes or opens the library and starts the engine node and the sync loop. ctx ends a join
  // between and inside rounds (the library is then removed again).
  static base::Result<std::unique_ptr<Node>> Start(Config cfg,
                                                   const base::Context& ctx = base::Context::Background());
  // Stops the sync loop, then the engine node. Idempotent. The destructor calls it.
  void Stop();
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::string Library() const;
  std::string DeviceName() const;
  std::string ID() const;
  // The engine node's bound sync port.
  int Port() const;
  vexil::node::Node& Engine() { return *n_; }
  vexil::repo::Repo& Repo();

  // ---- Sync loop ----
  // Asks for a pass now; a request already pending makes this one a no-op. Never blocks.
  void Kick();
  // Asks the loop to fetch the vault blobs this device lacks now, without a pass (a peer has just
  // pushed its operations here). Never blocks.
  void FetchNow();
  // One pass: forget removed devices, sync with the known peers, fetch missing vault blobs,
  // record the outcome. The sync thread calls it; a test may call it too: passes and fetches run
  // one at a time, so each outcome is recorded after the one before it. Returns this pass's
  // outcome as LastSync() read right after it (a later pass may have replaced LastSync() by the
  // time the caller reads it); when Stop ended the pass, nothing is recorded and the error is the
  // cancellation's.
  std::pair<base::WallTime, std::string> Sync();
  // End of the last clean pass (zero until then) and the error of the last pass (empty after a
  // clean one).
  std::pair<base::WallTime, std::string> LastSync() const;
  // Whether the last pass failed only for versions made by devices that are removed by now (the
  // pass ran before this device learnt of their removal): nothing a later pass could bring.
  bool FailedOnRemovedOnly() const;
  // How many passes ran (tests and benchmarks).
  int Passes() const;
  // How the join that made this library went: rounds, their time and the first fetch's time
  // (zero when the library was not joined by this start).
  struct JoinStats {
    int Rounds = 0;
    std::chrono::nanoseconds RoundsTime{0};
    std::chrono::nanoseconds PullTime{0};
  };
  JoinStats Joined() const { return joined_; }

  // ---- vault::Backend ----
  base::Result<std::vector<vault::Blob>> Heads(std::string_view prefix) override;
  base::Status Put(std::string_view name, std::string_view data,
                   const std::vector<std::string>& replaces) override;
  // The bytes are checked against the version's name: a copy that fails the check is removed (so
  // it is fetched again, and offered to no paired device) and the read fails.
  base::Result<std::string> Read(std::string_view hash) override;
  base::Result<std::vector<std::string>> Replaced(std::string_view hash) override;
  // The node id of the device whose operation added the version.
  std::string Origin(std::string_view hash) override;
  // When this version's bytes came to this device (its blob's write time).
  std::optional<base::WallTime> HeldSince(std::string_view hash) override;
  // How many versions whose copy here was found damaged (and removed) since the start are not held
  // again yet.
  int Damaged();
  // Those versions' hashes.
  std::vector<std::string> DamagedVersions();

  // While changes of the paired devices cannot be stored here for want of room (a full disk): the
  // store's error; empty once they can be stored again. A pass meanwhile ends with diskFullError.
  std::string StorageFull();

  // The paired devices, most recently seen first, never this device or a removed one.
  std::vector<Peer> Peers();
  // Every device of the vault as the Devices screen lists it, in an order that stays put: by name
  // (letter case aside), then by id. The paired devices, the devices that have not finished joining
  // here (Joining), and the devices other devices paired (Through); never this device or a removed
  // one.
  std::vector<Peer> Devices();

  // ---- Pairing links ----
  // A link for the first of this device's addresses.
  base::Result<std::string> Invite();
  // A link naming host and the sync port (IPv6 in brackets).
  base::Result<std::string> InviteAt(const std::string& host);

  // ---- Removal ----
  // Marks devices removed: (whether this device's own id was among them, the file's write error).
  std::pair<bool, base::Status> Remove(const std::vector<std::string>& ids);
  // Whether the guard refuses the id.
  bool Removed(const std::string& id) const;
  // Who removed which device and when (the vault's list): a removed device that dials this one is
  // told so with its refusal.
  void Describe(const std::vector<vault::RemovedDevice>& list);
  // This device's removal as a paired device reported it by refusing it: who, when (the remover's
  // word when it gave it, else the refusing device's name and the time of the refusal). Kept in
  // removedSelfFile; none until a refusal came. A device that refused this one is forgotten, so
  // it is not dialled again.
  std::optional<vault::RemovedDevice> RemovedHere() const;

 private:
  Node();
  static base::Result<std::unique_ptr<Node>> start(Config cfg, const base::Context& ctx);
  void loop();
  void pull();
  // Fetches the vault blobs not held here; the last failed fetch's error.
  base::Status fetchMissing();
  // The known peers' last-seen values.
  std::map<std::string, int64_t> lastSeen();
  // Hands the vault's current versions held here to each paired device that the pass just made
  // reached (its last-seen value moved on from seenBefore) and that does not hold them: a device
  // that cannot dial this one gets them on a connection this one opens.
  void pushHeld(const std::map<std::string, int64_t>& seenBefore);
  // Records a pass's or a fetch's outcome; returns LastSync() as it left it.
  std::pair<base::WallTime, std::string> note(const base::Status& err);
  void forgetRemoved();
  // A known peer's hello without a link's secret: a device that joined here gets its address.
  void joined(const vexil::sync::HelloInfo& h);
  // A hello admitted here by a link: the device is recorded in the vault, once.
  void recordDevice(const vexil::sync::HelloInfo& h);
  // Adds data as a version of the named document, superseding replaces, with the given metadata.
  base::Status addVersion(vexil::repo::Repo& r, std::string_view name, std::string_view data,
                          const std::vector<std::string>& replaces, const std::map<std::string, std::string>& meta);
  // A known peer refused this device as removed.
  void removedBy(const std::string& peerID, const std::string& peerName, const vexil::bencode::Dict& told);

  std::unique_ptr<vexil::node::Node> n_;
  // The repository as the sync server's hello hook reaches it (none until the engine node runs).
  std::atomic<vexil::repo::Repo*> hellos_{nullptr};
  std::string dir_;
  base::Logger log_;
  std::function<void()> onSync_;
  std::shared_ptr<Guard> guard_;

  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;

  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool stopping_ = false;
  bool kicked_ = false;
  bool fetchAsked_ = false;
  std::thread thread_;
  std::once_flag stopped_;
  // Held through a pass or a fetch of missing blobs.
  std::mutex passMu_;

  mutable std::mutex mu_;
  base::WallTime lastSync_{};
  std::string lastErr_;
  // The last fetch's kept error and the devices that made the versions it could not fetch.
  std::string fetchErr_;
  std::set<std::string> fetchFrom_;
  int passes_ = 0;
  JoinStats joined_;
  std::optional<vault::RemovedDevice> removedHere_;
  std::set<std::string> damaged_;  // hashes whose copy here failed its check
  std::set<std::pair<std::string, std::string>> pushed_;  // (peer, hash) handed over since the start
  std::mutex recordMu_;  // one device record written at a time: a device gets one
};


}  // namespace quillfort::node
