/*
 * Checks the tokenizer, the vector arithmetic and the loader's refusals against small models
 * written to a temporary directory. Most tests write a vocabulary and a table there, call Load and
 * compare ids, vectors or messages with values worked out by hand. The last test hashes the
 * vectors' bits and compares the digest with that of a separately built program and with a stored
 * constant, so a change in rounding or summing order shows up.
 */
#include "staticembed/staticembed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "base/crypto.h"
#include "base/files.h"
#include "staticembed/testmodel_test.h"

namespace vexil::staticembed {
namespace {

using testing::DefaultVocab;
using testing::WriteModel;

// Encodes by hand, apart from the code under test. U+4E2D takes the three-byte branch: E4, B8, AD.
std::string U8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Runs the two text steps in the order Tokenize uses, without a vocabulary, so a case shows the
// split alone.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& w : preTokenize(normalize(text))) out.push_back(U8(w));
  return out;
}

// Each test gets its own directory, removed afterwards. Models written within one test share the
// same file names, so a later one replaces the earlier on disk.
class Static : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *base::MakeTempDir("static-test"); }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  // Returns null after recording a failure, so callers must assert on the pointer before using it.
  std::shared_ptr<const Model> Make(const std::vector<std::string>& vocab, int64_t dims) {
    WriteModel(dir_, vocab, dims);
    auto m = Load(dir_);
    EXPECT_TRUE(m.ok()) << m.status().message();
    return m.ok() ? *m : nullptr;
  }
  // The position in the list is the line number and so the id Load assigns, provided the token
  // appears once. A token not listed gives -1, which no loaded token has.
  int32_t Id(const std::vector<std::string>& vocab, const std::string& tok) {
    for (size_t i = 0; i < vocab.size(); ++i) {
      if (vocab[i] == tok) return static_cast<int32_t>(i);
    }
    return -1;
  }
  std::string dir_;
};

TEST_F(Static, NormalisingAndSplitting) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // Some literals are split in two because a hex escape takes in any hex digits that follow:
  // "\xb6" followed directly by d would be read as one longer escape.
  for (const auto& c : std::vector<Case>{
           {"a,b", {"a", ",", "b"}},
           {"$5", {"$", "5"}},
           {"x+y<z=w>v^u|t~s`r", {"x", "+", "y", "<", "z", "=", "w", ">", "v", "^", "u", "|", "t", "~", "s", "`", "r"}},
           {"one\ttwo\nthree\rfour", {"one", "two", "three", "four"}},
           {"ab\vcd\fef\xc2\x85gh", {"abcdefgh"}},                     // control characters join words
           {"\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9", {"unicode"}},      // Ünïcödé
           {"ab\xe4\xb8\xad" "cd", {"ab", "\xe4\xb8\xad", "cd"}},       // a CJK ideograph splits
           {"ab\xf0\xab\xa0\xa0" "cd", {"ab\xf0\xab\xa0\xa0" "cd"}},     // U+2B820 is not one
           {std::string("a\xff" "b\0c", 5), {"abc"}},                              // invalid bytes and NUL dropped
           {"non\xc2\xa0" "breaking", {"non", "breaking"}},
           {"HELLO \xe2\x80\x9cquoted\xe2\x80\x9d", {"hello", "\xe2\x80\x9c", "quoted", "\xe2\x80\x9d"}},
       }) {
    EXPECT_EQ(Words(c.text), c.words) << c.text;
  }
  // The first code point of a range and the one just before it pin the boundary.
  EXPECT_TRUE(isChinese(0x2B920));
  EXPECT_FALSE(isChinese(0x2B91F));
  // A zero width space is a format character, so it is dropped and does not part words.
  EXPECT_TRUE(isControl(0x200B) == true);  // Cf
  EXPECT_FALSE(isControl('\t'));
  EXPECT_TRUE(isControl(0x0378));         // unassigned
  EXPECT_TRUE(isPunct('$'));
  EXPECT_TRUE(isPunct(0x2014));           // em dash, category P
}

