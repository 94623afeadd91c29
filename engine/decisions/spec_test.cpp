/*
 * Tests the definition record by itself and then as stored in a real library. The first tests need
 * no storage: the validation rules with their exact messages, the answers and defaults a
 * definition implies, and the JSON form in both directions. The SpecStore tests create a library
 * in a temporary directory and check Put, Get and List on it, including documents written past Put
 * and members missing from disk. The DuckDB path, the fetch function and the member caches are
 * shared by the whole process, so the fixture sets them up and puts them back around each test.
 */
#include "decisions/libfixture_test.h"
#include "decisions/spec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "base/files.h"
#include "lake/docs/docops.h"
#include "lake/duck.h"
#include "lake/docs/hot.h"
#include "lake/docs/members.h"
#include "lake/docs/put.h"
#include "lake/tables/replicate.h"

namespace vexil::decisions {
namespace {

using base::Json;
using testing::kDuck;

// The smallest definition that validates. Tests change one thing in it, so a failure can be traced
// to that change.
Spec noul(std::string id = "spam") {
  Spec s;
  s.ID = std::move(id);
  s.Type = "noul";
  return s;
}

// Yields "a0", "a1" and so on, all different and none empty, so that only the number of answers
// can break a rule.
std::vector<std::string> answers(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) v.push_back("a" + std::to_string(i));
  return v;
}

TEST(SpecValidate, Rules) {
  // NaN compares false with everything, which is why a range check written as "below 0 or at least
  // 1" would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One row of the table: a label for failure output, the edit made to a valid definition, and the
  // whole message expected.
  struct Case {
    std::string what;
    std::function<void(Spec&)> change;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"plain noul", [](Spec&) {}, ""},
      {"64 characters", [](Spec& s) { s.ID = std::string(64, 'a'); }, ""},
      {"65 characters", [](Spec& s) { s.ID = std::string(65, 'a'); },
       "decision name \"" + std::string(65, 'a') + "\": lower-case letters, digits, - and _, up to 64"},
      {"upper case", [](Spec& s) { s.ID = "Spam"; }, "decision name \"Spam\": lower-case letters, digits, - and _, up to 64"},
      {"leading dash", [](Spec& s) { s.ID = "-x"; }, "decision name \"-x\": lower-case letters, digits, - and _, up to 64"},
      {"leading underscore", [](Spec& s) { s.ID = "_x"; }, "decision name \"_x\": lower-case letters, digits, - and _, up to 64"},
      {"trailing newline", [](Spec& s) { s.ID = "x\n"; }, "decision name \"x\\n\": lower-case letters, digits, - and _, up to 64"},
      {"path", [](Spec& s) { s.ID = "a/../b"; }, "decision name \"a/../b\": lower-case letters, digits, - and _, up to 64"},
      {"digits, dash, underscore", [](Spec& s) { s.ID = "0a-b_c"; }, ""},
      {"score 1 level", [](Spec& s) { s.Type = "score"; s.Levels = answers(1); }, "a score needs 2\u201310 levels, got 1"},
      {"score 2 levels", [](Spec& s) { s.Type = "score"; s.Levels = answers(2); }, ""},
      {"score 10 levels", [](Spec& s) { s.Type = "score"; s.Levels = answers(10); }, ""},
      {"score 11 levels", [](Spec& s) { s.Type = "score"; s.Levels = answers(11); }, "a score needs 2\u201310 levels, got 11"},
      {"choice 255", [](Spec& s) { s.Type = "choice"; s.Options = answers(255); }, ""},
      {"choice 256", [](Spec& s) { s.Type = "choice"; s.Options = answers(256); }, "a choice needs 2\u2013255 options, got 256"},
      {"noul with option", [](Spec& s) { s.Options = {"x"}; },
       "a noul decision answers true or false; it takes no options or levels"},
      {"unknown type", [](Spec& s) { s.Type = "multi"; }, "decision type \"multi\": noul, choice or score"},
      {"twice", [](Spec& s) { s.Type = "choice"; s.Options = {"a", "b", "a"}; }, "answer \"a\" is empty or listed twice"},
      {"empty answer", [](Spec& s) { s.Type = "choice"; s.Options = {"a", ""}; }, "answer \"\" is empty or listed twice"},
      {"head", [](Spec& s) { s.Head = "svm"; }, "head \"svm\": logistic or prototype"},
      {"head prototype", [](Spec& s) { s.Head = "prototype"; }, ""},
      {"embedder case", [](Spec& s) { s.Embedder = "BGE-small"; },
       "embedder \"BGE-small\": bge-small (the default), potion-32m or node"},
      {"source incomplete", [](Spec& s) { s.Source = Source{"mail", ""}; }, "a source needs a collection and a text field"},
      {"source own", [](Spec& s) { s.Source = Source{"decisions.spam.log", "text"}; },
       "source \"decisions.spam.log\": a decision reads data, not its own collections"},
      {"source specs", [](Spec& s) { s.Source = Source{"_vexil_decisions", "text"}; },
       "source \"_vexil_decisions\": a decision reads data, not its own collections"},
      {"source node", [](Spec& s) { s.Source = Source{"mail", "text"}; s.Embedder = "node"; },
       "a source is embedded on arrival, which the node embedder does not do (use bge-small or potion-32m)"},
      {"source ok", [](Spec& s) { s.Source = Source{"mail", "text"}; s.Embedder = "potion-32m"; }, ""},
      {"log bad", [](Spec& s) { s.Log = "some"; }, "log \"some\": all, abstained, or none"},
      {"log none", [](Spec& s) { s.Log = "none"; }, ""},
      {"log abstained", [](Spec& s) { s.Log = "abstained"; }, ""},
      {"escalate negative wait", [](Spec& s) { s.Escalate = Escalate{"mail", "n1", "", -1}; },
       "escalate needs a channel and the node to send to"},
      {"escalate no node", [](Spec& s) { s.Escalate = Escalate{"mail", "", "", 0}; },
       "escalate needs a channel and the node to send to"},
      {"target 1", [](Spec& s) { s.TargetPrecision = 1; }, "target_precision 1: between 0 and 1"},
      {"target NaN", [nan](Spec& s) { s.TargetPrecision = nan; }, "target_precision NaN: between 0 and 1"},
      {"target negative", [](Spec& s) { s.TargetPrecision = -0.5; }, "target_precision -0.5: between 0 and 1"},
      {"abstain 0.999", [](Spec& s) { s.AbstainBelow = 0.999; }, ""},
      {"abstain 1", [](Spec& s) { s.AbstainBelow = 1; }, "abstain_below 1: between 0 and 1"},
      {"abstain NaN", [nan](Spec& s) { s.AbstainBelow = nan; }, "abstain_below NaN: between 0 and 1"},
      // The first broken rule wins.
      {"order", [](Spec& s) { s.ID = "X"; s.Type = "bad"; }, "decision name \"X\": lower-case letters, digits, - and _, up to 64"},
  };
  // Every row starts from a fresh definition, so no edit carries over into the next.
  for (const auto& c : cases) {
    Spec s = noul();
    c.change(s);
    auto st = s.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.message();
    } else {
      // Compares the complete text, so rewording a message in Validate means changing the table
      // too.
      EXPECT_EQ(st.message(), c.want) << c.what;
    }
  }
}

