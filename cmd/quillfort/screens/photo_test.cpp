// The photo screens' state without a window: scanning outcomes, live marking, capture, the
// reading job, re-reading, result review and fill, and that every attempt leaves nothing behind.
#include "screens/photo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "app.h"
#include "app_testing_test.h"
#include "ocr/recogniser.h"
#include "ocr/testing/scripted_recogniser.h"
#include "scanner/testing/fake_camera.h"

namespace quillfort {
namespace {

using namespace std::chrono_literals;
using ocr::Field;
using scanner::FakeCamera;
using scanner::Image;
using scanner::Point;
using scanner::Rect;

Rect R(int x0, int y0, int x1, int y1) { return Rect{{x0, y0}, {x1, y1}}; }

Image grey(int w, int h, uint8_t v = 128) {
  Image img;
  img.Width = w;
  img.Height = h;
  img.Pix = scanner::Bytes(size_t(w) * size_t(h));
  std::fill(img.Pix.begin(), img.Pix.end(), v);
  return img;
}

std::atomic<int64_t> wipes{0};
void countWipe(size_t) { wipes++; }

struct PhotoTest : ::testing::Test {
  testing::Home home;
  base::FakeClock clock;
  std::shared_ptr<FakeCamera> cam = std::make_shared<FakeCamera>();
  std::unique_ptr<App> a;

  void SetUp() override {
    scanner::ResetForTest();
    ocr::SetRecogniser(nullptr);
    // The look-alike table is made once per process, on first use.
    ocr::Candidate warm;
    warm.Text = "a";
    (void)ocr::Unsure(warm, 0);
    Seams s = testing::FastSeams();
    s.clock = &clock;
    a = std::make_unique<App>(std::move(s), home.dir);
  }
  void TearDown() override {
    a.reset();
    scanner::ResetForTest();
    ocr::SetRecogniser(nullptr);
    scanner::SetWipeHookForTest(nullptr);
  }
  std::shared_ptr<ocr::ScriptedRecogniser> script(std::string_view json) {
    auto r = ocr::ScriptedRecogniser::Parse(json);
    EXPECT_TRUE(r.ok()) << r.status().message();
    ocr::SetRecogniser(*r);
    return *r;
  }
  // Drains completions until pred holds (at most 20 s).
  bool until(const std::function<bool()>& pred) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      a->DrainWait(10ms);
    }
    return true;
  }
  ocr::TextBox box(Rect r, std::string_view text) {
    ocr::TextBox b;
    b.Rect = r;
    b.Reading.Text = ocr::runesOf(text);
    return b;
  }
  // A read page of the given boxes and fields, as the live reader hands it over.
  void page(const std::vector<ocr::TextBox>& boxes, const ocr::Fields& f, Point size = {1000, 800}) {
    a->pageSize = size;
    a->livePage = a->markFields(boxes, f);
  }
};

TEST(Overlaps, HalfOfTheSmallerIsNotEnough) {
  struct {
    Rect a, b;
    bool want;
  } cases[] = {
      {R(0, 0, 10, 10), R(5, 0, 15, 10), false},    // exactly half
      {R(0, 0, 10, 10), R(4, 0, 14, 10), true},     // one column more
      {R(0, 0, 10, 10), R(0, 0, 10, 10), true},
      {R(0, 0, 10, 10), R(10, 0, 20, 10), false},   // touching
      {R(0, 0, 100, 10), R(0, 0, 4, 10), true},     // the smaller one inside
      {R(0, 0, 10, 10), R(0, 0, 0, 0), false},      // empty
  };
  for (auto& c : cases) {
    EXPECT_EQ(overlaps(c.a, c.b), c.want);
    EXPECT_EQ(overlaps(c.b, c.a), c.want);
  }
}