TEST_F(Static, WordPieceCutsAndCaps) {
  auto vocab = DefaultVocab();
  auto m = Make(vocab, 8);
  ASSERT_TRUE(m);
  // No longer piece matches at any of the three positions, so this also pins the longest-first
  // search.
  EXPECT_EQ(m->Tokenize("unaffable"), (std::vector<int32_t>{Id(vocab, "un"), Id(vocab, "##aff"), Id(vocab, "##able")}));
  // A piece missing in the middle makes the whole word unknown, and unknown ids are dropped.
  EXPECT_EQ(m->Tokenize("cat 9q dog"), (std::vector<int32_t>{Id(vocab, "cat"), Id(vocab, "dog")}));
  // 100 characters is the longest word that is still cut into pieces; with 101 the word is unknown
  // as a whole and its id is dropped.
  EXPECT_EQ(m->Tokenize(std::string(100, 'a')).size(), 100u);
  EXPECT_TRUE(m->Tokenize(std::string(101, 'a')).empty());
  std::string many;
  for (int i = 0; i < 600; ++i) many += "a ";  // 1200 characters, within the cut
  // 600 one-letter words would give 600 ids, so it is the token cap that applies here, not the
  // character cut.
  EXPECT_EQ(m->Tokenize(many).size(), 512u);

  // Token lengths 1, 1, 2, 3, 5, 7: median 2, so 1024 characters are read.
  auto m2 = Make({"a", "b", "ab", "[UN", "[UNK]", "##aaaaa"}, 4);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->maxCut(), 1024);
  // The 1022 blanks and "ab" fill the 1024 characters exactly. The last "b" sits at offset 1500,
  // past the cut, so id 2 for "ab" is all that remains.
  std::string text = std::string(1022, ' ') + "ab" + std::string(476, ' ') + "b";
  EXPECT_EQ(m2->Tokenize(text), (std::vector<int32_t>{2}));
  m2 = nullptr;
}

TEST_F(Static, VectorsAreUnitLengthZeroOrExact) {
  auto vocab = DefaultVocab();
  auto m = Make(vocab, 16);
  ASSERT_TRUE(m);
  // The first three leave no words after normalisation, the last has words but no known piece;
  // both ways Embed returns its zeros early, still with all 16 numbers.
  for (const char* empty : {"", "   ", "\v\f", "9q9q 7z7z"}) {
    auto v = m->Embed(empty);
    ASSERT_EQ(v.size(), 16u);
    for (double x : v) EXPECT_EQ(x, 0.0) << empty;
  }
  auto v = m->Embed("The cat sat on the mat");
  double n = 0;
  for (double x : v) n += x * x;
  // Norm and quotients are rounded to 32 bits, so the squares add up to 1 only approximately.
  EXPECT_NEAR(n, 1.0, 1e-6);
  // Case and doubled blanks vanish before the lookup, so the ids are the same and the vectors must
  // match exactly, not just closely.
  EXPECT_EQ(v, m->Embed("the CAT  sat on the mat"));

  // Two rows, exactly: mean of (3, 0) and (3, 8) is (3, 4), unit (0.6, 0.8) in 32-bit arithmetic.
  std::vector<float> table = {0, 0, 3, 0, 3, 8};
  // Called for its vocabulary; the table file is replaced just below by one with known values, 3
  // rows * 2 dims * 4 bytes = 24.
  WriteModel(dir_, {"[UNK]", "x", "y"}, 2);
  const std::string data = testing::FloatBytes(table);
  ASSERT_TRUE(base::WriteFile(dir_ + "/model.safetensors",
                              testing::Safetensors(R"({"embeddings":{"dtype":"F32","shape":[3,2],"data_offsets":[0,24]}})", data), 0644).ok());
  auto exact = Load(dir_);
  ASSERT_TRUE(exact.ok()) << exact.status().message();
  auto e = (*exact)->Embed("x y");
  // The sum (6, 8) halves to (3, 4), its squares add to 25 and the root is 5. The expected values
  // repeat the division in floats, since 0.6 and 0.8 as doubles would differ in the low bits.
  EXPECT_EQ(e, (std::vector<double>{static_cast<double>(3.0f / (1e-32f + 5.0f)), static_cast<double>(4.0f / (1e-32f + 5.0f))}));
}

