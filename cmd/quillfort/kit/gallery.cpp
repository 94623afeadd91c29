// The kit's gallery: every widget of the kit and the parts of a frame on one page, in a real
// window, without a vault. Test-only. After every frame it can write the layout record, its own
// state (clicks, texts, masks, frames drawn) and the frame as PNG.
//
//   quillfort_gallery [--light] [--busy] [--record FILE] [--state FILE] [--png FILE]
//                     [--frames N]   (exit after N frames)
//                     [--height DP]  (the window's height, 1900 dp by default)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "kit/kit.h"
#include "kit/window.h"

using namespace quillfort::kit;

namespace {

// Writes to path.tmp first and renames it onto path, so a reader that polls path does not open a
// file still being filled. The stream sits in a block of its own because its destructor flushes
// and closes it, and that has to happen before the rename.
void writeAtomic(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << data;
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bool light = false, busy = false;
  std::string recordPath, statePath, pngPath;
  long frames = -1;
  double heightDp = 1900;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps i past the value it takes, so the loop does not read a file name as an option. At the
    // end of the arguments it gives an empty string, and an empty path leaves that output off.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--light") light = true;
    else if (a == "--busy") busy = true;
    else if (a == "--record") recordPath = next();
    else if (a == "--state") statePath = next();
    else if (a == "--png") pngPath = next();
    else if (a == "--frames") frames = std::stol(next());
    else if (a == "--height") heightDp = std::stod(next());
  }

  Kit kit;
  usePalette(light ? lightPalette : darkPalette, &kit.th);
  // Without a record path, recordItem returns at once and the list stays empty. With one,
  // kit.beginFrame clears the list, so the file describes a single frame and not the whole run.
  kit.recording = !recordPath.empty();
  Window win;
  std::string err;
  if (!win.open({"QuillFort gallery", 440, heightDp, 340, 520}, &err)) {
    std::fprintf(stderr, "gallery: %s\n", err.c_str());
    return 1;
  }
  win.attach(kit);
  win.keepPixels(!pngPath.empty());

  // Controls that live across frames.
  std::map<std::string, Clickable> c;
  // An entry appears with its first click, so a widget that was not clicked is missing from the
  // state file instead of being listed with 0.
  std::map<std::string, int> clicks;
  // These live outside the loop because the kit keeps their addresses from one frame to the next
  // (secrets, tap areas, tab order) and the widgets hold references to them. notes is built as a
  // multi-line editor.
  Editor master, pass, user, search, notes(false), name;
  kit.secretField(master);
  master.submit = true;
  kit.secretField(pass);
  user.keyboard = Editor::Keyboard::Email;
  user.setText("ada@example.org");
  pass.setText("correct horse");
  name.setText("kitchen laptop");
  notes.setText("first line\nsecond line");
  Switch lightSwitch;
  lightSwitch.on = light;
  ScrollState page;
  long drawn = 0;

