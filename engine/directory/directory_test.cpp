// The directory client against a stand-in service on loopback: canonical bytes, verification of
// listed entries, signed publishing and withdrawal, and the limits on what the service answers.
#include "directory/directory.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "directory/stubdir_test.h"
#include "keys/keys.h"

namespace vexil::directory {
namespace {

using testing::StubDirectory;

struct Keys {
  std::string seed, pub;
  explicit Keys(char fill) : seed(32, fill) { pub = keys::KeypairFromSeed(seed).first; }
  std::string id() const { return NodeIDOf(pub); }
};

Entry sample(const std::string& id) {
  Entry e;
  e.NodeID = id;
  e.Library = "photos";
  e.Description = "family pictures";
  e.Address = "nas.example:47910";
  e.Nodes = 3;
  e.PublishedAt = 1700000000123;
  return e;
}

base::Json record(const Entry& e, const std::string& pubHex, const std::string& sigHex) {
  return base::Json{{"entry", EntryJson(e)}, {"pubkey", pubHex}, {"sig", sigHex}};
}

TEST(Directory, CanonicalBytes) {
  struct Case {
    std::string description, want;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00z", 4), R"("\u0001\u001f\u0000z")"},
      {"\x7f", "\"\x7f\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", R"("line\u2028para\u2029")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7\""},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong slash, an
      // encoded surrogate, and a byte above F4: each byte of them stands for one \ufffd.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    Entry e{"id", "lib", c.description, "h:1", 2, -5};
    EXPECT_EQ(Canonical(e), R"({"address":"h:1","description":)" + c.want +
                                R"(,"library":"lib","node_id":"id","nodes":2,"published_at":-5})")
        << base::HexEncode(c.description);
  }
  // The keys come out in byte order whatever the values, and the empty entry has all six.
  EXPECT_EQ(Canonical(Entry{}),
            R"({"address":"","description":"","library":"","node_id":"","nodes":0,"published_at":0})");
}

TEST(Directory, VerifyNamesTheFirstProblem) {
  Keys k('a'), other('b');
  Entry e = sample(k.id());
  const std::string pubHex = base::HexEncode(k.pub);
  const std::string sigHex = base::HexEncode(keys::SignOp(k.seed, Canonical(e)));
  EXPECT_TRUE(Verify(e, pubHex, sigHex).ok());

  Entry changed = e;
  changed.Nodes = 4;
  Entry foreign = e;
  foreign.NodeID = other.id();
  struct Case {
    Entry e;
    std::string pub, sig, want;
  };
  const std::vector<Case> cases = {
      {e, base::HexEncode(k.pub.substr(0, 31)), sigHex, "bad public key"},
      {e, "zz" + pubHex.substr(2), sigHex, "bad public key"},
      {e, pubHex, sigHex.substr(2), "bad signature"},
      {e, pubHex, "", "bad signature"},
      {foreign, pubHex, sigHex, "node id is not the hash of the key"},
      {changed, pubHex, sigHex, "signature does not verify"},
      {e, base::HexEncode(other.pub), base::HexEncode(keys::SignOp(other.seed, Canonical(e))),
       "node id is not the hash of the key"},
  };
  for (const auto& c : cases) EXPECT_EQ(Verify(c.e, c.pub, c.sig).message(), c.want) << c.want;
}

TEST(Directory, PublishListAndWithdraw) {
  StubDirectory stub;
  Keys k('k');
  // A description that needs every escape the canonical form has.
  Entry e = sample("");
  e.Description = std::string("<b>\xe2\x80\xa8 tab\t bad\xff \x01", 19);
  ASSERT_TRUE(Publish(stub.URL(), e, k.seed, k.pub).ok());
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/v1/dir/" + k.id());  // the trailing "/" of the base URL is dropped
  EXPECT_EQ(reqs[0].contentType, "application/json");
  // The body is compact with its keys in the declared order.
  EXPECT_EQ(reqs[0].body.rfind("{\"entry\":{\"node_id\":\"" + k.id() + "\",\"library\":\"photos\",", 0), 0u)
      << reqs[0].body;
  EXPECT_NE(reqs[0].body.find(",\"pubkey\":\"" + base::HexEncode(k.pub) + "\",\"sig\":\""), std::string::npos);

  // Planted beside it: records the service kept but no key vouches for.
  Keys other('o');
  Entry foreign = sample(other.id());
  const std::string goodSig = base::HexEncode(keys::SignOp(other.seed, Canonical(foreign)));
  Entry claimed = sample(k.id());
  claimed.Library = "not-mine";
  stub.Plant(record(foreign, base::HexEncode(other.pub.substr(0, 31)), goodSig));
  stub.Plant(record(claimed, base::HexEncode(other.pub),
                    base::HexEncode(keys::SignOp(other.seed, Canonical(claimed)))));
  Entry tampered = foreign;
  tampered.Description = "changed after signing";
  stub.Plant(record(tampered, base::HexEncode(other.pub), goodSig));
  stub.Plant(base::Json{{"entry", {{"node_id", 7}, {"nodes", "three"}}}, {"pubkey", 1}});
  stub.Plant("not even an object");

  auto list = List(stub.URL());
  ASSERT_TRUE(list.ok()) << list.status().message();
  ASSERT_EQ(list->size(), 6u);
  EXPECT_TRUE((*list)[0].Verified);
  EXPECT_EQ((*list)[0].entry.NodeID, k.id());
  // The invalid byte travels as U+FFFD, and the entry still verifies once decoded.
  EXPECT_EQ((*list)[0].entry.Description, base::ValidUtf8(e.Description));
  EXPECT_EQ((*list)[0].entry.PublishedAt, e.PublishedAt);
  const std::vector<std::string> problems = {"", "bad public key", "node id is not the hash of the key",
                                             "signature does not verify", "bad public key", "bad public key"};
  for (size_t i = 1; i < list->size(); ++i) {
    EXPECT_FALSE((*list)[i].Verified) << i;
    EXPECT_EQ((*list)[i].Problem, problems[i]) << i;
  }
  EXPECT_EQ((*list)[4].entry.Nodes, 0);  // a field of another type counts as absent

  // An entry naming another node is refused before anything is sent.
  EXPECT_EQ(Publish(stub.URL(), sample(other.id()), k.seed, k.pub).message(),
            "the entry's node id is not this node's");
  EXPECT_EQ(stub.Requests().size(), 2u);

  // The withdrawal carries the label and a fresh time, signed; the service drops the entry.
  ASSERT_TRUE(Unpublish(stub.URL(), k.seed, k.pub).ok());
  reqs = stub.Requests();
  EXPECT_EQ(reqs.back().method, "DELETE");
  EXPECT_EQ(reqs.back().path, "/v1/dir/" + k.id());
  auto body = base::ParseJson(reqs.back().body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(base::JsonText(*body, "nonce").rfind("unpublish:", 0), 0u);
  EXPECT_TRUE(stub.Accepted().empty());
  // A withdrawal signed by another key is refused by the service, and the refusal comes back.
  ASSERT_TRUE(Publish(stub.URL(), sample(""), k.seed, k.pub).ok());
  base::Status forged = Unpublish(stub.URL(), other.seed, k.pub);
  EXPECT_EQ(forged.message(), "the directory answered 400 Bad Request: refused withdrawal");
  EXPECT_EQ(stub.Accepted().size(), 1u);
}

TEST(Directory, ServiceFailuresAndLimits) {
  StubDirectory stub;
  Keys k('f');
  // Error bodies are quoted up to 200 bytes, trimmed.
  stub.Fail(503, "  " + std::string(300, 'e'));
  EXPECT_EQ(Publish(stub.URL(), sample(""), k.seed, k.pub).message(),
            "the directory answered 503 Service Unavailable: " + std::string(198, 'e'));
  EXPECT_EQ(List(stub.URL()).status().message(), "the directory answered 503 Service Unavailable");
  stub.Fail(200, "{\"entries\": 5}");
  EXPECT_FALSE(List(stub.URL()).ok());
  stub.Fail(200, "<html>");
  EXPECT_FALSE(List(stub.URL()).ok());
  stub.Fail(200, "{}");
  ASSERT_TRUE(List(stub.URL()).ok());
  EXPECT_TRUE(List(stub.URL())->empty());
  stub.Fail(0, "");

  // A list answer over 4 MiB fails; just under it is read.
  ASSERT_TRUE(Publish(stub.URL(), sample(""), k.seed, k.pub).ok());
  stub.PadListTo((4 << 20) + 10);
  auto big = List(stub.URL());
  EXPECT_FALSE(big.ok());
  stub.PadListTo((4 << 20) - 2000);
  auto fits = List(stub.URL());
  ASSERT_TRUE(fits.ok()) << fits.status().message();
  EXPECT_EQ(fits->size(), 1u);

  // Nobody listening: the transport error comes back as it is.
  std::string gone;
  {
    StubDirectory closed;
    gone = closed.URL();
  }
  EXPECT_FALSE(List(gone).ok());
  EXPECT_FALSE(Publish(gone, sample(""), k.seed, k.pub).ok());
}

}  // namespace
}  // namespace vexil::directory
