// Operation frames of the sync dialogue: bencoded frames, their gzip inflation within the limit,
// and the JSON array of records they carry.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "bencode/bencode.h"
#include "ops/ops.h"
#include "sync/frames.h"
#include "sync/replica.h"

using namespace vexil;

namespace {

void Records(std::string_view body) {
  auto recs = sync::DecodeOps(body);
  if (!recs.ok()) return;
  for (const auto& op : *recs) (void)ops::Valid(op);
  (void)sync::OpsJSON(*recs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = base::InitCrypto().ok();
  if (!init) std::abort();
  if (size < 1) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {  // a whole frame as it arrives
      auto v = bencode::Decode(in);
      if (!v.ok() || !v->is_dict()) return 0;
      auto body = sync::opsBody(*v->dict_if());
      if (body.ok()) Records(body->view());
      return 0;
    }
    case 1: {  // records sent compressed: inflation gives back exactly what was sent
      bencode::Dict f = sync::opsFrame(in, true);
      auto body = sync::opsBody(f);
      if (!body.ok() || body->view() != in) std::abort();
      Records(body->view());
      return 0;
    }
    default: {  // "z" bytes of a peer's choosing, inflated within a small limit
      const size_t limit = 1 + (data[0] * 97u) % 8192;
      auto out = sync::gunzipBytes(in, limit);
      if (out.ok() && out->size() > limit) std::abort();
      bencode::Dict f;
      f["t"] = "ops";
      f["z"] = in;
      auto body = sync::opsBody(f);
      if (body.ok()) Records(body->view());
      return 0;
    }
  }
}
