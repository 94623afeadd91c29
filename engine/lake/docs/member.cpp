/*
 * Writes a batch of document rows as one Parquet member and adds it to the repository.
 * writeDeltaMember reads the collection's manifest and takes one of two routes: a plain
 * four-column member is encoded here by writeDeltaParquetDirect, while one with extra columns, an
 * order or encryption goes through a temporary NDJSON file and a DuckDB COPY. Unless the member is
 * encrypted, the route also yields its schema and column bounds as MemberFacts. The file is built
 * in a private directory that DirGuard removes, then imported, and its blob is synced before the
 * hash is returned. The SQL fragment builders in between are shared by the column and order
 * expressions.
 */
#include "lake/docs/member.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <snappy.h>

#include "base/files.h"
#include "base/json.h"
#include "base/trace.h"
#include "lake/tables/datakeys.h"
#include "lake/duck.h"
#include "lake/docs/members.h"

namespace vexil::lake {

// One NDJSON line for the DuckDB route. _fv and _cd are left out when empty, so writeDeltaMember
// first fills them with "{}" in collections that have those columns; otherwise the COPY could name
// a column the input lacks.
nlohmann::ordered_json deltaRowJSON(const DeltaRow& r) {
  nlohmann::ordered_json j;
  j["_id"] = r.ID;
  j["_ts"] = r.Ts;
  j["_deleted"] = r.Deleted;
  j["doc"] = r.Doc;
  if (!r.Fv.empty()) j["_fv"] = r.Fv;
  if (!r.Cd.empty()) j["_cd"] = r.Cd;
  return j;
}

// The schema reported for a directly written member. It must list the same columns in the same
// order as kColumns, which describes them to Parquet.
const SchemaCols& directDeltaSchemaCols() {
  static const SchemaCols cols = {
      {"_id", "VARCHAR"}, {"_ts", "BIGINT"}, {"_deleted", "BOOLEAN"}, {"doc", "VARCHAR"}};
  return cols;
}

namespace {

// ---- Thrift compact protocol: just what a Parquet footer and page header need ----------------

enum : uint8_t {
  kBoolTrue = 1,
  kBoolFalse = 2,
  kI32 = 5,
  kI64 = 6,
  kBinary = 8,
  kList = 9,
  kStruct = 12,
};

// Appends Thrift compact bytes to out. Field headers store the distance from the previous field
// id, so each open struct needs its own last id, and every begin call must be paired with
// endStruct.
class Compact {
 public:
  std::string out;

  // Seven bits per byte, lowest first, with the high bit set on every byte but the last: 300
  // becomes 0xAC 0x02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<char>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<char>(v));
  }
  // Maps small negative numbers to small varints: 0, -1, 1, -2 become 0, 1, 2, 3.
  static uint64_t zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  }
  void fieldHeader(int16_t id, uint8_t type) {
    // A step of 1 to 15 shares one byte with the type; otherwise the full id follows. After field
    // 3, a struct at field 5 is the single byte 0x2C.
    int delta = id - last_.back();
    if (delta > 0 && delta <= 15) {
      out.push_back(static_cast<char>((delta << 4) | type));
    } else {
      out.push_back(static_cast<char>(type));
      varint(zigzag(id));
    }
    last_.back() = id;
  }
  void i32(int16_t id, int32_t v) {
    fieldHeader(id, kI32);
    varint(zigzag(v));
  }
  void i64(int16_t id, int64_t v) {
    fieldHeader(id, kI64);
    varint(zigzag(v));
  }
  // The value is carried by the type code itself, so no byte follows the header.
  void boolean(int16_t id, bool v) { fieldHeader(id, v ? kBoolTrue : kBoolFalse); }
  void binary(int16_t id, std::string_view v) {
    fieldHeader(id, kBinary);
    rawBinary(v);
  }
  // Length and bytes without a field header, the form a list element takes.
  void rawBinary(std::string_view v) {
    varint(v.size());
    out.append(v);
  }
  void beginStruct(int16_t id) {
    // The header must be written before the push, because its distance is measured in the parent
    // struct.
    fieldHeader(id, kStruct);
    last_.push_back(0);
  }
  // A struct that is an element of a list.
  void beginElem() { last_.push_back(0); }
  void endStruct() {
    // The zero byte marks the end of the fields. The pop brings back the parent's last id, so its
    // next field is measured from the struct just closed.
    out.push_back(0);
    last_.pop_back();
  }
  void listHeader(int16_t id, uint8_t elemType, size_t n) {
    fieldHeader(id, kList);
    // Counts up to 14 fit beside the element type, so five structs give 0x5C. The value 15 in that
    // half byte announces a separate count.
    if (n < 15) {
      out.push_back(static_cast<char>((n << 4) | elemType));
    } else {
      out.push_back(static_cast<char>(0xf0 | elemType));
      varint(n);
    }
  }
  // Ends the outermost struct.
  void stop() { out.push_back(0); }

