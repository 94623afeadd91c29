/*
 * Tests decide() expansion first as plain text scanning, then with real heads in a temporary
 * library, and last with arguments and labels that try to break out of the expression. The fixture
 * writes a small static embedding model, installs ExpandSQL as the lake's hook, and trains
 * decisions on generated word mixes. Query results are compared with decideVector on the same
 * stored vectors, so the SQL and the C++ arithmetic must agree. The caches, the environment lookup
 * and the hook outlive a single test, so they are reset around each one.
 */
#include "decisions/libfixture_test.h"
#include "decisions/sql.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/files.h"
#include "decisions/log.h"
#include "lake/docs/docops.h"
#include "lake/duck.h"
#include "lake/hooks.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/tables/views.h"
#include "staticembed/testmodel_test.h"

namespace vexil::decisions {
namespace {

using base::Json;
using testing::kDuck;

TEST(SqlCalls, FindingCallsAndArguments) {
  struct Case {
    std::string q;
    // Where the word begins, or empty when the text holds no call.
    std::optional<size_t> start;
  };
  // Real calls stand next to lookalikes: longer names, qualified names, quoted text and comments.
  // The case with start 16 shows that the scan picks up again after a line comment ends.
  for (const auto& c : std::vector<Case>{
           {"SELECT decide('a')", 7},
           {"SELECT DECIDE ('a')", 7},
           {"decide('a')", 0},
           {"SELECT my_decide('a')", std::nullopt},
           {"SELECT t.decide('a')", std::nullopt},
           {"SELECT 'decide(''x'')'", std::nullopt},
           {"SELECT \"decide(\"", std::nullopt},
           {"SELECT 1 -- decide('a')\n", std::nullopt},
           {"SELECT 1 /* decide('a') */", std::nullopt},
           {"SELECT 1 -- x\n, decide('a')", 16},
           {"SELECT decided", std::nullopt},
       }) {
    auto got = nextCall(c.q, 0);
    EXPECT_EQ(got ? std::optional<size_t>(got->first) : std::nullopt, c.start) << c.q;
  }
  // The text starts after the opening parenthesis. The first closing one at depth zero is at 26,
  // hence the end of 27; the second belongs to whatever surrounds the call.
  auto a = callArgs("'spam', [1, (2), 3], 'x,y')) AS z", 0);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->args, (std::vector<std::string>{"'spam'", "[1, (2), 3]", "'x,y'"}));
  EXPECT_EQ(a->end, 27u);
  auto empty = callArgs(")", 0);
  ASSERT_TRUE(empty.ok());
  // No arguments is one empty string, not an empty list, and decideExpr then refuses it as not
  // being a literal.
  EXPECT_EQ(empty->args, (std::vector<std::string>{""}));
  // A comment inside the arguments never ends the call, and is not carried into the expansion.
  for (std::string q : {"'d', a -- )\n", "'d', a /* ) */", "'d"}) {
    auto bad = callArgs(q, 0);
    ASSERT_FALSE(bad.ok()) << q;
    EXPECT_EQ(bad.status().message(), "decide(: no closing parenthesis");
  }
  auto commented = callArgs("'d', [1,2] -- note\n)", 0);
  ASSERT_TRUE(commented.ok());
  // The blank left in place of the comment is trimmed off with the newline.
  EXPECT_EQ(commented->args[1], "[1,2]");

