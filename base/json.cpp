#include "base/json.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/encoding.h"
#include "base/format.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// How a byte stands in a JSON string literal: 0 as itself, 1 as an escape (control characters,
// '"', '\\', and '<', '>', '&' when HTML-safe output is asked for), 2 as the start of a UTF-8
// sequence to check.
using QuoteClasses = std::array<uint8_t, 256>;

constexpr QuoteClasses quoteClasses(bool escape_html) {
  QuoteClasses c{};
  for (size_t b = 0; b < c.size(); ++b) {
    if (b >= 0x80) {
      c[b] = 2;
    } else if (b < 0x20 || b == '"' || b == '\\' || (escape_html && (b == '<' || b == '>' || b == '&'))) {
      c[b] = 1;
    }
  }
  return c;
}

constexpr QuoteClasses kQuotePlain = quoteClasses(false);
constexpr QuoteClasses kQuoteHtml = quoteClasses(true);

// Where the run of bytes from i that stand as themselves ends, looked for 16 bytes at a time; at
// most 15 bytes before the end of s are left to the byte-wise loop.
size_t SkipPlain(std::string_view s, size_t i, bool escape_html) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Compared as signed bytes, 0x80 and above are below 0x20 too: control characters and the
    // bytes of UTF-8 sequences are both found by one comparison.
    __m128i hit =
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (escape_html) {
      hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
    }
    if (const int m = _mm_movemask_epi8(hit); m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
  }
#else
  (void)escape_html;
#endif
  return i;
}

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  const QuoteClasses& cls = escape_html ? kQuoteHtml : kQuotePlain;
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    i = SkipPlain(s, i, escape_html);
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    const uint8_t c = cls[b];
    if (c == 0) {
      ++i;
      continue;
    }
    if (c == 1) {
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        default: {
          const char u[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(u, sizeof u);
          break;
        }
      }
      start = ++i;
      continue;
    }
    DecodedRune dr = DecodeRune(s.substr(i));
    if (dr.rune == kRuneError && dr.size == 1) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd", 6);
      start = ++i;
      continue;
    }
    if (dr.rune == 0x2028 || dr.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(dr.rune == 0x2028 ? "\\u2028" : "\\u2029", 6);
      i += dr.size;
      start = i;
      continue;
    }
    i += dr.size;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

class Encoder {
 public:
  Encoder(const JsonStyle& style, bool nonfinite_as_null)
      : style_(style), nonfinite_as_null_(nonfinite_as_null) {}

  Status Encode(const Json& v, int depth) {
    if ((v.is_array() || v.is_object()) && depth >= kMaxJsonDepth) {
      return Error("json: nesting too deep");
    }
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return OkStatus();
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return OkStatus();
      case Json::value_t::number_integer:
        out_ += std::to_string(v.get<int64_t>());
        return OkStatus();
      case Json::value_t::number_unsigned:
        out_ += std::to_string(v.get<uint64_t>());
        return OkStatus();
      case Json::value_t::number_float: {
        const double d = v.get<double>();
        if (!std::isfinite(d)) {
          if (nonfinite_as_null_) {
            out_ += "null";
            return OkStatus();
          }
          return Error("json: unsupported value: " + FormatFloatGeneral(d));
        }
        out_ += FormatFloatJSON(d);
        return OkStatus();
      }
      case Json::value_t::string:
        AppendQuoted(out_, v.get_ref<const std::string&>(), style_.escape_html);
        return OkStatus();
      case Json::value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          return OkStatus();
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_.push_back(',');
          first = false;
          Newline(depth + 1);
          RETURN_IF_ERROR(Encode(e, depth + 1));
        }
        Newline(depth);
        out_.push_back(']');
        return OkStatus();
      }
      case Json::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return OkStatus();
        }
        std::vector<Json::const_iterator> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.push_back(it);
        if (style_.sort_keys) {
          // std::string compares like memcmp: ascending unsigned byte order.
          std::sort(members.begin(), members.end(),
                    [](const auto& a, const auto& b) { return a.key() < b.key(); });
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& it : members) {
          if (!first) out_.push_back(',');
          first = false;
          Newline(depth + 1);
          AppendQuoted(out_, it.key(), style_.escape_html);
          out_ += style_.indent >= 0 ? ": " : ":";
          RETURN_IF_ERROR(Encode(it.value(), depth + 1));
        }
        Newline(depth);
        out_.push_back('}');
        return OkStatus();
      }
      case Json::value_t::binary:
        return Error("json: unsupported type: binary");
      case Json::value_t::discarded:
        return Error("json: unsupported type: discarded");
    }
    return Error("json: unsupported type");
  }

  std::string Take() { return std::move(out_); }

 private:
  void Newline(int depth) {
    if (style_.indent < 0) return;
    out_.push_back('\n');
    out_.append(static_cast<size_t>(depth) * static_cast<size_t>(style_.indent), ' ');
  }

  JsonStyle style_;
  bool nonfinite_as_null_;
  std::string out_;
};

