// The registry: opening and closing channels, "channels.json" bytes and reload, node names.
#include "base/files.h"
#include "channel/fixture_test.h"

namespace vexil::channel::testing {
namespace {

TEST_F(TwoHubs, OpenRefusalsAndLists) {
  Make();
  // A third known peer named like another, so "twin" is ambiguous.
  repo::PeerInfo t1{}, t2{};
  t1.NodeID = std::string(64, 'c');
  t1.Name = "twin";
  t2.NodeID = std::string(64, 'd');
  t2.Name = "twin";
  ASSERT_TRUE(a_->RememberPeer(t1).ok());
  ASSERT_TRUE(a_->RememberPeer(t2).ok());

  struct Case {
    std::string name;
    std::vector<std::string> from, collect;
    std::string err;                  // "" = opens
    std::vector<std::string> stored;  // the from list kept
  };
  const std::vector<Case> cases = {
      {std::string(49, 'a'), {"any"}, {}, "channel name \"" + std::string(49, 'a') + "\": lower-case letters, digits, - and _, at most 48", {}},
      {"-ops", {"any"}, {}, "channel name \"-ops\": lower-case letters, digits, - and _, at most 48", {}},
      {"Ops", {"any"}, {}, "channel name \"Ops\": lower-case letters, digits, - and _, at most 48", {}},
      {"ops", {}, {}, "say who may send here: node ids or names, or 'any'", {}},
      // A name, then "any": the list is exactly ["any"]; what follows "any" is never resolved.
      {"ops", {"beta", "any", "nobody-here"}, {}, "", {"any"}},
      {"ops", {"nobody-here", "any"}, {},
       "no peer called \"nobody-here\" in this node's peer table (a node id, its first 8+ characters, or a name)", {}},
      {"ops", {"twin"}, {}, "\"twin\" is 2 different peers; use a node id", {}},
      {"ops", {"any"}, {"twin"}, "\"twin\" is 2 different peers; use a node id", {}},
      {std::string(48, 'z'), {B.substr(0, 8)}, {}, "", {B}},
      {"a_b-1", {"beta", B}, {"beta"}, "", {B, B}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = HA().Channels();
    base::Status st = HA().Open(c.name, c.from, c.collect);
    if (!c.err.empty()) {
      EXPECT_EQ(st.message(), c.err);
      EXPECT_EQ(HA().Channels().size(), before.size());
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(HA().Channels()[c.name].From, c.stored);
  }
  // Re-opening replaces both lists whole.
  ASSERT_TRUE(HA().Open("a_b-1", {"any"}, {}).ok());
  EXPECT_EQ(HA().Channels()["a_b-1"].From, std::vector<std::string>{"any"});
  EXPECT_TRUE(HA().Channels()["a_b-1"].CollectFrom.empty());
}

TEST_F(TwoHubs, ResolveNames) {
  Make();
  repo::PeerInfo t{};
  t.NodeID = "abcdef01" + std::string(56, '9');
  t.Name = "seven";
  ASSERT_TRUE(a_->RememberPeer(t).ok());
  struct Case {
    std::string who, id, name, err;
  };
  const std::string unknownFull(64, 'e');
  const std::vector<Case> cases = {
      {"  beta ", B, "beta", ""},
      {B, B, "beta", ""},
      {B.substr(0, 8), B, "beta", ""},
      {B.substr(0, 7), "", "", "no peer called \"" + B.substr(0, 7) + "\" in this node's peer table (a node id, its first 8+ characters, or a name)"},
      {"alpha", A, "alpha", ""},                  // this node's own name
      {A.substr(0, 8), A, "alpha", ""},           // its own id prefix
      {"abcdef0", "", "", "no peer called \"abcdef0\" in this node's peer table (a node id, its first 8+ characters, or a name)"},
      {"abcdef01", t.NodeID, "seven", ""},
      {unknownFull, unknownFull, "", ""},         // a full id no peer has is accepted
      {"", "", "", "no node named"},
      {"   ", "", "", "no node named"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    auto r = HA().Resolve(c.who);
    if (!c.err.empty()) {
      EXPECT_EQ(r.status().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->ID, c.id);
    EXPECT_EQ(r->Name, c.name);
  }
}

TEST_F(TwoHubs, StateFileBytesAndReload) {
  Make();
  const std::string path = a_->Root() + "/channels.json";
  ASSERT_TRUE(HA().Open("ops", {"any"}, {"beta"}).ok());
  EXPECT_EQ(*base::ReadFile(path),
            "{\n \"channels\": {\n  \"ops\": {\n   \"from\": [\n    \"any\"\n   ],\n   \"collect_from\": [\n    \"" + B +
                "\"\n   ]\n  }\n }\n}");
  HA().SetPulled("ops", B, 7);
  HA().SetPulled("ops", B, 3);  // never back
  ASSERT_TRUE(HA().Open("logs", {"beta"}, {}).ok());
  EXPECT_EQ(*base::ReadFile(path),
            "{\n \"channels\": {\n  \"logs\": {\n   \"from\": [\n    \"" + B + "\"\n   ]\n  },\n  \"ops\": {\n   \"from\": [\n"
            "    \"any\"\n   ],\n   \"collect_from\": [\n    \"" + B + "\"\n   ]\n  }\n },\n \"pulled\": {\n  \"ops\": {\n   \"" + B +
            "\": 7\n  }\n }\n}");
  // Closing a channel that is not open rewrites the file and says nothing.
  HA().Close("nothing");
  HA().Close("logs");
  ha_.reset();
  Make();
  auto chans = HA().Channels();
  ASSERT_EQ(chans.size(), 1u);
  EXPECT_EQ(chans["ops"].CollectFrom, std::vector<std::string>{B});
  EXPECT_EQ(HA().Pulled("ops", B), 7);

  // A file that does not decode leaves an empty registry; no temporary file is left behind.
  ASSERT_TRUE(base::WriteFile(path, "{\"channels\": {\"x\": ").ok());
  ha_.reset();
  Make();
  EXPECT_TRUE(HA().Channels().empty());
  ASSERT_TRUE(HA().Open("ops", {"any"}, {}).ok());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(a_->Root())) {
    if (e.path().filename().string().rfind("channels.json", 0) == 0) names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"channels.json"});
}

}  // namespace
}  // namespace vexil::channel::testing
