/*
 * Checks JSON quoting, encoding, canonical form, UTF-8 repair and parsing by comparing exact
 * output text, so a one-byte change in the encoder's output shows up here. Encoding tests build a
 * value in code and pass it to the Encode helper, which sets the style and unwraps the result.
 * Parsing tests start from text and often feed the parsed value back through the encoder. The
 * tests share helper functions but no state.
 */
#include "base/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::string_literals;

// Declared key order differs from byte order at every level, and empty containers appear.
Json Sample() {
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({1, 2.5, Json::object(), Json::array()});
  Json c = Json::object();
  c["z"] = nullptr;
  c["y"] = true;
  c["B"] = "x";
  v["c"] = c;
  return v;
}

// A failed encode is recorded but does not stop the test: the caller gets an empty string, which
// none of the tests expects. Tests that want an error call EncodeJson directly.
std::string Encode(const Json& v, int indent, bool sort, bool html = false) {
  JsonStyle style;
  style.indent = indent;
  style.sort_keys = sort;
  style.escape_html = html;
  Result<std::string> r = EncodeJson(v, style);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : "";
}

TEST(JsonQuote, Table) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {"", false, R"("")"},
      {"a\"b\\c/d", false, R"("a\"b\\c/d")"},
      {"\n\r\t", false, R"("\n\r\t")"},
      {"\x00\x01\x1f"s, false, R"("\u0000\u0001\u001f")"},
      {"\b\f", false, R"("\u0008\u000c")"},
      {"\x7f", false, "\"\x7f\""},
      {"<a&b>", false, R"("<a&b>")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"\u2028\u2029", false, R"("\u2028\u2029")"},
      {"\u00e9\U0001F600\u00a0", true, "\"\u00e9\U0001F600\u00a0\""},
      {"a\xff" "b", false, R"("a\ufffdb")"},
      {"\xed\xa0\x80", false, R"("\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", false, R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonQuote(c.in, c.html), c.want) << c.in;
    // Long runs of plain bytes are skipped in blocks: the same escapes at every place in and
    // around a block, and in the bytes after the last whole one.
    const std::string inner = c.want.substr(1, c.want.size() - 2);
    for (size_t before = 0; before <= 40; ++before) {
      const std::string pre(before, 'p');
      // Each text holds 40 plain bytes around the case, so 41 positions are tried. With before = 3
      // the case sits after ppp and ahead of 37 q's; q is no continuation byte, so the truncated
      // \xe2\x82 stays broken there too.
      const std::string post(40 - before, 'q');
      EXPECT_EQ(JsonQuote(pre + c.in + post, c.html), "\"" + pre + inner + post + "\"") << c.in << " at " << before;
    }
  }
}

TEST(EncodeJson, CompactDeclaredAndSorted) {
  EXPECT_EQ(Encode(Sample(), -1, false), R"({"b":1,"a":[1,2.5,{},[]],"c":{"z":null,"y":true,"B":"x"}})");
  EXPECT_EQ(Encode(Sample(), -1, true), R"({"a":[1,2.5,{},[]],"b":1,"c":{"B":"x","y":true,"z":null}})");
}

TEST(EncodeJson, IndentShapes) {
  EXPECT_EQ(Encode(Sample(), 1, true),
            "{\n"
            " \"a\": [\n"
            "  1,\n"
            "  2.5,\n"
            "  {},\n"
            "  []\n"
            " ],\n"
            " \"b\": 1,\n"
            " \"c\": {\n"
            "  \"B\": \"x\",\n"
            "  \"y\": true,\n"
            "  \"z\": null\n"
            " }\n"
            "}");
  EXPECT_EQ(Encode(Sample(), 2, false),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [\n"
            "    1,\n"
            "    2.5,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"z\": null,\n"
            "    \"y\": true,\n"
            "    \"B\": \"x\"\n"
            "  }\n"
            "}");
  // Indent 0 still puts each element on its own line, just without leading spaces; -1 is what
  // gives the compact form.
  EXPECT_EQ(Encode(Json::parse(R"({"k":[1,{"x":2}]})"), 0, false),
            "{\n\"k\": [\n1,\n{\n\"x\": 2\n}\n]\n}");
  EXPECT_EQ(Encode(Json::object(), 2, false), "{}");
  EXPECT_EQ(Encode(Json::array(), 2, false), "[]");
  EXPECT_EQ(Encode(Json("s"), 2, false), R"("s")");
}

TEST(EncodeJson, SortsByBytesRecursivelyInsideArrays) {
  Json inner = Json::object();
  inner["\xc3\xa9"] = 1;  // é sorts after every ASCII key
  inner["z"] = 2;
  inner["Z"] = 3;
  inner["a"] = 4;
  Json v = Json::array({inner});
  // Key bytes must compare as unsigned: Z is 0x5a, a is 0x61, z is 0x7a and é starts with 0xc3. As
  // a signed char 0xc3 would be -61 and sort first.
  EXPECT_EQ(Encode(v, -1, true), "[{\"Z\":3,\"a\":4,\"z\":2,\"\xc3\xa9\":1}]");
}

TEST(EncodeJson, HtmlEscapesInKeysAndValues) {
  Json v = Json::object();
  v["<k>"] = "a&b";
  EXPECT_EQ(Encode(v, -1, false, true), R"({"\u003ck\u003e":"a\u0026b"})");
  EXPECT_EQ(Encode(v, -1, false, false), R"({"<k>":"a&b"})");
}

TEST(EncodeJson, Numbers) {
  struct Case {
    Json in;
    std::string want;
  };
  // Doubles with a whole value print without a fraction, and the switch to an exponent lies
  // between 1e20 and 1e21. The two integer limits must not pass through double: the uint64 maximum
  // would round up to 18446744073709551616.
  const Case cases[] = {
      {Json(3.0), "3"},
      {Json(3), "3"},
      {Json(-5), "-5"},
      {Json(0.5), "0.5"},
      {Json(-0.0), "-0"},
      {Json(1e-7), "1e-7"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(1.5e-10), "1.5e-10"},
      {Json(1e100), "1e+100"},
      {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in, -1, false), c.want);
}

TEST(EncodeJson, NonFiniteIsAnError) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json in;
    std::string message;
  };
  const Case cases[] = {
      {Json(std::nan("")), "json: unsupported value: NaN"},
      {Json(inf), "json: unsupported value: +Inf"},
      {Json::array({1, Json::object({{"x", -inf}})}), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    Result<std::string> r = EncodeJson(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.message);
  }
}

