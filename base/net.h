// Byte-stream connections with deadlines, TCP dialling and listening, address texts.
//
// Every layer of the peer protocol (framing, secure wire, stream encryption, rate limits, replay
// of sniffed bytes, QUIC streams) is a Conn. The owner of a connection sets its deadlines; layers
// never do. Close may be called from any thread and ends every blocked Read or Write promptly.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/status.h"

namespace base {

// A zero (default-constructed) deadline means none.
using Deadline = std::chrono::steady_clock::time_point;
inline Deadline NoDeadline() { return Deadline(); }
inline Deadline DeadlineIn(std::chrono::nanoseconds d) { return std::chrono::steady_clock::now() + d; }

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads up to n bytes (at least one). End of stream is ErrEOF; a passed deadline ErrTimeout;
  // a closed connection ErrClosed.
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
  // Writes all n bytes or fails.
  virtual Status Write(const void* buf, size_t n) = 0;
  virtual Status Close() = 0;
  virtual std::string LocalAddr() const = 0;   // "host:port"
  virtual std::string RemoteAddr() const = 0;  // "host:port"
  virtual Status SetReadDeadline(Deadline d) = 0;
  virtual Status SetWriteDeadline(Deadline d) = 0;
  // The TCP socket under the connection, for a caller that polls it itself; -1 when there is none
  // (another transport) or the connection is closed.
  virtual int Fd() const { return -1; }
  Status SetDeadline(Deadline d) {
    RETURN_IF_ERROR(SetReadDeadline(d));
    return SetWriteDeadline(d);
  }

  Status Write(std::string_view s) { return Write(s.data(), s.size()); }
  // Writes the parts one after another, as one Write of them joined would. A layer that can take
  // the parts where they lie (sealing them into its frame, say) overrides it; any other layer is
  // given them joined, through its own Write.
  virtual Status WriteParts(std::span<const std::string_view> parts);
};

// Reads exactly n bytes. A stream that ends before any byte is ErrEOF, inside is ErrUnexpectedEOF.
Status ReadFull(Conn& c, void* buf, size_t n);
Result<std::string> ReadFull(Conn& c, size_t n);

// A connection wrapper that owns an inner connection and forwards everything to it. Layers derive
// from it and override what they change.
class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}
  Result<size_t> Read(void* buf, size_t n) override { return inner_->Read(buf, n); }
  Status Write(const void* buf, size_t n) override { return inner_->Write(buf, n); }
  using Conn::Write;
  Status Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Status SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }
  int Fd() const override { return inner_->Fd(); }
  Conn& inner() { return *inner_; }

 protected:
  std::unique_ptr<Conn> inner_;
};

// Forwards everything to a connection that someone else owns and that outlives this one. Layers
// derive from it, as from ConnWrapper, when they must not own what they wrap.
class BorrowedConn : public Conn {
 public:
  explicit BorrowedConn(Conn& inner) : inner_(inner) {}
  Result<size_t> Read(void* buf, size_t n) override { return inner_.Read(buf, n); }
  Status Write(const void* buf, size_t n) override { return inner_.Write(buf, n); }
  using Conn::Write;
  Status Close() override { return inner_.Close(); }
  std::string LocalAddr() const override { return inner_.LocalAddr(); }
  std::string RemoteAddr() const override { return inner_.RemoteAddr(); }
  Status SetReadDeadline(Deadline d) override { return inner_.SetReadDeadline(d); }
  Status SetWriteDeadline(Deadline d) override { return inner_.SetWriteDeadline(d); }
  Conn& inner() { return inner_; }

 protected:
  Conn& inner_;
};

// Replays already-read bytes before reading on from the inner connection (after sniffing).
class PrefixConn : public ConnWrapper {
 public:
  PrefixConn(std::string prefix, std::unique_ptr<Conn> inner)
      : ConnWrapper(std::move(inner)), prefix_(std::move(prefix)) {}
  Result<size_t> Read(void* buf, size_t n) override;

 private:
  std::string prefix_;
  size_t pos_ = 0;
};

// "host:port", with the host in square brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, int port);
// Splits "host:port" or "[v6]:port" into its two texts without judging the port.
Result<std::pair<std::string, std::string>> SplitHostPortText(std::string_view addr);
// Splits "host:port" or "[v6]:port". The port must be a decimal number 0..65535.
Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr);

// Dials TCP to "host:port" (host may be a name or an address). Fails after timeout (zero: none)
// or when ctx ends.
Result<std::unique_ptr<Conn>> DialTCP(std::string_view addr, std::chrono::nanoseconds timeout,
                                      const Context& ctx = Context::Background());

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives; ErrClosed once Close was called (from any thread).
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  virtual Status Close() = 0;
  virtual std::string Addr() const = 0;  // "host:port" actually bound
  virtual int Port() const = 0;
};

// Listens on "host:port" ("" or "0.0.0.0" host: all IPv4; "[::]": all; port 0: any free port).
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr);

// Wraps an accepted or dialled socket descriptor as a Conn (takes ownership).
std::unique_ptr<Conn> ConnFromFd(int fd);

}  // namespace base
