/*
 * Checks what the static embedder remembers between calls, using a settings map whose directory is
 * changed midway. The order of steps matters: first no model, then a broken one, then a repaired
 * one in the same directory, and last a good one elsewhere. The loader's state is shared by the
 * process, so it is reset before and after.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "lake/duck.h"
#include "lake/embed/embed.h"
#include "lake/envfake_test.h"
#include "staticembed/testmodel_test.h"

namespace vexil::lake {
namespace {

TEST(EmbedStatic, LoadsOnceRemembersFailuresButNotAbsence) {
  const std::string dir = *base::MakeTempDir("static-lake");
  std::map<std::string, std::string> vars = {{"VEXIL_EMBED_DIR", dir}};
  SetEnvLookup(testing::EnvFrom(vars));
  ResetStaticForTest();
  auto none = EmbedStatic({"x"});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "the static embedder is not installed — its model (129 MB) is not in the embedding directory");
  EXPECT_FALSE(StaticInstalled());

  // A broken model is remembered until the directory changes.
  const std::string sd = dir + "/potion-base-32M";
  ASSERT_TRUE(base::MakeDirs(sd, 0755).ok());
  ASSERT_TRUE(base::WriteFile(sd + "/vocab.txt", "a\n", 0644).ok());
  ASSERT_TRUE(base::WriteFile(sd + "/model.safetensors", "12345678", 0644).ok());
  auto bad = EmbedStatic({"x"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), sd + ": vocab.txt has no [UNK]");
  // The files are good now, but the directory is the same, so the stored error must come back.
  staticembed::testing::WriteModel(sd, staticembed::testing::DefaultVocab(), 32);
  auto still = EmbedStatic({"x"});
  ASSERT_FALSE(still.ok());
  EXPECT_EQ(still.status().message(), bad.status().message());

  const std::string dir2 = *base::MakeTempDir("static-lake2");
  staticembed::testing::WriteModel(dir2 + "/potion-base-32M", staticembed::testing::DefaultVocab(), 32);
  vars["VEXIL_EMBED_DIR"] = dir2;
  auto v = EmbedStatic({"the cat", "", "sat on the mat"});
  ASSERT_TRUE(v.ok()) << v.status().message();
  ASSERT_EQ(v->size(), 3u);
  EXPECT_EQ((*v)[0].size(), 32u);
  // An empty text yields a zero vector of full width, so results stay in step with the inputs.
  EXPECT_EQ((*v)[1], Vector(32, 0.0));
  EXPECT_NE((*v)[0], (*v)[2]);

  ResetStaticForTest();
  SetEnvLookup(nullptr);
  (void)base::RemoveAll(dir);
  (void)base::RemoveAll(dir2);
}

}  // namespace
}  // namespace vexil::lake
