// The login list and the entry screen.
#include "frame.h"
#include "screens/layout.h"
#include "screens/screens.h"
#include "base/encoding.h"
#include "scanner/scanner.h"
#include "vault/entry.h"

namespace quillfort::screens {

using kit::Kit;

Widget empty(Frame& f, kit::Icon ic, std::string title, std::string text) {
  Kit& k = f.app().kit;
  return column({k.iconIn(ic, kit::accent), Kit::gap(14),
                 k.weighted(17, kit::Weight::SemiBold, std::move(title), kit::ink), Kit::gap(4),
                 k.weighted(13, kit::Weight::Regular, std::move(text), kit::muted)});
}

// The taps come first, then the rows from the state they leave. Locking is the one tap that
// returns early, with the unlock screen's rows, as nothing of the list may be built once lock has
// run.
Rows listRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  if (f.tap("lockBtn").clicked()) {
    // The list's lines end with it: "Saved." does not belong on the unlock screen.
    a.err.clear();
    a.flash.clear();
    a.lock();
    return lockedRows(f);
  }
  if (f.tap("devicesBtn").clicked()) {
    a.err.clear();
    a.scr = scrDevices;
  }
  if (f.tap("newBtn").clicked()) a.openEntry("");
  // The result is not used: the filter follows the search text in each frame, so Enter has nothing
  // to start.
  f.submitted(a.search);

  // Pointers to the items, not copies: a.rows must not be changed or reallocated while the rows
  // below are built from them.
  std::vector<const ListItem*> shown = matching(a.rows, a.search.view());
  // Grows with the longest list shown and never shrinks. Each Clickable has its own allocation, so
  // the pointers handed to the rows stay good when the vector moves: three at hand and five to
  // show adds two, and a search that leaves two keeps all five.
  for (size_t i = f.listTaps.size(); i < shown.size(); ++i) f.listTaps.push_back(std::make_unique<kit::Clickable>());
  for (size_t i = 0; i < shown.size(); ++i) {
    if (f.listTaps[i]->clicked()) {
      a.openEntry(shown[i]->ID);
      break;
    }
  }

  f.curBar = kit::bar{nullptr, "QuillFort", true,
                      {k.iconButton(f.tap("devicesBtn"), kit::icDevices, "Devices", kit::ink),
                       k.iconButton(f.tap("lockBtn"), kit::icLock, "Lock", kit::ink)}};
  f.curFab = k.fab(f.tap("newBtn"), kit::icAdd, "New login");

  Rows rows = {[&k, &a](const kit::Ctx& x) { return k.box(x, a.search, "Search logins", kit::icSearch, {}); },
               inset(k.weighted(12, kit::Weight::Regular, syncLineNow(f), kit::muted), 4, 2), Kit::gap(4)};
  // An empty vault is told apart from a search without a match, since a.rows is tested before
  // shown.
  if (a.rows.empty()) {
    rows.push_back(Kit::gap(40));
    rows.push_back(empty(f, kit::icKey, "No logins yet", "Tap + to add your first."));
  } else if (shown.empty()) {
    rows.push_back(Kit::gap(40));
    rows.push_back(empty(f, kit::icSearch, "Nothing matches", "Try part of a title, a username or a site."));
  } else {
    Rows list;
    for (size_t i = 0; i < shown.size(); ++i) {
      list.push_back(k.listRow(f.listTaps[i].get(), k.avatar(shown[i]->Title), shown[i]->Title, subtitle(*shown[i]),
                               [&k](const kit::Ctx& x) { return k.chevron(x); }));
    }
    rows.push_back(k.section(std::to_string(a.rows.size()) + " logins", std::move(list)));
  }
  if (a.skipped > 0) {
    rows.push_back(Kit::gap(8));
    rows.push_back(k.note(screens::unreadLine(a.skipped, a.damaged, a.node && !a.node->Peers().empty(),
                                              a.damagedTitles, a.damagedEarlier, a.damagedHeld),
                          kit::muted));
  }
  return rows;
}