TEST(SiteName, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://www.bank.example/login", "bank.example"},
      {"  bank.example  ", "bank.example"},
      {"WWW.Bank.example", "WWW.Bank.example"},
      {"http://bank.example:8443/x", "bank.example"},
      {"https://me:pw@bank.example", "bank.example"},
      {"https://[::1]:80/", "::1"},
      {"", ""},
      {"   ", ""},
      {"bank example", ""},
      {"https://bank.example/%zz", ""},
      {"https://bank.example:80a/", ""},
      {"https:///path", ""},
  };
  for (auto& c : cases) EXPECT_EQ(siteName(c.in), c.want) << c.in;
}

TEST(JoinAnd, Table) {
  EXPECT_EQ(joinAnd({}), "");
  EXPECT_EQ(joinAnd({"password"}), "password");
  EXPECT_EQ(joinAnd({"username", "password"}), "username and password");
  EXPECT_EQ(joinAnd({"title", "username", "password"}), "title, username and password");
}

TEST_F(PhotoTest, HoldKeepsAFieldTwoSecondsNeverOverAMark) {
  ocr::Fields found;
  found.At[ocr::PasswordField] = 1;
  found.Labels = {0};
  page({box(R(10, 100, 120, 130), "Password"), box(R(200, 100, 400, 130), "hunter2")}, found);
  EXPECT_EQ(a->livePage[1].field, ocr::PasswordField);
  EXPECT_TRUE(a->livePage[0].label);

  // The next reads miss the field: the box that overlaps where it was keeps it up to 2 s.
  ocr::Fields none;
  auto boxes = std::vector<ocr::TextBox>{box(R(10, 100, 120, 130), "Password"), box(R(205, 101, 402, 131), "hunter2")};
  clock.Advance(2s);
  page(boxes, none);
  EXPECT_EQ(a->livePage[1].field, ocr::PasswordField);
  EXPECT_EQ(a->livePage[0].field, ocr::NoField);
  clock.Advance(1ns);
  page(boxes, none);
  EXPECT_EQ(a->livePage[1].field, ocr::NoField);

  // Found again, then the user marks the password elsewhere: the hold never puts it back.
  page({box(R(10, 100, 120, 130), "Password"), box(R(200, 100, 400, 130), "hunter2")}, found);
  a->selected = R(500, 500, 600, 530);
  a->assigned.clear();
  a->mark(ocr::PasswordField);
  clock.Advance(1s);
  page({box(R(200, 100, 400, 130), "hunter2"), box(R(500, 500, 600, 530), "other")}, none);
  EXPECT_EQ(a->livePage[0].field, ocr::NoField);
  EXPECT_EQ(a->livePage[1].field, ocr::PasswordField);
}

