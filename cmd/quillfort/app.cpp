#include "app.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/files.h"
#include "base/private_files.h"
#include "base/log.h"
#include "harden.h"
#include "screens/text.h"

namespace quillfort {

namespace {

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A Backend that does not own the node wrapper it forwards to: the App owns the wrapper and drops
// every vault over it before stopping it.
std::shared_ptr<vault::Backend> borrow(node::Node* n) {
  return std::shared_ptr<vault::Backend>(n, [](vault::Backend*) {});
}

// The entry form's fields: the login's field, its editor, and whether Save trims it.
struct formField {
  std::string vault::Entry::*field;
  Editor App::*editor;
  bool trimmed;
};
constexpr formField kForm[] = {{&vault::Entry::Title, &App::fTitle, true},
                               {&vault::Entry::Username, &App::fUser, true},
                               {&vault::Entry::Password, &App::fPass, false},
                               {&vault::Entry::URL, &App::fURL, true},
                               {&vault::Entry::Notes, &App::fNotes, false}};

// A version other than the one the form holds.
bool otherVersion(const vault::Entry& a, const vault::Entry& b) {
  return a.Modified != b.Modified || a.Device != b.Device;
}

}  // namespace

// ---- Results ----

bool Results::Put(std::function<void()> f, bool mayWait) {
  std::unique_lock<std::mutex> l(mu_);
  if (mayWait) cv_.wait(l, [this] { return closed_ || q_.size() < cap_; });
  if (closed_) return false;
  q_.push_back(std::move(f));
  cv_.notify_all();
  return true;
}

std::vector<std::function<void()>> Results::TakeAll() {
  std::vector<std::function<void()>> out;
  {
    std::lock_guard<std::mutex> l(mu_);
    out.assign(std::make_move_iterator(q_.begin()), std::make_move_iterator(q_.end()));
    q_.clear();
  }
  cv_.notify_all();
  return out;
}

bool Results::WaitPending(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait_for(l, d, [this] { return closed_ || !q_.empty(); });
  return !q_.empty();
}

void Results::Close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    dropped.swap(q_);
  }
  cv_.notify_all();
  // Dropped completions release what their jobs made (a node wrapper stops when its last owner
  // goes) outside the lock.
}

bool Results::Closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

size_t Results::Pending() const {
  std::lock_guard<std::mutex> l(mu_);
  return q_.size();
}

// ---- Start-up ----

std::string defaultDeviceName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "pc";
  return lower(buf);
}

base::Result<std::string> vaultHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg == '/') return base::JoinPath(xdg, "QuillFort");
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Error("neither $XDG_CONFIG_HOME nor $HOME is defined");
  return base::JoinPath(base::JoinPath(home, ".config"), "QuillFort");
}

void keepPrivate(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto narrow = [](const fs::path& p, bool isDir) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    const mode_t want = (st.st_mode & 07700) | (isDir ? 0700 : 0);
    if ((st.st_mode & 07777) != want) (void)::chmod(p.c_str(), want);
  };
  narrow(dir, true);
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) narrow(it->path(), true);
    else if (fs::is_regular_file(st)) narrow(it->path(), false);
  }
}

App::App(Seams s, std::string home) : seams(std::move(s)) {
  windowThread_ = std::this_thread::get_id();
  camPost_->app = this;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  jobCtx_ = ctx;
  cancelJobs_ = cancel;
  lastInput = std::chrono::system_clock::now();

  for (Editor* e : {&masterNew, &masterRe, &unlockPw, &oldPw, &newPw, &newPwRe}) {
    kit.secretField(*e);
    e->submit = true;
  }
  kit.secretField(fPass);
  fUser.keyboard = Editor::Keyboard::Email;
  fURL.keyboard = Editor::Keyboard::URL;
  fNotes.singleLine = false;
  // The toolkit cannot wrap an editor's text: the link is one read-only line that scrolls.
  inviteLink.singleLine = true;
  inviteLink.readOnly = true;
  deviceName.setText(defaultDeviceName());

  if (!home.empty()) {
    dataDir = home;
  } else {
    auto h = vaultHome();
    if (!h.ok()) {
      fail(base::WrapAs(h.status(), "no place to keep the vault: " + h.status().message()));
      return;
    }
    dataDir = *h;
  }
  // Everything made under the data folder from here on is the user's alone (directories 0700,
  // files 0600), the engine's library included; what an earlier start left wider is narrowed.
  ::umask(077);
  base::MakeFilesPrivate();
  (void)base::MakeDirs(dataDir, 0700);
  keepPrivate(dataDir);
  // The window's baked fonts, kept beside the settings so the next start need not bake them.
  kit.atlasCacheDir = base::JoinPath(dataDir, "cache");
  if (!seams.bioStore) seams.bioStore = biometric::PlatformStore();
  bioEnabled = bioOn();
  bioAvail = seams.bioStore->Available();
  bioWhy = bioAvail ? "" : "not on this platform";

  if (node::Exists(node::Dir(dataDir))) {
    startNode("");
  } else {
    scr = scrWelcome;
  }
}