  // The exponent is written even when it is zero, and 17 significant digits appear only where the
  // value needs them.
  EXPECT_EQ(sqlNumber(-1.5077998921298508), "-1.5077998921298508e+00");
  EXPECT_EQ(sqlNumber(0.7), "7e-01");
  EXPECT_EQ(sqlNumber(0), "0e+00");
}

class SqlDecide : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("decisions-sql");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "sql-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    // These caches are shared by the whole process and could still hold entries from a test whose
    // directory is gone.
    lake::ResetMemberCaches();
    lake::ResetStaticForTest();
    ResetHeadCacheForTest();
    ResetExprCacheForTest();
    staticembed::testing::WriteModel(dir_ + "/embed/potion-base-32M", staticembed::testing::DefaultVocab(), 24, 5);
    // The lambda holds this, so TearDown must remove it before the fixture is destroyed. Other
    // variables read as unset, whatever the machine has.
    lake::SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return kDuck;
      if (n == "VEXIL_EMBED_DIR") return dir_ + "/embed";
      return std::nullopt;
    });
    // Without the hook SqlRun would hand decide( to DuckDB unexpanded.
    lake::SQLExpand.Set(ExpandSQL);
  }
  void TearDown() override {
    // Comes first, while the library is still open.
    Flush();
    lake::SQLExpand.Reset();
    lake::SetEnvLookup(nullptr);
    lake::ResetStaticForTest();
    ResetHeadCacheForTest();
    ResetExprCacheForTest();
    // TearDown also runs when Init failed in SetUp, and r_ is null then.
    if (r_) (void)r_->Close();
    lake::ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  // A decision over the examples' words, trained on the static model.
  void Define(const std::string& name, const std::string& type, const std::vector<std::string>& options,
              const std::vector<std::vector<std::string>>& words) {
    Spec s;
    s.ID = name;
    s.Type = type;
    s.Options = options;
    s.Embedder = "potion-32m";
    s.Source = decisions::Source{"rows", "body"};
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(Put(*r_, s).ok());
    std::vector<Json> ex;
    // A fixed seed gives the same examples, and so the same training data, on every run.
    uint64_t seed = 11;
    for (int i = 0; i < 150; ++i) {
      // Cycling through the word groups balances the labels: two groups get 75 examples each,
      // three get 50.
      const size_t k = static_cast<size_t>(i) % words.size();
      std::string text;
      for (int w = 0; w < 4; ++w) {
        // A linear congruential step; unsigned wraparound is part of it. The index comes from the
        // high bits because the low ones repeat after short periods.
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        text += (w ? " " : "") + words[k][(seed >> 33) % words[k].size()];
      }
      // For a noul decision the second word group is the true one and options may be empty.
      // Otherwise words needs one group per option, in the same order.
      Json label = type == "noul" ? Json(k == 1) : Json(options[k]);
      ex.push_back(Json{{"_id", name + std::to_string(i)}, {"text", text}, {"label", label}});
    }
    // Train gets no examples directly, so they must be stored under the decision's name before it
    // is called.
    ASSERT_TRUE(lake::DocPutTS(*r_, "decisions." + name + ".examples", ex).ok());
    decide::Options o;
    o.Steps = 80;
    auto t = Train(*r_, name, nullptr, o);
    ASSERT_TRUE(t.ok()) << t.status().message();
  }
  std::string dir_;
  // Null until Init has succeeded.
  std::unique_ptr<repo::Repo> r_;
};

