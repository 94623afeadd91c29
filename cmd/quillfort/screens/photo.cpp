// The application's side of the camera: scanning a code, the photo attempt with its live page
// reader and the user's marks, the reading job, re-reading a card and filling the entry form.
//
// Every result posted to the window thread carries the attempt it belongs to (the scan attempt,
// the photo attempt's generation, or the re-read card itself); one whose attempt has ended changes
// no screen and shows nothing: dropping it wipes what it holds.
#include <algorithm>
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "app.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "ocr/recogniser.h"

namespace quillfort {

using ocr::Field;
using scanner::Point;
using scanner::Rect;
using scanner::SecretText;

// ---- Fields, names and colours ------------------------------------------------------------------

const fieldEntry fieldInfo[5] = {
    {ocr::TitleField, "title", {0xFF, 0xD1, 0x66, 0xFF}},
    {ocr::UsernameField, "username", {0x4D, 0xA3, 0xFF, 0xFF}},
    {ocr::PasswordField, "password", {0xFF, 0x9F, 0x43, 0xFF}},
    {ocr::URLField, "website", {0x5B, 0xD6, 0x8A, 0xFF}},
    {ocr::NotesField, "notes", {0xC7, 0x92, 0xEA, 0xFF}},
};
const kit::Colour otherColour{0xE6, 0xE8, 0xEB, 0xA0};
const kit::Colour labelColour{0x98, 0xA1, 0xAB, 0x90};

std::string_view fieldName(Field f) {
  for (const auto& e : fieldInfo)
    if (e.field == f) return e.name;
  return "";
}

kit::Colour fieldColour(Field f) {
  for (const auto& e : fieldInfo)
    if (e.field == f) return e.colour;
  return otherColour;
}

// ---- Cards --------------------------------------------------------------------------------------

SecretText candidate::text() const {
  // A card with an editor answers with what stands in it; the others with their runes, changed by
  // cycle. The reading in c stays as it came, which is what readAgain rejects alongside the
  // current text.
  if (edit) return SecretText(edit->view());
  return ocr::textOf(runes);
}

// Moves one character to its next alternative and round again: with three choices, pick goes 0, 1,
// 2, 0. An index out of range or a character without alternatives changes nothing.
void candidate::cycle(size_t i) {
  if (i >= runes.size() || i >= pick.size()) return;
  ocr::Runes ch = ocr::Choices(c, int64_t(i));
  if (ch.size() <= 1) return;
  pick[i] = (pick[i] + 1) % ch.size();
  runes[i] = ch[pick[i]];
}

void candidate::wipe() {
  runes.clear();
  pick.clear();
  if (edit) edit->clear();
}

// runes, pick and chars run in step, one of each per character. Website, notes and title get an
// editor for free correction; username and password are corrected character by character, through
// cycle.
std::shared_ptr<candidate> newCandidate(ocr::Candidate c) {
  auto n = std::make_shared<candidate>();
  n->runes = ocr::runesOf(c.Text);
  n->pick.assign(n->runes.size(), 0);
  for (size_t i = 0; i < n->runes.size(); ++i) n->chars.push_back(std::make_unique<kit::Clickable>());
  n->bring.on = true;
  if (c.Field == ocr::URLField || c.Field == ocr::NotesField || c.Field == ocr::TitleField) {
    n->edit = std::make_unique<kit::Editor>(c.Field != ocr::NotesField);
    n->edit->setText(c.Text.view());
  }
  // Last, because everything above still reads c.Text.
  n->c = std::move(c);
  return n;
}

// Counts over the reading as it came, so correcting a character on the card does not lower the
// number.
int64_t countUnsure(const ocr::Candidate& c) {
  const int64_t n = int64_t(ocr::runesOf(c.Text).size());
  int64_t k = 0;
  for (int64_t i = 0; i < n; ++i)
    if (ocr::Unsure(c, i)) ++k;
  return k;
}

// ---- Pure helpers ------------------------------------------------------------------------------

bool overlaps(const Rect& a, const Rect& b) {
  // Whether the rectangles share more than half of the smaller one's area. This is how a mark made
  // on one page finds its text on the next, where the box may have moved or changed size a little.
  Rect in = a.Intersect(b);
  if (in.Empty()) return false;
  const int64_t aa = a.Empty() ? 0 : a.Dx() * a.Dy(), ba = b.Empty() ? 0 : b.Dx() * b.Dy();
  // With areas 2000 and 800, a shared 600 counts (1200 > 800) and a shared 400 does not (800 > 800
  // is false).
  return 2 * in.Dx() * in.Dy() > std::min(aa, ba);
}

namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The result points into s and is only good while that text lives.
std::string_view trimmed(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Characters a host may hold as written in an address (non-ASCII bytes pass, as a browser takes
// international names).
bool hostChar(unsigned char c) {
  if (c >= 0x80) return true;
  if (std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(char(c)) != std::string_view::npos;
}

}  // namespace

std::string siteName(std::string_view text) {
  // A copy, since the views below point into it; t must not change once scheme is taken.
  std::string t(trimmed(text));
  if (t.find("://") == std::string::npos) t = "https://" + t;
  // The whole address: no control characters, every escape two hex digits.
  for (size_t i = 0; i < t.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (c < 0x20 || c == 0x7f) return "";
    // A percent sign needs two characters after it: at index 3 of a text of 5 there is only one,
    // and the address is refused.
    if (c == '%' && (i + 2 >= t.size() || !isHex(t[i + 1]) || !isHex(t[i + 2]))) return "";
  }
  const size_t colon = t.find("://");
  std::string_view scheme(t.data(), colon);
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return "";
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  std::string_view rest = std::string_view(t).substr(colon + 3);
  std::string_view auth = rest.substr(0, rest.find_first_of("/?#"));
  // User information never names the site.
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host, port;
  // A bracketed host has colons of its own, so a port is looked for only after the closing
  // bracket.
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return "";
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return "";
      port = after.substr(1);
    }
    for (char c : host)
      if (!isHex(c) && c != ':' && c != '.' && c != '%') return "";
  } else {
    size_t c = auth.rfind(':');
    host = auth.substr(0, c);
    if (c != std::string_view::npos) port = auth.substr(c + 1);
    for (char ch : host)
      if (!hostChar(static_cast<unsigned char>(ch))) return "";
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return "";
  if (host.empty()) return "";
  if (host.substr(0, 4) == "www.") host.remove_prefix(4);
  return std::string(host);
}

std::string joinAnd(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + " and " + items.back();
}

// For the log: places and sizes only, never the text read, which may be a password. An index of -1
// or past the boxes reads as “none”.
std::string describeFields(const std::vector<ocr::TextBox>& boxes, const ocr::Fields& f) {
  auto box = [&](int i) -> std::string {
    if (i < 0 || size_t(i) >= boxes.size()) return "none";
    const Rect& r = boxes[size_t(i)].Rect;
    return fmt::format("box {} at ({},{}) {}x{}", i, r.Min.X, r.Min.Y, r.Dx(), r.Dy());
  };
  std::string out = "labels [";
  for (size_t i = 0; i < f.Labels.size(); ++i) {
    if (i) out += ' ';
    out += box(f.Labels[i]);
  }
  out += ']';
  for (const auto& e : fieldInfo) {
    out += fmt::format("; {} {}", e.name, box(f.At[size_t(e.field)]));
    if (f.Inline[size_t(e.field)]) out += " (inline)";
  }
  out += fmt::format("; {} more notes lines", f.NotesMore.size());
  return out;
}

// ---- Scanning a code ---------------------------------------------------------------------------

base::WallTime App::now() const { return (seams.clock ? *seams.clock : base::SystemClock()).Now(); }

// Makes the error callback for the camera. It may outlive the App, so it holds the shared
// camPoster instead and finds the App through it, under its lock; without one it does nothing.
// Whether the attempt is still current is asked only on the window thread, when the posted part
// runs.
std::function<void(base::Status)> App::cameraFailed(std::function<bool()> current) {
  std::shared_ptr<camPoster> cp = camPost_;
  return [cp, current = std::move(current)](base::Status st) {
    std::lock_guard<std::mutex> l(cp->mu);
    if (!cp->app) return;
    App* a = cp->app;
    a->post([a, current, msg = st.message()] {
      if (current()) a->err = msg;
    });
  };
}

void App::startScan() {
  err.clear();
  flash.clear();
  scr = scrScan;
  scanShown.reset();
  scanOp.reset();
  // The number is raised first and then given to the callback, so an error left over from an
  // earlier scan no longer matches.
  const uint64_t g = ++scanGen;
  scanner::OnUpdate(seams.invalidate ? seams.invalidate : std::function<void()>{});
  // The start clears an earlier scan's text, error and picture now, before this frame reads them.
  scanner::StartQR(cameraFailed([this, g] { return scanGen == g && scr == scrScan; }));
}

void App::scanned(const std::string& text) {
  // First of all, so that an error still on its way from this scan finds another number and is
  // dropped.
  stopScan();
  if (scanForOffer) {
    // Cleared before anything can return, or the next ordinary scan would be taken for an offer.
    scanForOffer = false;
    scr = scrInvite;
    if (node::IsOffer(text)) {
      sendToOffer(text);
    } else {
      err = "That is not another device's pairing code. On the computer, choose “Pair with my other device”: it shows "
            "the code.";
    }
    return;
  }
  std::string t(trimmed(text));
  scr = scrJoin;
  if (node::IsOffer(t)) {
    err = "That code is another new device's. Scan the code your device with the vault shows under Devices → Add a "
          "device.";
    return;
  }
  // Searching backwards from position 0 can only match at the start, so a link further into the
  // text does not pass.
  if (t.size() < 8 || t.rfind("vexil://", 0) != 0) {
    err = "That code is not a QuillFort pairing link. On the other device, go to Devices → Add a device.";
    return;
  }
  joinLink.setText(t);
  startNode(t);
}

// Serves both uses of the camera: raising scanGen ends a code scan, while a photo attempt goes by
// liveGen and takePage raises that itself.
void App::stopScan() {
  ++scanGen;
  scanner::OnUpdate(nullptr);
  scanner::Stop();
}

// ---- The photo attempt -------------------------------------------------------------------------

void App::startPhoto() {
  err.clear();
  flash.clear();
  scr = scrPhoto;
  focused0 = false;
  focusManual = false;
  focusedOn = Point{};
  focusedW = 0;
  const uint64_t g = ++liveGen;
  livePage.clear();
  assigned.clear();
  pageSize = Point{};
  selected = Rect{};
  seenAt.clear();
  seenWhen.clear();
  spawn([this, g] { readPageLive(g); });
  scanShown.reset();
  scanOp.reset();
  candidates.clear();
  scanner::OnUpdate(seams.invalidate ? seams.invalidate : std::function<void()>{});
  scanner::StartPhoto(cameraFailed([this, g] { return liveGen.load() == g && scr == scrPhoto; }));
}

// Ends the attempt. Raising liveGen comes first: the live reader stops, and pages already posted
// find another number and change nothing.
void App::dropPhoto() {
  ++liveGen;
  livePage.clear();
  assigned.clear();
  pageSize = Point{};
  selected = Rect{};
  // Where the fields were stays for the next attempt's hold; what they said does not.
  scanner::Forget();
  for (auto& c : candidates) c->wipe();
  candidates.clear();  // texts, alternatives, rejected sets, pictures and their textures
  scanShown.reset();
  scanOp.reset();
  // The frames go when their last holder lets go: at once unless a re-read still reads them.
  photoFrames.reset();
}

// Runs on a thread of its own until liveGen moves on. It touches no screen state there: each page
// goes to the window thread by post, where the number is checked once more, as the attempt may
// have ended in between.
void App::readPageLive(uint64_t g) {
  std::shared_ptr<ocr::Recogniser> rec = ocr::PlatformRecogniser();
  // Waits in steps of 10 ms, so that the end of the attempt is noticed soon.
  auto pause = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (liveGen.load() == g && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  while (liveGen.load() == g) {
    std::optional<scanner::Image> frame = scanner::Latest();
    if (!frame) {
      pause(std::chrono::milliseconds(150));
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    base::Result<std::vector<ocr::TextBox>> res = rec->ReadPage(*frame);
    const int w = frame->Width, h = frame->Height;
    frame.reset();  // zeroed as it goes, whatever the outcome
    if (!res.ok()) {
      post([this, g, msg = res.status().message()] {
        if (liveGen.load() == g) err = msg;
      });
      return;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    auto boxes = std::make_shared<std::vector<ocr::TextBox>>(std::move(res).value());
    ocr::Fields fields = ocr::FindFields(*boxes);
    base::Logf("page: {} boxes in {}; {}", boxes->size(),
               base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(took)),
               describeFields(*boxes, fields));
    post([this, g, w, h, took, boxes, fields] {
      if (liveGen.load() != g) return;
      // In this order: autoFocus works from the size and the marks just stored.
      pageSize = Point{w, h};
      pageTook = took;
      livePage = markFields(*boxes, fields);
      autoFocus();
    });
    pause(std::chrono::milliseconds(60));
  }
}

// Gives each box its field in three steps: the user's marks, then the automatic finding on boxes
// still free, then the hold for fields just lost from sight. If the user marks box 2 as the
// username and the finder says box 2 is the password, the box stays the username.
std::vector<liveBox> App::markFields(const std::vector<ocr::TextBox>& boxes, const ocr::Fields& f) {
  std::vector<liveBox> out;
  out.reserve(boxes.size());
  for (const auto& b : boxes) out.push_back(liveBox{b.Rect, ocr::Text(b), ocr::NoField, false});
  auto valid = [&](int i) { return i >= 0 && size_t(i) < out.size(); };
  for (int i : f.Labels)
    if (valid(i)) out[size_t(i)].label = true;
  autoMap automatic;
  for (const auto& e : fieldInfo) {
    int at = f.At[size_t(e.field)];
    if (at >= 0) automatic.push_back({e.field, {at}});
  }
  if (!f.NotesMore.empty()) {
    auto it = std::find_if(automatic.begin(), automatic.end(), [](auto& p) { return p.first == ocr::NotesField; });
    if (it == automatic.end()) it = automatic.insert(automatic.end(), {ocr::NotesField, {}});
    it->second.insert(it->second.end(), f.NotesMore.begin(), f.NotesMore.end());
  }
  for (const auto& a : assigned) {
    // A field the user has marked loses its automatic guess, or it would stand on two boxes.
    automatic.erase(std::remove_if(automatic.begin(), automatic.end(), [&](auto& p) { return p.first == a.field; }),
                    automatic.end());
    for (auto& b : out) {
      if (overlaps(b.rect, a.rect)) {
        b.field = a.field;
        b.label = false;
      }
    }
  }
  for (const auto& [field, list] : automatic) {
    for (int i : list)
      if (valid(i) && out[size_t(i)].field == ocr::NoField) out[size_t(i)].field = field;
  }
  holdFields(out, automatic);
  return out;
}

// Bridges short gaps in recognition, so that a mark does not flicker: a field found within the
// last 2 seconds goes to the first free box over its last place. Lost for 1.5 seconds it is held,
// for 2.5 it is not.
void App::holdFields(std::vector<liveBox>& boxes, const autoMap& automatic) {
  const base::WallTime t = now();
  for (const auto& e : fieldInfo) {
    const Field k = e.field;
    auto it = std::find_if(automatic.begin(), automatic.end(), [&](auto& p) { return p.first == k; });
    if (it != automatic.end() && !it->second.empty()) {
      int first = it->second.front();
      if (first >= 0 && size_t(first) < boxes.size()) {
        // Only a real finding renews place and time. A held mark does not, so a hold cannot
        // prolong itself.
        seenAt[k] = boxes[size_t(first)].rect;
        seenWhen[k] = t;
      }
      continue;
    }
    auto at = seenAt.find(k);
    auto when = seenWhen.find(k);
    if (at == seenAt.end() || when == seenWhen.end() || t - when->second > std::chrono::seconds(2)) continue;
    if (std::any_of(boxes.begin(), boxes.end(), [&](const liveBox& b) { return b.field == k; })) continue;
    if (std::any_of(assigned.begin(), assigned.end(), [&](const assignment& a) { return a.field == k; })) continue;
    for (auto& b : boxes) {
      if (b.field == ocr::NoField && !b.label && overlaps(b.rect, at->second)) {
        b.field = k;
        break;
      }
    }
  }
}

// p is a tap on a preview of size s, scaled to the page: (50, 20) on 200 by 100 with a page of 800
// by 400 is (200, 80). The old selection goes first, so a tap beside all text deselects.
void App::selectBox(Point p, Point s) {
  selected = Rect{};
  if (pageSize.X == 0 || s.X == 0 || s.Y == 0) return;
  const Point q{int(int64_t(p.X) * pageSize.X / s.X), int(int64_t(p.Y) * pageSize.Y / s.Y)};
  for (const auto& b : livePage) {
    // A margin of half the line's height makes small text easier to hit; where margins meet, the
    // first box in the list wins.
    if (b.rect.Grow(b.rect.Dy() / 2).Contains(q)) {
      selected = b.rect;
      return;
    }
  }
}

void App::mark(Field F) {
  if (selected.Empty()) return;
  // Notes, and text marked as no field, may be on many boxes; the other fields on one, so a new
  // mark takes the old one away.
  const bool many = F == ocr::NoField || F == ocr::NotesField;
  std::vector<assignment> kept;
  for (const auto& a : assigned) {
    if (overlaps(a.rect, selected)) continue;
    if (a.field == F && !many) continue;
    kept.push_back(a);
  }
  kept.push_back(assignment{selected, F});
  assigned = std::move(kept);
  for (auto& b : livePage) {
    if (overlaps(b.rect, selected)) {
      b.field = F;
      b.label = false;
    } else if (b.field == F && !many) {
      b.field = ocr::NoField;
    }
  }
  selected = Rect{};
}

void App::focusAt(double u, double v) {
  focusU = u;
  focusV = v;
  focusUntil = now() + std::chrono::milliseconds(1200);
  scanner::FocusAt(u, v);
}

void App::autoFocus() {
  if (focusManual || pageSize.X == 0) return;
  auto it = std::find_if(livePage.begin(), livePage.end(), [](const liveBox& b) { return b.field == ocr::PasswordField; });
  if (it == livePage.end()) return;
  const Rect& r = it->rect;
  const Point c{int((int64_t(r.Min.X) + r.Max.X) / 2), int((int64_t(r.Min.Y) + r.Max.Y) / 2)};
  const int64_t w = r.Dx();
  const int64_t dx = int64_t(c.X) - focusedOn.X, dy = int64_t(c.Y) - focusedOn.Y;
  const int64_t sixth = pageSize.X / 6;
  // Refocusing is due the first time, after a move of a sixth of the page's width, or when the
  // text's width has changed by enough. On a page 1200 wide that is 200 px; from a width of 90 it
  // takes 120 or more, or 67 or less.
  const bool due = (focusedOn.X == 0 && focusedOn.Y == 0) || dx * dx + dy * dy >= sixth * sixth ||
                   3 * w >= 4 * focusedW || 3 * focusedW >= 4 * w;
  if (!due) return;
  // Stored only on refocusing, so slow drift adds up until it counts.
  focusedOn = c;
  focusedW = w;
  const double u = double(c.X) / pageSize.X, v = double(c.Y) / std::max(1, pageSize.Y);
  focusU = u;
  focusV = v;
  focusUntil = now() + std::chrono::milliseconds(1200);
  base::Logf("autofocus: on the password at ({:.2f}, {:.2f})", u, v);
  scanner::FocusAt(u, v);
}

std::string App::pageFieldsFound() const {
  if (pageSize.X == 0) return "Reading…";
  std::vector<std::string> found;
  bool password = false;
  for (const auto& e : fieldInfo) {
    if (std::any_of(livePage.begin(), livePage.end(), [&](const liveBox& b) { return b.field == e.field; })) {
      found.emplace_back(e.name);
      if (e.field == ocr::PasswordField) password = true;
    }
  }
  auto joined = [&] {
    std::string s;
    for (size_t i = 0; i < found.size(); ++i) s += (i ? ", " : "") + found[i];
    return s;
  };
  if (password) {
    return fmt::format("Found {} (read in {}). Take the photo when they match the screen; tap any text to mark it yourself.",
                       joined(),
                       base::FormatDuration(std::chrono::round<std::chrono::duration<int64_t, std::centi>>(pageTook)));
  }
  if (!found.empty()) return "Found " + joined() + ". Tap the password's text, then mark it.";
  return fmt::format("{} pieces of text; no field labels found. Tap the password's text, then mark it.", livePage.size());
}

// ---- Taking the photo and reading it -----------------------------------------------------------

namespace {

// One field to read: its lines from top to bottom, and the cut-out of the newest frame that its
// card keeps.
struct target {
  Field field = ocr::NoField;
  std::vector<ocr::readLine> lines;
  std::shared_ptr<const scanner::Image> picture;
};

// What a reading job leaves for its completion.
struct readOut {
  base::Status err;
  std::vector<std::shared_ptr<candidate>> found;
};

}  // namespace

void App::takePage() {
  scanner::FrameSet frames = scanner::CaptureFrames();
  if (!frames || frames->empty()) {
    err = "The camera has not started yet.";
    return;
  }
  // These point into livePage, which must stay untouched until the targets have copied what they
  // need.
  std::vector<std::vector<const liveBox*>> groups;
  for (const auto& e : fieldInfo) {
    std::vector<const liveBox*> g;
    for (const auto& b : livePage) {
      if (b.field != e.field) continue;
      g.push_back(&b);
      if (e.field != ocr::NotesField) break;
    }
    if (g.empty()) continue;
    std::stable_sort(g.begin(), g.end(), [](const liveBox* a, const liveBox* b) { return a->rect.Min.Y < b->rect.Min.Y; });
    groups.push_back(std::move(g));
  }
  if (groups.empty()) {
    frames.reset();  // the only holder: the copies are zeroed now
    err = "Nothing marked yet: tap the password's text on the preview.";
    return;
  }
  // Stops the live reader, and the same number then stands for the reading job: its completion
  // compares with it.
  const uint64_t g = ++liveGen;
  stopScan();
  std::vector<target> targets;
  const scanner::Image& newest = frames->back();
  for (const auto& grp : groups) {
    target t;
    t.field = grp.front()->field;
    Rect u;
    for (const liveBox* b : grp) {
      t.lines.push_back(ocr::readLine{b->rect, b->text});
      u = u.Union(b->rect);
    }
    t.picture = std::make_shared<scanner::Image>(scanner::cropOut(newest, u.Grow(grp.front()->rect.Dy() / 2)));
    targets.push_back(std::move(t));
  }
  scanner::Forget();
  auto out = std::make_shared<readOut>();
  run(
      "Reading the text…",
      [frames, targets = std::move(targets), out] {
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<ocr::Recogniser> rec = ocr::PlatformRecogniser();
        std::string summary;
        for (const target& t : targets) {
          base::Result<ocr::Choice> r = ocr::readField(*rec, *frames, t.field, t.lines, false, nullptr);
          if (!r.ok()) {
            // One failure gives up all fields. The job still returns OK and leaves the error in
            // out, so that the completion can first check that the attempt is still current.
            out->err = r.status();
            out->found.clear();
            return base::OkStatus();
          }
          if (r->Ok && !r->Cand.Text.empty()) {
            auto c = newCandidate(std::move(r->Cand));
            c->lines = t.lines;
            c->picture = t.picture;
            if (!summary.empty()) summary += ", ";
            summary += fmt::format("{} {} chars", fieldName(c->c.Field), c->runes.size());
            out->found.push_back(std::move(c));
          }
        }
        base::Logf("ocr: read {} fields from {} frames in {}: {}", targets.size(), frames->size(),
                   base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)),
                   summary);
        return base::OkStatus();
      },
      [this, g, frames, out] {
        // An attempt that ended while it was read (back, lock, another photo) gets nothing.
        if (liveGen.load() != g) return;
        if (!out->err.ok()) {
          err = out->err.message();
          dropPhoto();
          scr = scrEntry;
          return;
        }
        photoFrames = frames;
        candidates = std::move(out->found);
        scr = scrPhotoResult;
      });
}

void App::readAgain(const std::shared_ptr<candidate>& card) {
  if (!card) return;
  if (!photoFrames || photoFrames->empty() || card->lines.empty()) {
    err = "The photo is gone; take another.";
    return;
  }
  // Both the reading as it came and the text as corrected go into the rejected set that readField
  // is given.
  card->rejected.insert(card->c.Text);
  SecretText cur = card->text();
  card->rejected.insert(SecretText(trimmed(cur.view())));
  card->reading = true;
  struct againOut {
    base::Status err;
    ocr::Choice got;
  };
  auto out = std::make_shared<againOut>();
  // The job reads the shared frames and its own copies of the lines and the rejected set.
  run(
      "Reading it again…",
      [frames = photoFrames, field = card->c.Field, lines = card->lines, rejected = card->rejected, out] {
        std::shared_ptr<ocr::Recogniser> rec = ocr::PlatformRecogniser();
        base::Result<ocr::Choice> r = ocr::readField(*rec, *frames, field, lines, true, &rejected);
        if (!r.ok())
          out->err = r.status();
        else
          out->got = std::move(r).value();
        return base::OkStatus();
      },
      [this, weak = std::weak_ptr<candidate>(card), out] {
        // The job does not keep the card alive. It may also be gone from the list while someone
        // still holds it, hence the search as well.
        std::shared_ptr<candidate> old = weak.lock();
        auto at = std::find(candidates.begin(), candidates.end(), old);
        if (!old || at == candidates.end()) return;  // the card went with its photo
        // Ahead of every later return, or the card would stay marked as being read after a
        // failure.
        old->reading = false;
        if (!out->err.ok()) {
          err = out->err.message();
          return;
        }
        const bool fresh = out->got.Ok && !out->got.Cand.Text.empty();
        base::Logf("ocr: read {} again: {} chars, new reading {}", fieldName(old->c.Field),
                   ocr::runesOf(out->got.Cand.Text).size(), fresh ? "true" : "false");
        if (!fresh) {
          flash = "No other reading of that. Fix it by hand, or take another photo closer up.";
          return;
        }
        // Before newCandidate, which goes by the field when it decides on an editor.
        out->got.Cand.Field = old->c.Field;
        auto n = newCandidate(std::move(out->got.Cand));
        // The new card takes over lines, rejected set, picture and tick, so a third reading is
        // given the first two as rejected and the user's choice stands. It replaces the old one in
        // its place in the list.
        n->lines = std::move(old->lines);
        n->rejected = std::move(old->rejected);
        n->bring.on = old->bring.on;
        n->picture = std::move(old->picture);
        n->pictureOp = std::move(old->pictureOp);
        n->rereads = old->rereads + 1;
        old->wipe();
        *at = std::move(n);
        flash.clear();
      });
}

// ---- The result screen's fill-in ---------------------------------------------------------------

candidate* App::bestOf(Field f) {
  for (auto& c : candidates)
    if (c->c.Field == f) return c.get();
  return nullptr;
}

void App::fill(candidate& c) {
  SecretText t = c.text();
  switch (c.c.Field) {
    case ocr::UsernameField:
      fUser.setText(t.view());
      break;
    case ocr::PasswordField:
      fPass.setText(t.view());
      // Shown openly, as the user is asked to compare it with the other screen.
      kit.reveal(fPass, true);
      break;
    case ocr::URLField:
      fURL.setText(trimmed(t.view()));
      // The site's name becomes the title only if there is neither a title card, ticked or not,
      // nor a title already typed.
      if (!bestOf(ocr::TitleField) && trimmed(fTitle.view()).empty()) fTitle.setText(siteName(t.view()));
      break;
    case ocr::NotesField: {
      std::string_view nt = trimmed(t.view());
      std::string cur(trimmed(fNotes.view()));
      // New notes are added on a line below existing ones, unless the two are the same text.
      if (!cur.empty() && cur != nt) {
        cur += '\n';
        cur += nt;
        fNotes.setText(cur);
      } else {
        fNotes.setText(nt);
      }
      // cur is a plain string holding the notes, so it has to be wiped by hand.
      base::Wipe(cur);
      break;
    }
    case ocr::TitleField:
      fTitle.setText(trimmed(t.view()));
      break;
    default:
      break;
  }
}

bool App::fillChecked() {
  std::vector<std::string> names;
  // Nothing ticked leaves photo, cards and screen as they are. Otherwise the cards must be filled
  // in before dropPhoto, which empties them.
  for (auto& c : candidates)
    if (c->bring.on) names.emplace_back(fieldName(c->c.Field));
  if (names.empty()) return false;
  for (auto& c : candidates)
    if (c->bring.on) fill(*c);
  flash = "Filled in the " + joinAnd(names) + ". Check them against the other screen before you save.";
  dropPhoto();
  scr = scrEntry;
  return true;
}

std::string App::fillLabel() const {
  if (candidates.empty()) return "";
  int64_t n = std::count_if(candidates.begin(), candidates.end(), [](auto& c) { return c->bring.on; });
  if (n == 0) return "Nothing checked to fill in.";
  return fmt::format("Fill in {} checked", n);
}

// Joins only the parts that apply: a labelled reading with three votes and two doubtful characters
// gives “after a label · read 3 times · 2 unsure: tap to change”.
std::string App::cardNote(const candidate& c) {
  std::vector<std::string> parts;
  if (c.c.Labelled) parts.emplace_back("after a label");
  if (c.c.Votes >= 2) parts.push_back(fmt::format("read {} times", c.c.Votes));
  if (c.rereads > 0) parts.push_back(fmt::format("read again {}\xC3\x97", c.rereads));
  if (int64_t u = countUnsure(c.c); u > 0) parts.push_back(fmt::format("{} unsure: tap to change", u));
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " \xC2\xB7 " : "") + parts[i];
  return out;
}

}  // namespace quillfort