App::~App() { shutdown(); }

std::vector<Editor*> App::editors() {
  return {&deviceName, &masterNew, &masterRe, &joinLink, &unlockPw, &search, &fTitle, &fUser,
          &fPass,      &fURL,      &fNotes,   &inviteLink, &oldPw,  &newPw,  &newPwRe};
}

std::vector<Editor*> App::lockedEditors() {
  return {&unlockPw, &fTitle, &fUser, &fPass, &fURL, &fNotes, &search, &oldPw, &newPw, &newPwRe};
}

// ---- Queue and jobs ----

void App::Drain() {
  for (auto& f : results.TakeAll()) {
    if (f) f();
  }
}

bool App::DrainWait(std::chrono::nanoseconds d) {
  if (!results.WaitPending(d)) return false;
  Drain();
  return true;
}

void App::post(std::function<void()> f) {
  bool window = std::this_thread::get_id() == windowThread_;
  if (results.Put(std::move(f), !window) && seams.invalidate) seams.invalidate();
}

void App::spawn(std::function<void()> f) {
  std::lock_guard<std::mutex> l(jobsMu_);
  // Threads that have finished are joined here, so a long session does not gather them.
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->finished->load()) {
      it->t.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t([f = std::move(f), finished]() mutable {
    f();
    f = nullptr;  // what the job holds goes before it counts as finished
    finished->store(true);
  });
  jobs_.push_back(Running{std::move(t), std::move(finished)});
}

void App::run(std::string label, std::function<base::Status()> work, std::function<void()> done,
              std::vector<std::function<void()>> failed) {
  busy = std::move(label);
  err.clear();
  flash.clear();
  spawn([this, work = std::move(work), done = std::move(done), failed = std::move(failed)]() mutable {
    base::Status st = work();
    post([this, st, done = std::move(done), failed = std::move(failed)] {
      busy.clear();
      if (!st.ok()) {
        err = words(st);
        for (auto& f : failed) {
          if (f) f();
        }
      } else if (done) {
        done();
      }
    });
  });
}

void App::fail(const base::Status& e) {
  err = words(e);
  scr = scrFailed;
}

std::string App::words(const base::Status& st) const {
  if (!dataDir.empty() && node::OutOfRoom(dataDir, st)) return screens::diskFullText();
  return st.message();
}

// ---- Opening the library ----

base::Result<std::unique_ptr<node::Node>> App::openNode(const std::string& device, const std::string& link) {
  node::Config c;
  c.Dir = node::Dir(dataDir);
  c.Device = device.empty() ? defaultDeviceName() : device;
  c.Join = link;
  c.Port = seams.syncPort;
  c.OnSync = [this] { post([this] { synced(); }); };
  c.Log = [](std::string_view line) { base::LogLine(line); };
  return node::Node::Start(std::move(c), jobCtx_);
}

void App::startNode(const std::string& link) {
  const screen from = scr;
  scr = scrStarting;
  const std::string device = trim(deviceName.text());
  auto slot = std::make_shared<std::unique_ptr<node::Node>>();
  run(
      link.empty() ? "Opening the vault…" : "Pairing with your other device…",
      [this, slot, device, link] {
        auto n = openNode(device, link);
        if (!n.ok()) return n.status();
        *slot = std::move(n).value();
        return base::Status();
      },
      [this, slot] {
        node = std::move(*slot);
        v = vault::Vault::New(borrow(node.get()), node->DeviceName(), seams.vaultOpts);
        handTold();
        shared.store(v);
        noteRemovedHere();
        route();
      },
      {[this, from] { scr = from == scrJoin ? scrJoin : scrFailed; }});
}

