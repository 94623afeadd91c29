/*
 * Turns bytes, durations and doubles into fixed text forms, independent of locale. Quoting decodes
 * one rune at a time and either copies it or writes an escape. Finite doubles are first reduced to
 * shortest round-trip digits plus a decimal point position; two layout functions then print that
 * form, and the public float functions differ mainly in when they pick the exponent layout.
 * Durations are built backwards in a buffer, from the unit to the leading digit, and reversed at
 * the end.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <utf8proc.h>

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// The default bounds are the full range of UTF-8 continuation bytes; DecodeRune narrows them for
// some second bytes.
bool IsCont(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return c >= lo && c <= hi;
}

// Printable as Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII
// space. Other spaces, controls, format characters, private use, surrogates and unassigned code
// points are not.
bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Writes the highest digit first and pads with zeros: 0xA0 with 4 digits uses shifts 12, 8, 4 and
// 0 and gives "00a0".
void AppendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Appends one rune (already decoded, valid) with the escapes of Go's strconv quoting.
void AppendEscapedRune(std::string& out, char32_t r, std::string_view raw, char quote) {
  // This test must precede the printable test, since quotes and backslashes are printable and
  // would be copied unescaped. Only the enclosing quote character is escaped, so ' stays bare
  // inside double quotes.
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    out.append(raw);
    return;
  }
  switch (r) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
    default: break;
  }
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    AppendHexDigits(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHexDigits(out, r, 4);
  } else {
    out += "\\U";
    AppendHexDigits(out, r, 8);
  }
}

// Each continuation byte carries six bits: 0xE9 becomes 0xC3 0xA9. There is no check for
// surrogates or values above U+10FFFF; the caller here passes only 0 to 255.
void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// ---- Floats ----
//
// A finite double as its shortest round-trip decimal digits: value = 0.d1d2...dn * 10^dp.
// Zero has no digits and dp 0.
struct Decimal {
  bool neg = false;
  std::string digits;
  int dp = 0;
};

// The value must be finite, since the parsing relies on an exponent in the text. For 123.456 the
// text is "1.23456e+02", which gives digits "123456" and dp 3. The sign is taken before the zero
// shortcut so that -0.0 keeps it.
Decimal ToDecimal(double v) {
  Decimal d;
  d.neg = std::signbit(v);
  if (v == 0) return d;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp10 = 0;
  std::string_view es = text.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp10);
  // to_chars never gives trailing zeros in the shortest form except for the single digit "0",
  // which cannot happen here; trim defensively anyway.
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Scientific text has one digit before the point, whereas this form has none, so the exponent is
  // one higher.
  d.dp = exp10 + 1;
  return d;
}

// Go's %f with the shortest precision.
std::string LayoutF(const Decimal& d) {
  std::string out;
  if (d.neg) out.push_back('-');
  const int nd = static_cast<int>(d.digits.size());
  if (d.dp > 0) {
    // Positions past the last digit are filled with zeros: digits "1" with dp 22 print as 1 and 21
    // zeros.
    for (int i = 0; i < d.dp; ++i) out.push_back(i < nd ? d.digits[i] : '0');
  } else {
    out.push_back('0');
  }
  // Number of places after the point. For 1.5e-10 the digits are "15" and dp is -9, so there are
  // 11 places: j runs from -9, giving nine zeros and then "15". Whole numbers and zero get no
  // point.
  const int prec = nd - d.dp;
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d.digits[j] : '0');
    }
  }
  return out;
}

// Go's %e with the shortest precision: at least two exponent digits, always a sign.
std::string LayoutE(const Decimal& d) {
  std::string out;
  if (d.neg) out.push_back('-');
  out.push_back(d.digits.empty() ? '0' : d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  out.push_back('e');
  // Zero has dp 0, which would otherwise print as exponent -1.
  int exp = d.digits.empty() ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
  return out;
}

const char* NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Fraction part of v / 10^prec without trailing zeros (and without the point when it is zero);
// returns the integer part.
uint64_t AppendFrac(std::string& rev, uint64_t v, int prec) {
  // Turns true at the first non-zero digit from the right and stays true, so inner zeros survive.
  // With v 1500 and prec 3, two zeros are dropped, "5" and "." are pushed, and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void AppendIntRev(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they fall through to the error at
  // the end, as do stray continuation bytes and anything above 0xF4.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n >= 2 && IsCont(p[1])) return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
    return {kRuneError, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // After 0xE0, a second byte below 0xA0 would be overlong; after 0xED, one above 0x9F would
    // encode a surrogate.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (n >= 3 && IsCont(p[1], lo, hi) && IsCont(p[2])) {
      return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
    }
    return {kRuneError, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After 0xF0, a second byte below 0x90 would be overlong; after 0xF4, one above 0x8F would
    // exceed U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (n >= 4 && IsCont(p[1], lo, hi) && IsCont(p[2]) && IsCont(p[3])) {
      return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                    (p[3] & 0x3F)),
              4};
    }
    return {kRuneError, 1};
  }
  return {kRuneError, 1};
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune dr = DecodeRune(s.substr(i));
    // The size tells the cases apart: a bad byte has size 1, while a properly encoded U+FFFD has
    // size 3 and is treated as ordinary text.
    if (dr.rune == kRuneError && dr.size == 1) {
      out += "\\x";
      AppendHexDigits(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, dr.rune, s.substr(i, dr.size), '"');
    }
    i += dr.size;
  }
  out.push_back('"');
  return out;
}

std::string QuoteByte(unsigned char b) {
  std::string raw;
  AppendUtf8(raw, b);
  std::string out = "'";
  AppendEscapedRune(out, b, raw, '\'');
  out.push_back('\'');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  const bool neg = ns < 0;
  // Two's complement negation in unsigned arithmetic also covers the most negative value.
  uint64_t u = static_cast<uint64_t>(ns);
  if (neg) u = 0 - u;
  std::string rev;  // built backwards, reversed at the end
  if (u < 1000000000ULL) {
    int prec = 0;
    if (u == 0) return "0s";
    rev.push_back('s');
    if (u < 1000ULL) {
      prec = 0;
      rev.push_back('n');
    } else if (u < 1000000ULL) {
      prec = 3;
      rev += "\xB5\xC2";  // U+00B5 micro sign, reversed byte order
    } else {
      prec = 6;
      rev.push_back('m');
    }
    // prec is the number of decimal digits between nanoseconds and the chosen unit. 1500 ns with
    // prec 3 leaves "5." in the buffer and returns 1, which reads "1.5" once reversed.
    u = AppendFrac(rev, u, prec);
    AppendIntRev(rev, u);
  } else {
    rev.push_back('s');
    u = AppendFrac(rev, u, 9);
    // Seconds are written even when zero, and so are minutes below an hour figure: 300 s gives
    // "5m0s" and 7200 s gives "2h0m0s". Hours are not split into days.
    AppendIntRev(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      AppendIntRev(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        AppendIntRev(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::string HexPrefix(std::string_view data, size_t n_bytes) {
  if (data.size() > n_bytes) data = data.substr(0, n_bytes);
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string_view Short(std::string_view s, size_t n) {
  // Counts characters (each invalid byte as one), so a multi-byte character is never split.
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) i += DecodeRune(s.substr(i)).size;
  // The result points into the caller's text and is valid only as long as that text is.
  return s.substr(0, i);
}

std::string FormatFloatPlain(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  return LayoutF(ToDecimal(v));
}

std::string FormatFloatJSON(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  const double a = std::fabs(v);
  Decimal d = ToDecimal(v);
  // Zero is named separately because it lies below the lower bound but must print plainly.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) return LayoutF(d);
  std::string out = LayoutE(d);
  // "e-07" -> "e-7": a negative two-digit exponent loses its padding zero.
  const size_t n = out.size();
  // Looks four characters from the end, so "1e-07" matches, while "1e-10" has no zero there and
  // "5e-324" has its e one place earlier.
  if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out.erase(n - 2, 1);
  }
  return out;
}

std::string FormatFloatGeneral(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  Decimal d = ToDecimal(v);
  const int exp = d.dp - 1;
  // exp is the exponent of the first digit: 123456 has 5 and stays plain, 1000000 has 6 and
  // becomes "1e+06", 0.0001 has -4 and stays plain.
  if (!d.digits.empty() && (exp < -4 || exp >= 6)) return LayoutE(d);
  return LayoutF(d);
}

std::string FtsNumber(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range is checked before the cast because converting an out-of-range double is undefined.
  // -2^63 fits int64 but 2^63 does not, hence the strict upper bound. -0.0 passes and prints as
  // "0".
  if (std::isfinite(v) && v == std::trunc(v) && v >= -kTwo63 && v < kTwo63) {
    return std::to_string(static_cast<int64_t>(v));
  }
  return FormatFloatGeneral(v);
}

}  // namespace base
