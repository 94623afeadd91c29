// Test doubles shared by the bridge's tests.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "base/net.h"

namespace quillfort::bridge::testing {

// A connection that reads from a fixed text and collects what is written.
class MemConn : public base::Conn {
 public:
  explicit MemConn(std::string in = "") : in(std::move(in)) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    if (pos == in.size()) return base::ErrEOF;
    size_t k = std::min(n, in.size() - pos);
    std::memcpy(buf, in.data() + pos, k);
    pos += k;
    return k;
  }
  base::Status Write(const void* buf, size_t n) override {
    ++writes;
    if (fail_writes) return base::Error("broken pipe");
    out.append(static_cast<const char*>(buf), n);
    return {};
  }
  using base::Conn::Write;
  base::Status Close() override { return {}; }
  std::string LocalAddr() const override { return "mem"; }
  std::string RemoteAddr() const override { return "mem"; }
  base::Status SetReadDeadline(base::Deadline) override { return {}; }
  base::Status SetWriteDeadline(base::Deadline) override { return {}; }

  std::string in;
  size_t pos = 0;  // bytes of in read so far
  std::string out;
  int writes = 0;
  bool fail_writes = false;
};

// The 4-byte little-endian length prefix followed by body.
inline std::string Frame(std::string_view body, size_t claimed) {
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>((claimed >> (8 * i)) & 0xff);
  f.append(body);
  return f;
}
inline std::string Frame(std::string_view body) { return Frame(body, body.size()); }

}  // namespace quillfort::bridge::testing
