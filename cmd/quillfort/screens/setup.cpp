// The welcome, create, pairing, waiting and failure screens, and the unlock screen.
#include "frame.h"
#include "screens/layout.h"
#include "scanner/scanner.h"
#include "screens/screens.h"

namespace quillfort::screens {

using kit::Kit;

std::string syncLineNow(Frame& f) { return f.app().syncLineNow(); }

// A button's click is looked up by the same name it is drawn with below, so the two names must
// stay equal. A click changes a.scr, but this call still returns the welcome rows.
Rows welcomeRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  if (f.tap("createBtn").clicked()) {
    // Cleared so that an old error does not follow the user to the next screen.
    a.err.clear();
    a.scr = scrCreate;
  }
  if (f.tap("pairBtn").clicked()) {
    a.err.clear();
    a.scr = scrJoin;
  }
  // The result is dropped: Enter in the device name starts nothing.
  f.submitted(a.deviceName);
  return {Kit::gap(40),
          k.hero("QuillFort", "Your passwords, on your own devices"),
          Kit::gap(28),
          k.section("", {k.feature(kit::icCloudOff, "No cloud, no account", "Stored on your devices and nowhere else."),
                         k.feature(kit::icSync, "Phone and PC, directly", "Synced over your own network."),
                         k.feature(kit::icShield, "Encrypted on the device", "Only your master password opens the vault.")}),
          Kit::gap(20),
          k.field("What to call this device", a.deviceName, "phone"),
          Kit::gap(20),
          k.button(f.tap("createBtn"), kit::icAdd, "Start a new vault", true),
          Kit::gap(4),
          k.button(f.tap("pairBtn"), kit::icLink, "Pair with my other device", false),
          k.note("Pair if QuillFort is already set up on your phone or PC.", kit::muted)};
}

// The button and Enter in the second password field both lead to one createVault call, even when
// they arrive together.
Rows createRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  if (f.tap("backBtn").clicked()) f.back();
  bool go = f.tap("doCreate").clicked();
  f.submitted(a.masterNew);  // consumed: Enter here does nothing
  if (f.submitted(a.masterRe)) go = true;
  if (go) a.createVault();
  f.curBar = kit::bar{&f.tap("backBtn"), "New vault", false, {}};
  return {Kit::gap(4),
          k.body("Choose a master password. It opens the vault on every device you pair. Nobody can reset it, "
                 "so write it down and keep it somewhere safe."),
          Kit::gap(12),
          k.field("Master password", a.masterNew, "at least 10 characters"),
          Kit::gap(4),
          k.field("Again", a.masterRe, ""),
          Kit::gap(16),
          k.button(f.tap("doCreate"), kit::Icon{}, "Create the vault", true)};
}

