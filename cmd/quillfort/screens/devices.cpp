// The devices screen with device removal, the invite screen and the change-password screen.
#include "appnode/pairing.h"
#include "frame.h"
#include "screens/layout.h"
#include "scanner/scanner.h"
#include "screens/qr.h"
#include "screens/screens.h"

namespace quillfort::screens {

using kit::Kit;

namespace {

Widget chevronOf(Kit& k) {
  return [&k](const kit::Ctx& x) { return k.chevron(x); };
}

// The confirmation of a removal, none when no removal is being confirmed; `fresh` when it has just
// appeared: it then comes into view, its buttons included.
Rows removeRows(Frame& f, bool fresh) {
  // Only reads a.removing: devicesRows handles both buttons before it calls this, so once Keep has
  // cleared a.removing the confirmation is gone in the same frame.
  App& a = f.app();
  Kit& k = a.kit;
  if (!a.removing) return {};
  Widget confirm =
          k.section("", {k.listRow(nullptr, k.iconIn(kit::icDelete, kit::danger), "Remove " + a.removing->Name + "?",
                                   "It stops syncing with this vault, here and on your other devices.", nullptr),
                         inset(k.note("It keeps the copy it already has, locked by the master password. If it may be "
                                      "in someone else's hands, change the master password too.",
                                      kit::muted),
                               16),
                         inset(Kit::row({k.textButton(f.tap("removeYes"), "Remove", kit::danger),
                                         k.textButton(f.tap("removeKeep"), "Keep", kit::ink)}),
                               8, 0, 8)});
  return {Kit::gap(12), fresh ? k.revealed(std::move(confirm)) : std::move(confirm)};
}

// The pairing link as a read-only editor taking the row's width, then its copy button.
Widget linkRow(Kit& k, Editor& ed, Widget copy) {
  // The button is measured first, since the editor gets what it leaves: with 400 px of width,
  // paddings of 16 and 4 and a button of 48, the editor has 332. The closure keeps references to
  // the Kit and the Editor, so both must outlive the widget; the button is moved in.
  return [&k, &ed, copy = std::move(copy)](const kit::Ctx& ctx) -> kit::Dims {
    const kit::Ctx in = ctx.loose();
    const kit::Dims bd = copy(in.measuring());
    const int l = ctx.px(16), r = ctx.px(4), v = ctx.px(12);
    // Never below 1 px, even when the button and the paddings take more than the row has.
    const int w = std::max(1, ctx.maxW - l - r - bd.w);
    kit::Ctx ec = ctx.widths(w, w);
    // Without this a minimum height asked of the row would go to the editor, and the centring
    // below works from the editor's own height.
    ec.minH = 0;
    const kit::Dims ed_ = k.plainEditor(ec.measuring(), ed);
    // The taller of the two decides: an editor of 20 px with 12 above and below makes 44, a button
    // of 48 wins, and the editor then starts 14 px down.
    const int H = std::max(ed_.h + 2 * v, bd.h);
    const kit::Dims d{std::max(ctx.minW, ctx.maxW), H, -1};
    if (ctx.measure) return d;
    k.plainEditor(ec.at(ctx.x + l, ctx.y + (H - ed_.h) / 2), ed);
    copy(in.at(ctx.x + l + w + r, ctx.y + (H - bd.h) / 2));
    return d;
  };
}

Rows removedRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  if (a.removedList.empty()) return {};
  Rows list;
  for (const auto& r : a.removedList) {
    const auto at = base::WallTime(std::chrono::milliseconds(r.At));
    list.push_back(k.listRow(nullptr, k.iconIn(kit::icDelete, kit::muted), r.Name,
                             "removed on " + r.By + ", " + clock(at, std::chrono::system_clock::now()), nullptr));
  }
  return {Kit::gap(16), k.section("Removed", std::move(list))};
}

}  // namespace

