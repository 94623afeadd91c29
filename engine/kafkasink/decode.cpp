// Streaming decoding of an ingest body: the top-level keys are kept, each record is turned into an
// IngestRecord as soon as its object closes, and its document into compact text.
#include <istream>
#include <streambuf>

#include <fmt/format.h>

#include "kafkasink/kafkasink.h"

namespace vexil::kafkasink {

namespace {

using Json = base::Json;

// A read-only stream buffer over a body reader, stopping after limit bytes.
class ReaderBuf : public std::streambuf {
 public:
  // Keeps a reference to read, so the reader must outlive the buffer.
  ReaderBuf(const BodyReader& read, size_t limit) : read_(read), left_(limit) {}
  // The reader's error. The stream can only signal end of input, so DecodeRequest looks here
  // before it trusts the parse result.
  base::Status err;

 protected:
  // Refills the buffer with at most the smaller of its size and what is left of the limit. With a
  // limit of 100000 and full reads, the requests are 65536 and then 34464 bytes; after that the
  // parser sees end of input, even if the body goes on.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ == 0 || !err.ok()) return traits_type::eof();
    auto n = read_(buf_, std::min(sizeof buf_, left_));
    if (!n.ok()) {
      err = n.status();
      return traits_type::eof();
    }
    if (*n == 0) return traits_type::eof();
    left_ -= *n;
    setg(buf_, buf_, buf_ + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  const BodyReader& read_;
  size_t left_;
  char buf_[65536];
};

const char* typeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Builds values from parse events, bottom up: open pushes an empty container, add puts a finished
// value into the container on top of the stack, and close pops a container and adds it to its
// parent. Elements of the top-level records array go to record instead, which converts and drops
// them one by one, so root never holds them.
class Builder : public nlohmann::json_sax<Json> {
 public:
  IngestRequest req;
  Json root;
  // The first reason is kept; later ones do not replace it.
  std::string failure;

  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
  bool string(string_t& v) override { return add(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    // The name waits here until its value is complete; open has pushed the slot for this object.
    keys_.back() = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) override {
    if (failure.empty()) failure = ex.what();
    (void)pos;
    return false;
  }

 private:
  std::vector<Json> stack_;
  // Runs parallel to stack_: each open container has a slot for its current member name, left
  // empty for an array.
  std::vector<std::string> keys_;

  bool fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
    return false;
  }
  bool open(Json v) {
    // Counts the containers already open, so kMaxJsonDepth nested ones are accepted and the next
    // is refused.
    if (stack_.size() >= static_cast<size_t>(base::kMaxJsonDepth)) return fail("exceeded max depth");
    stack_.push_back(std::move(v));
    keys_.emplace_back();
    return true;
  }
  bool close() {
    // Popped before add, which takes the new top as the parent: once a record's object is off, the
    // stack is two deep again and inRecords holds.
    Json v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return add(std::move(v));
  }
  // Inside the top-level "records" array: its elements, one at a time.
  bool inRecords() const { return stack_.size() == 2 && stack_[1].is_array() && keys_[0] == "records"; }

  bool add(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    if (inRecords()) return record(std::move(v));
    Json& top = stack_.back();
    if (top.is_object()) top[keys_.back()] = std::move(v);
    else top.push_back(std::move(v));
    return true;
  }

