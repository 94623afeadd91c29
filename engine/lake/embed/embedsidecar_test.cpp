// The sidecars and the general embedder against a stand-in llama-server (a small Python program
// that records what it was started with and what it was asked).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/http.h"
#include "base/json.h"
#include "base/net.h"
#include "lake/duck.h"
#include "lake/embed/embed.h"
#include "lake/envfake_test.h"
#include "lake/portpair_test.h"

extern char** environ;

namespace vexil::lake {
namespace {

using namespace std::chrono_literals;

// The script in the source tree is copied before it is run, because its knobs and its record live
// beside the copy.
const std::string kFake = std::string(QF_SOURCE_DIR_LAKE) + "/testdata/fake-llama-server";

using testing::FreePortPair;

// Polls /health every 50 ms until it answers 200 or the limit passes. A single probe may take 1 s,
// so the call can overrun the limit by about that much. The steady clock keeps a change of system
// time from shortening or stretching the wait.
bool WaitHealthy(const std::string& url, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    base::HttpRequest req;
    req.url = url + "/health";
    req.timeout = 1s;
    auto r = base::HttpDo(base::Context::Background(), req);
    if (r.ok() && r->status == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Gives each test its own directory, port pair and settings. The code under test reads settings
// through the lookup installed in SetUp, so a test changes them by editing vars_ and leaves the
// process environment alone.
class Sidecars : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("embed-test");
    ::chmod(dir_.c_str(), 0755);
    bin_ = dir_ + "/bin";
    ASSERT_TRUE(base::MakeDirs(bin_, 0755).ok());
    // Two neighbouring ports are needed: the general embedder takes port_ and the decision
    // embedder port_ + 1.
    port_ = FreePortPair();
    // The blanks around the directory are deliberate: EmbedDir() must come back equal to dir_,
    // which shows that the setting is trimmed.
    vars_ = {{"VEXIL_EMBED_DIR", " " + dir_ + " "}, {"VEXIL_EMBED_PORT", std::to_string(port_)},
             {"VEXIL_EMBED_THREADS", "3"}};
    SetEnvLookup(testing::EnvFrom(vars_));
  }
  // Processes go first and the directory last, because the servers run from it and log into it.
  // waitpid follows each kill so that no zombie is left behind.
  void TearDown() override {
    StopSidecarsForTest();
    for (pid_t p : own_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    SetEnvLookup(nullptr);
    SetPortOwnerForTest(nullptr);
    (void)base::RemoveAll(dir_);
  }
  void Install(bool nomic = true, bool bge = true) {
    auto src = base::ReadFile(kFake);
    ASSERT_TRUE(src.ok());
    ASSERT_TRUE(base::WriteFile(bin_ + "/llama-server", *src, 0755).ok());
    ::chmod((bin_ + "/llama-server").c_str(), 0755);
    if (nomic) {
      ASSERT_TRUE(base::WriteFile(dir_ + "/nomic-embed-text-v1.5.Q8_0.gguf", "GGUF", 0644).ok());
    }
    if (bge) {
      ASSERT_TRUE(base::WriteFile(dir_ + "/bge-small-en-v1.5-q8_0.gguf", "GGUF", 0644).ok());
    }
  }
  // Replaces the whole knob file, so knobs from an earlier call do not linger and an empty object
  // clears them. Tests change knobs while a server is running and expect its next reply to follow
  // them.
  void Knobs(const base::Json& k) { ASSERT_TRUE(base::WriteFile(bin_ + "/fake.json", k.dump(), 0644).ok()); }
  // Reads the record one JSON object per line. When nothing has been recorded the file does not
  // open, the loop ends at once and the list is empty, which is how tests prove that nothing was
  // started.
  std::vector<base::Json> Records() {
    std::vector<base::Json> out;
    std::ifstream in(bin_ + "/record.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(*base::ParseJson(line));
    return out;
  }
  // A record with "argv" is a program start; one that also has "list" is left out, so a device
  // listing does not count as a server start.
  std::vector<base::Json> Starts() {
    std::vector<base::Json> out;
    for (auto& r : Records()) {
      if (r.contains("argv") && !r.contains("list")) out.push_back(r);
    }
    return out;
  }
  // The empty default lets records without a method, such as those of starts, fall through instead
  // of failing the lookup.
  std::vector<base::Json> Posts() {
    std::vector<base::Json> out;
    for (auto& r : Records()) {
      if (r.value("method", "") == "POST") out.push_back(r);
    }
    return out;
  }
  // Starts the stand-in directly (as an outside server, or one left by an earlier run).
  void RunFake(int64_t port, std::vector<std::string> prefix = {}) {
    // With a prefix, its first word becomes the program. It has to be a full path, because
    // posix_spawn does not search PATH.
    std::vector<std::string> args = prefix;
    args.push_back("/usr/bin/python3");
    args.push_back(bin_ + "/llama-server");
    args.push_back("--port");
    args.push_back(std::to_string(port));
    // The pointers lead into the strings of args, so args must stay unchanged from here until the
    // spawn has returned. posix_spawn needs the closing null to find the end.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 2 is the child's stderr; sending it to /dev/null keeps its messages out of the
    // test output.
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Noted before the health check, so TearDown kills the process even when that check fails and
    // returns early.
    own_.push_back(pid);
    ASSERT_TRUE(WaitHealthy(fmt::format("http://127.0.0.1:{}", port)));
  }

  std::string dir_, bin_;
  // Base port of the test; the decision embedder's is this plus one.
  int64_t port_ = 0;
  // The settings seen by the code under test; edits made after SetUp take effect on the next
  // lookup.
  std::map<std::string, std::string> vars_;
  // Processes the tests spawned themselves. StopSidecarsForTest is not relied on to end these, so
  // TearDown kills and reaps them one by one.
  std::vector<pid_t> own_;
};

TEST(EmbedForms, VectorsDigestsAndTokenCounts) {
  EXPECT_EQ(VectorJSON({0.1, -2, 0.00001}), "[0.1,-2,1e-05]");
  EXPECT_EQ(VectorJSON({}), "[]");
  struct Case {
    double in;
    const char* want;
  };
  // Numbers are printed with the fewest digits that still name the same 32-bit float. 0.1f widened
  // to double is 0.10000000149..., yet "0.1" is expected, and 1/3 gives 0.33333334. Small and
  // large values switch to an exponent of at least two digits: 0.0001 stays plain while 0.000015
  // becomes 1.5e-05.
  for (const Case& c : std::vector<Case>{{0.25, "0.25"}, {0.000015, "1.5e-05"}, {1500000, "1.5e+06"},
                                         {123456, "123456"}, {0.0001, "0.0001"}, {-1e-30, "-1e-30"},
                                         {0.1f, "0.1"}, {1.0 / 3, "0.33333334"}, {3e38, "3e+38"}, {0, "0"}}) {
    EXPECT_EQ(VectorJSON({c.in}), std::string("[") + c.want + "]") << c.in;
  }
  // Two floats: 1.0 and -0.5 as little-endian bytes.
  const std::string packed = base::Base64Encode(std::string("\x00\x00\x80\x3f\x00\x00\x00\xbf", 8));
  EXPECT_EQ(DecodeVector(packed), (Vector{1.0, -0.5}));
  // Six bytes make one and a half floats, so nothing is decoded. An empty vector is the answer for
  // bad input of each kind tried here; there is no separate error.
  EXPECT_TRUE(DecodeVector(base::Base64Encode("123456")).empty());
  EXPECT_TRUE(DecodeVector("not base64!").empty());
  EXPECT_TRUE(DecodeVector("").empty());

  const std::string a2000(2000, 'a');
  // The digest covers the first 1500 bytes at most, the same cut as bgeCut: 2000 and 1500 letters
  // agree, 1499 differ.
  EXPECT_EQ(TextDigest(a2000), TextDigest(a2000.substr(0, 1500)));
  EXPECT_NE(TextDigest(a2000), TextDigest(a2000.substr(0, 1499)));
  EXPECT_EQ(TextDigest("hello").size(), 16u);
  // A cut inside a two-byte character drops the character.
  const std::string cut = std::string(1499, 'x') + "\xc3\xa9" + "tail";
  // The two-byte character occupies bytes 1499 and 1500, so a cut after 1500 bytes would keep its
  // first half. Dropping it leaves 1499 bytes.
  EXPECT_EQ(bgeCut(cut, 1500), std::string(1499, 'x'));
  EXPECT_EQ(TextDigest(cut), TextDigest(std::string(1499, 'x')));

  // Four bytes count as one token, rounded up: (5 + 3) / 4 = 2 for "hello", and (0 + 3) / 4 = 0
  // for no text.
  EXPECT_EQ(EstimateTokens("hello"), 2);
  EXPECT_EQ(EstimateTokens(""), 0);
  // {"a":"<"} encodes with the escape: 13 bytes.
  EXPECT_EQ(EstimateTokensJSON(base::Json{{"b", 1}, {"a", "<"}}), (static_cast<int64_t>(std::string(R"({"a":"\u003c","b":1})").size()) + 3) / 4);

  // Two wordings of a too-long refusal are recognised, whatever the letter case. Other errors must
  // not match, since a match is what makes a text worth halving and sending again.
  EXPECT_TRUE(errTooLong(base::Error("decision embedder: input (702 tokens) is too large to process")));
  EXPECT_TRUE(errTooLong(base::Error("Exceeds the context SIZE")));
  EXPECT_FALSE(errTooLong(base::Error("connection refused")));
}

TEST_F(Sidecars, SettingsPathsAndCommandLines) {
  struct PortCase {
    std::optional<std::string> v;
    int64_t want;
  };
  // An unset, unreadable, zero or negative port falls back to 11435, while blanks around a good
  // number are ignored.
  for (const auto& c : std::vector<PortCase>{{std::nullopt, 11435}, {"abc", 11435}, {"0", 11435}, {"-5", 11435},
                                             {" 9000 ", 9000}}) {
    if (c.v) {
      vars_["VEXIL_EMBED_PORT"] = *c.v;
    } else {
      vars_.erase("VEXIL_EMBED_PORT");
    }
    EXPECT_EQ(EmbedPort(), c.want);
    EXPECT_EQ(bgeURL(), fmt::format("http://127.0.0.1:{}", c.want + 1));
  }
  vars_.erase("VEXIL_EMBED_THREADS");
  // Half the processors, but at least two: 8 gives 4, 3 would give 1 and is raised to 2. The
  // setting, once trimmed, overrides this.
  EXPECT_EQ(embedThreads(8), "4");
  EXPECT_EQ(embedThreads(3), "2");
  EXPECT_EQ(embedThreads(1), "2");
  vars_["VEXIL_EMBED_THREADS"] = " 6 ";
  EXPECT_EQ(embedThreads(8), "6");

  EXPECT_EQ(EmbedDir(), dir_);
  EXPECT_EQ(StaticDir(), dir_ + "/potion-base-32M");
  // From here the fallbacks are peeled off in order: XDG_CONFIG_HOME, then .config under HOME,
  // then TMPDIR, then /tmp. Each must be erased before the next can show.
  vars_.erase("VEXIL_EMBED_DIR");
  vars_["XDG_CONFIG_HOME"] = "/cfg";
  EXPECT_EQ(EmbedDir(), "/cfg/brelmont/embed");
  vars_.erase("XDG_CONFIG_HOME");
  vars_["HOME"] = "/home/u";
  EXPECT_EQ(EmbedDir(), "/home/u/.config/brelmont/embed");
  vars_.erase("HOME");
  EXPECT_EQ(EmbedDir(), "/tmp/brelmont/embed");
  vars_["TMPDIR"] = "/var/t";
  EXPECT_EQ(EmbedDir(), "/var/t/brelmont/embed");
  // Points the settings back at the test directory, which the rest of the test fills and checks.
  vars_["VEXIL_EMBED_DIR"] = dir_;

  EXPECT_FALSE(EmbedInstalled());
  ASSERT_TRUE(base::WriteFile(bin_ + "/llama-server", "", 0755).ok());
  ASSERT_TRUE(base::WriteFile(dir_ + "/nomic-embed-text-v1.5.Q8_0.gguf", "x", 0644).ok());
  EXPECT_FALSE(EmbedInstalled()) << "an empty server program is not installed";
  // With just the general model in place, one embedder counts as installed and the other does not,
  // so the two are checked apart.
  Install(true, false);
  EXPECT_TRUE(EmbedInstalled());
  EXPECT_FALSE(BgeSmallInstalled());

  const std::string s = bin_ + "/llama-server";
  // Context, batch and micro-batch are all 2048, so a text that fills the context still fits in
  // one batch, as llama.cpp needs for pooled embeddings.
  EXPECT_EQ(embedArgv(11435, "4"),
            (std::vector<std::string>{s, "-m", dir_ + "/nomic-embed-text-v1.5.Q8_0.gguf", "--embedding", "--pooling",
                                      "mean", "--host", "127.0.0.1", "--port", "11435", "-c", "2048", "-b", "2048",
                                      "-ub", "2048", "-t", "4", "--no-webui"}));
  // The context is shared between the two slots of "-np 2": 1024 / 2 = 512 tokens each, equal to
  // the batch sizes. "-ngl 0" and "--device none" keep this model on the processor.
  EXPECT_EQ(bgeArgv(11436, "4"),
            (std::vector<std::string>{s, "-m", dir_ + "/bge-small-en-v1.5-q8_0.gguf", "--embedding", "--pooling",
                                      "cls", "-ngl", "0", "--device", "none", "--host", "127.0.0.1", "--port",
                                      "11436", "-c", "1024", "-b", "512", "-ub", "512", "-t", "4", "-np", "2",
                                      "--no-webui"}));
  // The server's directory is put in front of an existing library path, so its own libraries are
  // found first. The rewritten variable moves to the end, and one that was not set ends in a bare
  // colon.
  EXPECT_EQ(sidecarEnv({"A=1", "LD_LIBRARY_PATH=/x", "B=2"}, "/d"),
            (std::vector<std::string>{"A=1", "B=2", "LD_LIBRARY_PATH=/d:/x", "DYLD_LIBRARY_PATH=/d:"}));

  EXPECT_EQ(EmbedBuild(), "llama.cpp b10830 linux/amd64 cpu");
  // A .bundle file beside the server overrides the default build name; its text is trimmed, as the
  // blanks and newline here show.
  ASSERT_TRUE(base::WriteFile(bin_ + "/.bundle", "  llama.cpp b1-eaced9a\n", 0644).ok());
  EXPECT_EQ(EmbedBuild(), "llama.cpp b1-eaced9a linux/amd64 cpu");
}

TEST_F(Sidecars, StartsTheBuiltInServerOnceWithItsArgvEnvironmentAndLog) {
  Install();
  // Nothing is running yet, so this first call starts the server; the second call below must find
  // it and add no start.
  auto v = EmbedText("hello world");
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(v->size(), 384u);
  EXPECT_EQ((*v)[0], 11.0);
  auto again = embedBuiltin("again");
  ASSERT_TRUE(again.ok()) << again.status().message();
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> argv = starts[0]["argv"];
  argv[0] = bin_ + "/llama-server";  // the interpreter names the script it runs
  EXPECT_EQ(argv, embedArgv(port_, "3"));
  EXPECT_EQ(starts[0]["cwd"], bin_);
  const auto& e = starts[0]["env"];
  // An unset variable counts as empty text, matching the bare trailing colon that sidecarEnv
  // leaves.
  const char* old = std::getenv("LD_LIBRARY_PATH");
  EXPECT_EQ(e["LD_LIBRARY_PATH"], bin_ + ":" + (old ? old : ""));
  EXPECT_EQ(e["DYLD_LIBRARY_PATH"].get<std::string>().rfind(bin_ + ":", 0), 0u);
  EXPECT_EQ(e["PATH"], std::getenv("PATH"));
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["body"], (base::Json{{"input", "hello world"}}));
  EXPECT_EQ(posts[0]["content_type"], "application/json");
  auto log = base::ReadFile(dir_ + "/embed.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("fake llama-server listening"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/embed.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The decision embedder is installed but has not been used, so it must show as not running:
  // asking for status starts nothing. The size is the 4 bytes of the model file divided by 2^20.
  auto status = EmbedStatus();
  EXPECT_TRUE(status.Installed);
  EXPECT_TRUE(status.Running);
  EXPECT_EQ(status.URL, fmt::format("http://127.0.0.1:{}", port_));
  EXPECT_EQ(status.Version, "b1-fake");
  EXPECT_EQ(status.Model, "nomic-embed-text-v1.5.Q8_0.gguf");
  EXPECT_TRUE(status.Devices.empty());
  EXPECT_EQ(status.Problem, "");
  EXPECT_TRUE(status.DecideInstalled);
  EXPECT_FALSE(status.DecideRunning);
  EXPECT_EQ(status.DecideModel, "bge-small-en-v1.5 Q8_0 @ec38e8da");
  EXPECT_DOUBLE_EQ(status.ModelMB, 4.0 / (1 << 20));
}

TEST_F(Sidecars, DecisionBatchesOf64HalvingAndReplyFaults) {
  Install();
  std::vector<std::string> texts;
  // Text i has i + 1 bytes, so the first component of each vector tells which text it belongs to
  // and exposes any mix-up across batches.
  for (int i = 0; i < 65; ++i) texts.push_back(std::string(static_cast<size_t>(i + 1), 'a'));
  // Blank and empty texts are not skipped, as that would shift the later vectors; each is sent as
  // one space and keeps its place.
  texts[3] = "   ";
  texts[4] = "";
  auto v = EmbedBgeSmall(texts);
  ASSERT_TRUE(v.ok()) << v.status().message();
  ASSERT_EQ(v->size(), 65u);
  for (int i = 5; i < 65; ++i) EXPECT_EQ((*v)[i][0], i + 1.0);
  EXPECT_EQ((*v)[3][0], 1.0);  // sent as a single blank
  // Passing through float must change nothing, so the values are already held at 32-bit precision.
  for (double x : (*v)[10]) EXPECT_EQ(x, static_cast<double>(static_cast<float>(x)));
  auto posts = Posts();
  // 65 texts make a batch of 64 and a batch of 1.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0]["body"]["input"].size(), 64u);
  EXPECT_EQ(posts[1]["body"]["input"].size(), 1u);
  EXPECT_EQ(posts[0]["body"]["input"][4], " ");
  auto starts = Starts();
  ASSERT_EQ(starts.size(), 1u);
  std::vector<std::string> argv = starts[0]["argv"];
  argv[0] = bin_ + "/llama-server";
  EXPECT_EQ(argv, bgeArgv(port_ + 1, "3"));
  EXPECT_TRUE(base::FileExists(dir_ + "/embed-bge.log"));

  // A 1501-byte text ending inside a character loses the character; the batch refused as too long
  // is redone one text at a time, the long one halved until accepted.
  Knobs({{"too_long_above", 100}});
  const std::string long1501 = std::string(1499, 'b') + "\xc3\xa9";
  auto h = EmbedBgeSmall({"short", std::string(500, 'c'), long1501});
  ASSERT_TRUE(h.ok()) << h.status().message();
  EXPECT_EQ((*h)[0][0], 5.0);
  EXPECT_EQ((*h)[1][0], 62.0);  // 500 -> 250 -> 125 -> 62
  EXPECT_EQ((*h)[2][0], 93.0);  // 1499 -> 749 -> 374 -> 187 -> 93
  Knobs({{"too_long_above", 10}});
  // Halving does not go on without end. 50 -> 25 -> 12 -> 6 would get under the limit of 10 in
  // three steps, but the server's refusal is returned instead.
  auto refused = EmbedBgeSmall({std::string(50, 'd')});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("decision embedder: input (702 tokens) is too large"), std::string::npos);

  struct Fault {
    base::Json knobs;
    std::string want;
  };
  // With repeat_index the second vector has the right length, 384, but claims an index already
  // filled; with dims the length is wrong. Both are refused, so a vector is not stored under the
  // wrong text. Just the start of each message is compared, because the parser's own words may
  // follow.
  for (const auto& f : std::vector<Fault>{
           {{{"repeat_index", true}}, "decision embedder: a vector at index 0 of length 384"},
           {{{"dims", 768}}, "decision embedder: a vector at index 0 of length 768"},
           {{{"not_json", true}}, "decision embedder reply unreadable (HTTP 200): "},
           {{{"error", "boom"}}, "decision embedder: boom"}}) {
    Knobs(f.knobs);
    // Two texts are needed, or no index could repeat.
    auto r = EmbedBgeSmall({"x", "y"});
    ASSERT_FALSE(r.ok()) << f.knobs.dump();
    EXPECT_EQ(r.status().message().rfind(f.want, 0), 0u) << r.status().message();
  }
  Knobs(base::Json::object());
  // An empty list is a success with no vectors, not an error.
  auto none = EmbedBgeSmall({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(Sidecars, ServersThatExitAreNotInstalledOrHoldThePort) {
  // Not installed.
  auto r = EnsureEmbedServer();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "the built-in embedder is not installed — llama.cpp b10830 and nomic-embed-text-v1.5.Q8_0.gguf (~160 MB) "
            "are not in the embedding directory; or set VEXIL_EMBEDDER");
  auto b = ensureBge();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().message(),
            "the decision embedder (bge-small) is not installed — its model is not in the embedding directory");
  auto none = EmbedText("x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message().rfind("no embedder on this node — the built-in one is not installed", 0), 0u);

  // A program that exits at once ends the wait early.
  Install();
  Knobs({{"exit_loader", "llama-server: error while loading shared libraries: libgomp.so.1: cannot open"}});
  auto t0 = std::chrono::steady_clock::now();
  r = EnsureEmbedServer();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), fmt::format("the built-in embedder did not answer on http://127.0.0.1:{} within 60 s (see {}/embed.log)", port_, dir_));
  // The message names 60 s even when the wait ends early, so elapsed time is what shows that the
  // exit was noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "it waited out the 60 s";
  b = ensureBge();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().message(), fmt::format("the decision embedder did not answer on http://127.0.0.1:{} within 60 s (see {}/embed-bge.log)", port_ + 1, dir_));
  auto log = base::ReadFile(dir_ + "/embed.log");
  EXPECT_NE(log->find("libgomp.so.1"), std::string::npos);

  // Something else listens on the port and does not answer as a server: nothing is started.
  Knobs(base::Json::object());
  // Clears the starts recorded so far, so the empty Starts() further down speaks for the steps
  // from here on.
  std::remove((bin_ + "/record.jsonl").c_str());
  auto l = base::ListenTCP(fmt::format("127.0.0.1:{}", port_));
  ASSERT_TRUE(l.ok());
  std::thread closer([&] {
    // Accept and close, so health probes fail at once.
    for (;;) {
      auto c = (*l)->Accept();
      if (!c.ok()) return;
      (*c)->Close();
    }
  });
  r = EnsureEmbedServer();
  (*l)->Close();
  // The thread leaves its loop when Accept fails, which closing the listener brings about; joining
  // before the close would hang.
  closer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), fmt::format("port {} is taken by something that is not an embedding server; set VEXIL_EMBED_PORT", port_));
  EXPECT_TRUE(Starts().empty());

