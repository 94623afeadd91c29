/*
 * Pins the exact text of the formatting functions with tables of inputs and expected strings, one
 * loop per table. The rows cluster around the places where the output changes shape: unit
 * boundaries, exponent thresholds, zero, the integer limits and malformed UTF-8. Because stored
 * data and messages depend on these forms, a changed expectation here means a changed format, not
 * just a changed test.
 */
#include "base/format.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::literals;

// Covers three outcomes: runes copied as they are, valid but non-printable runes escaped by code
// point, and undecodable bytes escaped one by one. The truncated "\xe2\x82" therefore yields two
// \x escapes, not one.
TEST(Quote, Table) {
  struct Case {
    // A std::string keeps its length, so the row built with the s suffix can hold a zero byte, at
    // which a plain C string would end.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"\x00\xc3\xa9\xc2\xa0\xf0\x9f\x98\x80\xff"s, "\"\\x00\xc3\xa9\\u00a0\xf0\x9f\x98\x80\\xff\""},
      {"\a\b\f\n\r\t\v\\\"", R"("\a\b\f\n\r\t\v\\\"")"},
      {"it's", R"("it's")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      // Format characters, other spaces, separators, private use, noncharacters: escaped.
      {"a\u200bb", R"("a\u200bb")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u3000", R"("\u3000")"},
      {"\u2028", R"("\u2028")"},
      {"\ue000", R"("\ue000")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      // Marks, symbols, letters of other scripts: kept.
      {"e\u0301 \u20ac \u00e9\u4e2d", "\"e\u0301 \u20ac \u00e9\u4e2d\""},
      // A correctly encoded U+FFFD is an ordinary printable symbol.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Invalid sequences: each bad byte on its own.
      {"\x80", R"("\x80")"},
      {"\xc3", R"("\xc3")"},
      {"\xc3(", R"("\xc3(")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},
  };
  // On failure the input is shown as hex, since many rows contain bytes that do not print.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << HexPrefix(c.in, 64);
}

TEST(QuoteByte, Table) {
  struct Case {
    unsigned char in;
    std::string want;
  };
  const Case cases[] = {
      {'x', "'x'"},
      {'\'', R"('\'')"},
      {'"', R"('"')"},
      {'\\', R"('\\')"},
      {'\n', R"('\n')"},
      {'\a', R"('\a')"},
      {0x00, R"('\x00')"},
      {0x7f, R"('\x7f')"},
      {0x80, R"('\u0080')"},
      {0xa0, R"('\u00a0')"},
      {0xad, R"('\u00ad')"},
      {0xe9, "'\xc3\xa9'"},
      {0xff, "'\xc3\xbf'"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteByte(c.in), c.want) << int(c.in);
}

// U+FFFD appears with three sizes: 0 for empty input, 1 for a bad byte and 3 for a real encoded
// U+FFFD. Callers need the size to tell them apart, so both fields are checked.
TEST(DecodeRune, Table) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"", 0xFFFD, 0},
      {"a", U'a', 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xff", 0xFFFD, 1},
      {"\xc1\xbf", 0xFFFD, 1},      // overlong
      {"\xe0\x80\x80", 0xFFFD, 1},  // overlong
      {"\xed\xbf\xbf", 0xFFFD, 1},  // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1},
      {"\xf0\x9f\x98", 0xFFFD, 1},  // truncated
  };
  for (const auto& c : cases) {
    DecodedRune r = DecodeRune(c.in);
    EXPECT_EQ(r.rune, c.rune) << HexPrefix(c.in, 8);
    EXPECT_EQ(r.size, c.size) << HexPrefix(c.in, 8);
  }
}

// Rows sit on both sides of the unit changes, such as 999ns and 1000ns. The two extreme rows show
// that negating the smallest int64 does not overflow: its magnitude is one more than the maximum,
// hence the final digit 8 instead of 7.
TEST(FormatDuration, Table) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  // The largest count is 9223372036.854775807 seconds: 2562047 hours take 9223369200 of them, and
  // the remaining 2836 are 47 minutes and 16 seconds.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1000001ns, "1.000001ms"},
      {83ms, "83ms"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {64s, "1m4s"},
      {300s, "5m0s"},
      {2h, "2h0m0s"},
      {1h + 2min + 3004ms, "1h2m3.004s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

TEST(ShortForms, HexPrefixAndShort) {
  // The limit counts input bytes, not hex digits, so 2 gives four digits and the third byte is
  // left out.
  EXPECT_EQ(HexPrefix("\x01\xab\xff", 2), "01ab");
  EXPECT_EQ(HexPrefix("ab", 10), "6162");
  EXPECT_EQ(HexPrefix("", 4), "");
  EXPECT_EQ(HexPrefix("abc", 0), "");
  EXPECT_EQ(Short("abcdef0123456789", 10), "abcdef0123");
  EXPECT_EQ(Short("ab", 10), "ab");
  EXPECT_EQ(Short("", 3), "");
  // Counts characters, never splitting one.
  EXPECT_EQ(Short("h\xc3\xa9llo", 2), "h\xc3\xa9");
}

// Each value is printed in three forms side by side, which shows where they part: 1e-7 leaves the
// plain layout in JSON, while the general form already switches at 1e-5 and again at 1e6.
TEST(FormatFloat, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::string plain, json, general;
  };
  // The extreme rows check the zero padding: the largest double has 17 digits followed by 292
  // zeros, and the smallest has 323 zeros after the point before its single digit.
  const Case cases[] = {
      {0.0, "0", "0", "0"},
      {-0.0, "-0", "-0", "-0"},
      {3, "3", "3", "3"},
      {0.5, "0.5", "0.5", "0.5"},
      {-1.5, "-1.5", "-1.5", "-1.5"},
      {0.1, "0.1", "0.1", "0.1"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333", "0.3333333333333333"},
      {123.456, "123.456", "123.456", "123.456"},
      {1e21, "1000000000000000000000", "1e+21", "1e+21"},
      {1e20, "100000000000000000000", "100000000000000000000", "1e+20"},
      {1e-7, "0.0000001", "1e-7", "1e-07"},
      {1e-6, "0.000001", "0.000001", "1e-06"},
      {1e-5, "0.00001", "0.00001", "1e-05"},
      {1e-4, "0.0001", "0.0001", "0.0001"},
      {1.5e-10, "0.00000000015", "1.5e-10", "1.5e-10"},
      {100000, "100000", "100000", "100000"},
      {123456, "123456", "123456", "123456"},
      {1e6, "1000000", "1000000", "1e+06"},
      {1234567, "1234567", "1234567", "1.234567e+06"},
      {1.5e6, "1500000", "1500000", "1.5e+06"},
      {12345678.9, "12345678.9", "12345678.9", "1.23456789e+07"},
      {-2.5e-7, "-0.00000025", "-2.5e-7", "-2.5e-07"},
      {1e100, "1" + std::string(100, '0'), "1e+100", "1e+100"},
      {1.7976931348623157e308, "17976931348623157" + std::string(292, '0'),
       "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {5e-324, "0." + std::string(323, '0') + "5", "5e-324", "5e-324"},
      {std::nan(""), "NaN", "NaN", "NaN"},
      {inf, "+Inf", "+Inf", "+Inf"},
      {-inf, "-Inf", "-Inf", "-Inf"},
  };
  // Comparing texts lets the NaN row and the sign of -0.0 be checked; as doubles, NaN differs from
  // itself and -0.0 equals 0.0.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloatPlain(c.in), c.plain) << c.general;
    EXPECT_EQ(FormatFloatJSON(c.in), c.json) << c.general;
    EXPECT_EQ(FormatFloatGeneral(c.in), c.general) << c.plain;
  }
}

// The inputs are chosen to tell the forms apart: 1e21 separates JSON from plain, 1e-7 separates
// JSON from general by its exponent padding, and 1.5e+06 separates general from the other two.
TEST(FormatFloat, NamedForms) {
  EXPECT_EQ(MetaValueNumber(3), "3");
  EXPECT_EQ(ManifestNumber(1e-7), "1e-7");
  EXPECT_EQ(ManifestNumber(1e21), "1e+21");
  EXPECT_EQ(JsToStringNumber(0.5), "0.5");
  EXPECT_EQ(JsToStringNumber(1e21), "1000000000000000000000");
  EXPECT_EQ(JsStringNumber(1e21), "1000000000000000000000");
  EXPECT_EQ(Fnum(0.25), "0.25");
  EXPECT_EQ(VecNumber(1e-05), "1e-05");
  EXPECT_EQ(VecNumber(1.5e+06), "1.5e+06");
}

// Whole numbers within int64 skip the general form, so 1.5e6 gives "1500000" rather than
// "1.5e+06", and -0.0 loses its sign. The fraction in 1234567.5 sends it back to the general form.
TEST(FtsNumber, Table) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {1, "1"},
      {0, "0"},
      {-0.0, "0"},
      {-42, "-42"},
      {1e15, "1000000000000000"},
      {1.5e6, "1500000"},
      {-9223372036854775808.0, "-9223372036854775808"},
      // 2^63 does not fit; nor does anything larger.
      {9223372036854775808.0, "9.223372036854776e+18"},
      {1e19, "1e+19"},
      {0.5, "0.5"},
      {1e-05, "1e-05"},
      {1234567.5, "1.2345675e+06"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FtsNumber(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace base
