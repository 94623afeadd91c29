// The gates in front of DuckDB: the user-SQL gate (one reading statement, run on its own and
// wrapped in DESCRIBE and COPY) and the partial gate (the text a peer sends, spliced into a COPY).
// DuckDB's own parser, from the pinned library, is the judge: whatever a gate passes is exactly
// one statement of the kind it allows (a WITH leading to a write is none), its comments are where
// DuckDB reads them, and wrapping it leaves the wrapper one statement that copies exactly that query
// to exactly the wrapper's file.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "duckjudge.h"
#include "lake/sql/clauses.h"
#include "lake/sql/partial.h"
#include "lake/sqlgate.h"
#include "lake/tables/views.h"

namespace {

[[noreturn]] void fail(const char* gate, const std::string& text, const std::string& what,
                       const duckjudge::Parsed& p) {
  std::fprintf(stderr, "%s gate passed %s\n%s", gate, text.c_str(), what.c_str());
  if (!p.ok) std::fprintf(stderr, " (DuckDB: %s)", p.error.c_str());
  for (const auto& s : p.statements) std::fprintf(stderr, "\n  DuckDB reads %s: %s", s.type.c_str(), s.text.c_str());
  std::fprintf(stderr, "\n");
  std::abort();
}

bool userKind(const duckjudge::Statement& s) {
  // SHOW, DESCRIBE, SUMMARIZE, FROM, TABLE and VALUES are SELECTs to DuckDB; PIVOT makes its
  // enum type first (a MULTI of the two).
  if (s.type == "SELECT" || s.type == "MULTI") return true;
  return s.type == "EXPLAIN" && (s.explained == "SELECT" || s.explained == "MULTI");
}

bool pivot(const duckjudge::Parsed& alone) {
  return alone.ok && alone.statements.size() == 1 && alone.statements[0].type == "MULTI";
}

// The text alone: DuckDB refuses it, reads nothing in it (nothing runs), or reads one statement
// of the allowed kind.
void judgeAlone(const char* gate, const std::string& q, const duckjudge::Parsed& p) {
  if (!p.ok || p.statements.empty()) return;
  if (p.statements.size() != 1) fail(gate, q, "DuckDB reads a number of statements other than one", p);
  if (!userKind(p.statements[0])) fail(gate, q, "DuckDB reads a statement that is not a query", p);
}

// Where the gate reads a comment, DuckDB reads one too: no token DuckDB's lexer reads starts inside
// a comment of the gate's, and every comment DuckDB's lexer finds starts one of the gate's.
void judgeComments(const char* gate, const std::string& text, const std::string& q, const duckjudge::Parsed& alone) {
  const std::string blanked = vexil::lake::blankComments(q);
  if (!alone.ok) return;
  const auto t = duckjudge::Tokenize(q);
  auto at = [&](size_t o) { return " at byte " + std::to_string(o) + ": " + q.substr(o, 40); };
  for (size_t o : t.starts)
    if (o < q.size() && blanked[o] != q[o]) fail(gate, text, "DuckDB reads a token inside the gate's comment" + at(o), alone);
  for (size_t o : t.comments)
    if (o < q.size() && blanked[o] == q[o]) fail(gate, text, "DuckDB reads a comment the gate does not" + at(o), alone);
}

// The text inside its COPY: the COPY stays one statement, writes the wrapper's file and copies the
// query as DuckDB reads it alone. Text DuckDB refuses alone but reads once wrapped has reached
// past its parentheses.
void judgeCopy(const char* gate, const std::string& q, const duckjudge::Parsed& alone, const std::string& wrapped,
               const std::string& path) {
  auto w = duckjudge::Parse(wrapped);
  if (!w.ok) return;
  if (!alone.ok) fail(gate, q, "DuckDB refuses the text alone but reads it wrapped: " + wrapped, w);
  if (pivot(alone)) {
    // A PIVOT makes its enum type first: the wrapper becomes that and the wrapper, together.
    if (w.statements.size() != 1 || w.statements[0].type != "MULTI")
      fail(gate, q, "the wrapper of a PIVOT is no longer one statement: " + wrapped, w);
    return;
  }
  if (w.statements.size() != 1 || w.statements[0].type != "COPY")
    fail(gate, q, "the wrapper is no longer one COPY: " + wrapped, w);
  const auto& c = w.statements[0];
  if (c.copyFrom || c.copyPath != path) fail(gate, q, "the wrapper's COPY names another file: " + wrapped, w);
  if (alone.statements.size() == 1 && alone.statements[0].type == "SELECT" && !alone.statements[0].text.empty() &&
      !c.copyQuery.empty() && c.copyQuery != alone.statements[0].text)
    fail(gate, q, "the wrapper copies another query: " + c.copyQuery, w);
}

void judgeDescribe(const char* gate, const std::string& q, const duckjudge::Parsed& alone, const std::string& wrapped) {
  auto w = duckjudge::Parse(wrapped);
  if (!w.ok) return;
  if (!alone.ok) fail(gate, q, "DuckDB refuses the text alone but reads it wrapped: " + wrapped, w);
  if (w.statements.size() != 1 || w.statements[0].type != (pivot(alone) ? "MULTI" : "SELECT"))
    fail(gate, q, "the DESCRIBE wrapper is no longer one statement: " + wrapped, w);
}

// trimQuery of the runs: leading white space, trailing white space and semicolons.
std::string userTrim(std::string_view q) {
  size_t b = q.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  std::string s(q.substr(b));
  while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ';')) s.pop_back();
  return s;
}

// What a partial run splices: trimmed, trailing semicolons dropped.
std::string partialTrim(std::string_view query) {
  std::string q(vexil::lake::trimSpace(query));
  while (!q.empty() && q.back() == ';')
    q = std::string(vexil::lake::trimSpace(std::string_view(q).substr(0, q.size() - 1)));
  return q;
}

bool judgeUser = true, judgePartial = true;

}  // namespace

// "--gate=user" or "--gate=partial" (libFuzzer passes on flags that begin with "--") holds one gate
// alone, so a long run of one is not stopped by what the other lets through.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; i++) {
    const std::string_view a = (*argv)[i];
    if (a == "--gate=user") judgePartial = false;
    if (a == "--gate=partial") judgeUser = false;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // DuckDB's parser reads a C string: a NUL would hide the rest of the text from the judge.
  if (text.find('\0') != std::string::npos) return 0;

  if (judgeUser && vexil::lake::CheckUserQuery(text).ok()) {
    const std::string q = userTrim(text);
    const auto alone = duckjudge::Parse(q);
    judgeAlone("user-SQL", text, alone);
    judgeComments("user-SQL", text, q, alone);
    const std::string out = "/judge/run/out.parquet";
    judgeCopy("user-SQL", text, alone, "COPY (\n" + q + "\n) TO '" + out + "' (FORMAT parquet)", out);
    judgeDescribe("user-SQL", text, alone, "DESCRIBE (\n" + q + "\n)");
  }
  if (judgePartial && vexil::lake::checkPartialText(text).ok()) {
    const std::string q = partialTrim(text);
    const auto alone = duckjudge::Parse(q);
    judgeAlone("partial", text, alone);
    const std::string out = "/judge/spill/partial.parquet";
    judgeCopy("partial", text, alone, "COPY (" + q + ") TO '" + out + "' (FORMAT parquet)", out);
  }
  return 0;
}
