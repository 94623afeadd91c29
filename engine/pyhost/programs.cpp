/*
 * Builds the Python text a notebook cell runs inside, runs it as a child process and returns the
 * outcome as a JSON object. A program is first joined from embedded texts, then its placeholders
 * are filled with values that pyString has already quoted. runPythonCell chains the whole path:
 * build, run under the time limit, then move the marked result line out of the printed output into
 * its own key.
 */
#include "pyhost/programs.h"

#include <utf8proc.h>

#include <fmt/format.h>

#include <vector>

#include "lake/duck.h"
#include "pyhost/proc.h"

namespace vexil::pyhost {

namespace programs {
// A const at namespace scope has internal linkage by default; extern makes these names refer to
// definitions in another translation unit.
extern const std::string_view kPrelude;
extern const std::string_view kBundleLib;
extern const std::string_view kOneShot;
extern const std::string_view kKernelLoop;
}  // namespace programs

namespace {

constexpr std::string_view kBundlePlace = "__VEXIL_BUNDLE_LIB__";
constexpr std::string_view kAPIPlace = "__VEXIL_API_LITERAL__";
constexpr std::string_view kSrcPlace = "__VEXIL_SRC_LITERAL__";
constexpr std::string_view kNoncePlace = "__VEXIL_NONCE_LITERAL__";

// The prelude with the bundle library in its place, followed by tail.
std::string assemble(std::string_view tail) {
  std::string text(programs::kPrelude);
  size_t at = text.find(kBundlePlace);
  // Only the first occurrence is replaced, and a prelude without the placeholder passes through
  // unchanged.
  if (at != std::string::npos) text.replace(at, kBundlePlace.size(), programs::kBundleLib);
  text += tail;
  return text;
}

// Replaces every occurrence of each placeholder in one pass; replacements are not searched again.
std::string substitute(std::string_view text, const std::vector<std::pair<std::string_view, std::string>>& subs) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool hit = false;
    // Every placeholder begins with an underscore, so other bytes skip the comparisons. One that
    // began differently would never be matched.
    if (text[i] == '_') {
      for (const auto& [place, value] : subs) {
        if (text.substr(i, place.size()) == place) {
          // The value goes straight to out while i moves on in the input, so a cell whose source
          // contains __VEXIL_API_LITERAL__ keeps that text as typed.
          out += value;
          i += place.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

// The rule of Python's str.isprintable: the Other and Separator categories are not printable,
// except for the ASCII space, which has to be tested first because it is itself in ZS.
bool printable(utf8proc_int32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string pyString(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (b < 0x20 || b == 0x7f)
            out += fmt::format("\\x{:02x}", b);
          else
            out += static_cast<char>(b);
      }
      i++;
      continue;
    }
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                          static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    // A decoding error consumes one byte only, so decoding resumes at the very next byte: FF FE
    // gives two escapes.
    if (n <= 0 || c < 0) {
      out += fmt::format("\\x{:02x}", b);
      i++;
      continue;
    }
    if (printable(c))
      out.append(text.substr(i, static_cast<size_t>(n)));
    else if (c > 0xFFFF)
      out += fmt::format("\\U{:08x}", c);
    else
      out += fmt::format("\\u{:04x}", c);
    i += static_cast<size_t>(n);
  }
  out += "\"";
  return out;
}

std::string buildPythonProgram(std::string_view source, std::string_view apiBase) {
  return substitute(assemble(programs::kOneShot), {{kAPIPlace, pyString(apiBase)}, {kSrcPlace, pyString(source)}});
}

std::string buildKernelProgram(std::string_view apiBase, std::string_view nonce) {
  // No source is filled in here, since the loop receives each cell's source as a request on
  // standard input.
  return substitute(assemble(programs::kKernelLoop),
                    {{kAPIPlace, pyString(apiBase)}, {kNoncePlace, pyString(nonce)}});
}

std::string browserProgramTemplate() { return assemble(programs::kOneShot); }

std::chrono::nanoseconds pythonCellTimeout() {
  // An unset variable is parsed as an empty string, which yields no value and so gives the
  // default.
  auto d = ParseSecondsOrDuration(lake::envLookup("VEXIL_PYTHON_TIMEOUT").value_or(""));
  return d.value_or(std::chrono::seconds(30));
}

base::Json runPython(const std::string& program, std::chrono::nanoseconds limit) {
  auto p = StartProc(program, Nonce(), CellEnv(), {}, Stdin::Null);
  if (!p.ok()) return base::Json{{"error", p.status().message()}};
  Proc& proc = **p;
  base::Json ans = base::Json::object();
  if (!proc.Exited->WaitFor(limit)) {
    proc.Kill();
    // What the cell printed before the limit is still returned, next to the timeout note.
    ans["stdout"] = proc.Stdout.Take();
    ans["stderr"] = proc.Stderr.Take() +
                    fmt::format("\n[timed out after {} ms]",
                                std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    ans["code"] = -1;
    return ans;
  }
  ans["stdout"] = proc.Stdout.Take();
  ans["stderr"] = proc.Stderr.Take();
  ans["code"] = proc.ExitCode();
  return ans;
}

std::pair<std::string, std::string> splitPythonResult(std::string_view text) {
  std::string kept, result;
  size_t pos = 0;
  bool first = true;
  while (true) {
    size_t nl = text.find('\n', pos);
    // Text ending in a newline has an empty last line, and keeping it restores that newline:
    // "a\nb\n" splits into a, b and "" and joins back unchanged.
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() >= kResultMark.size() && line.substr(0, kResultMark.size()) == kResultMark) {
      result = std::string(line.substr(kResultMark.size()));
    } else {
      // first stays true until a line is kept, so a leading result line leaves no blank line
      // behind.
      if (!first) kept += '\n';
      kept += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return {kept, result};
}

void finishPythonOut(base::Json& ans) {
  auto it = ans.find("stdout");
  // A run that could not start has only "error" and is left as it is.
  if (it == ans.end() || !it->is_string()) return;
  auto [kept, result] = splitPythonResult(it->get<std::string>());
  *it = kept;
  if (result.empty()) return;
  auto j = base::ParseJson(result);
  // A result that does not decode is dropped, though its line has already left stdout.
  if (j.ok()) ans["result"] = *j;
}

base::Json runPythonCell(std::string_view source, std::string_view apiBase) {
  base::Json ans = runPython(buildPythonProgram(source, apiBase), pythonCellTimeout());
  finishPythonOut(ans);
  return ans;
}

}  // namespace vexil::pyhost