// Handles the taps first and builds the rows after, so the rows show what a tap has just changed.
// A tap that sets a.scr does not return early: this frame still gets the devices rows.
Rows devicesRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  if (f.tap("devBack").clicked()) f.back();
  if (f.tap("syncNowBtn").clicked() && a.node) {
    a.syncNow();
    a.err.clear();
    a.flash = "Syncing…";
  }
  if (f.tap("changePwBtn").clicked()) {
    a.err.clear();
    a.flash.clear();
    a.scr = scrChangePw;
  }
  if (f.tap("addDevice").clicked()) {
    // Looked up afresh on every tap, as the device may have changed networks, and the index goes
    // back to 0 because it counts into this list.
    a.inviteAddrs = node::Addresses();
    a.inviteAt = 0;
    if (a.inviteAddrs.empty()) {
      a.err = "This device is not on a local network. Join the same Wi-Fi as the other device.";
    } else if (a.makeInvite()) {
      // Reached only once the invite is made; when makeInvite returns false the screen stays here
      // and a.err is left as that call leaves it.
      a.err.clear();
      a.flash.clear();
      a.scr = scrInvite;
    }
  }
  f.themeSwitch();
  f.curBar = kit::bar{&f.tap("devBack"), "Devices", false, {}};

  const auto now = std::chrono::system_clock::now();
  // Every device of the vault, in an order that stays put while the list is on screen (a row
  // must not move under a pointer on its way to it).
  // A device removed from the vault syncs with none of them and removes none: it lists none.
  std::vector<node::Peer> peers =
      a.node && !a.removedSelf ? a.node->Devices() : std::vector<node::Peer>{};
  // Removal: taps on the paired rows, then the confirmation's buttons.
  bool asked = false;
  for (const auto& p : peers) {
    // The click state is found by the device's ID, not its place in the list, so it stays with the
    // device when others come or go.
    if (f.tap("peer." + p.ID).clicked()) {
      asked = true;
      // A copy, as peers is gone when the function returns while the confirmation may stay for
      // many frames.
      a.removing = p;
      a.err.clear();
      a.flash.clear();
    }
  }
  // Asked before Remove, so that Keep wins if both arrive in one frame: a.removing is then empty
  // and the next line does nothing.
  if (f.tap("removeKeep").clicked()) a.removing.reset();
  if (f.tap("removeYes").clicked() && a.removing && a.busy.empty()) a.removeDevice(*a.removing);

  const std::string me = a.node ? a.node->DeviceName() : std::string();
  Rows rows = {Kit::gap(4),
               k.section("This device", {k.listRow(nullptr, k.iconIn(kit::icComputer, kit::accent), me, "This device",
                                                   nullptr)}),
               Kit::gap(16)};
  Rows paired;
  for (const auto& p : peers) {
    // Green only for a device this one is in contact with itself.
    const bool direct = p.Through.empty() && !p.Joining;
    // In contact means seen within the last 120 seconds: 90 seconds ago is green, exactly 120 is
    // muted, and a LastSeen of the default value is no contact at all.
    const bool fresh = direct && p.LastSeen != base::WallTime{} && now - p.LastSeen < std::chrono::seconds(120);
    paired.push_back(k.listRow(&f.tap("peer." + p.ID), k.iconIn(kit::icComputer, kit::ink), p.Name,
                               deviceLine(p, now), Kit::statusDot(fresh ? kit::good : kit::muted)));
  }
  // Keeps the section from being empty; also taken when there is no node, as peers is then empty.
  if (paired.empty()) {
    paired.push_back(k.listRow(nullptr, k.iconIn(kit::icHub, kit::muted), "No other devices yet",
                               "Add one below: your PC, or another phone.", nullptr));
  }
  rows.push_back(k.section("Paired", std::move(paired)));
  // asked is true only in the frame of the tap on a device, so the view moves to the confirmation
  // once and not on each later frame.
  for (auto& w : removeRows(f, asked)) rows.push_back(std::move(w));
  for (auto& w : removedRows(f)) rows.push_back(std::move(w));
  rows.insert(rows.end(),
              {Kit::gap(16),
               k.section("", {k.listRow(&f.tap("addDevice"), k.iconIn(kit::icAdd, kit::accent), "Add a device",
                                        "Show a code to scan", chevronOf(k)),
                              k.listRow(&f.tap("syncNowBtn"), k.iconIn(kit::icSync, kit::accent), "Sync now", "",
                                        nullptr),
                              k.listRow(&f.tap("changePwBtn"), k.iconIn(kit::icKey, kit::accent),
                                        "Change master password", "", chevronOf(k))}),
               Kit::gap(16),
               k.section("Appearance", {k.listRow(nullptr, nullptr, "Light theme", "On this device only",
                                                  k.toggle(f.lightSwitch(), "Light theme"))}),
               Kit::gap(16),
               k.note("Devices sync directly on your local network, on port " +
                          std::to_string(a.node ? a.node->Port() : node::SyncPort) + ". Nothing is sent anywhere else.",
                      kit::muted)});
  // The last sync's trouble comes and goes with the passes: it stands last, so that the rows above
  // stay where they are under the pointer.
  if (a.node) {
    auto [at, why] = a.node->LastSync();
    if (!why.empty()) {
      rows.push_back(Kit::gap(8));
      rows.push_back(k.note("Last sync: " + why, kit::muted));
    }
  }
  return rows;
}

