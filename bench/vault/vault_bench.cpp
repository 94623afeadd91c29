// Vault benchmarks.
//
// Key derivation: our Argon2id at the default header parameters (3 passes, 64 MiB, 4 lanes)
// against libargon2's own argon2id_hash_raw called in this process with the same salt, password
// and parameters: the same library doing the same work, with no process start on either side.
//
// Refresh: re-reading N logins through the vault (list, read, open, decode, settle conflicts)
// against the floor of that work done through the same in-memory backend: list the entry heads,
// read each, one libsodium open and one JSON parse of the plaintext.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "base/json.h"
#include "vault/mem_backend_test.h"
#include "vault/vault.h"

namespace qv = quillfort::vault;

namespace {

const std::string kPassword = "correct horse battery staple";
const std::string kSalt = "0123456789abcdef";  // 16 bytes, as the header writes

void BM_Argon2idDefault_Vault(benchmark::State& state) {
  qv::KDF k = qv::DefaultKDF();
  k.Salt = kSalt;
  for (auto _ : state) {
    auto key = k.derive(kPassword);
    if (!key.ok()) state.SkipWithError(key.status().message().c_str());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Argon2idDefault_Vault)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Argon2idDefault_Libargon2(benchmark::State& state) {
  // Same salt, passes, memory (KiB), lanes and output length as DefaultKDF.
  const qv::KDF k = qv::DefaultKDF();
  unsigned char out[32];
  for (auto _ : state) {
    if (argon2id_hash_raw(static_cast<uint32_t>(k.Time), static_cast<uint32_t>(k.MemoryKiB),
                          static_cast<uint32_t>(k.Threads), kPassword.data(), kPassword.size(), kSalt.data(),
                          kSalt.size(), out, sizeof out) != ARGON2_OK) {
      state.SkipWithError("argon2id_hash_raw failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Argon2idDefault_Libargon2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A vault holding n logins, sealed directly (saving them one by one would refresh after each).
struct Loaded {
  std::shared_ptr<qv::testing::MemBackend> store;
  std::shared_ptr<qv::Vault> vault;
  std::string key;
  std::vector<std::string> sealed;
  std::vector<std::string> names;
};

Loaded load(int n) {
  Loaded l;
  l.store = std::make_shared<qv::testing::MemBackend>();
  qv::Options o;
  o.kdf_time = 1;
  o.kdf_memory_kib = 8192;
  o.kdf_threads = 1;
  l.vault = qv::Vault::New(l.store, "bench", o);
  if (!l.vault->Create(kPassword).ok()) std::abort();
  l.key = *l.vault->Key();
  for (int i = 0; i < n; ++i) {
    qv::Entry e;
    e.ID = qv::NewID();
    e.Title = "Login number " + std::to_string(i);
    e.Username = "user" + std::to_string(i) + "@example.org";
    e.Password = *qv::DefaultGenerator().Generate();
    e.URL = "https://site" + std::to_string(i) + ".example.org/login";
    e.Notes = "a short note";
    e.Modified = 1700000000000 + i;
    e.Device = "bench";
    std::string name = qv::entryName(e.ID);
    auto sealed = qv::seal(l.key, qv::entryAAD(name), qv::EncodeEntry(e));
    if (!l.store->Put(name, *sealed, {}).ok()) std::abort();
    l.sealed.push_back(*sealed);
    l.names.push_back(name);
  }
  return l;
}

void BM_Refresh_Vault(benchmark::State& state) {
  Loaded l = load(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!l.vault->Refresh().ok()) state.SkipWithError("refresh failed");
  }
  if (l.vault->Entries().size() != static_cast<size_t>(state.range(0)))
    state.SkipWithError("wrong login count");
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Refresh_Vault)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_Refresh_RawOpenParse(benchmark::State& state) {
  Loaded l = load(static_cast<int>(state.range(0)));
  const auto* key = reinterpret_cast<const unsigned char*>(l.key.data());
  std::string plain(4096, '\0');
  for (auto _ : state) {
    auto heads = l.store->Heads(qv::kEntryPrefix);
    if (!heads.ok() || heads->size() != l.sealed.size()) {
      state.SkipWithError("listing failed");
      break;
    }
    for (const auto& h : *heads) {
      auto read = l.store->Read(h.Hash);
      if (!read.ok()) {
        state.SkipWithError("read failed");
        break;
      }
      const std::string& s = *read;
      std::string aad = qv::entryAAD(h.Name);
      unsigned long long mlen = 0;
      const auto* c = reinterpret_cast<const unsigned char*>(s.data());
      if (crypto_aead_xchacha20poly1305_ietf_decrypt(
              reinterpret_cast<unsigned char*>(plain.data()), &mlen, nullptr, c + 24, s.size() - 24,
              reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), c, key) != 0) {
        state.SkipWithError("open failed");
        break;
      }
      auto j = base::Json::parse(plain.data(), plain.data() + mlen);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Refresh_RawOpenParse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
