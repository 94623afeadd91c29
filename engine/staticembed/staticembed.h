// The static embedding model: a table of one vector per vocabulary token, a BERT-style WordPiece
// tokenizer, and a text's vector as the unit-length mean of its tokens' rows. The arithmetic is
// fixed (32-bit floats, sums in a set order), so a text gives the same bits on every build.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"

namespace vexil::staticembed {

class Model {
 public:
  // Tokens kept per text.
  int64_t MaxTokens = 512;

  // The token ids a text's vector is made of.
  std::vector<int32_t> Tokenize(std::string_view text) const;
  // The text's vector: dims numbers of unit length, or zeros when it has no known token.
  std::vector<double> Embed(std::string_view text) const;

  int64_t dims() const { return dims_; }
  int64_t rows() const { return rows_; }
  int64_t maxCut() const { return maxCut_; }
  int32_t unk() const { return unk_; }

 private:
  friend base::Result<std::shared_ptr<const Model>> Load(const std::string& dir);
  std::vector<int32_t> wordPiece(const std::u32string& word) const;

  std::unordered_map<std::string, int32_t> vocab_;
  int32_t unk_ = -1;
  int64_t dims_ = 0;
  std::vector<float> table_;
  int64_t rows_ = 0;
  int64_t maxCut_ = 0;
};

// Reads "vocab.txt" and "model.safetensors" of dir.
base::Result<std::shared_ptr<const Model>> Load(const std::string& dir);

// numpy's pairwise summation of 32-bit floats.
float pairwiseSum(const float* a, size_t n);
// The text as the tokenizer sees it: control characters dropped, white space as blanks, CJK
// ideographs spaced out, then NFD, nonspacing marks dropped, simple lower case.
std::u32string normalize(std::string_view text);
// Words and punctuation marks of a normalised text.
std::vector<std::u32string> preTokenize(const std::u32string& text);
bool isChinese(char32_t c);
bool isPunct(char32_t c);
bool isControl(char32_t c);

}  // namespace vexil::staticembed
