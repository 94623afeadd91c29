// A vault header and a sealed login made once and committed under testdata/. Every later build
// must still open them with the password: this pins the associated-data labels, the seal layout,
// the key derivation and both JSON forms, which every existing vault depends on.
//
// The fixture was written by the disabled test below; it must never be regenerated to make this
// test pass (run it only with --gtest_also_run_disabled_tests for a new fixture set).

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "vault/mem_backend_test.h"
#include "vault/vault.h"

namespace quillfort::vault {
namespace {

const std::string kPassword = "correct horse battery staple";
const std::string kLoginID = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

Entry expectedLogin() {
  Entry e;
  e.ID = kLoginID;
  e.Title = "Example Mail";
  e.Username = "ana@example.org";
  e.Password = "Tr0ub4dor&3 \xc3\xa9t\xc3\xa9";
  e.URL = "https://mail.example.org/login";
  e.Notes = "recovery codes in the drawer\nsecond line";
  e.Modified = 1767225600123;
  e.Device = "Ana's laptop";
  return e;
}

std::filesystem::path testdata() {
  if (const char* src = std::getenv("QF_SOURCE_DIR"))
    return std::filesystem::path(src) / "internal" / "vault" / "testdata";
  return std::filesystem::path(__FILE__).parent_path() / "testdata";
}

std::string readFile(const std::string& name) {
  auto data = base::ReadFile((testdata() / name).string());
  EXPECT_TRUE(data.ok()) << name << ": " << data.status().message();
  return data.value_or(std::string());
}

TEST(KnownAnswer, FixtureStillOpens) {
  const std::string headerBytes = readFile("header.json");
  const std::string sealed = readFile("login.sealed");
  ASSERT_FALSE(headerBytes.empty());
  ASSERT_FALSE(sealed.empty());

  auto h = ParseHeader(headerBytes);
  ASSERT_TRUE(h.ok()) << h.status().message();
  EXPECT_EQ(MarshalHeader(*h), headerBytes);  // the stored form is unchanged too
  EXPECT_EQ(h->Kdf.Threads, 4);               // several lanes, so their handling is pinned
  EXPECT_TRUE(h->Unlock("correct horse battery stapler").status().Is(ErrWrongPassword));
  auto key = h->Unlock(kPassword);
  ASSERT_TRUE(key.ok()) << key.status().message();

  auto plain = open(*key, entryAAD(entryName(kLoginID)), sealed);
  ASSERT_TRUE(plain.ok()) << plain.status().message();
  EXPECT_EQ(*plain, EncodeEntry(expectedLogin()));
  EXPECT_EQ(DecodeEntry(*plain).value(), expectedLogin());

  // And through the vault, as a device that synced these two documents would.
  auto store = std::make_shared<testing::MemBackend>();
  ASSERT_TRUE(store->Put(kHeaderName, headerBytes, {}).ok());
  ASSERT_TRUE(store->Put(entryName(kLoginID), sealed, {}).ok());
  auto v = Vault::New(store, "new device");
  ASSERT_TRUE(v->Unlock(kPassword).ok());
  EXPECT_EQ(v->Get(kLoginID), expectedLogin());
  v->Lock();
  ASSERT_TRUE(v->UnlockWithKey(*key).ok());
  EXPECT_EQ(v->Entries().size(), 1u);
}

TEST(KnownAnswer, DISABLED_WriteFixture) {
  base::FakeClock clock(base::WallTime(std::chrono::milliseconds(1767225600123)));
  Options o;
  o.clock = &clock;
  o.kdf_time = 1;
  o.kdf_memory_kib = 8192;
  o.kdf_threads = 4;
  auto made = NewHeader(kPassword, "Ana's laptop", o);
  ASSERT_TRUE(made.ok());
  std::string plain = EncodeEntry(expectedLogin());
  auto sealed = seal(made->key, entryAAD(entryName(kLoginID)), plain);
  ASSERT_TRUE(sealed.ok());
  ASSERT_TRUE(base::WriteFile((testdata() / "header.json").string(), MarshalHeader(made->header),
                              0644)
                  .ok());
  ASSERT_TRUE(base::WriteFile((testdata() / "login.sealed").string(), *sealed, 0644).ok());
}

}  // namespace
}  // namespace quillfort::vault
