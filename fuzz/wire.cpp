// The peer-wire reader: the 68-byte handshake, length-prefixed messages, extension messages and
// the extension handshake's id table, over a stream that delivers the input in small pieces.
#include <cstdint>
#include <string>

#include "secure/test_conns.h"
#include "wire/wire.h"

using namespace vexil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  secure::testing::ScriptConn sock(std::move(in), 1 + (mode >> 2));
  wire::Conn c(sock);
  if (mode & 1) {
    if (!c.ReadHandshake().ok()) return 0;
  }
  if (mode & 2) {
    for (int i = 0; i < 64; ++i) {
      auto m = c.ReadMessage();
      if (!m.ok()) break;
    }
    return 0;
  }
  for (int i = 0; i < 64; ++i) {
    auto e = c.ReadExt();
    if (!e.ok()) break;
    if (e->ID == 0) {
      (void)wire::PeerExtID(e->Dict, wire::kSyncExtension);
      (void)wire::PeerExtID(e->Dict, "ut_metadata");
    }
  }
  return 0;
}
