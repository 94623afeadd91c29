/*
 * Runs one batch of seven questions through SystemOne against a library whose decisions are
 * stored, and mostly trained, by the fixture's Define. The request is parsed from JSON and the
 * result turned back into JSON, so both conversions are exercised along with the matching.
 * Decisions must be defined before the call, because questions are matched against what the
 * library holds. Bad questions yield an error in their own answer, while an empty state or an
 * empty question list fails the whole call.
 */
#include "decisions/systemone.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "decisions/log.h"
#include "lake/duck.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "decisions/libfixture_test.h"
#include "staticembed/testmodel_test.h"

namespace vexil::decisions {
namespace {

using base::Json;
using testing::kDuck;

class Batch : public testing::DecisionsLib {
 protected:
  // Stores the decision, then trains it on 40 made-up examples unless train is false. That early
  // return must come before the loop, since an empty label list would make the modulo divide by
  // zero.
  void Define(Spec s, const std::vector<std::string>& labels, bool train = true) {
    s.Embedder = "potion-32m";
    ASSERT_TRUE(Put(*r_, s).ok());
    if (!train) return;
    std::vector<Json> ex;
    const std::vector<std::string> words = {"cat", "dog", "spam", "money"};
    for (int i = 0; i < 40; ++i) {
      const size_t k = static_cast<size_t>(i) % labels.size();
      // Each label gets its own word, so the classes can be told apart: with labels {"false",
      // "true"}, i = 0 gives "cat 0" labelled "false" and i = 1 gives "dog 1" labelled "true", 20
      // examples apiece.
      ex.push_back(Json{{"_id", s.ID + std::to_string(i)}, {"text", words[k % words.size()] + " " + std::to_string(i)},
                        {"label", labels[k]}});
    }
    ASSERT_TRUE(lake::DocPutTS(*r_, "decisions." + s.ID + ".examples", ex).ok());
    decide::Options o;
    o.Steps = 20;
    auto t = Train(*r_, s.ID, nullptr, o);
    ASSERT_TRUE(t.ok()) << t.status().message();
  }
};

TEST_F(Batch, QuestionsAreMatchedEmbeddedOnceAndAnswered) {
  Spec spam;
  spam.ID = "spam";
  spam.Type = "noul";
  spam.Instructions = "Is this   spam?";
  Define(spam, {"false", "true"});
  Spec yn;
  yn.ID = "yn";
  yn.Type = "choice";
  yn.Instructions = "Answer";
  yn.Options = {"yes", "no"};
  Define(yn, {"yes", "no"});
  Spec untrained;
  untrained.ID = "later";
  untrained.Type = "choice";
  untrained.Instructions = "Later";
  untrained.Options = {"a", "b"};
  Define(untrained, {}, false);

  int escalated = 0;
  // The hook must see the request's state unchanged; its call count is compared with the number of
  // answered questions further down.
  SetEscalate([&](repo::Repo&, const Spec&, std::string_view text, Result&) {
    EXPECT_EQ(text, "cheap money spam");
    ++escalated;
  });
  auto req = SystemOneRequestFromJSON(Json::parse(R"({
    "state": "cheap money spam", "model": "anything",
    "questions": {
      "q1": {"type": "noul", "instructions": " is THIS spam? ", "options": ["x", "y"]},
      "q2": {"type": "choice", "instructions": "answer", "options": ["yes", "no"]},
      "q3": {"type": "choice", "instructions": "answer", "options": ["Yes", "No"]},
      "q4": {"decision": "nope"},
      "q5": {"decision": "spam", "type": "score"},
      "q6": {"type": "choice", "instructions": "later", "options": ["a", "b"]},
      "q7": {"decision": "yn"}
    }})"));
  ASSERT_TRUE(req.ok()) << req.status().message();
  auto res = SystemOne(*r_, *req);
  ASSERT_TRUE(res.ok()) << res.status().message();
  auto j = SystemOneResponseJSON(*res);
  EXPECT_EQ(j["model"], "brelmont-decide");
  EXPECT_EQ(j["answers"]["q1"]["decision"], "spam");
  EXPECT_TRUE(j["answers"]["q1"]["value"].is_boolean());
  EXPECT_EQ(j["answers"]["q1"]["probabilities"].size(), 2u);
  EXPECT_EQ(j["answers"]["q2"]["decision"], "yn");
  EXPECT_TRUE(j["answers"]["q2"]["value"].is_string());
  // Instructions match across case and spacing, as q1 shows, but options do not: "Yes" and "No"
  // fail to find the decision with "yes" and "no".
  EXPECT_EQ(j["answers"]["q3"], Json({{"error", "no trained decision asks this choice question; create one with these instructions and answers, or name it in \"decision\""}}));
  EXPECT_EQ(j["answers"]["q4"], Json({{"error", "no decision named \"nope\" in this library"}}));
  EXPECT_EQ(j["answers"]["q5"], Json({{"error", "decision \"spam\" is a noul, the question a score"}}));
  EXPECT_EQ(j["answers"]["q6"]["decision"], "later");
  EXPECT_EQ(j["answers"]["q6"]["error"], "decision \"later\" has no trained head yet (train it: POST /api/decide/train {\"decision\": \"later\"})");
  EXPECT_EQ(j["answers"]["q7"]["decision"], "yn");
  EXPECT_EQ(j["usage"]["questions"], 7);
  // Only q1, q2 and q7 reach a trained head. All three share one embedder and one state, hence a
  // single embedding.
  EXPECT_EQ(j["usage"]["answered"], 3);
  EXPECT_EQ(j["usage"]["embeddings"], 1);
  EXPECT_GT(j["usage"]["micros"].get<double>(), 0.0);
  EXPECT_EQ(escalated, 3);

  SystemOneRequest empty;
  // Whitespace alone counts as empty, and the state is checked before the questions: this request
  // lacks both, yet the state is what gets reported.
  empty.State = "  \n";
  EXPECT_EQ(SystemOne(*r_, empty).status().message(), "state is empty");
  empty.State = "x";
  EXPECT_EQ(SystemOne(*r_, empty).status().message(), "no questions");
}

}  // namespace
}  // namespace vexil::decisions
