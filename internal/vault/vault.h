// The encrypted password vault of one device.
//
// The vault keeps three kinds of named documents in the device's library, reached through Backend:
// the header "quillfort.vault" (the data key wrapped under the master password), one sealed
// document per login ("quillfort.entry." + id), and the sealed removed-device list
// "quillfort.removed". Documents sync between paired devices like any library file, so versions
// written concurrently on two devices can both be current; the vault settles that itself when it
// reads: a version that keeps the login beats a removal made beside it, then the greatest
// modification time wins, then the greater device name; changes of different fields are merged.
// A save is stamped later than every version it replaces, except one stamped far ahead of this
// device's clock: that one's clock is wrong, it is told, and the save keeps this device's time.
// A login none of whose current versions is here yet shows the newest earlier version held here.
//
// While unlocked it holds the 32-byte data key and a decoded copy of every login; locking wipes
// both. One mutex guards key, entries and the skipped count; storage access, key derivation and
// sealing always run outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/status.h"
#include "vault/entry.h"
#include "vault/header.h"

namespace quillfort::vault {

inline const base::Status& ErrLocked = base::Sentinel("the vault is locked");
inline const base::Status& ErrNoVault = base::Sentinel("there is no vault on this device yet");
// A saved data key that nothing held on this device can check yet (no login or removed-device
// list has arrived): neither accepted nor known to be wrong.
inline const base::Status& ErrKeyUnchecked =
    base::Sentinel("nothing on this device can check the saved key yet");

// Document names.
inline constexpr std::string_view kHeaderName = "quillfort.vault";
inline constexpr std::string_view kEntryPrefix = "quillfort.entry.";
inline constexpr std::string_view kRemovedName = "quillfort.removed";
std::string entryName(std::string_view id);

// How far ahead of this device's clock a version's stamp may be before the clock that stamped it is
// taken to be wrong. A version only ever arrives after it was made, so a right clock's stamps are
// never ahead by more than the two clocks differ: clocks set by the network differ by far less than
// a second, and one left to itself drifts by seconds a week, while the usual wrong settings (an
// hour, a zone, a day, a date typed in by hand) are far more.
inline constexpr std::chrono::milliseconds kFarAhead = std::chrono::minutes(5);

// One current version of a document as the storage lists it.
struct Blob {
  std::string Name;
  std::string Hash;  // what Read takes
  friend bool operator==(const Blob&, const Blob&) = default;
};

// The storage the vault needs. Implementations are called from several threads.
class Backend {
 public:
  virtual ~Backend() = default;
  // Every current version of every document whose name begins with prefix (several versions of
  // one name may be current at once; deleted documents are not listed).
  virtual base::Result<std::vector<Blob>> Heads(std::string_view prefix) = 0;
  // Stores data as a new version of the named document superseding the listed versions; an empty
  // list supersedes nothing.
  virtual base::Status Put(std::string_view name, std::string_view data,
                           const std::vector<std::string>& replaces) = 0;
  // The bytes of one version; an error when this device does not hold them yet.
  virtual base::Result<std::string> Read(std::string_view hash) = 0;
  // The versions that this version superseded when it was stored (what its Put listed). A storage
  // that keeps no such record answers none, and then concurrent versions are never merged.
  virtual base::Result<std::vector<std::string>> Replaced(std::string_view hash) {
    (void)hash;
    return std::vector<std::string>{};
  }
  // The node id of the device that stored this version, also while its bytes are not here; empty
  // when the storage does not know.
  virtual std::string Origin(std::string_view hash) {
    (void)hash;
    return std::string();
  }
  // Since when this device holds the bytes of this version; nothing when it does not hold them or
  // the storage does not know.
  virtual std::optional<base::WallTime> HeldSince(std::string_view hash) {
    (void)hash;
    return std::nullopt;
  }
};

// One removed device, as kept in "quillfort.removed".
struct RemovedDevice {
  std::string ID;    // node id, as the caller gave it
  std::string Name;  // its device name at removal
  int64_t At = 0;    // Unix milliseconds of the removal
  std::string By;    // device name of the remover
  friend bool operator==(const RemovedDevice&, const RemovedDevice&) = default;
};

// The login that combines concurrent versions of one login (heads) made from the version base:
// each field from the head that changed it, a field changed by several from the later of them
// (greater Modified, then greater Device). It carries the newest head's Device and its Modified
// plus one, so devices that merge the same versions write the same login.
Entry MergeEntries(const Entry& base, const std::vector<Entry>& heads);

// Something a refresh found that the user of this device should be told once.
struct Notice {
  enum Kind {
    // A login deleted here came back: another device changed it without knowing of the delete.
    kKept,
    // A field changed here and on another device kept the other device's value.
    kReplaced,
    // The newest version of a login is held only by a removed device: it can never arrive, and
    // this device goes on with the newest version it holds.
    kLost,
    // A device's clock is far ahead of this one's (more than kFarAhead): its changes count as later
    // than they are until its clock is set right. Told once per device.
    kClock,
  };
  Kind kind = kKept;
  std::string ID;
  std::string Title;   // the login's title as listed now
  std::string Device;  // kKept: where it was changed; kReplaced: whose value was kept; kLost: the removed
                       // device; kClock: the device whose clock is ahead
  std::string Field;   // kReplaced: "title", "username", "password", "website" or "notes"
  std::string Value;   // kReplaced: the value kept, for title, username and website only (never a secret)
  int64_t Ahead = 0;   // kClock: how far ahead of this device's clock, in milliseconds
  friend bool operator==(const Notice&, const Notice&) = default;
};

class Vault {
 public:
  // A locked vault with no entries. opts sets the clock and the cost of headers written here.
  static std::shared_ptr<Vault> New(std::shared_ptr<Backend> b, std::string device,
                                    Options opts = {});
  Vault(std::shared_ptr<Backend> b, std::string device, Options opts = {});
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // The readable headers, newest Changed first. Versions that cannot be read or parsed are left
  // out; only a failure to list is an error.
  base::Result<std::vector<Header>> headers();
  // Whether at least one readable header exists.
  base::Result<bool> Exists();