TEST_F(PhotoTest, MarksAndSelection) {
  std::vector<ocr::TextBox> boxes = {box(R(0, 0, 100, 20), "a"), box(R(0, 100, 100, 120), "b"),
                                     box(R(0, 200, 100, 220), "c")};
  ocr::Fields f;
  f.Labels = {2};
  page(boxes, f, {1000, 1000});

  // A tap half a box height below a box selects it (preview at half scale).
  a->selectBox({10, 60}, {500, 500});  // page (20, 120): the second box's bottom edge
  EXPECT_EQ(a->selected, R(0, 100, 100, 120));
  a->selectBox({10, 64}, {500, 500});  // page (20, 128): within half a height below, still it
  EXPECT_EQ(a->selected, R(0, 100, 100, 120));
  a->selectBox({10, 65}, {500, 500});  // page (20, 130): past the grown edge, nothing
  EXPECT_TRUE(a->selected.Empty());
  a->selectBox({10, 10}, {0, 500});    // a zero-sized preview selects nothing
  EXPECT_TRUE(a->selected.Empty());

  // Password twice: the second mark takes the field from the first box.
  a->selected = boxes[0].Rect;
  a->mark(ocr::PasswordField);
  a->selected = boxes[1].Rect;
  a->mark(ocr::PasswordField);
  EXPECT_EQ(a->livePage[0].field, ocr::NoField);
  EXPECT_EQ(a->livePage[1].field, ocr::PasswordField);
  ASSERT_EQ(a->assigned.size(), 1u);
  // Notes twice: both stay.
  a->selected = boxes[0].Rect;
  a->mark(ocr::NotesField);
  a->selected = boxes[2].Rect;
  a->mark(ocr::NotesField);
  EXPECT_EQ(a->livePage[0].field, ocr::NotesField);
  EXPECT_EQ(a->livePage[2].field, ocr::NotesField);
  EXPECT_FALSE(a->livePage[2].label);
  EXPECT_EQ(a->assigned.size(), 3u);
  // Neither drops the marks on that box.
  a->selected = boxes[2].Rect;
  a->mark(ocr::NoField);
  EXPECT_EQ(a->livePage[2].field, ocr::NoField);
  EXPECT_EQ(a->assigned.size(), 3u);
  EXPECT_EQ(a->assigned.back().field, ocr::NoField);
  EXPECT_TRUE(a->selected.Empty());

  // Marks carry over to the next read; after Neither the finder may give the box a field again.
  f.At[ocr::TitleField] = 2;
  f.At[ocr::PasswordField] = 0;
  page(boxes, f, {1000, 1000});
  EXPECT_EQ(a->livePage[2].field, ocr::TitleField);
  EXPECT_EQ(a->livePage[1].field, ocr::PasswordField);
  EXPECT_EQ(a->livePage[0].field, ocr::NotesField);  // the user's mark wins over the finder
}

TEST_F(PhotoTest, FieldsFoundSentence) {
  EXPECT_EQ(a->pageFieldsFound(), "Reading…");
  std::vector<ocr::TextBox> boxes = {box(R(0, 0, 10, 10), "x"), box(R(0, 20, 10, 30), "y")};
  page(boxes, {});
  EXPECT_EQ(a->pageFieldsFound(), "2 pieces of text; no field labels found. Tap the password's text, then mark it.");
  ocr::Fields f;
  f.At[ocr::UsernameField] = 0;
  page(boxes, f);
  EXPECT_EQ(a->pageFieldsFound(), "Found username. Tap the password's text, then mark it.");
  f.At[ocr::PasswordField] = 1;
  a->pageTook = 83ms;
  page(boxes, f);
  a->pageTook = 83ms;
  EXPECT_EQ(a->pageFieldsFound(),
            "Found username, password (read in 80ms). Take the photo when they match the screen; tap any text to mark "
            "it yourself.");
}

TEST_F(PhotoTest, AutoFocusFollowsThePassword) {
  scanner::SetCamera(cam);
  auto focusWith = [&](Rect r) {
    ocr::Fields f;
    f.At[ocr::PasswordField] = 0;
    page({box(r, "pw")}, f, {600, 400});
    a->autoFocus();
    scanner::DrainForTest();
    return cam->focuses().size();
  };
  EXPECT_EQ(focusWith(R(100, 100, 130, 110)), 1u);  // the first: (115, 105)
  EXPECT_NEAR(cam->focuses().back().first, 115.0 / 600, 1e-9);
  EXPECT_EQ(a->now() + 1200ms, a->focusUntil);
  EXPECT_EQ(focusWith(R(199, 100, 229, 110)), 1u);  // moved 99 < 100 (a sixth of 600)
  EXPECT_EQ(focusWith(R(200, 100, 230, 110)), 2u);  // moved 100 from (115,105)... now at (215,105)
  EXPECT_EQ(focusWith(R(200, 100, 240, 110)), 3u);  // 30 → 40: 3 × 40 ≥ 4 × 30
  EXPECT_EQ(focusWith(R(200, 100, 230, 110)), 4u);  // 40 → 30
  EXPECT_EQ(focusWith(R(200, 100, 239, 110)), 4u);  // 30 → 39: no
  a->focusManual = true;
  EXPECT_EQ(focusWith(R(500, 300, 530, 310)), 4u);  // after a tap: never
}