void App::route() {
  auto ex = v->Exists();
  if (!ex.ok()) {
    fail(ex.status());
    return;
  }
  scr = *ex ? scrLocked : scrWaiting;
  headerListed = false;
  if (!*ex) {
    auto hs = node->Heads(vault::kHeaderName);
    if (hs.ok())
      for (const vault::Blob& b : *hs) headerListed = headerListed || b.Name == vault::kHeaderName;
  }
  damaged = node->Damaged();
}

void App::synced() {
  if (!v || !node) return;
  // Whether this device already knew it was removed (from an earlier pass, or its copy of the
  // vault's list when it was unlocked).
  const bool knewRemoved = removedSelf.has_value();
  if (scr == scrWaiting) {
    route();
  } else if (v->Unlocked()) {
    (void)v->Refresh();
    KeepOutOfDumps();
    reloadRows();
    applyRemovals();
    followNewer();
  }
  // A paired device may have refused this one as removed, locked or not.
  noteRemovedHere();
  diskFull = node->StorageFull().empty() ? std::string() : screens::diskFullNote();
  // Room again: a sync report of the full disk is out of date.
  if (diskFull.empty() && err == "Sync: " + std::string(node::diskFullError)) err.clear();
  // Told of its removal just now: the copy here locks, as the removal's note says.
  if (!knewRemoved && removedSelf && v->Unlocked()) lock();
  if (syncAsked) {
    syncAsked = false;
    auto [at, why] = node->LastSync();
    // What only a device removed meanwhile held can never come: the vault tells of it (a login's
    // lost change) in its own words; the pass is no failure to report.
    if (!why.empty() && !node->FailedOnRemovedOnly()) {
      flash.clear();
      err = "Sync: " + why;
    } else {
      auto peers = node->Peers();
      flash = peers.empty() ? std::string("No other devices to sync with yet.")
                            : "Synced with " + peers.front().Name + " just now.";
    }
  }
  tellNotices();
}

void App::tellNotices(bool after) {
  // While a job runs its end speaks last (and would cover a notice): the notices wait for it.
  if (!v || !busy.empty()) return;
  std::vector<vault::Notice> told = v->TakeNotices();
  if (told.empty()) return;
  for (vault::Notice& n : told) {
    std::string text = screens::noticeText(n);
    if (std::find(notes.begin(), notes.end(), text) == notes.end()) notes.push_back(std::move(text));
    base::Wipe(n.Title);
    base::Wipe(n.Value);
  }
  // A "Saved." or "Deleted" that a note contradicts does not stay beside it.
  if (!after) flash.clear();
  keepTold();
}

void App::closeNotes() {
  for (std::string& n : notes) base::Wipe(n);
  notes.clear();
}

namespace {
std::string toldPath(const std::string& dataDir) { return base::JoinPath(dataDir, "told.json"); }
}  // namespace

void App::handTold() {
  if (!v || dataDir.empty()) return;
  auto data = base::ReadFile(toldPath(dataDir));
  if (!data.ok()) return;
  std::vector<std::string> keys;
  try {
    auto j = nlohmann::json::parse(*data);
    if (!j.is_array()) return;
    for (const auto& k : j) {
      if (k.is_string()) keys.push_back(k.get<std::string>());
    }
  } catch (...) {
    return;  // not JSON: told again, at worst
  }
  v->SetTold(keys);
}

void App::keepTold() {
  if (!v || dataDir.empty()) return;
  // Version hashes and field names: nothing secret.
  const std::string data = nlohmann::json(v->Told()).dump();
  if (auto st = base::WriteFileAtomic(toldPath(dataDir), data, 0600); !st.ok()) {
    base::LogLine("keeping what was told: " + st.message());
  }
}

void App::syncNow() {
  if (!node) return;
  syncAsked = true;
  node->Kick();
}

// ---- Create, unlock, entries ----

