// The application object. One App exists; the window thread owns it and touches every field
// below unless a comment says otherwise. Background jobs and the node wrapper's sync thread
// change nothing here: they post a completion function on `results`, which the window thread runs
// at the start of its next frame (Drain).
//
// The object is headless: the window and its frame loop, the widget kit, the browser bridge and
// fingerprint unlock plug in through Seams and the fields that name them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appnode/node.h"
#include "appnode/pairing.h"
#include "base/clock.h"
#include "base/status.h"
#include "biometric/biometric.h"
#include "kit/kit.h"
#include "ocr/ocr.h"
#include "scanner/scanner.h"
#include "screens/photo.h"
#include "screens/text.h"
#include "vault/vault.h"

namespace quillfort {

// The screens.
enum screen : int {
  scrStarting = 0,
  scrWelcome = 1,
  scrCreate = 2,
  scrJoin = 3,
  scrWaiting = 4,
  scrLocked = 5,
  scrList = 6,
  scrEntry = 7,
  scrDevices = 8,
  scrInvite = 9,
  scrChangePw = 10,
  scrFailed = 11,
  scrScan = 12,
  scrPhoto = 13,
  scrPhotoResult = 14,
};

// The editors are the kit's: their text lives in a buffer that is overwritten whenever it is
// replaced, and the toolkit's copies of a secret editor's text are wiped when it loses the focus
// and at every lock.
using Editor = kit::Editor;

// The queue of completion functions that jobs and the sync thread hand to the window thread.
// Capacity 16: a sender waits while it is full, except the window thread itself, which never
// waits. Once closed, blocked senders return and later posts are dropped.
class Results {
 public:
  explicit Results(size_t cap = 16) : cap_(cap) {}
  // false when the function was dropped (closed).
  bool Put(std::function<void()> f, bool mayWait);
  // Takes every pending function.
  std::vector<std::function<void()>> TakeAll();
  // Waits until one is pending, the queue closes or the time passes; true when one is pending.
  bool WaitPending(std::chrono::nanoseconds d);
  void Close();
  bool Closed() const;
  size_t Pending() const;

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool closed_ = false;
};

// The browser bridge's loopback server, as the App holds it.
class BridgeServer {
 public:
  virtual ~BridgeServer() = default;
  virtual void Close() = 0;
};

// What the window, the bridge and fingerprint unlock plug into the App.
struct Seams {
  // Asks the window for a new frame; safe from any thread. Absent: nothing.
  std::function<void()> invalidate;
  // Asks the window to raise itself to the front; run on the window thread. Absent: nothing.
  std::function<void()> raise;
  // The platform's biometric key store. Absent: this platform's (biometric::PlatformStore).
  std::shared_ptr<biometric::Store> bioStore;
  // Options of the vault made over the node (tests lower the key-derivation cost).
  vault::Options vaultOpts;
  // Port of the node's sync server (0: the default) and of pairing offers (0: the default).
  int syncPort = 0;
  int offerPort = 0;
  // The clock of the photo screens' time rules (the field hold, the focus ring). Absent: the
  // system clock.
  const base::Clock* clock = nullptr;
  // The clipboard: writes text, and tells whether this program still owns what it wrote last.
  // Absent: the window's (the frame installs them).
  std::function<void(const std::string&)> setClipboard;
  std::function<bool()> ownsClipboard;
};

class App {
 public:
  // newApp: home empty means the user's configuration directory joined with "QuillFort".
  App(Seams seams, std::string home);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- Window thread: queue and jobs ----
  // Runs every pending completion function (the start of a frame).
  void Drain();
  // Waits up to d for a completion and runs those pending; true when one ran.
  bool DrainWait(std::chrono::nanoseconds d);
  // Hands a function to the window thread. From the window thread it never waits.
  void post(std::function<void()> f);
  // Runs work on a thread of its own; its completion clears busy and shows an error or runs done.
  void run(std::string label, std::function<base::Status()> work, std::function<void()> done,
           std::vector<std::function<void()>> failed = {});
  void fail(const base::Status& err);
  // A failure's text as the screens show it: a want of room on the disk in the user's words
  // (never a file's path or the store's own words), else the failure's own text.
  std::string words(const base::Status& st) const;

  // ---- Opening the library ----
  base::Result<std::unique_ptr<node::Node>> openNode(const std::string& device, const std::string& link);
  void startNode(const std::string& link);
  void route();
  void synced();
  // Shows what the vault's refreshes found to tell the user (each thing once), in place of the
  // flash (a "Saved." or "Deleted" that it contradicts does not stay), or after it. Waits while a
  // job runs.
  void tellNotices(bool after = false);
  // Closes the one-time notes: the user has read them.
  void closeNotes();
  // What the vault told on this device, kept in the data folder so that a restart does not tell
  // it again: handed to a vault when it is made, and written whenever it tells something new.
  void handTold();
  void keepTold();