  // A server program others may write is never run.
  ASSERT_EQ(::chmod(bin_.c_str(), 0775), 0);
  r = EnsureEmbedServer();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), bin_ + " is writable by other users; refusing to run it");
  ::chmod(bin_.c_str(), 0755);
  // The first refusal came from the group's write bit on the program directory, this one from the
  // write bit for others on its parent. The first directory was restored before this step, so the
  // message can name just the parent.
  ASSERT_EQ(::chmod(dir_.c_str(), 0757), 0);
  b = ensureBge();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().message(), dir_ + " is writable by other users; refusing to run it");
  ::chmod(dir_.c_str(), 0755);
  EXPECT_TRUE(Starts().empty());
}

TEST_F(Sidecars, ARunningServerIsReusedOnlyWhenThisUserOwnsIt) {
  Install();
  RunFake(port_);
  std::remove((bin_ + "/record.jsonl").c_str());
  EXPECT_EQ(listenerUID(port_), static_cast<int64_t>(::getuid()));
  auto r = EnsureEmbedServer();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(Starts().empty());

  // Changing to another user id needs root, so the rest of the test is skipped for ordinary users.
  if (::getuid() != 0) GTEST_SKIP() << "another user's listener needs root to start";
  // The same stand-in run by nobody, from a copy nobody can read.
  auto copyDir = *base::MakeTempDir("embed-nobody");
  ::chmod(copyDir.c_str(), 0755);
  ASSERT_TRUE(base::WriteFile(copyDir + "/llama-server", *base::ReadFile(kFake), 0755).ok());
  ::chmod((copyDir + "/llama-server").c_str(), 0755);
  const int64_t other = FreePortPair();
  // setpriv switches to the given ids and then replaces itself with python, so the pid noted below
  // is the server's own and TearDown can kill it.
  std::vector<std::string> args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "/usr/bin/python3", copyDir + "/llama-server", "--port", std::to_string(other + 1)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  own_.push_back(pid);
  ASSERT_TRUE(WaitHealthy(fmt::format("http://127.0.0.1:{}", other + 1)));
  EXPECT_EQ(listenerUID(other + 1), 65534);
  // The foreign server sits on other + 1, which becomes the decision embedder's port once this
  // setting names other. It answers health checks, so its owner is the one thing that can make
  // ensureBge refuse it.
  vars_["VEXIL_EMBED_PORT"] = std::to_string(other);
  auto b = ensureBge();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.status().message(), fmt::format("port {} (the decision embedder's: VEXIL_EMBED_PORT + 1) is taken by something that is not an embedding server", other + 1));
  EXPECT_TRUE(Starts().empty());
  (void)base::RemoveAll(copyDir);
}

