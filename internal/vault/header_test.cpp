/*
 * Checks the header and sealing code from the password rule up to a full create, store and unlock
 * cycle. Known answers and a comparison with libsodium pin the key derivation, and an exact JSON
 * text pins the stored form. Boundary tables then step just inside and just outside the accepted
 * limits. Most header tests go through fastOptions to keep Argon2id cheap, while one pays the
 * default cost. Refusals are often compared by their message, so rewording an error in the code
 * means changing it here too.
 */
#include "vault/header.h"

#include <chrono>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/encoding.h"
#include "base/json.h"

namespace quillfort::vault {
namespace {

using namespace std::chrono_literals;

// The cheapest parameters unlocking accepts, so tests stay fast.
Options fastOptions(const base::Clock* clock = nullptr) {
  // Only the clock's address is kept, so a clock passed in must outlive the options.
  Options o;
  o.clock = clock;
  o.kdf_time = 1;
  o.kdf_memory_kib = 8192;
  o.kdf_threads = 1;
  return o;
}

// The default salt is 16 characters, exactly the shortest that check accepts.
KDF kdf(uint32_t time, uint32_t mem, uint8_t threads, std::string salt = "0123456789abcdef") {
  return KDF{"argon2id", std::move(salt), time, mem, threads};
}

// 28 characters, well past the minimum of 10, so password length does not interfere where another
// rule is under test.
const std::string kHeaderPw = "correct horse battery staple";

// The multi-byte rows separate code points from bytes: nine two-byte letters (18 bytes) fail,
// while ten of them (20 bytes) and ten three-byte ones (30 bytes) pass.
TEST(CheckMasterPassword, CountsCodePoints) {
  const std::string tooShort =
      "use at least 10 characters for the master password; a few plain words is easiest";
  struct Case {
    std::string pw;
    bool ok;
  } cases[] = {
      {"", false},
      {"123456789", false},
      {"1234567890", true},
      {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc", false},  // 9 × ä ö ü
      {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4\xc3\xb6\xc3\xbc\xc3\xa4", true},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5"
       "\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5",
       true},  // 10 three-byte letters
  };
  for (const auto& c : cases) {
    base::Status st = CheckMasterPassword(c.pw);
    EXPECT_EQ(st.ok(), c.ok) << c.pw;
    if (!c.ok) {
      EXPECT_EQ(st.message(), tooShort);
    }
  }
}

// Known answers from the reference Argon2id command-line tool (`argon2 SALT -id -t T -k M -p P
// -l 32 -r`): they pin that the lane count is honoured, not only memory and passes.
TEST(KDF, MatchesReferenceArgon2id) {
  // The salt is the helper's default in each row. The accented password is split before "code"
  // because c is a hex digit and would otherwise be read as part of the \xaf escape.
  struct Case {
    std::string pw;
    uint32_t t, m;
    uint8_t p;
    std::string hex;
  } cases[] = {
      {kHeaderPw, 1, 8192, 4, "69345364ce9fb3e3352b0b558faf05e4721254c2295ac8552af49443b986d41a"},
      {kHeaderPw, 2, 8192, 1, "b054554d1b007921df84181b7b0e54552da5e937e0153215cc5a3d86b8f4ba54"},
      {"p\xc3\xa4ssw\xc3\xb6rd \xc3\xbcn\xc3\xaf" "code", 1, 8192, 4,
       "50ded12149698cab0d60d9eb49cbf2439e87004834d78bd2d3d652a5bc404ca7"},
  };
  for (const auto& c : cases) {
    auto key = kdf(c.t, c.m, c.p).derive(c.pw);
    ASSERT_TRUE(key.ok()) << key.status().message();
    EXPECT_EQ(base::HexEncode(*key), c.hex);
  }
}

TEST(KDF, OneLaneAgreesWithLibsodium) {
  // sodium_init returns 1 when the library is already initialised, so 0 and 1 both count as
  // success.
  ASSERT_GE(sodium_init(), 0);
  unsigned char want[32];
  const std::string salt = "0123456789abcdef";
  // libsodium takes its memory limit in bytes, hence 8192 * 1024 for 8192 KiB, and 2 is the number
  // of passes. It has no lane parameter and uses one lane, so the comparison works only with
  // threads set to 1.
  ASSERT_EQ(crypto_pwhash(want, sizeof want, kHeaderPw.data(), kHeaderPw.size(),
                          reinterpret_cast<const unsigned char*>(salt.data()), 2, 8192 * 1024,
                          crypto_pwhash_ALG_ARGON2ID13),
            0);
  auto key = kdf(2, 8192, 1, salt).derive(kHeaderPw);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*key, std::string(reinterpret_cast<char*>(want), sizeof want));
}

TEST(KDF, ParameterChecks) {
  const std::string params =
      "the vault header's key derivation parameters are not ones this app would have written";
  // The first three rows sit on the floors, the defaults and the ceilings. Most refused rows move
  // a single value past its limit, so a failure points at one condition. The row with no name also
  // has zero costs, which shows that the name is reported first.
  struct Case {
    const char* what;
    KDF k;
    std::string want;  // empty: accepted
  } cases[] = {
      {"floors", kdf(1, 8192, 1), ""},
      {"defaults", kdf(3, 65536, 4), ""},
      {"ceilings", kdf(10, 1u << 20, 16), ""},
      {"memory 8191", kdf(1, 8191, 1), params},
      {"salt of 15", kdf(1, 8192, 1, "0123456789abcde"), params},
      {"no salt", kdf(1, 8192, 1, ""), params},
      {"time 0", kdf(0, 8192, 1), params},
      {"threads 0", kdf(1, 8192, 0), params},
      // A header from another device must not make this one allocate or compute without bound.
      {"memory above 1 GiB", kdf(1, (1u << 20) + 1, 1), params},
      {"memory 4 GiB", kdf(1, UINT32_MAX, 1), params},
      {"time 11", kdf(11, 8192, 1), params},
      {"threads 17", kdf(1, 8192, 17), params},
      {"scrypt", KDF{"scrypt", "0123456789abcdef", 1, 8192, 1}, "unknown key derivation \"scrypt\""},
      {"empty name", KDF{"", "0123456789abcdef", 0, 0, 0}, "unknown key derivation \"\""},
  };
  for (const auto& c : cases) {
    base::Status st = c.k.check();
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), c.want) << c.what;
      // derive refuses before doing any work.
      auto key = c.k.derive(kHeaderPw);
      ASSERT_FALSE(key.ok()) << c.what;
      EXPECT_EQ(key.status().message(), c.want) << c.what;
    }
  }
}

