/*
 * Exercises the codec from both sides: exact bytes and exact error messages for encoding and
 * decoding, the depth and memory bounds, the typed dictionary lookups, and a randomized round
 * trip. Most tests are tables of input and expected result run through one loop, so a new case is
 * usually one more row. Error texts are compared in full, so rewording a message in the codec
 * means changing the rows here.
 */
#include "bencode/bencode.h"

#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/format.h"

namespace vexil::bencode {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. The empty string returned on failure
// matches no expected encoding, since every encoding has at least two bytes.
std::string MustEncode(const Value& v) {
  auto r = Encode(v);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : "";
}

TEST(Encode, GoldenBytes) {
  struct Case {
    Value in;
    std::string want;
  };
  // The lowest int64 is written as a subtraction because its magnitude does not fit a long long
  // literal. Strings holding a zero byte are given an explicit length, as a plain literal would
  // end at the zero.
  const Case cases[] = {
      {Dict{{"b", 1}, {"a", "x"}}, "d1:a1:x1:bi1ee"},
      {Dict{{"only", nullptr}}, "de"},
      {Dict{{"a", nullptr}, {"b", 2}}, "d1:bi2ee"},
      {3.0, "i3e"},
      {-2.0, "i-2e"},
      {42, "i42e"},
      {int64_t{-9223372036854775807LL - 1}, "i-9223372036854775808e"},
      {"", "0:"},
      {std::string("a\0b", 3), std::string("3:a\0b", 5)},
      {List{}, "le"},
      {List{1, "spam", List{}}, "li1e4:spamlee"},
      // Byte order: upper-case before lower-case, a prefix before its extensions.
      {Dict{{"ab", 1}, {"a", 2}, {"Z", 3}, {"\xff", 4}}, "d1:Zi3e1:ai2e2:abi1e1:\xffi4ee"},
      {Dict{{"m", Dict{{"vexil_sync", 1}}}, {"v", "brelmont 0.1"}},
       "d1:md10:vexil_synci1ee1:v12:brelmont 0.1e"},
  };
  for (const auto& c : cases) EXPECT_EQ(MustEncode(c.in), c.want);
}

TEST(Encode, Refusals) {
  struct Case {
    Value in;
    std::string want;
  };
  // 3.5 fails the whole-number test and 1e300 the range test, so each of the float refusals is
  // covered.
  const Case cases[] = {
      {3.5, "bencode: non-integer number 3.5"},
      {std::nan(""), "bencode: non-integer number NaN"},
      {1e300, "bencode: number out of range 1e+300"},
      {true, "bencode: cannot encode bool"},
      {nullptr, "bencode: cannot encode null"},
      // The first failing item ends the encoding, wherever it sits.
      {List{1, false, 2.5}, "bencode: cannot encode bool"},
      {Dict{{"a", 1}, {"b", Dict{{"c", 0.25}}}}, "bencode: non-integer number 0.25"},
  };
  for (const auto& c : cases) {
    auto r = Encode(c.in);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.status().message(), c.want);
  }
}

TEST(Decode, Values) {
  EXPECT_EQ(*Decode("i42e"), Value(42));
  EXPECT_EQ(*Decode("i-7e"), Value(-7));
  EXPECT_EQ(*Decode("i+7e"), Value(7));
  EXPECT_EQ(*Decode("i12xe"), Value(12));  // text after the digits is ignored
  EXPECT_EQ(*Decode("i9223372036854775807e"), Value(int64_t{9223372036854775807LL}));
  EXPECT_EQ(*Decode("i-9223372036854775808e"), Value(int64_t{-9223372036854775807LL - 1}));
  EXPECT_EQ(*Decode("0:"), Value(""));
  EXPECT_EQ(*Decode("3x:abc"), Value("abc"));  // text between the digits and the colon is ignored
  EXPECT_EQ(*Decode("l4:spami3ee"), Value(List{"spam", 3}));
  EXPECT_EQ(*Decode("d1:ai1e1:ai2ee"), Value(Dict{{"a", 2}}));  // a repeated key replaces
  EXPECT_EQ(*Decode("d1:bi1e1:ai2ee"), Value(Dict{{"a", 2}, {"b", 1}}));
}

