#include "vault/vault.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "vault/codec.h"

namespace quillfort::vault {

namespace {

// Wipes a secret held in a local when the scope ends, on every path.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  ~WipeOnExit() { Wipe(s_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& s_;
};

// What told_ keeps for a device whose clock was told to be ahead, before its name.
constexpr std::string_view kAheadTag = "clock:";

// The latest stamp a right clock can have put on a version that is here when this device's clock
// reads now.
int64_t farAhead(int64_t now) {
  const int64_t bound = kFarAhead.count();
  return now > std::numeric_limits<int64_t>::max() - bound ? std::numeric_limits<int64_t>::max() : now + bound;
}

// Whether version a beats version b of one login: the later modification, then the greater device
// name; a full tie keeps b (the earlier winner).
bool newer(const Entry& a, const Entry& b) {
  if (a.Modified != b.Modified) return a.Modified > b.Modified;
  return a.Device > b.Device;
}

// Whether version a is shown before version b, both current versions of one login: a version that
// keeps the login beats a removal (neither knew of the other, and a change made without knowledge
// of a delete is not dropped: a delete is easy to repeat, a lost password is not); then `newer`.
bool beats(const Entry& a, const Entry& b) {
  if (a.Deleted != b.Deleted) return !a.Deleted;
  return newer(a, b);
}

// The names the notices give the fields of kMergedFields, and whether a notice may show the value
// (a password or a note may hold a secret: only the field is named).
constexpr const char* kFieldNames[] = {"title", "username", "password", "website", "notes"};
constexpr bool kFieldShown[] = {true, true, false, true, false};

// The fields a user edits, the ones a merge takes one by one.
constexpr std::string Entry::*kMergedFields[] = {&Entry::Title, &Entry::Username, &Entry::Password,
                                                 &Entry::URL, &Entry::Notes};

bool sameFields(const Entry& a, const Entry& b) {
  for (auto f : kMergedFields) {
    if (a.*f != b.*f) return false;
  }
  return a.Deleted == b.Deleted;
}

// Wipes a login held in a local when the scope ends.
struct WipeEntryOnExit {
  Entry& e;
  ~WipeEntryOnExit() { WipeEntry(e); }
};

// Wipes every login of a list when the scope ends.
struct WipeEntriesOnExit {
  std::vector<Entry>& list;
  ~WipeEntriesOnExit() {
    for (Entry& e : list) WipeEntry(e);
  }
};

// How many versions of one login the search for a common version looks at, at most; a history
// longer than that leaves the versions unmerged.
constexpr size_t kMaxAncestry = 4096;

// When a field's value was set: the stamps of the version that set it.
struct Stamp {
  int64_t Modified = 0;
  std::string Device;
};

bool later(const Stamp& a, const Stamp& b) {
  if (a.Modified != b.Modified) return a.Modified > b.Modified;
  return a.Device > b.Device;
}

constexpr size_t kFieldCount = std::size(kMergedFields);
using FieldStamps = std::array<Stamp, kFieldCount>;

FieldStamps stampsOf(const Entry& e) {
  FieldStamps out;
  out.fill(Stamp{e.Modified, e.Device});
  return out;
}

// MergeEntries with the time each head's value of each field was set (set[i][k] for heads[i] and
// kMergedFields[k]).
Entry mergeSet(const Entry& base, const std::vector<Entry>& heads, const std::vector<FieldStamps>& set) {
  Entry out = base;
  out.Deleted = false;
  if (heads.empty()) return out;
  // The stamps of the newest head, one millisecond on: the merge is no later than the changes it
  // combines, and devices that merge the same versions write the same login.
  const Entry* newest = &heads.front();
  for (const Entry& h : heads) {
    if (newer(h, *newest)) newest = &h;
  }
  out.ID = newest->ID;
  out.Device = newest->Device;
  out.Modified = newest->Modified == std::numeric_limits<int64_t>::max() ? newest->Modified : newest->Modified + 1;
  for (size_t k = 0; k < kFieldCount; ++k) {
    const auto f = kMergedFields[k];
    // Of the heads that changed the field, the later change; a full tie of stamps goes to the
    // greater value, so the order the heads come in does not matter.
    size_t from = heads.size();
    for (size_t i = 0; i < heads.size(); ++i) {
      const Entry& h = heads[i];
      if (h.*f == base.*f) continue;
      if (from == heads.size() || later(set[i][k], set[from][k]) ||
          (!later(set[from][k], set[i][k]) && h.*f > heads[from].*f)) {
        from = i;
      }
    }
    if (from != heads.size()) out.*f = heads[from].*f;
  }
  return out;
}

// When a version's values were set, read back through what it superseded. A version that
// superseded several (a merge, or a save over versions not merged yet) set only the values that none
// of them held; any other value it holds was set when the one it came from got it. A version that
// superseded one or none counts as having set every value it holds: the versions before it are not
// held on every device, and every device that merges must come to the same login.
class FieldHistory {
 public:
  using Reader = std::function<base::Result<Entry>(const std::string& hash)>;
  FieldHistory(Backend& b, Reader read) : b_(b), read_(std::move(read)) {}
  ~FieldHistory() {
    for (auto& [h, e] : versions_) WipeEntry(e);
  }
  FieldHistory(const FieldHistory&) = delete;
  FieldHistory& operator=(const FieldHistory&) = delete;

