/*
 * Checks that rows reaching a decision's source or examples collection are stored with a vector of
 * their text, and that rows which cannot or need not get one pass through as written. The fixture
 * opens a new library in a temporary directory, serves a small static model from it and installs
 * the real hooks. Tests add decisions with Define, write rows through the lake or hand them
 * straight to arrive, and read them back with Doc. Hooks, environment lookup and caches outlive a
 * single test, so the fixture sets and resets them around each one.
 */
#include "decisions/arrival.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "decisions/libfixture_test.h"
#include "decisions/log.h"
#include "lake/docs/docops.h"
#include "lake/duck.h"
#include "lake/hooks.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "staticembed/testmodel_test.h"

namespace vexil::decisions {
namespace {

using base::Json;
using testing::kDuck;

// The lambdas installed in SetUp capture this fixture, so TearDown has to reset the lookup and the
// arrival state before the object goes away.
class Arrival : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("decisions-arrival");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "arr-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    // Clears what an earlier test in the same process may have cached, before the lookup is
    // pointed at this test's directory.
    lake::ResetMemberCaches();
    lake::ResetStaticForTest();
    ResetArrivalForTest();
    staticembed::testing::WriteModel(dir_ + "/embed/potion-base-32M", staticembed::testing::DefaultVocab(), 8, 5);
    // Names other than these two resolve to nothing, so settings of the machine running the tests
    // do not reach the code under test.
    lake::SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kDuck;
      if (n == "VEXIL_EMBED_DIR") return dir_ + "/embed";
      return std::nullopt;
    });
    Install();
    // Time stands still unless a test adds to clock_, which lets a test cross the warning interval
    // without sleeping.
    SetArrivalClockForTest([this] { return clock_; });
    SetArrivalWarnForTest([this](const std::string& l) { warnings_.push_back(l); });
  }
  void TearDown() override {
    // Has to come first, while the library is still open; Close follows further down.
    Flush();
    lake::ArrivalEmbed.Reset();
    lake::SQLExpand.Reset();
    lake::SetEnvLookup(nullptr);
    lake::ResetStaticForTest();
    if (r_) (void)r_->Close();
    ResetArrivalForTest();
    lake::ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  // An empty coll leaves Source unset, so the decision has only its examples collection. A failed
  // assertion here ends Define, not the test that called it.
  void Define(const std::string& name, const std::string& embedder, const std::string& coll, const std::string& field) {
    Spec s;
    s.ID = name;
    s.Type = "noul";
    s.Embedder = embedder;
    if (!coll.empty()) s.Source = decisions::Source{coll, field};
    auto st = Put(*r_, s);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  Json Doc(const std::string& coll, const std::string& id) {
    auto d = lake::DocGet(*r_, coll, id);
    EXPECT_TRUE(d.ok());
    return d.ok() && !d->empty() ? *base::ParseJson(*d) : Json();
  }
  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
  std::chrono::steady_clock::time_point clock_ = std::chrono::steady_clock::now();
  std::vector<std::string> warnings_;
};

// The odd spacing and 1.50 show which path ran: splicing keeps them byte for byte, while
// re-encoding would normalise them. The new keys go in before the closing brace, and the
// whitespace after it is dropped.
TEST_F(Arrival, WithVectorSplicesOrReencodes) {
  Embedder e = embedderNamed("potion-32m");
  const std::string raw = "{\"_id\":\"a\",\"body\":\"cat\" , \"n\":1.50}\n ";
  auto out = withVector(raw, *base::ParseJson(raw), e, "cat", {0.1, -2});
  EXPECT_EQ(out, "{\"_id\":\"a\",\"body\":\"cat\" , \"n\":1.50,\"_emb_potion_32m\":[0.1,-2],\"_emb_potion_32m_of\":\"" +
                     lake::TextDigest("cat") + "\"}");
  // Both keys already exist, so appending would give duplicates. The parsed result must hold the
  // new values: [0.5] instead of [1], and the digest of "cat" instead of "x".
  const std::string old = R"({"_id":"a","_emb_potion_32m_of":"x","_emb_potion_32m":[1]})";
  auto re = *base::ParseJson(withVector(old, *base::ParseJson(old), e, "cat", {0.5}));
  EXPECT_EQ(re["_emb_potion_32m"], Json::array({0.5}));
  EXPECT_EQ(re["_emb_potion_32m_of"], lake::TextDigest("cat"));
}

TEST_F(Arrival, SourceAndExampleWritesGetVectors) {
  // Written before any decision: nothing; the definition's write is seen by the very next write.
  ASSERT_TRUE(lake::DocPutTS(*r_, "mail", {Json{{"_id", "m0"}, {"body", "cat dog"}}}).ok());
  EXPECT_FALSE(Doc("mail", "m0").contains("_emb_potion_32m"));
  // Both decisions share a collection and an embedder, hence one vector key per row, but they name
  // different fields. Only one field can be served, and body is the one expected.
  Define("alpha", "potion-32m", "mail", "body");
  Define("beta", "potion-32m", "mail", "subject");
  auto listed = List(*r_);
  ASSERT_TRUE(listed.ok()) << listed.status().message();
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(sourceField(*r_, "mail").Text, "body");
  // m1 has both fields, m2 has an empty body and m3 has only beta's field, so just m1 should come
  // back with a vector.
  ASSERT_TRUE(lake::DocPutTS(*r_, "mail", {Json{{"_id", "m1"}, {"body", "spam money"}, {"subject", "hello"}},
                                           Json{{"_id", "m2"}, {"body", ""}},
                                           Json{{"_id", "m3"}, {"subject", "cat"}}})
                  .ok());
  auto m1 = Doc("mail", "m1");
  EXPECT_EQ(m1["_emb_potion_32m_of"], lake::TextDigest("spam money")) << "alpha's field wins";
  auto want = lake::EmbedStatic({"spam money"});
  EXPECT_EQ(m1["_emb_potion_32m"].size(), 8u);
  // storedVector returns a value only if the digest matches the text, so this checks the pair of
  // keys as well as the numbers.
  EXPECT_EQ(storedVector(m1, embedderNamed("potion-32m"), "spam money"), (*want)[0]);
  EXPECT_FALSE(Doc("mail", "m2").contains("_emb_potion_32m"));
  EXPECT_FALSE(Doc("mail", "m3").contains("_emb_potion_32m"));
  // Examples are embedded from their "text" field, although beta's source field is subject.
  ASSERT_TRUE(lake::DocPutTS(*r_, "decisions.beta.examples", {Json{{"_id", "e1"}, {"text", "bank"}, {"label", true}}}).ok());
  EXPECT_EQ(Doc("decisions.beta.examples", "e1")["_emb_potion_32m_of"], lake::TextDigest("bank"));

  // Rows that already carry their vector pass untouched; a changed text gets a new vector.
  lake::DeltaRow same{"m1", 1, false, m1.dump(), "", ""};
  // The digest in m1 still matches its body, so the row must come back with identical bytes.
  auto kept = arrive(*r_, "mail", {same});
  EXPECT_EQ(kept[0].Doc, same.Doc);
  // The edited copy still carries the old vector and digest; the mismatch with the new body is
  // what triggers a fresh embedding.
  Json edited = m1;
  edited["body"] = "bank refund";
  auto re = arrive(*r_, "mail", {lake::DeltaRow{"m1", 2, false, edited.dump(), "", ""}});
  EXPECT_EQ((*base::ParseJson(re[0].Doc))["_emb_potion_32m_of"], lake::TextDigest("bank refund"));
  // Deleted rows, field-merged rows and counter rows are never embedded.
  const std::string plain = R"({"_id":"z","body":"cat"})";
  for (auto row : {lake::DeltaRow{"z", 1, true, plain, "", ""}, lake::DeltaRow{"z", 1, false, plain, "{\"body\":1}", ""},
                   lake::DeltaRow{"z", 1, false, plain, "", "{\"n\":1}"}}) {
    EXPECT_EQ(arrive(*r_, "mail", {row})[0].Doc, plain);
  }
  EXPECT_EQ(arrive(*r_, "_reserved", {lake::DeltaRow{"z", 1, false, plain, "", ""}})[0].Doc, plain);
}

TEST_F(Arrival, NodeEmbedderAndFailuresLeaveRowsAsWritten) {
  Define("via-node", "node", "", "");
  // The node embedder has no vector field of its own, so even its examples collection is not
  // served.
  EXPECT_TRUE(sourceField(*r_, "decisions.via-node.examples").Text.empty());
  Define("gamma", "bge-small", "inbox", "body");
  // The decision embedder is not installed here: rows go without vectors, one warning a minute.
  const std::string plain = R"({"_id":"a","body":"cat"})";
  // Three rows in one call must give a single warning that counts them all.
  std::vector<lake::DeltaRow> three(3, lake::DeltaRow{"a", 1, false, plain, "", ""});
  auto out = arrive(*r_, "inbox", three);
  EXPECT_EQ(out[2].Doc, plain);
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0].rfind("decisions: 3 row(s) of inbox stored without their vector (backfill: POST /api/decide/embed): the decision embedder (bge-small) is not installed", 0), 0u) << warnings_[0];
  // Ten seconds after the first warning is still within the minute; the 51 added below make 61, so
  // the second warning appears there.
  clock_ += std::chrono::seconds(10);
  (void)arrive(*r_, "inbox", three);
  EXPECT_EQ(warnings_.size(), 1u);
  clock_ += std::chrono::seconds(51);
  (void)arrive(*r_, "inbox", three);
  EXPECT_EQ(warnings_.size(), 2u);
  // The write itself goes on.
  ASSERT_TRUE(lake::DocPutTS(*r_, "inbox", {Json::parse(plain)}).ok());
  EXPECT_EQ(Doc("inbox", "a")["body"], "cat");
}