 private:
  // Last field id of each open struct, innermost at the back. The first 0 belongs to the outermost
  // struct, which has no begin call and is closed by stop.
  std::vector<int16_t> last_{0};
};

// Parquet enumerations used here.
enum : int32_t { kTypeBoolean = 0, kTypeInt64 = 2, kTypeByteArray = 6 };
enum : int32_t { kRequired = 0 };
enum : int32_t { kConvertedUTF8 = 0 };
enum : int32_t { kEncPlain = 0, kEncRLE = 3 };
enum : int32_t { kCodecSnappy = 1 };
enum : int32_t { kPageData = 0 };

// A page holds at most this many bytes of values before the next page starts.
constexpr size_t kPageBytes = 1 << 20;

void putLE32(std::string& o, uint32_t v) {
  for (int i = 0; i < 4; i++) o.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void putLE64(std::string& o, uint64_t v) {
  for (int i = 0; i < 8; i++) o.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct ColumnSpec {
  const char* name;
  int32_t type;
  bool utf8;
};

// The position in this table is the column number c that encodeValues, valueSize and chunkStats
// switch on, so a change of order must be made in all of them.
const ColumnSpec kColumns[] = {
    {"_id", kTypeByteArray, true},
    {"_ts", kTypeInt64, false},
    {"_deleted", kTypeBoolean, false},
    {"doc", kTypeByteArray, true},
};

// One written column chunk.
struct Chunk {
  // The first chunk starts at 4, right after the leading magic.
  int64_t offset = 0;  // file offset of the first page
  // Both sizes include the page headers, as the footer's totals expect.
  int64_t compressed = 0;
  int64_t uncompressed = 0;
  // While false, the footer omits the statistics and a reader learns nothing about the range.
  bool haveStats = false;
  std::string min, max;  // PLAIN-encoded bounds (raw bytes for BYTE_ARRAY)
};

// The PLAIN encoding of rows [from, to) of column c.
std::string encodeValues(const std::vector<DeltaRow>& rows, int c, size_t from, size_t to) {
  std::string o;
  switch (c) {
    case 0:
    case 3:
      for (size_t i = from; i < to; i++) {
        const std::string& s = c == 0 ? rows[i].ID : rows[i].Doc;
        // Each text is preceded by its length in four little-endian bytes. All columns are
        // required, so no definition levels come before the values.
        putLE32(o, static_cast<uint32_t>(s.size()));
        o.append(s);
      }
      break;
    case 1:
      for (size_t i = from; i < to; i++) putLE64(o, static_cast<uint64_t>(rows[i].Ts));
      break;
    case 2: {
      uint8_t cur = 0;
      int bit = 0;
      for (size_t i = from; i < to; i++) {
        // Booleans are packed eight to a byte from the lowest bit up: true, false, true gives
        // 0b101, which is 5.
        if (rows[i].Deleted) cur |= static_cast<uint8_t>(1u << bit);
        if (++bit == 8) {
          o.push_back(static_cast<char>(cur));
          cur = 0;
          bit = 0;
        }
      }
      // Flushes the last partial byte; its unused high bits stay zero.
      if (bit) o.push_back(static_cast<char>(cur));
      break;
    }
  }
  return o;
}

// Size used only to decide where a page ends. Booleans are counted as 8 bytes though they take one
// bit, so their pages close at 131,072 rows, far below the byte limit.
size_t valueSize(const std::vector<DeltaRow>& rows, int c, size_t i) {
  switch (c) {
    case 0: return 4 + rows[i].ID.size();
    case 3: return 4 + rows[i].Doc.size();
    default: return 8;
  }
}

// Describes one data page. The sizes cover the page body without this header, and the caller has
// checked that the raw size fits in 32 bits.
std::string pageHeader(int32_t uncompressed, int32_t compressed, int32_t numValues) {
  Compact t;
  t.i32(1, kPageData);
  t.i32(2, uncompressed);
  t.i32(3, compressed);
  t.beginStruct(5);  // DataPageHeader
  t.i32(1, numValues);
  t.i32(2, kEncPlain);
  t.i32(3, kEncRLE);
  t.i32(4, kEncRLE);
  t.endStruct();
  t.stop();
  return std::move(t.out);
}

// Footer statistics bound longer than this are left out of the file (readers then scan).
constexpr size_t kMaxFooterStat = 4096;

void chunkStats(const std::vector<DeltaRow>& rows, int c, Chunk& ch) {
  // Without rows there is no bound to state, so haveStats stays false.
  if (rows.empty()) return;
  switch (c) {
    case 0:
    case 3: {
      auto get = [&](const DeltaRow& r) -> const std::string& { return c == 0 ? r.ID : r.Doc; };
      const std::string* mn = &get(rows[0]);
      const std::string* mx = mn;
      for (const auto& r : rows) {
        const std::string& s = get(r);
        // Byte order, as Parquet orders UTF-8 text (unsigned bytes).
        if (std::lexicographical_compare(s.begin(), s.end(), mn->begin(), mn->end(),
                                         [](char a, char b) {
                                           return static_cast<uint8_t>(a) < static_cast<uint8_t>(b);
                                         }))
          mn = &s;
        if (std::lexicographical_compare(mx->begin(), mx->end(), s.begin(), s.end(),
                                         [](char a, char b) {
                                           return static_cast<uint8_t>(a) < static_cast<uint8_t>(b);
                                         }))
          mx = &s;
      }
      // One long bound drops both. Leaving the statistics out costs a scan, while a cut-off
      // maximum could sort below the real one and hide rows.
      if (mn->size() > kMaxFooterStat || mx->size() > kMaxFooterStat) return;
      ch.haveStats = true;
      ch.min = *mn;
      ch.max = *mx;
      break;
    }
    case 1: {
      // The bounds are compared as signed numbers before encoding; comparing the little-endian
      // bytes would give another order.
      int64_t mn = rows[0].Ts, mx = rows[0].Ts;
      for (const auto& r : rows) {
        mn = std::min(mn, r.Ts);
        mx = std::max(mx, r.Ts);
      }
      ch.haveStats = true;
      putLE64(ch.min, static_cast<uint64_t>(mn));
      putLE64(ch.max, static_cast<uint64_t>(mx));
      break;
    }
    case 2: {
      bool anyTrue = false, anyFalse = false;
      for (const auto& r : rows) (r.Deleted ? anyTrue : anyFalse) = true;
      ch.haveStats = true;
      // false sorts before true, so the minimum is 0 as soon as one row is false and the maximum
      // is 1 as soon as one is true.
      ch.min.push_back(anyFalse ? 0 : 1);
      ch.max.push_back(anyTrue ? 1 : 0);
      break;
    }
  }
}

// Builds the file metadata once every chunk has its offset, sizes and bounds. Within each struct
// the fields are written in rising id order, which keeps their headers to one byte.
std::string footer(const std::vector<DeltaRow>& rows, const std::vector<Chunk>& chunks) {
  Compact t;
  t.i32(1, 1);  // version
  // Five schema elements: the root, then its four columns. The root comes first and states its
  // child count, which is how a reader rebuilds the tree from the flat list.
  t.listHeader(2, kStruct, 5);
  // Root.
  t.beginElem();
  t.binary(4, "schema");
  t.i32(5, 4);
  t.endStruct();
  for (const auto& c : kColumns) {
    t.beginElem();
    t.i32(1, c.type);
    t.i32(3, kRequired);
    t.binary(4, c.name);
    if (c.utf8) {
      // The text type is stated twice, in the older converted form and as a logical type, so that
      // readers of either kind see a string.
      t.i32(6, kConvertedUTF8);
      t.beginStruct(10);  // LogicalType
      t.beginStruct(1);   // STRING
      t.endStruct();
      t.endStruct();
    }
    t.endStruct();
  }
  t.i64(3, static_cast<int64_t>(rows.size()));
  // One row group.
  int64_t totalUncompressed = 0, totalCompressed = 0;
  for (const auto& ch : chunks) {
    totalUncompressed += ch.uncompressed;
    totalCompressed += ch.compressed;
  }
  t.listHeader(4, kStruct, 1);
  t.beginElem();
  t.listHeader(1, kStruct, chunks.size());
  for (size_t i = 0; i < chunks.size(); i++) {
    const auto& ch = chunks[i];
    t.beginElem();
    t.i64(2, ch.offset);
    t.beginStruct(3);  // ColumnMetaData
    t.i32(1, kColumns[i].type);
    t.listHeader(2, kI32, 2);
    // List elements have no field header, so each encoding is written as a bare zigzag varint: 0
    // stays 0 and 3 becomes 6.
    t.varint(Compact::zigzag(kEncPlain));
    t.varint(Compact::zigzag(kEncRLE));
    t.listHeader(3, kBinary, 1);
    t.rawBinary(kColumns[i].name);
    t.i32(4, kCodecSnappy);
    t.i64(5, static_cast<int64_t>(rows.size()));
    t.i64(6, ch.uncompressed);
    t.i64(7, ch.compressed);
    t.i64(9, ch.offset);
    if (ch.haveStats) {
      t.beginStruct(12);  // Statistics
      t.i64(3, 0);        // null_count
      // The maximum comes before the minimum because the field ids run that way; swapping the two
      // values would give readers an inverted range.
      t.binary(5, ch.max);
      t.binary(6, ch.min);
      t.endStruct();
    }
    t.endStruct();
    t.endStruct();
  }
  t.i64(2, totalUncompressed);
  t.i64(3, static_cast<int64_t>(rows.size()));
  t.i64(5, chunks.empty() ? 4 : chunks[0].offset);
  t.i64(6, totalCompressed);
  t.endStruct();
  t.binary(6, "vexil");
  // Column orders: every column ordered by its type (so readers trust min_value/max_value).
  t.listHeader(7, kStruct, 4);
  for (int i = 0; i < 4; i++) {
    t.beginElem();
    t.beginStruct(1);  // TYPE_ORDER
    t.endStruct();
    t.endStruct();
  }
  t.stop();
  return std::move(t.out);
}

base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may accept only part of the data, so the loop drops what was taken and continues with
    // the rest. A call interrupted by a signal is repeated.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write {}: {}", path, std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::OkStatus();
}

// Compares as unsigned bytes. Where char is signed, a plain comparison would put the bytes of
// non-ASCII text before "a" and break the recorded bounds.
bool lessBytes(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<uint8_t>(x) < static_cast<uint8_t>(y);
  });
}

}  // namespace

