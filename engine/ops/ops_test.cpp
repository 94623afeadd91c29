/*
 * Pins down the signed payload, the JSON record, the validity rules and the buffer promise of
 * Records::Add. The signing and validity tests start from SampleOp, a correctly signed operation
 * with fixed fields, and change one thing at a time, so that a failure points at one rule. Fixed
 * signatures and a spelled-out record guard against a change that alters writing and reading
 * alike, which round trips alone would not notice.
 */
#include "ops/ops.h"

#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "keys/keys.h"

namespace vexil::ops {
namespace {

// The three belong together: the seed yields this public key, and the key's fingerprint is this
// node id. Change one and the others, with the fixed signatures below, no longer fit.
const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* kPubHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const char* kNodeID = "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";

std::string Seed() { return base::HexDecode(kSeedHex).value(); }

Op SampleOp() {
  Op op;
  op.NodeID = kNodeID;
  op.Seq = 1;
  op.TS = 1700000000000;
  op.Type = "file_add";
  // The angle brackets make the JSON record escape something, while the payload must carry them
  // unescaped.
  op.Body = R"({"name":"a<b>.txt","size":-3})";
  Sign(op, Seed());
  return op;
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(OpsTest, PayloadAndSignatureKnownAnswer) {
  Op op = SampleOp();
  EXPECT_EQ(OpPayload(op), std::string("vexilop1\n") + kNodeID +
                               "\n1\n1700000000000\nfile_add\n{\"name\":\"a<b>.txt\",\"size\":-3}");
  EXPECT_EQ(op.Pubkey, kPubHex);
  // Signature computed independently of this code base over the same payload bytes.
  EXPECT_EQ(op.Sig,
            "be326a7c3bc6ea8e4a97a88ee2d6fed7cd49d1af4e46e6e5086c9040cc489d96db2a4505ba2f623527836c"
            "0414e32e737aa8af466e21a0a04ccd71b11bc4cb09");
  EXPECT_TRUE(Valid(op));

  // With an empty body the payload ends in the line feed after the type; negative numbers keep
  // their sign.
  Op neg;
  neg.NodeID = kNodeID;
  neg.Seq = -2;
  neg.TS = -5;
  neg.Type = "x";
  EXPECT_EQ(OpPayload(neg), std::string("vexilop1\n") + kNodeID + "\n-2\n-5\nx\n");
  Sign(neg, Seed());
  EXPECT_EQ(neg.Sig,
            "919681a124fcec708de70b23d757a76d6e7678ef4621bcc2134fe595887cd221af91447069d419fe9830da"
            "a3f55e6dfead1c4b3476a0ed7478dacb635a260b02");
  EXPECT_TRUE(Valid(neg));
}

TEST(OpsTest, ValidityTable) {
  const Op good = SampleOp();
  ASSERT_TRUE(Valid(good));
  auto other_pub = keys::KeypairFromSeed(keys::GenerateSeed()).first;
  struct Case {
    const char* name;
    std::function<void(Op&)> change;
    bool valid;
  } cases[] = {
      {"unchanged", [](Op&) {}, true},
      {"upper-case sig", [](Op& o) { o.Sig = Upper(o.Sig); }, true},
      {"upper-case pubkey", [](Op& o) { o.Pubkey = Upper(o.Pubkey); }, true},
      {"upper-case node id", [](Op& o) { o.NodeID = Upper(o.NodeID); }, false},
      {"node id changed", [](Op& o) { o.NodeID[0] = '3'; }, false},
      {"seq changed", [](Op& o) { o.Seq = 2; }, false},
      {"ts changed", [](Op& o) { o.TS += 1; }, false},
      {"type changed", [](Op& o) { o.Type = "file_rm"; }, false},
      {"body changed", [](Op& o) { o.Body = R"({"name":"a<b>.txt","size":-4})"; }, false},
      {"body whitespace", [](Op& o) { o.Body = R"({"name": "a<b>.txt","size":-3})"; }, false},
      // A signature by another key that does verify, but the key is not the author's.
      {"other author's key",
       [](Op& o) {
         // The node id signed here is already the sample's, so the signature verifies and only the
         // fingerprint comparison can refuse the operation.
         std::string seed = keys::GenerateSeed();
         Sign(o, seed);
         o.NodeID = std::string(kNodeID);
       },
       false},
      {"pubkey not hex", [](Op& o) { o.Pubkey[0] = 'z'; }, false},
      {"pubkey 31 bytes", [](Op& o) { o.Pubkey.resize(62); }, false},
      {"pubkey 33 bytes", [](Op& o) { o.Pubkey += "00"; }, false},
      {"pubkey other node", [&](Op& o) { o.Pubkey = base::HexEncode(other_pub); }, false},
      {"sig odd length", [](Op& o) { o.Sig.pop_back(); }, false},
      {"sig 63 bytes", [](Op& o) { o.Sig.resize(126); }, false},
      {"sig 65 bytes", [](Op& o) { o.Sig += "00"; }, false},
      {"sig empty", [](Op& o) { o.Sig.clear(); }, false},
      {"sig flipped", [](Op& o) { o.Sig[5] = o.Sig[5] == '0' ? '1' : '0'; }, false},
  };
  // Each change works on a fresh copy and, save for the other author's key, is not followed by a
  // new signature, so cases do not affect one another.
  for (const auto& c : cases) {
    Op op = good;
    c.change(op);
    EXPECT_EQ(Valid(op), c.valid) << c.name;
  }
}

TEST(OpsTest, JsonGoldenAndRoundTrip) {
  Op op = SampleOp();
  std::string want = std::string("{\"node_id\":\"") + kNodeID +
                     "\",\"seq\":1,\"ts\":1700000000000,\"type\":\"file_add\",\"body\":"
                     "\"{\\\"name\\\":\\\"a\\u003cb\\u003e.txt\\\",\\\"size\\\":-3}\",\"sig\":\"" +
                     op.Sig + "\",\"pubkey\":\"" + kPubHex + "\"}";
  EXPECT_EQ(ToJson(op), want);
  auto back = FromJson(ToJson(op));
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, op);
  // Reading undoes the escapes, so the body has the signed bytes again and the signature still
  // holds.
  EXPECT_TRUE(Valid(*back));
  auto parsed = base::ParseJson(ToJson(op));
  ASSERT_TRUE(parsed.ok());
  auto from_value = FromJsonValue(*parsed);
  ASSERT_TRUE(from_value.ok());
  EXPECT_EQ(*from_value, op);

  // INT64_MIN takes the signed branch of GetInt and INT64_MAX is the last value the unsigned
  // branch accepts. The body need not be valid JSON here, as FromJson checks only its depth.
  Op extremes;
  extremes.Seq = INT64_MIN;
  extremes.TS = INT64_MAX;
  extremes.Body = "line\nbreak \xe2\x80\xa8 \"q\" &";
  auto r = FromJson(ToJson(extremes));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, extremes);
}

TEST(OpsTest, FromJsonErrors) {
  // An absent key is fine, a present one of the wrong type is not. The ts is one above INT64_MAX,
  // and a body must be a string of JSON, not an object.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {R"({"seq":5,"extra":[1,2]})", true},
      {"[]", false},
      {"not json", false},
      {R"({"seq":"5"})", false},
      {R"({"seq":1.5})", false},
      {R"({"ts":9223372036854775808})", false},
      {R"({"type":7})", false},
      {R"({"body":{"a":1}})", false},
      {R"({"body":"[[[[]]]]"})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(FromJson(c.text).ok(), c.ok) << c.text;
}

// A body nested deeper than any node decodes (a meta_set whose value was 9,000 levels deep used to
// overflow the encoder's stack at apply) is malformed: the record does not read, and a genuine
// signature over it does not make it valid.
TEST(OpsTest, BodiesNestedTooDeepAreMalformed) {
  auto nested = [](int n) { return R"({"key":"k","value":)" + std::string(n, '[') + std::string(n, ']') + "}"; };
  // With the enclosing object the first depth lands exactly on the limit and the second one past
  // it.
  for (int depth : {base::kMaxJsonDepth - 1, base::kMaxJsonDepth, 9000}) {
    Op op = SampleOp();
    op.Body = nested(depth);  // the object adds one level
    // Signed again after the change, so depth is the only ground for refusal.
    Sign(op, Seed());
    const bool fits = depth + 1 <= base::kMaxJsonDepth;
    EXPECT_EQ(Valid(op), fits) << depth;
    // ToJson does not check depth, so the refusal comes from the reading side.
    auto back = FromJson(ToJson(op));
    EXPECT_EQ(back.ok(), fits) << depth;
    if (!fits) {
      EXPECT_EQ(back.status().message(), "op field body: nested too deep");
    }
  }
  // Brackets inside the body's strings are text, not nesting.
  Op op = SampleOp();
  op.Body = R"({"name":")" + std::string(9000, '[') + R"("})";
  Sign(op, Seed());
  EXPECT_TRUE(Valid(op));
  EXPECT_TRUE(FromJson(ToJson(op)).ok());
}

// Work told of the text reads it in place until it is settled: after each record the text keeps
// room for a batch's closing bracket, so adding it never moves the buffer under that work.
TEST(OpsTest, RecordsWatchedKeepRoomForTheClosingBracket) {
  struct Watch : RecordsWatch {
    const char* settledAt = nullptr;  // the buffer work may read; null once settled
    void Reached(const std::string& text) override { settledAt = text.data(); }
    void Settle() override { settledAt = nullptr; }
  };
  // The steps vary the body lengths, so records end at many different distances from the buffer's
  // end: step 97 gives lengths 0, 97, 194 and, at i = 8, 776 % 700 = 76.
  for (size_t step = 1; step <= 97; step += 3) {
    Records r;
    Watch w;
    for (size_t i = 0; i < 300; ++i) {
      const std::string body((i * step) % 700, 'b');
      r.Add(std::string(64, 'a'), int64_t(i + 1), 1'700'000'000'000, "add", body, "s", "p", &w);
      ASSERT_EQ(w.settledAt, r.Text.data());
      // Strictly less, as one free byte is needed for the bracket.
      ASSERT_LT(r.Text.size(), r.Text.capacity()) << "step " << step << ", record " << i;
      r.Text += ']';
      ASSERT_EQ(w.settledAt, r.Text.data()) << "step " << step << ", record " << i;
      // Taken off again so that the next record's comma follows the last record.
      r.Text.pop_back();
    }
  }
}

}  // namespace
}  // namespace vexil::ops