// The decoder takes keys in any order, but re-encoding writes them sorted, so the output need not
// match the input byte for byte.
TEST(Decode, ReencodingSortsKeys) {
  auto v = Decode("d1:bi1e1:ali1e1:xee");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(MustEncode(*v), "d1:ali1e1:xe1:bi1ee");
}

TEST(Decode, RoundTrip) {
  // Covers a string with a zero byte and a 0xff byte, negative and zero integers, and empty
  // containers inside a list. The order in which keys are listed does not matter to the
  // comparison.
  Value v = Dict{{"t", "ops"},
                 {"ops", std::string("[{\"x\":1}]\0\xff", 12)},
                 {"n", List{int64_t{-1}, 0, Dict{}, List{List{}}}},
                 {"more", 1}};
  std::string enc = MustEncode(v);
  auto back = Decode(enc);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, v);
}

TEST(Decode, Errors) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The rows separate failures that look alike: 9223372036854775807 parses as a length and then
  // overruns the buffer, while twenty nines fail in the number reader. "d1:a" has a complete key,
  // and is truncated where its value should start.
  const Case cases[] = {
      {"", "bencode: truncated"},
      {"l", "bencode: truncated"},
      {"d", "bencode: truncated"},
      {"d1:ai1e", "bencode: truncated"},
      {"li1e", "bencode: truncated"},
      {"d1:a", "bencode: truncated"},
      {"4abc", "bencode: bad string length"},
      {"5:abc", "bencode: string overruns buffer"},
      {"9223372036854775807:x", "bencode: string overruns buffer"},
      {"99999999999999999999:x", "bencode: number out of range \"99999999999999999999\""},
      {"i42", "bencode: unterminated int"},
      {"ie", "bencode: bad number \"\""},
      {"i-e", "bencode: bad number \"-\""},
      {"ixe", "bencode: bad number \"x\""},
      {"i9223372036854775808e", "bencode: number out of range \"9223372036854775808\""},
      {"di1ei2ee", "bencode: non-string dict key"},
      {"x", "bencode: bad type byte 'x'"},
      {std::string(1, '\0'), "bencode: bad type byte '\\x00'"},
      {"l1:ax", "bencode: bad type byte 'x'"},  // nested errors pass up unchanged
      {"i42e0", "bencode: 1 trailing bytes"},
      {"dei1ei2e", "bencode: 6 trailing bytes"},
      {std::string(kMaxDepth + 1, 'l'), "bencode: nesting too deep"},
  };
  for (const auto& c : cases) {
    auto r = Decode(c.in);
    ASSERT_FALSE(r.ok()) << base::Quote(c.in);
    EXPECT_EQ(r.status().message(), c.want) << base::Quote(c.in);
  }
}

// The partner of the last row above: kMaxDepth lists are accepted, one more is refused.
TEST(Decode, NestingAtTheLimitIsAccepted) {
  std::string in = std::string(kMaxDepth, 'l') + std::string(kMaxDepth, 'e');
  EXPECT_TRUE(Decode(in).ok());
}