  // ---- Screen actions ----
  void createVault();
  void unlock();
  void save();
  void deleteEntry();
  // Whether the entry form differs from the login as it was opened (typed, generated or filled in
  // from a photo); white space around the title, username and website does not count.
  bool formEdited() const;
  // Back from the entry screen: with unsaved edits it asks first (confirmingDiscard).
  void leaveEntry();
  // "Discard" of that question: the form returns to the login as opened, and the list shows.
  void discardEdits();
  // After the vault was re-read: an open form the user has not edited shows the newest version.
  void followNewer();
  void startOffer();
  void stopOffer();
  void sendToOffer(const std::string& code);
  bool makeInvite();
  void removeDevice(const node::Peer& p);
  void applyRemovals();
  // Takes this device's removal as a paired device reported it, unless removedSelf is set.
  void noteRemovedHere();
  // The sync line of the unlock and list screens as it reads now; empty without a library.
  std::string syncLineNow();
  void syncNow();
  // Opens the login editor for an existing login (empty id: a new one).
  void openEntry(const std::string& id);
  // Re-reads the list's logins from the vault.
  void reloadRows();
  // "Try again" on the failure screen.
  void retry();
  // "Change it" on the change-password screen.
  void changePassword();
  // The invite's address row: the next address, only once its link exists.
  void nextInviteAddress();

  // ---- Fingerprint unlock (window thread) ----
  // The data directory joined with "biometric.bin"; its presence means "switched on".
  std::string bioPath() const;
  bool bioOn() const;
  // Removes the file (a failure is ignored) and clears bioEnabled.
  void bioOff();
  // Seals the data key with the key store and keeps the sealed bytes (a job).
  void enableBio();
  // Opens the saved key with the key store and unlocks the vault with it (a job).
  void unlockBio();
  // The devices screen's switch, on every frame it is shown: Switch is the kit's two-state switch
  // (its value `on`, and `changed()`, which flips it when the user clicked).
  template <typename Switch>
  void bioSwitchUpdate(Switch& sw) {
    sw.on = bioEnabled;
    if (sw.changed()) bioSwitched(sw.on);
  }
  // The user flipped the switch to on: it goes back to off until the key store has confirmed.
  void bioSwitched(bool& on);

  // ---- The camera: scanning a code, reading a login off a photo (window thread) ----
  void startScan();
  void stopScan();
  // A decoded code: where it leads (the join or invite screen, a join or a send).
  void scanned(const std::string& text);
  void startPhoto();
  // Ends the photo attempt and drops everything it saw or read.
  void dropPhoto();
  // The live page reader of attempt gen, on a task of its own.
  void readPageLive(uint64_t gen);
  // The fields found automatically, in fieldInfo order: field → boxes.
  using autoMap = std::vector<std::pair<ocr::Field, std::vector<int>>>;
  std::vector<liveBox> markFields(const std::vector<ocr::TextBox>& boxes, const ocr::Fields& f);
  void holdFields(std::vector<liveBox>& boxes, const autoMap& automatic);
  // A tap at p on a preview of the given size selects the box under it.
  void selectBox(scanner::Point p, scanner::Point size);
  void mark(ocr::Field f);
  void focusAt(double u, double v);
  void autoFocus();
  std::string pageFieldsFound() const;
  void takePage();
  void readAgain(const std::shared_ptr<candidate>& card);
  void fill(candidate& c);
  // Fills every ticked card into the entry form and returns to it; false when none is ticked.
  bool fillChecked();
  candidate* bestOf(ocr::Field f);
  // The result screen's action label ("Fill in 2 checked"), or the note when nothing is ticked;
  // empty without cards.
  std::string fillLabel() const;
  // The note line under a card's chips ("after a label · read 3 times"), empty when none applies.
  static std::string cardNote(const candidate& c);
  base::WallTime now() const;

  // Locks: the key and the decrypted logins are wiped, the forms emptied, and a password this
  // program put on the clipboard is cleared while the clipboard still holds it.
  void lock();
  // Writes text to the clipboard; a secret's copy is remembered until it is cleared.
  void setClipboard(const std::string& text, bool secret);
  // Empties the clipboard when it still holds the password this program put there last; true when
  // it did. Either way no password of ours is pending any more.
  bool clearSecretClipboard();
  // Ends the application: closes results, the offer and the bridge, cancels and joins running
  // jobs, locks, and stops the node wrapper.
  void shutdown();

  // ---- State (window thread) ----
  Seams seams;
  std::string dataDir;
  Results results{16};
  std::string busy, err, flash;
  screen scr = scrStarting;

  std::unique_ptr<node::Node> node;
  std::shared_ptr<vault::Vault> v;
  std::atomic<std::shared_ptr<vault::Vault>> shared;  // read by the bridge threads
  std::unique_ptr<BridgeServer> bridge;