  // When each field of version hash (opened as e) that differs from base got its value (the others
  // keep e's stamps). An error when a version on the way is not held here, or the way is too long:
  // then nothing is merged.
  base::Result<FieldStamps> of(const std::string& hash, const Entry& e, const Entry& base) {
    FieldStamps out = stampsOf(e);
    for (size_t k = 0; k < kFieldCount; ++k) {
      if (e.*kMergedFields[k] == base.*kMergedFields[k]) continue;
      auto s = setAt(hash, e, k);
      if (!s.ok()) return s.status();
      out[k] = std::move(*s);
    }
    return out;
  }

 private:
  base::Result<Stamp> setAt(const std::string& hash, const Entry& e, size_t k) {
    const auto key = std::make_pair(hash, k);
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    if (++steps_ > kMaxAncestry) return base::Error("the login's history is too long to merge");
    auto parents = b_.Replaced(hash);
    if (!parents.ok()) return parents.status();
    Stamp out{e.Modified, e.Device};
    if (parents->size() > 1) {
      const auto f = kMergedFields[k];
      std::optional<Stamp> from;
      for (const std::string& p : *parents) {
        auto pe = version(p);
        if (!pe.ok()) return pe.status();
        if ((*pe)->*f != e.*f) continue;
        auto s = setAt(p, **pe, k);
        if (!s.ok()) return s.status();
        if (!from || later(*s, *from)) from = std::move(*s);
      }
      if (from) out = std::move(*from);
    }
    memo_.emplace(key, out);
    return out;
  }
  base::Result<const Entry*> version(const std::string& hash) {
    auto it = versions_.find(hash);
    if (it == versions_.end()) {
      auto e = read_(hash);
      if (!e.ok()) return e.status();
      it = versions_.emplace(hash, std::move(*e)).first;
    }
    return &it->second;
  }

  Backend& b_;
  Reader read_;
  std::map<std::string, Entry> versions_;
  std::map<std::pair<std::string, size_t>, Stamp> memo_;
  size_t steps_ = 0;
};

}  // namespace

Entry MergeEntries(const Entry& base, const std::vector<Entry>& heads) {
  std::vector<FieldStamps> set;
  for (const Entry& h : heads) set.push_back(stampsOf(h));
  return mergeSet(base, heads, set);
}

std::string entryName(std::string_view id) {
  std::string n(kEntryPrefix);
  n.append(id);
  return n;
}

std::shared_ptr<Vault> Vault::New(std::shared_ptr<Backend> b, std::string device, Options opts) {
  return std::make_shared<Vault>(std::move(b), std::move(device), opts);
}

Vault::Vault(std::shared_ptr<Backend> b, std::string device, Options opts)
    : b_(std::move(b)), device_(std::move(device)), opts_(opts) {}

Vault::~Vault() { Lock(); }

// ---- Headers ----------------------------------------------------------------------------------

base::Result<std::vector<Header>> Vault::headers() {
  auto heads = b_->Heads(kHeaderName);
  if (!heads.ok()) return heads.status();
  std::vector<Header> out;
  for (const Blob& blob : *heads) {
    if (blob.Name != kHeaderName) continue;
    auto data = b_->Read(blob.Hash);
    if (!data.ok()) continue;
    auto h = ParseHeader(*data);
    if (h.ok()) out.push_back(std::move(*h));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Header& a, const Header& b) { return a.Changed > b.Changed; });
  return out;
}

base::Result<bool> Vault::Exists() {
  auto hs = headers();
  if (!hs.ok()) return hs.status();
  return !hs->empty();
}

base::Status Vault::putHeader(const Header& h, const std::vector<std::string>& replaces) {
  return b_->Put(kHeaderName, MarshalHeader(h), replaces);
}

// ---- Unlocking --------------------------------------------------------------------------------

void Vault::install(std::string key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (key_) Wipe(*key_);
  key_ = std::move(key);
  if (entries_) wipeEntries(*entries_);
  entries_.emplace();
}

void Vault::wipeEntries(EntryMap& m) {
  for (auto& [id, head] : m) WipeEntry(head.e);
  m.clear();
}

base::Result<std::string> Vault::keyCopy() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!key_) return ErrLocked;
  return *key_;
}

base::Status Vault::Create(std::string_view password) {
  auto hs = headers();
  if (!hs.ok()) return hs.status();
  if (!hs->empty()) return base::Error("this device already has a vault");
  auto made = NewHeader(password, device_, opts_);
  if (!made.ok()) return made.status();
  WipeOnExit wipe(made->key);
  RETURN_IF_ERROR(putHeader(made->header, {}));
  install(std::move(made->key));
  return {};
}

