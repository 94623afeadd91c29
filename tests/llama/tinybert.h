// Writes a tiny BERT embedding model with random weights as a GGUF (version 3) file that
// llama-server loads like bge-small: one block, 6 heads, FFN 64, context 512, all tensors F32,
// and a 182-token WordPiece vocabulary ([PAD] 0, [UNK] 100, [CLS] 101, [SEP] 102, [MASK] 103;
// word starts carry U+2581, as llama.cpp's converter writes them).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vexil::testing {

// Builds a GGUF file in memory. Metadata is encoded into meta_ as it is added, while tensors are
// kept apart, because the header needs both counts and the tensor table needs the offsets before
// any data. Numbers are copied in host byte order, so the output is right on little-endian
// machines.
class GGUFWriter {
 public:
  // The second argument to kv is GGUF's value type code. The comma operator guarantees that key
  // and type are written before the value.
  void U32(const std::string& k, uint32_t v) { kv(k, 4), raw(v); }
  void F32(const std::string& k, float v) { kv(k, 6), raw(v); }
  void Bool(const std::string& k, bool v) { kv(k, 7), meta_.push_back(v ? 1 : 0); }
  void Str(const std::string& k, const std::string& v) { kv(k, 8), str(meta_, v); }
  // An array is type 9, then the element type (8 for strings), a 64-bit count and the elements,
  // each with its own length.
  void Strings(const std::string& k, const std::vector<std::string>& v) {
    kv(k, 9), raw(uint32_t{8}), raw(uint64_t{v.size()});
    for (const auto& s : v) str(meta_, s);
  }
  void I32s(const std::string& k, const std::vector<int32_t>& v) {
    kv(k, 9), raw(uint32_t{5}), raw(uint64_t{v.size()});
    for (int32_t x : v) raw(x);
  }
  // dims innermost first (GGUF's order: {n_embd, n_vocab} for the token table).
  void Tensor(const std::string& name, std::vector<uint64_t> dims, std::vector<float> data) {
    // The data must hold as many floats as the product of dims; nothing here checks it.
    tensors_.push_back({name, std::move(dims), std::move(data)});
  }
  std::string Bytes() const {
    std::string out = "GGUF";
    put(out, uint32_t{3});
    put(out, uint64_t{tensors_.size()});
    put(out, uint64_t{nkv_});
    out += meta_;
    // Offsets count from the start of the data section, not of the file. A tensor of 5 floats
    // takes 20 bytes, so the next one starts at 32.
    uint64_t offset = 0;
    for (const auto& t : tensors_) {
      str(out, t.name);
      put(out, uint32_t(t.dims.size()));
      for (uint64_t d : t.dims) put(out, d);
      put(out, uint32_t{0});  // F32
      put(out, offset);
      offset = align(offset + t.data.size() * 4);
    }
    // Pads the header so that the data section starts on an aligned position.
    out.resize(align(out.size()), '\0');
    // Same order and rounding as in the table loop above; if the two differed, the stored offsets
    // would point at the wrong data.
    for (const auto& t : tensors_) {
      out.append(reinterpret_cast<const char*>(t.data.data()), t.data.size() * 4);
      out.resize(align(out.size()), '\0');
    }
    return out;
  }

