/*
 * Reads typed members from JSON trees, wipes such trees, and handles the vault's text and times. A
 * document goes through ParsePlain, then the typed readers, then WipeJson, which the caller must
 * run itself. The readers report a wrong type as an error that names the key. The text functions
 * walk a string rune by rune with base::DecodeRune, while ParseRFC3339 checks bytes at fixed
 * positions.
 */
#include "vault/codec.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"

namespace quillfort::vault::codec {

namespace {

// Folds a missing key and an explicit null into nullptr. The readers then return success without
// touching out, so the caller must set its default beforehand.
const base::Json* member(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Status typeError(const char* key, std::string_view want) {
  return base::Errorf("{} is not {}", key, want);
}

}  // namespace

base::Status TakeString(base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, "a string");
  // The member stays in the tree with an unspecified string after the move, so a key can be taken
  // only once.
  out = std::move(it->get_ref<std::string&>());
  return {};
}

base::Status ReadUnsigned(const base::Json& obj, const char* key, uint64_t max, uint64_t& out) {
  const base::Json* v = member(obj, key);
  if (v == nullptr) return {};
  // A non-negative number may be held as unsigned or signed, so both are tried; the signed branch
  // tests the sign before its cast, or -1 would turn into a huge value. With max 100, 100 passes
  // while 101, -1 and 1.5 reach the error.
  if (v->is_number_unsigned()) {
    uint64_t n = v->get<uint64_t>();
    if (n <= max) {
      out = n;
      return {};
    }
  } else if (v->is_number_integer() && v->get<int64_t>() >= 0 &&
             static_cast<uint64_t>(v->get<int64_t>()) <= max) {
    out = static_cast<uint64_t>(v->get<int64_t>());
    return {};
  }
  return typeError(key, fmt::format("a whole number from 0 to {}", max));
}

base::Status ReadInt64(const base::Json& obj, const char* key, int64_t& out) {
  const base::Json* v = member(obj, key);
  if (v == nullptr) return {};
  // is_number_integer also holds for unsigned values, so these are kept out here and range-checked
  // below: 9223372036854775807 passes, 9223372036854775808 does not.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned() &&
      v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return typeError(key, "a signed 64-bit whole number");
}

base::Status ReadBool(const base::Json& obj, const char* key, bool& out) {
  const base::Json* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return typeError(key, "true or false");
  out = v->get<bool>();
  return {};
}

base::Result<base::Json> ParsePlain(std::string_view text) {
  // Runs on the raw text, so a document that is too deep is refused before the parser builds a
  // tree.
  if (!base::JsonDepthWithin(text, kMaxDocumentDepth)) return base::Error("invalid json: nested too deep");
  try {
    return base::Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return base::Error(std::string("invalid json: ") + e.what());
  } catch (...) {
    return base::Error("invalid json");
  }
}

// The stack holds pointers into the tree. They stay valid because wiping adds and removes no
// nodes. Object keys, numbers and booleans are not overwritten.
void WipeJson(base::Json& v) {
  // An explicit stack: the tree's depth is bounded at parsing, but wiping must never depend on it.
  std::vector<base::Json*> todo{&v};
  while (!todo.empty()) {
    base::Json* j = todo.back();
    todo.pop_back();
    if (j->is_string()) {
      base::Wipe(j->get_ref<std::string&>());
    } else if (j->is_array() || j->is_object()) {
      for (auto& child : *j) todo.push_back(&child);
    }
  }
}

namespace {

// Go's unicode.IsSpace.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, lies just past this range and is not trimmed.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    if (!isSpace(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Decode the last rune: step back over at most three continuation bytes.
    size_t start = s.size() - 1;
    // With "a" and U+3000 (bytes E3 80 80), start moves from 3 to 1 and stops at E3, which begins
    // a rune of size 3 that ends exactly at the end of s.
    while (start > 0 && s.size() - start < 4 && isContinuation(static_cast<unsigned char>(s[start])))
      --start;
    base::DecodedRune r = base::DecodeRune(s.substr(start));
    if (start + r.size != s.size()) break;  // an invalid last byte: not a space
    if (!isSpace(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    s.remove_prefix(r.size);
    // Four bytes are the most one code point takes in UTF-8. The mapping is one code point to one,
    // but its byte length may change.
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(base::DecodeRune(s).size);
    ++n;
  }
  return n;
}

void EnsureCrypto() {
  base::Status st = base::InitCrypto();
  if (!st.ok()) {
    std::fprintf(stderr, "no randomness: %s\n", st.message().c_str());
    // Callers such as randN have no way to report an error, so returning from here has to mean
    // that the source is ready.
    std::exit(1);
  }
}

namespace {

// Reads exactly n ASCII digits at pos and writes out only on success. The bounds test lets callers
// pass a pos near or past the end.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

base::Result<base::WallTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] { return base::Errorf("the time {} is not RFC 3339", base::Quote(s)); };
  int y, mo, d, h, mi, sec;
  // The order matters: the size test must come before s[4] and the later indexing. The shortest
  // valid text, such as "2026-01-02T03:04:05Z", has 20 characters.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() knows month lengths and leap years, so 2026-02-30 is refused. So is second 60.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t n = 0;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100'000'000 ns, so ".5" gives 500'000'000. Digits after the ninth
      // are cut off, not rounded.
      if (n < 9) {
        frac_ns += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++n;
      ++pos;
    }
    if (n == 0) return bad();
  }
  int64_t offset_s = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    // A positive offset is ahead of UTC and is subtracted below: 05:00:00+02:00 gives 7200 and
    // becomes 03:00:00 UTC.
    offset_s = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Whole seconds first (any four-digit year fits), then the range a WallTime holds: nanoseconds
  // since 1970 in 64 bits, about the years 1678 to 2261.
  const int64_t secs =
      (sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset_s)).time_since_epoch().count();
  // The casts truncate toward zero to -9223372036 and 9223372036. Pulling both bounds in by a
  // second leaves room for the fraction: 9223372036 s plus 0.9 s would overflow 64 bits of
  // nanoseconds.
  constexpr int64_t kMinSecs = duration_cast<seconds>(base::WallTime::min().time_since_epoch()).count() + 1;
  constexpr int64_t kMaxSecs = duration_cast<seconds>(base::WallTime::max().time_since_epoch()).count() - 1;
  if (secs < kMinSecs || secs > kMaxSecs) return ErrTimeOutOfRange;
  return base::WallTime(duration_cast<base::WallTime::duration>(seconds(secs)) +
                        duration_cast<base::WallTime::duration>(nanoseconds(frac_ns)));
}

}  // namespace quillfort::vault::codec
