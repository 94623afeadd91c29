/*
 * Exercises the browser runtime's install, its installed check, its choice of source and its
 * package resolution. The fixture gives each test a temporary directory, reached through a
 * replaced environment lookup, and collects progress lines so that tests can count downloads. Both
 * the lookup and the source base are process-wide, so TearDown puts them back. The fixture tests
 * run real installs from the release's core files or from altered copies, while the PyodideResolve
 * tests work on lock text alone and install nothing.
 */
#include "lake/python/pyodide.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "lake/duck.h"

namespace vexil::lake {
namespace {

namespace fs = std::filesystem;

// Every runtime test installs into a directory of its own, from the checkout's npm copy of the
// release unless it points the base at a doctored copy.
class Pyodide : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = *base::MakeTempDir("pyodide-test");
    dir_ = tmp_ + "/runtime";
    // The blanks around the directory make each test depend on PyodideDir trimming the value.
    // Other variables read as unset.
    SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
      if (n == "VEXIL_PYODIDE_DIR") return "  " + dir_ + " ";
      return std::nullopt;
    });
  }
  void TearDown() override {
    // The lookup captures this, so it has to be dropped before the fixture is destroyed.
    SetEnvLookup(nullptr);
    SetPyodideBaseForTest("");
    (void)base::RemoveAll(tmp_);
  }
  // A source folder holding the release's core files (linked), for a test to doctor.
  std::string copyOfRelease() {
    const std::string src = tmp_ + "/release/";
    // Without this reset pyodideBase below could return the altered folder of an earlier case, and
    // the links would point into it.
    SetPyodideBaseForTest("");
    fs::create_directories(src);
    for (const auto& f : pyodideCore()) fs::create_symlink(pyodideBase() + f.Name, src + f.Name);
    return src;
  }
  base::Result<PyodideManifest> install(std::vector<std::string> pkgs = {}) {
    // Cleared on each run, so fetches() and lines_ describe the latest install alone.
    lines_.clear();
    return InstallPyodide(base::Context::Background(), std::move(pkgs),
                          [this](const std::string& l) { lines_.push_back(l); });
  }
  int fetches() const {
    int n = 0;
    // rfind with position 0 matches only at the start of the line; the comparison adds 1 for a hit
    // and 0 otherwise.
    for (const auto& l : lines_) n += l.rfind("python: fetching ", 0) == 0;
    return n;
  }
  std::string tmp_, dir_;
  std::vector<std::string> lines_;
};

TEST_F(Pyodide, CoreInstallRecordsReusesAndChecksItsFiles) {
  EXPECT_EQ(PyodideDir(), dir_);
  EXPECT_FALSE(PyodideInstalled());
  auto m = install();
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(fetches(), 6);
  EXPECT_EQ(lines_.back().rfind("python: browser runtime 314.0.7 installed at " + dir_ + " (", 0), 0u) << lines_.back();
  const std::vector<std::string> core = {"pyodide-lock.json", "pyodide.asm.mjs", "pyodide.asm.wasm",
                                         "pyodide.js",        "pyodide.mjs",     "python_stdlib.zip"};
  EXPECT_EQ(m->Files, core);
  EXPECT_TRUE(m->Packages.empty());
  int64_t sum = 0;
  // Summed from the disk independently, to compare with the total the install recorded.
  for (const auto& f : core) sum += int64_t(fs::file_size(dir_ + "/" + f));
  EXPECT_EQ(m->Bytes, sum);
  EXPECT_TRUE(std::regex_match(m->Installed, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << m->Installed;

  // installed.json as written: two-blank indent, mode 0644, read back by the check.
  auto text = base::ReadFile(dir_ + "/installed.json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->rfind("{\n  \"version\": \"314.0.7\",\n  \"packages\": [],\n  \"files\": [\n    \"pyodide-lock.json\",", 0), 0u)
      << *text;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/installed.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto back = PyodideInstalled();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Files, core);
  EXPECT_EQ(back->Installed, m->Installed);

  // Again: nothing fetched; a file changed in place is fetched anew.
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(fetches(), 0);
  ASSERT_TRUE(base::WriteFile(dir_ + "/pyodide.mjs", "export {};\n").ok());
  ASSERT_TRUE(install().ok());
  // One download line for the changed file, then the package count line, which is logged even with
  // no packages, and the closing line.
  EXPECT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "python: fetching pyodide.mjs");

  // The check wants every listed file with bytes, and this release.
  ASSERT_TRUE(base::WriteFile(dir_ + "/pyodide.js", "").ok());
  EXPECT_FALSE(PyodideInstalled());
  ASSERT_TRUE(install().ok());
  ASSERT_TRUE(PyodideInstalled());
  fs::remove(dir_ + "/python_stdlib.zip");
  EXPECT_FALSE(PyodideInstalled());
  ASSERT_TRUE(install().ok());
  // The install just before restored the deleted file, so the altered version is the one thing
  // that can make the next check fail.
  auto t = *base::ReadFile(dir_ + "/installed.json");
  ASSERT_TRUE(base::WriteFile(dir_ + "/installed.json", std::regex_replace(t, std::regex("314\\.0\\.7"), "314.0.6")).ok());
  EXPECT_FALSE(PyodideInstalled());
  // Here the version is right and the listed name is at fault, since it contains a separator.
  ASSERT_TRUE(base::WriteFile(dir_ + "/installed.json", "{\"version\": \"314.0.7\", \"files\": [\"../x\"]}").ok());
  EXPECT_FALSE(PyodideInstalled());
}

