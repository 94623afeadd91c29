// Text forms that stored bytes, messages and peers depend on. Each function reproduces one
// established form exactly; never substitute a library's default float printing for these.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// ---- Quoting -------------------------------------------------------------------------------
// A text in double quotes with Go-style escapes (\a \b \f \n \r \t \v \\ \", other control and
// non-printable runes as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN). This is the
// "%q" of every message.
std::string Quote(std::string_view s);
// One byte in single quotes with the same escapes ('x', '\n', '\x00'), as in
// "bencode: bad type byte 'x'".
std::string QuoteByte(unsigned char b);

// One rune decoded the way Go's utf8.DecodeRuneInString does: an invalid or truncated sequence,
// an overlong form or a surrogate gives U+FFFD with size 1 (so each bad byte stands alone); an
// empty text gives U+FFFD with size 0.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view s);

// ---- Durations -----------------------------------------------------------------------------
// "5m0s", "1m4s", "1.5s", "500ms", "83ms", "1.5µs", "0s", "2h0m0s", negative with a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// ---- Short forms ---------------------------------------------------------------------------
// The first n bytes as 2n lower-case hex digits (fewer when data is shorter).
std::string HexPrefix(std::string_view data, size_t n_bytes);
// The first n characters of a text (the whole text when it is shorter): "%.10s".
std::string_view Short(std::string_view s, size_t n);

// ---- Numbers -------------------------------------------------------------------------------
// The three basic forms of a double, all with the shortest digits that read back to the same
// value:
//  - Plain: never an exponent (1e21 -> "1000000000000000000000", 0.5 -> "0.5", 3 -> "3").
//  - JSON: plain for magnitudes in [1e-6, 1e21), else exponent with no padding ("1e-7", "1e+21").
//  - General: exponent when the decimal exponent is < -4 or >= 6, with at least two exponent
//    digits ("1e-05", "1.5e+06", "123456" -> "123456", 1234567 -> "1.234567e+06").
// NaN and infinities give "NaN", "+Inf", "-Inf" (callers that write JSON must refuse them).
std::string FormatFloatPlain(double v);
std::string FormatFloatJSON(double v);
std::string FormatFloatGeneral(double v);

// Named uses of those forms; each names the rule it serves so callers never pick the wrong one.
// Metadata values and table manifests stored as JSON text.
inline std::string MetaValueNumber(double v) { return FormatFloatJSON(v); }
inline std::string ManifestNumber(double v) { return FormatFloatJSON(v); }
// Canonical text of a catalog value in comparisons.
inline std::string JsToStringNumber(double v) { return FormatFloatPlain(v); }
// Text of a document value in the lake's SQL and in numbers written into SQL.
inline std::string JsStringNumber(double v) { return FormatFloatPlain(v); }
inline std::string Fnum(double v) { return FormatFloatPlain(v); }
// One element of a vector literal in SQL.
inline std::string VecNumber(double v) { return FormatFloatGeneral(v); }
// A number in the full-text flattening of metadata: integers (no fraction, fitting int64) in
// decimal, anything else in the general form.
std::string FtsNumber(double v);

}  // namespace base
