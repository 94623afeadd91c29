// The frame's steps over the application object, without a window.
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>

#include "app_testing_test.h"
#include "base/files.h"
#include "base/net.h"
#include "frame.h"

namespace quillfort {
namespace {

using namespace std::chrono_literals;

using testing::FreePort;
using testing::Home;
using testing::WaitIdle;
Seams TestSeams() { return testing::FastSeams(); }

// Each row starts with an error set, so the test also shows that back() clears it where the screen
// stays the same, as on the list and locked screens.
TEST(Frame, BackStepsByScreen) {
  Home h;
  App a(TestSeams(), h.dir);
  kit::Window w;
  FakeMonoClock c;
  Frame f(a, w, c);
  struct Case {
    screen from, to;
  } cases[] = {{scrCreate, scrWelcome}, {scrJoin, scrWelcome},   {scrEntry, scrList},
               {scrDevices, scrList},   {scrInvite, scrDevices}, {scrChangePw, scrDevices},
               {scrPhoto, scrEntry},    {scrList, scrList},      {scrLocked, scrLocked}};
  for (auto cs : cases) {
    a.scr = cs.from;
    a.err = "old error";
    f.back();
    EXPECT_EQ(a.scr, cs.to) << cs.from;
    EXPECT_EQ(a.err, "");
  }
  // The scanner has two ways back, chosen by scanForOffer. The first back() also resets the flag,
  // so the second one, from the same screen, leads to the join screen.
  a.scr = scrScan;
  a.scanForOffer = true;
  f.back();
  EXPECT_EQ(a.scr, scrInvite);
  EXPECT_FALSE(a.scanForOffer);
  a.scr = scrScan;
  f.back();
  EXPECT_EQ(a.scr, scrJoin);
}

// Back from the entry screen drops nothing without asking: with unsaved edits it asks "Discard
// changes?"; "Discard" puts the form back as opened and shows the list.
TEST(Frame, BackFromAnEditedFormAsksBeforeDroppingIt) {
  Home h;
  App a(TestSeams(), h.dir);
  kit::Window w;
  FakeMonoClock c;
  Frame f(a, w, c);
  testing::CreateVault(a);
  const std::string id = testing::AddLogin(a, "Mail", "https://mail.example", "ann", "pw");
  struct Case {
    const char* name;
    bool existing;
    std::function<void(App&)> edit;
    bool asks;
  } cases[] = {
      {"nothing typed", true, [](App&) {}, false},
      {"blanks around the title", true, [](App& a) { a.fTitle.setText(" Mail "); }, false},
      {"a new title", true, [](App& a) { a.fTitle.setText("Mail at work"); }, true},
      {"a generated password", true, [](App& a) { a.fPass.setText(*vault::DefaultGenerator().Generate()); }, true},
      {"a blank after the password", true, [](App& a) { a.fPass.setText("pw "); }, true},
      {"notes", true, [](App& a) { a.fNotes.setText("pin 1234"); }, true},
      {"an emptied website", true, [](App& a) { a.fURL.clear(); }, true},
      {"a new login left empty", false, [](App&) {}, false},
      {"a new login with a website", false, [](App& a) { a.fURL.setText("https://bank.example"); }, true},
  };
  for (const Case& cs : cases) {
    a.openEntry(cs.existing ? id : "");
    cs.edit(a);
    f.back();
    if (!cs.asks) {
      EXPECT_EQ(a.scr, scrList) << cs.name;
      EXPECT_FALSE(a.confirmingDiscard) << cs.name;
      continue;
    }
    EXPECT_EQ(a.scr, scrEntry) << cs.name;
    EXPECT_TRUE(a.confirmingDiscard) << cs.name;
    // Clearing the flag stands in for the button. The edits are still in the form, so a second
    // back() has to ask again.
    a.confirmingDiscard = false;  // "Keep editing"
    f.back();
    EXPECT_TRUE(a.confirmingDiscard) << cs.name;
    // This message speaks of a password that discarding throws away, so it must go together with
    // the edits.
    a.flash = "Generated a 20-character password. Save to keep it.";
    a.discardEdits();
    EXPECT_EQ(a.scr, scrList) << cs.name;
    EXPECT_FALSE(a.confirmingDiscard) << cs.name;
    EXPECT_EQ(a.flash, "") << cs.name;
    EXPECT_FALSE(a.formEdited()) << cs.name;
    EXPECT_EQ(a.fTitle.text(), cs.existing ? "Mail" : "") << cs.name;
    EXPECT_EQ(a.fPass.text(), cs.existing ? "pw" : "") << cs.name;
  }
  // Saved edits leave without a question.
  a.openEntry(id);
  a.fTitle.setText("Mail at work");
  a.save();
  ASSERT_EQ(a.scr, scrList);
  // The screen is set by hand to return to the form just saved. back() must not ask here, which
  // shows that saved text no longer counts as edited.
  a.scr = scrEntry;
  f.back();
  EXPECT_EQ(a.scr, scrList);
  a.shutdown();
}

// From the create screen, back() leads to welcome only while there is no library, as the first
// test has it. Here one exists and is locked, so the unlock screen is expected.
TEST(Frame, BackFromCreateWithALibraryOpenFollowsTheLibrary) {
  Home h;
  App a(TestSeams(), h.dir);
  kit::Window w;
  FakeMonoClock c;
  Frame f(a, w, c);
  a.masterNew.setText("correct horse battery");
  a.masterRe.setText("correct horse battery");
  a.createVault();
  WaitIdle(a);
  ASSERT_EQ(a.scr, scrList) << a.err;
  a.lock();
  a.scr = scrCreate;  // e.g. reached again from another screen with the library open
  f.back();
  EXPECT_EQ(a.scr, scrLocked);  // the library's own screen, never welcome
  a.shutdown();
}

TEST(Frame, HousekeepingLocksAnIdleVault) {
  Home h;
  App a(TestSeams(), h.dir);
  kit::Window w;
  FakeMonoClock c;
  Frame f(a, w, c);
  a.masterNew.setText("correct horse battery");
  a.masterRe.setText("correct horse battery");
  a.createVault();
  WaitIdle(a);
  ASSERT_TRUE(a.v && a.v->Unlocked());
  // Text left in a form field, to show below that locking empties it.
  a.fTitle.setText("typed for a while");
  // This first call sees the vault newly unlocked and starts the idle span. Without it the call
  // after the advance would start the span instead, and the lock would come 300 seconds later.
  f.housekeeping();
  // Exactly 300 seconds is still within the limit, as the timer locks only after more than
  // idleLock; the one second added below makes it 301.
  c.advance(300s);
  f.housekeeping();
  EXPECT_TRUE(a.v->Unlocked());
  c.advance(1s);
  f.housekeeping();
  EXPECT_FALSE(a.v->Unlocked());
  EXPECT_EQ(a.scr, scrLocked);
  EXPECT_EQ(a.flash, "Locked after a while unused.");
  EXPECT_EQ(a.fTitle.text(), "");
  a.shutdown();
}

// The file is written before the Frame is made, and no applyTheme call comes before the first
// checks, so they show that construction alone loads and applies the setting.
TEST(Frame, TheLightSettingIsLoadedAndApplied) {
  Home h;
  ASSERT_TRUE(saveSettings(h.dir, {true}).ok());
  App a(TestSeams(), h.dir);
  kit::Window w;
  FakeMonoClock c;
  Frame f(a, w, c);
  EXPECT_TRUE(f.prefs.Light);
  EXPECT_EQ(a.kit.th.bg, kit::rgb(kit::lightPalette.paper));
  f.prefs.Light = false;
  f.savePrefs();
  f.applyTheme();
  EXPECT_EQ(*base::ReadFile(settingsPath(h.dir)), "{}");
  EXPECT_EQ(kit::paper, kit::rgb(kit::darkPalette.paper));
}

// Frames laid out in a toolkit context without a window.
class Laid : public ::testing::Test {
 protected:
  void SetUp() override {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from writing its layout file into the working directory.
    io.IniFilename = nullptr;
    // No platform backend fills these in, so the size and the frame time are given by hand.
    io.DisplaySize = ImVec2(440, 780);
    io.DeltaTime = 1.f / 60;
    ASSERT_TRUE(a.kit.buildFonts(1));
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    // There is no renderer to ask for the font texture. Asking for its pixels gets the atlas
    // built, which NewFrame needs; the pixels themselves are not used.
    io.Fonts->GetTexDataAsAlpha8(&px, &w, &h);
  }
  void TearDown() override {
    a.shutdown();
    ImGui::DestroyContext();
  }
  // One whole frame in the order ImGui needs: NewFrame, Begin, the layout, End, Render. Equal
  // minimum and maximum sizes make the page fill the 440 by 780 display.
  void frame() {
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
    ImGui::Begin("page", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    a.kit.beginFrame(1);
    kit::Ctx ctx;
    ctx.kit = &a.kit;
    ctx.minW = ctx.maxW = 440;
    ctx.minH = ctx.maxH = 780;
    f.layout(ctx);
    a.kit.endFrame();
    ImGui::End();
    ImGui::Render();
  }
  // Members are built in this order and destroyed in reverse, so the app has its directory and the
  // frame has the app, window and clock it is built from.
  Home h;
  App a{TestSeams(), h.dir};
  kit::Window w;
  FakeMonoClock c;
  Frame f{a, w, c};
};

TEST_F(Laid, AConfirmationStaysWithTheScreenItWasGivenFor) {
  a.scr = scrInvite;
  // A frame is drawn before the message is set, so that the invite screen is already the current
  // one when the message appears.
  frame();
  a.flash = "Link copied.";  // as the copy button sets it
  frame();
  frame();
  EXPECT_EQ(a.flash, "Link copied.");
  f.back();
  frame();
  EXPECT_EQ(a.scr, scrDevices);
  EXPECT_EQ(a.flash, "") << "the invite's confirmation followed onto the devices screen";
  // A confirmation given together with the screen it leads to stays there.
  a.scr = scrList;
  a.flash = "Saved.";
  frame();
  frame();
  EXPECT_EQ(a.flash, "Saved.");
}

}  // namespace
}  // namespace quillfort
