// The console's regular expressions, compiled once (RE2: linear time on any input).
#pragma once

#include <re2/re2.h>

namespace vexil::ui::patterns {

const re2::RE2& releaseArtifactRe();  // "brelmont-" or "vexil-", then "v1.2.3" (captured) and "-"
const re2::RE2& releaseManifestRe();
const re2::RE2& collectionDeltaRe();
const re2::RE2& fileRe();
const re2::RE2& previewRe();
const re2::RE2& blobRe();
const re2::RE2& metaRe();
const re2::RE2& torrentRe();
const re2::RE2& tagsRe();
const re2::RE2& trailingLimitRe();  // a query ending in LIMIT n [OFFSET m]
const re2::RE2& missingTableRe();   // DuckDB's missing-table error; the name captured
const re2::RE2& tableHoldersRe();   // /api/table/<name>/holders

}  // namespace vexil::ui::patterns
