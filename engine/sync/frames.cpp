#include "sync/frames.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <libdeflate.h>
#include <zlib.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/memory.h"

namespace vexil::sync {

// ---- Batches and frames --------------------------------------------------------------------

OpsBatch batchOps(const std::vector<ops::Op>& missing, size_t limit) {
  OpsBatch out;
  size_t size = 2;  // "[" and "]", plus one: one more than the array of the operations so far
  for (size_t i = 0; i < missing.size(); ++i) {
    size += ops::ToJson(missing[i]).size() + 1;
    if (size > limit) {
      if (i == 0) {
        out.batch.push_back(missing[0]);
        out.more = missing.size() > 1;
      } else {
        out.batch.assign(missing.begin(), missing.begin() + static_cast<std::ptrdiff_t>(i));
        out.more = true;
      }
      return out;
    }
  }
  out.batch = missing;
  return out;
}

BatchCut batchCut(const ops::Records& records, size_t limit) {
  BatchCut cut;
  size_t size = 2;  // as batchOps counts
  for (size_t i = 0; i < records.size(); ++i) {
    size += records.RecordSize(i) + 1;
    if (size > limit && i > 0) {
      cut.more = true;
      return cut;
    }
    cut.count = i + 1;
    if (size > limit) {  // a first operation beyond the limit travels alone
      cut.more = records.size() > 1;
      return cut;
    }
  }
  return cut;
}

OpsBatchJSON batchOpsJSON(ops::Records records, size_t limit) {
  const BatchCut cut = batchCut(records, limit);
  OpsBatchJSON out;
  out.count = cut.count;
  out.more = cut.more;
  out.json = std::move(records.Text);
  out.json.resize(cut.count == 0 ? 1 : records.Ends[cut.count - 1]);
  out.json += ']';
  return out;
}

std::string OpsJSON(const std::vector<ops::Op>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += ops::ToJson(records[i]);
  }
  out += ']';
  return out;
}

OpsFrame opsFramePieces(std::string body, bool peer_accepts_gzip, GzipAhead* ahead) {
  OpsFrame frame{{{"t", "ops"}}, std::nullopt};
  if (peer_accepts_gzip && body.size() > kGzipThreshold) {
    GzipPieces z = ahead ? ahead->FinishPieces(body) : GzipAhead().FinishPieces(body);
    if (z.ok()) {
      frame.z = std::move(z);
    } else {
      frame.head["z"] = "";
    }
  } else {
    if (ahead) ahead->Settle();
    frame.head["ops"] = std::move(body);
  }
  return frame;
}

bencode::Dict opsFrame(std::string body, bool peer_accepts_gzip, GzipAhead* ahead) {
  return opsFramePieces(std::move(body), peer_accepts_gzip, ahead).Joined();
}

base::Status writeOpsFrame(wire::Conn& wc, uint8_t ext_id, const OpsFrame& frame) {
  if (!frame.z) return wc.WriteExt(ext_id, frame.head);
  const std::vector<std::string_view> views = frame.z->Views();
  return wc.WriteExtWith(ext_id, frame.head, "z", views);
}

bencode::Dict OpsFrame::Joined() const {
  bencode::Dict d = head;
  if (z) d["z"] = z->Join();
  return d;
}

base::Result<base::ByteBuffer> opsBody(const bencode::Dict& frame) {
  const std::string* z = bencode::GetString(frame, "z");
  if (z != nullptr && !z->empty()) return gunzipBytes(*z, kMaxOpsBody);
  const std::string* body = bencode::GetString(frame, "ops");
  if (body == nullptr) return base::ByteBuffer();
  base::ByteBuffer out(body->size());
  if (!body->empty()) std::memcpy(out.data(), body->data(), body->size());
  return out;
}

// ---- gzip ----------------------------------------------------------------------------------

namespace {

// Data above one chunk is deflated in chunks of this size on up to four threads, each chunk primed
// with the 32 KiB before it and ending on a byte boundary, so that the chunks joined make one
// deflate stream (as pigz does). The chunks do not depend on the number of threads, nor on when
// each was deflated: the same data always gives the same bytes. Chunks this small start soon
// after a text being read passes them, and leave little for after the read.
constexpr size_t kGzipChunk = size_t{1} << 18;
constexpr size_t kDeflateWindow = 32768;
constexpr size_t kGzipThreads = 4;

size_t gzipThreads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<size_t>(hw == 0 ? 1 : hw, 1, kGzipThreads);
}

