// Test helpers: an S3 store on loopback (npm s3rver behind a signature-checking front written with
// botocore) and small outside programs started and stopped by their process ids.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "base/files.h"
#include "base/json.h"
#include "s3lite/client.h"

namespace vexil::s3lite::testing {

inline std::string SourceDir() {
  const char* s = std::getenv("QF_SOURCE_DIR");
  return s != nullptr ? s : "";
}

// One outside program, stopped by its pid: SIGTERM, up to 5 seconds, then SIGKILL; always reaped.
class Proc {
 public:
  // Starts argv[0] (a path) and reads the first line it prints (a port); -1 on failure.
  int Start(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_ = ::fork();
    if (pid_ == 0) {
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
    std::string line;
    char ch;
    while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ::close(fds[0]);
    if (line.empty()) {
      Stop();
      return -1;
    }
    return std::atoi(line.c_str());
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Kills at once (a store that dies mid-request).
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~Proc() { Stop(); }

 private:
  pid_t pid_ = -1;
};

inline constexpr const char* kAccess = "TESTACCESSKEY";
inline constexpr const char* kSecret = "test-secret-key-0123456789";
inline constexpr const char* kToken = "test-session-token-abcdef";

// POSTs a JSON body to a loopback address and returns the answer's body.
inline std::string Post(const std::string& url, const std::string& body) {
  CURL* c = curl_easy_init();
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* p) {
    static_cast<std::string*>(p)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(c);
  curl_easy_cleanup(c);
  return out;
}

// s3rver and its front, one pair per test binary.
class Store {
 public:
  static Store& Get() {
    static Store s;
    return s;
  }
  bool ok() const { return front_ > 0 && s3_ > 0; }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(front_); }
  std::string Control(const std::string& what, const base::Json& body = base::Json::object()) {
    return Post(Endpoint() + "/__control/" + what, base::CanonicalJson(body));
  }
  void Clear() { Control("clear"); }
  void Fault(const base::Json& order) { Control("fault", order); }
  // Ends the pause of a "hold" order.
  void Release() { Control("release"); }
  // (method, key, status) of every request since the last Clear.
  base::Json Log() {
    auto j = base::ParseJson(Control("log"));
    return j.ok() ? *j : base::Json::array();
  }
  void KillS3rver() { s3proc_.Kill(); }
  // Starts s3rver again on the same data and points the front at it.
  bool RestartS3rver() {
    s3_ = StartS3rver();
    Control("upstream", base::Json{{"port", s3_}});
    return s3_ > 0;
  }
  Options ClientOptions(bool token = false) const {
    Options o;
    o.Endpoint = Endpoint();
    o.Region = "us-east-1";
    Credentials c{kAccess, kSecret, token ? kToken : "", {}};
    o.Creds = [c](const base::Context&) -> base::Result<Credentials> { return c; };
    o.Wait = [](const base::Context& ctx, std::chrono::milliseconds) { return !ctx.Done(); };
    o.Env = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    return o;
  }

 private:
  Store() {
    auto d = base::MakeTempDir("s3rver-data");
    if (!d.ok()) return;
    data_ = *d;
    s3_ = StartS3rver();
    if (s3_ <= 0) return;
    const std::string cfg = data_ + "-front.json";
    base::Json keys = base::Json::object();
    keys[kAccess] = kSecret;
    (void)base::WriteFile(cfg, base::CanonicalJson(base::Json{{"keys", keys}, {"upstream", s3_}}));
    front_ = frontProc_.Start({"/usr/bin/python3", SourceDir() + "/engine/s3lite/testdata/front.py", cfg});
  }
  ~Store() {
    frontProc_.Stop();
    s3proc_.Stop();
    if (!data_.empty()) {
      (void)base::RemoveAll(data_);
      ::unlink((data_ + "-front.json").c_str());
    }
  }
  int StartS3rver() {
    // s3rver's continuation tokens use DES, which OpenSSL 3 keeps in its legacy provider.
    return s3proc_.Start({"/usr/bin/node", "--openssl-legacy-provider", SourceDir() + "/engine/s3lite/testdata/s3rver.js",
                          SourceDir() + "/node_modules", data_});
  }
  std::string data_;
  Proc s3proc_, frontProc_;
  int s3_ = -1, front_ = -1;
};

// Fails (not skips) when setup should have installed the store.
#define REQUIRE_STORE()                                                                         \
  ASSERT_TRUE(::vexil::s3lite::testing::Store::Get().ok())                                     \
      << "s3rver (npm, node_modules of the checkout) and python3-botocore are installed by "    \
         "scripts/setup"

}  // namespace vexil::s3lite::testing
