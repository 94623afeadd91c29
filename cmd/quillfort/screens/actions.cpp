// The screens' actions that the application object gains with them.
#include "app.h"

#include <algorithm>

#include "base/encoding.h"

namespace quillfort {

void App::reloadRows() {
  rows.clear();
  skipped = 0;
  damaged = 0;
  damagedTitles.clear();
  damagedEarlier.clear();
  damagedHeld.clear();
  if (!v) return;
  std::vector<vault::Entry> all = v->Entries();
  rows.reserve(all.size());
  for (auto& e : all) {
    rows.push_back(screens::ListItem{e.ID, e.Title, e.Username, e.URL});
    vault::WipeEntry(e);
  }
  skipped = v->Skipped();
  if (!node) return;
  const std::vector<std::string> lost = node->DamagedVersions();
  damaged = static_cast<int>(lost.size());
  if (lost.empty()) return;
  // Which logins they were: the name of each damaged version, the title from the list or from an
  // older version.
  auto heads = node->Heads(vault::kEntryPrefix);
  if (!heads.ok()) return;
  for (const vault::Blob& b : *heads) {
    if (std::find(lost.begin(), lost.end(), b.Hash) == lost.end()) continue;
    const std::string id(std::string_view(b.Name).substr(vault::kEntryPrefix.size()));
    auto listed = std::find_if(rows.begin(), rows.end(), [&](const screens::ListItem& r) { return r.ID == id; });
    if (listed != rows.end()) {
      // Listed in the version read before the damage was found (held in memory until a lock), or
      // in an earlier one.
      (v->Version(id) == b.Hash ? damagedHeld : damagedEarlier).push_back(listed->Title);
      continue;
    }
    std::string title = v->FormerTitle(id);
    if (!title.empty()) damagedTitles.push_back(std::move(title));
  }
}

void App::retry() {
  err.clear();
  // A failure with the node open came from reading the vault's headers: a second node on the same
  // library would fight the first for its files and ports.
  if (node && v) {
    route();
    return;
  }
  if (!dataDir.empty()) startNode("");
}

void App::changePassword() {
  if (!v || !busy.empty()) return;
  if (newPw.text() != newPwRe.text()) {
    err = "the two passwords are not the same";
    return;
  }
  auto oldP = std::make_shared<std::string>(oldPw.text());
  auto newP = std::make_shared<std::string>(newPw.text());
  auto vv = v;
  run(
      "Changing the master password…",
      [vv, oldP, newP] {
        base::Status st = vv->ChangePassword(*oldP, *newP);
        base::Wipe(*oldP);
        base::Wipe(*newP);
        return st;
      },
      [this] {
        oldPw.clear();
        newPw.clear();
        newPwRe.clear();
        flash = "Master password changed. Your other devices use the new one after their next sync.";
        scr = v && v->Unlocked() ? scrDevices : scrLocked;
      });
}

void App::nextInviteAddress() {
  if (inviteAddrs.size() < 2) return;
  const size_t was = inviteAt;
  inviteAt = (inviteAt + 1) % inviteAddrs.size();
  if (makeInvite()) {
    err.clear();
    return;
  }
  inviteAt = was;
}

}  // namespace quillfort
