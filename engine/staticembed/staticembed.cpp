/*
 * Turns a text into a unit-length vector by averaging rows of a table read from disk. Load gives
 * each vocabulary line its number as an id, reads the table and refuses a model whose ids could
 * point past the rows. Embed calls Tokenize, which cuts the text, normalises it, splits it into
 * words and breaks those into vocabulary pieces; the resulting ids pick the rows. Embed indexes
 * the table without testing the ids again, so it depends on the checks in Load.
 */
#include "staticembed/staticembed.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"

namespace vexil::staticembed {

namespace {

// Bytes, counted before a trailing carriage return is removed; a line of exactly this length still
// loads.
constexpr size_t kMaxLine = size_t{1} << 20;
// Code points after normalisation, not bytes.
constexpr size_t kMaxWordChars = 100;

// A code point takes at least one byte, so the byte length is enough to reserve.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto r = base::DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(r.size);
  }
  return out;
}

void appendUtf8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) appendUtf8(out, c);
  return out;
}

int64_t runeCount(std::string_view s) {
  int64_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(base::DecodeRune(s).size);
    ++n;
  }
  return n;
}

utf8proc_category_t category(char32_t c) { return utf8proc_category(static_cast<utf8proc_int32_t>(c)); }

// The list covers \v, \f and U+0085, but normalize tests isControl first and drops those three, so
// there they join words instead of parting them.
bool isSpace(char32_t c) {
  if (c < 0x100) return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == 0x85 || c == 0xA0;
  const auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += " ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// Rows lie one after another: row r starts at data[r * dims].
struct Table {
  int64_t rows = 0, dims = 0;
  std::vector<float> data;
};

// The file holds an 8-byte header length, a JSON header of that length, then the tensor bytes;
// data_offsets count from the end of the header.
base::Result<Table> loadTable(const std::string& path) {
  auto file = base::ReadFile(path);
  if (!file.ok()) return file.status();
  const std::string& b = *file;
  if (b.size() < 8) return base::Errorf("{}: too short", path);
  uint64_t n = 0;
  // Little-endian, so the loop starts at the last byte: 10 01 00 00 00 00 00 00 gives 0x110 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(b[static_cast<size_t>(i)]);
  // The size is at least 8 here, so the subtraction cannot wrap, whereas 8 + n could for a huge n.
  if (n > b.size() - 8) return base::Errorf("{}: header length {}", path, n);
  auto header = base::ParseJson(std::string_view(b).substr(8, n));
  if (!header.ok()) return base::WrapAs(header.status(), fmt::format("{}: header: {}", path, header.status().message()));
  if (!header->is_object()) return base::Errorf("{}: header: not a JSON object", path);
  auto it = header->find("embeddings");
  if (it == header->end()) return base::Errorf("{}: no \"embeddings\" tensor", path);
  const base::Json& e = *it;
  if (!e.is_object()) return base::Errorf("{}: the \"embeddings\" entry is not an object", path);
  std::string dtype;
  std::vector<int64_t> shape, offsets;
  bool shapeOK = true;
  // An entry of the wrong JSON type makes get throw; the catch turns that into an ordinary error
  // status.
  try {
    if (e.contains("dtype")) dtype = e.at("dtype").get<std::string>();
    if (e.contains("shape")) {
      for (const auto& x : e.at("shape")) {
        if (!x.is_number_integer()) shapeOK = false;
        shape.push_back(x.get<int64_t>());
      }
    }
    if (e.contains("data_offsets")) {
      for (const auto& x : e.at("data_offsets")) offsets.push_back(x.get<int64_t>());
    }
  } catch (const std::exception& ex) {
    return base::Errorf("{}: embeddings entry: {}", path, ex.what());
  }
  // Embed counts all tokens alike, so a model with weights of its own would get different vectors
  // from the ones it was made for.
  if (header->contains("weights")) return base::Errorf("{}: token weights are not supported", path);
  // Shape entries must be positive: a zero or negative count would pass the size check below.
  if (dtype != "F32" || shape.size() != 2 || !shapeOK || shape[0] <= 0 || shape[1] <= 0) {
    return base::Errorf("{}: embeddings are {} {}, want F32 [rows dims]", path, dtype, shapeText(shape));
  }
  // Missing offsets read as 0 so that the message can print them; the size test below still
  // refuses them.
  const int64_t start = offsets.size() > 0 ? offsets[0] : 0;
  const int64_t end = offsets.size() > 1 ? offsets[1] : 0;
  const int64_t dataLen = static_cast<int64_t>(b.size() - 8 - n);
  // 128 bits keep the product exact: 4611686018427387904 * 4 * 4 is 2^66, which would wrap to 0 in
  // 64 bits and match the empty range 0..0.
  __int128 want = static_cast<__int128>(shape[0]) * shape[1] * 4;
  if (offsets.size() != 2 || start < 0 || end > dataLen || end < start || static_cast<__int128>(end - start) != want) {
    return base::Errorf("{}: data offsets {}..{} for shape {}", path, start, end, shapeText(shape));
  }
  Table t;
  t.rows = shape[0];
  t.dims = shape[1];
  // The check above tied rows * dims * 4 to a range inside the file, so this product cannot
  // overflow.
  t.data.resize(static_cast<size_t>(t.rows * t.dims));
  const char* src = b.data() + 8 + n + start;
  for (size_t i = 0; i < t.data.size(); ++i) {
    uint32_t bits = 0;
    // Built byte by byte, so neither host byte order nor alignment matters: 00 00 80 3F becomes
    // 0x3F800000, which is 1.0f.
    for (int k = 3; k >= 0; --k) bits = (bits << 8) | static_cast<unsigned char>(src[i * 4 + static_cast<size_t>(k)]);
    std::memcpy(&t.data[i], &bits, 4);
  }
  return t;
}

}  // namespace

