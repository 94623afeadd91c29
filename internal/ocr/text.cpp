/*
 * Converts text between UTF-8 and code points and classifies characters. Decoding goes through
 * base::DecodeRune one character at a time, and textOf encodes the runes back into a SecretText.
 * The letter, case and decimal tests all rest on one lookup of the utf8proc category, while white
 * space is a fixed list. Nothing here keeps state, so the functions can be called in any order.
 */
#include <utf8proc.h>

#include "base/format.h"
#include "ocr/internal.h"

namespace quillfort::ocr {

namespace {
utf8proc_category_t category(char32_t r) {
  // A value such as 0xFFFFFFFF would turn negative in the cast below; anything beyond Unicode
  // counts as unassigned instead, so it is no letter, case or digit.
  if (r > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return static_cast<utf8proc_category_t>(utf8proc_category(static_cast<utf8proc_int32_t>(r)));
}
}  // namespace

Runes runesOf(std::string_view s) {
  Runes out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    out.push_back(d.rune);
    // A decoded size of 0 still moves on by one byte, so the loop ends on any input.
    i += d.size == 0 ? 1 : d.size;
  }
  return out;
}

SecretText textOf(const Runes& r) {
  SecretText out;
  out.reserve(r.size() * 2);
  for (char32_t c : r) {
    // Surrogates and values beyond Unicode have no UTF-8 form. 0xD800 and 0x110000 both become
    // U+FFFD, so different runes can give equal text.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    char b[4];
    size_t n;
    if (c < 0x80) {
      b[0] = static_cast<char>(c);
      n = 1;
    } else if (c < 0x800) {
      b[0] = static_cast<char>(0xC0 | (c >> 6));
      b[1] = static_cast<char>(0x80 | (c & 0x3F));
      n = 2;
    } else if (c < 0x10000) {
      b[0] = static_cast<char>(0xE0 | (c >> 12));
      b[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      b[2] = static_cast<char>(0x80 | (c & 0x3F));
      n = 3;
    } else {
      b[0] = static_cast<char>(0xF0 | (c >> 18));
      b[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      b[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      b[3] = static_cast<char>(0x80 | (c & 0x3F));
      n = 4;
    }
    out.append(std::string_view(b, n));
    // The buffer held a character of the text, so it is wiped before the next one.
    scanner::wiped_detail::zero(b, sizeof b);
  }
  return out;
}

std::string_view String(Field f) {
  switch (f) {
    case NoField: return "none";
    case UsernameField: return "username";
    case PasswordField: return "password";
    case URLField: return "website";
    case NotesField: return "notes";
    case TitleField: return "title";
  }
  return "";
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isLetter(char32_t r) {
  switch (category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

bool isUpper(char32_t r) { return category(r) == UTF8PROC_CATEGORY_LU; }
bool isLower(char32_t r) { return category(r) == UTF8PROC_CATEGORY_LL; }
bool isDecimal(char32_t r) { return category(r) == UTF8PROC_CATEGORY_ND; }
// Up to 0xFF a range test is enough and leaves out U+00B2 (superscript two); above it any decimal
// digit counts, such as U+0661.
bool isDigit(char32_t r) { return r <= 0xFF ? (r >= '0' && r <= '9') : isDecimal(r); }

char32_t toLower(char32_t r) {
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    base::DecodedRune d = base::DecodeRune(s.substr(b));
    if (!isSpace(d.rune) || d.size == 0) break;
    b += d.size;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) st--;
    base::DecodedRune d = base::DecodeRune(s.substr(st, e - st));
    // The decoded character must cover exactly the bytes stepped over. A stray continuation byte
    // after a space fails this and ends the trimming.
    if (d.size != e - st || !isSpace(d.rune)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

}  // namespace quillfort::ocr
