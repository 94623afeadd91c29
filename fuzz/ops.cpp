// Signed operation records as peers send them, and bodies signed by this node: a record that
// reads writes back to a record that reads the same, and a genuine signature survives the trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "ops/ops.h"

using namespace vexil;

namespace {

bool ValidText(const ops::Op& op) {
  for (const std::string* s : {&op.NodeID, &op.Type, &op.Body, &op.Sig, &op.Pubkey}) {
    if (base::ValidUtf8(*s) != *s) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = base::InitCrypto().ok();
  if (!init) std::abort();
  if (size < 1) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto op = ops::FromJson(in);
    if (!op.ok()) return 0;
    (void)ops::Valid(*op);
    auto back = ops::FromJson(ops::ToJson(*op));
    if (!back.ok()) std::abort();
    if (ValidText(*op) && !(*back == *op)) std::abort();
    return 0;
  }
  // The input as the body of an operation signed here.
  ops::Op op;
  op.NodeID = "0000000000000000000000000000000000000000000000000000000000000000";
  op.Seq = 1 + data[0];
  op.TS = 1'700'000'000'000;
  op.Type = "meta_set";
  op.Body = std::move(in);
  ops::Sign(op, std::string(32, 'k'));
  auto back = ops::FromJson(ops::ToJson(op));
  if (!back.ok()) return 0;  // a body nested too deep is refused as a whole record
  if (base::ValidUtf8(op.Body) == op.Body && !(*back == op)) std::abort();
  return 0;
}