TEST_F(Pyodide, ASourceThatIsNotTheReleaseIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& src)> doctor;
    std::string want;  // the error's beginning
    bool gone;         // the fetched copy does not stay
  };
  // Both faults hit files that come after pyodide-lock.json in core order, which is why the lock
  // file is expected to be present in either case.
  const std::vector<Case> cases = {
      {"changed bytes",
       [](const std::string& src) {
         // The entry is a link to the real release file, so it must be removed first; writing
         // through it would change the checkout's copy.
         fs::remove(src + "pyodide.js");
         ASSERT_TRUE(base::WriteFile(src + "pyodide.js", "console.log(1)\n").ok());
       },
       // sha256("console.log(1)\n")
       "pyodide.js: digest 3879a5d930ae, expected 3141b814715a (the release changed under its version; refusing)",
       true},
      {"missing file",
       [](const std::string& src) { fs::remove(src + "pyodide.asm.wasm"); },
       "pyodide.asm.wasm: open " , true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ + "/release");
    // A runtime directory left from the previous case would hold verified files, which would be
    // re-used instead of fetched from the altered source.
    fs::remove_all(dir_);
    const std::string src = copyOfRelease();
    c.doctor(src);
    SetPyodideBaseForTest(src);
    auto m = install();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.status().message().rfind(c.want, 0), 0u) << m.status().message();
    EXPECT_FALSE(fs::exists(dir_ + "/installed.json"));
    EXPECT_FALSE(PyodideInstalled());
    // What was fetched and verified before the fault stays; the faulty file does not.
    EXPECT_TRUE(fs::exists(dir_ + "/pyodide-lock.json"));
    if (c.gone) {
      // The error begins with the file's name, so the text before the first colon names the file
      // to look for: "pyodide.js: digest ..." gives pyodide.js.
      EXPECT_FALSE(fs::exists(dir_ + "/" + m.status().message().substr(0, m.status().message().find(':'))));
    }
  }
}

// A program carries the release's core files in a "pyodide" folder beside it and installs from
// there, with every digest still checked; without a usable folder it falls back to the checkout's.
TEST_F(Pyodide, AProgramInstallsFromTheFolderBesideIt) {
  const std::string prog = tmp_ + "/prog";
  fs::create_directories(prog);
  // An empty program directory skips the folder lookup and yields the compiled-in base, the
  // fallback to compare against.
  const std::string checkout = pyodideSourceFor("");
  EXPECT_EQ(pyodideSourceFor(prog), checkout);
  fs::create_directories(prog + "/pyodide");
  ASSERT_TRUE(base::WriteFile(prog + "/pyodide/pyodide-lock.json", "").ok());
  EXPECT_EQ(pyodideSourceFor(prog), checkout) << "an empty lock file is no release";
  fs::remove(prog + "/pyodide/pyodide-lock.json");
  for (const auto& f : pyodideCore()) fs::copy_file(checkout + f.Name, prog + "/pyodide/" + f.Name);
  const std::string near = pyodideSourceFor(prog);
  EXPECT_EQ(near, prog + "/pyodide/");

  // pyodideBase looks beside the running test binary, not beside prog, so the folder found has to
  // be passed in as the override.
  SetPyodideBaseForTest(near);
  auto m = install();
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_EQ(fetches(), 6);
  EXPECT_TRUE(PyodideInstalled());

  // The folder's files are checked like any source's.
  fs::remove_all(dir_);
  fs::remove(prog + "/pyodide/pyodide.mjs");
  ASSERT_TRUE(base::WriteFile(prog + "/pyodide/pyodide.mjs", "export {};\n").ok());
  auto bad = install();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message().rfind("pyodide.mjs: digest ", 0), 0u) << bad.status().message();
  EXPECT_FALSE(PyodideInstalled());
}