TEST(SpecValidate, LabelsAndDefaults) {
  Spec n = noul();
  n.Options = {};
  EXPECT_EQ(n.Labels(), (std::vector<std::string>{"false", "true"}));
  Spec sc = noul();
  sc.Type = "score";
  sc.Levels = {"low", "mid", "high"};
  EXPECT_EQ(sc.Labels(), sc.Levels);
  Spec ch = noul();
  ch.Type = "choice";
  // Deliberately not in alphabetical order: a Labels() that sorted would swap the class indexes
  // and fail here.
  ch.Options = {"b", "a"};
  EXPECT_EQ(ch.Labels(), ch.Options);
  EXPECT_EQ(n.Abstain(), 0.7);
  // Any value above 0 is used as it stands, also one below the default.
  n.AbstainBelow = 0.25;
  EXPECT_EQ(n.Abstain(), 0.25);
  EXPECT_EQ(n.embedderName(), "bge-small");
  n.Embedder = "potion-32m";
  EXPECT_EQ(n.embedderName(), "potion-32m");
  EXPECT_EQ(HeadFile("spam"), "spam.decision-head");
}

TEST(SpecJSON, OmittedKeysAndDecoding) {
  Spec s = noul();
  // With everything else at its default, only the two unconditional keys remain.
  EXPECT_EQ(base::CanonicalJson(SpecJSON(s)), R"({"_id":"spam","type":"noul"})");
  Spec full = noul("tone");
  full.Type = "score";
  full.Instructions = "how angry";
  full.Levels = {"calm", "cross", "furious"};
  full.Head = "prototype";
  full.AbstainBelow = 0.6;
  full.Champion = std::string(64, 'c');
  full.Embedder = "potion-32m";
  full.Source = Source{"mail", "body"};
  // The empty model must not show up in the JSON, while the non-zero wait must.
  full.Escalate = Escalate{"ops", "n2", "", 2500};
  full.Log = "all";
  full.TargetPrecision = 0.9;
  Json j = SpecJSON(full);
  // Iterating shows the order in which the keys were added. Options was left empty above, so
  // "options" is missing from the list and 12 keys remain.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "type", "instructions", "levels", "head", "abstain_below", "champion",
                                            "embedder", "source", "escalate", "log", "target_precision"}));
  EXPECT_EQ(j["escalate"].dump(), R"({"channel":"ops","to":"n2","wait_ms":2500})");
  // Comparing the JSON of the decoded definition with the original covers every field that was
  // set, without needing an equality operator on Spec.
  auto back = SpecFromJSON(j);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(base::CanonicalJson(SpecJSON(*back)), base::CanonicalJson(j));

  // Unknown keys are ignored; values of the wrong type are not.
  EXPECT_TRUE(SpecFromJSON(Json{{"_id", "a"}, {"type", "noul"}, {"_ts", 5}, {"extra", Json::array()}}).ok());
  // Each entry fails at a different check: text, list, list element, number, integer, nested
  // object, and last the document itself not being an object.
  for (const Json& bad : {Json{{"_id", 5}}, Json{{"options", "a"}}, Json{{"options", {1, 2}}},
                          Json{{"abstain_below", "0.5"}}, Json{{"escalate", {{"wait_ms", 1.5}}}},
                          Json{{"source", "mail"}}, Json::array()}) {
    EXPECT_FALSE(SpecFromJSON(bad).ok()) << bad.dump();
  }
}

