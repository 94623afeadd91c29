/*
 * Turns Value trees into bencoded bytes and back. Encoding walks the tree with encodeInto and
 * encodeDict calling each other, appending to one string the caller owns, so a failure can leave a
 * partial result there. Decoding is a recursive descent over the input view: decodeAt returns a
 * value together with the offset just past it, and the enclosing list or dictionary carries on
 * from that offset. Depth is passed down by value, while one Spend is passed by reference, so the
 * whole input draws on a single memory budget.
 */
#include "bencode/bencode.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/format.h"

namespace vexil::bencode {

const char* Value::type_name() const {
  switch (kind()) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int64";
    case Kind::kFloat: return "float64";
    case Kind::kString: return "string";
    case Kind::kList: return "list";
    case Kind::kDict: return "dict";
  }
  return "unknown";
}

// Dict's transparent comparator lets the string_view be looked up without building a std::string.
// The pointer refers into d, and an entry holding null still gives a non-null pointer.
const Value* Find(const Dict& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// An absent key and an entry of another kind both give nullopt; a float is not converted, even
// when whole.
std::optional<int64_t> GetInt(const Dict& d, std::string_view key) {
  const Value* v = Find(d, key);
  if (v == nullptr || !v->is_int()) return std::nullopt;
  return *v->int_if();
}

const std::string* GetString(const Dict& d, std::string_view key) {
  const Value* v = Find(d, key);
  return v == nullptr ? nullptr : v->string_if();
}

const Dict* GetDict(const Dict& d, std::string_view key) {
  const Value* v = Find(d, key);
  return v == nullptr ? nullptr : v->dict_if();
}

const List* GetList(const Dict& d, std::string_view key) {
  const Value* v = Find(d, key);
  return v == nullptr ? nullptr : v->list_if();
}

// ---- Encoding ------------------------------------------------------------------------------

namespace {

void AppendInt(std::string& out, int64_t i) {
  out.push_back('i');
  fmt::format_to(std::back_inserter(out), "{}", i);
  out.push_back('e');
}

void AppendString(std::string& out, std::string_view s) {
  fmt::format_to(std::back_inserter(out), "{}:", s.size());
  out.append(s);
}

base::Status encodeInto(const Value& v, std::string& out);

base::Status encodeDict(const Dict& d, std::string& out) {
  out.push_back('d');
  for (const auto& [key, item] : d) {  // std::map iterates in byte order
    // Null is dropped only here, key included; a null inside a list reaches encodeInto and is
    // refused.
    if (item.is_null()) continue;
    AppendString(out, key);
    RETURN_IF_ERROR(encodeInto(item, out));
  }
  out.push_back('e');
  return {};
}

base::Status encodeInto(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      AppendInt(out, *v.int_if());
      return {};
    case Value::Kind::kFloat: {
      double f = *v.float_if();
      // Only whole numbers are integers; NaN and the infinities are not.
      if (!std::isfinite(f) || f != std::trunc(f)) {
        return base::Errorf("bencode: non-integer number {}", base::FormatFloatGeneral(f));
      }
      // A whole number beyond the 64-bit range has no integer form; converting it would write
      // an unrelated number.
      if (f < -9223372036854775808.0 || f >= 9223372036854775808.0) {
        return base::Errorf("bencode: number out of range {}", base::FormatFloatGeneral(f));
      }
      // The cast is exact: f is whole and lies in [-2^63, 2^63). The upper bound is exclusive
      // because 2^63 is a double but not an int64_t. Negative zero passes too and is written as
      // i0e.
      AppendInt(out, static_cast<int64_t>(f));
      return {};
    }
    case Value::Kind::kString:
      AppendString(out, *v.string_if());
      return {};
    case Value::Kind::kList:
      out.push_back('l');
      for (const Value& item : *v.list_if()) RETURN_IF_ERROR(encodeInto(item, out));
      out.push_back('e');
      return {};
    case Value::Kind::kDict:
      return encodeDict(*v.dict_if(), out);
    case Value::Kind::kNull:
    case Value::Kind::kBool:
      break;
  }
  return base::Errorf("bencode: cannot encode {}", v.type_name());
}

}  // namespace