TEST_F(Static, PairwiseSumOrder) {
  std::vector<float> a(300);
  // Most of these fractions have no exact float, so adding them in another order can round
  // differently and be noticed.
  for (size_t i = 0; i < a.size(); ++i) a[i] = 1.0f / static_cast<float>(i + 1);
  // Below 8: in order.
  EXPECT_EQ(pairwiseSum(a.data(), 5), (((1.0f + 0.5f) + a[2]) + a[3]) + a[4]);
  // 8..128: eight lanes, then the rest.
  float r[8];
  for (int j = 0; j < 8; ++j) r[j] = a[j];
  // One pass suffices: of 18 values the lanes take 16, and a[16] and a[17] follow singly.
  for (int i = 8; i < 16; i += 8) {
    for (int j = 0; j < 8; ++j) r[j] += a[i + j];
  }
  float want = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
  want += a[16];
  want += a[17];
  EXPECT_EQ(pairwiseSum(a.data(), 18), want);
  // Over 128: split at 150 - 150 % 8 = 144.
  EXPECT_EQ(pairwiseSum(a.data(), 300), pairwiseSum(a.data(), 144) + pairwiseSum(a.data() + 144, 156));
}

// Each case breaks one rule of the loader and names the message expected for it. The vocabulary is
// read first, which is why the case without [UNK] can leave the table file empty.
TEST_F(Static, LoadingFaults) {
  const std::string st = dir_ + "/model.safetensors";
  auto entry = [](const std::string& e) { return "{\"embeddings\":" + e + "}"; };
  // Six rows of two 4-byte floats, 48 bytes, matching the six lines of v6. Offsets 0..52 therefore
  // reach past the data.
  const std::string rows6(6 * 2 * 4, '\0');
  struct Case {
    std::string vocab;
    std::string file;
    std::string want;
  };
  const std::string v6 = "[UNK]\na\nb\nc\nd\ne\n";
  for (const auto& c : std::vector<Case>{
           {"a\nb\n", "", dir_ + ": vocab.txt has no [UNK]"},
           {v6, "1234", st + ": too short"},
           {v6, std::string("\xff\0\0\0\0\0\0\0", 8), st + ": header length 255"},
           {v6, testing::Safetensors("{nope", ""), st + ": header: invalid json"},
           {v6, testing::Safetensors("{\"x\":{}}", ""), st + ": no \"embeddings\" tensor"},
           {v6, testing::Safetensors(R"({"weights":{},"embeddings":{"dtype":"F32","shape":[6,2],"data_offsets":[0,48]}})", rows6), st + ": token weights are not supported"},
           {v6, testing::Safetensors(entry(R"({"dtype":"F16","shape":[6,2],"data_offsets":[0,48]})"), rows6), st + ": embeddings are F16 [6 2], want F32 [rows dims]"},
           {v6, testing::Safetensors(entry(R"({"dtype":"F32","shape":[6,2,1],"data_offsets":[0,48]})"), rows6), st + ": embeddings are F32 [6 2 1], want F32 [rows dims]"},
           {v6, testing::Safetensors(entry(R"({"dtype":"F32","shape":[-6,-2],"data_offsets":[0,48]})"), rows6), st + ": embeddings are F32 [-6 -2], want F32 [rows dims]"},
           {v6, testing::Safetensors(entry(R"({"dtype":"F32","shape":[6,2],"data_offsets":[0,52]})"), rows6), st + ": data offsets 0..52 for shape [6 2]"},
           {v6, testing::Safetensors(entry(R"({"dtype":"F32","shape":[6,2],"data_offsets":[-4,44]})"), rows6), st + ": data offsets -4..44 for shape [6 2]"},
           {v6, testing::Safetensors(entry(R"({"dtype":"F32","shape":[4611686018427387904,4],"data_offsets":[0,0]})"), rows6), st + ": data offsets 0..0 for shape [4611686018427387904 4]"},
           {"[UNK]\na\nb\n", testing::Safetensors(entry(R"({"dtype":"F32","shape":[6,2],"data_offsets":[0,48]})"), rows6), dir_ + ": 6 table rows for 3 tokens (a quantized or mapped model; not supported)"},
           // Six distinct tokens on seven lines: "e" keeps id 6, one past the table.
           {"[UNK]\ne\na\nb\nc\nd\ne\n", testing::Safetensors(entry(R"({"dtype":"F32","shape":[6,2],"data_offsets":[0,48]})"), rows6), dir_ + ": token \"e\" has id 6, past the table's 6 rows"},
       }) {
    // Both files are rewritten for each case, so nothing carries over from the one before.
    ASSERT_TRUE(base::WriteFile(dir_ + "/vocab.txt", c.vocab, 0644).ok());
    ASSERT_TRUE(base::WriteFile(st, c.file, 0644).ok());
    auto m = Load(dir_);
    ASSERT_FALSE(m.ok()) << c.want;
    // Compares the start of the message alone, because the JSON parser's own wording may follow
    // the expected text.
    EXPECT_EQ(m.status().message().substr(0, c.want.size()), c.want);
  }
  // CRLF lines and a last line without a line feed.
  ASSERT_TRUE(base::WriteFile(dir_ + "/vocab.txt", "[UNK]\r\na\r\nb", 0644).ok());
  ASSERT_TRUE(base::WriteFile(st, testing::Safetensors(entry(R"({"dtype":"F32","shape":[3,2],"data_offsets":[0,24]})"), std::string(24, '\0')), 0644).ok());
  auto ok = Load(dir_);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  // The ids come in text order, and "b" has id 2 although its line has no line feed.
  EXPECT_EQ((*ok)->Tokenize("b a"), (std::vector<int32_t>{2, 1}));
}