base::Status Vault::Unlock(std::string_view password) {
  auto hs = headers();
  if (!hs.ok()) return hs.status();
  if (hs->empty()) return ErrNoVault;
  for (const Header& h : *hs) {
    auto key = h.Unlock(password);
    if (key.ok()) {
      install(std::move(*key));
      return Refresh();
    }
    if (!key.status().Is(ErrWrongPassword)) return key.status();
  }
  return ErrWrongPassword;
}

base::Status Vault::UnlockWithKey(std::string_view key) {
  auto hs = headers();
  if (!hs.ok()) return hs.status();
  if (hs->empty()) return ErrNoVault;
  if (key.size() != kKeySize) return ErrWrongPassword;
  install(std::string(key));
  size_t found = 0;
  size_t refused = 0;
  base::Status st = refresh(&found, &refused);
  if (!st.ok()) {
    Lock();
    return st;
  }
  if (found > 0) return {};
  // No login opened with this key. Logins saved under a wrong key would be unreadable on every
  // other device, so the key must be proved by something sealed with the real one: the
  // removed-device list is the only other such document (the header's wrapped key opens only with
  // the password). Nothing to prove it with: refuse, the password unlock still works. The key is
  // wrong only when a document held here does not open with it; when nothing held can tell, it
  // may well be right once the documents arrive.
  auto r = removed(key);
  if (r.ok() && !r->hashes.empty()) return {};
  Lock();
  if (!r.ok()) return r.status();
  return refused > 0 || r->refused > 0 ? ErrWrongPassword : ErrKeyUnchecked;
}

void Vault::Lock() {
  std::lock_guard<std::mutex> lock(mu_);
  if (key_) {
    Wipe(*key_);
    key_.reset();
  }
  if (entries_) {
    wipeEntries(*entries_);
    entries_.reset();
  }
  arriving_.clear();
  for (Notice& n : notices_) {
    Wipe(n.Title);
    Wipe(n.Value);
  }
  notices_.clear();
}

bool Vault::Unlocked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return key_.has_value();
}

std::optional<std::string> Vault::Key() const {
  std::lock_guard<std::mutex> lock(mu_);
  return key_;
}

// ---- Reading logins ---------------------------------------------------------------------------

base::Result<Entry> Vault::readEntry(std::string_view key, const Blob& b, bool* refused, bool* missing) {
  auto data = b_->Read(b.Hash);
  if (!data.ok()) {
    if (missing != nullptr) *missing = true;
    return data.status();
  }
  auto plain = open(key, entryAAD(b.Name), *data);
  if (!plain.ok()) {
    if (refused != nullptr) *refused = true;
    return plain.status();
  }
  auto e = DecodeEntry(*plain);
  Wipe(*plain);
  if (!e.ok()) return e.status();
  if (entryName(e->ID) != b.Name) {
    WipeEntry(*e);
    return base::Error("entry id does not match its file");
  }
  return e;
}

base::Status Vault::Refresh() { return refresh(nullptr); }

base::Status Vault::refresh(size_t* found, size_t* refused) { return refreshPass(found, refused, true); }