// The ranges leave gaps: U+2B820 to U+2B91F is in none of them, so such a character stays inside
// its word.
bool isChinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// The ASCII ranges are spelled out because signs such as $, + and < have a symbol category in
// Unicode, not a punctuation one. The last test relies on utf8proc numbering the punctuation
// categories consecutively from PC to PO.
bool isPunct(char32_t c) {
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
  const auto cat = category(c);
  return cat >= UTF8PROC_CATEGORY_PC && cat <= UTF8PROC_CATEGORY_PO;
}

// Tab, line feed and carriage return are control characters by category; they are let through here
// so that normalize can turn them into blanks.
bool isControl(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const auto cat = category(c);
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CS ||
         cat == UTF8PROC_CATEGORY_CO || cat == UTF8PROC_CATEGORY_CN;
}

std::u32string normalize(std::string_view text) {
  std::u32string step;
  for (char32_t c : decode(text)) {
    // NUL has to go for a second reason: utf8proc_NFD below reads up to the first NUL and would
    // lose the rest of the text.
    if (c == 0 || c == 0xFFFD || isControl(c)) continue;
    if (isSpace(c)) {
      step.push_back(U' ');
    } else if (isChinese(c)) {
      step.push_back(U' ');
      step.push_back(c);
      step.push_back(U' ');
    } else {
      step.push_back(c);
    }
  }
  const std::string utf8 = encode(step);
  utf8proc_uint8_t* nfd = utf8proc_NFD(reinterpret_cast<const utf8proc_uint8_t*>(utf8.c_str()));
  std::u32string out;
  // A failed decomposition yields an empty text, which ends as a zero vector.
  if (nfd == nullptr) return out;
  for (char32_t c : decode(reinterpret_cast<const char*>(nfd))) {
    // NFD has split é into e and U+0301, so dropping the mark leaves a plain e. Before NFD there
    // would be no separate mark to drop.
    if (category(c) == UTF8PROC_CATEGORY_MN) continue;
    out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  // utf8proc allocates the result with malloc and leaves freeing it to the caller.
  std::free(nfd);
  return out;
}

std::vector<std::u32string> preTokenize(const std::u32string& text) {
  std::vector<std::u32string> words;
  std::u32string cur;
  for (char32_t c : text) {
    if (isSpace(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is cleared before reuse.
      cur.clear();
    } else if (isPunct(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      words.push_back(std::u32string(1, c));
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Takes the longest vocabulary piece at each position and never goes back to try a shorter one.
// Pieces after the first are looked up with a "##" prefix, so "unaffable" can become un, ##aff,
// ##able.
std::vector<int32_t> Model::wordPiece(const std::u32string& word) const {
  if (word.size() > kMaxWordChars) return {unk_};
  std::vector<int32_t> ids;
  size_t start = 0;
  while (start < word.size()) {
    size_t end = word.size();
    int32_t found = -1;
    while (end > start) {
      std::string piece = encode(word.substr(start, end - start));
      if (start > 0) piece = "##" + piece;
      auto it = vocab_.find(piece);
      if (it != vocab_.end()) {
        found = it->second;
        break;
      }
      --end;
    }
    // One gap makes the whole word unknown; the pieces already found are thrown away.
    if (found < 0) return {unk_};
    ids.push_back(found);
    // The match covers at least one character, so start moves on and the loop ends.
    start = end;
  }
  return ids;
}

std::vector<int32_t> Model::Tokenize(std::string_view text) const {
  // The cut counts code points of the raw text, before normalisation drops or adds any. As the
  // text is longer than maxCut_, the loop cannot run out of input.
  if (runeCount(text) > maxCut_) {
    std::string_view rest = text;
    size_t bytes = 0;
    for (int64_t i = 0; i < maxCut_; ++i) {
      const size_t sz = base::DecodeRune(rest).size;
      bytes += sz;
      rest.remove_prefix(sz);
    }
    text = text.substr(0, bytes);
  }
  std::vector<int32_t> ids;
  for (const auto& word : preTokenize(normalize(text))) {
    for (int32_t id : wordPiece(word)) {
      // Unknown words are dropped before the cap below, so they use up none of MaxTokens.
      if (id != unk_) ids.push_back(id);
    }
  }
  // Clamping at 0 keeps a negative MaxTokens from becoming a huge size.
  if (static_cast<int64_t>(ids.size()) > MaxTokens) ids.resize(static_cast<size_t>(std::max<int64_t>(0, MaxTokens)));
  return ids;
}

// Float addition rounds at each step, so another grouping can change the last bits; any edit here
// must keep the order.
float pairwiseSum(const float* a, size_t n) {
  if (n < 8) {
    float s = 0;
    for (size_t i = 0; i < n; ++i) s += a[i];
    return s;
  }
  if (n > 128) {
    size_t m = n / 2;
    // The left part stays a multiple of 8: 300 splits into 144 and 156.
    m -= m % 8;
    return pairwiseSum(a, m) + pairwiseSum(a + m, n - m);
  }
  float r[8];
  for (int j = 0; j < 8; ++j) r[j] = a[j];
  // For n = 18 the lanes cover 16 values and the last two are added one by one.
  const size_t whole = n - n % 8;
  for (size_t i = 8; i < whole; i += 8) {
    for (size_t j = 0; j < 8; ++j) r[j] += a[i + j];
  }
  float s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
  for (size_t i = whole; i < n; ++i) s += a[i];
  return s;
}

std::vector<double> Model::Embed(std::string_view text) const {
  const auto ids = Tokenize(text);
  std::vector<double> out(static_cast<size_t>(dims_), 0.0);
  if (ids.empty()) return out;
  std::vector<float> sum(static_cast<size_t>(dims_), 0.0f);
  for (int32_t id : ids) {
    // Unchecked index: Load has made sure that vocabulary ids are below the row count.
    const float* row = table_.data() + static_cast<size_t>(id) * static_cast<size_t>(dims_);
    for (size_t d = 0; d < sum.size(); ++d) sum[d] += row[d];
  }
  const float count = static_cast<float>(ids.size());
  std::vector<float> sq(sum.size());
  for (size_t d = 0; d < sum.size(); ++d) {
    sum[d] = sum[d] / count;
    sq[d] = sum[d] * sum[d];
  }
  const float s = pairwiseSum(sq.data(), sq.size());
  // The tiny term turns 0 / 0 into 0 when the mean is all zeros; beside an ordinary norm such as 5
  // it is lost in rounding.
  const float norm = 1e-32f + std::sqrt(s);
  for (size_t d = 0; d < sum.size(); ++d) out[d] = static_cast<double>(sum[d] / norm);
  return out;
}

base::Result<std::shared_ptr<const Model>> Load(const std::string& dir) {
  const std::string vocabPath = base::JoinPath(dir, "vocab.txt");
  auto vocab = base::ReadFile(vocabPath);
  if (!vocab.ok()) return vocab.status();
  auto m = std::make_shared<Model>();
  m->MaxTokens = 512;
  std::vector<int64_t> lengths;
  std::string_view rest = *vocab;
  int32_t id = 0;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A final line feed does not start another, empty token, and a last line without one still
    // counts.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() > kMaxLine) return base::Errorf("{}: a line longer than 1 MiB", vocabPath);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Ids count lines, not distinct tokens, so a repeated token still uses up a number and still
    // adds a length to the median.
    m->vocab_[std::string(line)] = id;
    lengths.push_back(runeCount(line));
    if (line == "[UNK]") m->unk_ = id;
    if (id == INT32_MAX) return base::Errorf("{}: too many lines", vocabPath);
    ++id;
  }
  // This also refuses an empty file, so lengths has at least one entry when the median is taken.
  if (m->unk_ < 0) return base::Errorf("{}: vocab.txt has no [UNK]", dir);
  // The id of a repeated token is its last line.
  m->unk_ = m->vocab_["[UNK]"];
  std::sort(lengths.begin(), lengths.end());
  const size_t k = lengths.size();
  // An even count averages the middle two, rounding down: lengths 1, 1, 2, 3, 5, 7 give (2 + 3) /
  // 2 = 2, and the cut becomes 2 * 512 = 1024.
  const int64_t median = k % 2 == 1 ? lengths[k / 2] : (lengths[k / 2 - 1] + lengths[k / 2]) / 2;
  m->maxCut_ = median * m->MaxTokens;
  auto t = loadTable(base::JoinPath(dir, "model.safetensors"));
  if (!t.ok()) return t.status();
  if (static_cast<int64_t>(m->vocab_.size()) != t->rows) {
    return base::Errorf("{}: {} table rows for {} tokens (a quantized or mapped model; not supported)", dir, t->rows,
                        m->vocab_.size());
  }
  // A token repeated on several lines keeps the last line's id, which can point past the table
  // although the counts agree.
  for (const auto& [tok, tid] : m->vocab_) {
    if (tid >= t->rows) {
      return base::Errorf("{}: token {} has id {}, past the table's {} rows", dir, base::Quote(tok), tid, t->rows);
    }
  }
  m->rows_ = t->rows;
  m->dims_ = t->dims;
  m->table_ = std::move(t->data);
  return std::shared_ptr<const Model>(std::move(m));
}

}  // namespace vexil::staticembed