TEST(KDF, DefaultsAreWhatTheAppWrites) {
  // Two separate calls are needed to show that the salt is drawn anew each time; two random
  // 16-byte salts matching by chance is not a practical concern.
  KDF a = DefaultKDF(), b = DefaultKDF();
  EXPECT_EQ(a.Name, "argon2id");
  EXPECT_EQ(a.Time, 3u);
  EXPECT_EQ(a.MemoryKiB, 65536u);
  EXPECT_EQ(a.Threads, 4);
  EXPECT_EQ(a.Salt.size(), 16u);
  EXPECT_NE(a.Salt, b.Salt);
}

// The one test that pays for the default cost: a header made with it round-trips and unlocks.
TEST(Header, DefaultCostCreatesAndUnlocks) {
  auto made = NewHeader(kHeaderPw, "laptop");
  ASSERT_TRUE(made.ok()) << made.status().message();
  EXPECT_EQ(made->header.Kdf.Time, 3u);
  EXPECT_EQ(made->header.Kdf.MemoryKiB, 65536u);
  EXPECT_EQ(made->header.Kdf.Threads, 4);
  // Going through the stored text shows that the salt, costs and wrapped key survive encoding, not
  // just that the in-memory header works.
  auto parsed = ParseHeader(MarshalHeader(made->header));
  ASSERT_TRUE(parsed.ok());
  auto key = parsed->Unlock(kHeaderPw);
  ASSERT_TRUE(key.ok()) << key.status().message();
  EXPECT_EQ(*key, made->key);
}