base::Status Vault::refreshPass(size_t* found, size_t* refused, bool mayMerge) {
  auto key = keyCopy();
  if (!key.ok()) return key.status();
  WipeOnExit wipe(*key);
  auto heads = b_->Heads(kEntryPrefix);
  if (!heads.ok()) return heads.status();

  // Every listed version opened, a large vault's on a few threads (each version stands alone, and
  // the backend takes calls from several threads).
  const std::vector<Blob>& list = *heads;
  struct opened {
    std::optional<Entry> e;
    bool refused = false;
    bool missing = false;
  };
  std::vector<opened> all(list.size());
  auto openFrom = [&](std::atomic<size_t>& next) {
    constexpr size_t kStep = 64;
    for (size_t from; (from = next.fetch_add(kStep)) < list.size();) {
      for (size_t i = from; i < std::min(list.size(), from + kStep); ++i) {
        auto e = readEntry(*key, list[i], &all[i].refused, &all[i].missing);
        if (e.ok()) all[i].e = std::move(*e);
      }
    }
  };
  {
    std::atomic<size_t> next{0};
    const unsigned hw = std::thread::hardware_concurrency();
    const size_t helpers = list.size() < 512 ? 0 : std::clamp<size_t>(hw == 0 ? 1 : hw, 1, 4) - 1;
    std::vector<std::thread> threads;
    for (size_t i = 0; i < helpers; ++i) threads.emplace_back([&] { openFrom(next); });
    openFrom(next);
    for (auto& t : threads) t.join();
  }

  // The devices removed from the vault (lower-cased id -> record): a version that only such a device
  // stored, whose bytes are not here, can never arrive.
  std::map<std::string, const RemovedDevice*, std::less<>> removedNames;
  std::optional<removedList> removals;
  bool anyMissing = false;
  for (const opened& o : all) anyMissing = anyMissing || o.missing;
  if (anyMissing) {
    auto r = removed(*key);
    if (r.ok()) {
      removals = std::move(r).value();
      for (const RemovedDevice& d : removals->list) removedNames.emplace(codec::ToLower(d.ID), &d);
    }
  }

  // What the last refresh showed (no secrets): a change of a login's winner since then is what
  // the notices speak of.
  struct shownBefore {
    std::string winner;
    std::vector<std::string> hashes;
    bool deletedHere = false;
  };
  std::optional<std::map<std::string, shownBefore, std::less<>>> before;
  // Devices whose clock was told to be ahead, and this one: a version it stamped far ahead was
  // stamped while its clock was ahead, which it is no longer if the version looks ahead now.
  std::set<std::string, std::less<>> aheadTold{device_};
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = told_.lower_bound(kAheadTag); it != told_.end() && it->starts_with(kAheadTag); ++it) {
      aheadTold.insert(it->substr(kAheadTag.size()));
    }
    if (entries_) {
      before.emplace();
      for (const auto& [id, h] : *entries_) {
        before->emplace(id, shownBefore{h.winner, h.hashes, h.e.Deleted && h.e.Device == device_});
      }
    }
  }

  // By document name, keeping the listing's order within a name.
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return list[a].Name < list[b].Name; });

  // Versions stamped far ahead of this device's clock, by a device not told of yet: (name, hash,
  // device, stamp).
  const int64_t now = opts_.Clock().UnixMillis();
  const int64_t horizon = farAhead(now);
  struct ahead {
    std::string name, hash, device;
    int64_t modified;
  };
  std::vector<ahead> aheads;
  EntryMap fresh;
  std::set<std::string, std::less<>> arriving;
  std::vector<std::pair<std::string, Notice>> notes;  // (what makes it one thing to tell, the notice)
  int skipped = 0;
  bool merged = false;
  for (size_t k = 0; k < order.size();) {
    const std::string& name = list[order[k]].Name;
    std::optional<entryHead> best;
    std::vector<Entry> opens;  // every version of this name that opened
    WipeEntriesOnExit wipeOpens{opens};
    std::vector<std::string> openHashes;
    std::vector<std::string> missing;                    // current versions whose bytes are not here
    std::vector<std::pair<std::string, const RemovedDevice*>> lost;  // (hash, removed device) that never come
    std::vector<std::string> deletedHere;                // current removals made on this device
    for (; k < order.size() && list[order[k]].Name == name; ++k) {
      opened& o = all[order[k]];
      const std::string& hash = list[order[k]].Hash;
      if (!o.e) {
        if (o.missing) {
          auto gone = removedNames.find(codec::ToLower(b_->Origin(hash)));
          if (gone != removedNames.end()) {
            lost.emplace_back(hash, gone->second);
            continue;
          }
          missing.push_back(hash);
          arriving.insert(name);
        }
        ++skipped;
        if (o.refused && refused != nullptr) ++*refused;
        continue;
      }
      if (o.e->Deleted && o.e->Device == device_) deletedHere.push_back(hash);
      if (o.e->Modified > horizon && !aheadTold.contains(o.e->Device)) {
        aheads.push_back(ahead{name, hash, o.e->Device, o.e->Modified});
      }
      opens.push_back(*o.e);
      openHashes.push_back(hash);
      if (!best) {
        best = entryHead{std::move(*o.e), {hash}, hash, {}};
        best->stamps.push_back(best->e.Modified);
        continue;
      }
      best->hashes.push_back(hash);
      best->stamps.push_back(o.e->Modified);
      if (beats(*o.e, best->e)) {
        std::swap(best->e, *o.e);
        best->winner = hash;
      }
      WipeEntry(*o.e);
    }
    if (!best && (!missing.empty() || !lost.empty())) {
      // No current version is here: the newest earlier version held here stands meanwhile, so the
      // login stays listed and readable (also after a lock or a restart) until a newer one comes.
      std::vector<std::string> from = missing;
      for (const auto& [h, by] : lost) from.push_back(h);
      best = heldBefore(*key, name, from);
    }
    if (!best) continue;
    if (mayMerge && opens.size() > 1 && merge(*key, name, best->e, opens, openHashes)) merged = true;

    const Entry& w = best->e;
    if (!w.Deleted) {
      // A removal made here that a change made elsewhere, without knowledge of it, outlived.
      const shownBefore* was = nullptr;
      if (before) {
        auto it = before->find(w.ID);
        if (it != before->end()) was = &it->second;
      }
      if (was != nullptr && was->deletedHere) deletedHere.push_back(was->winner);
      std::string changedOn = w.Device != device_ ? w.Device : std::string();
      for (const Entry& o : opens) {
        if (changedOn.empty() && !o.Deleted && o.Device != device_) changedOn = o.Device;
      }
      for (const std::string& t : deletedHere) {
        if (!changedOn.empty()) notes.emplace_back("kept:" + t, Notice{Notice::kKept, w.ID, w.Title, changedOn, "", ""});
      }
      // Told where the change was lost, until this device carries on over it (a version saved
      // here over the same earlier version settles it): on a device that held the version shown
      // before the removal. One paired since, which never had the login otherwise, lost nothing.
      for (const auto& [h, by] : lost) {
        if (savedOver(best->winner, w, h)) continue;
        const auto since = b_->HeldSince(best->winner);
        if (since && *since > base::WallTime(std::chrono::milliseconds(by->At))) continue;
        notes.emplace_back("lost:" + h, Notice{Notice::kLost, w.ID, w.Title, by->Name, "", ""});
      }
      // The login shown combines versions, one of them this device's: several current ones, or a
      // new winner that replaced several. A field changed here that did not keep its value is told.
      if (opens.size() > 1) {
        replacedFields(*key, name, openHashes, w, notes);
      } else if (was != nullptr &&
                 std::find(was->hashes.begin(), was->hashes.end(), best->winner) == was->hashes.end()) {
        auto parents = b_->Replaced(best->winner);
        if (parents.ok() && parents->size() > 1) replacedFields(*key, name, *parents, w, notes);
      }
    }
    std::string id = best->e.ID;
    // Names, and so ids, come in ascending order: each goes at the end.
    fresh.insert_or_assign(fresh.end(), std::move(id), std::move(*best));
  }
  if (merged) {
    // What was read is superseded now: read again (a merge the second reading calls for waits for
    // the next refresh).
    wipeEntries(fresh);
    for (auto& [k, n] : notes) {
      Wipe(n.Title);
      Wipe(n.Value);
    }
    if (refused != nullptr) *refused = 0;
    return refreshPass(found, refused, false);
  }
  if (found != nullptr) *found = fresh.size();

  // Each device whose clock is far ahead, told once.
  std::vector<std::pair<std::string, Notice>> clocks;
  std::set<std::string, std::less<>> traced;  // the devices whose versions were traced back
  for (const ahead& a : aheads) {
    if (aheadTold.contains(a.device) || !traced.insert(a.device).second) continue;
    std::string dev = aheadFrom(*key, a.name, a.hash, a.device, a.modified, horizon);
    if (dev == device_ || !aheadTold.insert(dev).second) continue;
    Notice n;
    n.kind = Notice::kClock;
    n.Device = dev;
    n.Ahead = a.modified - now;
    clocks.emplace_back(std::string(kAheadTag) + dev, std::move(n));
  }

  std::lock_guard<std::mutex> lock(mu_);
  if (!key_) {  // locked meanwhile: the lock wins
    wipeEntries(fresh);
    return {};
  }
  if (entries_) {
    // A login whose every current version is still on its way keeps the version it showed until
    // now, rather than vanishing from the list meanwhile; Arriving says its edits must wait.
    for (auto& [id, head] : *entries_) {
      if (!fresh.contains(id) && arriving.contains(entryName(id))) fresh.emplace(id, std::move(head));
    }
    wipeEntries(*entries_);
  }
  // The logins' notices first: a clock that is ahead is what explains them.
  for (auto& [what, n] : notes) {
    if (told_.insert(what).second) notices_.push_back(std::move(n));
  }
  for (auto& [what, n] : clocks) {
    if (told_.insert(what).second) notices_.push_back(std::move(n));
  }
  entries_ = std::move(fresh);
  skipped_ = skipped;
  arriving_ = std::move(arriving);
  return {};
}

