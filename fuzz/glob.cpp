// Collection-name globs of pipeline groups, against a plain backtracking matcher of the same
// syntax. Over valid UTF-8 the two agree exactly (and on which patterns are malformed); where the
// pattern or the name holds bytes that are not UTF-8, each such byte stands for itself alone, so
// the glob matches nothing the reference refuses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "pipespec/glob.h"

namespace {

// A character of the text: its code point, or 0x110000 plus the byte for a byte that is not
// UTF-8.
constexpr char32_t kBadByte = 0x110000;

// One decoded step through a text: c is the value compared, size the number of bytes the caller
// must remove to reach the next one.
struct Unit {
  char32_t c;
  size_t size;
};

// Set by next() for pattern and name alike and cleared for every input; it decides how strict the
// final comparison is.
bool sawBad = false;

// Needs a non-empty s, since the bad-byte case reads s[0].
Unit next(std::string_view s) {
  auto r = base::DecodeRune(s);
  // A real U+FFFD takes three bytes in UTF-8, so a size of 1 marks an undecodable byte. Byte 0xFF
  // becomes 0x1100FF, above every code point, and so equals only itself.
  if (r.rune == 0xFFFD && r.size == 1) {
    sawBad = true;
    return {kBadByte + static_cast<unsigned char>(s[0]), 1};
  }
  return {r.rune, r.size};
}

struct Tok {
  enum Kind { Lit, Any, Class, Star } kind = Lit;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool matches(char32_t c) const {
    switch (kind) {
      case Lit:
        return c == ch;
      case Any:
      // For a star this tests a single character it would swallow. Neither wildcard crosses '/',
      // but a class can: [^a] accepts it.
      case Star:
        return c != U'/';
      case Class: {
        bool in = false;
        // A reversed range such as z-a is well formed and holds nothing, so its negation accepts
        // every character.
        for (auto [lo, hi] : ranges) in = in || (lo <= c && c <= hi);
        return in != negated;
      }
    }
    return false;
  }
};

// Reads one end of a class range and advances p past it. A bare '-' or ']' is refused here and has
// to be escaped.
std::optional<char32_t> classChar(std::string_view& p) {
  if (p.empty() || p[0] == '-' || p[0] == ']') return std::nullopt;
  if (p[0] == '\\') {
    p.remove_prefix(1);
    if (p.empty()) return std::nullopt;
  }
  Unit u = next(p);
  p.remove_prefix(u.size);
  // A class still needs its closing bracket, so running out of text is malformed. This also lets
  // compile read p[0] right after a successful call.
  if (p.empty()) return std::nullopt;
  return u.c;
}

std::optional<std::vector<Tok>> compile(std::string_view p) {
  std::vector<Tok> out;
  while (!p.empty()) {
    Tok t;
    if (p[0] == '*') {
      p.remove_prefix(1);
      t.kind = Tok::Star;
    } else if (p[0] == '?') {
      p.remove_prefix(1);
      t.kind = Tok::Any;
    } else if (p[0] == '[') {
      p.remove_prefix(1);
      t.kind = Tok::Class;
      if (!p.empty() && p[0] == '^') {
        t.negated = true;
        p.remove_prefix(1);
      }
      for (;;) {
        // The bracket closes only after a first range; in "[]" or "[^]" it goes to classChar,
        // which refuses it.
        if (!p.empty() && p[0] == ']' && !t.ranges.empty()) {
          p.remove_prefix(1);
          break;
        }
        auto lo = classChar(p);
        if (!lo) return std::nullopt;
        // A lone character is stored as a range from itself to itself.
        char32_t hi = *lo;
        if (p[0] == '-') {
          p.remove_prefix(1);
          auto h = classChar(p);
          if (!h) return std::nullopt;
          hi = *h;
        }
        t.ranges.emplace_back(*lo, hi);
      }
    } else {
      if (p[0] == '\\') {
        p.remove_prefix(1);
        if (p.empty()) return std::nullopt;
      }
      Unit u = next(p);
      t.ch = u.c;
      p.remove_prefix(u.size);
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Backtracking with a memo of (token, character) pairs already refused.
bool match(const std::vector<Tok>& toks, size_t i, const std::vector<char32_t>& name, size_t j,
           std::vector<char>& refused) {
  // Rows are name.size() + 1 wide because j may stand at the end of the name. With 2 tokens and 3
  // characters there are 12 cells, and i = 2, j = 3 lands on the last, 11.
  char& memo = refused[i * (name.size() + 1) + j];
  if (memo) return false;
  bool ok;
  if (i == toks.size()) {
    ok = j == name.size();
  } else if (toks[i].kind == Tok::Star) {
    // Tries the star as matching nothing first, then swallows one character and stays on the same
    // token. Each call raises i or j, so the recursion ends.
    ok = match(toks, i + 1, name, j, refused) ||
         (j < name.size() && toks[i].matches(name[j]) && match(toks, i, name, j + 1, refused));
  } else {
    ok = j < name.size() && toks[i].matches(name[j]) && match(toks, i + 1, name, j + 1, refused);
  }
  if (!ok) memo = 1;
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 512) return 0;
  // The cut lies in 1..size, so either part may be empty. With size 10 and a first byte of 23, cut
  // is 4: the pattern is bytes 1 to 3 and the name bytes 4 to 9.
  const size_t cut = 1 + data[0] % size;
  const std::string_view pattern(reinterpret_cast<const char*>(data) + 1, cut - 1);
  const std::string_view name(reinterpret_cast<const char*>(data) + cut, size - cut);
  sawBad = false;
  auto got = vexil::pipespec::GlobMatch(pattern, name);
  auto toks = compile(pattern);
  if (got.ok() != toks.has_value()) {
    std::fprintf(stderr, "pattern %s: the glob says %s, the reference %s\n", std::string(pattern).c_str(),
                 got.ok() ? "well formed" : "malformed", toks ? "well formed" : "malformed");
    std::abort();
  }
  if (!toks) return 0;
  std::vector<char32_t> units;
  for (std::string_view n = name; !n.empty();) {
    Unit u = next(n);
    units.push_back(u.c);
    n.remove_prefix(u.size);
  }
  std::vector<char> refused((toks->size() + 1) * (units.size() + 1), 0);
  const bool want = match(*toks, 0, units, 0, refused);
  // Reading *got is sound because the check above made got.ok() agree with toks. After a bad byte,
  // the glob refusing a name the reference accepts is tolerated.
  if (sawBad ? (*got && !want) : (*got != want)) {
    std::fprintf(stderr, "pattern %s name %s: the glob says %d, the reference %d\n", std::string(pattern).c_str(),
                 std::string(name).c_str(), *got, want);
    std::abort();
  }
  return 0;
}
