// Finding the login fields of a page from its labels and layout.
#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "ocr/internal.h"

namespace quillfort::ocr {

namespace {

// Entries must be lower case with single spaces between words, because labelOf normalises the
// scanned name but compares these words as they stand.
struct fieldWords {
  ocr::Field field;
  std::vector<std::string_view> words;
};

// Compared in this order, field by field and word by word.
const std::vector<fieldWords>& fieldLabels() {
  static const std::vector<fieldWords> t = {
      {UsernameField,
       {"username", "user name", "user", "user id", "userid", "email", "e-mail", "email address",
        "login", "login id", "account", "account name"}},
      {PasswordField,
       {"password", "passwd", "pass", "pwd", "passcode", "passphrase", "pin", "secret", "key"}},
      {URLField,
       {"website", "websites", "web site", "web sites", "site", "sites", "url", "urls", "uri", "uris",
        "web address", "address", "link", "links", "login url", "login page", "domain", "domains",
        "server", "host", "hostname"}},
      {NotesField,
       {"notes", "note", "comments", "comment", "remarks", "memo", "description", "details"}},
      {TitleField,
       {"title", "name", "entry", "entry name", "item", "item name", "service", "app",
        "application"}},
  };
  return t;
}

// A box claimed by one field is closed to the fields after it, so the password gets first pick of
// the values.
constexpr Field searchOrder[] = {PasswordField, UsernameField, URLField, TitleField, NotesField};

struct label {
  int i;
  ocr::Field field;
};

// The edges are returned as 64-bit values so that differences between coordinates at the ends of
// int do not overflow.
int64_t top(const Rect& r) { return r.Min.Y; }
int64_t bottom(const Rect& r) { return r.Max.Y; }
int64_t left(const Rect& r) { return r.Min.X; }
int64_t right(const Rect& r) { return r.Max.X; }

}  // namespace

SecretText Text(const TextBox& b) { return textOf(b.Reading.Text); }

// FindFields uses this to tell an inline value from mere marks: "Password: ****" has neither
// letter nor decimal digit after the colon, so that box stays a label.
bool hasValueChars(std::string_view text) {
  const Runes r = runesOf(text);
  return std::any_of(r.begin(), r.end(), [](char32_t c) { return isLetter(c) || isDecimal(c); });
}

labelled labelOf(std::string_view text) {
  const std::string_view t = trimSpace(text);
  std::string_view name = t;
  std::string_view value;
  const size_t sep = t.find_first_of(":=");
  if (sep != std::string_view::npos && t.substr(sep).substr(0, 3) != "://") {
    name = trimSpace(t.substr(0, sep));
    value = trimSpace(t.substr(sep + 1));
  }
  // Normalise: one space between the words, lower case.
  const Runes rn = runesOf(name);
  Runes norm;
  norm.reserve(rn.size());
  bool gap = false;
  for (char32_t c : rn) {
    if (isSpace(c)) {
      // The space is held back until another character follows, so "USER   NAME" becomes "user
      // name" and no space is written at either end.
      gap = !norm.empty();
      continue;
    }
    if (gap) norm.push_back(U' ');
    gap = false;
    norm.push_back(toLower(c));
  }
  const SecretText n = textOf(norm);
  for (const fieldWords& fw : fieldLabels()) {
    for (std::string_view w : fw.words) {
      // The whole name must match, so "your password" falls through to the default result,
      // NoField.
      if (n == w) return {fw.field, SecretText(value)};
    }
  }
  return {};
}

// The result is a cost to compare with linedUp's, not a plain distance. It goes negative when b
// starts up to one label height before the label's end: ending at 100 with height 20, a box at 85
// costs -7.5 and one at 79 is refused.
std::optional<double> sameLine(const Rect& l, const Rect& b) {
  const int64_t lh = l.Dy(), bh = b.Dy();
  const int64_t overlap = std::min(bottom(l), bottom(b)) - std::max(top(l), top(b));
  if (overlap < std::min(lh, bh) / 2) return std::nullopt;
  if (left(b) < right(l) - lh) return std::nullopt;
  return 0.5 * static_cast<double>(left(b) - right(l));
}

std::optional<double> linedUp(const Rect& l, const Rect& b) {
  const int64_t lh = l.Dy();
  if (top(b) < bottom(l) - lh / 2) return std::nullopt;
  const int64_t gap = top(b) - bottom(l);
  if (gap >= 3 * lh) return std::nullopt;
  const int64_t dx = std::abs(left(b) - left(l));
  const bool overlapX = std::min(right(l), right(b)) - std::max(left(l), left(b)) > 0;
  if (dx > 3 * lh && !overlapX) return std::nullopt;
  // Adding the label height favours values on the label's line: with height 20, a box directly
  // below at gap 0 costs 20, as much as one 40 to the right.
  return 1.2 * static_cast<double>(gap) + 0.2 * static_cast<double>(dx) + static_cast<double>(lh);
}

int heading(const std::vector<TextBox>& boxes, const std::vector<int>& labels,
            const std::vector<bool>& isLabel, const std::vector<bool>& taken) {
  if (labels.empty()) return -1;
  int64_t highest = INT64_MAX, lh = INT64_MIN;
  for (int i : labels) {
    highest = std::min(highest, top(boxes[i].Rect));
    lh = std::max(lh, boxes[i].Rect.Dy());
  }
  int best = -1;
  for (size_t j = 0; j < boxes.size(); j++) {
    const Rect& r = boxes[j].Rect;
    // Integer form of "at least 1.25 times the tallest label": for a label of 20, a height of 25
    // passes (100 against 100) and 24 does not.
    if (isLabel[j] || taken[j] || bottom(r) > highest || 4 * r.Dy() < 5 * lh) continue;
    if (!hasValueChars(Text(boxes[j]))) continue;
    if (best < 0) {
      best = static_cast<int>(j);
      continue;
    }
    const Rect& b = boxes[best].Rect;
    // A clearly taller box replaces the best so far; one of at least 0.8 times its height must be
    // wider to do so.
    if (4 * r.Dy() > 5 * b.Dy() || (5 * r.Dy() >= 4 * b.Dy() && r.Dx() > b.Dx())) best = static_cast<int>(j);
  }
  return best;
}

// The caller must have marked first as taken. Each round takes one more box, which guarantees that
// the loop ends.
std::vector<int> moreLines(const std::vector<TextBox>& boxes, int first,
                           const std::vector<bool>& isLabel, std::vector<bool>& taken) {
  std::vector<int> out;
  const int64_t leftRef = left(boxes[first].Rect);
  int cur = first;
  for (;;) {
    const int64_t t = top(boxes[cur].Rect), b = bottom(boxes[cur].Rect);
    const int64_t lh = b - t;
    int win = -1;
    for (size_t j = 0; j < boxes.size(); j++) {
      if (isLabel[j] || taken[j]) continue;
      const Rect& r = boxes[j].Rect;
      // The vertical limits follow the current line, but the indent is measured from the first
      // one, so small shifts cannot add up.
      if (top(r) < b - lh / 2 || top(r) - b > lh || std::abs(left(r) - leftRef) > 2 * lh) continue;
      if (win < 0 || top(r) < top(boxes[win].Rect)) win = static_cast<int>(j);
    }
    if (win < 0) return out;
    taken[win] = true;
    out.push_back(win);
    cur = win;
  }
}

// Works in passes: collect inline values and labels, give each label without a value its cheapest
// free box, extend the notes, then look for a heading as title.
Fields FindFields(const std::vector<TextBox>& boxes) {
  Fields f;
  const size_t n = boxes.size();
  std::vector<bool> isLabel(n), taken(n);
  std::vector<label> labels;
  for (size_t i = 0; i < n; i++) {
    labelled l = labelOf(Text(boxes[i]));
    if (l.field == NoField) continue;
    if (hasValueChars(l.value)) {
      if (f.At[l.field] < 0) {
        f.At[l.field] = static_cast<int>(i);
        f.Inline[l.field] = true;
      }
      continue;
    }
    isLabel[i] = true;
    f.Labels.push_back(static_cast<int>(i));
    labels.push_back({static_cast<int>(i), l.field});
  }
  for (int at : f.At) {
    if (at >= 0) taken[at] = true;
  }
  for (Field field : searchOrder) {
    for (const label& lb : labels) {
      // An inline value or an earlier label of the same field has already settled it.
      if (lb.field != field || f.At[field] >= 0) continue;
      const Rect& l = boxes[lb.i].Rect;
      double best = 1e18;
      int win = -1;
      for (size_t j = 0; j < n; j++) {
        if (static_cast<int>(j) == lb.i || isLabel[j] || taken[j]) continue;
        std::optional<double> d = sameLine(l, boxes[j].Rect);
        if (!d) d = linedUp(l, boxes[j].Rect);
        if (d && *d < best) {
          best = *d;
          win = static_cast<int>(j);
        }
      }
      if (win >= 0) {
        f.At[field] = win;
        taken[win] = true;
      }
    }
  }
  // This runs before the heading search so that lines taken as notes cannot become the title.
  if (f.At[NotesField] >= 0 && !f.Inline[NotesField]) {
    f.NotesMore = moreLines(boxes, f.At[NotesField], isLabel, taken);
  }
  if (f.At[TitleField] < 0) f.At[TitleField] = heading(boxes, f.Labels, isLabel, taken);
  return f;
}

}  // namespace quillfort::ocr