  // Converts one element of records. A null element still yields a default record, a null field
  // keeps its default, and member names not handled below are ignored.
  bool record(Json v) {
    if (v.is_null()) {
      req.Records.emplace_back();
      return true;
    }
    if (!v.is_object()) return fail(fmt::format("cannot unmarshal {} into field records of type IngestRecord", typeName(v)));
    IngestRecord rec;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      if (k == "partition" || k == "offset" || k == "timestamp") {
        if (it->is_null()) continue;
        if (!it->is_number_integer()) {
          return fail(fmt::format("cannot unmarshal {} into field records.{} of type int", typeName(*it), k));
        }
        if (k == "partition") {
          // An unsigned value is compared as uint64_t, because a huge one could turn negative when
          // read as int64_t. So 2147483648 is refused, while -2147483648 is still accepted.
          if (it->is_number_unsigned() ? it->get<uint64_t>() > 0x7fffffffULL
                                       : (it->get<int64_t>() > INT32_MAX || it->get<int64_t>() < INT32_MIN)) {
            return fail("cannot unmarshal number into field records.partition of type int32");
          }
          rec.Partition = static_cast<int32_t>(it->get<int64_t>());
        } else {
          if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
            return fail(fmt::format("cannot unmarshal number into field records.{} of type int64", k));
          }
          (k == "offset" ? rec.Offset : rec.Timestamp) = it->get<int64_t>();
        }
      } else if (k == "doc") {
        if (it->is_null()) continue;
        if (!it->is_object()) {
          // Only flagged here: Ingest raises the error for the records it keeps, so a record below
          // the stored offset does not fail the request.
          rec.DocNotObject = true;
          continue;
        }
        base::JsonStyle st;
        st.escape_html = true;
        auto text = base::EncodeJson(*it, st);
        if (!text.ok()) return fail(std::string(text.status().message()));
        rec.Doc = std::move(*text);
      }
    }
    req.Records.push_back(std::move(rec));
    return true;
  }
};

// Copies the remaining top-level keys from root once the parse is done. Missing and null keys keep
// the request's defaults and unknown ones are ignored. A records value that is not an array never
// reached record, so its type is checked here.
base::Status fill(Builder& b) {
  IngestRequest& req = b.req;
  const Json& o = b.root;
  if (!o.is_object()) return base::Errorf("cannot unmarshal {} into an ingest request", typeName(o));
  for (auto [key, dst] : {std::pair<const char*, std::string*>{"group", &req.Group}, {"topic", &req.Topic},
                          {"target", &req.Target}, {"mode", &req.Mode}, {"idField", &req.IDField}}) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Errorf("cannot unmarshal {} into field {} of type string", typeName(*it), key);
    *dst = it->get<std::string>();
  }
  if (auto it = o.find("schema"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return base::Errorf("cannot unmarshal {} into field schema of type []SchemaCol", typeName(*it));
    for (const auto& c : *it) {
      if (!c.is_object()) return base::Errorf("cannot unmarshal {} into field schema of type SchemaCol", typeName(c));
      repo::SchemaCol col;
      for (auto [key, dst] : {std::pair<const char*, std::string*>{"name", &col.Name}, {"type", &col.Type}}) {
        auto f = c.find(key);
        if (f == c.end() || f->is_null()) continue;
        if (!f->is_string()) return base::Errorf("cannot unmarshal {} into field schema.{} of type string", typeName(*f), key);
        *dst = f->get<std::string>();
      }
      req.Schema.push_back(std::move(col));
    }
  }
  if (auto it = o.find("records"); it != o.end() && !it->is_null() && !it->is_array()) {
    return base::Errorf("cannot unmarshal {} into field records of type []IngestRecord", typeName(*it));
  }
  return base::OkStatus();
}

}  // namespace

// A reader error is reported first, because a body cut short by it also looks like broken JSON;
// then comes the builder's first failure. fill runs only after a complete parse.
base::Result<IngestRequest> DecodeRequest(const BodyReader& read, size_t limit) {
  ReaderBuf buf(read, limit);
  std::istream in(&buf);
  Builder b;
  bool ok = false;
  try {
    // The last argument makes the parser demand end of input after the value, so trailing text is
    // an error.
    ok = Json::sax_parse(in, &b, Json::input_format_t::json, true);
  } catch (const std::exception& e) {
    if (b.failure.empty()) b.failure = e.what();
  }
  if (!buf.err.ok()) return buf.err;
  if (!ok) return base::Error(b.failure.empty() ? "invalid JSON" : b.failure);
  RETURN_IF_ERROR(fill(b));
  return std::move(b.req);
}

// Sends a body held in memory down the same path. The lambda hands out the next n bytes or fewer,
// and returns 0 once pos reaches the end, which ReaderBuf takes as end of input.
base::Result<IngestRequest> DecodeRequest(std::string_view body) {
  size_t pos = 0;
  BodyReader read = [&](char* out, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, body.size() - pos);
    std::memcpy(out, body.data() + pos, k);
    pos += k;
    return k;
  };
  return DecodeRequest(read, kIngestBodyLimit);
}

}  // namespace vexil::kafkasink
