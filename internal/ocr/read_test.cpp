#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ocr/internal.h"
#include "ocr/recogniser.h"
#include "ocr/testing/scripted_recogniser.h"
#include "ocr/testutil.h"

namespace quillfort::ocr {
namespace {

using testutil::altStrings;
using testutil::reading;
using testutil::str;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<scanner::Image> frames(int n, int w = 400, int h = 300) {
  std::vector<scanner::Image> out(static_cast<size_t>(n));
  for (auto& f : out) {
    f.Width = w;
    f.Height = h;
    f.Pix.resize(static_cast<size_t>(w) * h);
  }
  return out;
}

std::shared_ptr<ScriptedRecogniser> script(std::string_view json) {
  auto s = ScriptedRecogniser::Parse(json);
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? *s : nullptr;
}

const Rect kLine1{{10, 10}, {200, 40}};
const Rect kLine2{{10, 50}, {200, 80}};

Choice mustRead(Recogniser& rec, Field field, std::vector<readLine> lines, bool harder,
                const Rejected* rejected) {
  auto got = readField(rec, frames(3), field, lines, harder, rejected);
  EXPECT_TRUE(got.ok()) << got.status().message();
  return got.ok() ? std::move(*got) : Choice{};
}

TEST(ReadField, TwoLines) {
  auto rec = script(R"({"lines": [
    {"rect": [10, 10, 200, 40], "readings": [{"text": "alpha"}, {"text": "alpha"}, {"text": "a1pha"}]},
    {"rect": [10, 50, 200, 80], "readings": [{"text": "beta"}, {"text": "bcta"}]}]})");
  std::vector<readLine> lines = {{kLine1, "alpha"}, {kLine2, "beta"}};
  Choice c = mustRead(*rec, NotesField, lines, false, nullptr);
  EXPECT_TRUE(c.Ok);
  EXPECT_EQ(str(c.Cand.Text), "alpha\nbeta");
  EXPECT_EQ(c.Cand.Field, NotesField);
  // Every frame and line was read, not harder.
  auto calls = rec->lineReads();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rect, kLine1);
  EXPECT_EQ(calls[1].frames, 3u);
  EXPECT_FALSE(calls[1].harder);

  // Rejected: the line whose top candidate had fewer readings (beta: 2 of 3) tries first.
  Rejected rej = {"alpha\nbeta"};
  c = mustRead(*rec, NotesField, lines, false, &rej);
  EXPECT_TRUE(c.Ok);
  EXPECT_EQ(str(c.Cand.Text), "alpha\nbcta");
  rej.insert("alpha\nbcta");
  c = mustRead(*rec, NotesField, lines, false, &rej);
  EXPECT_EQ(str(c.Cand.Text), "a1pha\nbeta");
  // Nothing left: the top build, not ok. Lines of several candidates get no substitutions.
  rej.insert("a1pha\nbeta");
  c = mustRead(*rec, NotesField, lines, false, &rej);
  EXPECT_FALSE(c.Ok);
  EXPECT_EQ(str(c.Cand.Text), "alpha\nbeta");
}

TEST(ReadField, SubstitutionsWhenEveryReadingIsRejected) {
  auto rec = script(R"({"lines": [{"harder": true, "readings": [
    {"text": "hunter2", "conf": [0.99, 0.99, 0.6, 0.99, 0.99, 0.3, 0.99],
     "alts": ["", "", "m", "", "", "rn", ""]}]}]})");
  std::vector<readLine> lines = {{kLine1, ""}};
  Rejected rej = {"hunter2"};
  Choice c = mustRead(*rec, PasswordField, lines, true, &rej);
  ASSERT_TRUE(c.Ok);
  // The least confident position first; its alternative equal to the character is skipped.
  EXPECT_EQ(str(c.Cand.Text), "hunten2");
  EXPECT_EQ(c.Cand.Conf[5], 0.0f);
  EXPECT_TRUE(Unsure(c.Cand, 5));
  EXPECT_EQ(str(c.Cand.Alts[5]), "rrn");
  EXPECT_EQ(str(Choices(c.Cand, 5)).substr(0, 2), "nr");  // the old character is offered first

  rej.insert("hunten2");
  c = mustRead(*rec, PasswordField, lines, true, &rej);
  EXPECT_EQ(str(c.Cand.Text), "humter2");  // then the next least confident
  rej.insert("humter2");
  c = mustRead(*rec, PasswordField, lines, true, &rej);
  EXPECT_FALSE(c.Ok);
  EXPECT_EQ(str(c.Cand.Text), "hunter2");

  // Without confidences for every character there is no next guess.
  Candidate bare;
  bare.Text = "hunter2";
  EXPECT_FALSE(nextGuess(bare, rej).Ok);
}

