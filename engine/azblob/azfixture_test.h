// Test helpers: azurite's Blob service on loopback, one per test binary, with a test account.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "azblob/azblob.h"
#include "base/encoding.h"
#include "base/files.h"
#include "s3lite/storefixture_test.h"

namespace vexil::azblob::testing {

inline constexpr const char* kAccount = "vexiltest";
// A key made for the emulator (Base64 of a fixed text); never a real account's.
inline std::string Key() { return base::Base64Encode("vexil azure test key 0123456789abcdef"); }

class Azurite {
 public:
  static Azurite& Get() {
    static Azurite a;
    return a;
  }
  bool ok() const { return port_ > 0; }
  // The account's blob service address (path style, as the emulator serves it).
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + kAccount; }
  std::string ConnectionString() const {
    return std::string("DefaultEndpointsProtocol=http;AccountName=") + kAccount + ";AccountKey=" + Key() +
           ";BlobEndpoint=" + Endpoint() + ";";
  }
  Options ClientOptions() const {
    Options o;
    o.Endpoint = Endpoint();
    o.Account = kAccount;
    o.Key = Key();
    o.Wait = [](const base::Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
    return o;
  }

 private:
  Azurite() {
    auto d = base::MakeTempDir("azurite");
    if (!d.ok()) return;
    dir_ = *d;
    port_ = proc_.Start({"/usr/bin/node", s3lite::testing::SourceDir() + "/engine/azblob/testdata/azurite.js",
                         s3lite::testing::SourceDir() + "/node_modules", dir_, kAccount, Key()});
  }
  ~Azurite() {
    proc_.Stop();
    if (!dir_.empty()) (void)base::RemoveAll(dir_);
  }
  std::string dir_;
  s3lite::testing::Proc proc_;
  int port_ = -1;
};

// Fails (not skips) when setup should have installed the emulator.
#define REQUIRE_AZURITE()                                                          \
  ASSERT_TRUE(::vexil::azblob::testing::Azurite::Get().ok())                      \
      << "azurite (npm, node_modules of the checkout) is installed by scripts/setup"

}  // namespace vexil::azblob::testing
