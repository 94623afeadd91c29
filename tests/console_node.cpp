// Test program: one library's console on loopback, nothing else. Opens (or makes) the library in
// the directory given, serves the console on a free port of 127.0.0.1 and records the address in
// the library's node-state file. It runs until it is killed.
#include <cstdio>

#include "repo/repo.h"
#include "ui/server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: console_node DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto r = vexil::repo::Repo::Open(dir);
  if (!r.ok()) r = vexil::repo::Repo::Init(dir, "sink-lib", "sink-node");
  if (!r.ok()) {
    std::fprintf(stderr, "console_node: %s\n", std::string(r.status().message()).c_str());
    return 1;
  }
  vexil::ui::Server srv;
  srv.Repo = r->get();
  srv.Log = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };
  if (auto st = srv.Listen("127.0.0.1", 0); !st.ok()) {
    std::fprintf(stderr, "console_node: %s\n", std::string(st.message()).c_str());
    return 1;
  }
  auto st = srv.Serve();
  std::fprintf(stderr, "console_node: %s\n", std::string(st.message()).c_str());
  return 0;
}
