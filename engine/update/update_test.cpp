/*
 * Tests the manifest and version functions in memory, without files or network. Sample supplies
 * one fixed manifest, and the seed, public key and signature constants belong to it, so a change
 * to the payload text or to the sample shows up as a mismatch. Cases that differ only in data sit
 * in tables, run under SCOPED_TRACE so that a failure names its case. Error texts are compared
 * too, so rewording a message means changing it here as well. The tests share constants only and
 * do not depend on their order.
 */
#include "update/update.h"

#include <string>

#include <gtest/gtest.h>

#include "base/format.h"

namespace vexil::update {
namespace {

// The bytes 1 to 32, exactly the length Sign asks for.
const std::string kSeed = [] {
  std::string s;
  for (int i = 1; i <= 32; ++i) s.push_back(static_cast<char>(i));
  return s;
}();
// The public key and signature of the manifest below under kSeed, as an independent Ed25519
// implementation computes them over the payload spelled out in SigPayloadKnownAnswer.
constexpr char kPub[] = "79b5562e8fe654f94078b112e8a98ba7901f853ae695bed7e0e3910bad049664";
// 128 hex digits for the 64 bytes of a signature. Ed25519 signing draws no random numbers, so the
// same seed and payload give these digits on every run.
constexpr char kSig[] =
    "b8c6a4fdc6d171664aa041c6f07abdd00d8485a0bb9d5058d7a614de474bb6c2"
    "248ab1a0588db847d3b094e77267f5a541b6a78957eff2b2d911d64480d21306";

// Signer and Sig stay empty until a test calls Sign. Changing a value here invalidates kSig and
// the payload written out in the first test. The canary names are out of order, which gives the
// sort in SigPayload something to do.
Manifest Sample() {
  Manifest m;
  m.Version = "v1.4.0";
  m.Released = 1765700000;
  m.Artifacts["linux-amd64"] = {std::string(64, 'd'), std::string(64, 'e'), 1048576};
  m.Artifacts["darwin-arm64"] = {std::string(64, 'b'), std::string(64, 'c'), 2048};
  m.Canary = {"node-b", "node-a"};
  m.SoakSecs = 3600;
  return m;
}

TEST(Manifest, SigPayloadKnownAnswer) {
  Manifest m = Sample();
  // The numbers in brackets are the byte lengths of the platform names, 12 and 11. The lines are
  // joined by newlines with none after the last.
  EXPECT_EQ(SigPayload(m),
            "vexil-rel1\nversion=v1.4.0\nreleased=1765700000\nsoak=3600\ncanary=node-a,node-b\n"
            "art[12]=darwin-arm64|" + std::string(64, 'b') + "|" + std::string(64, 'c') + "|2048\n"
            "art[11]=linux-amd64|" + std::string(64, 'd') + "|" + std::string(64, 'e') + "|1048576");
  EXPECT_EQ(m.Canary, (std::vector<std::string>{"node-b", "node-a"}));  // the list keeps its order

  Manifest empty;
  empty.Version = "v0.0.1";
  // With nothing to list, the canary line is still there and the artifact lines are absent.
  EXPECT_EQ(SigPayload(empty), "vexil-rel1\nversion=v0.0.1\nreleased=0\nsoak=0\ncanary=");

  // Compares with fixed values because signing and then verifying alone would also pass if both
  // sides built the same wrong payload.
  ASSERT_TRUE(Sign(m, kSeed).ok());
  EXPECT_EQ(m.Signer, kPub);
  EXPECT_EQ(m.Sig, kSig);
  EXPECT_TRUE(Verify(m, {kPub}).ok());
}

// Each change is made after signing, so the signature still belongs to the unchanged manifest. A
// case passes through the checks of Verify in order and must stop at the one whose message it
// names.
TEST(Manifest, VerifyMessages) {
  Manifest good = Sample();
  ASSERT_TRUE(Sign(good, kSeed).ok());
  std::string upperPadded = "  " + std::string(kPub) + "\t";
  // The cast to unsigned char matters because toupper is undefined for negative values other than
  // EOF. Blanks and digits come through unchanged.
  for (auto& c : upperPadded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other(64, 'a');

  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(Manifest&);
    std::vector<std::string> trusted;
    std::string want;  // empty: accepted
  };
  // In the first case "not hex" does not decode and "abcd" gives only two bytes, so the search has
  // to go past both to the third key. The signature cut to 126 digits is valid hex but only 63
  // bytes, so its size is what fails. Swapping the canary names is accepted because the payload
  // sorts them.
  const Case cases[] = {
      {"trusted in upper case with blanks", [](Manifest&) {}, {"not hex", "abcd", upperPadded}, ""},
      {"no trusted key", [](Manifest&) {}, {}, "no release key is trusted by this build, so no update can be verified"},
      {"signer not hex", [](Manifest& m) { m.Signer = "zz" + m.Signer.substr(2); }, {kPub},
       "manifest signer is not an ed25519 public key"},
      {"signer of 20 characters", [](Manifest& m) { m.Signer = m.Signer.substr(0, 20); }, {kPub},
       "manifest signer is not an ed25519 public key"},
      {"untrusted signer", [](Manifest&) {}, {other},
       "manifest signed by 79b5562e8fe654f9..., which this build does not trust"},
      {"signature not hex", [](Manifest& m) { m.Sig = "xyz"; }, {kPub}, "manifest signature is malformed"},
      {"signature too short", [](Manifest& m) { m.Sig = m.Sig.substr(0, 126); }, {kPub}, "manifest signature is malformed"},
      {"artifact size changed", [](Manifest& m) { m.Artifacts["linux-amd64"].Size++; }, {kPub},
       "manifest signature does not match its contents"},
      {"soak changed", [](Manifest& m) { m.SoakSecs = 60; }, {kPub}, "manifest signature does not match its contents"},
      {"canary added", [](Manifest& m) { m.Canary.push_back("node-c"); }, {kPub},
       "manifest signature does not match its contents"},
      {"platform renamed", [](Manifest& m) {
         // Both names are 11 bytes long, so the length in the payload stays the same and the name
         // alone has to break the signature. The copy must come before the erase.
         m.Artifacts["linux-amd65"] = m.Artifacts["linux-amd64"];
         m.Artifacts.erase("linux-amd64");
       }, {kPub}, "manifest signature does not match its contents"},
      {"canary reordered", [](Manifest& m) { std::swap(m.Canary[0], m.Canary[1]); }, {kPub}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the changes from adding up.
    Manifest m = good;
    c.change(m);
    auto st = Verify(m, c.trusted);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      EXPECT_EQ(st.message(), c.want);
    }
  }
}

// The old values act as markers: a Sign that wrote either field before checking the seed would be
// caught. 31 bytes is one short of the required length.
TEST(Manifest, SignRefusesAShortSeedAndChangesNothing) {
  Manifest m = Sample();
  m.Signer = "old signer";
  m.Sig = "old sig";
  auto st = Sign(m, kSeed.substr(0, 31));
  EXPECT_EQ(st.message(), "release key must be 32 bytes, got 31");
  EXPECT_EQ(m.Signer, "old signer");
  EXPECT_EQ(m.Sig, "old sig");
}

TEST(Manifest, MarshalParseRoundTrip) {
  Manifest m = Sample();
  ASSERT_TRUE(Sign(m, kSeed).ok());
  auto text = Marshal(m);
  ASSERT_TRUE(text.ok());
  // These 50 characters fix the order of the first two keys and the indent of two blanks.
  EXPECT_EQ(text->substr(0, 50), "{\n  \"version\": \"v1.4.0\",\n  \"released\": 1765700000,");
  EXPECT_NE(text->find("\"artifacts\": {\n    \"darwin-arm64\": {\n      \"blob\": \""), std::string::npos) << *text;
  auto back = Parse(*text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  // Compares every field, including the order of the canary list, which Marshal writes unsorted as
  // node-b, node-a.
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(Verify(*back, {kPub}).ok());

  // Optional keys are left out when empty; the rest are always written.
  Manifest bare;
  bare.Version = "v1.0.0";
  // Shows that signer and sig are written even when empty, and that the text ends without a
  // newline.
  EXPECT_EQ(*Marshal(bare),
            "{\n  \"version\": \"v1.0.0\",\n  \"released\": 0,\n  \"artifacts\": {},\n  \"signer\": \"\",\n  \"sig\": \"\"\n}");

  // The order of the JSON does not change what is verified.
  std::string reordered = std::string(R"({"sig":")") + kSig + R"(","signer":")" + kPub +
                          R"(","soakSecs":3600,"canary":["node-a","node-b"],"artifacts":{"linux-amd64":{"size":1048576,"sha256":")" +
                          std::string(64, 'e') + R"(","blob":")" + std::string(64, 'd') +
                          R"("},"darwin-arm64":{"blob":")" + std::string(64, 'b') + R"(","sha256":")" +
                          std::string(64, 'c') + R"(","size":2048}},"released":1765700000,"version":"v1.4.0"})";
  // Here the keys are in another order, the blanks are gone and the canary list is sorted, yet the
  // signature made from Sample still holds.
  auto r = Parse(reordered);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(Verify(*r, {kPub}).ok());
}

TEST(Manifest, ParseErrors) {
  struct Case {
    const char* in;
    const char* prefix;
  };
  // The first entry fails in the JSON parser and the next five on a type. The last two are well
  // formed and reach the version check at the end of Parse.
  const Case cases[] = {
      {"{", "release manifest is not valid JSON: "},
      {"[1]", "release manifest is not valid JSON: "},
      {R"({"version":"v1.0.0","released":"yesterday"})", "release manifest is not valid JSON: "},
      {R"({"version":"v1.0.0","released":1.5})", "release manifest is not valid JSON: "},
      {R"({"version":"v1.0.0","artifacts":{"x":{"size":"big"}}})", "release manifest is not valid JSON: "},
      {R"({"version":"v1.0.0","canary":"all"})", "release manifest is not valid JSON: "},
      {R"({"released":5})", "release manifest names no version"},
      {R"({"version":""})", "release manifest names no version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Parse(c.in);
    ASSERT_FALSE(r.ok());
    // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of
    // the message is left open, since part of it comes from the JSON parser.
    EXPECT_EQ(r.status().message().rfind(c.prefix, 0), 0u) << r.status().message();
  }
}

TEST(Version, Parse) {
  struct Case {
    const char* in;
    bool ok;
    int64_t major, minor, patch;
    const char* pre;
  };
  // Leading zeros are accepted, so "07" gives 7. Only one "v" is removed, which leaves "vv1.2.3"
  // with a letter in its first part. The 20 nines are all digits but do not fit an int64_t.
  const Case cases[] = {
      {"v1.2.3", true, 1, 2, 3, ""},
      {"1.2.3", true, 1, 2, 3, ""},
      {"  v1.2.3 \n", true, 1, 2, 3, ""},
      {"v1.2.3+build7", true, 1, 2, 3, "build7"},
      {"v1.2.3-rc.1+x", true, 1, 2, 3, "rc.1+x"},
      {"v10.0.07", true, 10, 0, 7, ""},
      {"v1.2", false, 0, 0, 0, ""},
      {"v1.2.3.4", false, 0, 0, 0, ""},
      {"v1.a.3", false, 0, 0, 0, ""},
      {"", false, 0, 0, 0, ""},
      {"vv1.2.3", false, 0, 0, 0, ""},
      {"v1..3", false, 0, 0, 0, ""},
      {"v1.2.99999999999999999999", false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseVersion(c.in);
    ASSERT_EQ(v.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(v.status().message(), base::Quote(c.in) + " is not a vMAJOR.MINOR.PATCH version");
      continue;
    }
    EXPECT_EQ(v->Major, c.major);
    EXPECT_EQ(v->Minor, c.minor);
    EXPECT_EQ(v->Patch, c.patch);
    EXPECT_EQ(v->Pre, c.pre);
    // Raw keeps the blanks that parsing trims off.
    EXPECT_EQ(v->Raw, c.in);
  }
  // The loop builds its expected text with base::Quote; these two spell it out, so the quoting
  // itself is checked, including the newline shown as an escape.
  EXPECT_EQ(ParseVersion("v1.2").status().message(), "\"v1.2\" is not a vMAJOR.MINOR.PATCH version");
  EXPECT_EQ(ParseVersion(" x\n").status().message(), "\" x\\n\" is not a vMAJOR.MINOR.PATCH version");
}

TEST(Version, Upgradeable) {
  struct Case {
    const char* cur;
    const char* next;
    bool ok, yes;
    const char* err;
  };
  // The step from rc9 to rc10 is expected to fail, which pins the comparison of suffixes as text.
  // "v1.2.3" and "1.2.3" count as the same version, because the parsed fields are compared and not
  // the texts.
  const Case cases[] = {
      {"v1.2.3", "v1.10.0", true, true, ""},
      {"v1.2.3", "v2.0.0", true, true, ""},
      {"v1.2.3", "v1.2.3", true, false, ""},
      {"v1.2.3", "1.2.3", true, false, ""},
      {"v1.2.3", "v1.2.2", false, false,
       "release manifest names v1.2.2, older than the running v1.2.3; auto-update does not go backwards"},
      {"v1.2.3-rc1", "v1.2.3", true, true, ""},
      {"v1.2.3", "v1.2.3-rc1", false, false,
       "release manifest names v1.2.3-rc1, older than the running v1.2.3; auto-update does not go backwards"},
      {"v1.2.3-rc1", "v1.2.3-rc2", true, true, ""},
      {"v1.2.3-rc9", "v1.2.3-rc10", false, false,
       "release manifest names v1.2.3-rc10, older than the running v1.2.3-rc9; auto-update does not go backwards"},
      {"dev", "v1.0.0", false, false,
       "this build reports version \"dev\", which is not a release version -- auto-update only moves between "
       "released builds"},
      {"v1.0.0", "latest", false, false,
       "release manifest names version \"latest\", which is not a release version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cur) + " -> " + c.next);
    auto r = Upgradeable(c.cur, c.next);
    // The message is read only when there is an error to show.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.status().message());
    if (c.ok) {
      EXPECT_EQ(*r, c.yes);
    } else {
      EXPECT_EQ(r.status().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace vexil::update