// Deflates data[begin, end) as one chunk of the stream (the last one when last).
bool deflateChunk(const char* data, size_t begin, size_t end, bool last, GzipAhead::Part& out) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  const size_t primed = std::min(kDeflateWindow, begin);
  bool ok = primed == 0 || deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(data + begin - primed),
                                                static_cast<uInt>(primed)) == Z_OK;
  // The bound covers a finished stream; a sync flush adds an empty stored block.
  const size_t cap = deflateBound(&zs, static_cast<uLong>(end - begin)) + 64;
  out.bytes = std::make_unique_for_overwrite<char[]>(cap);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + begin));
  zs.avail_in = static_cast<uInt>(end - begin);
  zs.next_out = reinterpret_cast<Bytef*>(out.bytes.get());
  zs.avail_out = static_cast<uInt>(cap);
  if (ok) {
    const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    ok = last ? rc == Z_STREAM_END : rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0;
  }
  out.size = zs.total_out;
  deflateEnd(&zs);
  out.crc = crc32(0L, reinterpret_cast<const Bytef*>(data + begin), static_cast<uInt>(end - begin));
  return ok;
}

void putLE32(std::string& out, uLong v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t getLE32(std::string_view in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return v;
}

}  // namespace

GzipAhead::~GzipAhead() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
    pending_ -= jobs_.size();
    jobs_.clear();
  }
  work_.notify_all();
  for (auto& t : workers_) t.join();
}

void GzipAhead::Reached(const std::string& text) {
  base_ = text.data();
  if (text.size() < (started_ + 1) * kGzipChunk) return;
  std::lock_guard l(mu_);
  // A chunk that ends before the text does is final, and not the stream's last. The reader is busy
  // reading, so the chunks are the workers' (with none, they wait for Settle or the finish).
  for (; (started_ + 1) * kGzipChunk <= text.size(); ++started_)
    queueLocked(started_, text.data(), (started_ + 1) * kGzipChunk, false);
  hireLocked(jobs_.size());
}

void GzipAhead::Settle() {
  std::unique_lock l(mu_);
  drainLocked(l);
  base_ = nullptr;
}

void GzipAhead::queueLocked(size_t c, const char* data, size_t end, bool last) {
  if (parts_.size() <= c) parts_.resize(c + 1);
  parts_[c] = std::make_unique<Part>();
  jobs_.push_back({data, c * kGzipChunk, end, last, parts_[c].get()});
  ++pending_;
  work_.notify_one();
}

void GzipAhead::hireLocked(size_t want) {
  want = std::min(want, (threads_ != 0 ? threads_ : gzipThreads()) - 1);
  while (workers_.size() < want) workers_.emplace_back([this] { work(); });
}

bool GzipAhead::runOne(std::unique_lock<std::mutex>& l) {
  if (jobs_.empty()) return false;
  Job j = jobs_.front();
  jobs_.pop_front();
  l.unlock();
  j.part->ok = deflateChunk(j.data, j.begin, j.end, j.last, *j.part);
  l.lock();
  if (--pending_ == 0) done_.notify_all();
  return true;
}

void GzipAhead::drainLocked(std::unique_lock<std::mutex>& l) {
  // What no worker has taken is deflated here: there may be no worker to take it (on one core, or
  // with the gzip kept to the caller's thread).
  while (runOne(l)) {
  }
  done_.wait(l, [&] { return pending_ == 0; });
}

void GzipAhead::work() {
  std::unique_lock l(mu_);
  for (;;) {
    work_.wait(l, [&] { return stop_ || !jobs_.empty(); });
    if (!runOne(l) && stop_) return;
  }
}

std::string GzipAhead::Finish(std::string_view data) { return FinishPieces(data).Join(); }