Rows entryRows(Frame& f) {
  App& a = f.app();
  Kit& k = a.kit;
  const bool camera = scanner::Available();
  // Asked only where there is a camera, as the buttons are drawn only then. startPhoto leaves the
  // form's fields alone, so what was typed is still there when the photo's readings are filled in.
  if (camera && (f.tap("photoBtn").clicked() || f.tap("photoBtn2").clicked())) {
    a.startPhoto();
    return photoRows(f);
  }
  if (f.tap("entryBack").clicked()) f.back();
  if (f.tap("keepBtn").clicked()) a.confirmingDelete = false;
  if (f.tap("keepEditing").clicked()) a.confirmingDiscard = false;
  if (f.tap("discardBtn").clicked()) a.discardEdits();
  if (f.tap("genBtn").clicked()) {
    // Generation can fail; the password field then stays as it was and nothing is announced.
    auto pw = vault::DefaultGenerator().Generate();
    if (pw.ok()) {
      a.fPass.setText(*pw);
      // The editor has the text by now, and this copy must not linger in memory.
      base::Wipe(*pw);
      a.flash = "Generated a 20-character password. Save to keep it.";
    }
  }
  if (f.tap("copyPass").clicked()) {
    // text() hands out a copy of the password, wiped again as soon as the clipboard has been given
    // it. The flag is true here and false for the username, which is not announced as being
    // cleared.
    std::string pw = a.fPass.text();
    f.setClipboard(pw, true);
    base::Wipe(pw);
    a.flash = "Password copied. It is cleared from the clipboard in 30 seconds.";
  }
  if (f.tap("copyUser").clicked()) {
    f.setClipboard(a.fUser.text(), false);
    a.flash = "Username copied.";
  }
  if (f.tap("saveBtn").clicked()) a.save();
  // The confirmation comes into view in the frame it appears: its buttons lie under the form.
  const bool askDelete = f.tap("deleteBtn").clicked();
  if (askDelete) a.confirmingDelete = true;
  if (f.tap("confirmDel").clicked()) a.deleteEntry();
  // Takes each field's Enter without acting on it: saving needs the button.
  for (Editor* e : {&a.fTitle, &a.fUser, &a.fPass, &a.fURL, &a.fNotes}) f.submitted(*e);

  // An entry without an ID has not been saved, so it gets no delete button, no confirmation and no
  // line on its last change, and its bar says “New login”.
  const bool saved = !a.editing.ID.empty();
  std::vector<kit::Widget> actions;
  if (camera) actions.push_back(k.iconButton(f.tap("photoBtn"), kit::icCamera, "Read from another screen", kit::ink));
  if (saved) actions.push_back(k.iconButton(f.tap("deleteBtn"), kit::icDelete, "Delete", kit::danger));
  f.curBar = kit::bar{&f.tap("entryBack"), saved ? a.editing.Title : std::string("New login"), false, actions};

  // Leaving with unsaved edits asks first; the question stands above the footer, in sight
  // however far the form is scrolled.
  if (a.confirmingDiscard) {
    f.curAction = k.section(
        "", {k.listRow(nullptr, k.iconIn(kit::icDelete, kit::danger), "Discard changes?",
                       "Your edits to this login are not saved.", nullptr),
             inset(Kit::row({k.textButton(f.tap("discardBtn"), "Discard", kit::danger),
                             k.textButton(f.tap("keepEditing"), "Keep editing", kit::ink)}),
                   8, 0, 8)});
  }

  Rows rows = {Kit::gap(4)};
  if (camera) {
    // Does the same as the camera in the bar under a name of its own, since two widgets on screen
    // at once need separate click state.
    rows.push_back(k.button(f.tap("photoBtn2"), kit::icCamera, "Read it off another screen", false));
    rows.push_back(Kit::gap(8));
  }
  rows.insert(rows.end(), {
               k.field("Title", a.fTitle, "e.g. Bank"),
               Kit::gap(4),
               k.field("Username or email", a.fUser, "",
                       {k.iconButton(f.tap("copyUser"), kit::icCopy, "Copy username", kit::muted)}),
               Kit::gap(4),
               k.field("Password", a.fPass, "",
                       {k.iconButton(f.tap("copyPass"), kit::icCopy, "Copy password", kit::muted),
                        k.iconButton(f.tap("genBtn"), kit::icGenerate, "Generate a password", kit::muted)}),
               Kit::gap(4),
               k.field("Website", a.fURL, "https://"),
               Kit::gap(4),
               k.field("Notes", a.fNotes, ""),
               Kit::gap(16),
               k.button(f.tap("saveBtn"), kit::Icon{}, "Save", true)});
  if (saved) {
    if (a.confirmingDelete) {
      rows.push_back(Kit::gap(12));
      Widget confirm = k.section(
          "", {k.listRow(nullptr, k.iconIn(kit::icDelete, kit::danger), "Delete this login?",
                         "From this device and every paired device.", nullptr),
               inset(Kit::row({k.textButton(f.tap("confirmDel"), "Delete", kit::danger),
                               k.textButton(f.tap("keepBtn"), "Keep", kit::ink)}),
                     8, 0, 8)});
      // Only the frame of the tap scrolls to the confirmation; afterwards it is an ordinary row
      // that the user may scroll away from.
      rows.push_back(askDelete ? k.revealed(std::move(confirm)) : std::move(confirm));
    }
    rows.push_back(Kit::gap(8));
    rows.push_back(centred(k.weighted(12, kit::Weight::Regular,
                                        "Last changed on " + a.editing.Device + ", " + changedAt(a.editing.Modified),
                                        kit::muted)));
  }
  return rows;
}

}  // namespace quillfort::screens
