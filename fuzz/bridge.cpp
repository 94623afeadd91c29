// The browser bridge's framed JSON records: what the browser sends the host, what the host sends
// the application and what comes back, and the "bridge.json" address record. What decodes is
// written again and decodes to the same record; a stream of frames is read without harm.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/message.h"
#include "secure/test_conns.h"

using namespace quillfort::bridge;

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "a %s written again reads as another: %s\n", what, text.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint8_t mode = data[0];
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (mode % 5) {
    case 0: {
      Request r;
      if (!DecodeRequest(text, r).ok()) return 0;
      const std::string enc = EncodeRequest(r);
      Request back;
      if (!DecodeRequest(enc, back).ok() || !(back == r)) fail("request", enc);
      WipeRequest(r);
      return 0;
    }
    case 1: {
      Response r;
      if (!DecodeResponse(text, r).ok()) return 0;
      const std::string enc = EncodeResponse(r);
      Response back;
      if (!DecodeResponse(enc, back).ok() || !(back == r)) fail("response", enc);
      WipeResponse(r);
      return 0;
    }
    case 2: {
      Envelope e;
      if (!DecodeEnvelope(text, e).ok()) return 0;
      const std::string enc = EncodeEnvelope(e);
      Envelope back;
      if (!DecodeEnvelope(enc, back).ok() || back.Token != e.Token || !(back.Req == e.Req)) fail("envelope", enc);
      return 0;
    }
    case 3: {
      Address a;
      if (!DecodeAddress(text, a).ok()) return 0;
      if (a.Port < 0 || a.Port > 65535) fail("address (port out of range)", text);
      const std::string enc = EncodeAddress(a);
      Address back;
      if (!DecodeAddress(enc, back).ok() || back.Port != a.Port || back.Token != a.Token) fail("address", enc);
      return 0;
    }
    default: {
      // Frames as they arrive on a connection, in pieces of any size; each decoded as the mode says.
      vexil::secure::testing::ScriptConn c(text, 1 + (mode >> 3));
      for (int i = 0; i < 64; i++) {
        base::Status st;
        switch ((mode >> 3) % 3) {
          case 0: {
            Request r;
            st = ReadMessage(c, r);
            break;
          }
          case 1: {
            Response r;
            st = ReadMessage(c, r);
            break;
          }
          default: {
            Envelope e;
            st = ReadMessage(c, e);
            break;
          }
        }
        if (!st.ok() && (st.Is(base::ErrEOF) || st.Is(base::ErrUnexpectedEOF))) break;
      }
      return 0;
    }
  }
}
