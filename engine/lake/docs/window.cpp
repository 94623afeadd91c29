/*
 * Builds the SQL that numbers each document's rows, and latestCTE wraps it under a name, so a
 * caller still has to keep __rn = 1.
 */
#include "lake/docs/window.h"

#include "lake/duck.h"

namespace vexil::lake {

std::string versionWindowSQL(std::string_view view, std::string_view cols) {
  std::string out = "SELECT ";
  out += cols;
  out += ", row_number() OVER (PARTITION BY _id ORDER BY ";
  out += kVersionOrder;
  out += ") AS __rn FROM \"";
  out += sqlIdent(view);
  out += "\"";
  return out;
}

std::string latestCTE(std::string_view view) { return "WITH __latest AS (" + versionWindowSQL(view) + ")"; }

}  // namespace vexil::lake
