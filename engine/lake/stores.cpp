/*
 * Tells object-store roots from local ones, compares paths as text without touching disk, and
 * builds the statements that ready DuckDB for a store. IsURI makes the split: local paths go
 * through cleanPath before they are compared, URIs only lose trailing slashes. StoreLoadStmts
 * returns nothing for a local root; for the rest isAzure picks both the extension and the kind of
 * secret.
 */
#include "lake/stores.h"

#include "lake/settings.h"

namespace vexil::lake {

bool IsURI(std::string_view s) {
  size_t at = s.find("://");
  if (at == std::string_view::npos || at == 0) return false;
  return s.substr(0, 7) != "file://";
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t e = p.find('/', i);
    if (e == std::string_view::npos) e = p.size();
    std::string_view seg = p.substr(i, e - i);
    i = e + 1;
    if (seg.empty() || seg == ".") continue;
    // Relative "a/../../b" drops "a", keeps the second ".." and gives "../b"; rooted "/../b" has
    // nowhere to climb and gives "/b".
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}
}  // namespace

bool InsideRoot(std::string_view dst, std::string_view src) {
  std::string d, s;
  if (IsURI(dst) || IsURI(src)) {
    d = std::string(trimSlashes(dst));
    s = std::string(trimSlashes(src));
  } else {
    d = cleanPath(dst);
    s = cleanPath(src);
    // "/" already ends in the slash that the last test looks for, so it is handled apart.
    if (s == "/") return d.front() == '/';
  }
  if (d == s) return true;
  // The slash check keeps "/a/bc" from counting as inside "/a/b".
  return d.size() > s.size() && d.compare(0, s.size(), s) == 0 && d[s.size()] == '/';
}

bool ValidStoreRoot(std::string_view root) {
  std::string r = settings::trimmed(root);
  if (r.empty()) return false;
  return IsURI(r) || r.front() == '/';
}

namespace {
bool isAzure(std::string_view root) {
  for (const auto& s : azureSchemes)
    if (root.substr(0, s.size()) == s) return true;
  return false;
}
}  // namespace

std::string storeExtStmts(std::string_view root) {
  const char* ext = isAzure(root) ? "azure" : "httpfs";
  return std::string("INSTALL ") + ext + "; LOAD " + ext + ";";
}

std::vector<std::string> StoreLoadStmts(std::string_view root) {
  if (!IsURI(root)) return {};
  std::string cred = settings::trimmed(settings::raw("VEXIL_STORE_INIT"));
  if (cred.empty()) {
    std::string kind = isAzure(root) ? "azure" : (root.substr(0, 5) == "gs://" ? "gcs" : "s3");
    cred = "CREATE SECRET IF NOT EXISTS vexil_store (TYPE " + kind + ", PROVIDER credential_chain);";
  }
  // Output is silenced around the setup so that its result rows do not mix with those of the query
  // that follows.
  return {".output /dev/null", storeExtStmts(root), cred, ".output"};
}

}  // namespace vexil::lake
