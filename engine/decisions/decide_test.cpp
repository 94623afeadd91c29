/*
 * Exercises the decision code end to end against a repository fixture: it stores a spec and
 * labelled examples, trains a head, then decides texts and rows and evaluates. The first test runs
 * as one long story in which later steps use the heads, rows and specs left by earlier ones, so
 * its order matters. The others check how vectors are read back from documents, how labels become
 * text, and how many parsed heads stay in memory. Refusals are compared by their message, so the
 * wording of those errors is part of what is tested.
 */
#include "decisions/decide.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "decisions/log.h"
#include "base/files.h"
#include "lake/docs/docops.h"
#include "lake/duck.h"
#include "lake/docs/find.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/tables/replicate.h"
#include "decisions/libfixture_test.h"
#include "staticembed/testmodel_test.h"

namespace vexil::decisions {
namespace {

using base::Json;
using testing::kDuck;
using testing::Sentence;

// Gives the tests a repository, r_, through its base class, and builders for a yes/no spec and its
// examples.
class Deciding : public testing::DecisionsLib {
 protected:
  Deciding() : DecisionsLib(16, 3) {}

  // No escalation is set on this spec, so an abstaining result would pass through unchanged and no
  // channel is needed.
  Spec Noul(const std::string& embedder = "potion-32m") {
    Spec s;
    s.ID = "spam";
    s.Type = "noul";
    s.Embedder = embedder;
    s.Source = decisions::Source{"mail", "body"};
    return s;
  }
  // Even numbers are labelled true and odd ones false, so n = 200 gives 100 of each. The starting
  // seed is fixed, and the ids e0, e1 and so on let a test fetch a known example.
  void PutExamples(int n, const std::string& coll = "decisions.spam.examples") {
    uint64_t seed = 77;
    std::vector<Json> docs;
    for (int i = 0; i < n; ++i) {
      const bool spam = i % 2 == 0;
      docs.push_back(Json{{"_id", "e" + std::to_string(i)}, {"text", Sentence(spam, seed)}, {"label", spam}});
    }
    // ASSERT_TRUE returns from the enclosing function without a value, so this helper has to
    // return void.
    ASSERT_TRUE(lake::DocPutTS(*r_, coll, docs).ok());
  }
};

TEST_F(Deciding, TrainDecideRowsAndEvaluate) {
  ASSERT_TRUE(Put(*r_, Noul()).ok());
  // Asked before training on purpose: a decision with a spec but no head must refuse and say how
  // to train it.
  auto none = Decide(*r_, "spam", "money");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(),
            "decision \"spam\" has no trained head yet (train it: POST /api/decide/train {\"decision\": \"spam\"})");

  PutExamples(200);
  auto t = Train(*r_, "spam", nullptr, decide::Options{});
  ASSERT_TRUE(t.ok()) << t.status().message();
  // The examples went in without vectors, so the first training has to embed each of the 200.
  EXPECT_EQ(t->Embedded, 200);
  EXPECT_EQ(t->Head.Embedder, "potion-base-32M @1e5a03f8");
  EXPECT_EQ(t->Head.Kind, "logistic");
  // The vectors were stored beside the examples: a second training embeds nothing.
  auto ex = lake::DocGet(*r_, "decisions.spam.examples", "e0");
  ASSERT_TRUE(ex.ok());
  auto exDoc = *base::ParseJson(*ex);
  EXPECT_EQ(exDoc["_emb_potion_32m_of"], lake::TextDigest(exDoc["text"].get<std::string>()));
  EXPECT_EQ(exDoc["_emb_potion_32m"].size(), 16u);
  auto t2 = Train(*r_, "spam", nullptr, decide::Options{});
  ASSERT_TRUE(t2.ok());
  EXPECT_EQ(t2->Embedded, 0);
  auto files = r_->ListFilesNamed("spam.decision-head");
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->size(), 1u) << "the second version replaces the first";

