// Sealed vault documents: any paired device, also a removed one, holds the data key and can seal
// whatever plaintext it likes as a login or as the removed-device list. Every device reads them at
// unlock and refresh.
//
// Input: one byte splitting the rest into a login's plaintext and a removed-device list's.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "vault/entry.h"
#include "vault/header.h"
#include "vault/mem_backend_test.h"
#include "vault/vault.h"

using namespace quillfort;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = base::InitCrypto().ok();
  if (!init) std::abort();
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t cut = std::min<size_t>(rest.size(), size_t{data[0]} * rest.size() / 255);
  std::string_view login = rest.substr(0, cut), removed = rest.substr(cut);

  auto e = vault::DecodeEntry(login);
  if (e.ok()) {
    auto back = vault::DecodeEntry(vault::EncodeEntry(*e));
    if (!back.ok()) std::abort();
  }

  const std::string key(vault::kKeySize, 'K');
  auto b = std::make_shared<vault::testing::MemBackend>();
  const std::string name = std::string(vault::kEntryPrefix) + "00112233445566778899aabbccddeeff";
  auto sl = vault::seal(key, vault::entryAAD(name), login);
  auto sr = vault::seal(key, vault::entryAAD(vault::kRemovedName), removed);
  if (!sl.ok() || !sr.ok()) std::abort();
  if (!b->Put(name, *sl, {}).ok() || !b->Put(vault::kRemovedName, *sr, {}).ok()) std::abort();
  vault::Vault v(b, "fuzz");
  if (v.UnlockWithKey(key).ok()) {
    (void)v.Entries();
    (void)v.RemovedDevices();
    (void)v.Refresh();
  }
  return 0;
}
