// Decision definitions: documents of the library's reserved collection, written by any member.
// What decodes validates or is refused without harm, and its stored form decodes to the same
// definition.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "decisions/spec.h"

using namespace vexil::decisions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  auto doc = base::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc.ok()) return 0;
  auto s = SpecFromJSON(*doc);
  if (!s.ok()) return 0;
  const bool valid = s->Validate().ok();
  (void)s->Labels();
  (void)s->Abstain();
  (void)s->embedderName();
  (void)ValidName(s->ID);
  (void)HeadFile(s->ID);
  const base::Json stored = SpecJSON(*s);
  auto back = SpecFromJSON(stored);
  if (!back.ok()) {
    std::fprintf(stderr, "a stored definition does not decode: %s\n%s\n", back.status().message().c_str(),
                 base::CanonicalJson(stored).c_str());
    std::abort();
  }
  if (base::CanonicalJson(SpecJSON(*back)) != base::CanonicalJson(stored) || back->Validate().ok() != valid) {
    std::fprintf(stderr, "a stored definition decodes as another:\n%s\n", base::CanonicalJson(stored).c_str());
    std::abort();
  }
  return 0;
}