void App::createVault() {
  // A second click while the job runs could remove the library the first one just made.
  if (!busy.empty()) return;
  if (masterNew.text() != masterRe.text()) {
    err = "the two passwords are not the same";
    return;
  }
  if (base::Status st = vault::CheckMasterPassword(masterNew.text()); !st.ok()) {
    err = st.message();
    return;
  }
  const std::string device = trim(deviceName.text());
  node::Node* had = node.get();
  auto pw = std::make_shared<std::string>(masterNew.text());
  auto slot = std::make_shared<std::unique_ptr<node::Node>>();
  auto made = std::make_shared<std::shared_ptr<vault::Vault>>();
  run(
      "Making your vault…",
      [this, device, had, pw, slot, made] {
        struct Wiper {
          std::string& s;
          ~Wiper() { base::Wipe(s); }
        } wipe{*pw};
        node::Node* nd = had;
        if (nd == nullptr) {
          auto n = openNode(device, "");
          if (!n.ok()) return n.status();
          *slot = std::move(n).value();
          nd = slot->get();
        }
        auto vv = vault::Vault::New(borrow(nd), nd->DeviceName(), seams.vaultOpts);
        base::Status st = vv->Create(*pw);
        if (!st.ok()) {
          vv.reset();
          if (had == nullptr) {
            (*slot)->Stop();
            slot->reset();
            (void)base::RemoveAll(node::Dir(dataDir));
          }
          return st;
        }
        *made = std::move(vv);
        return base::Status();
      },
      [this, slot, made] {
        if (*slot) node = std::move(*slot);
        v = std::move(*made);
        shared.store(v);
        masterNew.clear();
        masterRe.clear();
        KeepOutOfDumps();
        reloadRows();
        scr = scrList;
        flash = "Vault created. Add your first login with “New”.";
      });
}

void App::unlock() {
  if (!v || !busy.empty()) return;
  auto pw = std::make_shared<std::string>(unlockPw.text());
  auto vv = v;
  run(
      "Unlocking…",
      [vv, pw] {
        base::Status st = vv->Unlock(*pw);
        base::Wipe(*pw);
        return st;
      },
      [this] {
        KeepOutOfDumps();
        applyRemovals();
        unlockPw.clear();
        reloadRows();
        scr = scrList;
        lastInput = std::chrono::system_clock::now();
        flash.clear();
        tellNotices();
      });
}

void App::openEntry(const std::string& id) {
  vault::WipeEntry(editing);
  editing = vault::Entry{};
  if (v && !id.empty()) {
    if (auto e = v->Get(id)) editing = *e;
  }
  fTitle.setText(editing.Title);
  fUser.setText(editing.Username);
  fPass.setText(editing.Password);
  fURL.setText(editing.URL);
  fNotes.setText(editing.Notes);
  confirmingDelete = false;
  confirmingDiscard = false;
  heldForArrival = -1;
  kit.reveal(fPass, false);
  err.clear();
  flash.clear();
  scr = scrEntry;
}

bool App::formEdited() const {
  for (const formField& f : kForm) {
    const Editor& ed = this->*f.editor;
    if ((f.trimmed ? trim(ed.view()) : ed.text()) != editing.*f.field) return true;
  }
  return false;
}

void App::save() {
  if (!v) return;
  // The newest version this device holds, when another device changed the login since the form
  // opened it: the user's edits go over it, and the fields the user did not touch keep its values
  // (writing the whole form would silently undo the other device's change).
  vault::Entry e = editing;
  std::string changedOn;
  if (!editing.ID.empty()) {
    (void)v->Refresh();  // versions that arrived since the last pass count too
    // Another device's version is listed but its bytes are not here yet (they follow the record
    // within a moment, or once that device can be reached). Saved now, the form would go over a
    // change it cannot read; so the save waits for as long as that version is missing, and says
    // so once a pass has come and gone without it.
    if (v->Arriving(editing.ID)) {
      const bool waited = heldForArrival >= 0 && node && node->Passes() > heldForArrival;
      if (heldForArrival < 0) heldForArrival = node ? node->Passes() : 0;
      if (node) node->Kick();
      flash.clear();
      err = waited ? "This login was changed on another device and that change has still not reached this one "
                     "(is the other device on and online?). Your edits stay here: Save again once it has arrived."
                   : "This login was just changed on another device and is still arriving. Save again in a moment.";
      return;
    }
    heldForArrival = -1;
    if (auto cur = v->Get(editing.ID)) {
      if (otherVersion(*cur, editing)) {
        changedOn = cur->Device;
        vault::WipeEntry(e);
        e = std::move(*cur);
      } else {
        vault::WipeEntry(*cur);
      }
    }
  }
  for (const formField& f : kForm) {
    std::string typed = f.trimmed ? trim((this->*f.editor).view()) : (this->*f.editor).text();
    if (typed != editing.*f.field) {
      base::Wipe(e.*f.field);
      e.*f.field = std::move(typed);
    } else {
      base::Wipe(typed);
    }
  }
  const std::string idBefore = e.ID;
  const int64_t modifiedBefore = e.Modified;
  base::Status st = v->Save(e);
  // The vault fills in the stored login even when only its re-read failed: then the version is
  // stored, and keeping the form (without the new id) would make a second login on the next Save.
  const bool stored = st.ok() || e.ID != idBefore || e.Modified != modifiedBefore;
  if (!stored) {
    err = screens::notDone(st, e.Title, "saved");
    vault::WipeEntry(e);
    return;
  }
  vault::WipeEntry(editing);
  editing = std::move(e);
  confirmingDiscard = false;
  err = st.ok() ? std::string() : st.message();
  reloadRows();
  scr = scrList;
  flash = changedOn.empty() ? std::string("Saved.")
                            : "Saved. This login had changed on " + changedOn +
                                  " since you opened it; your edits are saved on top of that change.";
  tellNotices();
}

