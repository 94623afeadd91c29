#include "lake/docs/window.h"

#include <gtest/gtest.h>

#include "lake/duck.h"
#include "lake/libfixture_test.h"

namespace vexil::lake {
namespace {

using testing::kDuck;

TEST(VersionWindow, SqlText) {
  EXPECT_EQ(latestCTE("orders_collection"),
            "WITH __latest AS (SELECT doc, _id, _ts, _deleted, row_number() OVER (PARTITION BY _id ORDER BY "
            "_ts DESC, _deleted DESC, doc DESC) AS __rn FROM \"orders_collection\")");
  // A view name can never leave its identifier.
  EXPECT_EQ(versionWindowSQL("a\"; DROP", "_id"),
            "SELECT _id, row_number() OVER (PARTITION BY _id ORDER BY _ts DESC, _deleted DESC, doc DESC) AS __rn "
            "FROM \"a___DROP\"");
}

TEST(VersionWindow, TiesPickTheSameRowWhateverTheRowOrder) {
  // Rows of one document with equal _ts: a deletion wins, then the greater doc; the newest _ts
  // wins over both. Each row order of the source gives the same current rows.
  const std::vector<std::string> rows = {
      "('a', 5, false, '{\"_id\":\"a\",\"v\":1}')", "('a', 5, true, '{\"_id\":\"a\"}')",
      "('a', 4, false, '{\"_id\":\"a\",\"v\":9}')", "('b', 5, false, '{\"_id\":\"b\",\"v\":1}')",
      "('b', 5, false, '{\"_id\":\"b\",\"v\":2}')", "('c', 3, true, '{\"_id\":\"c\"}')",
      "('c', 7, false, '{\"_id\":\"c\",\"v\":3}')"};
  for (int rot = 0; rot < static_cast<int>(rows.size()); rot++) {
    std::string values;
    for (size_t i = 0; i < rows.size(); i++) values += (i ? ", " : "") + rows[(i + rot) % rows.size()];
    auto got = duckJSON(kDuck, {"CREATE VIEW \"t\" AS SELECT * FROM (VALUES " + values + ") v(_id, _ts, _deleted, doc);"},
                        latestCTE("t") + " SELECT _id, _deleted, doc FROM __latest WHERE __rn = 1 ORDER BY _id");
    ASSERT_TRUE(got.ok()) << got.status().message();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0]["_deleted"], true);
    EXPECT_EQ((*got)[1]["doc"], "{\"_id\":\"b\",\"v\":2}");
    EXPECT_EQ((*got)[2]["doc"], "{\"_id\":\"c\",\"v\":3}");
  }
}

}  // namespace
}  // namespace vexil::lake