TEST(Header, MarshalExactBytes) {
  Header h;
  h.Format = "quillfort-vault/1";
  // Sixteen bytes of 0x01 encode to 24 Base64 characters including two of padding, so the padded
  // form is pinned as well.
  h.Kdf = kdf(3, 65536, 4, std::string(16, '\x01'));
  // 72 is the real size of a wrapped key: 24 nonce, 32 key and 16 tag bytes. It divides by three,
  // so its 96 Base64 characters carry no padding. The filler is never opened here.
  h.WrappedKey = std::string(72, '\x02');
  // The quarter second is expected as .25, not .250, since trailing zeros are dropped.
  h.Changed = base::WallTime(1'700'000'000s + 250ms);
  h.Device = "Ana's laptop";
  const std::string want =
      "{\n"
      "  \"format\": \"quillfort-vault/1\",\n"
      "  \"kdf\": {\n"
      "    \"name\": \"argon2id\",\n"
      "    \"salt\": \"AQEBAQEBAQEBAQEBAQEBAQ==\",\n"
      "    \"time\": 3,\n"
      "    \"memory_kib\": 65536,\n"
      "    \"threads\": 4\n"
      "  },\n"
      "  \"wrapped_key\": "
      "\"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgIC"
      "AgICAgIC\",\n"
      "  \"changed\": \"2023-11-14T22:13:20.25Z\",\n"
      "  \"device\": \"Ana's laptop\"\n"
      "}";
  EXPECT_EQ(MarshalHeader(h), want);

  // Parses the literal rather than fresh output, so the reader is held to the stored form itself
  // and not merely to whatever the writer produces.
  auto back = ParseHeader(want);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->Format, h.Format);
  EXPECT_EQ(back->Kdf.Salt, h.Kdf.Salt);
  EXPECT_EQ(back->Kdf.Time, 3u);
  EXPECT_EQ(back->Kdf.MemoryKiB, 65536u);
  EXPECT_EQ(back->Kdf.Threads, 4);
  EXPECT_EQ(back->WrappedKey, h.WrappedKey);
  EXPECT_EQ(back->Changed, h.Changed);
  EXPECT_EQ(back->Device, h.Device);
}