GzipPieces GzipAhead::FinishPieces(std::string_view data) {
  const size_t chunks = std::max<size_t>(1, (data.size() + kGzipChunk - 1) / kGzipChunk);
  std::unique_lock l(mu_);
  // The chunks started on the text stand when data is that text, cut no shorter than their end
  // (the byte after a cut may be rewritten, as a batch's closing bracket is).
  const bool same = base_ != nullptr && base_ == data.data();
  size_t kept = 0;
  if (same)
    while (kept < started_ && (kept + 1) * kGzipChunk < data.size()) ++kept;
  if (kept < started_) {
    // The chunks past those kept are of no use: the ones no one has begun are dropped, and the ones
    // being deflated are waited for (with every kept one).
    const size_t before = jobs_.size();
    std::erase_if(jobs_, [&](const Job& j) { return j.begin >= kept * kGzipChunk; });
    pending_ -= before - jobs_.size();
    drainLocked(l);
    parts_.resize(kept);
  }
  for (size_t c = kept; c < chunks; ++c)
    queueLocked(c, data.data(), std::min(data.size(), (c + 1) * kGzipChunk), c + 1 == chunks);
  // This thread deflates too.
  hireLocked(jobs_.size() - 1);
  drainLocked(l);
  GzipPieces out;
  for (const auto& p : parts_)
    if (!p->ok) return out;

  // zlib's own header: no name, no time, "fastest" and Unix.
  out.head_.assign("\x1f\x8b\x08\x00\x00\x00\x00\x00\x04\x03", 10);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (size_t c = 0; c < chunks; ++c) {
    const size_t len = std::min(data.size(), (c + 1) * kGzipChunk) - c * kGzipChunk;
    crc = crc32_combine(crc, parts_[c]->crc, static_cast<z_off_t>(len));
  }
  putLE32(out.trailer_, crc);
  putLE32(out.trailer_, static_cast<uLong>(data.size() & 0xFFFFFFFFu));
  out.parts_ = std::move(parts_);
  out.ok_ = true;
  return out;
}

std::vector<std::string_view> GzipPieces::Views() const {
  std::vector<std::string_view> v;
  if (!ok_) return v;
  v.reserve(parts_.size() + 2);
  v.push_back(head_);
  for (const auto& p : parts_) v.emplace_back(p->bytes.get(), p->size);
  v.push_back(trailer_);
  return v;
}

std::string GzipPieces::Join() const {
  std::string out;
  base::AppendParts(out, Views());
  return out;
}

std::string gzipBytes(std::string_view data) { return GzipAhead().Finish(data); }