std::optional<Vault::entryHead> Vault::heldBefore(std::string_view key, const std::string& name,
                                                  const std::vector<std::string>& from) {
  // Back through what each version replaced, as far as versions not held here go.
  std::vector<std::string> work = from;
  std::set<std::string, std::less<>> visited(from.begin(), from.end());
  std::optional<entryHead> best;
  size_t steps = 0;
  while (!work.empty() && steps++ < kMaxAncestry) {
    std::string h = std::move(work.back());
    work.pop_back();
    auto parents = b_->Replaced(h);
    if (!parents.ok()) continue;
    for (const std::string& p : *parents) {
      if (!visited.insert(p).second) continue;
      bool missing = false;
      auto e = readEntry(key, Blob{name, p}, nullptr, &missing);
      if (!e.ok()) {
        if (missing) work.push_back(p);
        continue;
      }
      if (!best || beats(*e, best->e)) {
        if (best) WipeEntry(best->e);
        best = entryHead{std::move(*e), {p}, p, {}};
        best->stamps.push_back(best->e.Modified);
      } else {
        WipeEntry(*e);
      }
    }
  }
  return best;
}

void Vault::replacedFields(std::string_view key, const std::string& name, const std::vector<std::string>& versions,
                           const Entry& w, std::vector<std::pair<std::string, Notice>>& notes) {
  std::vector<Entry> ps;
  WipeEntriesOnExit wipePs{ps};
  bool here = false;
  for (const std::string& p : versions) {
    auto e = readEntry(key, Blob{name, p});
    if (!e.ok()) return;
    here = here || (!e->Deleted && e->Device == device_);
    ps.push_back(std::move(*e));
  }
  if (!here) return;
  auto nearest = commonVersions(versions);
  if (!nearest.ok() || nearest->empty()) return;
  std::vector<Entry> bases;
  WipeEntriesOnExit wipeBases{bases};
  for (const std::string& h : *nearest) {
    auto e = readEntry(key, Blob{name, h});
    if (!e.ok()) return;
    bases.push_back(std::move(*e));
  }
  size_t pick = 0;
  for (size_t i = 1; i < bases.size(); ++i) {
    if (newer(bases[i], bases[pick])) pick = i;
  }
  const Entry& base = bases[pick];
  for (size_t k = 0; k < kFieldCount; ++k) {
    const auto f = kMergedFields[k];
    for (size_t i = 0; i < ps.size(); ++i) {
      const Entry& mine = ps[i];
      if (mine.Deleted || mine.Device != device_ || mine.*f == base.*f || w.*f == mine.*f) continue;
      // The value kept is another device's change of the same field.
      for (const Entry& other : ps) {
        if (other.Device == device_ || other.Deleted || other.*f != w.*f || other.*f == base.*f) continue;
        notes.emplace_back("field:" + versions[i] + ":" + kFieldNames[k],
                           Notice{Notice::kReplaced, w.ID, w.Title, other.Device, kFieldNames[k],
                                  kFieldShown[k] ? w.*f : std::string()});
        break;
      }
      break;
    }
  }
}