  auto d = Decide(*r_, "spam", "urgent refund money bank");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->Value, true);
  // After two trainings the current head is the second one; its hash is what a result reports.
  EXPECT_EQ(d->Head, t2->Hash);
  EXPECT_EQ(d->Build, "staticembed in-process linux/amd64");
  EXPECT_EQ(d->Probabilities.size(), 2u);
  auto ham = Decide(*r_, "spam", "hello happy cat");
  ASSERT_TRUE(ham.ok());
  EXPECT_EQ(ham->Value, false);

  // Rows: decided from the stored vector while it matches the text.
  Embedder pe = embedderNamed("potion-32m");
  // The body reads as spam while the vectors attached below come from a harmless text. The decided
  // value therefore shows which was used: true for the body, false for the stored vector.
  Json row = {{"_id", "r1"}, {"body", "spam money bank"}};
  auto v = lake::EmbedStatic({"hello cat dog"});
  setVector(row, pe, "hello cat dog", (*v)[0]);  // made from another text: does not count
  ASSERT_TRUE(lake::DocPutTS(*r_, "mail", {row}).ok());
  auto fresh = DecideRow(*r_, "spam", "r1");
  ASSERT_TRUE(fresh.ok()) << fresh.status().message();
  EXPECT_FALSE(fresh->Stored);
  EXPECT_EQ(fresh->Value, true);
  // The same harmless vector is now filed under the digest of the row's real body, so it counts as
  // current and the decision turns false.
  setVector(row, pe, "spam money bank", (*lake::EmbedStatic({"hello cat dog"}))[0]);
  ASSERT_TRUE(lake::DocPutTS(*r_, "mail", {row}).ok());
  auto stored = DecideRow(*r_, "spam", "r1");
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->Stored);
  // No embedder ran for this row, so there is no build to report, and the JSON leaves the key out
  // instead of writing an empty string.
  EXPECT_EQ(stored->Build, "");
  EXPECT_EQ(stored->Value, false) << "the stored vector is used as it is";
  EXPECT_EQ(ResultJSON(*stored).dump().find("\"build\""), std::string::npos);
  auto noRow = DecideRow(*r_, "spam", "r9");
  ASSERT_FALSE(noRow.ok());
  EXPECT_EQ(noRow.status().message(), "no row \"r9\" in mail");
  // A body that is a number is refused like a missing one; it is not turned into the text "5".
  ASSERT_TRUE(lake::DocPutTS(*r_, "mail", {Json{{"_id", "r2"}, {"body", 5}}}).ok());
  auto noText = DecideRow(*r_, "spam", "r2");
  ASSERT_FALSE(noText.ok());
  EXPECT_EQ(noText.status().message(), "row \"r2\" has no text in \"body\"");

  auto ev = Eval(*r_, "spam");
  ASSERT_TRUE(ev.ok()) << ev.status().message();
  EXPECT_GT(ev->Metrics.N, 20);
  EXPECT_GE(ev->Metrics.Accuracy, 0.95);
  EXPECT_EQ(ev->Head, t2->Hash);
  auto evals = lake::docFindCore(*r_, "decisions.spam.evals", Json(), lake::FindOpts{}, false);
  ASSERT_TRUE(evals.ok());
  ASSERT_EQ(evals->docs.size(), 1u);
  auto evDoc = *base::ParseJson(evals->docs[0]);
  // The record's id joins the first 16 characters of the head's hash and the time of the run,
  // which ties each score to the head it measured.
  EXPECT_EQ(evDoc["_id"], t2->Hash.substr(0, 16) + "@" + ev->At);
  EXPECT_EQ(evDoc["kind"], "logistic");

  // Another embedder without retraining; a pinned champion; one no peer has.
  Spec changed = Noul("bge-small");
  // Only the spec changes here; the trained head stays. Vectors from two models are not
  // comparable, so the decision must refuse and ask for training instead of scoring.
  ASSERT_TRUE(Put(*r_, changed).ok());
  auto retrain = Decide(*r_, "spam", "x");
  ASSERT_FALSE(retrain.ok());
  EXPECT_EQ(retrain.status().message(),
            "decision \"spam\"'s head reads vectors from potion-base-32M @1e5a03f8, not bge-small-en-v1.5 Q8_0 "
            "@ec38e8da — retrain it (POST /api/decide/train {\"decision\": \"spam\"})");
  Spec pinned = Noul();
  // Pinning the first training's hash must load that head, although the listing by file name above
  // shows a single file.
  pinned.Champion = t->Hash;
  ASSERT_TRUE(Put(*r_, pinned).ok());
  auto old = Decide(*r_, "spam", "money");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old->Head, t->Hash);
  // Has the length of a full hash but matches no stored head. The message shows its first 12
  // characters, and only the start is compared because the rest carries the cause of the failed
  // lookup.
  pinned.Champion = std::string(64, 'a');
  ASSERT_TRUE(Put(*r_, pinned).ok());
  auto lost = Decide(*r_, "spam", "money");
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.status().message().rfind("the head aaaaaaaaaaaa of \"spam\" is not on this node and no peer handed it over: ", 0), 0u)
      << lost.status().message();
}

