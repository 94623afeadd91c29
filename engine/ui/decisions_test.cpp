/*
 * Drives the decision routes through a real server handler over a fixture library and checks the
 * JSON that comes back. The fixture opens the library first and lends it to the server, and
 * teardown runs in the opposite order. Define stores one decision with 200 labelled examples,
 * which each test needs before it trains or asks anything. The first test is one long sequence in
 * which later steps rely on the heads, rows and vectors left by earlier ones. The other two run
 * tables of requests, comparing status codes with whole bodies or only their beginnings.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "decisions/libfixture_test.h"
#include "decisions/spec.h"
#include "lake/docs/put.h"
#include "ui/routes_test.h"
#include "ui/server.h"

namespace vexil::ui {
namespace {

using base::Json;

using decisions::testing::Sentence;

class DecisionRoutes : public decisions::testing::DecisionsLib {
 protected:
  DecisionRoutes() : DecisionsLib(16, 3) {}
  void SetUp() override {
    DecisionsLib::SetUp();
    srv = std::make_unique<Server>();
    // The server gets a plain pointer while the base fixture keeps ownership, so the library has
    // to outlive the server.
    srv->Repo = r_.get();
    h = srv->Handler();
  }
  void TearDown() override {
    // The server goes first, since its Repo pointer would dangle once the base fixture has torn
    // down.
    srv.reset();
    DecisionsLib::TearDown();
  }
  Recorder call(const std::string& method, const std::string& target, const std::string& body = "") {
    return Serve(h, method, target, body);
  }
  Json post(const std::string& target, const Json& body) {
    // Status 200 is expected even for failures, because the decide routes put those in an "error"
    // member; callers check the body themselves.
    auto w = call("POST", target, body.dump());
    EXPECT_EQ(w.Code(), 200) << target << " " << w.Body;
    return BodyJson(w);
  }
  // A spam decision over the "mail" collection's "body", with labelled examples.
  void Define() {
    decisions::Spec s;
    s.ID = "spam";
    s.Type = "noul";
    s.Embedder = "potion-32m";
    // The source names the collection and the field whose rows the decision reads, which is why
    // the row stored later in "mail" carries its text in "body".
    s.Source = decisions::Source{"mail", "body"};
    ASSERT_TRUE(decisions::Put(*r_, s).ok());
    // One seed variable is handed to each Sentence call in turn, starting from a fixed value.
    uint64_t seed = 77;
    std::vector<Json> docs;
    for (int i = 0; i < 200; ++i) {
      // Even numbers are spam and odd ones are not, so e0 to e199 hold 100 of each label.
      const bool spam = i % 2 == 0;
      docs.push_back(Json{{"_id", fmt::format("e{}", i)}, {"text", Sentence(spam, seed)}, {"label", spam}});
    }
    // The examples live in a collection named after the decision's ID; changing s.ID without this
    // name would leave training with no examples.
    ASSERT_TRUE(lake::DocPutTS(*r_, "decisions.spam.examples", docs).ok());
  }
  std::unique_ptr<Server> srv;
  ui::Handler h;
};

TEST_F(DecisionRoutes, ListTrainDecideAndEvaluate) {
  // This must run before Define, while the library still has no decisions.
  EXPECT_EQ(call("GET", "/api/decisions").Body, R"({"decisions":[]})");
  Define();
  Json listed = *base::ParseJson(call("GET", "/api/decisions").Body);
  ASSERT_EQ(listed["decisions"].size(), 1u);
  EXPECT_EQ(listed["decisions"][0]["spec"], decisions::SpecJSON(*decisions::Get(*r_, "spam")));
  EXPECT_EQ(listed["decisions"][0]["heads"], 0);
  EXPECT_FALSE(listed["decisions"][0].contains("head"));

  EXPECT_EQ(post("/api/decide", {{"decision", "spam"}, {"state", "money"}}),
            Json({{"error", "decision \"spam\" has no trained head yet (train it: POST /api/decide/train {\"decision\": "
                          "\"spam\"})"}}));

  // "head" names the kind and "steps" is truncated; "kind" is not a member of this body.
  Json proto = post("/api/decide/train", {{"decision", "spam"}, {"head", "prototype"}, {"steps", 3.9}});
  // Asserted before the members are read, so that a training failure shows its own message.
  ASSERT_FALSE(proto.contains("error")) << proto;
  EXPECT_EQ(proto["kind"], "prototype");
  // The first training has to embed all 200 examples; the second one below finds those vectors and
  // reports 0.
  EXPECT_EQ(proto["embedded"], 200);
  Json t = post("/api/decide/train", {{"decision", "spam"}, {"kind", "prototype"}});
  ASSERT_FALSE(t.contains("error")) << t;
  std::vector<std::string> keys;
  for (const auto& [k, v] : t.items()) keys.push_back(k);
  // Compared as a sequence, so the order in which the members are sent is checked too.
  EXPECT_EQ(keys, (std::vector<std::string>{"decision", "head", "kind", "embedder", "examples", "calibration",
                                            "weight_decay", "temperature", "embedded"}));
  EXPECT_EQ(t["decision"], "spam");
  EXPECT_EQ(t["kind"], "logistic");
  EXPECT_EQ(t["embedder"], "potion-base-32M @1e5a03f8");
  EXPECT_EQ(t["embedded"], 0) << "the vectors were kept beside the examples";
  // Loose bounds on purpose of the check: the exact split between training and calibration is not
  // pinned.
  EXPECT_GT(t["examples"].get<int64_t>(), 100);
  EXPECT_GT(t["calibration"].get<int64_t>(), 0);
  EXPECT_TRUE(t["weight_decay"].is_number() && t["temperature"].is_number());
  const std::string head = t["head"];
  ASSERT_EQ(head.size(), 64u);

  // Both trained heads are versions of the decision's head file; the newest is the current one.
  listed = *base::ParseJson(call("GET", "/api/decisions").Body);
  EXPECT_EQ(listed["decisions"][0]["heads"], 2);
  // Had the list put the older head first, this would show the prototype's hash instead of the
  // logistic one's.
  EXPECT_EQ(listed["decisions"][0]["head"], head);

  Json yes = post("/api/decide", {{"decision", "spam"}, {"state", "urgent refund money bank"}});
  EXPECT_EQ(yes["value"], true) << yes;
  EXPECT_EQ(yes["decision"], "spam");
  EXPECT_EQ(yes["head"], head);
  EXPECT_EQ(post("/api/decide", {{"decision", "spam"}, {"state", "hello happy cat"}})["value"], false);

  // A stored row is decided from its own text; the state beside it is not read.
  ASSERT_TRUE(lake::DocPutTS(*r_, "mail", {Json{{"_id", "r1"}, {"body", "spam money bank refund"}}}).ok());
  // The same state text was just decided as false, so true here can only come from the row's body.
  Json row = post("/api/decide", {{"decision", "spam"}, {"id", "r1"}, {"state", "hello happy cat"}});
  EXPECT_EQ(row["value"], true) << row;
  // The row's absence is reported with the collection taken from the decision's source.
  EXPECT_EQ(post("/api/decide", {{"decision", "spam"}, {"id", "r9"}}), Json({{"error", "no row \"r9\" in mail"}}));

  // Back-fill: the examples already have their vectors; the row without one gets it, once.
  EXPECT_EQ(post("/api/decide/embed", {{"decision", "spam"}}), Json({{"embedded", 1}, {"had", 200}}));
  EXPECT_EQ(post("/api/decide/embed", {{"decision", "spam"}}), Json({{"embedded", 0}, {"had", 201}}));

  Json ev = post("/api/decide/eval", {{"decision", "spam"}});
  ASSERT_FALSE(ev.contains("error")) << ev;
  EXPECT_EQ(ev["decision"], "spam");
  EXPECT_EQ(ev["head"], head);
  EXPECT_GT(ev["n"].get<int64_t>(), 20);
  EXPECT_GE(ev["accuracy"].get<double>(), 0.95) << ev;

  // "promote" is given as text rather than a boolean, and the run is expected to leave the current
  // head in place.
  Json opt = post("/api/decide/optimize", {{"decision", "spam"}, {"promote", "yes"}});
  ASSERT_FALSE(opt.contains("error")) << opt;
  EXPECT_EQ(opt["decision"], "spam");
  EXPECT_GT(opt["candidates"].size(), 1u);
  EXPECT_EQ(opt["champion"]["kind"], "logistic") << "the current head is the champion";
  EXPECT_EQ(opt["promoted"], false);
}

// Bodies that are not what a route reads: members of another type count as missing, an unreadable
// body as an empty object, and a path or method outside the family goes on to "no such endpoint".
TEST_F(DecisionRoutes, WhatBadInputGets) {
  Define();
  struct Case {
    std::string method, target, body;
    int code;
    // Left blank for the cases that must fail on the missing decision name; the loop then checks
    // the start of that message instead of the whole body.
    std::string want;
  } cases[] = {
      {"POST", "/api/decide", R"({"state":"money"})", 200, ""},
      {"POST", "/api/decide", R"({"decision":5,"state":"money"})", 200, ""},
      {"POST", "/api/decide", "not json", 200, ""},
      {"POST", "/api/decide/train", R"({"decision":["spam"]})", 200, ""},
      {"POST", "/api/decide/eval", "", 200, ""},
      {"POST", "/api/decide/nope", R"({"decision":"spam"})", 404, R"({"error":"no such endpoint"})"},
      {"GET", "/api/decide", "", 404, R"({"error":"no such endpoint"})"},
      {"POST", "/api/decisions", "", 404, R"({"error":"no such endpoint"})"},
      {"GET", "/v1/systemone", "", 404, R"({"error":"no such endpoint"})"},
  };
  for (const auto& c : cases) {
    auto w = call(c.method, c.target, c.body);
    EXPECT_EQ(w.Code(), c.code) << c.method << " " << c.target << " " << c.body;
    Json got = *base::ParseJson(w.Body);
    if (c.want.empty()) {
      ASSERT_TRUE(got.contains("error")) << w.Body;
      // A name of another type, such as 5 or a list, must end in the same message as no name at
      // all.
      EXPECT_EQ(got["error"].get<std::string>().rfind("no decision named \"\"", 0), 0u) << w.Body;
    } else {
      EXPECT_EQ(w.Body, c.want);
    }
  }
}

TEST_F(DecisionRoutes, SystemOne) {
  Define();
  // The one successful case below needs a trained head.
  ASSERT_FALSE(post("/api/decide/train", {{"decision", "spam"}}).contains("error"));
  struct Case {
    std::string body;
    int code;
    // Only the start is compared, because a successful answer goes on with figures that depend on
    // the trained head.
    std::string wantPrefix;
  } cases[] = {
      {"{not json", 400, R"({"error":"request body: )"},
      {"", 400, R"({"error":"request body: )"},
      {R"({"state":"x","questions":5})", 400, R"({"error":"request body: )"},
      {R"({"state":"x","questions":{"q":{"options":"a"}}})", 400, R"({"error":"request body: )"},
      {R"({"state":"  ","questions":{"q":{"type":"noul","decision":"spam"}}})", 400, R"({"error":"state is empty"})"},
      {R"({"state":"money","questions":{}})", 400, R"({"error":"no questions"})"},
      {R"({"state":"urgent refund money bank","extra":1,"questions":{"q":{"type":"noul","decision":"spam"},
          "other":{"type":"noul","decision":"ham"}}})",
       200, R"({"model":"brelmont-decide","answers":{"other":{"error":"no decision named \"ham\" in this library"},"q":{"value":true,)"},
  };
  for (const auto& c : cases) {
    // Not sent through post, which insists on status 200. The last case also shows that a question
    // with an unknown decision carries its own error while its neighbour is still answered.
    auto w = call("POST", "/v1/systemone", c.body);
    EXPECT_EQ(w.Code(), c.code) << c.body << " -> " << w.Body;
    EXPECT_EQ(w.Body.rfind(c.wantPrefix, 0), 0u) << c.body << " -> " << w.Body;
  }
  // A body past the limit is cut there and so does not decode.
  std::string big = R"({"state":")" + std::string(kJSONLimit, 'a') + R"(","questions":{"q":{"decision":"spam"}}})";
  // The opening {"state":" takes 10 bytes, so with kJSONLimit letters after it the cut falls
  // inside the string and leaves it unterminated.
  auto w = call("POST", "/v1/systemone", big);
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(w.Body.rfind(R"({"error":"request body: )", 0), 0u) << w.Body.substr(0, 200);
}

}  // namespace
}  // namespace vexil::ui
