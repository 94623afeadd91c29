// JSON values, decoding that never throws, and encoding with explicit control of the byte form.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace base {

// The JSON value type of the code base. Objects keep insertion order (so declared key orders can
// be produced); encoders sort when a form asks for it.
using Json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects the decoder accepts, and the encoder writes. Every
// recursive walker of decoded values in the code base can take this depth in every build (the
// sanitizer build's larger frames included), so no input can exhaust a stack.
inline constexpr int kMaxJsonDepth = 512;

// True when the arrays and objects of text (brackets inside strings do not count) nest at most
// limit levels deep. A quick scan for inputs that are refused beyond a stricter limit; it does not
// check that text is valid JSON.
bool JsonDepthWithin(std::string_view text, int limit);

struct JsonStyle {
  // Indentation per level: -1 compact (no blanks at all), otherwise that many blanks, with every
  // member and element on its own line and ": " between key and value.
  int indent = -1;
  // Object keys in ascending byte order (recursively) instead of insertion order.
  bool sort_keys = false;
  // Write <, >, & as \u003c, \u003e, \u0026.
  bool escape_html = false;
  // Numbers: integers as integers; doubles with FormatFloatJSON. Non-finite doubles are an error.
};

// Encodes v in the given style. Fails on a non-finite number and on nesting deeper than
// kMaxJsonDepth (which no decoded value has).
Result<std::string> EncodeJson(const Json& v, const JsonStyle& style = {});
// The compact form with sorted keys and no HTML escapes: the canonical text of a value ("null" for
// a value EncodeJson refuses other than for a non-finite number, which is written as null).
std::string CanonicalJson(const Json& v);

// Parses one JSON document. Invalid UTF-8 inside strings is replaced by U+FFFD rather than
// refused; any other fault is an error "invalid json: ..." (never an exception), nesting deeper
// than kMaxJsonDepth included. A negative zero ("-0") reads as the floating-point -0, as every
// other number with a sign or fraction that is not an integer's, so that it keeps its sign
// through a canonical round trip.
Result<Json> ParseJson(std::string_view text);

// A field of an object read leniently: the text of a string field, the value of a number field;
// "" or 0 when the field is absent, of another type, or obj is no object.
std::string JsonText(const Json& obj, std::string_view key);
double JsonNumber(const Json& obj, std::string_view key);
// A boolean field; def when it is absent or of another type.
bool JsonFlag(const Json& obj, std::string_view key, bool def = false);

// Replaces every invalid UTF-8 sequence by U+FFFD (as Go's decoder does).
std::string ValidUtf8(std::string_view s);

// Writes one string as a JSON string literal (with quotes) using the given escaping rule.
std::string JsonQuote(std::string_view s, bool escape_html = false);
// The same literal, appended to out.
void AppendJsonQuoted(std::string& out, std::string_view s, bool escape_html = false);

}  // namespace base
