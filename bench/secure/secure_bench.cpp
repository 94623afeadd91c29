// Secure-wire throughput over loopback TCP against its two floors: raw loopback TCP moving the same
// messages between the same threads, and AES-256-GCM alone (OpenSSL's EVP sealing of the same
// message sizes in memory, one nonce each, as every frame needs). The secure wire does both jobs,
// so the anchor is the smaller of the two rates. Sealing through the connection into a null stream
// shows what the frame layer adds to bare AES-256-GCM.
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/net.h"
#include "keys/keys.h"
#include "secure/secure.h"

namespace {

using vexil::secure::Conn;

struct Pair {
  std::unique_ptr<base::Conn> writer, reader;
};

Pair TcpPair() {
  auto ln = base::ListenTCP("127.0.0.1:0").value();
  auto fut = std::async(std::launch::async, [&] { return ln->Accept(); });
  auto c = base::DialTCP(ln->Addr(), std::chrono::seconds(5));
  auto s = fut.get();
  return {std::move(c).value(), std::move(s).value()};
}

Pair SecurePair() {
  base::InitCrypto();
  auto [cpub, cseed] = vexil::keys::KeypairFromSeed(vexil::keys::GenerateSeed());
  auto [spub, sseed] = vexil::keys::KeypairFromSeed(vexil::keys::GenerateSeed());
  Pair raw = TcpPair();
  auto fut = std::async(std::launch::async, [&] {
    char first;
    (void)base::ReadFull(*raw.reader, &first, 1);
    return vexil::secure::Server(std::move(raw.reader), sseed, spub);
  });
  auto cs = vexil::secure::Client(std::move(raw.writer), cseed, cpub, "");
  auto ss = fut.get();
  return {std::move(cs->conn), std::move(ss->conn)};
}

// Writes messages of range(0) bytes while a reader thread drains the other end.
void Stream(benchmark::State& state, Pair p) {
  const size_t msg = static_cast<size_t>(state.range(0));
  std::string buf(msg, 'x');
  std::atomic<int64_t> received{0};
  std::thread reader([&] {
    std::string rb(1 << 20, '\0');
    for (;;) {
      auto r = p.reader->Read(rb.data(), rb.size());
      if (!r.ok()) return;
      received += static_cast<int64_t>(*r);
    }
  });
  int64_t sent = 0;
  for (auto _ : state) {
    if (!p.writer->Write(buf).ok()) {
      state.SkipWithError("write failed");
      break;
    }
    sent += static_cast<int64_t>(msg);
  }
  while (received.load() < sent) std::this_thread::yield();
  p.writer->Close();
  reader.join();
  state.SetBytesProcessed(sent);
}

void BM_RawTcp(benchmark::State& state) { Stream(state, TcpPair()); }
void BM_SecureWire(benchmark::State& state) { Stream(state, SecurePair()); }

// Sealing alone: frames written into memory that is thrown away.
class NullConn : public base::Conn {
 public:
  base::Result<size_t> Read(void*, size_t) override { return base::ErrEOF; }
  base::Status Write(const void*, size_t) override { return base::OkStatus(); }
  using base::Conn::Write;
  base::Status Close() override { return base::OkStatus(); }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  base::Status SetReadDeadline(base::Deadline) override { return base::OkStatus(); }
  base::Status SetWriteDeadline(base::Deadline) override { return base::OkStatus(); }
};

void BM_SealOnly(benchmark::State& state) {
  base::InitCrypto();
  auto c = Conn::New(std::make_unique<NullConn>(), std::string(32, 'k'), std::string(32, 'l'),
                     "c->s", "s->c")
               .value();
  std::string buf(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(c->Write(buf));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// AES-256-GCM alone: one seal of each message with a fresh nonce, the output thrown away.
void BM_Aes256GcmAlone(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string in(n, 'x');
  std::string out(n + 16, '\0');
  const std::string key(32, 'k');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  unsigned char nonce[12] = {};
  uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    std::memcpy(nonce + 4, &counter, 8);
    int len = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx, o + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + n) != 1) {
      state.SkipWithError("seal failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// AES-256-GCM as in BM_Aes256GcmAlone, but each sealed message is then read by a thread on another
// core (copied out, as a socket write on another thread would copy it), two messages in flight: what
// sealing costs when the sealed bytes change cores, which a pipeline of sealing and sending threads
// (or of reading and opening threads) pays for every byte.
void BM_SealReadOnAnotherCore(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string in(n, 'x');
  std::string bufs[2] = {std::string(n + 16, '\0'), std::string(n + 16, '\0')};
  std::string copy(n + 16, '\0');
  const std::string key(32, 'k');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  std::atomic<int64_t> sealed{0}, copied{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    for (int64_t i = 1;; ++i) {
      while (sealed.load(std::memory_order_acquire) < i) {
        if (stop.load()) return;
        std::this_thread::yield();
      }
      std::memcpy(copy.data(), bufs[i % 2].data(), n + 16);
      copied.store(i, std::memory_order_release);
    }
  });
  unsigned char nonce[12] = {};
  int64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    // The buffer is free again once the message sealed into it two steps ago has been read.
    while (copied.load(std::memory_order_acquire) < counter - 1) std::this_thread::yield();
    std::memcpy(nonce + 4, &counter, 8);
    int len = 0;
    auto* o = reinterpret_cast<unsigned char*>(bufs[counter % 2].data());
    const auto t0 = std::chrono::steady_clock::now();
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx, o + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + n) != 1) {
      state.SkipWithError("seal failed");
      break;
    }
    // Only the sealing is timed, not the waits for the reading thread.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    sealed.store(counter, std::memory_order_release);
  }
  stop = true;
  reader.join();
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Handshake(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(SecurePair());
}

BENCHMARK(BM_RawTcp)->Arg(16 << 10)->Arg(256 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SecureWire)->Arg(16 << 10)->Arg(256 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_SealOnly)->Arg(16 << 10)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_Aes256GcmAlone)->Arg(16 << 10)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_SealReadOnAnotherCore)->Arg(16 << 10)->Arg(1 << 20)->UseManualTime();
BENCHMARK(BM_Handshake)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