// Gives each test an empty library of its own, with DuckDB reached through a replaceable
// environment lookup.
class SpecStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("decisions-spec");
    repo::Options o;
    o.commit_sync = "off";
    auto r = repo::Repo::Init(dir_ + "/lib", "spec-lib", "here", o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    r_ = std::move(r).value();
    // The caches outlive a single library, so entries left by an earlier test must go before the
    // first read.
    lake::ResetMemberCaches();
    useDuck(kDuck);
  }
  // The fetch function set by a test captures that test's local variables by reference, and those
  // are gone by now, so it is reset before anything else could call it. The library is closed
  // before its directory is removed.
  void TearDown() override {
    lake::SetEnvLookup(nullptr);
    lake::replicateFetchFn.Reset();
    // r_ is null when Init failed in SetUp, since TearDown runs even then.
    if (r_) (void)r_->Close();
    lake::ResetMemberCaches();
    (void)base::RemoveAll(dir_);
  }
  // Answers for VEXIL_DUCKDB alone and reports every other variable as unset. The path is captured
  // by value because the lookup outlives this call.
  void useDuck(const std::string& bin) {
    lake::SetEnvLookup([bin](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return bin;
      return std::nullopt;
    });
  }
  // Clears the caches first, so that List reads what the collection holds now. On failure it
  // records the error and returns an empty list, letting the caller's comparison fail as well.
  std::vector<std::string> listed() {
    lake::ResetMemberCaches();
    auto l = List(*r_);
    EXPECT_TRUE(l.ok()) << l.status().message();
    std::vector<std::string> ids;
    if (l.ok())
      for (const auto& s : *l) ids.push_back(s.ID);
    return ids;
  }
  std::string dir_;
  std::unique_ptr<repo::Repo> r_;
};

