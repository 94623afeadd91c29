#include "lake/embed/memory.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/crypto.h"
#include "lake/docs/docops.h"
#include "lake/fakeembed_test.h"
#include "lake/docs/find.h"
#include "lake/libfixture_test.h"

namespace vexil::lake {
namespace {

// Gives a test its own library and embedding server. The server starts after the base set-up and
// stops before the base tear-down.
class Memory : public testing::LakeLib {
 protected:
  void SetUp() override {
    LakeLib::SetUp();
    server_ = std::make_unique<testing::FakeEmbedServer>(base::Json{{"ollama_dims", 6}});
    // The lookup copies the URL, so it stays valid after server_ is reset. Names other than these
    // two read as unset, whatever the real environment holds.
    SetEnvLookup([url = server_->URL()](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_DUCKDB") return testing::kDuck;
      if (n == "VEXIL_EMBEDDER") return url;
      return std::nullopt;
    });
  }
  void TearDown() override {
    server_.reset();
    LakeLib::TearDown();
  }
  // A failed read is recorded as a test failure and gives an empty Json, so the calling test goes
  // on instead of crashing.
  base::Json Get(const std::string& id) {
    auto d = DocGet(*r_, "mem", id);
    EXPECT_TRUE(d.ok()) << d.status().message();
    return d.ok() ? *base::ParseJson(*d) : base::Json();
  }
  std::unique_ptr<testing::FakeEmbedServer> server_;
};

TEST_F(Memory, RememberWritesTextVectorAndMetadata) {
  auto none = Remember(*r_, "mem", "", "", {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "nothing to remember");

  // The metadata may set the timestamp, but its "text" must lose to the text being remembered.
  auto id = Remember(*r_, "mem", "", "the cat sat", {{"ts", "2020-01-01T00:00:00Z"}, {"text", "other"}, {"source", "notes"}});
  ASSERT_TRUE(id.ok()) << id.status().message();
  // With no id given, the id comes from the text: "m" and the first 16 hex digits of its SHA-256.
  // That is why the same text below lands on the same document.
  EXPECT_EQ(*id, "m" + base::Sha256Hex("the cat sat").substr(0, 16));
  auto doc = Get(*id);
  EXPECT_EQ(doc["text"], "the cat sat");
  EXPECT_EQ(doc["ts"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(doc["source"], "notes");
  ASSERT_EQ(doc["emb"].size(), 6u);
  EXPECT_EQ(doc["emb"][0], 11.0);

  auto again = Remember(*r_, "mem", "", "the cat sat", {});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *id);
  EXPECT_NE(Get(*id)["ts"], "2020-01-01T00:00:00Z");  // a new version of the same document
  ASSERT_TRUE(Remember(*r_, "mem", "given", "x", {}).ok());
  EXPECT_EQ(Get("given")["text"], "x");

  // An empty field name falls back to "emb".
  auto f = RecallFilter("", "abc");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ((*f)["emb"]["$similar"].size(), 6u);
  EXPECT_TRUE(RecallFilter("v", "abc")->contains("v"));
}

TEST(MemoryForms, PreviewsAndIdentifierTokens) {
  // One character over the default preview length of 600, so the cut is just triggered.
  const std::string long601 = std::string(601, 'x');
  std::vector<std::string> docs = {
      base::Json{{"_id", "a"}, {"text", long601}, {"emb", {1, 2}}, {"vec", {3}}}.dump(), "not json",
      base::Json{{"_id", "c"}, {"text", "short"}}.dump()};
  // A limit of 0 means the default, while -1 below keeps the whole text.
  auto p = RecallPreviews(docs, {0.1234, 0.5, 0.25}, 0);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_FALSE(p[0].contains("emb"));
  EXPECT_TRUE(p[0].contains("vec"));
  EXPECT_EQ(p[0]["text"], std::string(600, 'x') + "…");
  EXPECT_EQ(p[0]["textLen"], 601);
  // Similarity is 1 minus the distance, rounded to three places: 1 - 0.1234 = 0.8766 becomes
  // 0.877.
  EXPECT_EQ(p[0]["similarity"], 0.877);
  EXPECT_EQ(p[1]["similarity"], 0.75);  // its position counts the undecodable one
  auto whole = RecallPreviews(docs, {}, -1);
  EXPECT_EQ(whole[0]["text"], long601);
  // Without a distance for the document, the field is left out rather than set to zero.
  EXPECT_FALSE(whole[0].contains("similarity"));
  EXPECT_EQ(RecallPreviews(docs, {}, 3)[1]["text"], "sho…");

  EXPECT_EQ(IdentifierTokens("fix v1.2.3 in abc1234 see ABC-42 and #77"),
            (std::vector<std::string>{"v1.2.3", "abc1234", "ABC-42", "#77"}));
  // The repeated 1.2 comes back once. "#7" is too short where "#77" above was enough, and x1.2 is
  // no version because a letter runs into it.
  EXPECT_EQ(IdentifierTokens("1.2 and 1.2 and 1234567 #7 deadbeef x1.2"),
            (std::vector<std::string>{"1.2", "1234567", "deadbeef"}));
  EXPECT_TRUE(IdentifierTokens("nothing here").empty());
}

TEST_F(Memory, HybridRecallPutsIdentifierHitsFirst) {
  for (const char* t : {"release v1.2.3 shipped", "the build abc1234 broke", "bug ABC-42 is open", "plain one",
                        "plain two", "plain three", "plain four"}) {
    ASSERT_TRUE(Remember(*r_, "mem", "", t, {}).ok());
  }
  // Vectors of the stand-in start with the text's length: the nearest plain hit has the same length.
  auto hits = HybridRecall(*r_, "mem", "", "about v1.2.3!!", 3);
  ASSERT_TRUE(hits.ok()) << hits.status().message();
  ASSERT_EQ(hits->size(), 3u);
  // The question has 14 characters and this text 22, so by length alone "plain three" with 11
  // would be nearer; the shared v1.2.3 puts it first.
  EXPECT_TRUE((*hits)[0].Exact);
  EXPECT_EQ(base::ParseJson((*hits)[0].Doc)->at("text"), "release v1.2.3 shipped");
  EXPECT_FALSE((*hits)[1].Exact);
  // A document found by identifier must not come back a second time among the nearest ones.
  for (size_t i = 1; i < hits->size(); ++i) EXPECT_NE(base::ParseJson((*hits)[i].Doc)->at("text"), "release v1.2.3 shipped");
  EXPECT_LE((*hits)[1].Dist, (*hits)[2].Dist);

  const size_t before = server_->Posts().size();
  // A k of 0 means five. Seven memories are stored, so the count shows the default and not the
  // size of the collection.
  auto five = HybridRecall(*r_, "mem", "", "plain question", 0);
  ASSERT_TRUE(five.ok());
  EXPECT_EQ(five->size(), 5u);
  for (const auto& h : *five) EXPECT_FALSE(h.Exact);
  // The question is embedded with a single request; the count is compared with one taken earlier
  // because the writes above also posted.
  EXPECT_EQ(server_->Posts().size(), before + 1);

  // Tokens with regex characters match themselves only.
  auto dots = HybridRecall(*r_, "mem", "", "v1x2x3 ABC-42", 2);
  ASSERT_TRUE(dots.ok());
  EXPECT_TRUE((*dots)[0].Exact);
  EXPECT_EQ(base::ParseJson((*dots)[0].Doc)->at("text"), "bug ABC-42 is open");
  // ABC-42 fills one of the two places and nearness fills the other.
  EXPECT_FALSE((*dots)[1].Exact);
}

TEST_F(Memory, ActivityKeepsTheLastSixtyUnderConcurrentWriters) {
  MemoryOp op;
  op.Op = "recall";
  op.Text = std::string(130, 'q');
  RecordMemoryOp(*r_, op);
  auto one = MemoryActivity(*r_);
  ASSERT_EQ(one.size(), 1u);
  // Recorded text is cut to 120 characters plus the ellipsis.
  EXPECT_EQ(one[0].Text, std::string(120, 'q') + "…");
  EXPECT_EQ(one[0].Node, r_->Config().NodeName);
  EXPECT_GT(one[0].Ms, 0);
  // A zero token count is left out of the JSON.
  EXPECT_EQ(MemoryOpJSON(one[0]).dump().find("tokens"), std::string::npos);

  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    ts.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        MemoryOp o;
        o.Op = "remember";
        o.Results = t * 100 + i + 1;
        RecordMemoryOp(*r_, o);
      }
    });
  }
  for (auto& t : ts) t.join();
  auto all = MemoryActivity(*r_);
  ASSERT_EQ(all.size(), 60u) << "73 recorded, none lost to a shared temporary name";
  // 1 + 6 * 12 = 73 records were made, so 13 were dropped, the first "recall" among them.
  for (const auto& o : all) EXPECT_EQ(o.Op, "remember");
  auto text = base::ReadFile(r_->Root() + "/memory-activity.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ((*text)[0], '[');
  EXPECT_EQ(text->find('\n'), std::string::npos);

  // A file that does not parse reads as an empty record, not as an error.
  ASSERT_TRUE(base::WriteFile(r_->Root() + "/memory-activity.json", "{oops", 0644).ok());
  EXPECT_TRUE(MemoryActivity(*r_).empty());
}

TEST_F(Memory, LinksBothWaysWithHooks) {
  // The link to its own source and the second [[b]] must both disappear from the result.
  ASSERT_TRUE(Remember(*r_, "mem", "a#00", "see [[b]] and [[a]] and [[b]] and [[z.z]]", {{"source", "a"}}).ok());
  ASSERT_TRUE(Remember(*r_, "mem", "a#01", "more [[c]]", {{"source", "a"}}).ok());
  ASSERT_TRUE(Remember(*r_, "mem", "b#00", std::string(250, 'b'), {{"source", "b"}}).ok());
  ASSERT_TRUE(Remember(*r_, "mem", "c#00", "back to [[a]]", {{"source", "c"}}).ok());
  ASSERT_TRUE(Remember(*r_, "mem", "d#00", "also [[a]] twice [[a]]", {{"source", "d"}}).ok());
  // Near misses: a backlink needs the exact name between the brackets.
  ASSERT_TRUE(Remember(*r_, "mem", "e#00", "not [[a.]] nor [[ab]]", {{"source", "e"}}).ok());
  auto l = MemoryLinks(*r_, "mem", "a");
  ASSERT_TRUE(l.ok()) << l.status().message();
  ASSERT_EQ(l->links.size(), 3u);
  EXPECT_EQ(l->links[0].Name, "b");
  EXPECT_EQ(l->links[0].Hook, std::string(200, 'b') + "…");
  EXPECT_EQ(l->links[1].Name, "c");
  EXPECT_EQ(l->links[1].Hook, "back to [[a]]");
  EXPECT_EQ(l->links[2].Name, "z.z");
  // No memory has the source z.z, so the link is still listed but has no hook.
  EXPECT_EQ(l->links[2].Hook, "");
  EXPECT_EQ(MemoryLinkJSON(l->links[2]).dump(), R"({"name":"z.z"})");
  // d links twice but counts once, and a is not its own backlink.
  ASSERT_EQ(l->backlinks.size(), 2u);
  EXPECT_EQ(l->backlinks[0].Name, "c");
  EXPECT_EQ(l->backlinks[1].Name, "d");
}

}  // namespace
}  // namespace vexil::lake
