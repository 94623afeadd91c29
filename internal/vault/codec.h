// Small helpers shared by the vault's sources: typed reads of JSON members (absent or null members
// keep their zero value, other keys are ignored, a wrong type is an error), wiping the strings of a
// decoded JSON tree, and the text rules of titles and searches.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/status.h"

namespace quillfort::vault::codec {

// The string member key of obj, moved out of the tree into out.
base::Status TakeString(base::Json& obj, const char* key, std::string& out);
// An integer member that fits in [0, max].
base::Status ReadUnsigned(const base::Json& obj, const char* key, uint64_t max, uint64_t& out);
// A signed 64-bit integer member.
base::Status ReadInt64(const base::Json& obj, const char* key, int64_t& out);
base::Status ReadBool(const base::Json& obj, const char* key, bool& out);

// The deepest nesting of a sealed document's JSON. Real documents nest two levels; any paired
// device can seal a document, so the bound keeps a crafted one from exhausting a stack.
inline constexpr int kMaxDocumentDepth = 256;

// Parses JSON without keeping any copy of the text besides the tree (the text is a plaintext the
// caller wipes). Any fault, including invalid UTF-8 and nesting deeper than kMaxDocumentDepth, is
// an error.
base::Result<base::Json> ParsePlain(std::string_view text);
// Overwrites every string held in the tree (values and keys are left in shape, strings zeroed),
// without recursion.
void WipeJson(base::Json& v);

// White space trimmed from both ends, Unicode white space included.
std::string_view TrimSpace(std::string_view s);
// Unicode lower case; an invalid byte becomes U+FFFD.
std::string ToLower(std::string_view s);
// Number of code points; every invalid byte counts as one.
size_t CountRunes(std::string_view s);

// Initialises the crypto libraries once; the process stops with "no randomness: " and the cause
// when that fails, since nothing secret can be made without a random source.
void EnsureCrypto();

// A well-formed time that a WallTime cannot hold (before 1678 or after 2261).
inline const base::Status& ErrTimeOutOfRange = base::Sentinel("time out of range");

// RFC 3339 text ("2026-01-02T03:04:05.5Z", any offset) to a point in time; ErrTimeOutOfRange for
// a time outside what a WallTime holds.
base::Result<base::WallTime> ParseRFC3339(std::string_view s);

}  // namespace quillfort::vault::codec
