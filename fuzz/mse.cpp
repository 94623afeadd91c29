// The stream-encryption responder, fed whatever an initiator might send.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "mse/mse.h"
#include "secure/test_conns.h"

using namespace vexil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = base::InitCrypto().ok();
  if (!init) std::abort();
  if (size < 2) return 0;
  // The listener's sniff hands over up to the first few bytes already read.
  const size_t sniff = std::min<size_t>(data[0] % 21, size - 1);
  std::string already(reinterpret_cast<const char*>(data) + 1, sniff);
  std::string rest(reinterpret_cast<const char*>(data) + 1 + sniff, size - 1 - sniff);
  auto conn = std::make_unique<secure::testing::ScriptConn>(std::move(rest), 1 + data[0] / 4);
  auto acc = mse::Accept(std::move(conn), already, [] {
    return std::vector<std::string>{std::string(20, 'h'), std::string(32, 'v')};
  });
  if (acc.ok()) {
    char buf[256];
    for (int i = 0; i < 16; ++i) {
      if (!acc->conn->Read(buf, sizeof buf).ok()) break;
    }
  }
  return 0;
}
