// The vault header as any device of the library may have written it (headers are not sealed):
// decoding, the order in which stored headers are tried, and writing a decoded header back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "vault/header.h"
#include "vault/mem_backend_test.h"
#include "vault/vault.h"

using namespace quillfort;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto h = vault::ParseHeader(in);
  if (h.ok()) {
    (void)h->Kdf.check();
    auto back = vault::ParseHeader(vault::MarshalHeader(*h));
    if (!back.ok()) std::abort();
  }
  // Planted beside a genuine header, it must not disturb listing them.
  auto b = std::make_shared<vault::testing::MemBackend>();
  vault::Header good;
  good.Format = std::string(vault::kFormat);
  good.Changed = base::WallTime(std::chrono::seconds(1'700'000'000));
  if (!b->Put(vault::kHeaderName, vault::MarshalHeader(good), {}).ok()) std::abort();
  if (!b->Put(vault::kHeaderName, in, {}).ok()) std::abort();
  vault::Vault v(b, "fuzz");
  auto hs = v.headers();
  if (!hs.ok() || hs->empty()) std::abort();
  return 0;
}
