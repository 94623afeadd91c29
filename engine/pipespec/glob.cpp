#include "pipespec/glob.h"

#include <vector>

#include "base/format.h"

namespace vexil::pipespec {

namespace {

// One character of a pattern or a name. A byte that is no part of valid UTF-8 stands for itself,
// above every code point, so that it matches only the same byte (decoded, every such byte would
// read as U+FFFD and match any other).
char32_t nextChar(std::string_view& s) {
  auto r = base::DecodeRune(s);
  if (r.size == 0) {
    s.remove_prefix(s.empty() ? 0 : 1);
    return 0;
  }
  char32_t c = r.rune;
  if (r.rune == 0xFFFD && r.size == 1) c = 0x110000 + static_cast<unsigned char>(s[0]);
  s.remove_prefix(r.size);
  return c;
}

struct Range {
  char32_t lo, hi;
};

struct Token {
  enum Kind { Lit, Any, Class, Star } kind = Lit;
  char32_t ch = 0;
  bool negated = false;
  std::vector<Range> ranges;
  bool matches(char32_t c) const {
    switch (kind) {
      case Lit:
        return c == ch;
      case Any:
        return c != U'/';
      case Class: {
        bool in = false;
        for (const auto& r : ranges) in = in || (r.lo <= c && c <= r.hi);
        return in != negated;
      }
      case Star:
        return c != U'/';
    }
    return false;
  }
};

// One class character, a backslash taking the next one literally; none for a character that
// cannot stand here ("-", "]", the end).
bool classChar(std::string_view& p, char32_t& out) {
  if (p.empty() || p[0] == '-' || p[0] == ']') return false;
  if (p[0] == '\\') {
    p.remove_prefix(1);
    if (p.empty()) return false;
  }
  out = nextChar(p);
  return !p.empty();  // the class must still be closed
}

base::Result<std::vector<Token>> compile(std::string_view p) {
  std::vector<Token> out;
  while (!p.empty()) {
    Token t;
    char c = p[0];
    if (c == '*') {
      p.remove_prefix(1);
      if (!out.empty() && out.back().kind == Token::Star) continue;  // "**" is "*"
      t.kind = Token::Star;
    } else if (c == '?') {
      p.remove_prefix(1);
      t.kind = Token::Any;
    } else if (c == '[') {
      p.remove_prefix(1);
      t.kind = Token::Class;
      if (!p.empty() && p[0] == '^') {
        t.negated = true;
        p.remove_prefix(1);
      }
      while (true) {
        if (!p.empty() && p[0] == ']' && !t.ranges.empty()) {
          p.remove_prefix(1);
          break;
        }
        Range r{};
        if (!classChar(p, r.lo)) return base::Error(std::string(kGlobSyntax));
        r.hi = r.lo;
        if (p[0] == '-') {
          p.remove_prefix(1);
          if (!classChar(p, r.hi)) return base::Error(std::string(kGlobSyntax));
        }
        t.ranges.push_back(r);
      }
    } else {
      if (c == '\\') {
        p.remove_prefix(1);
        if (p.empty()) return base::Error(std::string(kGlobSyntax));
      }
      t.ch = nextChar(p);
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

base::Result<bool> GlobMatch(std::string_view pattern, std::string_view name) {
  ASSIGN_OR_RETURN(std::vector<Token> toks, compile(pattern));
  const size_t m = toks.size();
  // live[i]: the name read so far can be matched by the first i tokens. A star stays live after
  // taking a character; every other token moves on by one.
  std::vector<char> live(m + 1, 0), next(m + 1, 0);
  auto close = [&](std::vector<char>& v) {
    for (size_t i = 0; i < m; ++i)
      if (v[i] && toks[i].kind == Token::Star) v[i + 1] = 1;
  };
  live[0] = 1;
  close(live);
  while (!name.empty()) {
    const char32_t c = nextChar(name);
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < m; ++i) {
      if (!live[i] || !toks[i].matches(c)) continue;
      if (toks[i].kind == Token::Star) next[i] = 1;
      else next[i + 1] = 1;
      any = true;
    }
    if (!any) return false;
    close(next);
    live.swap(next);
  }
  return live[m] != 0;
}

}  // namespace vexil::pipespec
