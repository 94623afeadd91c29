// Bounded random-input tests of the frame reader and the handshake readers: whatever bytes arrive,
// the reader ends with an error, never crashes, and never hands out bytes of a frame that was not
// sent exactly as it arrived.
#include <random>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "keys/keys.h"
#include "secure/secure.h"
#include "secure/test_conns.h"

namespace vexil::secure {
namespace {

using testing::ScriptConn;

const std::string kFuzzKeyA(32, 'A'), kFuzzKeyB(32, 'B');

std::unique_ptr<Conn> FuzzReader(std::string input, size_t chunk) {
  return Conn::New(std::make_unique<ScriptConn>(std::move(input), chunk), kFuzzKeyB, kFuzzKeyA, "s->c",
                   "c->s")
      .value();
}

std::pair<std::string, base::Status> FuzzDrain(base::Conn& c, std::mt19937_64& rng) {
  std::string got;
  char buf[512];
  for (;;) {
    auto r = c.Read(buf, 1 + rng() % sizeof buf);
    if (!r.ok()) return {got, r.status()};
    got.append(buf, *r);
  }
}

std::string RandomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}

TEST(SecureFuzzTest, GarbageNeverDelivers) {
  std::mt19937_64 rng(20240611);
  for (int iter = 0; iter < 3000; ++iter) {
    std::string input = RandomBytes(rng, rng() % 600);
    // Often make the length plausible so the body is read and authenticated.
    if (input.size() >= 4 && rng() % 2 == 0) {
      uint32_t len = static_cast<uint32_t>(16 + rng() % (input.size() - 3));
      input[0] = 0;
      input[1] = 0;
      input[2] = static_cast<char>(len >> 8);
      input[3] = static_cast<char>(len);
    }
    auto r = FuzzReader(input, 1 + rng() % 64);
    auto [got, err] = FuzzDrain(*r, rng);
    EXPECT_EQ(got, "") << iter;
    EXPECT_FALSE(err.ok());
  }
}

TEST(SecureFuzzTest, MutatedStreamsDeliverOnlyUntouchedFrames) {
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 1500; ++iter) {
    // A genuine stream of a few frames.
    auto sink = std::make_unique<ScriptConn>("");
    ScriptConn* s = sink.get();
    auto w = Conn::New(std::move(sink), kFuzzKeyA, kFuzzKeyB, "c->s", "s->c").value();
    std::string plain;
    std::vector<std::pair<size_t, size_t>> frames;  // (end offset in stream, plaintext so far)
    const int nframes = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < nframes; ++i) {
      std::string p = RandomBytes(rng, rng() % 200);
      ASSERT_TRUE(w->Write(p).ok());
      plain += p;
      frames.emplace_back(s->written.size(), plain.size());
    }
    std::string stream = s->written;

    // One mutation: flip, insert, delete or truncate at a random position.
    size_t at = rng() % stream.size();
    switch (rng() % 4) {
      case 0: stream[at] = static_cast<char>(stream[at] ^ (1 + rng() % 255)); break;
      case 1: stream.insert(at, 1, static_cast<char>(rng())); break;
      case 2: stream.erase(at, 1); break;
      default: stream.resize(at); break;
    }
    size_t first_diff = 0;
    while (first_diff < stream.size() && first_diff < s->written.size() &&
           stream[first_diff] == s->written[first_diff]) {
      ++first_diff;
    }
    // Plaintext of the frames that lie wholly before the first changed byte.
    size_t allowed = 0;
    for (auto [end, upto] : frames) {
      if (end <= first_diff) allowed = upto;
    }

    auto r = FuzzReader(stream, 1 + rng() % 300);
    auto [got, err] = FuzzDrain(*r, rng);
    EXPECT_FALSE(err.ok());
    EXPECT_LE(got.size(), allowed) << iter;
    EXPECT_EQ(got, plain.substr(0, got.size())) << iter;
  }
}

TEST(SecureFuzzTest, HandshakeGarbage) {
  ASSERT_TRUE(base::InitCrypto().ok());
  std::mt19937_64 rng(99);
  auto [pub, seed] = keys::KeypairFromSeed(keys::GenerateSeed());
  for (int iter = 0; iter < 300; ++iter) {
    std::string m = RandomBytes(rng, rng() % 200);
    if (rng() % 2 == 0 && m.size() >= 7) m.replace(0, 7, Magic.substr(1));
    auto sr = Server(std::make_unique<ScriptConn>(m, 1 + rng() % 80), seed, pub);
    EXPECT_FALSE(sr.ok());
    auto cr = Client(std::make_unique<ScriptConn>(m, 1 + rng() % 80), seed, pub, "");
    EXPECT_FALSE(cr.ok());
  }
}

}  // namespace
}  // namespace vexil::secure
