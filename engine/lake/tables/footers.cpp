/*
 * Counts rows from Parquet footers and merges the per-part records of a query. mergeRows and
 * partialsAtCap take each file's count from fileRowCount, which checks the file's frame and lets
 * footerRowCount walk the footer with a Compact cursor. A footer that cannot be read here yields
 * no value instead of a guess, and the caller then puts the question for the whole file list to
 * DuckDB. When DuckDB is absent or fails as well, the result is 0.
 */
#include "lake/tables/footers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "base/json.h"
#include "lake/duck.h"
#include "lake/sql/settings.h"

namespace vexil::lake {

namespace {

std::string fileList(const std::vector<std::string>& files) {
  std::string out;
  for (size_t i = 0; i < files.size(); i++) {
    if (i) out += ",";
    out += sqlQuote(files[i]);
  }
  return out;
}

// The first row's "n": a number truncated, or the leading decimal integer of a text.
int64_t firstN(const std::string& bin, const std::string& query) {
  // Failures along the way, from the run to the shape of its result, read as 0, so a caller cannot
  // tell them from a true zero.
  auto out = runDuckTimed(bin, {}, query, true, std::chrono::nanoseconds(0));
  if (!out.ok()) return 0;
  auto j = base::ParseJson(lastJSONResult(*out));
  if (!j.ok() || !j->is_array() || j->empty() || !(*j)[0].is_object()) return 0;
  auto it = (*j)[0].find("n");
  if (it == (*j)[0].end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number()) return settings::saturate(it->get<double>());
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    // Marks where the digits start, after an optional sign. "12.5" gives 12, and a sign alone
    // gives 0 because no digit follows.
    size_t d = i;
    while (d < s.size() && isdigit(static_cast<unsigned char>(s[d]))) d++;
    if (d == i) return 0;
    auto n = settings::parseInt(std::string_view(s).substr(0, d));
    return n.value_or(0);
  }
  return 0;
}

}  // namespace

// ---- Parquet footers, read here ------------------------------------------------------------------
//
// The footer is FileMetaData in Thrift's compact form; its field 3 is the file's row count. The
// other fields (the version, the schema, the row groups, ...) are walked over without being decoded.

namespace {

// Bounds the recursion, so a damaged footer with endless nesting is refused before it exhausts the
// stack.
constexpr int kFooterDepth = 64;
constexpr int64_t kFooterMax = int64_t{64} << 20;

// A cursor over the footer bytes. Reads advance at only within the input, so in.size() - at cannot
// wrap below zero. A false return means the data ended early or is malformed.
struct Compact {
  std::string_view in;
  size_t at = 0;