TEST(ReadField, FirstReadAndEmptyLines) {
  auto rec = script(R"({"lines": [{"rect": [10, 10, 200, 40], "readings": [{"text": "ann"}]}]})");
  // No rejected set: the first build, ok.
  Choice c = mustRead(*rec, UsernameField, {{kLine1, "ann"}}, false, nullptr);
  EXPECT_TRUE(c.Ok);
  EXPECT_EQ(str(c.Cand.Text), "ann");
  EXPECT_EQ(c.Cand.Votes, 2);
  // A line that gives nothing: no candidate, no error.
  c = mustRead(*rec, UsernameField, {{kLine2, ""}}, false, nullptr);
  EXPECT_FALSE(c.Ok);
  EXPECT_TRUE(c.Cand.Text.empty());
  // The live text alone still votes.
  c = mustRead(*rec, UsernameField, {{kLine2, " bob "}}, false, nullptr);
  EXPECT_EQ(str(c.Cand.Text), "bob");
}

TEST(ReadField, AValueReadWithItsLabel) {
  auto rec = script(R"({"lines": [{"readings": [
    {"text": "Password: hunter2", "conf": [1,1,1,1,1,1,1,1,1,1, 0.5,0.6,0.7,0.8,0.9,0.95,0.4],
     "alts": ["","","","","","","","","","", "","","","","","","Z"]},
    {"text": "hunter2"}]}]})");
  Choice c = mustRead(*rec, PasswordField, {{kLine1, "Password:hunter2"}}, false, nullptr);
  EXPECT_EQ(str(c.Cand.Text), "hunter2");
  EXPECT_EQ(c.Cand.Votes, 3);
  EXPECT_THAT(c.Cand.Conf, ElementsAre(0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 0.95f, 0.4f));
  EXPECT_EQ(str(c.Cand.Alts[6]), "Z");

  // Another field's label is read as it is; so is a label without a value.
  c = mustRead(*rec, UsernameField, {{kLine1, ""}}, false, nullptr);
  EXPECT_EQ(str(c.Cand.Text), "Password:hunter2");
  auto web = script(R"({"lines": [{"readings": [{"text": "Website: bank.example"}, {"text": "Website:"}]}]})");
  c = mustRead(*web, URLField, {{kLine1, ""}}, false, nullptr);
  EXPECT_EQ(str(c.Cand.Text), "bank.example");
}

TEST(ReadField, RecogniserErrors) {
  UnavailableRecogniser none;
  auto got = readField(none, frames(3), PasswordField, {{kLine1, "x"}}, false, nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.status().Is(errUnavailable));
  EXPECT_EQ(got.status().message(), "reading text is not available on this device");
  EXPECT_TRUE(none.ReadPage(frames(1)[0]).status().Is(errUnavailable));
  // This build's installed recogniser is that one, until a program installs another.
  EXPECT_TRUE(PlatformRecogniser()->ReadPage(frames(1)[0]).status().Is(errUnavailable));
  auto scripted = script(R"({"pages": [{"boxes": [{"rect": [0, 0, 10, 10], "text": "hi"}]}]})");
  SetRecogniser(scripted);
  EXPECT_EQ(PlatformRecogniser(), scripted);
  EXPECT_EQ(PlatformRecogniser()->ReadPage(frames(1)[0])->size(), 1u);
  SetRecogniser(nullptr);
  EXPECT_TRUE(PlatformRecogniser()->ReadPage(frames(1)[0]).status().Is(errUnavailable));

  // An error on the second line ends the read.
  auto rec = script(R"({"lines": [{"rect": [10, 10, 200, 40], "readings": [{"text": "a"}]},
                                  {"rect": [10, 50, 200, 80], "error": "recogniser crashed"}]})");
  got = readField(*rec, frames(3), NotesField, {{kLine1, ""}, {kLine2, ""}}, false, nullptr);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "recogniser crashed");
}