TEST(CanonicalJson, CompactSortedNoHtmlEscapes) {
  Json v = Json::object();
  v["b"] = "<&>";
  v["a"] = Json::array({std::nan(""), 3.0, 1e21});
  // Unlike EncodeJson, CanonicalJson returns a plain string with no status, so NaN comes out as
  // null rather than as an error.
  EXPECT_EQ(CanonicalJson(v), R"({"a":[null,3,1e+21],"b":"<&>"})");
  EXPECT_EQ(CanonicalJson(Json()), "null");
}

TEST(ValidUtf8, Table) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string in, want;
  };
  // Each bad byte here gives one U+FFFD: the truncated \xe2\x82 gives two, the surrogate
  // \xed\xa0\x80 three, and the overlong \xc0\x80 two with the x after it kept.
  const Case cases[] = {
      {"abc", "abc"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82", r + r},
      {"\xed\xa0\x80", r + r + r},
      {"\xc0\x80x", r + r + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.want) << c.in;
}

TEST(ParseJson, KeepsIntegersAndOrder) {
  Result<Json> r = ParseJson(R"({"z":1,"a":1.0,"m":[true,null,"s"]})");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE((*r)["z"].is_number_integer());
  // 1.0 keeps its floating-point kind in the parsed value, yet the encoder writes it as 1, so the
  // kind does not survive a trip through text.
  EXPECT_TRUE((*r)["a"].is_number_float());
  EXPECT_EQ(Encode(*r, -1, false), R"({"z":1,"a":1,"m":[true,null,"s"]})");
}

TEST(ParseJson, InvalidUtf8BecomesReplacementCharacters) {
  Result<Json> r = ParseJson("{\"k\xff\":\"a\xe2\x82z\"}");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->begin().key(), "k\xef\xbf\xbd");
  EXPECT_EQ(r->begin().value().get<std::string>(), "a\xef\xbf\xbd\xef\xbf\xbdz");
}

TEST(ParseJson, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("a\ud800b")", "a\xef\xbf\xbd" "b"},
      {R"("\udc00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    Result<Json> r = ParseJson(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
    EXPECT_EQ(r->get<std::string>(), c.want) << c.in;
  }
}

TEST(ParseJson, GarbageIsAnErrorNotAnException) {
  const std::string cases[] = {"", "{", "[1,]", "nul", "1 2", "{\"a\" 1}", "'x'", "\xff", "[\"\\x\"]",
                               "{\"a\":1,}"};
  for (const auto& in : cases) {
    Result<Json> r = ParseJson(in);
    ASSERT_FALSE(r.ok()) << in;
    // rfind with position 0 matches only at the start, so this tests for the prefix. The next
    // check keeps the JSON library's own exception text out of the message.
    EXPECT_EQ(r.status().message().rfind("invalid json: ", 0), 0u) << r.status().message();
    EXPECT_EQ(r.status().message().find("json.exception"), std::string::npos) << r.status().message();
  }
}

// Nested(2, '[', ']') gives [[]]. With braces the result is no longer valid JSON from two levels
// on, as {{}} has no keys, so it serves only for depth checks.
std::string Nested(int n, char open, char close) {
  return std::string(static_cast<size_t>(n), open) + std::string(static_cast<size_t>(n), close);
}

TEST(ParseJson, DeepNestingIsRefused) {
  EXPECT_TRUE(ParseJson(Nested(kMaxJsonDepth, '[', ']')).ok());
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'{', '}'}}) {
    // The brace text is invalid JSON as well as too deep, and the message must still name the
    // depth, so depth has to be judged ahead of the missing keys.
    Result<Json> r = ParseJson(Nested(kMaxJsonDepth + 1, open, close));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), "invalid json: exceeded max depth");
  }
  // Brackets inside strings do not count.
  EXPECT_TRUE(ParseJson("[\"" + std::string(20000, '[') + "\"]").ok());
}

