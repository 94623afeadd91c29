// Helpers for tests that drive an App with a vault of their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app.h"
#include "base/files.h"
#include "base/net.h"
#include "base/testport.h"

namespace quillfort::testing {

// A free port: nothing here may listen on the fixed ports of the host.
inline int FreePort() {
  const int p = base::testing::UnusedPort();
  EXPECT_GT(p, 0);
  return p;
}

// Cheap key derivation and free ports.
inline Seams FastSeams() {
  Seams s;
  s.vaultOpts.kdf_time = 1;
  s.vaultOpts.kdf_memory_kib = 8 * 1024;
  s.vaultOpts.kdf_threads = 1;
  s.syncPort = FreePort();
  s.offerPort = FreePort();
  return s;
}

// Runs completions until no job is running (at most a minute).
inline void WaitIdle(App& a) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  a.Drain();
  while (!a.busy.empty() && std::chrono::steady_clock::now() < until) {
    a.DrainWait(std::chrono::milliseconds(20));
  }
}

// A data directory of its own, removed with everything in it.
struct Home {
  std::string root = *base::MakeTempDir("qf-app");
  std::string dir = base::JoinPath(root, "QuillFort");
  ~Home() { (void)base::RemoveAll(root); }
};

inline constexpr char kMaster[] = "correct horse battery";

// Makes the vault; it is left unlocked on the list screen.
inline void CreateVault(App& a) {
  a.masterNew.setText(kMaster);
  a.masterRe.setText(kMaster);
  a.createVault();
  WaitIdle(a);
  ASSERT_EQ(a.err, "");
  ASSERT_EQ(a.scr, scrList);
}

// Saves a login straight into the vault and returns its id.
inline std::string AddLogin(App& a, std::string title, std::string url, std::string user = "ann",
                            std::string password = "pw") {
  vault::Entry e;
  e.Title = std::move(title);
  e.URL = std::move(url);
  e.Username = std::move(user);
  e.Password = std::move(password);
  base::Status st = a.v->Save(e);
  EXPECT_TRUE(st.ok()) << st.message();
  return e.ID;
}

}  // namespace quillfort::testing
