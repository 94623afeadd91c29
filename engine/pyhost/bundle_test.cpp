/*
 * Checks the bundle reader against small archives written into a temporary directory that each
 * test gets for itself. One test decodes a full description, another runs a table of bad inputs
 * and compares the error messages, and the last pins the advertised module list.
 */
#include "pyhost/bundle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "pyhost/testzip.h"

namespace vexil::pyhost {
namespace {

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = *base::MakeTempDir("bundle-test"); }
  void TearDown() override { (void)base::RemoveAll(dir_); }
  // Returns a value, so it can only use EXPECT: a failed write is recorded and the path is still
  // returned.
  std::string zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& members) {
    std::string p = dir_ + "/" + name;
    EXPECT_TRUE(testing::WriteZip(p, members));
    return p;
  }
  std::string dir_;
};

// Sets each BundleMeta field to something other than its default, so a field that was skipped can
// be told from one that was read.
const char* kGood = R"({"format":1,"name":"churn","inputs":["age","plan"],
  "outputs":[{"name":"score","type":"number"}],"requires":["sklearn","numpy"],
  "versions":{"sklearn":"1.4.2"},"gpu":"used","python":"3.12","checked":true,"created":"2026-01-02T03:04:05Z"})";

TEST_F(BundleTest, ReadsTheDescription) {
  // The description comes second, so the search has to step past another member.
  auto m = ReadBundleMeta(zip("a.model", {{"model.pkl", "xx"}, {"bundle.json", kGood}}));
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(m->Name, "churn");
  EXPECT_EQ(m->Inputs, (std::vector<std::string>{"age", "plan"}));
  ASSERT_EQ(m->Outputs.size(), 1u);
  EXPECT_EQ(m->Outputs[0].Type, "number");
  EXPECT_EQ(m->Requires, (std::vector<std::string>{"sklearn", "numpy"}));
  EXPECT_EQ(m->Versions.at("sklearn"), "1.4.2");
  EXPECT_EQ(m->GPU, "used");
  EXPECT_TRUE(m->Checked);
  EXPECT_EQ(m->Created, "2026-01-02T03:04:05Z");
  EXPECT_EQ(BundleMetaJson(*m)["gpu"], "used");
}

TEST_F(BundleTest, Failures) {
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read.
    std::ofstream(dir_ + "/plain.model") << "not a zip at all";
  }
  // The 16 bytes of {"inputs":["a"]} plus these 1048577 blanks make the 1048593 bytes named in the
  // last case.
  const std::string big(kBundleMetaLimit + 1, ' ');
  struct Case {
    std::string what, path, want;  // want: the message, or its start when it ends with "*"
  } cases[] = {
      {"not a zip", dir_ + "/plain.model", "not a model bundle: *"},
      {"missing file", dir_ + "/none.model", "not a model bundle: *"},
      {"no member", zip("b.model", {{"x.json", kGood}}), "not a model bundle: no bundle.json"},
      {"nested member does not count", zip("c.model", {{"sub/bundle.json", kGood}}), "not a model bundle: no bundle.json"},
      {"not JSON", zip("d.model", {{"bundle.json", "{nope"}}), "bundle.json: *"},
      {"wrong type", zip("e.model", {{"bundle.json", R"({"inputs":"age"})"}}), "bundle.json: *"},
      {"no inputs", zip("f.model", {{"bundle.json", R"({"name":"x","inputs":[]})"}}), "bundle.json declares no inputs"},
      {"inputs absent", zip("g.model", {{"bundle.json", R"({"name":"x"})"}}), "bundle.json declares no inputs"},
      // Padding blanks make a valid document longer than the cap: refused by its stated size.
      {"over the cap", zip("h.model", {{"bundle.json", std::string(R"({"inputs":["a"]})") + big}}),
       "bundle.json: the member is 1048593 bytes, over the 1048576-byte limit"},
  };
  for (const auto& c : cases) {
    auto m = ReadBundleMeta(c.path);
    ASSERT_FALSE(m.ok()) << c.what;
    std::string msg(m.status().message());
    // rfind with position 0 matches only at the start, which makes this a prefix test. It serves
    // the cases whose tail is worded by the zip library or the JSON parser.
    if (!c.want.empty() && c.want.back() == '*') {
      EXPECT_EQ(msg.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << c.what << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.what;
    }
  }
}

TEST(AdvertisedModulesTest, FixedList) {
  const auto& m = AdvertisedModules();
  ASSERT_EQ(m.size(), 19u);
  EXPECT_EQ(m.front(), "tensorflow");
  // Pins the order in the middle as well as at both ends; the count above catches an added or
  // dropped name.
  EXPECT_EQ(m[10], "sentence_transformers");
  EXPECT_EQ(m.back(), "PIL");
}

}  // namespace
}  // namespace vexil::pyhost
