// One blob of TIER_BENCH_MB MiB (1024 unless set) to and from s3rver on loopback, in MB/s
// (10^6 bytes a second), each against outside programs moving the same bytes:
//
//   up:    PutFile (SHA-256 of the file, then the signed PUT)
//          against sha256sum, then curl --aws-sigv4 -H "x-amz-content-sha256: <that hash>" -T
//   down:  the tier fetch (EnsureBlob: GET into a temporary file, verify against the name, rename)
//          and a bare Get into a file
//          against curl -o of the same object, and sha256sum of the fetched file
//
// curl is told the payload hash with -H on both ways, as the store requires the header.
//
// s3rver runs without the tests' signature-checking front (it is a test aid, not a store). The
// page cache is warm for every step. Usage: tier_bench [node_modules directory].
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "repo/repo.h"
#include "repo/s3tier/s3tier.h"
#include "s3lite/client.h"

namespace s3lite = vexil::s3lite;

namespace {

using Clock = std::chrono::steady_clock;

// The SHA-256 of no bytes: the payload hash of a GET, which s3rver requires as a header.
constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Runs argv (argv[0] a path); stdout into *out when given, else to /dev/null. Exit status.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr, bool readPort = false,
        pid_t* keep = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  if (readPort) {
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') got.push_back(ch);
    ::close(fds[0]);
    if (out) *out = got;
    if (keep) *keep = pid;
    return 0;
  }
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) *out = got;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void StopPid(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    ::usleep(100000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

double Secs(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Report {
  double bytes;
  void Line(const char* what, double s) {
    std::printf("%-58s %8.2f s %9.1f MB/s\n", what, s, bytes / s / 1e6);
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const char* mbEnv = std::getenv("TIER_BENCH_MB");
  const int64_t mb = mbEnv ? std::atoll(mbEnv) : 1024;
  const int64_t size = mb << 20;
  vexil::repo::InstallS3TierStore();
  const std::string modules = argc > 1 ? argv[1] : std::string(QF_SOURCE_DIR) + "/node_modules";
  const std::string root = *base::MakeTempDir("tier-bench");
  const std::string data = root + "/s3rver";
  (void)base::MakeDirs(data, 0755);

  std::string portText;
  pid_t s3pid = -1;
  Run({"/usr/bin/node", "--openssl-legacy-provider", std::string(QF_SOURCE_DIR) + "/engine/s3lite/testdata/s3rver.js",
       modules, data},
      &portText, true, &s3pid);
  if (portText.empty()) {
    std::fprintf(stderr, "s3rver did not start (node_modules: %s)\n", modules.c_str());
    StopPid(s3pid);
    return 1;
  }
  const std::string endpoint = "http://127.0.0.1:" + portText;

  // The file: pseudo-random bytes, so that nothing on the way can shortcut them.
  const std::string src = root + "/blob.bin";
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> buf((1 << 20) / 8);
    for (int64_t i = 0; i < mb; ++i) {
      for (auto& w : buf) w = rng();
      if (::write(fd, buf.data(), 1 << 20) != (1 << 20)) return 1;
    }
    ::close(fd);
  }

  s3lite::Options so;
  so.Endpoint = endpoint;
  so.Region = "us-east-1";
  so.Creds = [](const base::Context&) -> base::Result<s3lite::Credentials> {
    return s3lite::Credentials{"S3RVER", "S3RVER", "", {}};
  };
  so.Env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  auto client = s3lite::Client::New("bench", so);
  const auto bg = base::Context::Background();
  if (!client.ok() || !(*client)->CreateBucket(bg).ok()) {
    std::fprintf(stderr, "bucket not made\n");
    StopPid(s3pid);
    return 1;
  }

  vexil::repo::Options ro;
  ro.env = [&](const std::string& k) -> std::optional<std::string> {
    if (k == "VEXIL_S3_ENDPOINT") return endpoint;
    if (k == "AWS_EC2_METADATA_SERVICE_ENDPOINT") return std::string("http://127.0.0.1:1");
    return std::nullopt;
  };
  ro.tier_client = [&](s3lite::Options& o) { o.Creds = so.Creds; };
  auto lib = vexil::repo::Repo::Init(root + "/lib", "bench", "bench", ro);
  if (!lib.ok()) return 1;
  auto& r = **lib;
  auto name = r.AddFile(src, {}, {});
  if (!name.ok()) {
    std::fprintf(stderr, "import: %s\n", name.status().message().c_str());
    return 1;
  }
  const std::string key = "tier/blobs/" + *name;
  Report rep{static_cast<double>(size)};
  std::printf("blob of %lld MiB (%s), s3rver at %s\n", static_cast<long long>(mb), name->substr(0, 12).c_str(),
              endpoint.c_str());
  int failures = 0;

  // ---- Up -------------------------------------------------------------------------------------
  auto t0 = Clock::now();
  std::string sum;
  failures += Run({"/usr/bin/sha256sum", src}, &sum) != 0;
  auto t1 = Clock::now();
  const std::string hash = sum.substr(0, 64);
  failures += Run({"/usr/bin/curl", "-sS", "-f", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", "S3RVER:S3RVER",
                   "-H", "x-amz-content-sha256: " + hash, "-T", src, endpoint + "/bench/curl/" + *name}) != 0;
  auto t2 = Clock::now();
  rep.Line("sha256sum", Secs(t0, t1));
  rep.Line("curl --aws-sigv4 -T (PUT)", Secs(t1, t2));
  rep.Line("sha256sum + curl PUT", Secs(t0, t2));

  t0 = Clock::now();
  auto put = (*client)->PutFile(bg, key, src, "", "application/octet-stream");
  t1 = Clock::now();
  if (!put.ok()) {
    std::fprintf(stderr, "PutFile: %s\n", put.message().c_str());
    ++failures;
  }
  rep.Line("PutFile (SHA-256, then PUT)", Secs(t0, t1));

  // ---- Down -----------------------------------------------------------------------------------
  if (!r.AttachBlobTier("s3://bench/tier").ok()) return 1;
  const std::string local = r.BlobPath(*name);
  ::unlink(local.c_str());
  t0 = Clock::now();
  auto fetched = r.EnsureBlob(bg, *name);
  t1 = Clock::now();
  if (!fetched.ok()) {
    std::fprintf(stderr, "EnsureBlob: %s\n", fetched.status().message().c_str());
    ++failures;
  }
  rep.Line("tier fetch (EnsureBlob: GET, verify, rename)", Secs(t0, t1));

  const std::string got = root + "/get.bin";
  {
    int fd = ::open(got.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    t0 = Clock::now();
    auto n = (*client)->Get(bg, key, [&](std::string_view chunk) -> base::Status {
      size_t off = 0;
      while (off < chunk.size()) {
        ssize_t w = ::write(fd, chunk.data() + off, chunk.size() - off);
        if (w < 0) return base::Error("write failed");
        off += static_cast<size_t>(w);
      }
      return base::Status();
    });
    t1 = Clock::now();
    ::close(fd);
    if (!n.ok()) ++failures;
    rep.Line("bare Get into a file", Secs(t0, t1));
    ::unlink(got.c_str());
  }

  const std::string curlOut = root + "/curl.bin";
  t0 = Clock::now();
  failures += Run({"/usr/bin/curl", "-sS", "-f", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", "S3RVER:S3RVER",
                   "-H", "x-amz-content-sha256: " + std::string(kEmptySha256), "-o", curlOut, endpoint + "/bench/" + key}) != 0;
  t1 = Clock::now();
  failures += Run({"/usr/bin/sha256sum", curlOut}, &sum) != 0;
  t2 = Clock::now();
  if (sum.substr(0, 64) != hash) ++failures;
  rep.Line("curl -o (GET)", Secs(t0, t1));
  rep.Line("sha256sum of the fetched file", Secs(t1, t2));
  rep.Line("curl -o + sha256sum", Secs(t0, t2));

  (void)r.Close();
  StopPid(s3pid);
  (void)base::RemoveAll(root);
  if (failures) std::fprintf(stderr, "%d step(s) failed\n", failures);
  return failures ? 1 : 0;
}