TEST_F(Sidecars, OutsideServerShapes) {
  Install();
  const int64_t port = FreePortPair();
  RunFake(port);
  vars_["VEXIL_EMBEDDER"] = fmt::format("http://127.0.0.1:{}", port);
  EXPECT_TRUE(EmbedderConfigured());
  EXPECT_EQ(EmbedderModel(), "nomic-embed-text");
  // The cut for an outside server falls at 6000 bytes, in the middle of the two-byte character.
  // Unlike bgeCut, the broken half is not dropped: it arrives as the replacement character U+FFFD
  // (ef bf bd).
  const std::string big = std::string(5999, 'x') + "\xc3\xa9" + "more";
  auto v = EmbedText(big);
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(v->size(), 8u) << "the first of the reply's vectors";
  auto posts = Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["path"], "/api/embed");
  // The whole set of keys is compared, so a field added to the request fails the test.
  std::vector<std::string> keys;
  for (auto& [k, _] : posts[0]["body"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"input", "keep_alive", "model"}));
  EXPECT_EQ(posts[0]["body"]["input"], std::string(5999, 'x') + "\xef\xbf\xbd");
  EXPECT_EQ(posts[0]["body"]["keep_alive"], "2h");
  EXPECT_EQ(posts[0]["body"]["model"], "nomic-embed-text");
  EXPECT_TRUE(Starts().empty() || Starts().size() == 1u);  // only the outside server's own start

  struct Case {
    base::Json knobs;
    std::string want;
  };
  // An error text in a JSON reply is passed on, and a body that is not JSON is reported as
  // unreadable. A missing vector and an empty first vector both count as no vector, so an empty
  // result is not returned as a success.
  for (const auto& c : std::vector<Case>{
           {{{"ollama_error", R"({"error":"model \"x\" not found"})"}, {"ollama_status", 404}}, "embedder: model \"x\" not found"},
           {{{"ollama_error", "<html>bad gateway</html>"}, {"ollama_status", 502}}, "embedder reply unreadable: "},
           {{{"ollama_error", R"({"embeddings":[]})"}, {"ollama_status", 200}}, "embedder returned no vector"},
           {{{"ollama_error", R"({"embeddings":[[]]})"}, {"ollama_status", 200}}, "embedder returned no vector"}}) {
    Knobs(c.knobs);
    auto r = EmbedText("t");
    ASSERT_FALSE(r.ok()) << c.knobs.dump();
    EXPECT_EQ(r.status().message().rfind(c.want, 0), 0u) << r.status().message();
  }
  vars_["VEXIL_EMBED_MODEL"] = "mxbai";
  EXPECT_EQ(EmbedderModel(), "mxbai");
  // Nothing listens on a freshly found free port, so the request itself fails and the message
  // starts with the method.
  vars_["VEXIL_EMBEDDER"] = fmt::format("http://127.0.0.1:{}", FreePortPair());
  auto down = EmbedText("t");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.status().message().rfind("embedder: POST", 0), 0u) << down.status().message();
  vars_.erase("VEXIL_EMBEDDER");
  // The model setting is still reported without an outside server; the built-in name appears once
  // both settings are gone.
  EXPECT_EQ(EmbedderModel(), "mxbai");
  vars_.erase("VEXIL_EMBED_MODEL");
  EXPECT_EQ(EmbedderModel(), "nomic-embed-text-v1.5 (built-in)");
}