// The texts are passed to a shell inside single quotes, so none may contain one. The empty text is
// passed as an argument too and adds a zero vector to the hash.
const std::vector<std::string> kGoldenTexts = {
    "The cat sat on the mat", "invoice paid late, urgent refund", "Ünïcödé 中 world",
    "spam spam spam money bank", "", "happy sad red blue green yes no maybe"};
// SHA-256 of the golden texts' vectors (64-bit floats, host byte order) over the seeded model.
constexpr const char* kGoldenDigest = "4cc35ae34ea801722a98df76a122c230d3b4f20e2ce2f1a21bb3aecf82724bf0";

TEST_F(Static, SameBitsInEveryBuild) {
  // The stored digest belongs to this vocabulary, 384 dims, the argument 7 and the golden texts in
  // their order; a change to any of them calls for a new digest.
  WriteModel(dir_, DefaultVocab(), 384, 7);
  auto m = Load(dir_);
  ASSERT_TRUE(m.ok());
  std::string bits;
  for (const auto& t : kGoldenTexts) {
    // The other program appends the same bytes in the same order, so equal digests mean equal
    // bits, not merely close values.
    for (double x : (*m)->Embed(t)) bits.append(reinterpret_cast<const char*>(&x), sizeof x);
  }
  const std::string mine = base::Sha256Hex(bits);
  std::string cmd = std::string(QF_STATIC_GOLDEN) + " " + dir_;
  for (const auto& t : kGoldenTexts) cmd += " '" + t + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Room for 64 hex digits, the line feed and the terminating NUL.
  char buf[128] = {0};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  // The program exits with 1 when it cannot load the model, so a zero status shows that it got as
  // far as printing its digest.
  ASSERT_EQ(::pclose(p), 0);
  std::string theirs(buf);
  while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
  // Two separate checks: the first catches builds that disagree with each other, the second a
  // change that alters both in the same way.
  EXPECT_EQ(mine, theirs);
  EXPECT_EQ(mine, kGoldenDigest);
}

}  // namespace
}  // namespace vexil::staticembed