TEST_F(Arrival, BackfillAndWarm) {
  lake::ArrivalEmbed.Reset();  // rows written before the hook existed
  Define("one", "potion-32m", "notes", "text");
  Define("two", "potion-32m", "", "");
  Embedder e = embedderNamed("potion-32m");
  std::vector<Json> notes;
  for (int i = 0; i < 5; ++i) {
    Json d = {{"_id", "n" + std::to_string(i)}, {"text", "cat " + std::to_string(i)}};
    // setVector writes a matching digest, so back-fill counts these five rows as already served,
    // whatever the numbers are.
    setVector(d, e, d["text"].get<std::string>(), {1, 2, 3, 4, 5, 6, 7, 8});
    notes.push_back(d);
  }
  ASSERT_TRUE(lake::DocPutTS(*r_, "notes", notes).ok());
  ASSERT_TRUE(lake::DocPutTS(*r_, "decisions.one.examples",
                             {Json{{"_id", "e1"}, {"text", "dog"}, {"label", true}},
                              Json{{"_id", "e2"}, {"text", "mat"}, {"label", false}}})
                  .ok());
  std::vector<std::string> lines;
  auto got = EmbedSource(*r_, "one", [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Embedded, 2);
  EXPECT_EQ(got->Had, 5);
  // The notes collection had nothing to embed and therefore logs no line.
  EXPECT_EQ(lines, (std::vector<std::string>{"decisions.one.examples: 2 embedded"}));
  EXPECT_EQ(Doc("decisions.one.examples", "e1")["_emb_potion_32m_of"], lake::TextDigest("dog"));
  Define("three", "node", "", "");
  auto refused = EmbedSource(*r_, "three");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "decision \"three\" uses the node embedder, which stores no vectors with rows");

  std::vector<std::string> log;
  Warm(base::Context::Background(), *r_, [&](std::string_view l) { log.emplace_back(l); });
  // Decisions one and two share potion-32m, which is reported once; three uses the node embedder
  // and adds no line.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("decisions: potion-32m ready in ", 0), 0u) << log[0];
  Define("four", "bge-small", "", "");
  log.clear();
  Warm(base::Context::Background(), *r_, [&](std::string_view l) { log.emplace_back(l); });
  // An embedder that is not ready gets a line naming the decision that needs it, and does not stop
  // the warm-up of the other.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].rfind("decisions: bge-small (used by \"four\") is not ready: the decision embedder (bge-small) is not installed", 0), 0u) << log[0];
}

}  // namespace
}  // namespace vexil::decisions
