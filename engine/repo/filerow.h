// The catalog's file columns as queries select them (alias f) and their reading into a FileRec;
// private to the repository's own sources.
#pragma once

#include "repo/repo.h"
#include "repo/sqlite.h"

namespace vexil::repo {

inline constexpr const char* kFileCols =
    "f.hash, COALESCE(f.name, ''), COALESCE(f.length, 0), COALESCE(f.piece_length, 0), "
    "COALESCE(f.mime, ''), COALESCE(f.ts, 0)";

// Reads the kFileCols columns starting at column first.
inline FileRec ReadFileRow(const sql::Stmt& st, int first = 0) {
  FileRec r;
  r.Hash = st.Text(first);
  r.Name = st.Text(first + 1);
  r.Length = st.Int64(first + 2);
  r.PieceLength = st.Int64(first + 3);
  r.Mime = st.Text(first + 4);
  r.Ts = st.Int64(first + 5);
  return r;
}

}  // namespace vexil::repo
