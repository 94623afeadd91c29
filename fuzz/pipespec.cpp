// Pipeline definitions as any member stores them: decoding, validation, the source's sharding and
// lane expansion. Nothing crashes; a definition's JSON form decodes to the same definition; the
// validator never changes what it reads; every lane expansion makes reads back from its id.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "pipespec/lanes.h"
#include "pipespec/spec.h"
#include "pipespec/validate.h"

using namespace vexil::pipespec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;
  auto j = base::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!j.ok()) return 0;
  auto s = SpecFromJson(*j);
  if (!s.ok()) return 0;
  const std::string form = base::CanonicalJson(SpecJson(*s));
  auto back = SpecFromJson(SpecJson(*s));
  if (!back.ok() || base::CanonicalJson(SpecJson(*back)) != form) {
    std::fprintf(stderr, "a definition's JSON form decodes as another:\n%s\n", form.c_str());
    std::abort();
  }
  Result res = Validate(*s);
  if (base::CanonicalJson(SpecJson(*s)) != form) {
    std::fprintf(stderr, "the validator changed the definition:\n%s\n", form.c_str());
    std::abort();
  }
  (void)SourceShards(*s);
  (void)SourcePartition(*s);
  (void)ShardBounds(*s);
  (void)splitPatterns(SourceGroup(*s));
  (void)validateGroup(*s);
  for (const auto& n : s->Nodes) {
    (void)parseRoutes(n);
    (void)routeNames(n);
    (void)parseModelAttrs(n);
    (void)parseDecideAttrs(n);
  }
  (void)LanesJson(s->Lanes);
  if (res.OK && !s->Name.empty()) {
    auto ex = ExpandLanes(nullptr, {{s->Name, *s}}, {{s->Name, 1}});
    // Every lane made reads back from its id.
    for (const auto& [w, ids] : ex.lanes)
      for (const auto& id : ids) {
        auto lane = LaneOf(id);
        if (!lane || lane->Workload != w || ex.specs.count(id) == 0 || !ex.specs.at(id).Lane ||
            lane->Collection != ex.specs.at(id).Lane->Collection) {
          std::fprintf(stderr, "the lane id %s does not read back as its lane\n", id.c_str());
          std::abort();
        }
      }
    for (const auto& [id, spec] : ex.specs) {
      (void)LaneOf(id);
      (void)WorkloadOf(id);
      (void)SpecJson(spec);
    }
  }
  return 0;
}
