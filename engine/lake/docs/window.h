// The current version of each document.
//
// A collection keeps every version of a document as its own row; a read takes, per "_id", the row
// with the greatest "_ts". Rows of one document with equal "_ts" (two nodes writing in the same
// millisecond) are ordered alike on every node: a deletion first, then the greater "doc" text. Every
// version window of the lake (find, count, delete, compaction) numbers rows with this one order.
#pragma once

#include <string>
#include <string_view>

namespace vexil::lake {

// The order of a document's rows, current version first, inside a window partitioned by "_id".
inline constexpr std::string_view kVersionOrder = "_ts DESC, _deleted DESC, doc DESC";

// "SELECT <cols>, row_number() OVER (PARTITION BY _id ORDER BY <kVersionOrder>) AS __rn FROM "<view>"":
// the rows of a view numbered from 1 per document, the current version first. The view name is
// written as an identifier in double quotes; cols is a fixed column list of the caller's code,
// never outside text.
std::string versionWindowSQL(std::string_view view, std::string_view cols = "doc, _id, _ts, _deleted");

// "WITH __latest AS (" + versionWindowSQL(view) + ")".
std::string latestCTE(std::string_view view);

}  // namespace vexil::lake