  bool byte(uint8_t& b) {
    if (at >= in.size()) return false;
    b = static_cast<uint8_t>(in[at++]);
    return true;
  }
  // Seven bits per byte, lowest first, with the high bit set while more follow: 0xAC 0x02 is 44 +
  // (2 << 7) = 300. The loop takes at most ten bytes, so an unending run of continuation bits
  // fails.
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b;
      if (!byte(b)) return false;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool zigzag(int64_t& v) {
    uint64_t u;
    if (!varint(u)) return false;
    // Undoes the zigzag mapping, in which the lowest bit carries the sign: 0, 1, 2, 3 become 0,
    // -1, 1, -2.
    v = static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
    return true;
  }
  bool skipBytes(uint64_t n) {
    if (n > in.size() - at) return false;
    at += static_cast<size_t>(n);
    return true;
  }
  // One value of the type; inList: a boolean is a byte of its own there.
  bool skip(uint8_t type, int depth, bool inList) {
    if (depth > kFooterDepth) return false;
    uint64_t n;
    switch (type) {
      case 1:
      case 2:
        // As a struct field, a boolean has its value in the type code itself, so no bytes follow
        // the header.
        return inList ? skipBytes(1) : true;
      case 3:
        return skipBytes(1);
      case 4:
      case 5:
      case 6:
        return varint(n);
      case 7:
        return skipBytes(8);
      case 8:
        return varint(n) && skipBytes(n);
      case 9:
      case 10: {
        uint8_t h;
        if (!byte(h)) return false;
        n = h >> 4;
        // The high four bits hold the element count up to 14; 15 means that the real count follows
        // as a varint.
        if (n == 15 && !varint(n)) return false;
        // Every element takes at least a byte: a count beyond the bytes left is damage.
        if (n > in.size() - at) return false;
        for (uint64_t i = 0; i < n; i++)
          if (!skip(h & 0x0f, depth + 1, true)) return false;
        return true;
      }
      case 11: {
        if (!varint(n)) return false;
        // An empty map is the zero count alone, without the byte that holds the key and value
        // types.
        if (n == 0) return true;
        uint8_t kv;
        if (!byte(kv) || n > in.size() - at) return false;
        for (uint64_t i = 0; i < n; i++)
          if (!skip(kv >> 4, depth + 1, true) || !skip(kv & 0x0f, depth + 1, true)) return false;
        return true;
      }
      case 12:
        return skipStruct(depth + 1);
      default:
        return false;
    }
  }
  // A field header: false at the struct's end or on damage (ok tells them apart).
  bool field(int16_t& id, uint8_t& type, bool& ok) {
    uint8_t b;
    ok = byte(b);
    if (!ok || b == 0) return false;
    type = b & 0x0f;
    if (b >> 4) {
      // The high four bits are the distance from the previous field id: after field 2, the byte
      // 0x16 means field 3 of type 6. When they are zero, the id follows in full as a zigzag
      // number.
      id = static_cast<int16_t>(id + (b >> 4));
    } else {
      int64_t v;
      if (!zigzag(v) || v < INT16_MIN || v > INT16_MAX) {
        ok = false;
        return false;
      }
      id = static_cast<int16_t>(v);
    }
    return true;
  }
  bool skipStruct(int depth) {
    if (depth > kFooterDepth) return false;
    // Field ids are relative within one struct, so each nested struct counts from 0 again.
    int16_t id = 0;
    uint8_t type;
    bool ok = true;
    while (field(id, type, ok))
      if (!skip(type, depth, false)) return false;
    return ok;
  }
};

}  // namespace

std::optional<int64_t> footerRowCount(std::string_view footer) {
  // Read as DuckDB's Thrift reader does: the whole struct, each field assigned as it comes, so of a
  // count given twice the last stands; a field 3 of another type is passed over.
  Compact c{footer};
  int16_t id = 0;
  uint8_t type;
  bool ok = true;
  std::optional<int64_t> rows;
  while (c.field(id, type, ok)) {
    // Type 6 is a 64-bit integer in the compact form. A field 3 of another type falls through to
    // skip, so the cursor stays aligned.
    if (id == 3 && type == 6) {
      int64_t n;
      if (!c.zigzag(n)) return std::nullopt;
      rows = n;
      continue;
    }
    if (!c.skip(type, 1, false)) return std::nullopt;
  }
  // Damage after the count still discards it, and a negative count is treated as unreadable.
  // Without a field 3 the result is empty too.
  if (!ok || (rows && *rows < 0)) return std::nullopt;
  return rows;
}