// Offers both ways to pair at once: this device's own code as a QR card, and the other device's
// link by scan or paste. Clicks are handled first, and the offer starts only if they left the join
// screen current.
Rows joinRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  if (f.tap("backBtn").clicked()) f.back();
  if (scanner::Available() && f.tap("scanBtn").clicked()) {
    a.startScan();
    // The scan screen's rows are returned at once, so nothing below starts an offer or sets the
    // join screen's bar in this pass.
    return scanRows(f);
  }
  if (f.tap("pasteLink").clicked()) f.paste(a.joinLink);
  // Enter in the link field is consumed without pairing; only the button does that.
  f.submitted(a.joinLink);
  if (f.tap("doJoin").clicked()) {
    std::string link = a.joinLink.text();
    // Trims a copy; the field keeps what was typed. For two blanks, a 15-character link and a
    // newline, b is 2 and e is 16, so substr takes 15 characters. Blanks alone give npos and end
    // as an empty link.
    size_t b = link.find_first_not_of(" \t\r\n\f\v");
    size_t e = link.find_last_not_of(" \t\r\n\f\v");
    link = b == std::string::npos ? std::string() : link.substr(b, e - b + 1);
    if (link.empty()) {
      a.err = "Paste the pairing link from your other device first.";
    } else {
      // The offer ends before the node starts from the link. An empty link takes the other branch
      // and leaves the offer as it was.
      a.stopOffer();
      a.startNode(link);
    }
  }
  f.curBar = kit::bar{&f.tap("backBtn"), "Pair a device", false, {}};
  // Going back or pairing may have changed the screen; leaving here keeps startOffer from running
  // for a screen no longer shown.
  if (a.scr != scrJoin) return {};
  a.startOffer();
  Rows rows = {Kit::gap(4),
               k.body("On your phone, open QuillFort and go to Devices → Add a device → Scan the other device's "
                      "code. Then scan this code."),
               Kit::gap(16)};
  // With neither an offer nor an error yet, no row is added and the rest of the screen still
  // shows.
  if (a.offer) {
    rows.push_back(f.qrCard(a.offer->Code()));
  } else if (!a.offerErr.empty()) {
    rows.push_back(k.note(a.offerErr, kit::danger));
  }
  if (scanner::Available()) {
    rows.push_back(Kit::gap(8));
    rows.push_back(k.button(f.tap("scanBtn"), kit::icCamera, "Scan the other device's code", false));
  }
  rows.insert(rows.end(),
              {Kit::gap(8),
               k.note("Keep QuillFort open here and on the phone, on the same network. If this computer asks "
                      "whether QuillFort may accept incoming connections, allow it.",
                      kit::muted),
               Kit::gap(16),
               k.note("Or paste the pairing link from your other device (under Devices → Add a device):", kit::muted),
               k.field("Pairing link", a.joinLink, "vexil://…",
                       {k.iconButton(f.tap("pasteLink"), kit::icPaste, "Paste", kit::muted)}),
               Kit::gap(12),
               k.button(f.tap("doJoin"), kit::icLink, "Pair", false)});
  return rows;
}

// Both buttons' clicks are handled here, though only one of the two is drawn, as waitingText
// decides.
Rows waitingRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  // The node can be null, in which case the click does nothing.
  if (f.tap("syncNowBtn").clicked() && a.node) a.node->Kick();
  if (f.tap("createBtn").clicked()) {
    a.err.clear();
    a.scr = scrCreate;
  }
  std::vector<node::Peer> peers = a.node ? a.node->Peers() : std::vector<node::Peer>{};
  // Only the first peer's name is used; without a node or peers an empty name is passed.
  const screens::WaitingText t = screens::waitingText(a.headerListed, a.damaged, peers.empty() ? "" : peers.front().Name);
  Rows rows = {Kit::gap(60), k.hero(t.hero, t.sub), Kit::gap(20), k.body(t.body), Kit::gap(16)};
  if (t.offerNew)
    rows.push_back(k.button(f.tap("createBtn"), kit::icAdd, "Make a new vault here", true));
  else
    rows.push_back(k.button(f.tap("syncNowBtn"), kit::icSync, "Sync now", false));
  return rows;
}

Rows failedRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  if (f.tap("retryBtn").clicked()) a.retry();
  // The text is built after a possible retry, so it shows the error as retry left it.
  return {Kit::gap(60), k.hero("QuillFort could not start", ""), Kit::gap(20),
          k.body(screens::failedText(a.err, node::Dir(a.dataDir))),
          Kit::gap(16), k.button(f.tap("retryBtn"), kit::Icon{}, "Try again", true)};
}

Rows lockedRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  // Click and Enter are merged so that one pass tries the password at most once.
  bool go = f.tap("doUnlock").clicked();
  if (f.submitted(a.unlockPw)) go = true;
  if (go) a.unlock();
  // The label adds its own v, so a leading one is removed: v1.2 and 1.2 both show as v1.2.
  std::string ver = kit::version;
  if (!ver.empty() && ver[0] == 'v') ver.erase(0, 1);
  Rows rows = {Kit::gap(64), k.hero("QuillFort", "Locked · v" + ver), Kit::gap(36),
               k.field("Master password", a.unlockPw, ""), Kit::gap(16),
               k.button(f.tap("doUnlock"), kit::icLock, "Unlock", true), Kit::gap(12)};
  // Read after the unlock attempt, and given a row even when the line is empty.
  std::string line = syncLineNow(f);
  rows.push_back(centred(k.weighted(12, kit::Weight::Regular, line, kit::muted)));
  return rows;
}

}  // namespace quillfort::screens
