// The answering side of the secure wire's handshake, fed whatever a dialler might send.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/crypto.h"
#include "keys/keys.h"
#include "secure/secure.h"
#include "secure/test_conns.h"

using namespace vexil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto kp = [] {
    if (!base::InitCrypto().ok()) std::abort();
    return keys::KeypairFromSeed(std::string(32, 's'));
  }();
  static const std::string eph(32, 'e');
  if (size < 1) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto conn = std::make_unique<secure::testing::ScriptConn>(std::move(in), 1 + data[0]);
  auto s = secure::internal::ServerWithEphemeral(std::move(conn), kp.second, kp.first, eph);
  if (s.ok()) std::abort();  // nobody here holds a client key the transcript could be signed with
  return 0;
}
