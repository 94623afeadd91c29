// File helpers.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/status.h"

namespace base {

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);
// Writes a whole file in place (created with mode when new; an existing file keeps its mode).
Status WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// Writes data to a unique temporary name beside path, fsyncs it, gives it mode, renames it over
// path and fsyncs the directory. Readers see the old or the new bytes, never a mix.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Creates dir and missing parents; newly created directories get mode. An existing directory is
// left as it is.
Status MakeDirs(const std::string& dir, mode_t mode);
// Flushes a directory's entries (a rename into it survives a crash once this returns).
Status SyncDir(const std::string& dir);
bool FileExists(const std::string& path);
bool IsDir(const std::string& path);
// Joins path elements with "/" (no normalisation beyond avoiding doubled separators).
std::string JoinPath(std::string_view a, std::string_view b);
// A fresh directory under the system temporary directory (tests).
Result<std::string> MakeTempDir(std::string_view prefix);
// Removes a file or a directory tree; a missing path is not an error.
Status RemoveAll(const std::string& path);

}  // namespace base
