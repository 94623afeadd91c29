// Reading the distributed query's VEXIL_* settings (through the lake's environment lookup). Each
// reader names whether it trims; a value that does not parse gives none and the caller's default.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lake/duck.h"

namespace vexil::lake::settings {

inline std::string trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r' || s[b] == '\v' || s[b] == '\f')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == '\v' ||
                   s[e - 1] == '\f'))
    e--;
  return std::string(s.substr(b, e - b));
}

// The raw value; "" when unset.
inline std::string raw(const std::string& name) { return envLookup(name).value_or(""); }

// A decimal integer with an optional sign, nothing else.
inline std::optional<int64_t> parseInt(std::string_view v) {
  if (v.empty()) return std::nullopt;
  const char* b = v.data();
  if (*b == '+') b++;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(b, v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || b == v.data() + v.size()) return std::nullopt;
  return n;
}

// A float: decimal or exponent form, "inf", "infinity", "nan" in any case, with an optional sign.
inline std::optional<double> parseFloat(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::string_view s = v;
  if (s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // An overflow reads as the infinity of its sign, an underflow as zero.
    bool neg = !s.empty() && s.front() == '-';
    std::string_view digits = neg ? s.substr(1) : s;
    size_t ep = digits.find_first_of("eE");
    bool big = ep == std::string_view::npos || digits.substr(ep + 1).find('-') == std::string_view::npos;
    d = big ? (neg ? -HUGE_VAL : HUGE_VAL) : 0.0;
    return d;
  }
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return d;
}

inline std::optional<int64_t> intTrimmed(const std::string& name) { return parseInt(trimmed(raw(name))); }
inline std::optional<double> floatTrimmed(const std::string& name) { return parseFloat(trimmed(raw(name))); }

// Switches are on unless their value is exactly "0".
inline bool on(const std::string& name) { return raw(name) != "0"; }

// A float into an integer, saturating at the ends of the range (NaN gives 0).
inline int64_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2233720368547758e18) return INT64_MAX;
  if (v <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace vexil::lake::settings
