// The screens' texts that depend on time, on a login or on the paired devices. Pure functions:
// the window thread calls them in every frame that draws them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "appnode/node.h"
#include "base/clock.h"
#include "base/status.h"

namespace quillfort::screens {

// What the login list shows of one login: never its password or notes.
struct ListItem {
  std::string ID, Title, Username, URL;
};

// How long ago t was, seen at now: "just now", "15s ago", "3m ago", "47h ago", then "7 Mar".
std::string ago(base::WallTime t, base::WallTime now);
// The time of day of t in the local zone, with "yesterday " or the date in front when t is not
// today: "9:41 AM", "yesterday 11:05 PM", "7 Mar 9:41 AM", "7 Mar 2025 9:41 AM".
std::string clock(base::WallTime t, base::WallTime now);
// A login's change time on the entry screen: local, 24-hour, "7 Mar 2026 09:41".
std::string changedAt(int64_t unixMillis);
// The second line of a login's row: username and website (without one leading "https://", then
// one leading "http://"), joined with " · ".
std::string subtitle(const ListItem& e);
// The logins that match the search text (trimmed, lower-cased; over title, username and website).
std::vector<const ListItem*> matching(const std::vector<ListItem>& all, std::string_view query);
// The sync line under the unlock button and the search box: this device's name and the most
// recently seen paired device. peers is newest first. removed: this device's own removal, when it
// was removed from the vault (then no paired device syncs with it, and the line says so).
std::string syncLine(const std::string& device, const std::vector<node::Peer>& peers, base::WallTime now,
                     const vault::RemovedDevice* removed = nullptr);
// The note above the list, devices and unlock screens of a device removed from the vault: who
// removed it and when, and what that means for the copy here (still opened by the master password,
// its changes reaching no other device).
std::string removedSelfNote(const vault::RemovedDevice& removed, base::WallTime now);
// The second line of a device's row on the Devices screen: when it was last in contact and at
// which address ("synced 3m ago (9:56 AM) · 192.168.1.7:27930"), or that it has not finished
// joining, or which device paired it and when the vault last heard of it; then " · tap to remove".
std::string deviceLine(const node::Peer& p, base::WallTime now);
// The note under the login list when some current login versions could not be read: skipped of
// them, damaged of which were found damaged here (and removed); paired: a paired device exists.
// named: the titles of the damaged ones that are not listed, where older versions held here tell
// them; earlier: those the list shows in an earlier version (an older password, perhaps), which
// the note says; held: those the list still shows as read before the damage was found, which go
// at the next lock.
std::string unreadLine(int skipped, int damaged, bool paired, const std::vector<std::string>& named = {},
                       const std::vector<std::string>& earlier = {}, const std::vector<std::string>& held = {});
// What the vault tells the user once about a login (a delete that a change elsewhere outlived, a
// field whose change here did not keep its value, a change a removed device took with it), or
// about a device whose clock is far ahead. A password or a note is named, never shown.
std::string noticeText(const vault::Notice& n);

// The screen of a library whose vault header cannot be read here. headerListed: the library
// lists one (it exists, its bytes are not here or were damaged); damaged: versions found damaged
// here; peer: the most recently seen paired device's name, empty when none.
struct WaitingText {
  std::string hero, sub, body;
  bool offerNew = false;  // "Make a new vault here" is offered (nothing can bring this one back)
};
WaitingText waitingText(bool headerListed, int damaged, const std::string& peer);

// What the screen of a start that failed says, from the failure's message: what is damaged (the
// library's settings file or its database) and what the user can do, or that another copy of
// QuillFort may hold the library. libraryDir: where the library lives.
std::string failedText(const std::string& err, const std::string& libraryDir);

// The note of a device whose disk is full: what is not being saved, that nothing saved is lost,
// and that it goes on once there is room.
std::string diskFullNote();
// What a step that needs room says when the disk is full: that it is, and what to do.
std::string diskFullText();
// What a failed change of the login titled title says: when the disk is full, that it was not
// saved (verb: "saved", "deleted") and what to do; otherwise the failure's own text.
std::string notDone(const base::Status& st, const std::string& title, const std::string& verb);

}  // namespace quillfort::screens
