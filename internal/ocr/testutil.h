// Small builders shared by the package's tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ocr/internal.h"

namespace quillfort::ocr::testutil {

inline std::string str(const SecretText& t) { return std::string(t.view()); }
inline std::string str(const Runes& r) { return str(textOf(r)); }

// A reading of text with optional confidences and alternatives (one UTF-8 string per character).
inline Reading reading(std::string_view text, std::vector<float> conf = {},
                       std::vector<std::string> alts = {}) {
  Reading r;
  r.Text = runesOf(text);
  r.Conf = std::move(conf);
  for (const auto& a : alts) r.Alts.push_back(runesOf(a));
  return r;
}

inline std::vector<std::string> texts(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(str(c.Text));
  return out;
}

inline std::vector<std::string> altStrings(const Wiped<Runes>& alts) {
  std::vector<std::string> out;
  for (const auto& a : alts) out.push_back(str(a));
  return out;
}

}  // namespace quillfort::ocr::testutil
