// The programs notebook cells run inside, and the one-shot run.
//
// Every program is the prelude (the helpers a cell calls to reach the node and to show tables and
// figures) with the model-bundle library spliced in, followed by either the one-shot wrapper (runs
// one cell and ends) or the kernel loop (runs cells on request, keeping their names). The texts
// live in engine/pyhost/programs/*.py and are compiled in.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace vexil::pyhost {

// The marker of a result line on a cell's standard output: the JSON that follows it carries the
// last table shown ({"columns", "rows" (at most 200), "count"}).
inline constexpr std::string_view kResultMark = "__VEXIL_RESULT__";

// The text as a double-quoted Python string literal.
std::string pyString(std::string_view text);

// The one-shot program of a cell for a node whose console answers at apiBase ("http://host:port",
// or "" when the console has none).
std::string buildPythonProgram(std::string_view source, std::string_view apiBase);
// The kernel program: the prelude and the kernel loop, whose marks carry nonce.
std::string buildKernelProgram(std::string_view apiBase, std::string_view nonce);
// The browser runtime's program template: the prelude with the bundle library and the one-shot
// wrapper, with "__VEXIL_API_LITERAL__" and "__VEXIL_SRC_LITERAL__" left in for the page.
std::string browserProgramTemplate();

// The time limit of one cell: VEXIL_PYTHON_TIMEOUT as whole seconds or a duration above 0; else
// 30 seconds.
std::chrono::nanoseconds pythonCellTimeout();

// Runs a one-shot program under the interpreter of HostPython with exactly CellEnv, standard input
// the null device, each output stream kept up to 1 MiB. Answers {"stdout", "stderr", "code"} (code
// -1 when a signal ended it), or {"error": "cannot start %s: %v"}. Past the limit the process group
// is killed and "stderr" ends with "\n[timed out after %d ms]", code -1.
base::Json runPython(const std::string& program, std::chrono::nanoseconds limit);

// (stdout without its result lines, the JSON text of the last result line or "").
std::pair<std::string, std::string> splitPythonResult(std::string_view stdoutText);
// Takes the result lines out of ans["stdout"] (when it is text) and adds "result" when the last
// one decodes.
void finishPythonOut(base::Json& ans);

// The whole one-shot run of a cell: program, run under pythonCellTimeout, result line taken out.
base::Json runPythonCell(std::string_view source, std::string_view apiBase);

}  // namespace vexil::pyhost