TEST_F(SqlDecide, EveryRowGetsWhatDecidingTheRowGives) {
  // Rows mix the words of both decisions, so each head also meets words absent from its own
  // examples, such as bank for color.
  const std::vector<std::string> all = {"cat", "dog", "mat", "sat", "spam", "money", "bank", "red", "blue", "green"};
  Define("spam", "noul", {}, {{"cat", "dog", "mat", "sat", "hello"}, {"spam", "money", "bank", "refund"}});
  Define("color", "choice", {"red", "blue", "green"}, {{"red", "happy"}, {"blue", "sad"}, {"green", "good"}});

  // Rows with vectors stored the way arrival stores them, plus missing, short and null-holding ones.
  Embedder pe = embedderNamed("potion-32m");
  std::vector<Json> rows;
  uint64_t seed = 3;
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (int w = 0; w < 3; ++w) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      text += (w ? " " : "") + all[(seed >> 33) % all.size()];
    }
    texts.push_back(text);
  }
  // One batch in the order of texts, so vector i belongs to row i.
  auto vecs = lake::EmbedStatic(texts);
  ASSERT_TRUE(vecs.ok());
  for (int i = 0; i < 300; ++i) {
    // Ids run from r1000 to r1299, and the number in them leads back to the row when the results
    // are checked.
    Json row = {{"_id", "r" + std::to_string(1000 + i)}, {"body", texts[i]}};
    setVector(row, pe, texts[i], (*vecs)[i]);
    rows.push_back(row);
  }
  // Each of the four extra rows fails the guard in its own way: no field, two elements, a null
  // that list_count does not count, and a text element that cannot be cast to a number.
  rows.push_back(Json{{"_id", "x-missing"}, {"body", "cat"}});
  rows.push_back(Json{{"_id", "x-short"}, {"body", "cat"}, {"_emb_potion_32m", {0.5, 0.25}}});
  Json nulls = (*vecs)[0];
  nulls[3] = nullptr;
  rows.push_back(Json{{"_id", "x-null"}, {"body", "cat"}, {"_emb_potion_32m", nulls}});
  Json texty = (*vecs)[0];
  texty[5] = "abc";
  rows.push_back(Json{{"_id", "x-text"}, {"body", "cat"}, {"_emb_potion_32m", texty}});
  ASSERT_TRUE(lake::DocPutTS(*r_, "rows", rows).ok());

  auto out = lake::SqlRun(*r_, "SELECT _id, decide('spam') AS s, decide('color') AS c FROM rows ORDER BY _id", true);
  ASSERT_TRUE(out.ok()) << out.status().message();
  auto got = base::ParseJson(*out);
  ASSERT_TRUE(got.ok()) << *out;
  // The 300 good rows plus the four broken ones: a bad vector neither drops its row nor fails the
  // query.
  ASSERT_EQ(got->size(), 304u);
  Spec spam = *Get(*r_, "spam"), color = *Get(*r_, "color");
  auto hs = LoadHead(*r_, spam), hc = LoadHead(*r_, color);
  ASSERT_TRUE(hs.ok() && hc.ok());
  int checked = 0;
  for (const auto& row : *got) {
    const std::string id = row["_id"];
    if (id.rfind("x-", 0) == 0) {
      EXPECT_TRUE(row["s"].is_null()) << id;
      EXPECT_TRUE(row["c"].is_null()) << id;
      continue;
    }
    const int i = std::stoi(id.substr(1)) - 1000;
    auto doc = rows[static_cast<size_t>(i)];
    // Both sides start from the stored form, not from the embedding as it was computed.
    auto v = storedVector(doc, pe, texts[static_cast<size_t>(i)]);
    ASSERT_TRUE(v);
    for (auto [spec, head, col] : {std::tuple{&spam, hs->head, "s"}, std::tuple{&color, hc->head, "c"}}) {
      auto want = decideVector(*spec, *head, "", *v, std::chrono::steady_clock::now());
      ASSERT_TRUE(want.ok());
      const Json& cell = row[col];
      ASSERT_TRUE(cell.is_object()) << id << " " << cell.dump();
      EXPECT_EQ(cell["value"], want->Value) << id;
      const double p = cell["p"].get<double>();
      // The bound is relative and only a few units in the last place, which allows for sums taken
      // in another order but not for elements read at another precision.
      EXPECT_LE(std::fabs(p - want->P), 1e-15 * want->P) << id;
      // This close to the threshold a difference in the last digit could flip the flag, so it is
      // not compared.
      if (std::fabs(want->P - spec->Abstain()) > 1e-12) {
        EXPECT_EQ(cell["abstained"], want->Abstained) << id;
      }
    }
    ++checked;
  }
  // Keeps the loop from passing because too few rows reached the comparison.
  EXPECT_EQ(checked, 300);
  // Deciding a row through the document road agrees.
  auto one = DecideRow(*r_, "color", "r1007");
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->Stored);

  // The vector argument: the wrong length gives NULL, the right one the struct.
  const std::string vec = base::CanonicalJson((*vecs)[7]);
  auto arg = lake::SqlRun(*r_, "SELECT decide('color', [0.5, 0.25]) AS a, decide('color', " + vec + ") AS b", true);
  ASSERT_TRUE(arg.ok()) << arg.status().message();
  auto argRows = *base::ParseJson(*arg);
  EXPECT_TRUE(argRows[0]["a"].is_null());
  EXPECT_TRUE(argRows[0]["b"].is_object());
}

