/*
 * Checks manifest registration against real files in temporary directories, so nothing touches the
 * user's own browser profiles. The environment values are passed to ConfigDirFrom as arguments,
 * which keeps the tests independent of the process environment. File modes and inode numbers show
 * what was written and whether it was written again.
 */
#include "bridge/register.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"

namespace quillfort::bridge {
namespace {

// Keeps the permission, set-id and sticky bits and drops the file type. A failed stat gives 0,
// which matches none of the modes expected below.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Removes the whole tree on scope exit, which also covers a test that returns early from a failed
// ASSERT.
struct RegisterTempDir {
  std::string path = *base::MakeTempDir("bridge-register");
  ~RegisterTempDir() { base::RemoveAll(path); }
};

TEST(ConfigDir, FromEnvironment) {
  EXPECT_EQ(*ConfigDirFrom("/x/cfg", "/home/ann"), "/x/cfg");
  EXPECT_EQ(*ConfigDirFrom(nullptr, "/home/ann"), "/home/ann/.config");
  EXPECT_EQ(*ConfigDirFrom("", "/home/ann"), "/home/ann/.config");
  EXPECT_EQ(*ConfigDirFrom("relative/cfg", "/home/ann"), "/home/ann/.config");
  EXPECT_FALSE(ConfigDirFrom(nullptr, nullptr).ok());
  EXPECT_FALSE(ConfigDirFrom(nullptr, "").ok());
}

TEST(Manifest, ExactBytes) {
  EXPECT_EQ(ManifestJSON("/opt/quill fort/quillfort"),
            "{\n"
            "  \"name\": \"com.brelmont.quillfort\",\n"
            "  \"description\": \"QuillFort: fills in logins from the QuillFort app\",\n"
            "  \"path\": \"/opt/quill fort/quillfort\",\n"
            "  \"type\": \"stdio\",\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://pnkdfcomfablnmodllopjbjglbllgndp/\"\n"
            "  ]\n"
            "}");
}

TEST(Register, WritesThreeManifestsOnceAndRewritesOnChange) {
  RegisterTempDir home;
  // Nothing exists below the temporary home yet, so registering has to create .config and each
  // browser's directories too.
  std::string cfg = *ConfigDirFrom(nullptr, home.path.c_str());
  auto dirs = HostDirs(cfg);
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], home.path + "/.config/google-chrome/NativeMessagingHosts");
  EXPECT_EQ(dirs[1], home.path + "/.config/chromium/NativeMessagingHosts");
  EXPECT_EQ(dirs[2], home.path + "/.config/microsoft-edge/NativeMessagingHosts");

  ASSERT_TRUE(Register(dirs, "/usr/bin/quillfort").ok());
  // An atomic write puts a new file in place of the old one, so an unchanged inode shows that the
  // second Register call skipped the write.
  std::vector<ino_t> inodes;
  for (const auto& d : dirs) {
    std::string f = d + "/com.brelmont.quillfort.json";
    EXPECT_EQ(*base::ReadFile(f), ManifestJSON("/usr/bin/quillfort"));
    EXPECT_EQ(modeOf(f), 0600u);
    EXPECT_EQ(modeOf(d), 0700u);
    struct stat st {};
    stat(f.c_str(), &st);
    inodes.push_back(st.st_ino);
  }
  // Identical bytes are not rewritten (the file would get a new inode).
  ASSERT_TRUE(Register(dirs, "/usr/bin/quillfort").ok());
  for (size_t i = 0; i < dirs.size(); ++i) {
    struct stat st {};
    stat((dirs[i] + "/com.brelmont.quillfort.json").c_str(), &st);
    EXPECT_EQ(st.st_ino, inodes[i]);
  }
  // A different executable path changes the manifest's bytes, so all three files must now be
  // replaced.
  ASSERT_TRUE(Register(dirs, "/opt/quillfort").ok());
  for (const auto& d : dirs) {
    EXPECT_EQ(*base::ReadFile(d + "/com.brelmont.quillfort.json"), ManifestJSON("/opt/quillfort"));
  }

  // XDG_CONFIG_HOME moves the roots.
  RegisterTempDir xdg;
  // Both values are given and the absolute XDG path wins, without .config being added to it.
  auto moved = HostDirs(*ConfigDirFrom(xdg.path.c_str(), home.path.c_str()));
  EXPECT_EQ(moved[1], xdg.path + "/chromium/NativeMessagingHosts");
}

TEST(Register, FirstErrorStops) {
  RegisterTempDir home;
  // The temporary directory itself serves as the configuration directory here, so the browser
  // roots lie directly under it.
  auto dirs = HostDirs(home.path);
  // The second browser's root is a file: its directory cannot be made.
  ASSERT_TRUE(base::WriteFile(home.path + "/chromium", "x").ok());
  EXPECT_FALSE(Register(dirs, "/usr/bin/quillfort").ok());
  EXPECT_TRUE(base::FileExists(dirs[0] + "/com.brelmont.quillfort.json"));
  // The loop stops at the second directory: the first manifest is not rolled back and the third is
  // not attempted.
  EXPECT_FALSE(base::FileExists(dirs[2] + "/com.brelmont.quillfort.json"));
}

}  // namespace
}  // namespace quillfort::bridge
