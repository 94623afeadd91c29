/*
 * Builds the regular expressions behind the accessors and hands out references to them. A macro
 * writes one accessor per pattern: its first call compiles the text through the helper, and later
 * calls return the same object. The references stay valid for the life of the process.
 */
#include "ui/patterns.h"

namespace vexil::ui::patterns {

namespace {
const re2::RE2& compiled(const char* pattern) {
  // Each caller keeps its own static; patterns are process-wide and never freed.
  return *new re2::RE2(pattern);
}
}  // namespace

// The function-local static is initialised once, even when several threads make the first call
// together.
#define QF_PATTERN(fn, text)                   \
  const re2::RE2& fn() {                       \
    static const re2::RE2& re = compiled(text); \
    return re;                                 \
  }

QF_PATTERN(releaseArtifactRe, R"(^(?:brelmont|vexil)-(v\d+\.\d+\.\d+)-)")
QF_PATTERN(releaseManifestRe, R"(^vexil-release-(v\d+\.\d+\.\d+)\.json$)")
QF_PATTERN(collectionDeltaRe, R"(^(.+\.collection)\.delta\.parquet$)")
QF_PATTERN(fileRe, R"(^/api/file/([0-9a-f]{64})$)")
QF_PATTERN(previewRe, R"(^/api/preview/([0-9a-f]{64})$)")
QF_PATTERN(blobRe, R"(^/api/blob/([0-9a-f]{64})$)")
QF_PATTERN(metaRe, R"(^/api/file/([0-9a-f]{64})/meta$)")
QF_PATTERN(torrentRe, R"(^/api/file/([0-9a-f]{64})/torrent$)")
QF_PATTERN(tagsRe, R"(^/api/file/([0-9a-f]{64})/tags$)")
QF_PATTERN(trailingLimitRe, R"((?is)\blimit\s+\d+(\s+offset\s+\d+)?\s*$)")
QF_PATTERN(missingTableRe, R"(Table with name \"?([A-Za-z0-9_.]+)\"? does not exist)")
QF_PATTERN(tableHoldersRe, R"(^/api/table/([^/]+)/holders$)")

#undef QF_PATTERN

}  // namespace vexil::ui::patterns