TEST_F(SpecStore, NoCollectionListsNothingWithoutDuckDB) {
  // A program that only records being started.
  const std::string mark = dir_ + "/started";
  const std::string prog = dir_ + "/fake-duckdb";
  ASSERT_TRUE(base::WriteFile(prog, "#!/bin/sh\ntouch '" + mark + "'\nexit 1\n").ok());
  // Without the execute permission the script could not start, and the missing mark file would
  // prove nothing.
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  useDuck(prog);
  auto l = List(*r_);
  ASSERT_TRUE(l.ok()) << l.status().message();
  EXPECT_TRUE(l->empty());
  auto g = Get(*r_, "spam");
  EXPECT_EQ(g.status().message(), "no decision named \"spam\" in this library (make one by putting its definition into the "
            "collection \"_vexil_decisions\" under that name)");
  // Checked after both calls, so it covers List and Get together.
  EXPECT_FALSE(std::filesystem::exists(mark));
}

TEST_F(SpecStore, PutGetListRoundTrip) {
  Spec bad = noul("Bad");
  // Put returns the error of Validate word for word.
  EXPECT_EQ(Put(*r_, bad).message(), "decision name \"Bad\": lower-case letters, digits, - and _, up to 64");
  // Nothing was written: the collection does not exist.
  EXPECT_TRUE(lake::MembersOf(*r_, lake::CollectionName(kSpecCollection)).empty());

  Spec b = noul("b");
  b.Log = "abstained";
  b.AbstainBelow = 0.8;
  Spec a = noul("a");
  a.Type = "choice";
  // The accented answer checks that text outside ASCII survives storage and reading.
  a.Options = {"x", "y", "\u00e9t\u00e9"};
  a.Source = Source{"mail", "body"};
  // b is written before a, so the sorted listing further down cannot come from the order of
  // writing.
  ASSERT_TRUE(Put(*r_, b).ok());
  ASSERT_TRUE(Put(*r_, a).ok());
  lake::ResetMemberCaches();
  auto raw = lake::DocGet(*r_, kSpecCollection, "b");
  ASSERT_TRUE(raw.ok());
  auto doc = base::ParseJson(*raw);
  ASSERT_TRUE(doc.ok());
  // Reads the stored text itself, because a decoded Spec would look the same whether a default was
  // left out or written.
  for (const char* k : {"options", "levels", "head", "embedder", "source", "escalate", "target_precision"})
    EXPECT_FALSE(doc->contains(k)) << k << " in " << *raw;

  auto got = Get(*r_, "a");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(base::CanonicalJson(SpecJSON(*got)), base::CanonicalJson(SpecJSON(a)));

  // Documents written past Put: invalid ones are skipped by List and reported by Get.
  ASSERT_TRUE(lake::DocPut(*r_, kSpecCollection,
                           {Json{{"_id", "c"}, {"type", "score"}, {"levels", {"one"}}},
                            Json{{"_id", "d"}, {"type", "noul"}, {"options", 7}},
                            Json{{"_id", "aa"}, {"type", "noul"}}})
                  .ok());
  // c has too few levels and d has a number for its options; both are left out without failing the
  // call, and "aa" sorts between "a" and "b".
  EXPECT_EQ(listed(), (std::vector<std::string>{"a", "aa", "b"}));
  // c decodes but breaks a rule, so the message comes without the decision's name. d, next, fails
  // while decoding and does get the prefix.
  EXPECT_EQ(Get(*r_, "c").status().message(), "a score needs 2\u201310 levels, got 1");
  auto d = Get(*r_, "d");
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.status().message().starts_with("decision \"d\": ")) << d.status().message();
  EXPECT_EQ(Get(*r_, "zz").status().message(),
            "no decision named \"zz\" in this library (make one by putting its definition into the "
            "collection \"_vexil_decisions\" under that name)");

  // Replacing a definition is another write under the same name.
  b.Log = "all";
  // If the second write had added a document beside the first, or lost to it, the Log read back
  // would not be "all".
  ASSERT_TRUE(Put(*r_, b).ok());
  auto b2 = Get(*r_, "b");
  ASSERT_TRUE(b2.ok());
  EXPECT_EQ(b2->Log, "all");
}

