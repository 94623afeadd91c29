// Store roots: a local directory tree or a prefix in an object store, and the store preamble that
// goes ahead of every DuckDB statement run against an object-store root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexil::lake {

inline const std::vector<std::string> azureSchemes = {"az://", "azure://", "abfss://", "abfs://"};

// "://" after the first character and no "file://" at the start.
bool IsURI(std::string_view s);
// dst is src or lies under it. Local paths are compared lexically cleaned ("." and ".." resolved,
// doubled "/" folded), so "/a/b/../../etc" is not under "/a"; URIs only lose trailing "/".
bool InsideRoot(std::string_view dst, std::string_view src);
// Trimmed, not empty, and a URI or an absolute path.
bool ValidStoreRoot(std::string_view root);
// The preamble lines for a root; none for a local one. VEXIL_STORE_INIT (trimmed), when set, is
// the operator's own credential statement and is used as written.
// (The catalog's own storeLoad, which refuses object stores, is what DuckDB runs use in this build.)
std::vector<std::string> StoreLoadStmts(std::string_view root);
std::string storeExtStmts(std::string_view root);

// A path lexically cleaned as Go's path.Clean does.
std::string cleanPath(std::string_view p);

}  // namespace vexil::lake
