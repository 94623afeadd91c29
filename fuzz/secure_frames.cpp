// The secure wire's frame reader over a stream that mixes genuine sealed frames with raw bytes:
// it hands out exactly the plaintext of the genuine frames before the first foreign byte, never
// anything else.
//
// Input: one byte of read chunk size, then records. A record byte b < 0x80 seals the next b*3
// bytes as one frame; b >= 0x80 copies the next b-0x80 bytes to the stream as they are.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "secure/secure.h"
#include "secure/test_conns.h"

using namespace vexil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kA(32, 'A'), kB(32, 'B');
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0];
  auto sink = std::make_unique<secure::testing::ScriptConn>("");
  auto* s = sink.get();
  auto w = secure::Conn::New(std::move(sink), kA, kB, "c->s", "s->c");
  if (!w.ok()) std::abort();
  std::string plain;        // plaintext of every genuine frame
  size_t allowed = 0;       // plaintext of the genuine frames before the first foreign byte
  bool foreign = false;
  size_t i = 1;
  while (i < size) {
    const uint8_t b = data[i++];
    size_t n = b < 0x80 ? size_t{b} * 3 : size_t{b} - 0x80u;
    if (n > size - i) n = size - i;
    std::string part(reinterpret_cast<const char*>(data) + i, n);
    i += n;
    if (b < 0x80) {
      if (!(*w)->Write(part).ok()) std::abort();
      plain += part;
      if (!foreign) allowed = plain.size();
    } else if (n > 0) {
      s->written += part;
      foreign = true;
    }
  }
  auto r = secure::Conn::New(std::make_unique<secure::testing::ScriptConn>(s->written, chunk), kB,
                             kA, "s->c", "c->s");
  if (!r.ok()) std::abort();
  std::string got;
  char buf[300];
  for (;;) {
    auto n = (*r)->Read(buf, 1 + got.size() % sizeof buf);
    if (!n.ok()) break;
    got.append(buf, *n);
  }
  if (!foreign && got != plain) std::abort();
  if (foreign && got.size() > allowed) std::abort();
  if (got != plain.substr(0, got.size())) std::abort();
  return 0;
}