  // Makes a new vault and leaves it unlocked and empty.
  base::Status Create(std::string_view password);
  // Unlocks with the master password: headers are tried newest first.
  base::Status Unlock(std::string_view password);
  // Unlocks with a saved data key (fingerprint unlock). The key is accepted only once a stored
  // login or removed-device list opens with it. ErrWrongPassword when one held here does not
  // open with it; ErrKeyUnchecked when nothing held here can tell.
  base::Status UnlockWithKey(std::string_view key);
  void Lock();
  bool Unlocked() const;
  // A copy of the data key (the caller wipes it), or nothing while locked.
  std::optional<std::string> Key() const;

  // Re-reads every current login version and settles conflicts.
  base::Status Refresh();
  // Live logins sorted by case-folded title, then id. Empty while locked.
  std::vector<Entry> Entries() const;
  // One live login.
  std::optional<Entry> Get(std::string_view id) const;
  // How many login versions the last refresh could not read or open.
  int Skipped() const;
  // The title of a login whose current versions cannot be read here, from the newest older
  // version of it that this device holds and can open; empty when there is none (or locked).
  std::string FormerTitle(std::string_view id);

  // Whether the last refresh met a current version of this login whose bytes this device does not
  // hold yet.
  bool Arriving(std::string_view id) const;
  // The hash of the version of this login that the vault shows; empty when none (or locked).
  std::string Version(std::string_view id) const;

  // What the refreshes since the last call found to tell the user, each thing once.
  std::vector<Notice> TakeNotices();
  // What was told already, as keys that hold no secret (version hashes and field names). The
  // application keeps them across restarts and hands them back with SetTold, so that each thing
  // is told once on this device, not once per start.
  std::vector<std::string> Told() const;
  void SetTold(const std::vector<std::string>& keys);

  // Writes one login version. On success e becomes the login as written (id, Modified and Device
  // filled in). A refresh failure after the write is returned, yet the version is stored and e is
  // updated all the same.
  base::Status Save(Entry& e);
  // Writes a tombstone for a login that was seen; "no entry %s" for one that was not, and on a
  // locked vault, which holds none.
  base::Status Delete(std::string_view id);
  // Rewraps the data key under a new password, superseding every current header version.
  base::Status ChangePassword(std::string_view old_password, std::string_view new_password);