namespace {

// One gzip member whose trailer tells its length truly, inflated in one call into a buffer of
// exactly that length: the usual frame. Anything else (several members, a length that lies, a
// fault) gives nothing here and is left to the streaming inflate, which tells what went wrong.
std::optional<base::ByteBuffer> inflateWhole(std::string_view gz, size_t told) {
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
  if (d == nullptr) return std::nullopt;
  base::ByteBuffer out(told);
  char none = 0;
  size_t used = 0;
  size_t got = 0;
  if (libdeflate_gzip_decompress_ex(d.get(), gz.data(), gz.size(), told > 0 ? out.data() : &none, told, &used,
                                    &got) != LIBDEFLATE_SUCCESS ||
      used != gz.size() || got != told) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

base::Result<base::ByteBuffer> gunzipBytes(std::string_view gz, size_t limit) {
  auto bad_header = [] { return base::Error("gzip: invalid header"); };
  if (gz.size() < 10 || static_cast<unsigned char>(gz[0]) != 0x1f ||
      static_cast<unsigned char>(gz[1]) != 0x8b || gz[2] != 8) {
    return bad_header();
  }
  // The trailer's length (modulo 2^32) of the last member sizes the output at once, believed no
  // further than deflate can reach (about 1032 bytes out for each byte in): a lie costs no memory
  // beyond what the data could truly take. A stream of one member, the usual case, is inflated in
  // one call; anything else is streamed into that first size, growing in steps.
  const size_t told = std::min<size_t>(getLE32(gz.substr(gz.size() - 4)), gz.size() * 1032);
  if (told <= limit) {
    if (auto whole = inflateWhole(gz, told)) return std::move(*whole);
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::Error("gzip: cannot start inflating");
  base::ByteBuffer out(std::min(limit, told) + 1);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  base::Status err;
  while (true) {
    // Grow the output in steps, never past one byte beyond the limit: that byte tells "more".
    size_t window = std::min(out.capacity(), limit + 1);
    if (window == zs.total_out) {
      if (window == limit + 1) {
        err = base::Errorf("gzip: data inflates beyond {} bytes", limit);
        break;
      }
      out.SetSize(zs.total_out);
      out.Reserve(std::min(limit + 1, std::max<size_t>(window * 2, 64 * 1024)));
      window = std::min(out.capacity(), limit + 1);
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data()) + zs.total_out;
    zs.avail_out = static_cast<uInt>(window - zs.total_out);
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (zs.total_out > limit) {
      err = base::Errorf("gzip: data inflates beyond {} bytes", limit);
      break;
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member follows: it must be gzip too.
      const auto* next = zs.next_in;
      if (zs.avail_in < 10 || next[0] != 0x1f || next[1] != 0x8b || next[2] != 8) {
        err = bad_header();
        break;
      }
      uLong total = zs.total_out;
      inflateReset(&zs);
      zs.total_out = total;
      continue;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      err = base::ErrUnexpectedEOF;
      break;
    }
    if (rc == Z_DATA_ERROR) {
      std::string msg = zs.msg != nullptr ? zs.msg : "corrupt input";
      err = msg == "incorrect data check" || msg == "incorrect length check"
                ? base::Error("gzip: invalid checksum")
                : base::Errorf("gzip: {}", msg);
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err = base::Errorf("gzip: inflate failed ({})", rc);
      break;
    }
  }
  size_t total = zs.total_out;
  inflateEnd(&zs);
  if (!err.ok()) return err;
  out.SetSize(total);
  return out;
}

// ---- Digests and shards --------------------------------------------------------------------

std::string BlobDigest(const std::vector<std::string>& hashes) {
  std::vector<std::string> sorted = hashes;
  std::sort(sorted.begin(), sorted.end());  // byte order
  std::string in;
  for (const std::string& h : sorted) {
    in += h;
    in.push_back('\0');
  }
  return base::Sha256Hex(in);
}

uint32_t ShardHash(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

namespace {

// Numbers as double-precision values, so every integer prints in the same shortest form as a
// fractional number would (42 and 42.0 both give 42).
base::Json NumbersAsDoubles(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::number_integer:
      return static_cast<double>(v.get<int64_t>());
    case base::Json::value_t::number_unsigned:
      return static_cast<double>(v.get<uint64_t>());
    case base::Json::value_t::array: {
      base::Json out = base::Json::array();
      for (const auto& e : v) out.push_back(NumbersAsDoubles(e));
      return out;
    }
    case base::Json::value_t::object: {
      base::Json out = base::Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = NumbersAsDoubles(it.value());
      return out;
    }
    default:
      return v;
  }
}

}  // namespace

std::string KeyText(const base::Json& v) {
  if (v.is_null() || v.is_discarded()) return "";
  if (v.is_string()) return v.get<std::string>();
  base::JsonStyle style;
  style.sort_keys = true;
  style.escape_html = true;
  auto text = base::EncodeJson(NumbersAsDoubles(v), style);
  return text.ok() ? *text : "";
}

int ShardOfDoc(std::string_view doc, std::string_view key_field, int n) {
  if (n <= 1) return 0;
  auto parsed = base::ParseJson(doc);
  base::Json obj = parsed.ok() && parsed->is_object() ? *parsed : base::Json::object();
  std::string key;
  if (!key_field.empty()) {
    auto it = obj.find(std::string(key_field));
    if (it != obj.end()) key = KeyText(*it);
  } else {
    auto it = obj.find("_id");
    if (it != obj.end() && it->is_string()) key = it->get<std::string>();
  }
  if (key.empty()) return 0;
  return static_cast<int>(ShardHash(key) % static_cast<uint32_t>(n));
}

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign and nothing else.
bool ParseInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return false;
  }
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

bool versionAtLeast(std::string_view version, int major, int minor) {
  std::string_view v = TrimSpace(version);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  if (v.empty() || v == "dev") return true;
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return true;
  std::string_view first = v.substr(0, dot);
  std::string_view rest = v.substr(dot + 1);
  std::string_view second = rest.substr(0, rest.find('.'));
  int64_t a = 0, b = 0;
  if (!ParseInt(first, a) || !ParseInt(second, b)) return true;
  if (a != major) return a > major;
  return b >= minor;
}

}  // namespace vexil::sync
