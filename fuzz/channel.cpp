// Channel messages as nodes send them to each other (batches of JSON messages) and as stored
// documents are read back into messages. What decodes is written again and decodes the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "channel/channel.h"
#include "channel/internal.h"

using namespace vexil::channel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto msgs = DecodeMessages(text);
  if (msgs.ok()) {
    const std::string enc = EncodeMessages(*msgs);
    auto back = DecodeMessages(enc);
    if (!back.ok() || EncodeMessages(*back) != enc) {
      std::fprintf(stderr, "messages written again read as others:\n%s\n", enc.c_str());
      std::abort();
    }
    for (const auto& m : *msgs) {
      (void)MessageBytes(m);
      for (const auto& a : m.Attachments) (void)TypeFor(a.Name);
    }
  }
  // A stored message document per line.
  std::vector<std::string> docs;
  for (size_t b = 0; b <= text.size();) {
    size_t e = text.find('\n', b);
    if (e == std::string::npos) e = text.size();
    docs.push_back(text.substr(b, e - b));
    b = e + 1;
  }
  for (const auto& m : fromDocs(docs)) {
    if (m.ID.empty()) {
      std::fprintf(stderr, "a stored message without an id was read\n");
      std::abort();
    }
  }
  return 0;
}
