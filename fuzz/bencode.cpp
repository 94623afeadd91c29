// Bencoded values as peers send them: whatever decodes must encode, and decode back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bencode/bencode.h"

using namespace vexil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = bencode::Decode(in);
  if (!v.ok()) return 0;
  auto enc = bencode::Encode(*v);
  if (!enc.ok()) std::abort();
  auto again = bencode::Decode(*enc);
  if (!again.ok() || !(*again == *v)) std::abort();
  if (const auto* d = v->dict_if()) {
    (void)bencode::GetInt(*d, "m");
    (void)bencode::GetString(*d, "v");
    (void)bencode::GetDict(*d, "m");
    (void)bencode::GetList(*d, "hashes");
  }
  return 0;
}