std::string Vault::aheadFrom(std::string_view key, const std::string& name, const std::string& hash,
                             const std::string& device, int64_t modified, int64_t horizon) {
  // Back through the versions replaced as long as one of them is as far ahead: the first version
  // that got such a stamp got it from its own device's clock.
  std::string dev = device, at = hash;
  for (size_t steps = 0; steps < kMaxAncestry; ++steps) {
    auto parents = b_->Replaced(at);
    if (!parents.ok()) break;
    std::optional<std::pair<std::string, Stamp>> from;
    for (const std::string& p : *parents) {
      auto e = readEntry(key, Blob{name, p});
      if (!e.ok()) continue;
      Stamp st{e->Modified, e->Device};
      WipeEntry(*e);
      if (st.Modified > horizon && st.Modified <= modified && (!from || later(st, from->second))) from.emplace(p, st);
    }
    if (!from) break;
    at = from->first;
    dev = from->second.Device;
    modified = from->second.Modified;
  }
  return dev;
}

bool Vault::savedOver(const std::string& hash, const Entry& e, const std::string& other) {
  if (e.Device != device_) return false;
  auto mine = b_->Replaced(hash);
  auto theirs = b_->Replaced(other);
  if (!mine.ok() || !theirs.ok()) return false;
  for (const std::string& p : *mine) {
    if (std::find(theirs->begin(), theirs->end(), p) != theirs->end()) return true;
  }
  return false;
}

std::vector<std::string> Vault::Told() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {told_.begin(), told_.end()};
}

void Vault::SetTold(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(mu_);
  told_.insert(keys.begin(), keys.end());
}

std::vector<Notice> Vault::TakeNotices() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Notice> out = std::move(notices_);
  notices_.clear();
  return out;
}

base::Result<std::vector<std::string>> Vault::commonVersions(const std::vector<std::string>& heads) {
  // Every version each head comes from (itself included), and which versions each one replaced.
  std::map<std::string, std::vector<std::string>, std::less<>> replaced;
  std::vector<std::set<std::string, std::less<>>> from(heads.size());
  for (size_t i = 0; i < heads.size(); ++i) {
    std::vector<std::string> work{heads[i]};
    while (!work.empty()) {
      std::string h = std::move(work.back());
      work.pop_back();
      if (!from[i].insert(h).second) continue;
      auto it = replaced.find(h);
      if (it == replaced.end()) {
        if (replaced.size() >= kMaxAncestry) return base::Error("the login's history is too long to merge");
        auto r = b_->Replaced(h);
        if (!r.ok()) return r.status();
        it = replaced.emplace(h, std::move(*r)).first;
      }
      for (const std::string& p : it->second) work.push_back(p);
    }
  }
  std::set<std::string, std::less<>> common = from[0];
  for (size_t i = 1; i < heads.size(); ++i) {
    std::erase_if(common, [&](const std::string& h) { return !from[i].contains(h); });
  }
  // The nearest: a common version that no other common version replaced (every version between
  // two common ones is common too, so "replaced by one of them" is one step).
  std::set<std::string, std::less<>> older;
  for (const std::string& c : common) {
    for (const std::string& p : replaced[c]) older.insert(p);
  }
  std::vector<std::string> out;
  for (const std::string& c : common) {
    if (!older.contains(c)) out.push_back(c);
  }
  return out;
}

