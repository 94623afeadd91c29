// Reading a login off a photo of another device's screen: the kinds of login field, what the text
// recogniser returns, finding the fields of a page from its labels and layout, and voting several
// readings of a field into ranked candidates with their doubtful characters.
//
// Everything here is a pure function of its arguments and of tables fixed at start; it runs on any
// thread. Characters are Unicode code points; read characters, their alternatives and candidate
// texts live on wiped memory (scanner/wiped.h), since they may be another device's password.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/image.h"
#include "scanner/wiped.h"

namespace quillfort::ocr {

using scanner::Point;
using scanner::Rect;
using scanner::SecretText;
using scanner::Wiped;

// ---- Text --------------------------------------------------------------------------------------

using Runes = Wiped<char32_t>;
// The code points of UTF-8 text (an invalid byte reads as U+FFFD).
Runes runesOf(std::string_view utf8);
// UTF-8 of code points (one that is no Unicode scalar value writes as U+FFFD).
SecretText textOf(const Runes& r);

// ---- Fields ------------------------------------------------------------------------------------

enum Field : int {
  NoField = 0,
  UsernameField = 1,
  PasswordField = 2,
  URLField = 3,
  NotesField = 4,
  TitleField = 5,
};
inline constexpr int numFields = 6;
// "none", "username", "password", "website", "notes", "title"; "" for a value out of range.
std::string_view String(Field f);

// Sizes of the platform's text detector and recogniser.
inline constexpr int detLong = 960;    // long side of the image handed to the detector
inline constexpr int recHeight = 48;   // height of one text line handed to the recogniser

// ---- Readings and candidates -------------------------------------------------------------------

// One recogniser reading of a line. Conf (0..1, higher is surer) and Alts (alternative characters
// per position) are each empty or exactly as long as Text.
struct Reading {
  Runes Text;
  std::vector<float> Conf;
  Wiped<Runes> Alts;
};

// One voted reading of a field.
struct Candidate {
  SecretText Text;        // UTF-8
  bool Labelled = false;  // stands for a value found after a label
  SecretText Confusable;  // the look-alike characters of Text, each once, in order
  int64_t Votes = 0;      // readings that gave the text (a consensus: the texts that formed it)
  std::vector<float> Conf;  // per character, the lowest confidence read; may be empty
  Wiped<Runes> Alts;        // per character, the alternatives read; empty like Conf
  ocr::Field Field = NoField;
  int64_t score = 0;  // password-likeness plus vote bonus; ranks candidates
};

// Whole-text voting (username, password): spaces and tabs dropped, the whole reading one vote.
std::vector<Candidate> VoteWhole(const std::vector<Reading>& readings);
// Line voting (website, notes, title): each trimmed reading one line of free text.
std::vector<Candidate> VoteLines(const std::vector<Reading>& readings);
// Whether character i of the candidate's text is doubtful.
bool Unsure(const Candidate& c, int64_t i);
// The characters offered for position i, the character read first; empty out of range.
Runes Choices(const Candidate& c, int64_t i);
// The character followed by the characters it may be confused with.
Runes Lookalikes(char32_t ch);

// ---- Finding the fields of a page --------------------------------------------------------------

// One detected box of text, in the pixels of the page image.
struct TextBox {
  scanner::Rect Rect;
  ocr::Reading Reading;
};
SecretText Text(const TextBox& b);

struct Fields {
  std::array<int, numFields> At{-1, -1, -1, -1, -1, -1};  // box of each field's value, -1 for none
  std::array<bool, numFields> Inline{};  // the value sits in the label's own box
  std::vector<int> NotesMore;  // further notes lines, top to bottom
  std::vector<int> Labels;     // label boxes without a value of their own, in box order
};

Fields FindFields(const std::vector<TextBox>& boxes);

// ---- Reading a field ---------------------------------------------------------------------------

// One text line of a field on the photo: its rectangle in the frames' pixels and the text the live
// page reader last saw there (may be empty).
struct readLine {
  Rect rect;
  SecretText live;
};

// Texts the user has rejected for a field.
using Rejected = std::set<SecretText, std::less<>>;

}  // namespace quillfort::ocr