  // The merged removed-device list, oldest removal first.
  base::Result<std::vector<RemovedDevice>> RemovedDevices();
  // Records a removal unless the id is listed already.
  base::Status RemoveDevice(std::string_view id, std::string_view name);

  const std::string& Device() const { return device_; }

 private:
  struct entryHead {
    Entry e;
    std::vector<std::string> hashes;  // every version read and opened, the winner's among them
    std::string winner;               // the hash of e's version
    std::vector<int64_t> stamps;      // the Modified of each version in hashes, in the same order
  };
  using EntryMap = std::map<std::string, entryHead, std::less<>>;

  struct removedList {
    std::vector<RemovedDevice> list;
    std::vector<std::string> hashes;  // versions that were read and opened
    size_t refused = 0;               // versions that were read but did not open with the key
  };

  base::Status putHeader(const Header& h, const std::vector<std::string>& replaces);
  // refused is set when the version was read but does not open with the key; missing when this
  // device does not hold its bytes yet.
  base::Result<Entry> readEntry(std::string_view key, const Blob& b, bool* refused = nullptr,
                                bool* missing = nullptr);
  base::Result<removedList> removed(std::string_view key);
  // Refresh's work; found counts the logins that opened with the key, refused the versions held
  // here that did not.
  base::Status refresh(size_t* found, size_t* refused = nullptr);
  // One reading of every login; with mayMerge, the current versions of a login made concurrently
  // are merged first (and the logins read once more).
  base::Status refreshPass(size_t* found, size_t* refused, bool mayMerge);
  // The newest version held here among those the given versions replaced, directly or through
  // versions not held here either; none when there is none.
  std::optional<entryHead> heldBefore(std::string_view key, const std::string& name,
                                      const std::vector<std::string>& from);
  // The device whose clock stamped version hash (stored by device with the stamp modified, which is
  // ahead of horizon): that device, unless the version carries on a stamp as far ahead from a
  // version it replaced (a merge is stamped after the versions it combines).
  std::string aheadFrom(std::string_view key, const std::string& name, const std::string& hash,
                        const std::string& device, int64_t modified, int64_t horizon);
  // Whether the version hash (opened as e) was saved here over a version that other replaced too.
  bool savedOver(const std::string& hash, const Entry& e, const std::string& other);
  // Notices for the fields that this device changed in one of the given versions (the ones the
  // login w shown now combines) and that keep another device's value instead.
  void replacedFields(std::string_view key, const std::string& name, const std::vector<std::string>& versions,
                      const Entry& w, std::vector<std::pair<std::string, Notice>>& notes);
  // The nearest versions that every one of the given versions comes from (by what each version
  // replaced); none when they share none.
  base::Result<std::vector<std::string>> commonVersions(const std::vector<std::string>& heads);
  // Writes one version of the login that supersedes the given current versions (all of them
  // opened, hashes in the same order) and holds each field from the version that changed it since
  // the version they all came from; a field changed by several, from the one whose value was set
  // later (a merge's value was set when the version it took it from got it). Nothing is written
  // (false) when a version is a removal, when the common version is not held here, when a version
  // a merge on the way took its values from is not held here (a device that holds it merges), or
  // when the winner already holds every change.
  bool merge(std::string_view key, const std::string& name, const Entry& winner, const std::vector<Entry>& heads,
             const std::vector<std::string>& hashes);
  // A copy of the data key, or ErrLocked.
  base::Result<std::string> keyCopy() const;
  // Installs a key (and an empty map) under the lock.
  void install(std::string key);
  static void wipeEntries(EntryMap& m);

  std::shared_ptr<Backend> b_;
  std::string device_;
  Options opts_;

  mutable std::mutex mu_;
  std::optional<std::string> key_;
  std::optional<EntryMap> entries_;
  int skipped_ = 0;
  std::set<std::string, std::less<>> arriving_;  // names of logins with a version not held here
  std::vector<Notice> notices_;                  // not taken yet
  std::set<std::string, std::less<>> told_;      // what was told already (kept across a lock)
};

}  // namespace quillfort::vault
