// In-memory connections for the secure wire's tests: a duplex pipe, a fixed input script, a
// recorder and a relay that flips one byte of what it reads.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/net.h"

namespace vexil::secure::testing {

// One direction of a duplex in-memory pipe.
struct Pipe {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;
  size_t pos = 0;
  bool closed = false;
};

class MemConn : public base::Conn {
 public:
  MemConn(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out)
      : in_(std::move(in)), out_(std::move(out)) {}
  ~MemConn() override { Close(); }

  base::Result<size_t> Read(void* buf, size_t n) override {
    std::unique_lock<std::mutex> l(in_->mu);
    // Tests never wait long; a stuck test fails instead of hanging.
    if (!in_->cv.wait_for(l, std::chrono::seconds(20),
                          [&] { return in_->pos < in_->data.size() || in_->closed; })) {
      return base::ErrTimeout;
    }
    if (in_->pos == in_->data.size()) return base::ErrEOF;
    size_t k = std::min(n, in_->data.size() - in_->pos);
    std::memcpy(buf, in_->data.data() + in_->pos, k);
    in_->pos += k;
    if (in_->pos == in_->data.size()) {
      in_->data.clear();
      in_->pos = 0;
    }
    ++reads;
    return k;
  }
  base::Status Write(const void* buf, size_t n) override {
    std::lock_guard<std::mutex> l(out_->mu);
    if (out_->closed) return base::ErrClosed;
    out_->data.append(static_cast<const char*>(buf), n);
    out_->cv.notify_all();
    return base::OkStatus();
  }
  using base::Conn::Write;
  base::Status Close() override {
    for (auto* p : {in_.get(), out_.get()}) {
      std::lock_guard<std::mutex> l(p->mu);
      p->closed = true;
      p->cv.notify_all();
    }
    return base::OkStatus();
  }
  std::string LocalAddr() const override { return "mem:1"; }
  std::string RemoteAddr() const override { return "mem:2"; }
  base::Status SetReadDeadline(base::Deadline) override { return base::OkStatus(); }
  base::Status SetWriteDeadline(base::Deadline) override { return base::OkStatus(); }

  int reads = 0;  // calls that returned bytes

 private:
  std::shared_ptr<Pipe> in_, out_;
};

inline std::pair<std::unique_ptr<MemConn>, std::unique_ptr<MemConn>> MemPair() {
  auto a = std::make_shared<Pipe>();
  auto b = std::make_shared<Pipe>();
  return {std::make_unique<MemConn>(a, b), std::make_unique<MemConn>(b, a)};
}

// Reads from a fixed byte string (then end of stream); writes are collected in `written`.
class ScriptConn : public base::Conn {
 public:
  explicit ScriptConn(std::string input, size_t max_chunk = SIZE_MAX)
      : input_(std::move(input)), max_chunk_(max_chunk) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    if (pos_ == input_.size()) return base::ErrEOF;
    size_t k = std::min({n, input_.size() - pos_, max_chunk_});
    std::memcpy(buf, input_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Status Write(const void* buf, size_t n) override {
    written.append(static_cast<const char*>(buf), n);
    ++writes;
    return base::OkStatus();
  }
  using base::Conn::Write;
  base::Status Close() override { return base::OkStatus(); }
  std::string LocalAddr() const override { return "script:1"; }
  std::string RemoteAddr() const override { return "script:2"; }
  base::Status SetReadDeadline(base::Deadline) override { return base::OkStatus(); }
  base::Status SetWriteDeadline(base::Deadline) override { return base::OkStatus(); }

  std::string written;
  int writes = 0;

 private:
  std::string input_;
  size_t pos_ = 0;
  size_t max_chunk_;
};

// Keeps a copy of every byte written through it, one entry per Write call.
class RecordConn : public base::ConnWrapper {
 public:
  RecordConn(std::unique_ptr<base::Conn> inner, std::string* sink)
      : base::ConnWrapper(std::move(inner)), sink_(sink) {}
  base::Status Write(const void* buf, size_t n) override {
    sink_->append(static_cast<const char*>(buf), n);
    return inner_->Write(buf, n);
  }
  using base::Conn::Write;

 private:
  std::string* sink_;
};

// Flips bit 0 of the byte at absolute offset `at` of the stream read through it.
class FlipReadConn : public base::ConnWrapper {
 public:
  FlipReadConn(std::unique_ptr<base::Conn> inner, size_t at)
      : base::ConnWrapper(std::move(inner)), at_(at) {}
  base::Result<size_t> Read(void* buf, size_t n) override {
    auto r = inner_->Read(buf, n);
    if (!r.ok()) return r;
    if (at_ >= off_ && at_ < off_ + *r) static_cast<unsigned char*>(buf)[at_ - off_] ^= 0x01;
    off_ += *r;
    return r;
  }

 private:
  size_t at_;
  size_t off_ = 0;
};

}  // namespace vexil::secure::testing
