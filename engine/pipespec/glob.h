// Collection-name globs: "*" any run of characters other than "/", "?" one character other than
// "/", bracket classes with ranges and a leading "^", and a backslash taking the next character
// literally. Matching walks the pattern's positions as a set (no backtracking), so no pattern can
// make it slow; a malformed pattern is an error wherever it is, whatever the name.
#pragma once

#include <string_view>

#include "base/status.h"

namespace vexil::pipespec {

// The matcher's text for a malformed pattern.
inline constexpr std::string_view kGlobSyntax = "syntax error in pattern";

// Whether the whole name matches the pattern.
base::Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace vexil::pipespec