TEST_F(Sidecars, DeviceListingAndLibraryAdvice) {
  std::vector<std::string> devs;
  std::string problem;
  // "(none)" means that no device was found, which is neither a device nor a problem.
  parseDeviceListing("/e/bin/llama-server", "load_backend: x\nAvailable devices:\n  (none)\n", base::Status(), &devs, &problem);
  EXPECT_TRUE(devs.empty());
  EXPECT_EQ(problem, "");
  // Lines before the heading and blank lines are ignored. "bad line: x" is dropped, while
  // "CPU:cpu" is kept although no space follows its colon.
  parseDeviceListing("/e/bin/llama-server",
                     "Available devices:\n  Vulkan0: AMD Radeon (8192 MiB, 8000 MiB free)\n  bad line: x\n\n  CPU:cpu\n",
                     base::Status(), &devs, &problem);
  EXPECT_EQ(devs, (std::vector<std::string>{"Vulkan0: AMD Radeon (8192 MiB, 8000 MiB free)", "CPU:cpu"}));
  // The loader's message is recognised in the output and turned into advice that names the
  // library, the package and the server's directory.
  parseDeviceListing("/e/bin/llama-server",
                     "/e/bin/llama-server: error while loading shared libraries: libgomp.so.1: cannot open shared object file",
                     base::Error("exit status 127"), &devs, &problem);
  EXPECT_EQ(problem, "llama-server cannot load: libgomp.so.1 is missing from this system — install it (apt install "
                     "libgomp1), or drop the file beside the server in /e/bin (its RUNPATH is $ORIGIN)");
  EXPECT_EQ(missingSharedLib("error while loading shared libraries: libcrypto.so.3"), "libcrypto.so.3");
  EXPECT_NE(embedMissingLibAdvice("/s", "libssl.so.3").find("(apt install libssl3)"), std::string::npos);
  EXPECT_NE(embedMissingLibAdvice("/s", "libvulkan.so.1").find("(apt install libvulkan1)"), std::string::npos);
  // For a library with no known package the advice leaves out the install command.
  EXPECT_NE(embedMissingLibAdvice("/s", "libfoo.so").find("— install it, or"), std::string::npos);
  // Any other failure is reported as the command, its exit status and the trimmed output.
  parseDeviceListing("/s", "boom\n", base::Error("exit status 2"), &devs, &problem);
  EXPECT_EQ(problem, "/s --list-devices: exit status 2: boom");

  // Through the real program: listed once per process.
  Install();
  Knobs({{"devices_output", "Available devices:\n  CPU0: fake cpu\n"}});
  EXPECT_EQ(EmbedDevices(), (std::vector<std::string>{"CPU0: fake cpu"}));
  Knobs({{"devices_output", "Available devices:\n  (none)\n"}});
  // The knob now says "(none)", yet the first answer comes back and the record holds one run: the
  // listing is remembered.
  EXPECT_EQ(EmbedDevices(), (std::vector<std::string>{"CPU0: fake cpu"}));
  auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["argv"][1], "--list-devices");
  EXPECT_EQ(recs[0]["cwd"], bin_);
  // Also forgets the remembered listing; without this the failure set up next would not be seen.
  StopSidecarsForTest();
  Knobs({{"devices_output", "x: error while loading shared libraries: libgomp.so.1: nope\n"}, {"devices_exit", 127}});
  auto st = EmbedStatus();
  EXPECT_TRUE(st.Devices.empty());
  EXPECT_EQ(st.Problem.rfind("llama-server cannot load: libgomp.so.1 is missing from this system — install it (apt install libgomp1)", 0), 0u) << st.Problem;
  EXPECT_FALSE(st.Running);
}