bool Vault::merge(std::string_view key, const std::string& name, const Entry& winner, const std::vector<Entry>& heads,
                  const std::vector<std::string>& hashes) {
  // A removal made beside changes: the changes stand (the winner keeps the login), and those of
  // several devices are merged among themselves; the new version supersedes the removal too.
  std::vector<Entry> live;
  WipeEntriesOnExit wipeLive{live};
  std::vector<std::string> liveHashes;
  int64_t latest = 0;
  for (size_t i = 0; i < heads.size(); ++i) {
    latest = std::max(latest, heads[i].Modified);
    if (heads[i].Deleted) continue;
    live.push_back(heads[i]);
    liveHashes.push_back(hashes[i]);
  }
  if (live.empty()) return false;
  // Writes e over every current version, later than each of them (a removal's too); the winner's
  // version first: the one the new version is added as the next of.
  auto writeOver = [&](Entry& e) {
    if (latest >= e.Modified && latest < std::numeric_limits<int64_t>::max()) e.Modified = latest + 1;
    std::string plain = EncodeEntry(e);
    auto sealed = seal(key, entryAAD(name), plain);
    Wipe(plain);
    if (!sealed.ok()) return false;
    std::vector<std::string> replaces;
    for (size_t i = 0; i < heads.size(); ++i) {
      if (heads[i].Modified == winner.Modified && heads[i].Device == winner.Device && sameFields(heads[i], winner)) {
        replaces.push_back(hashes[i]);
        break;
      }
    }
    for (const std::string& h : hashes) {
      if (std::find(replaces.begin(), replaces.end(), h) == replaces.end()) replaces.push_back(h);
    }
    return b_->Put(name, *sealed, replaces).ok();
  };
  if (live.size() == 1) {
    if (live.size() == heads.size()) return false;
    // One change beside removals: it stands (it is the winner), written again over them so that
    // one current version is left (devices that do this alike write the same login).
    Entry kept = live[0];
    WipeEntryOnExit wipeKept{kept};
    return writeOver(kept);
  }
  bool differ = false;
  for (const Entry& h : live) differ = differ || !sameFields(h, winner);
  if (!differ) return false;
  auto nearest = commonVersions(liveHashes);
  if (!nearest.ok() || nearest->empty()) return false;
  // The version they all came from, read here; when two are nearest (each side merged the other's
  // earlier version), the newer one. Any of them not held here: no merge.
  std::vector<Entry> bases;
  WipeEntriesOnExit wipeBases{bases};
  for (const std::string& h : *nearest) {
    auto e = readEntry(key, Blob{name, h});
    if (!e.ok()) return false;
    bases.push_back(std::move(*e));
  }
  size_t pick = 0;
  for (size_t i = 1; i < bases.size(); ++i) {
    if (newer(bases[i], bases[pick]) || (!newer(bases[pick], bases[i]) && (*nearest)[i] > (*nearest)[pick])) pick = i;
  }
  if (bases[pick].Deleted) return false;
  // When each head's values were set. A version on the way not held here: no merge here (a device
  // that holds it merges, and alike with any other that does).
  FieldHistory history(*b_, [&](const std::string& h) { return readEntry(key, Blob{name, h}); });
  std::vector<FieldStamps> set;
  for (size_t i = 0; i < live.size(); ++i) {
    auto s = history.of(liveHashes[i], live[i], bases[pick]);
    if (!s.ok()) return false;
    set.push_back(std::move(*s));
  }
  Entry merged = mergeSet(bases[pick], live, set);
  WipeEntryOnExit wipeMerged{merged};
  if (sameFields(merged, winner)) return false;  // the winner already holds every change
  return writeOver(merged);
}

std::vector<Entry> Vault::Entries() const {
  std::vector<std::pair<std::string, Entry>> keyed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!entries_) return {};
    for (const auto& [id, head] : *entries_) {
      if (!head.e.Deleted) keyed.emplace_back(std::string(), head.e);
    }
  }
  for (auto& [k, e] : keyed) k = codec::ToLower(e.Title);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.ID < b.second.ID;
  });
  std::vector<Entry> out;
  out.reserve(keyed.size());
  for (auto& [k, e] : keyed) out.push_back(std::move(e));
  return out;
}

std::optional<Entry> Vault::Get(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!entries_) return std::nullopt;
  auto it = entries_->find(id);
  if (it == entries_->end() || it->second.e.Deleted) return std::nullopt;
  return it->second.e;
}

std::string Vault::Version(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!entries_) return "";
  auto it = entries_->find(id);
  return it == entries_->end() ? std::string() : it->second.winner;
}

bool Vault::Arriving(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return arriving_.contains(entryName(id));
}

int Vault::Skipped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return skipped_;
}

