// Pairing codes as a user pastes or scans them, and the frame a pairing connection carries. A
// code that reads is written again (offerCode) and reads the same; frames are read without harm.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "appnode/pairing.h"
#include "secure/test_conns.h"

using namespace quillfort::node;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    vexil::secure::testing::ScriptConn c(text, 1 + (data[0] >> 1));
    for (int i = 0; i < 16; i++) {
      auto f = readFrame(c);
      if (!f.ok()) break;
      if (f->size() > maxFrame) {
        std::fprintf(stderr, "a frame of %zu bytes was read\n", f->size());
        std::abort();
      }
    }
    return 0;
  }
  (void)IsOffer(text);
  auto o = parseOffer(text);
  if (!o.ok()) return 0;
  if (o->Key.size() != 32 || o->Port < 1 || o->Port > 65535 || o->Addrs.empty()) {
    std::fprintf(stderr, "code %s read with a key of %zu bytes, port %d, %zu addresses\n", text.c_str(),
                 o->Key.size(), o->Port, o->Addrs.size());
    std::abort();
  }
  (void)preferNear(o->Addrs, {"192.168.1.7", "100.64.0.9"});
  const std::string again = offerCode(o->Addrs, o->Port, o->Key);
  auto back = parseOffer(again);
  if (!back.ok() || back->Addrs != o->Addrs || back->Port != o->Port || back->Key != o->Key) {
    std::fprintf(stderr, "code %s written again as %s reads as another\n", text.c_str(), again.c_str());
    std::abort();
  }
  return 0;
}