 private:
  struct T {
    std::string name;
    std::vector<uint64_t> dims;
    std::vector<float> data;
  };
  // Rounds up to a multiple of 32: 0 stays 0, 32 stays 32, 33 becomes 64. It must agree with the
  // general.alignment value put in the metadata.
  static uint64_t align(uint64_t n) { return (n + 31) / 32 * 32; }
  // The deduced type sets how many bytes are written, which is why callers spell out uint32_t or
  // uint64_t.
  template <class V>
  static void put(std::string& s, V v) {
    s.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  template <class V>
  void raw(V v) {
    put(meta_, v);
  }
  // A GGUF string is a 64-bit length and then the bytes, with no terminator.
  static void str(std::string& s, const std::string& v) {
    put(s, uint64_t{v.size()});
    s += v;
  }
  // Each key passes through here once, which keeps nkv_ equal to the pair count in the header. The
  // caller must append the value right after.
  void kv(const std::string& k, uint32_t type) {
    ++nkv_;
    str(meta_, k);
    raw(type);
  }
  std::string meta_;
  size_t nkv_ = 0;
  std::vector<T> tensors_;
};

// The 182 tokens: the specials and unused slots, then ▁a…▁z, a…z, ▁0…▁9, 0…9 and six punctuation marks.
inline std::vector<std::string> TinyBertVocab() {
  std::vector<std::string> v(104);
  for (int i = 0; i < 104; ++i) v[i] = "[unused" + std::to_string(i) + "]";
  v[0] = "[PAD]", v[100] = "[UNK]", v[101] = "[CLS]", v[102] = "[SEP]", v[103] = "[MASK]";
  const std::string mark = "\xE2\x96\x81";
  // A token's id is its position, so the order of these loops matters: marked letters start at
  // 104, bare letters at 130, marked digits at 156, bare digits at 166 and punctuation at 176,
  // ending at 181.
  for (char c = 'a'; c <= 'z'; ++c) v.push_back(mark + c);
  for (char c = 'a'; c <= 'z'; ++c) v.push_back(std::string(1, c));
  for (char c = '0'; c <= '9'; ++c) v.push_back(mark + c);
  for (char c = '0'; c <= '9'; ++c) v.push_back(std::string(1, c));
  for (char c : std::string(".,!?-'")) v.push_back(mark + c);
  return v;
}

// The model file's bytes; the same seed gives the same weights.
inline std::string TinyBertGGUF(uint64_t seed = 1, uint32_t dims = 384) {
  const uint32_t ff = 64, ctx = 512, types = 2;
  const auto vocab = TinyBertVocab();
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  // All calls share state, so adding, removing or reordering random tensors changes the weights
  // that follow for the same seed.
  auto random = [&](size_t n, float scale) {
    std::vector<float> out(n);
    for (auto& x : out) {
      // A linear congruential step; the unsigned overflow wraps modulo 2^64 as intended.
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // Takes 24 bits, which a float holds exactly, and maps them to [-scale, scale): 0 gives
      // -scale and 0x800000 gives 0.
      x = scale * (float((state >> 40) & 0xFFFFFF) / float(1 << 24) * 2.0f - 1.0f);
    }
    return out;
  };
  auto filled = [](size_t n, float x) { return std::vector<float>(n, x); };

  GGUFWriter w;
  w.Str("general.architecture", "bert");
  w.Str("general.name", "tiny-bert");
  w.U32("general.alignment", 32);
  w.U32("bert.context_length", ctx);
  w.U32("bert.embedding_length", dims);
  w.U32("bert.feed_forward_length", ff);
  w.U32("bert.block_count", 1);
  // dims must divide evenly by the heads: 384 / 6 gives 64 per head.
  w.U32("bert.attention.head_count", 6);
  w.F32("bert.attention.layer_norm_epsilon", 1e-12f);
  w.Bool("bert.attention.causal", false);
  w.U32("bert.pooling_type", 2);  // CLS
  w.Str("tokenizer.ggml.model", "bert");
  w.Str("tokenizer.ggml.pre", "default");
  w.Strings("tokenizer.ggml.tokens", vocab);
  // Runs parallel to the vocabulary: 1 marks a normal token, 3 a control token.
  std::vector<int32_t> kinds(vocab.size(), 1);
  for (int i : {0, 100, 101, 102, 103}) kinds[i] = 3;
  w.I32s("tokenizer.ggml.token_type", kinds);
  w.U32("tokenizer.ggml.token_type_count", types);

  const uint64_t d = dims;
  w.Tensor("token_embd.weight", {d, vocab.size()}, random(d * vocab.size(), 0.5f));
  w.Tensor("token_types.weight", {d, types}, random(d * types, 0.1f));
  w.Tensor("position_embd.weight", {d, ctx}, random(d * ctx, 0.1f));
  // Weight 1 and bias 0 make the norm's learned scale and shift neutral; the other norms are
  // filled alike.
  w.Tensor("token_embd_norm.weight", {d}, filled(d, 1));
  w.Tensor("token_embd_norm.bias", {d}, filled(d, 0));
  for (const char* m : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
    w.Tensor(std::string("blk.0.") + m + ".weight", {d, d}, random(d * d, 0.05f));
    w.Tensor(std::string("blk.0.") + m + ".bias", {d}, random(d, 0.01f));
  }
  w.Tensor("blk.0.attn_output_norm.weight", {d}, filled(d, 1));
  w.Tensor("blk.0.attn_output_norm.bias", {d}, filled(d, 0));
  // The input width comes first, so this goes from 384 to 64 and ffn_down goes back.
  w.Tensor("blk.0.ffn_up.weight", {d, ff}, random(d * ff, 0.05f));
  w.Tensor("blk.0.ffn_up.bias", {ff}, random(ff, 0.01f));
  w.Tensor("blk.0.ffn_down.weight", {ff, d}, random(ff * d, 0.05f));
  w.Tensor("blk.0.ffn_down.bias", {d}, random(d, 0.01f));
  w.Tensor("blk.0.layer_output_norm.weight", {d}, filled(d, 1));
  w.Tensor("blk.0.layer_output_norm.bias", {d}, filled(d, 0));
  return w.Bytes();
}

}  // namespace vexil::testing