std::string Vault::FormerTitle(std::string_view id) {
  auto key = keyCopy();
  if (!key.ok()) return "";
  WipeOnExit wipe(*key);
  const std::string name = entryName(id);
  auto heads = b_->Heads(name);
  if (!heads.ok()) return "";
  // The versions each current one replaced, nearest first, until one opens.
  std::vector<std::string> work;
  for (const Blob& b : *heads) {
    if (b.Name == name) work.push_back(b.Hash);
  }
  std::set<std::string, std::less<>> seen(work.begin(), work.end());
  for (size_t i = 0; i < work.size() && i < kMaxAncestry; ++i) {
    auto older = b_->Replaced(work[i]);
    if (!older.ok()) continue;
    for (const std::string& h : *older) {
      if (!seen.insert(h).second) continue;
      work.push_back(h);
      auto e = readEntry(*key, Blob{name, h});
      if (!e.ok()) continue;
      std::string title = e->Title;
      WipeEntry(*e);
      if (!title.empty()) return title;
    }
  }
  return "";
}

// ---- Writing logins ---------------------------------------------------------------------------

base::Status Vault::Save(Entry& in) {
  if (!in.Deleted && codec::TrimSpace(in.Title).empty())
    return base::Error("give the entry a title");
  Entry e = in;
  WipeEntryOnExit wipeEntry{e};
  if (e.ID.empty()) e.ID = NewID();

  std::string key;
  WipeOnExit wipeKey(key);
  std::vector<std::string> replaces;
  std::vector<int64_t> stamps;  // of the versions replaced
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!key_) return ErrLocked;
    key = *key_;
    if (entries_) {
      auto it = entries_->find(e.ID);
      if (it != entries_->end()) {
        replaces = it->second.hashes;
        stamps = it->second.stamps;
      }
    }
  }
  // The version the caller edits counts as a previous one too: a save whose re-read failed left
  // it out of the map, and a tie with it would keep it as the winner over this save.
  if (!in.ID.empty() && in.Modified > 0) stamps.push_back(in.Modified);

  // Later than every version read here, not only the one shown: a clock may be wrong, the order of
  // what this device saw is not. Modification times of one login thus only grow, even across
  // devices whose clocks differ a little. A version stamped far ahead of this clock is the
  // exception: its device's clock is wrong (a refresh told so), and a save stamped after it would
  // carry that clock's time on to every save after it, here and on every device, so that saves
  // made apart would tie and go by device name. This one keeps this device's time; it replaces
  // that version all the same.
  const int64_t now = opts_.Clock().UnixMillis();
  const int64_t horizon = farAhead(now);
  e.Device = device_;
  e.Modified = now;
  for (int64_t prev : stamps) {
    if (prev >= e.Modified && prev <= horizon) {
      e.Modified = prev == std::numeric_limits<int64_t>::max() ? prev : prev + 1;
    }
  }
  // The versions this save is not stamped after go first: the storage supersedes the first one
  // listed in the same step as it adds this version, the others a step later, and a device that
  // has fetched only the first step meanwhile sees the others beside this one by their stamps.
  std::vector<std::string> ordered;
  for (size_t i = 0; i < replaces.size(); ++i) {
    if (stamps[i] > horizon) ordered.push_back(replaces[i]);
  }
  for (size_t i = 0; i < replaces.size(); ++i) {
    if (stamps[i] <= horizon) ordered.push_back(replaces[i]);
  }
  replaces = std::move(ordered);

  std::string name = entryName(e.ID);
  std::string plain = EncodeEntry(e);
  auto sealed = seal(key, entryAAD(name), plain);
  Wipe(plain);
  if (!sealed.ok()) return sealed.status();
  RETURN_IF_ERROR(b_->Put(name, *sealed, replaces));

  base::Status st = Refresh();
  WipeEntry(in);
  in = e;
  return st;
}

base::Status Vault::Delete(std::string_view id) {
  Entry tomb;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A locked vault holds no entries, so there is none to delete.
    if (!entries_) return base::Errorf("no entry {}", id);
    auto it = entries_->find(id);
    if (it == entries_->end()) return base::Errorf("no entry {}", id);
    tomb.ID = it->second.e.ID;
    tomb.Title = it->second.e.Title;
    tomb.Deleted = true;
  }
  return Save(tomb);
}

base::Status Vault::ChangePassword(std::string_view old_password, std::string_view new_password) {
  auto hs = headers();
  if (!hs.ok()) return hs.status();
  std::string key;
  WipeOnExit wipe(key);
  bool opened = false;
  for (const Header& h : *hs) {
    auto k = h.Unlock(old_password);
    if (k.ok()) {
      key = std::move(*k);
      opened = true;
      break;
    }
  }
  if (!opened) return ErrWrongPassword;
  auto h = Rewrap(key, new_password, device_, opts_);
  if (!h.ok()) return h.status();
  auto heads = b_->Heads(kHeaderName);
  if (!heads.ok()) return heads.status();
  std::vector<std::string> replaces;
  for (const Blob& b : *heads) {
    if (b.Name == kHeaderName) replaces.push_back(b.Hash);
  }
  return putHeader(*h, replaces);
}

}  // namespace quillfort::vault