TEST_F(Sidecars, DownloadsAndDigests) {
  Install();
  const int64_t port = FreePortPair();
  RunFake(port);
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  std::vector<std::string> lines;
  auto logf = [&](const std::string& l) { lines.push_back(l); };
  for (const char* q : {"", "?nolen"}) {
    // The query becomes part of the file name, so the second download does not overwrite the
    // first.
    const std::string dest = dir_ + "/dl" + q;
    ASSERT_TRUE(downloadTo(base::Context::Background(), base + "/download/300000" + q, dest, logf).ok());
    auto got = base::ReadFile(dest);
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 300000u);
    EXPECT_EQ(static_cast<unsigned char>((*got)[1000]), (1000 * 7) % 251);
  }
  // A refused download must leave no file that could later pass for a finished one.
  auto missing = downloadTo(base::Context::Background(), base + "/nothing", dir_ + "/nothing", logf);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "HTTP 404 Not Found");
  EXPECT_FALSE(base::FileExists(dir_ + "/nothing"));
  // Zero bytes is a valid download and still creates the file.
  auto empty = downloadTo(base::Context::Background(), base + "/download/0", dir_ + "/empty", logf);
  ASSERT_TRUE(empty.ok()) << empty.message();
  EXPECT_TRUE(base::FileExists(dir_ + "/empty"));

  // A source without a scheme is a local path and is copied; the missing folders a/b are created
  // on the way.
  ASSERT_TRUE(downloadTo(base::Context::Background(), dir_ + "/dl", dir_ + "/a/b/copy", logf).ok());
  auto h1 = fileSHA256(dir_ + "/dl");
  auto h2 = fileSHA256(dir_ + "/a/b/copy");
  ASSERT_TRUE(h1.ok() && h2.ok());
  EXPECT_EQ(*h1, *h2);
  ASSERT_TRUE(base::WriteFile(dir_ + "/abc", "abc", 0644).ok());
  // The published SHA-256 test value for "abc", which checks the digest against the standard and
  // not just against itself.
  EXPECT_EQ(*fileSHA256(dir_ + "/abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(fileSHA256(dir_ + "/none").ok());
  EXPECT_FALSE(downloadTo(base::Context::Background(), dir_ + "/none", dir_ + "/x", logf).ok());
}

}  // namespace
}  // namespace vexil::lake
