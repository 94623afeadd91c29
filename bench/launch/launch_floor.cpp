// The launch benchmark's library and floor, without a window.
//
//   quillfort_launch_floor make DIR N PASSWORD   a library in DIR whose vault (the vault's own
//                                                key-derivation cost) holds N logins
//   quillfort_launch_floor unlock DIR PASSWORD   opens the library, then the vault's Unlock (Argon2id
//                                                and the refresh of every login); prints
//                                                "open=<ms> unlock=<ms> entries=<n>"
//
// Run it in a network namespace of its own: the library's node listens on the sync port.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "appnode/node.h"
#include "base/context.h"
#include "vault/vault.h"

using namespace quillfort;

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

base::Result<std::unique_ptr<node::Node>> open(const std::string& dir) {
  node::Config c;
  c.Dir = node::Dir(dir);
  c.Device = "bench";
  return node::Node::Start(std::move(c), base::Context::Background());
}

std::shared_ptr<vault::Vault> over(node::Node& n) {
  // The node outlives the vault: borrowed, not owned.
  return vault::Vault::New(std::shared_ptr<vault::Backend>(&n, [](vault::Backend*) {}), n.DeviceName());
}

int fail(const base::Status& st) {
  std::fprintf(stderr, "%s\n", st.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && !std::strcmp(argv[1], "make")) {
    auto n = open(argv[2]);
    if (!n.ok()) return fail(n.status());
    auto v = over(**n);
    if (auto st = v->Create(argv[4]); !st.ok()) return fail(st);
    const int count = std::atoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      vault::Entry e;
      e.Title = "login-" + std::to_string(i);
      e.Username = "user" + std::to_string(i) + "@example.org";
      e.Password = "password-" + std::to_string(i) + "-kept-secret";
      e.URL = "https://site" + std::to_string(i) + ".example.org";
      if (auto st = v->Save(e); !st.ok()) return fail(st);
    }
    v.reset();
    (*n)->Stop();
    return 0;
  }
  if (argc == 4 && !std::strcmp(argv[1], "unlock")) {
    auto t0 = std::chrono::steady_clock::now();
    auto n = open(argv[2]);
    if (!n.ok()) return fail(n.status());
    const double opened = since(t0);
    auto v = over(**n);
    auto t1 = std::chrono::steady_clock::now();
    if (auto st = v->Unlock(argv[3]); !st.ok()) return fail(st);
    const double unlocked = since(t1);
    std::printf("open=%.1f unlock=%.1f entries=%zu\n", opened, unlocked, v->Entries().size());
    v.reset();
    (*n)->Stop();
    return 0;
  }
  std::fprintf(stderr, "usage: quillfort_launch_floor make DIR N PASSWORD | unlock DIR PASSWORD\n");
  return 2;
}
