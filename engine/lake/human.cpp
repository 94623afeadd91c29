/*
 * Turns integers into text for people, either scaled to a binary unit or grouped by commas.
 */
#include "lake/human.h"

#include <fmt/format.h>

namespace vexil::lake {

std::string human(int64_t n) {
  const double d = static_cast<double>(n);
  if (n >= (int64_t{1} << 40)) return fmt::format("{:.2f} TB", d / static_cast<double>(int64_t{1} << 40));
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.2f} GB", d / static_cast<double>(int64_t{1} << 30));
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MB", d / static_cast<double>(int64_t{1} << 20));
  if (n >= 1024) return fmt::format("{:.1f} KB", d / 1024.0);
  return fmt::format("{} B", n);
}

std::string Commas(int64_t n) {
  std::string digits = fmt::format("{}", n);
  std::string sign;
  // The sign is set aside first; left in, it would count as a digit and -123 would become "-,123".
  if (!digits.empty() && digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    // With 7 digits, commas fall at i = 1 and i = 4, where 6 and 3 digits remain.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return sign + out;
}

}  // namespace vexil::lake