  // The loop asks the Clickables named here for their clicks; one used below but missing from this
  // list would be drawn and not counted. Being in a std::map, they keep their addresses when later
  // names are inserted.
  const std::vector<std::string> names = {
      "back", "devices", "lock", "row1", "row2", "row3", "primary", "secondary", "plain", "delete",
      "keep", "quiet1", "quiet2", "copyUser", "copyPass", "gen", "fab", "peer"};
  // True at first, so the first pass waits zero seconds and draws. After that kit.endFrame says
  // whether another frame must follow at once, and due carries the delay a widget asked for.
  bool more = true;
  double due = 0;
  while (!win.shouldClose()) {
    win.wait(more ? 0 : due);  // events are taken even when the next frame is due at once
    win.beginFrame();
    kit.beginFrame(win.scale());
    // Clicks are read after kit.beginFrame has advanced the frame number and before the widgets
    // are drawn again. A click recorded while frame 7 was drawn is reported in frame 8; asked for
    // first in frame 9, it would be dropped.
    for (auto& n : names)
      if (c[n].clicked()) ++clicks[n];
    // This has to follow kit.beginFrame, which resets the requested delay: setPalette asks for a
    // frame at once, and a request made earlier would be lost.
    if (lightSwitch.changed()) kit.setPalette(lightSwitch.on ? lightPalette : darkPalette);
    for (auto e : master.takeEvents())
      if (e == Editor::Event::Submit) ++clicks["submit"];

    Ctx ctx;
    ctx.kit = &kit;
    ctx.scale = win.scale();
    ctx.minW = ctx.maxW = win.widthPx();
    int H = win.heightPx();

    // Head: one bar with the back button, one with the logo, version and actions.
    bar b1{&c["back"], "Devices", false, {}};
    Dims h1 = kit.topBar(ctx, b1);
    bar b2{nullptr, "QuillFort", true,
           {kit.iconButton(c["devices"], icDevices, "Devices", ink),
            kit.iconButton(c["lock"], icLock, "Lock", ink)}};
    Ctx c2 = ctx.at(0, h1.h);
    Dims h2 = kit.topBar(c2, b2);
    int top = h1.h + h2.h;

    // The widgets are closures built anew in each frame. Nothing here is drawn until scrollList
    // calls them, so the controls and texts they refer to must last to the end of the pass.
    std::vector<Widget> rows = {
        kit.hero("QuillFort", "Locked \xC2\xB7 v" + std::string(version)),
        Kit::gap(8),
        kit.body("Body text wraps at the offered width like every label of the kit, with no limit on lines."),
        kit.note("A note in danger.", danger),
        kit.note("A note in good.", good),
        busy ? kit.working("Reading it again\xE2\x80\xA6") : Kit::gap(0),
        kit.section("3 logins",
                    {kit.listRow(&c["row1"], kit.avatar("Mail"), "Mail", "ada@example.org", [&](const Ctx& x) { return kit.chevron(x); }),
                     kit.listRow(&c["row2"], kit.avatar("Bank"),
                                 "A very long title that cannot fit on one line of the row at all",
                                 "A long subtitle that goes on and on, well past the width of two lines of "
                                 "this narrow row, so that its second line must end in an ellipsis",
                                 [&](const Ctx& x) { return kit.chevron(x); }),
                     kit.listRow(&c["row3"], kit.avatar("\xC3\xA9lan"), "\xC3\xA9lan", "", [&](const Ctx& x) { return kit.chevron(x); })}),
        kit.section("Paired",
                    {kit.listRow(&c["peer"], kit.iconIn(icComputer, ink), "desk", "Synced 2 minutes ago", Kit::statusDot(good)),
                     kit.listRow(nullptr, nullptr, "Light theme", "", kit.toggle(lightSwitch, "Light theme"))}),
        kit.section("", {kit.feature(icCloudOff, "No cloud, no account", "Stored on your devices and nowhere else."),
                         kit.feature(icShield, "Encrypted on the device", "Only your master password opens the vault.")}),
        kit.button(c["primary"], icAdd, "Start a new vault", true),
        Kit::gap(8),
        kit.button(c["secondary"], icLink, "Pair with my other device", false),
        Kit::gap(8),
        kit.button(c["plain"], Icon{}, "Save", true),
        Kit::row({kit.textButton(c["delete"], "Delete", danger), kit.textButton(c["keep"], "Keep", ink)}),
        Kit::row({kit.quiet(c["quiet1"], "Password"), kit.quiet(c["quiet2"], "Notes line")}),
        kit.field("Master password", master, "at least 10 characters"),
        kit.field("Username or email", user, "", {kit.iconButton(c["copyUser"], icCopy, "Copy username", muted)}),
        kit.field("Password", pass, "",
                  {kit.iconButton(c["copyPass"], icCopy, "Copy password", muted),
                   kit.iconButton(c["gen"], icGenerate, "Generate a password", muted)}),
        [&](const Ctx& x) { return kit.box(x, search, "Search logins", icSearch, {}); },
        kit.field("Notes", notes, ""),
        kit.field("What to call this device", name, "phone"),
        Kit::row({kit.iconIn(icDelete, danger), kit.iconIn(icHub, muted), kit.avatar(""), kit.avatar("Bank"),
                  Kit::statusDot(good), Kit::statusDot(muted)}),
    };

    // Action slot (busy row) and footer.
    Widget action = busy ? kit.working("Opening the vault\xE2\x80\xA6") : Widget();
    Widget footer = kit.weighted(11, Weight::Regular, "QuillFort keeps your logins on your own devices.", muted);
    // The action row and the footer are measured before the list is placed, since the list gets
    // what they leave. At scale 1, a window 1900 high with bars of 112 and a footer label of 14
    // gives footH = 6 + 14 + 10 = 30 and listH = 1900 - 112 - 30 = 1758.
    Ctx fm = ctx.loose().widths(0, ctx.maxW - 2 * ctx.px(18));
    Dims fd = footer(fm.measuring());
    int footH = ctx.px(6) + fd.h + ctx.px(10);
    Dims ad = action ? action(fm.measuring()) : Dims{};
    int actH = action ? ctx.px(8) + ad.h : 0;
    int listH = std::max(0, H - top - actH - footH);
    Widget fabW = kit.fab(c["fab"], icAdd);
    // Lets the last row scroll clear of the floating button. The button is 58 dp high and sits 20
    // dp above the list's end, so it covers 78 dp: this gap of 72 plus the 6 dp inset below the
    // last row.
    rows.push_back(Kit::gap(72));
    Ctx lc = ctx.at(0, top);
    kit.scrollList(lc, listH, page, rows, 6, 18, &fabW, 20);
    if (action) action(fm.at(ctx.px(18), top + listH + ctx.px(8)));
    footer(fm.at((ctx.maxW - fd.w) / 2, top + listH + actH + ctx.px(6)));

    more = kit.endFrame() || frames > 0;  // a fixed number of frames runs them back to back
    win.endFrame();
    ++drawn;
    due = kit.dueIn();
    if (!recordPath.empty()) writeAtomic(recordPath, kit.recordJson());
    if (!statePath.empty()) {
      // The texts of the two secret editors stay out of the state: master is left out, and pass is
      // reported only as whether it still equals its starting text. "view" is the list's height in
      // pixels, the unit of offset and content.
      nlohmann::json s{{"frames", drawn},
                       {"scale", win.scale()},
                       {"width", win.widthPx()},
                       {"height", win.heightPx()},
                       {"clicks", clicks},
                       {"texts", {{"user", user.text()}, {"name", name.text()}, {"search", search.text()},
                                  {"notes", notes.text()}}},
                       {"focused", {{"master", master.focused()}, {"user", user.focused()}, {"pass", pass.focused()},
                                    {"search", search.focused()}, {"notes", notes.focused()}, {"name", name.focused()}}},
                       {"page", {{"offset", page.offset}, {"content", page.content}, {"view", listH}}},
                       {"caret", {{"name", name.caret()}}},
                       {"passShown", kit.secrets[&pass].shown},
                       {"passUnchanged", pass.text() == "correct horse"},
                       {"light", lightSwitch.on}};
      writeAtomic(statePath, s.dump());
    }
    if (!pngPath.empty()) win.savePng(pngPath);
    // Tested after the files are written, so the last frame's output exists on exit. With --frames
    // 3 the loop ends in its third pass; with 0, or without the option, it runs until the window
    // closes.
    if (frames > 0 && drawn >= frames) break;
  }
  return 0;
}