base::Status EncodeTo(const Value& v, std::string& out) { return encodeInto(v, out); }
base::Status EncodeTo(const Dict& d, std::string& out) { return encodeDict(d, out); }

// A local buffer is filled first, so a partial encoding is dropped on error instead of reaching
// the caller.
base::Result<std::string> Encode(const Value& v) {
  std::string out;
  RETURN_IF_ERROR(encodeInto(v, out));
  return out;
}

// ---- Decoding ------------------------------------------------------------------------------

namespace {

const base::Status& ErrTruncated() {
  static const base::Status e = base::Error("bencode: truncated");
  return e;
}

// Reads the number at the start of text: an optional sign (when allowed), then decimal digits;
// whatever follows the digits is ignored.
base::Result<int64_t> ReadNumber(std::string_view text, bool sign_allowed) {
  size_t i = 0;
  bool neg = false;
  if (sign_allowed && i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  size_t start = i;
  // Accumulate as a negative number so that the most negative value fits.
  int64_t acc = 0;
  // Each digit is subtracted: "42" goes 0, -4, -42, and is negated at the end unless a minus sign
  // was read.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    // Tests acc * 10 - d >= kMin without computing it. With acc at -922337203685477580, the digit
    // 8 gives a bound equal to acc and lands exactly on kMin; the digit 9 gives a bound ending in
    // 579, so it is refused before the multiplication can overflow.
    if (acc < (kMin + d) / 10) {
      return base::Errorf("bencode: number out of range {}", base::Quote(text));
    }
    acc = acc * 10 - d;
  }
  // No digit was consumed, as with "", "-" or "x".
  if (i == start) return base::Errorf("bencode: bad number {}", base::Quote(text));
  if (!neg) {
    // kMin has no positive counterpart, so 9223372036854775808 is accepted only with a minus sign.
    if (acc == kMin) return base::Errorf("bencode: number out of range {}", base::Quote(text));
    acc = -acc;
  }
  return acc;
}

// A decoded value and the index of the first input byte after it, which may equal the input's
// size.
struct Decoded {
  Value value;
  size_t next;
};

// What the decoded form has cost so far, against what it may cost.
struct Spend {
  size_t used = 0;
  size_t budget = std::numeric_limits<size_t>::max();

