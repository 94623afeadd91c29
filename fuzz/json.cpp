// The JSON decoder every peer, file and program input goes through, with the canonical encoder:
// whatever decodes has a canonical form that decodes to the same canonical form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = base::ParseJson(in);
  if (!v.ok()) return 0;
  const std::string c1 = base::CanonicalJson(*v);
  auto back = base::ParseJson(c1);
  if (!back.ok()) {
    std::fprintf(stderr, "canonical form does not parse: %s\n", c1.c_str());
    std::abort();
  }
  const std::string c2 = base::CanonicalJson(*back);
  if (c1 != c2) {
    std::fprintf(stderr, "canonical form not stable:\n%s\n%s\n", c1.c_str(), c2.c_str());
    std::abort();
  }
  base::JsonStyle pretty;
  pretty.indent = 2;
  pretty.escape_html = true;
  auto p = base::EncodeJson(*v, pretty);
  if (p.ok()) {
    auto pb = base::ParseJson(*p);
    if (!pb.ok() || base::CanonicalJson(*pb) != c1) std::abort();
  }
  return 0;
}
