// The package's working parts, shared by its sources and tests; callers use ocr.h and
// recogniser.h.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "ocr/ocr.h"

namespace quillfort::ocr {

// ---- Voting ------------------------------------------------------------------------------------

inline constexpr float doubtful = 0.9f;  // a confidence strictly below is doubtful
inline constexpr int64_t voteBonus = 12;
inline constexpr int64_t consensusWindow = 20;
inline constexpr int consensusMinGroup = 3;

// Every look-alike group's characters joined.
const Runes& confusable();

Reading withoutSpaces(const Reading& r);
// Splits the text of one reading into its candidates.
using splitFunc = std::function<std::vector<Candidate>(const Runes&)>;
std::vector<Candidate> vote(const std::vector<Reading>& readings, const splitFunc& split);
// Copies the reading's confidences and alternatives of the first run of c's characters into c.
void attach(Candidate& c, const Reading& r);
struct confAlts {
  std::vector<float> conf;
  Wiped<Runes> alts;
};
confAlts merge(const std::vector<float>& conf1, const std::vector<float>& conf2,
               const Wiped<Runes>& alts1, const Wiped<Runes>& alts2);
double meanConf(const Candidate& c);
void sortCandidates(std::vector<Candidate>& list);
// Reading counts by candidate text.
using countMap = std::map<SecretText, int64_t, std::less<>>;
std::optional<Candidate> consensus(const std::vector<Candidate>& ranked, const countMap& counts);
int64_t hamming(const Runes& a, const Runes& b);
int64_t score(const Runes& text, bool labelled);
SecretText confusables(const Runes& text);

// ---- Fields ------------------------------------------------------------------------------------

struct labelled {
  ocr::Field field = NoField;
  SecretText value;
};
labelled labelOf(std::string_view text);
bool hasValueChars(std::string_view text);
// Placement of box b against the label rectangle l: the distance when b qualifies.
std::optional<double> sameLine(const Rect& l, const Rect& b);
std::optional<double> linedUp(const Rect& l, const Rect& b);
int heading(const std::vector<TextBox>& boxes, const std::vector<int>& labels,
            const std::vector<bool>& isLabel, const std::vector<bool>& taken);
std::vector<int> moreLines(const std::vector<TextBox>& boxes, int first,
                           const std::vector<bool>& isLabel, std::vector<bool>& taken);

// ---- Characters --------------------------------------------------------------------------------

bool isSpace(char32_t r);     // Unicode white space
bool isLetter(char32_t r);    // category L
bool isUpper(char32_t r);     // category Lu
bool isLower(char32_t r);     // category Ll
bool isDigit(char32_t r);     // 0-9 within Latin-1, category Nd beyond
bool isDecimal(char32_t r);   // category Nd
char32_t toLower(char32_t r);
// The text without leading and trailing white space.
std::string_view trimSpace(std::string_view s);

}  // namespace quillfort::ocr