TEST_F(SpecStore, MissingMemberIsFetchedOnce) {
  // Without the hot cache, so that every read goes to the member.
  lake::SetHotBudgetForTest(0);
  // A failed ASSERT returns from the test early; the destructor restores the budget on that path
  // too.
  struct Restore {
    ~Restore() { lake::SetHotBudgetForTest(std::nullopt); }
  } restore;
  ASSERT_TRUE(Put(*r_, noul("held")).ok());
  lake::ResetMemberCaches();
  auto members = lake::MembersOf(*r_, lake::CollectionName(kSpecCollection));
  // One Put makes one member, and the rest of the test relies on members[0] being the only one.
  ASSERT_EQ(members.size(), 1u);
  const std::string path = r_->BlobPath(members[0]);
  const std::string away = dir_ + "/away";
  // Moving the file away leaves the library still listing a member it no longer holds, which is
  // the state of a node that has not copied it yet.
  std::filesystem::rename(path, away);
  int calls = 0;
  // Stands in for a peer: it brings the file back and counts how often it is asked. It holds
  // references to locals of this test.
  lake::replicateFetchFn.Set([&](repo::Repo&, const std::string& hash, const base::Context&) -> base::Status {
    calls++;
    if (hash != members[0]) return base::Error("unknown");
    std::filesystem::rename(away, path);
    return {};
  });
  auto got = Get(*r_, "held");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(calls, 1);

  // Listed alike; a member no peer has leaves the list failing with the read's error.
  std::filesystem::rename(path, away);
  // Makes List look at the disk again; what Get read could otherwise be answered from memory.
  lake::ResetMemberCaches();
  auto l = List(*r_);
  ASSERT_TRUE(l.ok()) << l.status().message();
  EXPECT_EQ(l->size(), 1u);
  // The count runs on through the test: one fetch for Get, one for List.
  EXPECT_EQ(calls, 2);
  std::filesystem::rename(path, away);
  // From here on no peer has the member, so the file stays away and the second read fails like the
  // first.
  lake::replicateFetchFn.Set([&](repo::Repo&, const std::string&, const base::Context&) -> base::Status {
    calls++;
    return base::Error("no holder");
  });
  lake::ResetMemberCaches();
  auto l2 = List(*r_);
  ASSERT_FALSE(l2.ok());
  EXPECT_NE(l2.status().message().find("needs every member local"), std::string::npos);
  // Get turns the same failure into its "no decision named" message, whereas List passes the
  // read's error on.
  EXPECT_EQ(Get(*r_, "held").status().message(),
            "no decision named \"held\" in this library (make one by putting its definition into the "
            "collection \"_vexil_decisions\" under that name)");
  // Two calls from before plus one each for the failing List and Get: a failed fetch is not tried
  // again within a read.
  EXPECT_EQ(calls, 4);
}

}  // namespace
}  // namespace vexil::decisions