TEST_F(Deciding, StoredVectorForms) {
  Embedder pe = embedderNamed("potion-32m");
  Embedder node = embedderNamed("node");
  // Two little-endian 32-bit floats, 1 and -0.5, as the second case expects. The length 8 is
  // passed because the bytes contain zeros, which would otherwise end the string early.
  const std::string packed = base::Base64Encode(std::string("\x00\x00\x80\x3f\x00\x00\x00\xbf", 8));
  struct Case {
    Json doc;
    const Embedder* e;
    std::string text;
    std::optional<Vector> want;
  };
  const std::string dg = lake::TextDigest("t");
  // For the named embedder a vector counts only if its digest matches the text and it is a
  // non-empty list of numbers or valid packed bytes. The node embedder's vector is matched by
  // model name instead, so it is found for the text "any" without a digest.
  for (const auto& c : std::vector<Case>{
           {{{"_emb_potion_32m", {0.1, 2}}, {"_emb_potion_32m_of", dg}}, &pe, "t", Vector{static_cast<float>(0.1), 2}},
           {{{"_emb_potion_32m", packed}, {"_emb_potion_32m_of", dg}}, &pe, "t", Vector{1, -0.5}},
           {{{"_emb_potion_32m", {0.1, 2}}, {"_emb_potion_32m_of", dg}}, &pe, "other", std::nullopt},
           {{{"_emb_potion_32m", Json::array()}, {"_emb_potion_32m_of", dg}}, &pe, "t", std::nullopt},
           {{{"_emb_potion_32m", {1, "x"}}, {"_emb_potion_32m_of", dg}}, &pe, "t", std::nullopt},
           {{{"_emb_potion_32m", "!!"}, {"_emb_potion_32m_of", dg}}, &pe, "t", std::nullopt},
           {{{"embedding", {0.1, 2}}, {"embedding_model", node.Model}}, &node, "any", Vector{0.1, 2}},
           {{{"embedding", {0.1, 2}}, {"embedding_model", "other"}}, &node, "any", std::nullopt},
       }) {
    EXPECT_EQ(storedVector(c.doc, *c.e, c.text), c.want) << c.doc.dump();
  }
  Json d = Json::object();
  setVector(d, pe, "t", {0.1, 1e-05});
  // The expected values are narrowed to float because a Vector holds 32-bit numbers, and 0.1 as a
  // double would differ from 0.1 as a float.
  EXPECT_EQ(storedVector(d, pe, "t"), (Vector{static_cast<float>(0.1), static_cast<float>(1e-05)}));
  EXPECT_EQ(d["_emb_potion_32m_of"], dg);
}

TEST_F(Deciding, ExampleLabelsAndRefusals) {
  Spec s;
  s.ID = "lvl";
  s.Type = "score";
  s.Levels = {"1", "2", "3"};
  s.Embedder = "potion-32m";
  ASSERT_TRUE(Put(*r_, s).ok());
  auto empty = Examples(*r_, s, embedderNamed("potion-32m"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->examples.empty());
  ASSERT_TRUE(lake::DocPutTS(*r_, "decisions.lvl.examples",
                             {Json{{"_id", "a"}, {"text", "cat"}, {"label", 3}},
                              Json{{"_id", "b"}, {"text", "dog"}, {"label", 2.5}},
                              Json{{"_id", "c"}, {"text", "mat"}, {"label", "1"}}})
                  .ok());
  // Labels come back as text whatever their JSON type: 3 becomes "3" and 2.5 becomes "2.5". The
  // latter is not among the levels, so reading examples does not check labels against the spec.
  auto got = Examples(*r_, s, embedderNamed("potion-32m"));
  ASSERT_TRUE(got.ok()) << got.status().message();
  std::map<std::string, std::string> labels;
  for (const auto& e : got->examples) labels[e.ID] = e.Label;
  EXPECT_EQ(labels, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2.5"}, {"c", "1"}}));
  // One bad example fails the whole read, and the error names it. The next put reuses the id "d",
  // so it replaces this document and leaves the label as the only fault.
  ASSERT_TRUE(lake::DocPutTS(*r_, "decisions.lvl.examples", {Json{{"_id", "d"}, {"label", "1"}}}).ok());
  auto noText = Examples(*r_, s, embedderNamed("potion-32m"));
  ASSERT_FALSE(noText.ok());
  EXPECT_EQ(noText.status().message(), "example \"d\" has neither a text nor a vector from potion-base-32M @1e5a03f8");
  ASSERT_TRUE(lake::DocPutTS(*r_, "decisions.lvl.examples", {Json{{"_id", "d"}, {"text", "x"}, {"label", Json::array()}}}).ok());
  auto noLabel = Examples(*r_, s, embedderNamed("potion-32m"));
  ASSERT_FALSE(noLabel.ok());
  EXPECT_EQ(noLabel.status().message(), "example \"d\" has no label");
}

TEST_F(Deciding, HeadCacheKeepsTheMostRecent) {
  // 70 heads are 6 more than the 64 the cache keeps, so the final size can equal the limit only if
  // older heads were dropped.
  for (int i = 0; i < 70; ++i) {
    decide::Head h;
    h.Labels = {"false", "true"};
    h.Dims = 1;
    // The weight differs per head, which gives each its own content and hash; the check after
    // loading then proves that the right head came back.
    h.W = {{0}, {static_cast<double>(i)}};
    h.B = {0, 0};
    h.Embedder = "e";
    auto hash = saveHead(*r_, "c" + std::to_string(i), h);
    ASSERT_TRUE(hash.ok()) << hash.status().message();
    Spec s;
    s.ID = "c" + std::to_string(i);
    s.Type = "noul";
    auto got = LoadHead(*r_, s);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->head->W[1][0], i);
  }
  EXPECT_EQ(HeadCacheSizeForTest(), kHeadCacheSize);
}

}  // namespace
}  // namespace vexil::decisions
