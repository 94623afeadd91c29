// Parquet footers as the files of a distributed query carry them (a peer's partial among them):
// the walk over Thrift's compact form ends on any bytes, within its nesting bound, and a count it
// gives is never negative.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lake/tables/footers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto n = vexil::lake::footerRowCount(std::string_view(reinterpret_cast<const char*>(data), size));
  if (n && *n < 0) std::abort();
  return 0;
}