TEST_F(PhotoTest, WithoutACameraOrRecogniser) {
  // No camera: the error, no picture, and the capture refuses.
  a->startPhoto();
  ASSERT_TRUE(until([&] { return !a->err.empty(); }));
  EXPECT_EQ(a->err, "scanning is not available on this device");
  EXPECT_EQ(a->scr, scrPhoto);
  EXPECT_FALSE(a->scanShown);
  a->takePage();
  EXPECT_EQ(a->err, "The camera has not started yet.");
  a->dropPhoto();

  // A camera but no recogniser: the live reader stops at its first read with the recogniser's text.
  scanner::SetCamera(cam);
  a->startPhoto();
  ASSERT_TRUE(cam->WaitStarts(1));
  ASSERT_TRUE(cam->Show(grey(40, 30)));
  ASSERT_TRUE(until([&] { return !a->err.empty(); }));
  EXPECT_EQ(a->err, "reading text is not available on this device");
  a->dropPhoto();
}

TEST_F(PhotoTest, CameraErrorsOfEndedAttemptsShowNothing) {
  scanner::SetCamera(cam);
  cam->FailStarts(base::Error("lens covered"));
  a->startScan();
  a->stopScan();  // gone before the start failed
  a->scr = scrJoin;
  scanner::DrainForTest();
  a->Drain();
  EXPECT_EQ(a->err, "");
  a->startScan();
  ASSERT_TRUE(until([&] { return !a->err.empty(); }));
  EXPECT_EQ(a->err, "lens covered");
}

TEST_F(PhotoTest, ScannedCodes) {
  struct {
    bool forOffer;
    const char* text;
    screen want;
    const char* err;
  } cases[] = {
      {false, "quillfort-pair:abc", scrJoin,
       "That code is another new device's. Scan the code your device with the vault shows under Devices → Add a "
       "device."},
      {false, "vexil:/", scrJoin,
       "That code is not a QuillFort pairing link. On the other device, go to Devices → Add a device."},
      {false, "https://example.org", scrJoin,
       "That code is not a QuillFort pairing link. On the other device, go to Devices → Add a device."},
      {true, "vexil://abc", scrInvite,
       "That is not another device's pairing code. On the computer, choose “Pair with my other device”: it shows the "
       "code."},
  };
  for (auto& c : cases) {
    a->err.clear();
    a->scanForOffer = c.forOffer;
    a->scr = scrScan;
    a->scanned(c.text);
    EXPECT_EQ(a->scr, c.want) << c.text;
    EXPECT_EQ(a->err, c.err) << c.text;
    EXPECT_FALSE(a->scanForOffer);
  }
  // A link with blanks around it is trimmed and joined.
  a->scanned("  vexil://lib?x=1 \n");
  EXPECT_EQ(a->joinLink.text(), "vexil://lib?x=1");
  EXPECT_EQ(a->busy, "Pairing with your other device…");
  testing::WaitIdle(*a);
}

TEST_F(PhotoTest, AnEarlierScansTextIsGoneAtTheNextStart) {
  scanner::SetCamera(cam);
  a->startScan();
  ASSERT_TRUE(cam->WaitStarts(1));
  ASSERT_TRUE(cam->ShowText("vexil://old"));
  EXPECT_EQ(scanner::Current().Text, "vexil://old");
  a->stopScan();
  a->startScan();
  EXPECT_EQ(scanner::Current().Text, "");  // before the camera task has run
  a->stopScan();
}

