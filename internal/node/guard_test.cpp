/*
 * Checks Guard against real files in temporary directories: what Load accepts, how Add folds
 * letter case and skips this device, and when the file is written. Each test makes its own Dir, so
 * none sees another's file. Loading the file again shows whether the disk holds the same set as
 * memory.
 */
#include "appnode/guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/files.h"
#include "base/json.h"

namespace quillfort::node {
namespace {

struct Dir {
  std::string root = *base::MakeTempDir("qf-guard");
  // root must stay declared before file, whose initialiser uses it.
  std::string file = base::JoinPath(root, "removed-devices.json");
  ~Dir() { (void)base::RemoveAll(root); }
};

TEST(Guard, FilesThatAreNotAnArrayOfTextsRemoveNothing) {
  struct Case {
    const char* content;
    size_t removed;
  } cases[] = {
      {"", 0}, {"not json", 0}, {"{}", 0}, {"[1]", 0}, {"[\"ab\", 2]", 0}, {"\"ab\"", 0},
      {"[]", 0}, {"[\"AB\",\"ab\",\"cd\"]", 2},
  };
  for (const Case& c : cases) {
    Dir d;
    ASSERT_TRUE(base::WriteFile(d.file, c.content).ok());
    auto g = Guard::Load(d.file);
    // ["ab", 2] counts 0 because one wrong element discards the others; ["AB","ab","cd"] counts 2
    // because the first two fold to ab.
    EXPECT_EQ(g->List().size(), c.removed) << c.content;
  }
  Dir missing;
  EXPECT_TRUE(Guard::Load(missing.file)->List().empty());
}

TEST(Guard, LetterCaseSelfAndUnchangedSets) {
  Dir d;
  auto g = Guard::Load(d.file);
  const std::string self = "SELF00";

  // Only this device: reported, never added, nothing written.
  auto [self1, err1] = g->Add({"self00"}, self);
  EXPECT_TRUE(self1);
  EXPECT_TRUE(err1.ok());
  EXPECT_FALSE(base::FileExists(d.file));

  auto [self2, err2] = g->Add({"AbCd", "abcd", "Self00"}, self);
  EXPECT_TRUE(self2);
  ASSERT_TRUE(err2.ok()) << err2.message();
  EXPECT_EQ(*base::ReadFile(d.file), "[\"abcd\"]");
  struct stat st {};
  ASSERT_EQ(::stat(d.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const char* id : {"abcd", "ABCD", "aBcD"}) {
    EXPECT_TRUE(g->denies(id)) << id;
    EXPECT_EQ(g->NodeOK(id).Reason, "removed from this vault");
    EXPECT_FALSE(g->NodeOK(id).Allowed);
  }
  EXPECT_TRUE(g->NodeOK("ef01").Allowed);

  // Nothing new: the file is not rewritten.
  ASSERT_TRUE(base::WriteFile(d.file, "[\"abcd\"] ").ok());
  auto [self3, err3] = g->Add({"ABCD"}, self);
  EXPECT_FALSE(self3);
  EXPECT_TRUE(err3.ok());
  // The trailing space is the marker: a rewrite would save the array without it and fail this
  // comparison.
  EXPECT_EQ(*base::ReadFile(d.file), "[\"abcd\"] ");

  // A restart reads the same set.
  EXPECT_TRUE(Guard::Load(d.file)->denies("ABCD"));
}

TEST(Guard, ConcurrentRemovalsKeepEveryId) {
  Dir d;
  auto g = Guard::Load(d.file);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&g, t] {
      for (int i = 0; i < 25; ++i) (void)g->Add({"id-" + std::to_string(t) + "-" + std::to_string(i)}, "me");
    });
  }
  for (auto& t : ts) t.join();
  auto reloaded = Guard::Load(d.file);
  // 8 threads add 25 distinct ids each, 8 * 25 = 200; a writer saving an older copy last would
  // leave fewer in the file.
  EXPECT_EQ(reloaded->List().size(), 200u);
  EXPECT_EQ(g->List(), reloaded->List());
}

}  // namespace
}  // namespace quillfort::node