// Builds the whole file in memory and writes it in one pass: magic, one chunk per column, footer,
// footer length, magic. On an error a partial file may remain at path; writeDeltaMember relies on
// its directory guard to remove it.
base::Result<MemberFacts> writeDeltaParquetDirect(const std::vector<DeltaRow>& rows,
                                                  const std::string& path) {
  std::string file = "PAR1";
  std::vector<Chunk> chunks;
  for (int c = 0; c < 4; c++) {
    Chunk ch;
    ch.offset = static_cast<int64_t>(file.size());
    size_t i = 0;
    // At least one page, even with no rows.
    do {
      size_t j = i, bytes = 0;
      // The j == i test lets a page take its first value whatever its size, so the loop always
      // advances. Two 700 KB documents end up in separate pages, and a 5 MB one gets a page to
      // itself.
      while (j < rows.size() && (j == i || bytes + valueSize(rows, c, j) <= kPageBytes)) {
        bytes += valueSize(rows, c, j);
        j++;
      }
      std::string raw = encodeValues(rows, c, i, j);
      // Page sizes are 32-bit in the header. Pages of several values stop at about 1 MiB, so only
      // a single huge value can get here.
      if (raw.size() > static_cast<size_t>(INT32_MAX))
        return base::Errorf("member row too large ({} bytes)", raw.size());
      std::string packed;
      snappy::Compress(raw.data(), raw.size(), &packed);
      std::string hdr = pageHeader(static_cast<int32_t>(raw.size()),
                                   static_cast<int32_t>(packed.size()),
                                   static_cast<int32_t>(j - i));
      file += hdr;
      file += packed;
      ch.uncompressed += static_cast<int64_t>(hdr.size() + raw.size());
      ch.compressed += static_cast<int64_t>(hdr.size() + packed.size());
      i = j;
    } while (i < rows.size());
    chunkStats(rows, c, ch);
    chunks.push_back(std::move(ch));
  }
  std::string meta = footer(rows, chunks);
  file += meta;
  // A reader starts at the end of the file: it takes the last eight bytes, then steps back by this
  // length to find the footer.
  putLE32(file, static_cast<uint32_t>(meta.size()));
  file += "PAR1";

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Errorf("create {}: {}", path, std::strerror(errno));
  base::Status st = writeAll(fd, file, path);
  // The first failure is the one reported, yet the descriptor is closed in every case. close is
  // checked too, since it can report a write error late.
  if (st.ok() && ::fsync(fd) != 0) st = base::Errorf("sync {}: {}", path, std::strerror(errno));
  if (::close(fd) != 0 && st.ok()) st = base::Errorf("close {}: {}", path, std::strerror(errno));
  if (!st.ok()) return st;

  MemberFacts f;
  f.schema = directDeltaSchemaCols();
  // An empty member has a schema but no bounds.
  if (rows.empty()) return f;
  int64_t mn = rows[0].Ts, mx = rows[0].Ts;
  const std::string *idMin = &rows[0].ID, *idMax = idMin;
  const std::string *docMin = &rows[0].Doc, *docMax = docMin;
  for (const auto& r : rows) {
    mn = std::min(mn, r.Ts);
    mx = std::max(mx, r.Ts);
    if (lessBytes(r.ID, *idMin)) idMin = &r.ID;
    if (lessBytes(*idMax, r.ID)) idMax = &r.ID;
    if (lessBytes(r.Doc, *docMin)) docMin = &r.Doc;
    if (lessBytes(*docMax, r.Doc)) docMax = &r.Doc;
  }
  f.num["_ts"] = {static_cast<double>(mn), static_cast<double>(mx)};
  auto keep = [&](const char* col, const std::string* lo, const std::string* hi) {
    // A column is recorded only when both of its bounds are short enough. This limit is separate
    // from the one for the footer, so a bound may appear in one place and not in the other.
    if (lo->size() <= kMaxStatText && hi->size() <= kMaxStatText) f.str[col] = {*lo, *hi};
  };
  keep("_id", idMin, idMax);
  keep("doc", docMin, docMax);
  return f;
}