TEST_F(SqlDecide, RefusalsAndHostileArguments) {
  Define("spam", "noul", {}, {{"cat", "dog"}, {"spam", "money"}});
  struct Case {
    std::string q;
    std::string want;
  };
  // Each want is the start of the message, since some messages continue with the offending text.
  // Double quotes make an identifier in SQL, so "spam" is refused as a name.
  for (const auto& c : std::vector<Case>{
           {"SELECT decide()", "decide(): the decision's name is a string literal, got "},
           {"SELECT decide(\"spam\")", "decide(): the decision's name is a string literal, got \"spam\""},
           {"SELECT decide('spam', v, 3)", "decide() takes a decision name and, optionally, a vector"},
           {"SELECT decide('spam'", "decide(: no closing parenthesis"},
           {"SELECT decide('it''s')", "no decision named \"it's\""},
           {"SELECT decide('spam', [1] -- )\n", "decide(: no closing parenthesis"},
       }) {
    auto r = ExpandSQL(*r_, c.q);
    ASSERT_FALSE(r.ok()) << c.q;
    EXPECT_EQ(r.status().message().rfind(c.want, 0), 0u) << r.status().message();
  }
  // The quick pattern matches here but nextCall finds nothing, so the text must come back byte for
  // byte.
  EXPECT_EQ(*ExpandSQL(*r_, "SELECT 'decide(' -- decide(\n"), "SELECT 'decide(' -- decide(\n");
  auto two = ExpandSQL(*r_, "SELECT decide('spam') AS a, DECIDE ( 'spam' ) AS b");
  ASSERT_TRUE(two.ok());
  const size_t half = two->find(" AS a, ");
  // Cuts out both expressions: 7 skips "SELECT " and then " AS a, ", and 5 drops " AS b". Letter
  // case and blanks in the call must not change the result.
  EXPECT_EQ(two->substr(7, half - 7), two->substr(half + 7, two->size() - half - 7 - 5));

  // Hostile vector arguments stay inside the expression or are refused; nothing else runs.
  const std::string canary = dir_ + "/canary";
  // In order: closing the call early to start a second statement, hiding the closing parenthesis
  // in a line comment, the same in a block comment, and a string literal with escaped quotes that
  // stays one argument.
  for (std::string hostile : {"[1]); COPY (SELECT 1) TO '" + canary + "'; --",
                              "[1] -- ); COPY (SELECT 1) TO '" + canary + "'\n",
                              "[1] /* ); COPY (SELECT 1) TO '" + canary + "' */",
                              "'x''); COPY (SELECT 1) TO ''" + canary + "''; --'"}) {
    auto run = lake::SqlRun(*r_, "SELECT decide('spam', " + hostile + ") AS d", true);
    // Commented text is dropped from the argument (the call is then decided on [1]); the others are
    // refused as more than one statement or as not a vector.
    EXPECT_EQ(run.ok(), hostile.find("--") == 4 || hostile.find("/*") == 4) << hostile;
    EXPECT_FALSE(base::FileExists(canary)) << hostile;
  }

  // A decision whose embedder keeps no vectors, and one whose head reads another embedder's.
  Spec node = *Get(*r_, "spam");
  node.Embedder = "node";
  node.Source.reset();
  auto put = Put(*r_, node);
  ASSERT_TRUE(put.ok()) << put.message();
  auto n = ExpandSQL(*r_, "SELECT decide('spam')");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().message(), "decide('spam'): its embedder stores no vectors with rows; pass the vector: decide('spam', <vector>)");
  node.Embedder = "bge-small";
  ASSERT_TRUE(Put(*r_, node).ok());
  auto b = ExpandSQL(*r_, "SELECT decide('spam')");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().message(), "decide('spam'): the head reads potion-base-32M @1e5a03f8 vectors, the definition names bge-small-en-v1.5 Q8_0 @ec38e8da — retrain it");
  // With a vector passed, the embedder is not consulted at all, so the mismatch no longer matters.
  EXPECT_TRUE(ExpandSQL(*r_, "SELECT decide('spam', [1])").ok());
}

TEST_F(SqlDecide, HostileLabelsAreQuoted) {
  // The labels carry a quote, an attempt to end the literal and start a statement, and a newline
  // with a comment opener. Examples of the second one use only the word blue.
  Define("color", "choice", {"it's", "a'); COPY (SELECT 1) TO 'canary'; --", "line\nbreak /* x"},
         {{"red"}, {"blue"}, {"green"}});
  // The one-element vector is enough here, as only the text of the expansion is checked and
  // nothing runs.
  auto e = ExpandSQL(*r_, "SELECT decide('color', [0]) AS d");
  ASSERT_TRUE(e.ok());
  // Each inner quote is doubled and the newline stays as it is, so all three remain literals in
  // option order.
  EXPECT_NE(e->find("'it''s','a''); COPY (SELECT 1) TO ''canary''; --','line\nbreak /* x'"), std::string::npos);
  Embedder pe = embedderNamed("potion-32m");
  auto v = lake::EmbedStatic({"blue blue"});
  const std::string vec = base::CanonicalJson((*v)[0]);
  auto run = lake::SqlRun(*r_, "SELECT decide('color', " + vec + ") AS d", true);
  ASSERT_TRUE(run.ok()) << run.status().message();
  // DuckDB undoes the doubling, so the label comes back exactly as it was defined.
  EXPECT_EQ((*base::ParseJson(*run))[0]["d"]["value"], "a'); COPY (SELECT 1) TO 'canary'; --");
}

}  // namespace
}  // namespace vexil::decisions