TEST(Header, ChangedForms) {
  // The fraction is as long as it needs to be: none for whole seconds, nine digits for one
  // nanosecond, and .00012 for 120 microseconds.
  struct Case {
    base::WallTime t;
    std::string text;
  } cases[] = {
      {base::WallTime(1'700'000'000s), "2023-11-14T22:13:20Z"},
      {base::WallTime(1'700'000'000s + 1ns), "2023-11-14T22:13:20.000000001Z"},
      {base::WallTime(1'700'000'000s + 120us), "2023-11-14T22:13:20.00012Z"},
  };
  for (const auto& c : cases) {
    // Declared ahead of the wrap call because the options hold just a pointer to it.
    base::FakeClock clock(c.t);
    auto h = wrap(std::string(32, 'k'), kHeaderPw, "d", fastOptions(&clock));
    ASSERT_TRUE(h.ok());
    auto j = base::ParseJson(MarshalHeader(*h));
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)["changed"], c.text);
    // Reading back must give the same instant to the nanosecond, so neither direction may round.
    EXPECT_EQ(ParseHeader(MarshalHeader(*h))->Changed, c.t);
  }
  // Other offsets are read as the same instant.
  auto h = ParseHeader(R"({"changed": "2023-11-15T00:13:20.5+02:00"})");
  ASSERT_TRUE(h.ok()) << h.status().message();
  // 00:13:20.5 on the 15th at +02:00 is 22:13:20.5 UTC on the 14th.
  EXPECT_EQ(h->Changed, base::WallTime(1'700'000'000s + 500ms));
}

TEST(Header, ParseRefusals) {
  // The rows cover text that is not JSON, a document that is not an object, values of the wrong
  // type, bad Base64 and an unreadable time. 4294967296 and 256 are each one past what their field
  // can hold.
  const char* bad[] = {
      "not json",
      "[1, 2]",
      R"({"kdf": {"time": "3"}})",
      R"({"kdf": {"time": -1}})",
      R"({"kdf": {"time": 4294967296}})",
      R"({"kdf": {"threads": 256}})",
      R"({"kdf": {"salt": "not base64!"}})",
      R"({"wrapped_key": 7})",
      R"({"changed": "yesterday"})",
  };
  for (const char* text : bad) {
    auto h = ParseHeader(text);
    ASSERT_FALSE(h.ok()) << text;
    // Only the shared prefix is compared, leaving the detail after it free to change.
    EXPECT_TRUE(h.status().message().starts_with("the vault header is not readable: "))
        << h.status().message();
  }
  // Unknown keys are ignored.
  auto h = ParseHeader(R"({"format": "quillfort-vault/1", "extra": [1, {"x": 2}]})");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Format, "quillfort-vault/1");
}

TEST(Header, WrapAndUnlock) {
  const std::string key(32, '\x5a');
  // The same key, password and device are used twice, so any difference between the two headers
  // comes from the random salt and nonce.
  auto h1 = Rewrap(key, kHeaderPw, "phone", fastOptions());
  auto h2 = Rewrap(key, kHeaderPw, "phone", fastOptions());
  ASSERT_TRUE(h1.ok() && h2.ok());
  EXPECT_EQ(h1->Format, "quillfort-vault/1");
  EXPECT_EQ(h1->Device, "phone");
  EXPECT_EQ(h1->WrappedKey.size(), 72u);
  EXPECT_EQ(base::Base64Encode(h1->WrappedKey).size(), 96u);
  // Fresh salt and nonce every time; both open to the same key.
  EXPECT_NE(h1->Kdf.Salt, h2->Kdf.Salt);
  // The first 24 bytes of a wrapped key are its nonce.
  EXPECT_NE(h1->WrappedKey.substr(0, 24), h2->WrappedKey.substr(0, 24));
  EXPECT_NE(h1->WrappedKey, h2->WrappedKey);
  EXPECT_EQ(h1->Unlock(kHeaderPw).value(), key);
  EXPECT_EQ(h2->Unlock(kHeaderPw).value(), key);

  // A wrong password and a damaged wrapped key are reported alike.
  auto wrong = h1->Unlock("correct horse battery stapler");
  EXPECT_TRUE(wrong.status().Is(ErrWrongPassword));
  EXPECT_EQ(wrong.status().message(), "that master password does not open this vault");
  Header flipped = *h1;
  // Byte 40 lies inside the ciphertext, which spans bytes 24 to 55, so this damages the sealed key
  // and not the nonce or tag.
  flipped.WrappedKey[40] ^= 0x01;
  EXPECT_TRUE(flipped.Unlock(kHeaderPw).status().Is(ErrWrongPassword));
  Header cut = *h1;
  // 30 bytes is less than nonce plus tag, so open refuses on length before decrypting. Unlock
  // reports that as ErrWrongPassword too.
  cut.WrappedKey.resize(30);
  EXPECT_TRUE(cut.Unlock(kHeaderPw).status().Is(ErrWrongPassword));

  // The password rule applies to new and changed passwords.
  EXPECT_FALSE(Rewrap(key, "short", "phone", fastOptions()).ok());
  EXPECT_FALSE(NewHeader("123456789", "phone", fastOptions()).ok());
}

TEST(Header, UnlockRefusesFormatAndParameters) {
  auto h = Rewrap(std::string(32, 'k'), kHeaderPw, "d", fastOptions());
  ASSERT_TRUE(h.ok());
  Header other = *h;
  // Only the tag differs and the password is right, so the refusal can come from nothing but the
  // format check.
  other.Format = "quillfort-vault/2";
  EXPECT_EQ(other.Unlock(kHeaderPw).status().message(),
            "this vault is \"quillfort-vault/2\", which this app does not read");
  other.Format = "";
  EXPECT_EQ(other.Unlock(kHeaderPw).status().message(),
            "this vault is \"\", which this app does not read");

  Header huge = *h;
  huge.Kdf.MemoryKiB = 4u << 20;  // 4 GiB: refused before any allocation
  base::Status st = huge.Unlock(kHeaderPw).status();
  // Refused parameters must not look like a mistyped password, or the user would keep retrying one
  // that is correct.
  EXPECT_FALSE(st.Is(ErrWrongPassword));
  EXPECT_EQ(st.message(),
            "the vault header's key derivation parameters are not ones this app would have written");
  Header scrypt = *h;
  scrypt.Kdf.Name = "scrypt";
  EXPECT_EQ(scrypt.Unlock(kHeaderPw).status().message(), "unknown key derivation \"scrypt\"");
}

TEST(Seal, LayoutAndRefusals) {
  const std::string key(32, '\x11');
  auto a = seal(key, entryAAD("quillfort.entry.aa"), "hello");
  auto b = seal(key, entryAAD("quillfort.entry.aa"), "hello");
  ASSERT_TRUE(a.ok() && b.ok());
  // The plaintext adds its own 5 bytes and no padding, giving 45.
  EXPECT_EQ(a->size(), 24u + 5 + 16);
  // Same key, label and text, yet different bytes, because each call draws its own nonce.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(open(key, entryAAD("quillfort.entry.aa"), *a).value(), "hello");
  // Bound to the document name: the same bytes under another login's name do not open.
  auto moved = open(key, entryAAD("quillfort.entry.bb"), *a);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.status().message(), "chacha20poly1305: message authentication failed");
  EXPECT_FALSE(open(std::string(32, '\x12'), entryAAD("quillfort.entry.aa"), *a).ok());

  auto empty = seal(key, headerAAD(), "");
  ASSERT_TRUE(empty.ok());
  // Empty plaintext leaves nonce and tag alone, 24 + 16 = 40, the smallest input open accepts. One
  // byte less is turned away for its length.
  EXPECT_EQ(empty->size(), 40u);
  EXPECT_EQ(open(key, headerAAD(), *empty).value(), "");
  EXPECT_EQ(open(key, headerAAD(), empty->substr(0, 39)).status().message(),
            "sealed data is too short");

  EXPECT_EQ(seal(std::string(31, 'k'), headerAAD(), "x").status().message(),
            "chacha20poly1305: bad key length");
}

TEST(Seal, Labels) {
  EXPECT_EQ(headerAAD().size(), 27u);
  std::string aad = entryAAD("quillfort.removed");
  // The 18-character prefix and the 17-character name are joined with nothing between them, 35 in
  // all.
  EXPECT_EQ(aad.size(), 18u + 17);
  EXPECT_TRUE(aad.ends_with("quillfort.removed"));
  EXPECT_EQ(entryAAD("x").substr(0, 18), entryAAD("y").substr(0, 18));
}

TEST(Wipe, ZeroesAndEmpties) {
  std::string s = "secret";
  // Taken before the wipe so the old bytes can be inspected afterwards. The word must stay short
  // enough to be stored inside the string object; the check relies on that buffer remaining in
  // place.
  const char* p = s.data();
  Wipe(s);
  EXPECT_TRUE(s.empty());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], '\0');  // small-string buffer still owned by s
}

}  // namespace
}  // namespace quillfort::vault