// A sign-in page: three label-value rows, the scripted readings of each value line, and notes.
constexpr char kScript[] = R"({
  "pages": [{"boxes": [
    {"rect": [10, 10, 110, 30], "text": "Username"}, {"rect": [150, 10, 300, 30], "text": "ann"},
    {"rect": [10, 50, 110, 70], "text": "Password"}, {"rect": [150, 50, 300, 70], "text": "hunter2"},
    {"rect": [10, 90, 110, 110], "text": "Notes"}, {"rect": [150, 90, 300, 110], "text": "line one"},
    {"rect": [150, 120, 300, 140], "text": "line two"}, {"rect": [150, 150, 300, 170], "text": "line three"}]}],
  "lines": [
    {"rect": [150, 10, 300, 30], "readings": [{"text": "ann"}]},
    {"rect": [150, 50, 300, 70], "harder": false,
     "readings": [{"text": "hunter2", "conf": [1, 1, 1, 1, 1, 1, 0.5], "alts": ["", "", "", "", "", "", "Z"]}]},
    {"rect": [150, 50, 300, 70], "harder": true, "readings": [{"text": "hunter2"}, {"text": "hunterZ"}]},
    {"rect": [150, 90, 300, 110], "readings": [{"text": "line one"}]},
    {"rect": [150, 120, 300, 140], "readings": [{"text": "line two"}]},
    {"rect": [150, 150, 300, 170], "readings": [{"text": "line three"}]}]})";

TEST_F(PhotoTest, CaptureReadReviewAndFill) {
  auto rec = script(kScript);
  scanner::SetCamera(cam);
  scanner::SetWipeHookForTest(countWipe);
  const int64_t held0 = scanner::SecretBytesHeld();

  a->startPhoto();
  ASSERT_TRUE(cam->WaitStarts(1));
  // Nothing read yet: nothing marked.
  ASSERT_TRUE(cam->Show(grey(400, 300)));
  ASSERT_TRUE(until([&] { return a->pageSize.X == 400; }));
  EXPECT_EQ(a->livePage.size(), 8u);
  // The finder may or may not take the notes lines: the user marks all three as notes.
  for (int i : {5, 6, 7}) {
    a->selected = a->livePage[size_t(i)].rect;
    a->mark(ocr::NotesField);
  }
  ASSERT_EQ(a->livePage[3].field, ocr::PasswordField);
  ASSERT_EQ(a->livePage[1].field, ocr::UsernameField);

  a->takePage();
  EXPECT_EQ(a->busy, "Reading the text…");
  ASSERT_TRUE(until([&] { return a->busy.empty(); }));
  ASSERT_EQ(a->scr, scrPhotoResult) << a->err;
  ASSERT_EQ(a->candidates.size(), 3u);
  EXPECT_TRUE(a->photoFrames && !a->photoFrames->empty());
  EXPECT_EQ(scanner::Current().Preview, nullptr);  // the ring forgotten at capture
  // The notes: one call with the three lines top to bottom, one picture grown by half a line.
  candidate& notes = *a->candidates[2];
  EXPECT_EQ(notes.c.Field, ocr::NotesField);
  EXPECT_EQ(std::string(notes.text().view()), "line one\nline two\nline three");
  ASSERT_EQ(notes.lines.size(), 3u);
  EXPECT_EQ(notes.lines[0].rect, R(150, 90, 300, 110));
  EXPECT_EQ(notes.lines[2].rect, R(150, 150, 300, 170));
  ASSERT_TRUE(notes.picture);
  EXPECT_EQ(notes.picture->Width, 150 + 20);
  EXPECT_EQ(notes.picture->Height, 80 + 20);

  // Review: the password's doubtful last character cycles through its choices and back.
  candidate& pw = *a->candidates[1];
  EXPECT_EQ(pw.c.Field, ocr::PasswordField);
  EXPECT_EQ(App::cardNote(pw), "after a label · read 2 times · 1 unsure: tap to change");
  const size_t n = ocr::Choices(pw.c, 6).size();
  ASSERT_GE(n, 2u);
  for (size_t i = 1; i <= n; ++i) pw.cycle(6);
  EXPECT_EQ(std::string(pw.text().view()), "hunter2");
  pw.cycle(0);  // one choice only: nothing
  EXPECT_EQ(std::string(pw.text().view()), "hunter2");

  // Read again: harder, past the rejected reading.
  a->readAgain(a->candidates[1]);
  EXPECT_TRUE(pw.reading);
  ASSERT_TRUE(until([&] { return a->busy.empty(); }));
  EXPECT_EQ(std::string(a->candidates[1]->text().view()), "hunterZ");
  EXPECT_EQ(a->candidates[1]->rereads, 1);
  EXPECT_EQ(App::cardNote(*a->candidates[1]), "after a label · read again 1× · 3 unsure: tap to change");
  a->readAgain(a->candidates[1]);
  ASSERT_TRUE(until([&] { return a->busy.empty(); }));
  EXPECT_EQ(a->flash, "No other reading of that. Fix it by hand, or take another photo closer up.");
  EXPECT_EQ(std::string(a->candidates[1]->text().view()), "hunterZ");

  // Labels of the action slot.
  EXPECT_EQ(a->fillLabel(), "Fill in 3 checked");
  a->candidates[2]->bring.on = false;
  EXPECT_EQ(a->fillLabel(), "Fill in 2 checked");

  a->fNotes.setText("keep");
  a->fTitle.setText("");
  a->scr = scrPhotoResult;
  ASSERT_TRUE(a->fillChecked());
  EXPECT_EQ(a->scr, scrEntry);
  EXPECT_EQ(a->fUser.text(), "ann");
  EXPECT_EQ(a->fPass.text(), "hunterZ");
  EXPECT_EQ(a->fPass.mask, 0u);
  EXPECT_EQ(a->fNotes.text(), "keep");
  EXPECT_EQ(a->flash, "Filled in the username and password. Check them against the other screen before you save.");
  // Everything the attempt saw or read is gone.
  a->Drain();
  EXPECT_TRUE(a->candidates.empty());
  EXPECT_FALSE(a->photoFrames);
  EXPECT_GT(wipes.load(), 0);
  EXPECT_TRUE(until([&] { return scanner::SecretBytesHeld() == held0; })) << scanner::SecretBytesHeld() - held0;
}

