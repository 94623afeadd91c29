// Reading a login off a photo of another device's screen, as the application holds it: the live
// page (text boxes outlined in their field's colour, the user's marks), the review cards of the
// result screen, and the small pure helpers of the fill-in.
//
// Everything a photo attempt read or saw lives on wiped memory (scanner/wiped.h): the pictures,
// the texts of the live page, the cards' characters, alternatives and rejected texts. Dropping the
// attempt drops the containers, which zero themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/kit.h"
#include "ocr/ocr.h"
#include "scanner/image.h"

namespace quillfort {

// The drawable form of a picture (the window's texture); its pixels are zeroed when it goes.
class Drawable {
 public:
  virtual ~Drawable() = default;
};

// The photo screens' names and colours of the login fields, in the order every loop over the
// fields follows: title, username, password, website, notes.
struct fieldEntry {
  ocr::Field field;
  std::string_view name;
  kit::Colour colour;
};
extern const fieldEntry fieldInfo[5];
extern const kit::Colour otherColour, labelColour;
// "" and otherColour for a field not in fieldInfo.
std::string_view fieldName(ocr::Field f);
kit::Colour fieldColour(ocr::Field f);

// One piece of text on the live page.
struct liveBox {
  scanner::Rect rect;  // in the pixels of the read frame
  scanner::SecretText text;
  ocr::Field field = ocr::NoField;
  bool label = false;
};

// A box the user marked (NoField for "Neither").
struct assignment {
  scanner::Rect rect;
  ocr::Field field = ocr::NoField;
};

// One reading on the result screen.
struct candidate {
  ocr::Candidate c;
  kit::Switch bring;  // ticked: filled in
  kit::Clickable again;
  std::vector<ocr::readLine> lines;
  ocr::Rejected rejected;
  int64_t rereads = 0;
  bool reading = false;
  std::unique_ptr<kit::Editor> edit;  // website, notes and title readings
  ocr::Runes runes;                   // the characters shown on the chips
  std::vector<size_t> pick;           // per character, the index of the shown choice
  std::vector<std::unique_ptr<kit::Clickable>> chars;
  std::shared_ptr<const scanner::Image> picture;
  std::shared_ptr<Drawable> pictureOp;

  // The current text: the editor's, else the chips joined.
  scanner::SecretText text() const;
  // A tap on chip i: the next of its choices (wrapping back to the character read); a character
  // with one choice ignores it.
  void cycle(size_t i);
  // Overwrites the shown characters with zeros.
  void wipe();
};

std::shared_ptr<candidate> newCandidate(ocr::Candidate c);
// The number of characters of the candidate's text that are doubtful.
int64_t countUnsure(const ocr::Candidate& c);

// Whether the rectangles share more than half of the smaller one's area.
bool overlaps(const scanner::Rect& a, const scanner::Rect& b);

// A site's host name for a title: "" for what does not parse or has no host.
std::string siteName(std::string_view text);
// "a", "a and b", "a, b and c".
std::string joinAnd(const std::vector<std::string>& items);
// The diagnostic text of one page read (positions and counts only, never text).
std::string describeFields(const std::vector<ocr::TextBox>& boxes, const ocr::Fields& f);

}  // namespace quillfort
