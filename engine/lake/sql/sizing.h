// The sizing report an explain-only distributed query may ask for: measured inputs for sizing a
// cluster, read from one held member's Parquet footer, never from running the query.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "lake/sql/fromplan.h"
#include "lake/sql/plan.h"
#include "repo/repo.h"

namespace vexil::lake {

struct SizingFacts {
  int64_t Rows = 0;
  int64_t StoredBytes = 0;
  int64_t ReadBytes = 0;
  double ReadFraction = 0;
  std::vector<std::string> Columns;
  std::map<std::string, int64_t> ColumnBytes;
  std::string GroupKey;
  std::string GroupKeyType;
  int64_t GroupKeyChars = 0;
  std::string Mode;
  int64_t Executors = 0;
  int64_t Members = 0;
  int64_t Sampled = 0;
  std::vector<std::string> Notes;
  std::string scatterView;

  std::string EstimatorCommand() const;
};

SizingFacts CollectSizingFacts(repo::Repo& r, const std::vector<TableInfo>& tables, const Plan& p, int executors);
struct footprint {
  std::map<std::string, int64_t> cols;
  int64_t rows = 0;
};
base::Result<footprint> columnFootprint(repo::Repo& r, const std::string& hash);
std::vector<std::string> columnsReferenced(std::string_view sql, const std::map<std::string, int64_t>& known);
std::string stripSQLLiterals(std::string_view s);
std::string formatSizing(const SizingFacts& f);

}  // namespace vexil::lake