  // The kit: theme, fonts, and the per-editor taps, caret handles and secret states.
  kit::Kit kit;

  bool bioEnabled = false;
  bool bioAvail = false;
  std::string bioWhy;

  base::WallTime lastInput{};
  bool syncAsked = false;
  // A password this program put on the clipboard is there, unless another program replaced it.
  bool clipSecret = false;

  // Screen forms.
  Editor deviceName, masterNew, masterRe, joinLink, unlockPw, search;
  Editor fTitle, fUser, fPass, fURL, fNotes, inviteLink, oldPw, newPw, newPwRe;
  // The list's logins, without passwords or notes; re-read whenever the vault's logins change.
  std::vector<screens::ListItem> rows;
  int skipped = 0;
  // Vault versions whose copy here was found damaged and removed, not back yet (as of the last
  // routing or list reload), and whether the library lists a vault header this device cannot read.
  int damaged = 0;
  // The titles of those logins that are not listed, where an older version held here tells them;
  // of those listed in an earlier version; and of those listed in the damaged version as it was
  // read before (until a lock).
  std::vector<std::string> damagedTitles, damagedEarlier, damagedHeld;
  bool headerListed = false;
  std::optional<vault::Entry> shown;
  // The login as the form opened it (or last saved or followed it): what Save compares the form
  // with to tell the user's edits, and the version a newer one is recognised against.
  vault::Entry editing;
  bool confirmingDelete = false;
  bool confirmingDiscard = false;
  // The node's pass count when Save was first held back because a newer version of the open login
  // was still arriving; -1 when it was not.
  int heldForArrival = -1;
  std::vector<std::string> inviteAddrs;
  size_t inviteAt = 0;
  std::shared_ptr<node::Offer> offer;
  std::string offerErr;
  bool scanForOffer = false;
  std::optional<node::Peer> removing;
  std::vector<vault::RemovedDevice> removedList;
  std::optional<vault::RemovedDevice> removedSelf;
  // While the paired devices' changes cannot be stored here (a full disk): the note that says so;
  // empty while there is room. Set after every pass.
  std::string diskFull;
  // What the vault found to tell once (a change that was not kept, one that a removed device took
  // with it): shown above the rows of the unlocked screens until the user closes them, so that no
  // later confirmation ("Clipboard cleared.") takes its place before it is read.
  std::vector<std::string> notes;

  // The camera and the photo attempt. liveGen is the only field other threads read.
  std::atomic<uint64_t> liveGen{0};
  uint64_t scanGen = 0;  // the scan attempt; a camera error of an older one is dropped
  std::shared_ptr<const scanner::Image> scanShown;
  std::shared_ptr<Drawable> scanOp;
  std::vector<liveBox> livePage;
  std::vector<assignment> assigned;
  scanner::Point pageSize;
  std::chrono::nanoseconds pageTook{};
  scanner::Rect selected;
  // Where and when each field was last found automatically (rectangles only, never text).
  std::map<ocr::Field, scanner::Rect> seenAt;
  std::map<ocr::Field, base::WallTime> seenWhen;
  double focusU = 0, focusV = 0;
  base::WallTime focusUntil{};
  bool focused0 = false, focusManual = false;
  scanner::Point focusedOn;
  int64_t focusedW = 0;
  std::vector<std::shared_ptr<candidate>> candidates;
  scanner::FrameSet photoFrames;

  // Every editor, and the ten that lock empties.
  std::vector<Editor*> editors();
  std::vector<Editor*> lockedEditors();

 private:
  // Running jobs and pairing waiters; their work may watch jobCtx_, which shutdown cancels.
  base::Context jobCtx_ = base::Context::Background();
  std::function<void()> cancelJobs_;
  std::mutex jobsMu_;
  struct Running {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Running> jobs_;
  bool down_ = false;  // shutdown has begun (window thread)
  std::thread::id windowThread_;
  std::once_flag shutdownOnce_;
  // Starts a thread counted among the jobs that shutdown joins.
  void spawn(std::function<void()> f);
  // How the camera worker reaches the window thread: cleared at shutdown, so a late camera error
  // never touches a gone App.
  struct camPoster {
    std::mutex mu;
    App* app = nullptr;
  };
  std::shared_ptr<camPoster> camPost_ = std::make_shared<camPoster>();
  std::function<void(base::Status)> cameraFailed(std::function<bool()> current);
};

// The default device name: the host name in lower case, or "pc".
std::string defaultDeviceName();
// The user's configuration directory joined with "QuillFort".
base::Result<std::string> vaultHome();
// Takes the group's and others' permissions off dir and everything under it (symbolic links are
// not followed); directories keep or gain the owner's rwx.
void keepPrivate(const std::string& dir);

}  // namespace quillfort
