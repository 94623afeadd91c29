// The records the browser bridge exchanges and their framing.
//
// The same framing carries the browser's native messages (on the host's standard input and
// output) and the host's requests to the running application (over a loopback connection): a
// little-endian unsigned 32-bit length, then that many bytes of UTF-8 JSON, at most kMaxMessage
// bytes in either direction. Every buffer that held a message is wiped after use: answers carry
// passwords.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/status.h"

namespace quillfort::bridge {

inline constexpr size_t kMaxMessage = 1048576;

// A request from the browser ("status", "logins", "fill", "show" or "unlock").
struct Request {
  std::string Type;
  std::string URL;  // the page's address ("logins", "fill")
  std::string ID;   // a login's id ("fill")
  friend bool operator==(const Request&, const Request&) = default;
};

// One login offered for a page; never its password.
struct Login {
  std::string ID;
  std::string Title;
  std::string Username;
  friend bool operator==(const Login&, const Login&) = default;
};

// The answer to a request. "locked" is always written; the other keys only when set.
struct Response {
  std::string Error;
  bool Locked = false;
  bool Hello = false;
  std::vector<Login> Logins;
  std::string Username;
  std::string Password;
  friend bool operator==(const Response&, const Response&) = default;
};

// What the host sends the application: the token from "bridge.json" and the browser's request.
struct Envelope {
  std::string Token;
  Request Req;
};

// The contents of "bridge.json": where the running application listens and the token it expects.
struct Address {
  int Port = 0;
  std::string Token;
};

// Overwrites the texts a record holds.
void WipeResponse(Response& r);
void WipeRequest(Request& r);

// Compact JSON forms (the byte forms on the wire).
std::string EncodeRequest(const Request& r);
std::string EncodeResponse(const Response& r);
std::string EncodeEnvelope(const Envelope& e);
std::string EncodeAddress(const Address& a);
base::Status DecodeRequest(std::string_view text, Request& out);
base::Status DecodeResponse(std::string_view text, Response& out);
base::Status DecodeEnvelope(std::string_view text, Envelope& out);
base::Status DecodeAddress(std::string_view text, Address& out);

// Reads one frame's body. The stream ending before the first byte of a frame is base::ErrEOF; a
// length above kMaxMessage is "a message of N bytes" and nothing more is read. The caller wipes
// the body.
base::Result<std::string> ReadFrame(base::Conn& c);
// Writes body as one frame in a single write; a body above kMaxMessage is "message too large" and
// nothing is written. The frame buffer is wiped.
base::Status WriteFrame(base::Conn& c, std::string_view body);

// A frame decoded into a record; the body is wiped whatever happens.
base::Status ReadMessage(base::Conn& c, Request& out);
base::Status ReadMessage(base::Conn& c, Response& out);
base::Status ReadMessage(base::Conn& c, Envelope& out);
// A record encoded and framed; the encoded text is wiped.
base::Status WriteMessage(base::Conn& c, const Request& r);
base::Status WriteMessage(base::Conn& c, const Response& r);
base::Status WriteMessage(base::Conn& c, const Envelope& e);

// A Conn over plain file descriptors (the host's standard input and output). Deadlines are not
// supported there and are ignored; the descriptors are not closed by this object unless owned.
class FdConn : public base::Conn {
 public:
  FdConn(int read_fd, int write_fd, bool owned = false)
      : rfd_(read_fd), wfd_(write_fd), owned_(owned) {}
  ~FdConn() override;
  base::Result<size_t> Read(void* buf, size_t n) override;
  base::Status Write(const void* buf, size_t n) override;
  using base::Conn::Write;
  base::Status Close() override;
  std::string LocalAddr() const override { return "stdio"; }
  std::string RemoteAddr() const override { return "stdio"; }
  base::Status SetReadDeadline(base::Deadline) override { return {}; }
  base::Status SetWriteDeadline(base::Deadline) override { return {}; }

 private:
  int rfd_;
  int wfd_;
  bool owned_;
};

}  // namespace quillfort::bridge
