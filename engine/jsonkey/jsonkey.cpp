/*
 * Finds members of the outermost object by moving an index through the text instead of building a
 * tree. TopLevelValue steps over name, colon, value and comma in turn, jumping each value with
 * SkipValue, and StringValue adds the demand for one single string match and decodes it. TopLevel
 * holds a view into the caller's text, so that text must outlive it.
 */
#include "jsonkey/jsonkey.h"

#include <nlohmann/json.hpp>

namespace vexil::jsonkey {

namespace {

// Index just past the string whose opening quote is at i.
size_t skipString(std::string_view t, size_t i) {
  i++;
  while (i < t.size()) {
    if (t[i] == '\\') {
      // Takes the escaped character along, so an escaped quote does not end the string. A lone
      // backslash at the end leaves i one past the size, which the final return evens out.
      i += 2;
      continue;
    }
    if (t[i] == '"') return i + 1;
    i++;
  }
  return t.size();
}

std::optional<std::string> decodeString(std::string_view quoted) {
  auto j = nlohmann::json::parse(quoted, nullptr, false);
  if (j.is_discarded() || !j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

}  // namespace

size_t SkipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return t.size();
  char c = t[i];
  if (c == '"') return skipString(t, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < t.size()) {
      char d = t[i];
      if (d == '"') {
        i = skipString(t, i);
        continue;
      }
      if (d == '{' || d == '[') depth++;
      if (d == '}' || d == ']') {
        depth--;
        if (depth == 0) return i + 1;
      }
      i++;
    }
    return t.size();
  }
  while (i < t.size() && t[i] != ',' && t[i] != ']' && t[i] != '}') i++;
  return i;
}

TopLevel TopLevelValue(std::string_view t, std::string_view key) {
  TopLevel out;
  if (t.empty() || t[0] != '{') return out;
  size_t i = 1;
  while (i < t.size()) {
    if (t[i] == '}') break;
    if (t[i] != '"') break;  // not compact object text
    size_t nameEnd = skipString(t, i);
    // A lone quote at the end of the text gives nameEnd = i + 1; without this stop, quoted.size()
    // - 2 would wrap around.
    if (nameEnd > t.size() || nameEnd < i + 2) break;
    std::string_view quoted = t.substr(i, nameEnd - i);
    std::string_view raw = quoted.substr(1, quoted.size() - 2);
    bool match = raw == key;
    if (!match && raw.find('\\') != std::string_view::npos) {
      auto dec = decodeString(quoted);
      match = dec && *dec == key;
    }
    i = nameEnd;
    if (i >= t.size() || t[i] != ':') break;
    i++;
    size_t end = SkipValue(t, i);
    if (match) {
      // Later matches only raise the count, so the first value stays and StringValue can still
      // tell that the key was repeated.
      if (out.count == 0) out.value = t.substr(i, end - i);
      out.count++;
    }
    i = end;
    if (i < t.size() && t[i] == ',') i++;
  }
  return out;
}

std::optional<std::string> StringValue(std::string_view t, std::string_view key) {
  TopLevel v = TopLevelValue(t, key);
  if (v.count != 1 || v.value.empty() || v.value[0] != '"') return std::nullopt;
  return decodeString(v.value);
}

}  // namespace vexil::jsonkey