// Whatever the decoder takes, the encoder writes back, in every style; deeper values built in
// code are refused rather than recursed into. 9,000 levels used to overflow the sanitizer build's
// stack in the encoder.
TEST(EncodeJson, TakesEveryDecodableDepthAndRefusesDeeper) {
  Result<Json> deepest = ParseJson(Nested(kMaxJsonDepth, '[', ']'));
  ASSERT_TRUE(deepest.ok());
  EXPECT_FALSE(Encode(*deepest, 1, true).empty());
  EXPECT_EQ(CanonicalJson(*deepest), Nested(kMaxJsonDepth, '[', ']'));

  Json deeper = Json::array();
  // Wraps from the inside out, moving the value so that no round copies the nest built so far. The
  // empty array plus 9000 wraps makes 9001 levels.
  for (int i = 0; i < 9000; ++i) deeper = Json::array({std::move(deeper)});
  Result<std::string> r = EncodeJson(deeper);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "json: nesting too deep");
  EXPECT_EQ(CanonicalJson(deeper), "null");
  EXPECT_FALSE(ParseJson(Nested(9000, '[', ']')).ok());
}

TEST(JsonDepthWithin, CountsOnlyBracketsOutsideStrings) {
  EXPECT_TRUE(JsonDepthWithin("", 0));
  EXPECT_TRUE(JsonDepthWithin("[{}]", 2));
  EXPECT_FALSE(JsonDepthWithin("[{}]", 1));
  // The escaped quote does not end the second string, so its brackets stay uncounted and only the
  // outer array is open.
  EXPECT_TRUE(JsonDepthWithin(R"(["[[[", "\"[[["])", 1));
  // Depth is the number of brackets open at once, not the number seen.
  EXPECT_TRUE(JsonDepthWithin("[][][]", 1));
  EXPECT_FALSE(JsonDepthWithin(Nested(257, '{', '}'), 256));
  EXPECT_TRUE(JsonDepthWithin(Nested(256, '{', '}'), 256));
}

// -0 keeps its sign through the canonical form: written "-0", read back as the floating-point -0
// (not the integer 0, whose canonical form is "0").
TEST(ParseJson, NegativeZeroStaysAFloat) {
  for (const std::string in : {"-0", "-0.0", "-0e0", "[-0]", "{\"a\":-0}", " -0 ", "[1,-0,2]"}) {
    Result<Json> v = ParseJson(in);
    ASSERT_TRUE(v.ok()) << in;
    const std::string c = CanonicalJson(*v);
    Result<Json> back = ParseJson(c);
    ASSERT_TRUE(back.ok()) << c;
    // Texts are compared because -0.0 == 0.0 is true, so comparing the values would not notice a
    // lost sign.
    EXPECT_EQ(CanonicalJson(*back), c) << in;
    EXPECT_NE(c.find("-0"), std::string::npos) << in << " -> " << c;
  }
  Result<Json> z = ParseJson("-0");
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(z->is_number_float());
  EXPECT_TRUE(std::signbit(z->get<double>()));
  // Other numbers keep their kinds; a minus inside an exponent or a string is not touched.
  for (const auto& [in, canon] : std::vector<std::pair<std::string, std::string>>{
           {"0", "0"}, {"-1", "-1"}, {"-01", ""}, {"1e-0", "1"}, {"[\"-0\"]", "[\"-0\"]"},
           {"-10", "-10"}, {"-0.5", "-0.5"}}) {
    Result<Json> v = ParseJson(in);
    // An empty canon marks text that must be refused, here -01 with its leading zero.
    if (canon.empty()) {
      EXPECT_FALSE(v.ok()) << in;
      continue;
    }
    ASSERT_TRUE(v.ok()) << in;
    EXPECT_EQ(CanonicalJson(*v), canon) << in;
  }
  EXPECT_TRUE(ParseJson("-10")->is_number_integer());
}

TEST(ParseJson, RoundTripThroughEncoder) {
  // The numbers are already in the encoder's own spelling: 1e21 without the plus sign would parse
  // but come back as 1e+21 and break the comparison.
  const std::string text = R"({"name":"<x>","n":[1e-7,1e+21,0.5,-3],"o":{}})";
  Result<Json> r = ParseJson(text);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(Encode(*r, -1, false), text);
  EXPECT_EQ(Encode(*r, -1, false, true), R"({"name":"\u003cx\u003e","n":[1e-7,1e+21,0.5,-3],"o":{}})");
}

}  // namespace
}  // namespace base