  // False once the budget is spent.
  bool add(size_t n) {
    used += n;
    return used <= budget;
  }
};

// One dictionary entry: its tree node (links and colour), its key and its value.
constexpr size_t kDictEntryCost = sizeof(std::pair<const std::string, Value>) + 32;
// Strings this short live inside their object.
constexpr size_t kInlineString = 15;

const base::Status& ErrTooLarge() {
  static const base::Status e = base::Error("bencode: decoded form too large");
  return e;
}

base::Result<Decoded> decodeAt(std::string_view in, size_t off, int depth, Spend& spend) {
  if (off >= in.size()) return ErrTruncated();
  char c = in[off];
  if (c >= '0' && c <= '9') {
    // Anything between the digits and the colon is skipped, so "3x:abc" reads as a string of three
    // bytes.
    size_t colon = in.find(':', off);
    if (colon == std::string_view::npos) return base::Error("bencode: bad string length");
    ASSIGN_OR_RETURN(int64_t n, ReadNumber(in.substr(off, colon - off), false));
    size_t avail = in.size() - colon - 1;
    // No sign is allowed, so n is not negative and the cast keeps its value. Comparing with the
    // bytes left, rather than adding n to an offset, cannot overflow: "5:abc" has 3 bytes left and
    // is refused.
    if (static_cast<uint64_t>(n) > avail) return base::Error("bencode: string overruns buffer");
    // Charged before the string is copied; the extra byte is its terminator. Shorter strings cost
    // nothing beyond the Value that holds them.
    if (n > static_cast<int64_t>(kInlineString) && !spend.add(static_cast<size_t>(n) + 1)) return ErrTooLarge();
    return Decoded{Value(in.substr(colon + 1, static_cast<size_t>(n))),
                   colon + 1 + static_cast<size_t>(n)};
  }
  switch (c) {
    case 'i': {
      size_t end = in.find('e', off + 1);
      if (end == std::string_view::npos) return base::Error("bencode: unterminated int");
      ASSIGN_OR_RETURN(int64_t n, ReadNumber(in.substr(off + 1, end - off - 1), true));
      return Decoded{Value(n), end + 1};
    }
    case 'l': {
      // The outermost value has depth 0, so kMaxDepth nested containers are accepted and the next
      // one is refused; scalars inside the innermost are still read.
      if (depth >= kMaxDepth) return base::Error("bencode: nesting too deep");
      List items;
      size_t pos = off + 1;
      while (true) {
        if (pos >= in.size()) return ErrTruncated();
        if (in[pos] == 'e') break;
        ASSIGN_OR_RETURN(Decoded item, decodeAt(in, pos, depth + 1, spend));
        // The list's storage is what its items cost in place; it grows by doubling.
        if (items.size() == items.capacity()) {
          size_t grown = items.empty() ? 1 : items.capacity() * 2;
          // Only the added slots are charged, so the charges sum to the final capacity: five items
          // grow it 1, 2, 4, 8 and pay 1 + 1 + 2 + 4 slots. The reserve must follow the charge,
          // and keeps the real growth in step with the count.
          if (!spend.add((grown - items.capacity()) * sizeof(Value))) return ErrTooLarge();
          items.reserve(grown);
        }
        items.push_back(std::move(item.value));
        pos = item.next;
      }
      return Decoded{Value(std::move(items)), pos + 1};
    }
    case 'd': {
      if (depth >= kMaxDepth) return base::Error("bencode: nesting too deep");
      Dict entries;
      size_t pos = off + 1;
      while (true) {
        if (pos >= in.size()) return ErrTruncated();
        if (in[pos] == 'e') break;
        // The key goes through the full decoder, so a list used as a key is decoded and charged
        // before it is refused, and an error inside it is reported first.
        ASSIGN_OR_RETURN(Decoded key, decodeAt(in, pos, depth + 1, spend));
        const std::string* k = key.value.string_if();
        if (k == nullptr) return base::Error("bencode: non-string dict key");
        ASSIGN_OR_RETURN(Decoded item, decodeAt(in, key.next, depth + 1, spend));
        if (!spend.add(kDictEntryCost)) return ErrTooLarge();
        // The later of two equal keys wins, and both were charged, so repeats still use up the
        // budget.
        entries.insert_or_assign(std::move(*key.value.string_if()), std::move(item.value));
        pos = item.next;
      }
      return Decoded{Value(std::move(entries)), pos + 1};
    }
    default:
      return base::Errorf("bencode: bad type byte {}", base::QuoteByte(static_cast<unsigned char>(c)));
  }
}

}  // namespace

// For example, a 100-byte message may cost 8 * 100 + 16384 = 17184 bytes.
size_t DecodeBudget(size_t input_size) { return kDecodeFactor * input_size + kDecodeSlack; }

base::Result<Value> Decode(std::string_view in) { return Decode(in, std::numeric_limits<size_t>::max()); }

base::Result<Value> Decode(std::string_view in, size_t budget) {
  Spend spend;
  spend.budget = budget;
  // Pays for the outermost Value, which no list slot or dictionary entry accounts for.
  if (!spend.add(sizeof(Value))) return ErrTooLarge();
  ASSIGN_OR_RETURN(Decoded d, decodeAt(in, 0, 0, spend));
  // For "i42e0", next is 4 and the size is 5, so one trailing byte is reported.
  if (d.next < in.size()) return base::Errorf("bencode: {} trailing bytes", in.size() - d.next);
  return std::move(d.value);
}

}  // namespace vexil::bencode