TEST(ReadField, KeepsNoReadingsBehind) {
  auto rec = script(R"({"lines": [{"readings": [
    {"text": "hunter2", "conf": [1,1,1,1,1,1,0.2], "alts": ["","","","","","","Z"]}, {"text": "hunted2"}]}]})");
  auto fs = frames(1);
  (void)readField(*rec, fs, PasswordField, {{kLine1, "hunter2"}}, false, nullptr);  // tables made once
  const int64_t before = scanner::SecretBytesHeld();
  {
    Rejected rej = {"hunter2", "hunted2"};
    auto got = readField(*rec, fs, PasswordField, {{kLine1, "hunter2"}}, false, &rej);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(str(got->Cand.Text), "hunterZ");
  }
  EXPECT_EQ(scanner::SecretBytesHeld(), before);
  std::vector<Reading> rs;
  rs.push_back(reading("abc", {}, {"x", "y", "z"}));
  forget(rs);
  EXPECT_THAT(rs, IsEmpty());
}

TEST(Recogniser, CleansWhatThePlatformGives) {
  auto rec = script(R"({"pages": [{"boxes": [
      {"rect": [50, 40, 10, 20], "text": "turned", "conf": [0.5, null, 2, -1, 0.1, 0.2]},
      {"rect": [390, 290, 500, 400], "text": "clipped", "alts": ["a"]},
      {"rect": [400, 0, 450, 20], "text": "outside"},
      {"rect": [0, 0, 10, 10], "text": ""},
      {"rect": [5, 5, 5, 50], "text": "flat"}]},
    {"error": "camera shook"}],
    "lines": [{"readings": [{"text": "ab", "conf": [0.5]}, {"text": "cd", "conf": [null, 3]}]}]})");
  scanner::Image pg = frames(1)[0];
  auto got = rec->ReadPage(pg);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Rect, (Rect{{10, 20}, {50, 40}}));
  EXPECT_THAT((*got)[0].Reading.Conf, ElementsAre(0.5f, 0.0f, 1.0f, 0.0f, 0.1f, 0.2f));
  EXPECT_EQ((*got)[1].Rect, (Rect{{390, 290}, {400, 300}}));
  EXPECT_THAT((*got)[1].Reading.Alts, IsEmpty());
  EXPECT_EQ(str(Text((*got)[1])), "clipped");
  // The next page read fails; the last entry repeats.
  EXPECT_EQ(rec->ReadPage(pg).status().message(), "camera shook");
  EXPECT_EQ(rec->ReadPage(pg).status().message(), "camera shook");

  auto lines = rec->ReadLine(frames(2), Rect{{300, 250}, {500, 260}}, false);
  ASSERT_TRUE(lines.ok());
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_THAT((*lines)[0].Conf, IsEmpty());
  EXPECT_THAT((*lines)[1].Conf, ElementsAre(0.0f, 1.0f));
  // The line rectangle is clipped to every frame; outside them nothing is asked.
  std::vector<scanner::Image> mixed = frames(1, 400, 300);
  mixed.push_back(frames(1, 350, 300)[0]);
  (void)rec->ReadLine(mixed, Rect{{300, 250}, {500, 260}}, false);
  EXPECT_EQ(rec->lineReads().back().rect, (Rect{{300, 250}, {350, 260}}));
  const size_t asked = rec->lineReads().size();
  lines = rec->ReadLine(frames(2), Rect{{500, 0}, {600, 10}}, false);
  ASSERT_TRUE(lines.ok());
  EXPECT_THAT(*lines, IsEmpty());
  EXPECT_EQ(rec->lineReads().size(), asked);
}

TEST(Choose, Cases) {
  auto cand = [](const char* t, int64_t votes) {
    Candidate c;
    c.Text = t;
    c.Votes = votes;
    return c;
  };
  std::vector<std::vector<Candidate>> choices = {{cand("a", 1), cand("b", 1)},
                                                 {cand("x", 1), cand("y", 1)}};
  // Equal votes keep line order: the first line tries its other candidates first.
  Choice c = choose(choices, Rejected{"a\nx"});
  EXPECT_EQ(str(c.Cand.Text), "b\nx");
  // Only one line differs from its top at a time: a\ny comes before b\ny is ever tried.
  c = choose(choices, Rejected{"a\nx", "b\nx"});
  EXPECT_EQ(str(c.Cand.Text), "a\ny");
  c = choose(choices, Rejected{"a\nx", "b\nx", "a\ny"});
  EXPECT_FALSE(c.Ok);
  EXPECT_EQ(str(c.Cand.Text), "a\nx");
  EXPECT_FALSE(choose({}, Rejected{}).Ok);
}

}  // namespace
}  // namespace quillfort::ocr