TEST_F(PhotoTest, FillPerField) {
  auto add = [&](Field f, std::string_view text) {
    ocr::Candidate c;
    c.Text = text;
    c.Field = f;
    a->candidates.push_back(newCandidate(std::move(c)));
    return a->candidates.back();
  };
  auto url = add(ocr::URLField, "  https://www.bank.example/login ");
  a->fill(*url);
  EXPECT_EQ(a->fURL.text(), "https://www.bank.example/login");
  EXPECT_EQ(a->fTitle.text(), "bank.example");  // no title card, an empty title
  a->fTitle.setText("Mine");
  a->fill(*url);
  EXPECT_EQ(a->fTitle.text(), "Mine");
  a->fTitle.setText("");
  auto title = add(ocr::TitleField, " Bank ");
  title->bring.on = false;
  a->fill(*url);
  EXPECT_EQ(a->fTitle.text(), "");  // a title card, even unticked
  a->fill(*title);
  EXPECT_EQ(a->fTitle.text(), "Bank");

  auto notes = add(ocr::NotesField, "pin 1234");
  a->fNotes.setText("pin 1234 ");
  a->fill(*notes);
  EXPECT_EQ(a->fNotes.text(), "pin 1234");
  a->fNotes.setText("old");
  notes->edit->setText("edited");  // the editor's text is what fills
  a->fill(*notes);
  EXPECT_EQ(a->fNotes.text(), "old\nedited");

  auto pw = add(ocr::PasswordField, " pw ");
  a->fill(*pw);
  EXPECT_EQ(a->fPass.text(), " pw ");  // never trimmed

  for (auto& c : a->candidates) c->bring.on = false;
  EXPECT_EQ(a->fillLabel(), "Nothing checked to fill in.");
  EXPECT_FALSE(a->fillChecked());
  a->candidates.clear();
  EXPECT_EQ(a->fillLabel(), "");

  ocr::Candidate c;
  c.Text = "hmm";
  c.Labelled = true;
  c.Votes = 3;
  EXPECT_EQ(App::cardNote(*newCandidate(c)), "after a label · read 3 times");
  c.Labelled = false;
  c.Votes = 1;
  EXPECT_EQ(App::cardNote(*newCandidate(c)), "");
}