std::optional<int64_t> fileRowCount(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Twelve bytes are the least a file can have: the 4-byte mark at the start, then the 4-byte
  // footer length and the 4-byte mark at the end.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 12) return std::nullopt;
  auto readAt = [fd](char* buf, size_t n, off_t off) {
    size_t got = 0;
    while (got < n) {
      // pread may return fewer bytes than asked for, so the loop goes on from where it stopped.
      // End of file before n bytes counts as failure.
      ssize_t r = ::pread(fd, buf + got, n - got, off + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  char head[4], tail[8];
  if (!readAt(head, 4, 0) || !readAt(tail, 8, st.st_size - 8)) return std::nullopt;
  // An encrypted footer ends in "PARE": DuckDB reads those.
  if (std::memcmp(head, "PAR1", 4) != 0 || std::memcmp(tail + 4, "PAR1", 4) != 0) return std::nullopt;
  // The length is stored lowest byte first: 10 02 00 00 in hex is 16 + 512 = 528.
  const int64_t len = static_cast<int64_t>(static_cast<uint8_t>(tail[0])) |
                      static_cast<int64_t>(static_cast<uint8_t>(tail[1])) << 8 |
                      static_cast<int64_t>(static_cast<uint8_t>(tail[2])) << 16 |
                      static_cast<int64_t>(static_cast<uint8_t>(tail[3])) << 24;
  // Checked before the buffer is allocated, so a damaged length can neither ask for more than 64
  // MiB nor reach back over the leading mark.
  if (len <= 0 || len > kFooterMax || len > st.st_size - 12) return std::nullopt;
  std::string footer(static_cast<size_t>(len), '\0');
  // The footer ends right before the last 8 bytes: in a file of 1000 bytes with a length of 200 it
  // starts at 792.
  if (!readAt(footer.data(), footer.size(), st.st_size - 8 - len)) return std::nullopt;
  return footerRowCount(footer);
}

int64_t mergeRows(const std::vector<std::string>& files) {
  if (files.empty()) return 0;
  // Each footer read here; DuckDB's reading only when one cannot be.
  int64_t total = 0;
  bool all = true;
  for (const auto& f : files) {
    auto n = fileRowCount(f);
    // The test subtracts instead of adding, so the sum cannot overflow. A total beyond int64_t
    // takes the DuckDB path like an unreadable footer.
    if (!n || *n > INT64_MAX - total) {
      all = false;
      break;
    }
    total += *n;
  }
  if (all) return total;
  std::string bin = DuckdbBinary();
  if (bin.empty()) return 0;
  // Asks about the whole list again; the partial total from the loop is dropped, so no file counts
  // twice.
  return firstN(bin, fmt::format("SELECT sum(num_rows) AS n FROM parquet_file_metadata([{}])", fileList(files)));
}

int64_t partialsAtCap(const std::vector<std::string>& files, int64_t cap) {
  if (cap <= 0 || files.empty()) return 0;
  int64_t hit = 0;
  bool all = true;
  for (const auto& f : files) {
    auto n = fileRowCount(f);
    if (!n) {
      all = false;
      break;
    }
    // Reaching the cap exactly counts: with a cap of 100, files of 100, 99 and 250 rows give 2.
    if (*n >= cap) hit++;
  }
  if (all) return hit;
  std::string bin = DuckdbBinary();
  if (bin.empty()) return 0;
  return firstN(bin, fmt::format("SELECT count(*) AS n FROM (SELECT file_name, sum(num_rows) r FROM "
                                 "parquet_file_metadata([{}]) GROUP BY file_name) WHERE r >= {}",
                                 fileList(files), cap));
}

int64_t groupsCap() {
  auto n = settings::intTrimmed("VEXIL_NUM_GROUPS_LIMIT");
  // Unset, unparsable, zero and negative settings all become 0, which partialsAtCap takes as no
  // cap.
  if (!n || *n <= 0) return 0;
  return *n;
}

std::vector<repo::QueryPart> mergeParts(const std::vector<repo::QueryPart>& records) {
  std::vector<repo::QueryPart> out;
  std::map<std::string, size_t> at;
  for (const auto& r : records) {
    // Maps a name to its index in out. An index stays valid when push_back moves the elements, and
    // out.size() is exactly where a new record will land.
    auto [it, fresh] = at.emplace(r.Name, out.size());
    if (fresh) {
      out.push_back(r);
      continue;
    }
    repo::QueryPart& m = out[it->second];
    // Repeated names add up in the place of the first record: a with 2 members, b with 1, a with 3
    // gives a with 5, then b with 1. Err and Basis keep the first non-empty text.
    m.Members += r.Members;
    m.Secs += r.Secs;
    m.InRows += r.InRows;
    if (m.Err.empty()) m.Err = r.Err;
    if (m.Basis.empty()) m.Basis = r.Basis;
  }
  return out;
}

}  // namespace vexil::lake