void App::leaveEntry() {
  err.clear();
  if (formEdited()) {
    confirmingDiscard = true;
    return;
  }
  confirmingDiscard = false;
  scr = scrList;
}

void App::discardEdits() {
  for (const formField& f : kForm) (this->*f.editor).setText(editing.*f.field);
  kit.reveal(fPass, false);
  confirmingDiscard = false;
  confirmingDelete = false;
  err.clear();
  flash.clear();  // "Save to keep it." and the like speak of what was just dropped
  scr = scrList;
}

void App::followNewer() {
  if (editing.ID.empty() || !v) return;
  if (scr != scrEntry && scr != scrPhoto && scr != scrPhotoResult) return;
  auto cur = v->Get(editing.ID);
  if (!cur) return;
  if (!otherVersion(*cur, editing) || formEdited()) {
    vault::WipeEntry(*cur);
    return;
  }
  vault::WipeEntry(editing);
  editing = std::move(*cur);
  for (const formField& f : kForm) (this->*f.editor).setText(editing.*f.field);
}

void App::deleteEntry() {
  if (!v) return;
  base::Status st = v->Delete(editing.ID);
  if (!st.ok()) {
    err = screens::notDone(st, editing.Title, "deleted");
    return;
  }
  err.clear();
  confirmingDelete = false;
  reloadRows();
  scr = scrList;
  flash = "Deleted, here and on your other devices.";
  tellNotices();
}

// ---- Pairing ----

void App::startOffer() {
  if (offer || !offerErr.empty()) return;
  auto o = node::Offer::Listen(seams.offerPort);
  if (!o.ok()) {
    offerErr = o.status().message();
    return;
  }
  offer = std::shared_ptr<node::Offer>(std::move(o).value());
  spawn([this, held = offer] {
    std::optional<std::string> link = held->WaitLink();
    if (!link) return;
    post([this, held, l = std::move(*link)]() mutable {
      // Only the offer that delivered may act; a newer visit's offer is left alone.
      if (offer == held) stopOffer();
      if (scr == scrJoin) {
        joinLink.setText(l);
        startNode(l);
      }
      base::Wipe(l);
    });
  });
}

void App::stopOffer() {
  if (offer) offer->Close();
  offer.reset();
  offerErr.clear();
}

void App::sendToOffer(const std::string& code) {
  // Links are made only while the vault is open on this device.
  if (!node || !v || !v->Unlocked() || !busy.empty()) return;
  node::Node* nd = node.get();
  const std::string c = trim(code);
  run(
      "Sending the pairing to your other device…",
      // Closing the program abandons the send: nothing of it outlives the window.
      [nd, c, ctx = jobCtx_] {
        return node::SendLink(c, [nd](const std::string& host) { return nd->InviteAt(host); }, ctx);
      },
      [this] {
        // The offer answers once the link is in: whether the pairing then works is told over there
        // (and here by the devices list, which shows the device once it has joined).
        flash = "Sent. Your other device took the link and pairs with this one now: it says there whether that "
                "worked, and asks for your master password once it has.";
        // Locked while the link was on its way: no unlocked screen over a locked vault.
        scr = v && v->Unlocked() ? scrDevices : scrLocked;
      });
}