// ---- SQL fragments ----------------------------------------------------------------------------

std::string nonIdent(std::string_view s) { return sqlIdent(s); }

std::string jpath(std::string_view field) {
  // DuckDB cannot name an empty key in a quoted segment; a JSON pointer names every key.
  const bool emptySeg = field.empty() || field.front() == '.' || field.back() == '.' ||
                        field.find("..") != std::string_view::npos;
  if (emptySeg) {
    std::string o;
    size_t start = 0;
    while (true) {
      size_t dot = field.find('.', start);
      std::string_view seg = field.substr(start, dot == std::string_view::npos ? field.npos : dot - start);
      o += '/';
      for (char c : seg) {
        // A pointer uses the slash as separator and the tilde as escape, so both are replaced
        // inside a key: "x/y" becomes "x~1y".
        if (c == '~') o += "~0";
        else if (c == '/') o += "~1";
        else o += c;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return o;
  }
  std::string o = "$";
  size_t start = 0;
  while (true) {
    size_t dot = field.find('.', start);
    std::string_view seg = field.substr(start, dot == std::string_view::npos ? field.npos : dot - start);
    o += ".\"";
    // DuckDB reads a backslash inside a quoted key as an escape.
    for (char c : seg) {
      if (c == '"' || c == '\\') o += '\\';
      o += c;
    }
    o += '"';
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return o;
}

std::string jpathCoord(std::string_view field, int index) {
  std::string p = jpath(field);
  if (!p.empty() && p[0] == '/') return p + "/coordinates/" + std::to_string(index);
  return p + ".coordinates[" + std::to_string(index) + "]";
}

// col goes into the SQL as it stands, so it must be a column name or expression from the code;
// only the field is quoted.
std::string extractFrom(std::string_view col, std::string_view field) {
  return "json_extract_string(" + std::string(col) + ", " + sqlQuote(jpath(field)) + ")";
}

// Gives every row a list: an array is kept as its elements, a missing field stays NULL, and any
// other value is wrapped, so "x" becomes a list of one.
std::string ixaColsSQL(const std::vector<std::string>& fields) {
  std::string o;
  for (const auto& f : fields) {
    std::string p = sqlQuote(jpath(f));
    o += ", CASE WHEN json_type(doc, " + p + ") = 'ARRAY' THEN CAST(json_extract(doc, " + p +
         ") AS JSON[]) WHEN json_extract(doc, " + p + ") IS NULL THEN NULL ELSE [json_extract(doc, " +
         p + ")] END AS ixa_" + nonIdent(f);
  }
  return o;
}

// Joins the fields into one lowercase text. concat_ws skips NULL, so a missing field leaves no
// stray space: the title "Red Fox" without a body gives "red fox".
std::string ixsTextSQL(const std::vector<std::string>& fields) {
  if (fields.empty()) return "";
  std::string parts;
  for (const auto& f : fields) {
    if (!parts.empty()) parts += ", ";
    parts += extractFrom("doc", f);
  }
  return ", lower(concat_ws(' ', " + parts + ")) AS ixs_text";
}

// A field with a numeric index is ordered as a number, so 9 comes before 10; as text, "10" would
// come first. Rows without a usable value go last in both cases.
std::string clusterOrderExpr(const std::vector<std::string>& indexes, std::string_view field) {
  if (std::find(indexes.begin(), indexes.end(), field) != indexes.end())
    return "TRY_CAST(" + extractFrom("doc", field) + " AS DOUBLE) NULLS LAST";
  return extractFrom("doc", field) + " NULLS LAST";
}

// ---- Writing one member ----------------------------------------------------------------------

bool envSwitch(const std::string& name, bool def) {
  auto v = envLookup(name);
  // A variable set to nothing counts as unset. Beyond that, only four words turn a switch off, in
  // any letter case; other text turns it on.
  if (!v || v->empty()) return def;
  std::string l;
  for (char c : *v) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(l == "0" || l == "no" || l == "off" || l == "false");
}

namespace {

// -1 means no override; 0 and 1 force the setting off or on.
std::atomic<int> foldOverride{-1};

bool foldMemberAdd() {
  int o = foldOverride.load();
  if (o >= 0) return o == 1;
  // The environment is read once, on the first call that has no override. Later changes to the
  // variable have no effect, whereas the override is read on each call.
  static const bool on = envSwitch("VEXIL_FOLD_MEMBER_ADD", true);
  return on;
}

// A null manifest, a missing key and a value that is not text all read as "", which callers take
// as not set.
std::string stringKey(const base::Json* m, const char* key) {
  if (!m || !m->is_object()) return "";
  auto it = m->find(key);
  return it != m->end() && it->is_string() ? it->get<std::string>() : "";
}

// Removes a write's directory whatever the outcome.
struct DirGuard {
  std::string dir;
  ~DirGuard() {
    // The empty test keeps a guard without a directory from removing anything.
    if (!dir.empty()) (void)base::RemoveAll(dir);
  }
};

base::Status syncBlob(repo::Repo& r, const std::string& hash) {
  const std::string path = r.BlobPath(hash);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  int rc = ::fsync(fd);
  // errno is saved first, because close may overwrite it before the message is built.
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Errorf("sync {}: {}", path, std::strerror(err));
  // Syncing the file makes its contents durable; the directory must be synced as well so that the
  // name survives a crash.
  return base::SyncDir(path.substr(0, path.rfind('/')));
}

// Accepts either JSON text held in a string or a value that is already nested. The returned
// pointer refers to holder, which must outlive it; null means the text did not parse.
const base::Json* parseMaybe(const nlohmann::ordered_json& v, base::Json& holder) {
  if (v.is_string()) {
    holder = base::Json::parse(v.get<std::string>(), nullptr, false);
    return holder.is_discarded() ? nullptr : &holder;
  }
  holder = base::Json::parse(v.dump(), nullptr, false);
  return holder.is_discarded() ? nullptr : &holder;
}

}  // namespace

namespace {
std::mutex stepMu;
PutStepFunc stepHook;
}  // namespace

void SetPutStepHookForTest(PutStepFunc f) {
  std::lock_guard l(stepMu);
  stepHook = std::move(f);
}

void putStep(std::string_view step) {
  PutStepFunc f;
  {
    // The hook is copied under the lock and called outside it, so a hook that calls
    // SetPutStepHookForTest does not deadlock.
    std::lock_guard l(stepMu);
    f = stepHook;
  }
  if (f) f(step);
}

void SetFoldMemberAddForTest(std::optional<bool> on) { foldOverride = on ? (*on ? 1 : 0) : -1; }

// Returns the directory for unfinished members. The first call for a root in this process empties
// it and later calls leave it alone, since other writes may then be in progress inside.
base::Result<std::string> lakeWriteDir(repo::Repo& r) {
  static std::mutex mu;
  static std::set<std::string> cleaned;
  const std::string dir = base::JoinPath(r.Root(), "lake-write");
  // Held during the clean-up, so no other thread here can get the path and create a directory that
  // is then removed.
  std::lock_guard<std::mutex> lk(mu);
  if (!cleaned.count(dir)) {
    // Leftovers of writers killed mid-write (their plaintext rows included).
    RETURN_IF_ERROR(base::RemoveAll(dir));
    // Recorded only after the removal succeeded, so a failed clean-up is tried again on the next
    // call.
    cleaned.insert(dir);
  }
  RETURN_IF_ERROR(base::MakeDirs(dir, 0700));
  // Sets the mode exactly, since the umask can narrow the one given at creation.
  if (::chmod(dir.c_str(), 0700) != 0) return base::Errorf("chmod {}: {}", dir, std::strerror(errno));
  return dir;
}

// Runs the COPY and then, in the same DuckDB run, reads the schema and bounds back from the
// finished file. The bounds span all row groups. Numbers and timestamps give doubles, with
// timestamps as epoch seconds; other columns keep the text bounds.
base::Result<MemberFacts> copyWithFooterMeta(const std::string& bin, const std::string& copyStmt,
                                             const std::string& path) {
  const std::string p = sqlQuote(path);
  const std::string query =
      "SELECT (SELECT to_json(list({'column_name': column_name, 'column_type': column_type})) "
      "FROM (DESCRIBE SELECT * FROM read_parquet(" + p + "))) AS schema_json, "
      "(SELECT to_json(list({'col': col, 'mn': mn, 'mx': mx, 'smn': smn, 'smx': smx})) FROM ("
      "SELECT path_in_schema AS col, "
      "min(coalesce(TRY_CAST(s_min AS DOUBLE), epoch(TRY_CAST(s_min AS TIMESTAMP)))) AS mn, "
      "max(coalesce(TRY_CAST(s_max AS DOUBLE), epoch(TRY_CAST(s_max AS TIMESTAMP)))) AS mx, "
      "min(s_min) AS smn, max(s_max) AS smx FROM ("
      "SELECT path_in_schema, coalesce(stats_min_value, stats_min) AS s_min, "
      "coalesce(stats_max_value, stats_max) AS s_max FROM parquet_metadata(" + p + ") "
      "WHERE type IN ('INT32', 'INT64', 'FLOAT', 'DOUBLE', 'BYTE_ARRAY')) "
      "WHERE s_min IS NOT NULL GROUP BY path_in_schema)) AS stats_json";
  auto out = runDuckTimed(bin, {copyStmt + ";"}, query, true, std::chrono::nanoseconds(0));
  if (!out.ok()) return out.status();
  MemberFacts f;
  auto rows = base::Json::parse(lastJSONResult(*out), nullptr, false);
  // The COPY has succeeded by this point, so unreadable metadata yields empty facts instead of an
  // error.
  if (rows.is_discarded() || !rows.is_array() || rows.empty() || !rows[0].is_object()) return f;
  base::Json sh, th;
  const base::Json* schema = rows[0].contains("schema_json") ? parseMaybe(rows[0]["schema_json"], sh) : nullptr;
  const base::Json* stats = rows[0].contains("stats_json") ? parseMaybe(rows[0]["stats_json"], th) : nullptr;
  if (schema && schema->is_array()) {
    for (const auto& c : *schema) {
      // value returns a null default for a missing key, so a malformed entry is skipped and does
      // not throw.
      if (!c.is_object() || !c.value("column_name", base::Json()).is_string() ||
          !c.value("column_type", base::Json()).is_string())
        continue;
      f.schema.emplace_back(c["column_name"].get<std::string>(), c["column_type"].get<std::string>());
    }
  }
  if (stats && stats->is_array()) {
    for (const auto& s : *stats) {
      if (!s.is_object() || !s.value("col", base::Json()).is_string()) continue;
      const std::string col = s["col"].get<std::string>();
      const base::Json mn = s.value("mn", base::Json()), mx = s.value("mx", base::Json());
      const base::Json smn = s.value("smn", base::Json()), smx = s.value("smx", base::Json());
      // Numeric bounds take precedence, and text is recorded only when no number could be read.
      if (mn.is_number() && mx.is_number()) {
        f.num[col] = {mn.get<double>(), mx.get<double>()};
      } else if (smn.is_string() && smx.is_string()) {
        std::string lo = smn.get<std::string>(), hi = smx.get<std::string>();
        // A long bound drops the column's range entirely, as in the direct writer.
        if (lo.size() <= kMaxStatText && hi.size() <= kMaxStatText) f.str[col] = {lo, hi};
      }
    }
  }
  return f;
}

// Writes rows as one member and returns its hash, facts and, on the import route, the operation to
// record. rows is taken by value because missing _fv and _cd entries are filled in here. Any error
// before the import leaves nothing in the repository.
base::Result<memberWrite> writeDeltaMember(repo::Repo& r, std::string_view collection,
                                           std::vector<DeltaRow> rows, const deltaOpts& opts) {
  std::string_view trimmed = collection;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  // Trimming serves only this test; the name is passed on as it was given.
  if (trimmed.empty()) return base::Error("collection name is empty");
  const std::string bin = DuckdbBinary();
  const bool trace = base::trace::On(base::trace::Switch::Pipe);
  const auto start = std::chrono::steady_clock::now();
  const std::string file = CollectionName(collection);

  ASSIGN_OR_RETURN(auto man, manifestForWrite(r, collection));
  const base::Json* m = man.get();
  // Options given by the caller replace the collection's own index lists, even when they are
  // empty.
  const std::vector<std::string> indexes = opts.indexes ? *opts.indexes : collectionIndexes(r, collection);
  const std::vector<std::string> ixText = opts.ixText ? *opts.ixText : collectionIxText(r, collection);
  std::optional<base::Json> marker;
  if (m && m->is_object() && m->contains("encrypted")) marker = (*m)["encrypted"];
  const bool encrypted = markerSet(marker);
  const bool mergeField = stringKey(m, "merge") == "field";
  const bool counters = !manifestStrings(m, "counters").empty();
  const std::vector<std::string> ixArr = manifestStrings(m, "ixArr");
  const std::vector<std::string> ixsText = manifestStrings(m, "ixsText");
  const std::string geo = stringKey(m, "geoIndex");
  // The cluster field: the policy readers fall back to the manifest key of the same name.
  const std::string cluster = stringKey(m, "cluster");

  std::string key;
  if (encrypted) {
    ASSIGN_OR_RETURN(key, collKey(r, collection));
  }
  for (auto& row : rows) {
    // A member without the column would silently lose these.
    if (!row.Fv.empty() && !mergeField)
      return base::Errorf("collection {} is not merged by field: its members have no _fv column", file);
    if (!row.Cd.empty() && !counters)
      return base::Errorf("collection {} declares no counters: its members have no _cd column", file);
    // Gives every row the column, so that the COPY finds it even when no row in the batch has data
    // for it.
    if (mergeField && row.Fv.empty()) row.Fv = "{}";
    if (counters && row.Cd.empty()) row.Cd = "{}";
  }

  ASSIGN_OR_RETURN(std::string writeRoot, lakeWriteDir(r));
  // mkdtemp replaces the X characters in place, so tmpl holds the real directory name afterwards.
  std::string tmpl = base::JoinPath(writeRoot, "vexil-doc-XXXXXX");
  if (!::mkdtemp(tmpl.data())) return base::Errorf("mkdtemp {}: {}", writeRoot, std::strerror(errno));
  // Set up as soon as the directory exists, so every return below removes the plaintext rows with
  // it.
  DirGuard guard{tmpl};
  // The file keeps a fixed name here; only the catalog sees the member's name.
  const std::string memberPath = base::JoinPath(tmpl, "member.parquet");
  const std::string catalogName = opts.baseName.empty() ? file + ".delta.parquet" : opts.baseName;

  // Each fragment starts with its own comma, so an empty list adds nothing to the SELECT.
  std::string sel;
  for (const auto& f : indexes)
    sel += ", TRY_CAST(" + extractFrom("doc", f) + " AS DOUBLE) AS ix_" + nonIdent(f);
  for (const auto& f : ixText)
    sel += ", " + extractFrom("doc", f) + " AS ixt_" + nonIdent(f);
  sel += ixaColsSQL(ixArr);
  sel += ixsTextSQL(ixsText);
  std::string geoCols, order, rowGroup;
  if (!geo.empty()) {
    auto coord = [&](int i) {
      return "TRY_CAST(json_extract(doc, " + sqlQuote(jpathCoord(geo, i)) +
             ") AS DOUBLE)";
    };
    // Coordinates are stored with longitude first, as in GeoJSON, so latitude is element 1.
    geoCols = ", " + coord(1) + " AS geolat, " + coord(0) + " AS geolng";
    order = " ORDER BY geolat NULLS LAST";
  } else if (!cluster.empty()) {
    order = " ORDER BY " + clusterOrderExpr(indexes, cluster);
    rowGroup = ", ROW_GROUP_SIZE 100000";
  }

  // The direct writer knows only the four base columns and keeps rows in their given order. A new
  // column, order or encryption feature must be added to this test, or its data would be left out
  // without an error.
  const bool direct = !encrypted && indexes.empty() && ixText.empty() && ixArr.empty() &&
                      ixsText.empty() && !mergeField && !counters && geo.empty() && cluster.empty();
  memberWrite out;
  if (direct) {
    ASSIGN_OR_RETURN(out.facts, writeDeltaParquetDirect(rows, memberPath));
  } else {
    // DuckDB is demanded only on this route, so plain collections can be written without it
    // installed.
    if (bin.empty())
      return base::Error(
          "this collection (indexes, encryption, merge, counters or a geo/cluster order) needs DuckDB "
          "to write (install the duckdb CLI or set VEXIL_DUCKDB)");
    const std::string ndjson = base::JoinPath(tmpl, "delta.ndjson");
    std::string lines;
    for (const auto& row : rows) lines += deltaRowJSON(row).dump() + "\n";
    RETURN_IF_ERROR(base::WriteFile(ndjson, lines, 0600));
    const std::string copy = fmt::format(
        "COPY (SELECT _id::VARCHAR AS _id, _ts::BIGINT AS _ts, _deleted::BOOLEAN AS _deleted, "
        "doc::VARCHAR AS doc{}{}{}{} FROM read_json_auto({}){}) TO {} (FORMAT parquet{}{})",
        mergeField ? ", _fv::VARCHAR AS _fv" : "", counters ? ", _cd::VARCHAR AS _cd" : "", sel,
        geoCols, sqlQuote(ndjson), order, sqlQuote(memberPath), rowGroup,
        encrypted ? writeKeyOption(collectionKeyName) : "");
    if (encrypted) {
      // The key must be registered before the COPY that names it. This branch collects no facts,
      // so an encrypted member returns them empty.
      auto run = runDuckTimed(bin, {addParquetKeyStmt(collectionKeyName, key)}, copy, false,
                              std::chrono::nanoseconds(0));
      if (!run.ok()) return run.status();
    } else {
      ASSIGN_OR_RETURN(out.facts, copyWithFooterMeta(bin, copy, memberPath));
    }
    (void)base::RemoveAll(ndjson);
  }
  const auto written = std::chrono::steady_clock::now();
  putStep("member-written");

  // Importing hands the file_add record back to the caller in preOp; the other route adds the file
  // directly and leaves preOp unset.
  if (foldMemberAdd()) {
    ASSIGN_OR_RETURN(repo::ImportResult imp, r.ImportFile(memberPath, catalogName));
    out.hash = imp.Hash;
    out.preOp = repo::SubOpRec{"file_add", imp.Body};
  } else {
    repo::AddOpts ao;
    ao.Name = catalogName;
    ASSIGN_OR_RETURN(repo::AddResult add, r.AddFileFull(memberPath, ao));
    out.hash = add.Hash;
  }
  // The hash is returned only after the blob is synced, so a caller that records it does not point
  // at data a crash could lose.
  RETURN_IF_ERROR(syncBlob(r, out.hash));
  putStep("member-imported");
  if (trace) {
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    // The first figure runs from the manifest read to the finished file; the second covers the
    // import and the sync.
    std::fprintf(stderr, "trace: writeDeltaMember %s: policies+write %lldms, addfile %lldms\n",
                 file.c_str(), static_cast<long long>(ms(written - start)),
                 static_cast<long long>(ms(std::chrono::steady_clock::now() - written)));
  }
  return out;
}

}  // namespace vexil::lake