TEST_F(PhotoTest, ResultsOfEndedAttemptsChangeNothing) {
  const int64_t held0 = scanner::SecretBytesHeld();
  script(kScript);
  scanner::SetCamera(cam);
  int starts = 0;
  auto capture = [&] {
    a->startPhoto();
    // The camera's mode may still be the last attempt's: wait for this attempt's start.
    ASSERT_TRUE(cam->WaitStarts(++starts));
    ASSERT_TRUE(cam->Show(grey(400, 300)));
    ASSERT_TRUE(until([&] { return a->pageSize.X == 400; }));
    a->takePage();
    ASSERT_EQ(a->busy, "Reading the text…");
  };
  // Back while reading: the entry screen stays, nothing is shown.
  capture();
  a->scr = scrPhoto;
  a->stopScan();
  a->dropPhoto();
  a->scr = scrEntry;
  ASSERT_TRUE(until([&] { return a->busy.empty(); }));
  EXPECT_EQ(a->scr, scrEntry);
  EXPECT_TRUE(a->candidates.empty());
  EXPECT_FALSE(a->photoFrames);
  EXPECT_EQ(a->err, "");
  // The reading job's error after the attempt ended: still nothing.
  script(R"({"pages": [{"boxes": [{"rect": [10, 50, 110, 70], "text": "Password"},
                                  {"rect": [150, 50, 300, 70], "text": "x"}]}],
             "lines": [{"error": "lens covered"}]})");
  capture();
  a->lock();
  ASSERT_TRUE(until([&] { return a->busy.empty(); }));
  EXPECT_EQ(a->err, "");
  EXPECT_NE(a->scr, scrEntry);
  EXPECT_NE(a->scr, scrPhotoResult);
  // The same error while the attempt lasts: the entry screen with the error, the photo dropped.
  capture();
  ASSERT_TRUE(until([&] { return a->busy.empty(); }));
  EXPECT_EQ(a->err, "lens covered");
  EXPECT_EQ(a->scr, scrEntry);
  ocr::SetRecogniser(nullptr);
  // The job's thread lets go of its part a moment after the completion ran.
  EXPECT_TRUE(until([&] { return scanner::SecretBytesHeld() == held0; })) << scanner::SecretBytesHeld() - held0;
}

TEST_F(PhotoTest, ReReadsFindTheirOwnCardAndTheFramesOutliveTheResultScreen) {
  script(kScript);
  ocr::Candidate c;
  c.Text = "hunter2";
  c.Field = ocr::PasswordField;
  auto card = newCandidate(c);
  a->candidates.push_back(card);
  a->readAgain(card);
  EXPECT_EQ(a->err, "The photo is gone; take another.");
  EXPECT_FALSE(card->reading);

  auto frames = std::make_shared<std::vector<Image>>();
  frames->push_back(grey(400, 300));
  std::weak_ptr<const std::vector<Image>> watch = frames;
  a->photoFrames = frames;
  frames.reset();
  card->lines = {ocr::readLine{R(150, 50, 300, 70), "hunter2"}};
  a->readAgain(card);
  ASSERT_TRUE(card->reading);
  // "Take another" while it reads: the card and frames go from the screen; the job still holds
  // the frames until it ends, then they go too; its completion finds no card and shows nothing.
  a->dropPhoto();
  ASSERT_TRUE(until([&] { return a->busy.empty(); }));
  EXPECT_TRUE(a->candidates.empty());
  EXPECT_EQ(a->flash, "");
  EXPECT_EQ(a->err, "");
  EXPECT_TRUE(until([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace quillfort
