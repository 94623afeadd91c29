// Top-level keys of compact JSON object text, found without decoding the object.
//
// The scanner walks the members of the outermost object only: a key that appears inside a nested
// object or array is never a match. It expects text that is already valid, compact JSON (the
// callers compact it first); on other text it never reads past the end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vexil::jsonkey {

struct TopLevel {
  std::string_view value;  // raw text of the first matching member's value
  int count = 0;           // matching members at top level
};

// The members of the top-level object named key: a member matches when its raw name equals key
// or, for a name holding a backslash escape, when its decoded name does.
TopLevel TopLevelValue(std::string_view text, std::string_view key);

// The index just past the value that starts at i (the end of text when it runs off).
size_t SkipValue(std::string_view text, size_t i);

// The decoded string when key occurs exactly once at top level with a JSON string value.
std::optional<std::string> StringValue(std::string_view text, std::string_view key);

}  // namespace vexil::jsonkey