Rows inviteRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  if (scanner::Available() && f.tap("scanOther").clicked()) {
    // Set before the scan starts: scanned() reads it to send the code it finds to a new device and
    // come back to this screen, instead of taking it for a link to join. The frame is handed to
    // scanRows at once.
    a.scanForOffer = true;
    a.startScan();
    return scanRows(f);
  }
  if (f.tap("inviteBack").clicked()) f.back();
  if (f.tap("otherAddr").clicked()) a.nextInviteAddress();
  if (f.tap("copyInvite").clicked()) {
    f.setClipboard(a.inviteLink.text(), false);
    a.flash = "Link copied.";
  }
  f.curBar = kit::bar{&f.tap("inviteBack"), "Add a device", false, {}};
  Rows rows = {Kit::gap(4),
               k.body("On the other device, install QuillFort and choose “Pair with my other device”. Then scan this "
                      "code."),
               Kit::gap(16)};
  if (!a.inviteLink.empty()) rows.push_back(f.qrCard(a.inviteLink.text()));
  if (scanner::Available()) {
    rows.push_back(Kit::gap(8));
    rows.push_back(k.button(f.tap("scanOther"), kit::icCamera, "Scan the new device's code", false));
  }
  rows.push_back(Kit::gap(16));
  rows.push_back(k.section(
      "Or copy the link",
      {linkRow(k, a.inviteLink, k.iconButton(f.tap("copyInvite"), kit::icCopy, "Copy link", kit::muted))}));
  // The second test keeps the indexing below in range. With three addresses and inviteAt 1 the row
  // reads “Address 2 of 3”.
  if (a.inviteAddrs.size() > 1 && a.inviteAt < a.inviteAddrs.size()) {
    rows.push_back(Kit::gap(12));
    rows.push_back(k.section(
        "", {k.listRow(&f.tap("otherAddr"), k.iconIn(kit::icHub, kit::accent), "Using " + a.inviteAddrs[a.inviteAt],
                       "Address " + std::to_string(a.inviteAt + 1) + " of " + std::to_string(a.inviteAddrs.size()) +
                           " on this device · tap for the next (a 100.x address is Tailscale)",
                       nullptr)}));
  }
  rows.insert(rows.end(),
              {Kit::gap(8),
               k.note("The link works for a day, and only while QuillFort is open here and both devices are on the same "
                      "Wi-Fi. It lets a device sync with this one. It does not contain your master password, which "
                      "the new device will ask for.",
                      kit::muted),
               k.note("Give it only to your own devices. Do not send it through a chat or email service.",
                      kit::danger)});
  return rows;
}

Rows changePwRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  if (f.tap("changeBack").clicked()) f.back();
  bool go = f.tap("doChangePw").clicked();
  // Enter in the first two fields is taken and ignored; only in the last one does it start the
  // change, as the button does. Both in one frame still make a single call.
  f.submitted(a.oldPw);
  f.submitted(a.newPw);
  if (f.submitted(a.newPwRe)) go = true;
  if (go) a.changePassword();
  f.curBar = kit::bar{&f.tap("changeBack"), "Master password", false, {}};
  return {Kit::gap(4),
          k.field("Current master password", a.oldPw, ""),
          Kit::gap(12),
          k.field("New master password", a.newPw, "at least 10 characters"),
          Kit::gap(4),
          k.field("New, again", a.newPwRe, ""),
          Kit::gap(16),
          k.button(f.tap("doChangePw"), kit::icKey, "Change it", true),
          k.note("Your other devices take the new password after their next sync.", kit::muted)};
}

}  // namespace quillfort::screens