TEST(Decode, BudgetBoundsTheDecodedForm) {
  struct Case {
    const char* what;
    std::string in;
    bool fits;
  };
  // The refused rows are built from tiny units that decode to far more memory than they take as
  // input. For "small integers", 60,002 input bytes allow 496,400, yet 20,000 items grow the list
  // to 32,768 slots, leaving about 15 bytes a slot, less than a Value needs.
  auto repeat = [](const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
  };
  std::string keys = "d";
  // Zero padding makes all 5000 keys distinct and equally long, so no entry replaces another. Each
  // takes 9 input bytes and so adds 72 to the budget, less than one entry costs.
  for (int i = 0; i < 5000; ++i) keys += fmt::format("5:k{:04}le", i);
  keys += "e";
  const Case cases[] = {
      {"empty lists", "l" + repeat("le", 20'000) + "e", false},
      {"empty dictionaries", "l" + repeat("de", 20'000) + "e", false},
      {"small integers", "l" + repeat("i1e", 20'000) + "e", false},
      {"many keys", keys, false},
      {"long strings", "l" + repeat("1000:" + std::string(1000, 's'), 40) + "e", true},
      {"a hello", "d4:name3:bee4:node64:" + std::string(64, 'a') + "4:porti7000e1:t5:hello3:ver6:2.1.70e", true},
  };
  for (const auto& c : cases) {
    // Shows that the input is well formed, so a refusal below can come only from the budget.
    ASSERT_TRUE(Decode(c.in).ok()) << c.what;  // no budget: decoded as before
    auto r = Decode(c.in, DecodeBudget(c.in.size()));
    EXPECT_EQ(r.ok(), c.fits) << c.what;
    // The message is checked only when a refusal was both expected and received; a mismatch has
    // already been reported above.
    if (!c.fits && !r.ok()) {
      EXPECT_EQ(r.status().message(), "bencode: decoded form too large") << c.what;
    }
  }
}

// A key that is absent and a key of the wrong kind must look the same to the caller.
TEST(DictHelpers, TypedLookups) {
  Dict d{{"n", 5}, {"s", "x"}, {"m", Dict{{"k", 1}}}, {"l", List{}}};
  EXPECT_EQ(GetInt(d, "n"), 5);
  EXPECT_EQ(GetInt(d, "s"), std::nullopt);
  EXPECT_EQ(GetInt(d, "absent"), std::nullopt);
  ASSERT_NE(GetString(d, "s"), nullptr);
  EXPECT_EQ(*GetString(d, "s"), "x");
  EXPECT_EQ(GetString(d, "n"), nullptr);
  ASSERT_NE(GetDict(d, "m"), nullptr);
  EXPECT_EQ(GetDict(d, "l"), nullptr);
  EXPECT_NE(GetList(d, "l"), nullptr);
}

// Random and mutated inputs: decoding either succeeds (and then re-encodes to a value that decodes
// to the same thing) or reports an error; it never crashes or reads out of bounds.
TEST(Decode, RandomInputsNeverCrash) {
  // The fixed seed gives the same inputs on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20240601);
  const std::string seeds[] = {
      "d1:md10:vexil_synci1ee1:v12:brelmont 0.1e",
      "d1:t3:ops3:ops9:[{\"a\":1}]4:morei1ee",
      "li1ei-2e0:le4:spamd1:xi0eee",
      "d8:msg_typei1e5:piecei0e10:total_sizei16384ee",
  };
  // Bytes that mean something to the decoder; 'e' appears twice, so closing bytes are drawn more
  // often. The "- 1" in the draws below leaves out the terminating zero.
  const char alphabet[] = "0123456789:ield-+xe";
  for (int iter = 0; iter < 60000; ++iter) {
    std::string in;
    if (iter % 2 == 0) {
      in = seeds[rng() % std::size(seeds)];
      int edits = 1 + static_cast<int>(rng() % 4);
      // Stops once erasing has emptied the string, as the modulo below would then divide by zero.
      for (int e = 0; e < edits && !in.empty(); ++e) {
        size_t pos = rng() % in.size();
        switch (rng() % 4) {
          case 0: in[pos] = static_cast<char>(rng()); break;
          case 1: in[pos] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
          // erase stops at the end of the string, so a count reaching past it is harmless.
          case 2: in.erase(pos, 1 + rng() % 3); break;
          default: in.insert(pos, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
        }
      }
    } else {
      size_t n = rng() % 48;
      for (size_t i = 0; i < n; ++i) {
        in.push_back(rng() % 3 == 0 ? static_cast<char>(rng())
                                     : alphabet[rng() % (sizeof(alphabet) - 1)]);
      }
    }
    auto r = Decode(in);
    if (!r.ok()) {
      // rfind from position 0 can match only at the start, so this checks the prefix.
      EXPECT_EQ(r.status().message().rfind("bencode: ", 0), 0u) << r.status().message();
      continue;
    }
    // Decoding yields only integers, strings, lists and dictionaries, all of which the encoder
    // accepts. Values are compared rather than bytes, because "i+7e" comes back as "i7e".
    auto enc = Encode(*r);
    ASSERT_TRUE(enc.ok()) << base::Quote(in);
    auto again = Decode(*enc);
    ASSERT_TRUE(again.ok()) << base::Quote(in);
    EXPECT_EQ(*again, *r) << base::Quote(in);
  }
}

}  // namespace
}  // namespace vexil::bencode