bool App::makeInvite() {
  if (!node || !v || !v->Unlocked()) return false;
  if (inviteAt >= inviteAddrs.size()) {
    err = "this device has no address on a local network: join the same Wi-Fi as the other device";
    return false;
  }
  auto link = node->InviteAt(inviteAddrs[inviteAt]);
  if (!link.ok()) {
    err = words(link.status());
    return false;
  }
  inviteLink.setText(std::move(link).value());
  return true;
}

// ---- Removal ----

void App::removeDevice(const node::Peer& p) {
  if (!node || !v || !busy.empty()) return;
  node::Node* nd = node.get();
  auto vv = v;
  run(
      "Removing " + p.Name + "…",
      [nd, vv, p] {
        RETURN_IF_ERROR(vv->RemoveDevice(p.ID, p.Name));
        return nd->Remove({p.ID}).second;
      },
      [this, p] {
        removing.reset();
        applyRemovals();
        flash = p.Name + " is removed. Your other devices remove it too at their next sync with this one.";
        // What the removed device alone held is now known never to come: say so with it.
        if (v && v->Unlocked()) {
          (void)v->Refresh();
          reloadRows();
        }
        tellNotices(true);
        if (node) node->Kick();
      });
}

void App::applyRemovals() {
  if (!v || !node || !v->Unlocked()) return;
  auto list = v->RemovedDevices();
  if (!list.ok()) return;
  removedList = *list;
  if (removedList.empty()) {
    noteRemovedHere();
    return;
  }
  // A removed device that still dials this one is told who removed it and when.
  node->Describe(removedList);
  std::vector<std::string> ids;
  for (const auto& r : removedList) ids.push_back(r.ID);
  auto [self, e] = node->Remove(ids);
  if (!e.ok()) err = node::OutOfRoom(dataDir, e) ? screens::diskFullText() : "Removing devices: " + e.message();
  removedSelf.reset();
  if (self) {
    const std::string me = lower(node->ID());
    for (const auto& r : removedList) {
      if (lower(r.ID) == me) removedSelf = r;
    }
  }
  noteRemovedHere();
}

std::string App::syncLineNow() {
  if (!node) return "";
  return screens::syncLine(node->DeviceName(), node->Peers(), std::chrono::system_clock::now(),
                           removedSelf ? &*removedSelf : nullptr);
}

void App::noteRemovedHere() {
  // The vault's own record, when this copy has it, is the better word.
  if (removedSelf || !node) return;
  if (auto r = node->RemovedHere()) removedSelf = std::move(r);
}

// ---- Lock and shut-down ----

void App::setClipboard(const std::string& text, bool secret) {
  if (seams.setClipboard) seams.setClipboard(text);
  clipSecret = secret;
}

bool App::clearSecretClipboard() {
  if (!clipSecret) return false;
  clipSecret = false;
  // Another program's copy made since is left alone.
  if (!seams.ownsClipboard || !seams.setClipboard || !seams.ownsClipboard()) return false;
  seams.setClipboard("");
  return true;
}

void App::lock() {
  (void)clearSecretClipboard();
  if (scr == scrScan || scr == scrPhoto) stopScan();
  dropPhoto();
  if (v) v->Lock();
  for (Editor* e : lockedEditors()) e->clear();
  vault::WipeEntry(editing);
  editing = vault::Entry{};
  rows.clear();
  if (shown) vault::WipeEntry(*shown);
  shown.reset();
  kit.hideSecrets();
  kit.wipeEditorState();
  inviteLink.clear();
  if (scr != scrStarting && scr != scrWelcome && scr != scrFailed) scr = scrLocked;
}

void App::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    down_ = true;
    // Nobody drains from here on: blocked senders return and later posts are dropped.
    results.Close();
    {
      // The camera and the live reader let go of this App.
      std::lock_guard<std::mutex> l(camPost_->mu);
      camPost_->app = nullptr;
    }
    if (scr == scrScan || scr == scrPhoto) stopScan();
    ++liveGen;
    stopOffer();
    if (bridge) bridge->Close();
    cancelJobs_();
    std::vector<Running> running;
    {
      std::lock_guard<std::mutex> l(jobsMu_);
      running.swap(jobs_);
    }
    for (auto& r : running) {
      if (r.t.joinable()) r.t.join();
    }
    lock();
    closeNotes();
    shared.store(nullptr);
    v.reset();
    if (node) node->Stop();
    node.reset();
  });
}

}  // namespace quillfort
