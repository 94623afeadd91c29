// Writes small synthetic static models (a vocabulary and a safetensors table of seeded numbers)
// for tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"

namespace vexil::staticembed::testing {

// The default vocabulary: special tokens, letters, a few words and continuation pieces.
inline std::vector<std::string> DefaultVocab() {
  // A token's position in this list becomes its line in vocab.txt and its row in the table, so
  // inserting one anywhere but at the end gives the tokens after it different numbers.
  std::vector<std::string> v = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  for (char c = 'a'; c <= 'z'; ++c) v.push_back(std::string(1, c));
  for (char c = 'a'; c <= 'z'; ++c) v.push_back("##" + std::string(1, c));
  for (const char* w : {"un", "##aff", "##able", "unicode", "the", "cat", "dog", "sat", "on", "mat", "invoice",
                        "paid", "late", "urgent", "refund", "spam", "hello", "world", "good", "bad", ",", "$", "5",
                        "中", "𫠠", "yes", "no", "maybe", "happy", "sad", "red", "blue", "green", "money", "bank"}) {
    v.push_back(w);
  }
  return v;
}

// A seeded number in [-1, 1).
inline float Seeded(uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  // The shift keeps the top 24 bits, and dividing by 2^23 maps them to [0, 2): 0 becomes -1 and
  // 2^23 becomes 0. A float holds each of these steps exactly, so the cast cannot round up to 1.
  return static_cast<float>(static_cast<double>(state >> 40) / static_cast<double>(1ULL << 23) - 1.0);
}

inline std::string Safetensors(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  uint64_t n = header.size();
  // The length prefix is eight bytes, lowest first: a header of 300 bytes (0x12c) starts with 2c
  // 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + header + data;
}

inline std::string FloatBytes(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    // Shifting the bits out lowest byte first gives the same file on any host: 1.0f (0x3f800000)
    // becomes 00 00 80 3f.
    for (int k = 0; k < 4; ++k) out[i * 4 + static_cast<size_t>(k)] = static_cast<char>((bits >> (8 * k)) & 0xff);
  }
  return out;
}

// Writes dir/vocab.txt and dir/model.safetensors: one seeded row of dims numbers per token.
inline void WriteModel(const std::string& dir, const std::vector<std::string>& vocab, int64_t dims,
                       uint64_t seed = 1) {
  (void)base::MakeDirs(dir, 0755);
  std::string text;
  for (const auto& t : vocab) text += t + "\n";
  (void)base::WriteFile(dir + "/vocab.txt", text, 0644);
  std::vector<float> table(vocab.size() * static_cast<size_t>(dims));
  // The seed parameter is a copy that advances through the table row by row, so equal arguments
  // give equal tables.
  for (auto& x : table) x = Seeded(seed);
  const std::string data = FloatBytes(table);
  // The offsets count from the start of the data, not of the file: 2 tokens of 3 dims give shape
  // [2,3] and offsets [0,24].
  const std::string header = "{\"__metadata__\":{\"k\":\"v\"},\"embeddings\":{\"dtype\":\"F32\",\"shape\":[" +
                             std::to_string(vocab.size()) + "," + std::to_string(dims) +
                             "],\"data_offsets\":[0," + std::to_string(data.size()) + "]}}";
  (void)base::WriteFile(dir + "/model.safetensors", Safetensors(header, data), 0644);
}

}  // namespace vexil::staticembed::testing
