/*
 * Checks label parsing on single strings and field finding on whole pages of boxes. labelOf and
 * hasValueChars are called directly, while the placement, heading and notes helpers are exercised
 * through FindFields. Pages are written as JSON, and a box's position in that list is the index
 * the expectations refer to, so inserting a box shifts the expected numbers after it. Table cases
 * pin the exact limits, one larger page combines the rules, and a random test checks that returned
 * indices stay in range.
 */
#include <climits>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "ocr/internal.h"
#include "ocr/testutil.h"

namespace quillfort::ocr {
namespace {

using testutil::str;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A page from JSON: [[x0, y0, x1, y1, "text"], ...].
std::vector<TextBox> page(std::string_view json) {
  // Boxes keep their JSON order, since FindFields reports positions in this vector. Corners are
  // stored as given, without sorting them.
  std::vector<TextBox> out;
  auto doc = base::ParseJson(json);
  EXPECT_TRUE(doc.ok()) << doc.status().message();
  for (const auto& b : *doc) {
    TextBox tb;
    tb.Rect = {{b[0].get<int>(), b[1].get<int>()}, {b[2].get<int>(), b[3].get<int>()}};
    tb.Reading.Text = runesOf(b[4].get<std::string>());
    out.push_back(std::move(tb));
  }
  return out;
}

// An expected NoField goes with an empty value, because labelOf drops the text after a separator
// when the name is unknown. A known label with nothing after it also has an empty value, so the
// field is what tells the two apart.
TEST(LabelOf, Cases) {
  struct Case {
    std::string text;
    Field field;
    std::string value;
  };
  const Case cases[] = {
      {"Password", PasswordField, ""},
      {"  password:  ", PasswordField, ""},
      {"Password: hunter2 ", PasswordField, "hunter2"},
      {"PIN=1234", PasswordField, "1234"},
      {"USER   NAME", UsernameField, ""},
      {"E-Mail:", UsernameField, ""},
      {"your password", NoField, ""},
      {"https://bank.example", NoField, ""},     // not split at the scheme's colon
      {"Website: https://bank.example", URLField, "https://bank.example"},
      {"Login URL", URLField, ""},
      {"Notes", NotesField, ""},
      {"Entry Name", TitleField, ""},
      {"Address", URLField, ""},   // URL words come before title words
      {"", NoField, ""},
      {":", NoField, ""},
  };
  for (const Case& c : cases) {
    labelled l = labelOf(c.text);
    EXPECT_EQ(l.field, c.field) << c.text;
    EXPECT_EQ(str(l.value), c.value) << c.text;
  }
  EXPECT_TRUE(hasValueChars("a"));
  // A decimal digit outside ASCII counts as a value character too, whereas the bullets below are
  // neither letters nor digits.
  EXPECT_TRUE(hasValueChars("\u0663"));
  EXPECT_FALSE(hasValueChars("*** ..."));
  EXPECT_FALSE(hasValueChars("\u2022\u2022\u2022"));
}

// An entry of -1 in at means that no box was found. The array positions must follow the numbering
// of the Field enum, because the arrays are compared whole with the result.
struct Layout {
  const char* name;
  const char* boxes;
  std::array<int, numFields> at;  // none, username, password, website, notes, title
  std::array<bool, numFields> inl;
  std::vector<int> notesMore;
  std::vector<int> labels;
};

TEST(FindFields, Layouts) {
  constexpr std::array<bool, numFields> no{};
  // Most labels here are 20 high and end at x = 100, which sets the limits being tested. To the
  // right, a box may start at 80 but not at 79. Below, the gap must stay under 60, so a top of 79
  // (gap 59) passes and 80 (gap 60) fails. A left edge 61 away exceeds the limit of 60, yet passes
  // because the box still overlaps the label horizontally by 39.
  const Layout cases[] = {
      {"empty", "[]", {-1, -1, -1, -1, -1, -1}, no, {}, {}},
      {"inline value", R"([[0,0,200,20,"Password: hunter2"]])",
       {-1, -1, 0, -1, -1, -1}, {false, false, true, false, false, false}, {}, {}},
      {"label with a colon alone; value on its right",
       R"([[0,0,100,20,"Password:"],[110,0,200,20,"hunter2"]])", {-1, -1, 1, -1, -1, -1}, no, {}, {0}},
      {"marks without letters are no value",
       R"([[0,0,100,20,"Password: ****"],[110,0,200,20,"s3cret"]])", {-1, -1, 1, -1, -1, -1}, no, {}, {0}},
      {"an address is no label", R"([[0,0,100,20,"Website"],[0,25,200,45,"https://bank.example"]])",
       {-1, -1, -1, 1, -1, -1}, no, {}, {0}},
      {"case and inner spaces are ignored", R"([[0,0,100,20,"USER   NAME"],[110,0,200,20,"ann"]])",
       {-1, 1, -1, -1, -1, -1}, no, {}, {0}},
      {"extra words make no label", R"([[0,0,100,20,"your password"],[110,0,200,20,"x"]])",
       {-1, -1, -1, -1, -1, -1}, no, {}, {}},
      {"a second inline value is ignored",
       R"([[0,0,100,20,"Password: a1"],[0,40,100,60,"Password: b2"]])",
       {-1, -1, 0, -1, -1, -1}, {false, false, true, false, false, false}, {}, {}},
      {"password searches before username",
       R"([[0,0,100,20,"Username"],[0,40,100,60,"Password"],[0,70,100,90,"hunter2"]])",
       {-1, -1, 2, -1, -1, -1}, no, {}, {0, 1}},
      {"the first password label that finds a value settles it",
       R"([[0,0,100,20,"Password"],[110,0,200,20,"first"],[0,200,100,220,"Password"],[110,200,200,220,"second"]])",
       {-1, -1, 1, -1, -1, -1}, no, {}, {0, 2}},
      {"a password label without a value gives way to the next",
       R"([[0,0,100,20,"Password"],[0,200,100,220,"Password"],[110,200,200,220,"second"]])",
       {-1, -1, 2, -1, -1, -1}, no, {}, {0, 1}},
      {"a value starting left of the label's end beats one further right",
       R"([[0,0,100,20,"Password"],[100,0,150,20,"right"],[85,0,150,20,"overlapping"]])",
       {-1, -1, 2, -1, -1, -1}, no, {}, {0}},
      {"more than a label height left of its end is not on the line",
       R"([[0,0,100,20,"Password"],[79,0,150,20,"too far left"]])", {-1, -1, -1, -1, -1, -1}, no, {}, {0}},
      {"however far right on the same line",
       R"([[0,0,100,20,"Password"],[5000,0,5100,20,"far"]])", {-1, -1, 1, -1, -1, -1}, no, {}, {0}},
      {"under: three label heights below is too far",
       R"([[0,0,100,20,"Password"],[0,80,100,100,"gone"]])", {-1, -1, -1, -1, -1, -1}, no, {}, {0}},
      {"under: just less than three heights",
       R"([[0,0,100,20,"Password"],[0,79,100,99,"near"]])", {-1, -1, 1, -1, -1, -1}, no, {}, {0}},
      {"under: left edge more than three heights away without overlap",
       R"([[0,0,100,20,"Password"],[161,30,300,50,"aside"]])", {-1, -1, -1, -1, -1, -1}, no, {}, {0}},
      {"under: far left edge but overlapping",
       R"([[0,0,100,20,"Password"],[61,30,300,50,"overlaps"]])", {-1, -1, 1, -1, -1, -1}, no, {}, {0}},
      {"no label, no heading", R"([[0,0,400,60,"Big Bank"],[0,100,100,120,"hunter2"]])",
       {-1, -1, -1, -1, -1, -1}, no, {}, {}},
      {"a heading 1.25 times the tallest label, above every label",
       R"([[0,0,300,25,"Big Bank"],[0,100,100,120,"Username"],[110,100,200,120,"ann"]])",
       {-1, 2, -1, -1, -1, 0}, no, {}, {1}},
      {"a heading just too small",
       R"([[0,0,300,24,"Big Bank"],[0,100,100,120,"Username"],[110,100,200,120,"ann"]])",
       {-1, 2, -1, -1, -1, -1}, no, {}, {1}},
      {"a heading reaching below the highest label",
       R"([[0,0,300,101,"Big Bank"],[0,100,100,120,"Username"],[110,100,200,120,"ann"]])",
       {-1, 2, -1, -1, -1, -1}, no, {}, {1}},
      {"taller heading wins, then a wider one of about the same height",
       R"([[0,0,100,30,"Short"],[0,30,300,60,"Wider"],[0,60,50,100,"Tall"],[0,200,100,220,"Notes"]])",
       {-1, -1, -1, -1, -1, 2}, no, {}, {3}},
      {"notes continue line by line",
       R"([[0,0,100,20,"Notes"],[110,0,300,20,"one"],[110,22,300,42,"two"],[150,44,300,64,"three"],[110,90,300,110,"gap"],[200,66,300,86,"indented"]])",
       {-1, -1, -1, -1, 1, -1}, no, {2, 3}, {0}},
      {"inline notes get no further lines",
       R"([[0,0,300,20,"Notes: call Bob"],[0,22,300,42,"after six"]])",
       {-1, -1, -1, -1, 0, -1}, {false, false, false, false, true, false}, {}, {}},
  };
  for (const Layout& c : cases) {
    // Names the layout in a failure message, since the checks below are shared by every row.
    SCOPED_TRACE(c.name);
    Fields f = FindFields(page(c.boxes));
    // In the case with three headings, box 1 replaces box 0 by being wider at equal height, then
    // box 2 wins by height, as 4 * 40 = 160 exceeds 5 * 30 = 150.
    EXPECT_EQ(f.At, c.at);
    EXPECT_EQ(f.Inline, c.inl);
    // In the line by line case, "three" is indented by 40, exactly two line heights, and is kept.
    // "indented" is 90 away from the first line, and "gap" starts 26 below "three" where 20 is the
    // limit.
    EXPECT_EQ(f.NotesMore, c.notesMore);
    EXPECT_EQ(f.Labels, c.labels);
  }
}

// A sign-in page of another password manager, as a recogniser would box it.
TEST(FindFields, SignInPageWithEveryField) {
  auto boxes = page(R"([
    [40, 20, 520, 70, "Example Bank"],
    [40, 100, 180, 124, "Username"],
    [40, 130, 400, 154, "ann@example.org"],
    [40, 180, 180, 204, "Password"],
    [200, 180, 400, 204, "Tr0ub4dor&3"],
    [420, 180, 470, 204, "Show"],
    [40, 240, 180, 264, "Website"],
    [40, 270, 400, 294, "https://bank.example/login"],
    [40, 320, 180, 344, "Notes"],
    [40, 350, 480, 374, "Security answer: blue"],
    [40, 378, 480, 402, "PIN hint in the drawer"],
    [40, 460, 200, 484, "Edit"]
  ])");
  Fields f = FindFields(boxes);
  EXPECT_EQ(f.At[UsernameField], 2);
  // The password costs 0.5 * 20 = 10, against 120 for "Show" further right on the same line.
  EXPECT_EQ(f.At[PasswordField], 4);
  EXPECT_EQ(f.At[URLField], 7);
  EXPECT_EQ(f.At[NotesField], 9);
  // No title label exists, so the heading is used: its height of 50 is well over 1.25 * 24 = 30,
  // and it ends at 70, above the first label at 100.
  EXPECT_EQ(f.At[TitleField], 0);
  EXPECT_EQ(f.At[NoField], -1);
  // Box 10 starts 4 below box 9 and continues the notes. "Edit" starts 58 below box 10, more than
  // the line height of 24, which ends them.
  EXPECT_THAT(f.NotesMore, ElementsAre(10));
  EXPECT_THAT(f.Labels, ElementsAre(1, 3, 6, 8));
  // "Security answer: blue" has a colon, but its name is no known label, so it does not count as
  // an inline value.
  EXPECT_EQ(f.Inline, (std::array<bool, numFields>{}));
}

// Field finding takes any boxes, however odd, without overflow or crash.
TEST(FindFields, AnyInput) {
  // The fixed seed gives the same pages on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  const int coords[] = {INT_MIN, INT_MIN + 1, -100, -1, 0, 1, 10, 20, 100, INT_MAX - 1, INT_MAX};
  const char* words[] = {"Password", "user", "Notes", "x", "Password: 1", "", "Title", "::", "https://a", "Big"};
  for (int round = 0; round < 500; round++) {
    std::vector<TextBox> boxes(rng() % 12);
    for (TextBox& b : boxes) {
      // About a third of the coordinates come from the table of extremes. The corners are drawn
      // independently, so rectangles may be inverted or empty.
      auto c = [&] { return rng() % 3 ? static_cast<int>(rng() % 300) : coords[rng() % std::size(coords)]; };
      b.Rect = {{c(), c()}, {c(), c()}};
      b.Reading.Text = runesOf(words[rng() % std::size(words)]);
    }
    Fields f = FindFields(boxes);
    const int n = static_cast<int>(boxes.size());
    // With no boxes, n is 0 and -1 is the one index that passes. The two lists below hold real
    // boxes, so -1 is not allowed there.
    for (int at : f.At) EXPECT_TRUE(at >= -1 && at < n);
    for (int i : f.NotesMore) EXPECT_TRUE(i >= 0 && i < n);
    for (int i : f.Labels) EXPECT_TRUE(i >= 0 && i < n);
  }
}

}  // namespace
}  // namespace quillfort::ocr
