/*
 * Pulls the JSON description out of a zip archive, checks its shape, and can write such a
 * description back out as JSON. ReadBundleMeta finds the member, bounds its size, inflates it into
 * memory and passes the text to decodeMeta, which fills a BundleMeta field by field. A mistyped
 * field becomes a wrongType message that travels back up and gains a "bundle.json: " prefix on the
 * way. Calls share no state apart from the module list, which is built once.
 */
#include "pyhost/bundle.h"

#include <zip.h>

#include <memory>

namespace vexil::pyhost {

namespace {

// zip_discard drops the handle without writing anything back and, unlike zip_close, cannot fail
// and leave the archive open.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Go-like type names for decoding messages.
const char* typeName(const base::Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  // Reached for a null list element, since the readers treat a null field as absent before asking
  // for its type name.
  return "null";
}

// field is the JSON key: {"inputs":"age"} gives "cannot unmarshal string into field inputs of type
// []string".
base::Status wrongType(const char* field, const char* want, const base::Json& v) {
  return base::Errorf("cannot unmarshal {} into field {} of type {}", typeName(v), field, want);
}

// An absent key and an explicit null both succeed and leave out untouched, so the caller's default
// stands.
base::Status readText(const base::Json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return base::OkStatus();
  if (!it->is_string()) return wrongType(key, "string", *it);
  out = it->get<std::string>();
  return base::OkStatus();
}

// A null list counts as absent, but a null element is refused. Elements before a bad one are
// already in out by then; decodeMeta returns the error and drops the half-filled result.
base::Status readTexts(const base::Json& o, const char* key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return base::OkStatus();
  if (!it->is_array()) return wrongType(key, "[]string", *it);
  for (const auto& e : *it) {
    if (!e.is_string()) return wrongType(key, "string", e);
    out.push_back(e.get<std::string>());
  }
  return base::OkStatus();
}

// Decoding stops at the first mismatch, so the order of the reads decides which error is reported.
// Keys that are not looked up here are ignored.
base::Result<BundleMeta> decodeMeta(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j.ok()) return j.status();
  if (!j->is_object()) return base::Errorf("cannot unmarshal {} into a bundle description", typeName(*j));
  const base::Json& o = *j;
  BundleMeta m;
  if (auto it = o.find("format"); it != o.end() && !it->is_null()) {
    // Accepts 1 but not 1.0, which parses as a floating-point number.
    if (!it->is_number_integer()) return wrongType("format", "int", *it);
    m.Format = it->get<int64_t>();
  }
  RETURN_IF_ERROR(readText(o, "name", m.Name));
  RETURN_IF_ERROR(readTexts(o, "inputs", m.Inputs));
  if (auto it = o.find("outputs"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return wrongType("outputs", "[]output", *it);
    for (const auto& e : *it) {
      if (!e.is_object()) return wrongType("outputs", "output", e);
      BundleOutput out;
      // Both parts are optional, so an output of {} is kept with an empty name and type.
      RETURN_IF_ERROR(readText(e, "name", out.Name));
      RETURN_IF_ERROR(readText(e, "type", out.Type));
      m.Outputs.push_back(std::move(out));
    }
  }
  RETURN_IF_ERROR(readTexts(o, "requires", m.Requires));
  if (auto it = o.find("versions"); it != o.end() && !it->is_null()) {
    if (!it->is_object()) return wrongType("versions", "map[string]string", *it);
    for (auto v = it->begin(); v != it->end(); ++v) {
      if (!v->is_string()) return wrongType("versions", "string", *v);
      m.Versions[v.key()] = v->get<std::string>();
    }
  }
  RETURN_IF_ERROR(readText(o, "gpu", m.GPU));
  RETURN_IF_ERROR(readText(o, "python", m.Python));
  if (auto it = o.find("checked"); it != o.end() && !it->is_null()) {
    if (!it->is_boolean()) return wrongType("checked", "bool", *it);
    m.Checked = it->get<bool>();
  }
  RETURN_IF_ERROR(readText(o, "created", m.Created));
  return m;
}

}  // namespace

base::Result<BundleMeta> ReadBundleMeta(const std::string& path) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!z) {
    zip_error_t ze;
    // There is no archive handle to ask for the message, so it is built from the code alone. The
    // text belongs to ze and must be copied before zip_error_fini.
    zip_error_init_with_code(&ze, err);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return base::Errorf("not a model bundle: {}", why);
  }
  // The first member named exactly "bundle.json", in archive order.
  zip_int64_t n = zip_get_num_entries(z.get(), 0);
  zip_int64_t idx = -1;
  for (zip_int64_t i = 0; i < n; ++i) {
    // The raw flag gives the name's stored bytes, so the match is exact: "sub/bundle.json" does
    // not count.
    const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name != nullptr && std::string_view(name) == "bundle.json") {
      idx = i;
      break;
    }
  }
  if (idx < 0) return base::Error("not a model bundle: no bundle.json");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(idx), 0, &st) != 0) {
    return base::Errorf("open bundle.json: {}", zip_strerror(z.get()));
  }
  // The stated size is checked before anything is inflated, so a small archive that claims (or
  // expands to) a huge member costs nothing.
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > static_cast<zip_uint64_t>(kBundleMetaLimit)) {
    return base::Errorf("bundle.json: the member is {} bytes, over the {}-byte limit", st.size, kBundleMetaLimit);
  }
  // Declared after z, so it is destroyed first and the member is closed while its archive is still
  // open.
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z.get(), static_cast<zip_uint64_t>(idx), 0));
  if (!f) return base::Errorf("open bundle.json: {}", zip_strerror(z.get()));
  std::string data;
  char buf[32768];
  // Bounds the data even when no size was stated: each read asks for no more than what is left, so
  // 32 full buffers of 32768 bytes reach 1048576 and end the loop.
  while (data.size() < static_cast<size_t>(kBundleMetaLimit)) {
    zip_int64_t k = zip_fread(f.get(), buf, std::min<size_t>(sizeof buf, kBundleMetaLimit - data.size()));
    if (k < 0) return base::Errorf("read bundle.json: {}", zip_file_strerror(f.get()));
    if (k == 0) break;
    data.append(buf, static_cast<size_t>(k));
  }
  auto m = decodeMeta(data);
  if (!m.ok()) return base::Errorf("bundle.json: {}", m.status().message());
  // Absent, null and empty "inputs" all arrive here as an empty vector. No other field is
  // required.
  if (m->Inputs.empty()) return base::Error("bundle.json declares no inputs");
  return m;
}

