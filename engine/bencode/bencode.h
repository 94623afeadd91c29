// Bencoding (the value format of the BitTorrent protocol): integers, byte strings, lists and
// dictionaries with byte-string keys.
//
// Values are generic: callers build and read dictionaries of text keys to values. Strings are raw
// bytes (there is no separate text kind). The encoder writes dictionary keys in ascending byte
// order and leaves out entries whose value is null; the decoder accepts keys in any order (a key
// that repeats replaces the earlier value).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/status.h"

namespace vexil::bencode {

class Value;
using List = std::vector<Value>;
// std::map<std::string> orders keys by unsigned byte comparison, which is the bencode key order.
using Dict = std::map<std::string, Value, std::less<>>;

// One value. Besides the four bencode kinds it can hold null (a dictionary entry to leave out),
// and a boolean or a floating-point number as handed in by a caller; the encoder accepts a float
// only when it holds a whole number and refuses booleans, so these never reach the wire as such.
class Value {
 public:
  enum class Kind { kNull, kBool, kInt, kFloat, kString, kList, kDict };

  Value() = default;  // null
  Value(std::nullptr_t) {}                                  // NOLINT
  Value(bool b) : v_(b) {}                                  // NOLINT
  Value(int i) : v_(int64_t{i}) {}                          // NOLINT
  Value(long i) : v_(int64_t{i}) {}                         // NOLINT
  Value(long long i) : v_(static_cast<int64_t>(i)) {}       // NOLINT
  Value(double d) : v_(d) {}                                // NOLINT
  Value(const char* s) : v_(std::string(s)) {}              // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}         // NOLINT
  Value(List l) : v_(std::move(l)) {}                       // NOLINT
  Value(Dict d) : v_(std::move(d)) {}                       // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_dict() const { return kind() == Kind::kDict; }

  // Typed access; nullptr when the value is of another kind.
  const int64_t* int_if() const { return std::get_if<int64_t>(&v_); }
  const std::string* string_if() const { return std::get_if<std::string>(&v_); }
  const List* list_if() const { return std::get_if<List>(&v_); }
  const Dict* dict_if() const { return std::get_if<Dict>(&v_); }
  std::string* string_if() { return std::get_if<std::string>(&v_); }
  List* list_if() { return std::get_if<List>(&v_); }
  Dict* dict_if() { return std::get_if<Dict>(&v_); }
  const bool* bool_if() const { return std::get_if<bool>(&v_); }
  const double* float_if() const { return std::get_if<double>(&v_); }

  // The name of the value's kind as the encoder's refusal shows it ("bool", "null", ...).
  const char* type_name() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, List, Dict> v_;
};

// Reading helpers for dictionaries met on the wire: the entry under key when it has that kind.
const Value* Find(const Dict& d, std::string_view key);
std::optional<int64_t> GetInt(const Dict& d, std::string_view key);
const std::string* GetString(const Dict& d, std::string_view key);
const Dict* GetDict(const Dict& d, std::string_view key);
const List* GetList(const Dict& d, std::string_view key);

// The encoding of one value. On error nothing is returned.
base::Result<std::string> Encode(const Value& v);
// Appends the encoding of v to out; on error out may hold a partial encoding.
base::Status EncodeTo(const Value& v, std::string& out);
base::Status EncodeTo(const Dict& d, std::string& out);

// The one value the input holds; the whole input must be consumed.
base::Result<Value> Decode(std::string_view in);
// The same, refusing ("bencode: decoded form too large") an input whose decoded form would take
// more than budget bytes of memory: each value, each dictionary entry and list slot, and the bytes
// of every string too long to live inside its value count.
base::Result<Value> Decode(std::string_view in, size_t budget);

// The budget of a message from a peer of n bytes: a small multiple of its size, so that no message
// decodes to much more memory than it took to send (a list of empty lists would otherwise cost some
// thirty times its bytes).
inline constexpr size_t kDecodeFactor = 8;
inline constexpr size_t kDecodeSlack = 16 * 1024;
size_t DecodeBudget(size_t input_size);

// Nesting deeper than this is refused by the decoder ("bencode: nesting too deep"): real messages
// nest a few levels, and a bound keeps a hostile input from exhausting the stack.
inline constexpr int kMaxDepth = 256;

}  // namespace vexil::bencode
