// Counts as people read them.
#pragma once

#include <cstdint>
#include <string>

namespace vexil::lake {

// A byte count in powers of 1024: "%.2f TB" from 2^40, "%.2f GB" from 2^30, "%.1f MB" from 2^20,
// "%.1f KB" from 1024, else "%d B" (negative counts too).
std::string human(int64_t n);

// A count's digits with "," before every group of three from the right: 1234567 -> "1,234,567".
std::string Commas(int64_t n);
inline std::string commas(int64_t n) { return Commas(n); }

}  // namespace vexil::lake