// Writes each key even when its field was absent from the source, so defaults show up as 0, "",
// false, [] or {}.
base::Json BundleMetaJson(const BundleMeta& m) {
  base::Json o = base::Json::object();
  o["format"] = m.Format;
  o["name"] = m.Name;
  o["inputs"] = m.Inputs;
  base::Json outs = base::Json::array();
  for (const auto& out : m.Outputs) outs.push_back(base::Json{{"name", out.Name}, {"type", out.Type}});
  o["outputs"] = outs;
  o["requires"] = m.Requires;
  base::Json vers = base::Json::object();
  for (const auto& [k, v] : m.Versions) vers[k] = v;
  o["versions"] = vers;
  o["gpu"] = m.GPU;
  o["python"] = m.Python;
  o["checked"] = m.Checked;
  o["created"] = m.Created;
  return o;
}

const std::vector<std::string>& AdvertisedModules() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Initialization of a local static is thread-safe.
  static const std::vector<std::string> mods = {
      "tensorflow", "torch", "jax",   "keras", "sklearn",     "xgboost", "lightgbm", "catboost", "onnxruntime", "transformers",
      "sentence_transformers", "spacy", "statsmodels", "scipy", "numpy", "pandas", "pyarrow", "cv2", "PIL"};
  return mods;
}

}  // namespace vexil::pyhost