// The code unit of a "\uXXXX" escape starting at text[i], or -1 when there is none.
int EscapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexDigit(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// One pass before the parser proper:
//  - refuses brackets and braces (outside strings) nested deeper than kMaxJsonDepth;
//  - turns an escaped surrogate that is not part of a valid pair ("\ud800" alone, as
//    JavaScript writes a lone surrogate) into "\ufffd", as Go's decoder reads it, instead of
//    failing the whole document;
//  - writes the number "-0" as "-0.0", so that it reads as the floating-point -0 (the parser
//    would make it the integer 0 and lose the sign the canonical form writes).
// Returns false when the document is too deep.
bool Prepare(std::string& text) {
  int depth = 0;
  bool in_string = false;
  bool changed = false;
  std::string out;
  size_t copied = 0;  // text[0, copied) is already in out (only used once something changed)
  auto change = [&](size_t upto) {
    if (!changed) {
      out.reserve(text.size() + 8);
      changed = true;
    }
    out.append(text, copied, upto - copied);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        const int unit = EscapedUnit(text, i);
        if (unit >= 0xD800 && unit <= 0xDFFF) {
          const int next = EscapedUnit(text, i + 6);
          if (unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
            i += 11;  // a valid pair stays as it is
            continue;
          }
          change(i);
          out += "\\ufffd";
          copied = i + 6;
          i += 5;
          continue;
        }
        ++i;  // skip the escaped character (a quote must not end the string)
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case '-': {
        // "-0" as a whole number: the sign is followed by one zero and no fraction or exponent.
        // Inside a longer token ("1e-0") the minus is not a number's own sign: leave it.
        const bool starts = i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) ||
                                        text[i - 1] == '.' || text[i - 1] == '+' || text[i - 1] == '-');
        if (starts && i + 1 < text.size() && text[i + 1] == '0') {
          const char after = i + 2 < text.size() ? text[i + 2] : ' ';
          if (!std::isdigit(static_cast<unsigned char>(after)) && after != '.' && after != 'e' &&
              after != 'E') {
            change(i + 2);
            out += ".0";
            copied = i + 2;
            ++i;
          }
        }
        break;
      }
      default: break;
    }
  }
  if (changed) {
    out.append(text, copied, std::string::npos);
    text = std::move(out);
  }
  return true;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the tag means nothing to a
// reader of our errors.
std::string ShortReason(const char* what) {
  std::string_view s(what);
  if (!s.empty() && s.front() == '[') {
    size_t end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

}  // namespace

bool JsonDepthWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

Result<std::string> EncodeJson(const Json& v, const JsonStyle& style) {
  Encoder enc(style, /*nonfinite_as_null=*/false);
  RETURN_IF_ERROR(enc.Encode(v, 0));
  return enc.Take();
}

std::string CanonicalJson(const Json& v) {
  JsonStyle style;
  style.indent = -1;
  style.sort_keys = true;
  style.escape_html = false;
  Encoder enc(style, /*nonfinite_as_null=*/true);
  Status st = enc.Encode(v, 0);
  if (!st.ok()) return "null";  // binary, discarded or too deep: never a decoded value
  return enc.Take();
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are copied whole, eight bytes tested at a time.
    size_t j = i;
    while (j + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + j, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      j += 8;
    }
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;
    DecodedRune dr = DecodeRune(s.substr(i));
    if (dr.rune == kRuneError && dr.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, dr.size));
    }
    i += dr.size;
  }
  return out;
}

Result<Json> ParseJson(std::string_view text) {
  std::string clean = ValidUtf8(text);
  if (!Prepare(clean)) return Error("invalid json: exceeded max depth");
  try {
    return Json::parse(clean);
  } catch (const std::exception& e) {
    return Error("invalid json: " + ShortReason(e.what()));
  } catch (...) {
    return Error("invalid json: unknown fault");
  }
}

std::string JsonQuote(std::string_view s, bool escape_html) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, escape_html);
  return out;
}

void AppendJsonQuoted(std::string& out, std::string_view s, bool escape_html) { AppendQuoted(out, s, escape_html); }

std::string JsonText(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool JsonFlag(const Json& obj, std::string_view key, bool def) {
  if (!obj.is_object()) return def;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() ? it->get<bool>() : def;
}

double JsonNumber(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace base
