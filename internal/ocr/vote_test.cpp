#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ocr/internal.h"
#include "ocr/testutil.h"

namespace quillfort::ocr {
namespace {

using testutil::altStrings;
using testutil::reading;
using testutil::str;
using testutil::texts;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(WithoutSpaces, KeepsWhatLinesUp) {
  Reading r = withoutSpaces(reading("a b\tc", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {"x", "", "y", "", "z"}));
  EXPECT_EQ(str(r.Text), "abc");
  EXPECT_THAT(r.Conf, ElementsAre(0.1f, 0.3f, 0.5f));
  EXPECT_THAT(altStrings(r.Alts), ElementsAre("x", "y", "z"));

  // Confidences that did not line up with the characters are dropped; the text stays.
  r = withoutSpaces(reading("a bc", {0.1f, 0.2f}, {"x", "", "y", "z"}));
  EXPECT_EQ(str(r.Text), "abc");
  EXPECT_THAT(r.Conf, IsEmpty());
  EXPECT_THAT(altStrings(r.Alts), ElementsAre("x", "y", "z"));
  r = withoutSpaces(reading("ab c", {0.1f, 0.2f, 0.3f, 0.4f}, {"x"}));
  EXPECT_THAT(r.Conf, ElementsAre(0.1f, 0.2f, 0.4f));
  EXPECT_THAT(r.Alts, IsEmpty());
}

TEST(Merge, Cases) {
  Wiped<Runes> a1, a2, none;
  a1.push_back(runesOf("xy"));
  a1.push_back(runesOf(""));
  a2.push_back(runesOf("yz"));
  a2.push_back(runesOf("q"));
  // Lowest confidence per position; the first's alternatives, then the second's new ones.
  confAlts m = merge({0.5f, 0.9f}, {0.7f, 0.2f}, a1, a2);
  EXPECT_THAT(m.conf, ElementsAre(0.5f, 0.2f));
  EXPECT_THAT(altStrings(m.alts), ElementsAre("xyz", "q"));
  // One side without alternatives.
  m = merge({0.5f, 0.9f}, {0.7f, 0.2f}, none, a2);
  EXPECT_THAT(altStrings(m.alts), ElementsAre("yz", "q"));
  m = merge({0.5f, 0.9f}, {0.7f, 0.2f}, none, none);
  EXPECT_THAT(m.alts, IsEmpty());
  // No first confidences: the second pair as it is.
  m = merge({}, {0.7f, 0.2f}, a1, a2);
  EXPECT_THAT(m.conf, ElementsAre(0.7f, 0.2f));
  EXPECT_THAT(altStrings(m.alts), ElementsAre("yz", "q"));
  // No second confidences, or of another length: the first pair as it is.
  m = merge({0.5f, 0.9f}, {}, a1, a2);
  EXPECT_THAT(altStrings(m.alts), ElementsAre("xy", ""));
  m = merge({0.5f, 0.9f}, {0.1f}, a1, a2);
  EXPECT_THAT(m.conf, ElementsAre(0.5f, 0.9f));
}

TEST(VoteWhole, EqualReadingsMerge) {
  auto got = VoteWhole({reading("ab c", {0.5f, 0.9f, 0.3f, 0.8f}, {"x", "y", "", "z"}),
                        reading("abc", {0.6f, 0.7f, 0.95f}, {"q", "y", "w"})});
  ASSERT_EQ(got.size(), 1u);
  const Candidate& c = got[0];
  EXPECT_EQ(str(c.Text), "abc");
  EXPECT_EQ(c.Votes, 2);
  EXPECT_TRUE(c.Labelled);
  EXPECT_THAT(c.Conf, ElementsAre(0.5f, 0.7f, 0.8f));
  EXPECT_THAT(altStrings(c.Alts), ElementsAre("xq", "y", "zw"));
  EXPECT_EQ(c.score, 37);
  EXPECT_EQ(str(c.Confusable), "abc");
  EXPECT_EQ(c.Field, NoField);
}

TEST(VoteWhole, Rankings) {
  struct Case {
    const char* name;
    std::vector<std::string> readings;
    std::vector<std::string> want;
    std::vector<int64_t> scores;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"blanks only", {" ", "\t \t"}, {}, {}},
      // A consensus no reading gave comes first.
      {"consensus", {"ab1c", "xb1d", "xy1c"}, {"xb1c", "ab1c", "xb1d", "xy1c"}, {61, 60, 60, 60}},
      // The built text was read: no consensus.
      {"consensus already read", {"north", "n0rth", "nortb"}, {"n0rth", "nortb", "north"}, {60, 25, 25}},
      // Lengths 4 and 5 tie in the length vote: the greater length leads. Position 3 ties three
      // ways and takes the smallest code point.
      {"length tie",
       {"Wx12", "Wx13", "Wx14", "Ab1cd", "Ab1xe", "Ab1ye"},
       {"Ab1ce", "Ab1cd", "Ab1xe", "Ab1ye", "Wx12", "Wx13", "Wx14"},
       {71, 70, 70, 70, 70, 70, 70}},
      // Two texts are not enough for a consensus.
      {"two members", {"Ab1cd", "Ab1xe"}, {"Ab1cd", "Ab1xe"}, {70, 70}},
      // Three texts, but one is too far from the lead.
      {"too far", {"Ab1cd", "Ab1xe", "Zz9xe"}, {"Ab1cd", "Ab1xe", "Zz9xe"}, {70, 70, 70}},
      // Votes add 12 each beyond the first: hello (25 + 12) still ranks below Hello (60).
      {"votes", {"hello", "hel lo", "Hello"}, {"Hello", "hello"}, {60, 37}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Reading> rs;
    for (const auto& t : c.readings) rs.push_back(reading(t));
    auto got = VoteWhole(rs);
    std::vector<std::string> gotTexts = texts(got);
    std::vector<int64_t> gotScores;
    for (const auto& g : got) gotScores.push_back(g.score);
    EXPECT_EQ(gotTexts, c.want);
    EXPECT_EQ(gotScores, c.scores);
  }
}

TEST(VoteWhole, ConsensusCandidate) {
  auto got = VoteWhole({reading("ab1c"), reading("xb1d"), reading("xy1c")});
  const Candidate& c = got.at(0);
  EXPECT_EQ(c.Votes, 3);
  EXPECT_FALSE(c.Labelled);
  EXPECT_THAT(c.Conf, IsEmpty());
  EXPECT_THAT(c.Alts, IsEmpty());
  // Without confidences, exactly the look-alike characters are doubtful.
  Candidate d;
  d.Text = "x#1";
  EXPECT_TRUE(Unsure(d, 0));
  EXPECT_FALSE(Unsure(d, 1));
  EXPECT_TRUE(Unsure(d, 2));
  EXPECT_FALSE(Unsure(d, 3));
}

TEST(VoteWhole, ShuffledReadingsRankTheSame) {
  std::vector<Reading> rs;
  for (const char* t : {"Ab1cd", "Ab1xe", "Ab1ye", "Ab1cd", "hunter2", "hunter2", "Hunter2", "zz", "Wx12"}) {
    rs.push_back(reading(t, {}, {}));
  }
  // Equal scores and confidences: the order comes from the texts alone.
  rs.push_back(reading("Qq1", {0.5f, 0.5f, 0.5f}));
  rs.push_back(reading("Pp1", {0.5f, 0.5f, 0.5f}));
  auto want = VoteWhole(rs);
  std::mt19937 rng(7);
  for (int i = 0; i < 20; i++) {
    std::shuffle(rs.begin(), rs.end(), rng);
    auto got = VoteWhole(rs);
    ASSERT_EQ(texts(got), texts(want));
    for (size_t k = 0; k < got.size(); k++) {
      EXPECT_EQ(got[k].score, want[k].score);
      EXPECT_EQ(got[k].Votes, want[k].Votes);
    }
  }
}

TEST(VoteLines, Ranking) {
  auto got = VoteLines({reading(" alpha "), reading("gamma", {0.8f, 0.8f, 0.8f, 0.8f, 0.8f}),
                        reading("   "), reading("beta two", {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f}),
                        reading("delta"), reading("alpha"), reading("epsilon")});
  // Votes first, then the best mean confidence, then first seen.
  EXPECT_THAT(texts(got), ElementsAre("alpha", "beta two", "gamma", "delta", "epsilon"));
  EXPECT_EQ(got[0].Votes, 2);
  for (const auto& c : got) {
    EXPECT_EQ(c.score, 0);
    EXPECT_FALSE(c.Labelled);
    EXPECT_THAT(c.Conf, IsEmpty());
    EXPECT_TRUE(c.Confusable.empty());
  }
  EXPECT_THAT(VoteLines({reading(" \t "), reading("")}), IsEmpty());
  // A later reading of a text with a better confidence lifts it.
  got = VoteLines({reading("one", {0.1f, 0.1f, 0.1f}), reading("two", {0.5f, 0.5f, 0.5f}),
                   reading("one", {0.9f, 0.9f, 0.9f}), reading("two")});
  EXPECT_THAT(texts(got), ElementsAre("one", "two"));
}

TEST(Score, Cases) {
  struct Case {
    std::string text;
    bool labelled;
    int64_t want;
  };
  const Case cases[] = {
      {"hello", false, -15},
      {"Hello", false, 20},
      {"Hello.", false, 5},
      {"hello world", false, 28},
      {"Abcdefgh1234", false, 45},
      {"hello", true, 25},
      {"Hi!?", false, 5},             // letters before the trailing marks: a word
      {"!!!", false, -15},            // nothing left after the marks: a word too
      {"Hi!x", false, 30},            // a mark inside: no word
      {"www.example", false, 8},      // 20 + 8 - 20
      {"WWW.Example", false, 18},     // its lower-case form begins with www.
      {"https://x.io", false, 15},
      {"\u0661\u0662\u0663", false, 10},  // Arabic-Indic digits are digits
      {"Stra\u00dfe", false, 20},          // sharp s is lower case
      {"pass word", false, 28},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(score(runesOf(c.text), c.labelled), c.want) << c.text;
  }
}

TEST(Lookalikes, Groups) {
  struct Case {
    std::string ch, want;
  };
  const Case cases[] = {
      {"l", "lI|!i1"}, {"@", "@0Ooae"}, {"x", "xX"}, {"#", "#"}, {"O", "Oo@0"}, {"e", "e@a"}, {"_", "_-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(str(Lookalikes(runesOf(c.ch)[0])), c.want) << c.ch;
  }
  EXPECT_EQ(str(confusables(runesOf("hello W0rld!"))), "eloW0!");
}

TEST(Choices, AlternativesThenLookalikesOnce) {
  Candidate c;
  c.Text = "l0#";
  c.Conf = {0.95f, 0.5f, 0.99f};
  c.Alts.push_back(runesOf("1 Z"));
  c.Alts.push_back(runesOf(""));
  c.Alts.push_back(runesOf(""));
  EXPECT_EQ(str(Choices(c, 0)), "l1ZI|!i");  // no blank, no repeat
  EXPECT_EQ(str(Choices(c, 1)), "0Oo@");
  EXPECT_EQ(str(Choices(c, 2)), "#");
  EXPECT_THAT(Choices(c, 3), IsEmpty());
  EXPECT_THAT(Choices(c, -1), IsEmpty());

  EXPECT_FALSE(Unsure(c, 0));
  EXPECT_TRUE(Unsure(c, 1));
  EXPECT_FALSE(Unsure(c, 2));
  EXPECT_FALSE(Unsure(c, 3));  // beyond the confidences
  c.Conf = {0.9f};
  EXPECT_FALSE(Unsure(c, 0));  // at the threshold is sure
  EXPECT_FALSE(Unsure(c, 1));  // beyond them, even a look-alike
}

// Voting takes any input, however odd, without overflow or crash.
TEST(Vote, AnyInput) {
  std::mt19937 rng(11);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char32_t odd[] = {U' ', U'\t', U'0', U'O', U'@', U'l', U'a', 0xD800, 0x110000, 0xFFFFFFFF, 0, U'\u0661', U'\u00df'};
  const float confs[] = {0.0f, 0.5f, 1.0f, -3.0f, 7.0f, std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity()};
  for (int round = 0; round < 300; round++) {
    std::vector<Reading> rs(static_cast<size_t>(pick(6)));
    for (Reading& r : rs) {
      const int n = pick(8);
      for (int i = 0; i < n; i++) r.Text.push_back(odd[pick(std::size(odd))]);
      const int nc = pick(3) == 0 ? pick(10) : (pick(2) ? n : 0);
      for (int i = 0; i < nc; i++) r.Conf.push_back(confs[pick(std::size(confs))]);
      const int na = pick(3) == 0 ? pick(10) : (pick(2) ? n : 0);
      for (int i = 0; i < na; i++) {
        Runes a;
        for (int k = pick(3); k > 0; k--) a.push_back(odd[pick(std::size(odd))]);
        r.Alts.push_back(a);
      }
    }
    for (auto* voteFn : {&VoteWhole, &VoteLines}) {
      auto got = voteFn(rs);
      for (const Candidate& c : got) {
        const int64_t n = static_cast<int64_t>(runesOf(c.Text).size());
        for (int64_t i = -1; i <= n + 1; i++) {
          (void)Unsure(c, i);
          (void)Choices(c, i);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillfort::ocr