TEST_F(Pyodide, PackagesNotInTheLockOrNotReachableFail) {
  // The name is looked up after the core files have been fetched, so this failing install still
  // leaves those in the runtime directory.
  auto unknown = install({"nosuchpkg"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.status().message(), "package \"nosuchpkg\" is not in Pyodide 314.0.7");
  EXPECT_FALSE(PyodideInstalled());

  // The npm copy of the release carries no package files: the first one pandas needs fails.
  auto pandas = install({"pandas"});
  ASSERT_FALSE(pandas.ok());
  // Package files are fetched in byte order, so numpy's comes first even though pandas was the
  // name asked for.
  EXPECT_EQ(pandas.status().message().rfind("numpy-2.4.6-cp314-cp314-pyemscripten_2026_0_wasm32.whl: open ", 0), 0u)
      << pandas.status().message();
  // The core files are already in place from the install above, so no download line precedes the
  // count. The five are numpy, pandas, python_dateutil, pytz and six.
  EXPECT_EQ(lines_[0], "python: 5 package file(s) for pandas");
  EXPECT_FALSE(fs::exists(dir_ + "/installed.json"));

  // Only core files and files the install lists have a digest to be served against.
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(*pyodideExpectedDigest("pyodide.mjs"), "6f1d60f7bf529beb300f0f47983c921d3982363640ba20af0e38efdddbc66109");
  // The six wheel and installed.json are plain names that the install without packages does not
  // list; the other three are refused as names before any lookup.
  for (const char* n : {"six-1.17.0-py2.py3-none-any.whl", "installed.json", "../pyodide.mjs", ".x", ""}) {
    EXPECT_FALSE(pyodideExpectedDigest(n)) << n;
  }
}

TEST(PyodideResolve, RealLockGivesEachNeededFileOnce) {
  auto text = base::ReadFile(pyodideBase() + "pyodide-lock.json");
  ASSERT_TRUE(text.ok());
  auto lock = parsePyodideLock(*text);
  ASSERT_TRUE(lock.ok()) << lock.status().message();
  const std::vector<std::string> pandas = {
      "numpy-2.4.6-cp314-cp314-pyemscripten_2026_0_wasm32.whl",
      "pandas-3.0.2-cp314-cp314-pyemscripten_2026_0_wasm32.whl",
      "python_dateutil-2.9.0.post0-py2.py3-none-any.whl",
      "pytz-2026.1.post1-py2.py3-none-any.whl",
      "six-1.17.0-py2.py3-none-any.whl",
  };
  // Different case, order and names already implied by pandas must all lead to the same five
  // files.
  for (const auto& names : std::vector<std::vector<std::string>>{{"pandas"}, {"Pandas", "NUMPY", "six"}, {"six", "pandas"}}) {
    auto r = pyodideResolve(*lock, names);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->Files, pandas) << names[0];
    ASSERT_EQ(r->Digests.size(), pandas.size());
    EXPECT_EQ(r->Digests.at(pandas[1]), lock->at("pandas").SHA256);
  }
  // numpy resolves, then the second name fails the whole call; the message keeps the caller's
  // spelling although the lookup uses lower case.
  auto bad = pyodideResolve(*lock, {"numpy", "Not-There"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "package \"Not-There\" is not in Pyodide 314.0.7");
}

TEST(PyodideResolve, SmallLocks) {
  struct Case {
    const char* name;
    std::string lock;
    std::vector<std::string> ask;
    std::vector<std::string> files;  // empty: fails with err
    std::string err;
  };
  // The cycle also asks for "B" against the key "b", so it covers case as well as termination. The
  // entries sharing a file have no "name" or "depends", which parsing accepts.
  const std::vector<Case> cases = {
      {"cycle",
       R"({"packages": {"a": {"name": "a", "file_name": "a.whl", "sha256": "AA", "depends": ["B"]},
                        "b": {"name": "b", "file_name": "b.whl", "sha256": "bb", "depends": ["a"]}}})",
       {"a"}, {"a.whl", "b.whl"}, ""},
      {"depends on something missing",
       R"({"packages": {"a": {"name": "a", "file_name": "a.whl", "sha256": "aa", "depends": ["gone"]}}})",
       {"a"}, {}, "package \"gone\" is not in Pyodide 314.0.7"},
      {"file name with a path",
       R"({"packages": {"a": {"name": "a", "file_name": "../a.whl", "sha256": "aa", "depends": []}}})",
       {"a"}, {}, "package \"a\": file name \"../a.whl\" is not a plain name"},
      {"two packages sharing a file",
       R"({"packages": {"a": {"file_name": "x.whl", "sha256": "aa"}, "b": {"file_name": "x.whl", "sha256": "aa"}}})",
       {"a", "b"}, {"x.whl"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = parsePyodideLock(c.lock);
    ASSERT_TRUE(lock.ok()) << lock.status().message();
    auto r = pyodideResolve(*lock, c.ask);
    if (c.files.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_EQ(r->Files, c.files);
    }
  }
  // The key "A" is found as "a", since parsing lower-cases keys.
  EXPECT_EQ(parsePyodideLock(R"({"packages": {"A": {"file_name": "a.whl", "sha256": "AB"}}})")->at("a").FileName, "a.whl");
  // Valid JSON that is not an object is refused here, and text that is not JSON at all in the next
  // check.
  EXPECT_FALSE(parsePyodideLock("[]").ok());
  EXPECT_FALSE(parsePyodideLock("{").ok());
}

}  // namespace
}  // namespace vexil::lake
