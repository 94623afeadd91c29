// The host program on loopback: joining by link as a process (fresh, detached, rerun, refused),
// invitation links for the node running here, usage and input errors. The inviting node is the
// test-only node program, which holds a file for the joiner to take.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <regex>
#include <thread>

#include "base/files.h"
#include "base/net.h"
#include "repo/testutil_test.h"
#include "stun/coturn_test.h"
#include "tests/natlab.h"

namespace {

using namespace std::chrono_literals;

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the host program in cwd with the arguments (each quoted), collecting both outputs.
Ran Brel(const std::string& cwd, const std::string& args) {
  Ran r;
  const std::string errFile = cwd + "/.stderr";
  std::string cmd = fmt::format("cd '{}' && '{}' {} 2>'{}'", cwd, QF_BRELMONT_BIN, args, errFile);
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) r.out += buf;
  int st = p != nullptr ? ::pclose(p) : -1;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.err = base::ReadFile(errFile).value_or("");
  std::remove(errFile.c_str());
  return r;
}

// The pid of the node the node-state file names (0 when none).
int StatePid(const std::string& dir) {
  std::string s = base::ReadFile(dir + "/.vexil/node-state.json").value_or("");
  std::smatch m;
  if (!std::regex_search(s, m, std::regex("\"pid\":([0-9]+)"))) return 0;
  return std::stoi(m[1]);
}

void StopByPid(int pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
}

// The test-only node program as a child process on loopback, driven by line commands.
class LocalNode {
 public:
  LocalNode(const std::vector<std::string>& argv, const std::string& log) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 2);
      std::vector<std::string> args = argv;
      std::vector<char*> a;
      for (auto& s : args) a.push_back(s.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = ::fdopen(in[1], "w");
    out_ = ::fdopen(out[0], "r");
  }
  ~LocalNode() {
    (void)Cmd("stop");
    ::waitpid(pid_, nullptr, 0);
    std::fclose(in_);
    std::fclose(out_);
  }
  std::string Cmd(const std::string& line) {
    std::fprintf(in_, "%s\n", line.c_str());
    std::fflush(in_);
    char buf[16384];
    if (std::fgets(buf, sizeof buf, out_) == nullptr) return "<gone>";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

TEST(Brelmont, JoinByLinkAsAProcess) {
  signal(SIGPIPE, SIG_IGN);
  vexil::repo::testing::TempDir dir;
  // A STUN server on loopback: no test asks the internet.
  vexil::stun::testing::Coturn coturn;
  ASSERT_EQ(coturn.Start(), "");
  const std::string stun = "--stun " + coturn.Addr();
  LocalNode inviter({QF_REVERSE_NODE, dir.Sub("inviter"), "inviter", "0", "600000", "120000", coturn.Addr()},
                    dir.Sub("inviter.log"));
  ASSERT_EQ(inviter.Cmd("start circle"), "ok");
  ASSERT_EQ(inviter.Cmd("add notes.txt 20000").size(), 64u);
  const std::string files = inviter.Cmd("files");
  const std::string link = inviter.Cmd("invite 127.0.0.1:" + inviter.Cmd("port"));
  ASSERT_EQ(link.rfind("vexil://127.0.0.1:", 0), 0u) << link;

  // A fresh directory: joined, detached, running.
  const std::string joiner = dir.Sub("joiner");
  ASSERT_TRUE(base::MakeDirs(joiner, 0755).ok());
  Ran first = Brel(joiner, fmt::format("join '{}' {} --detach", link, stun));
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("initialised library \"circle\" here as node"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("library: 1 files"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("node running as process"), std::string::npos) << first.out;
  const int pid = StatePid(joiner);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "the detached node is not running";

  // The running node makes links for itself.
  Ran inv = Brel(joiner, "invite 127.0.0.1:27999");
  EXPECT_EQ(inv.status, 0) << inv.err;
  EXPECT_EQ(inv.out.rfind("vexil://127.0.0.1:27999/circle?", 0), 0u) << inv.out;
  StopByPid(pid);
  EXPECT_NE(::kill(pid, 0), 0) << "the detached node did not stop";
  EXPECT_NE(base::ReadFile(joiner + "/.vexil/node-state.json").value_or("").find("\"port\":0"), std::string::npos);

  // A rerun in the same directory syncs without initialising.
  Ran again = Brel(joiner, fmt::format("join '{}' {} --detach", link, stun));
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("initialised"), std::string::npos) << again.out;
  StopByPid(StatePid(joiner));

  // Another library's directory, a link to a node that is not the one answering, input errors.
  const std::string other = dir.Sub("other");
  ASSERT_TRUE(base::MakeDirs(other, 0755).ok());
  {
    LocalNode otherNode({QF_REVERSE_NODE, other + "/lib", "o", "0", "600000", "120000", coturn.Addr()},
                        dir.Sub("other.log"));
    ASSERT_EQ(otherNode.Cmd("start elsewhere"), "ok");
  }
  Ran refused = Brel(other + "/lib", fmt::format("join '{}' {}", link, stun));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("one library per circle"), std::string::npos) << refused.err;

  std::string wrong = link.substr(0, link.find('#') + 1) + std::string(64, 'f');
  const std::string fresh = dir.Sub("fresh");
  ASSERT_TRUE(base::MakeDirs(fresh, 0755).ok());
  Ran impostor = Brel(fresh, fmt::format("join '{}' {}", wrong, stun));
  EXPECT_EQ(impostor.status, 1) << impostor.out;
  EXPECT_EQ(impostor.err.rfind("brelmont: ", 0), 0u) << impostor.err;

  Ran bad = Brel(fresh, "join not-a-link");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "brelmont: not a vexil:// link\n");
  EXPECT_EQ(Brel(fresh, "join").status, 2);
  EXPECT_EQ(Brel(fresh, "ui --port nine").status, 2);
  EXPECT_EQ(Brel(fresh, "frob").status, 2);
  // Asking for help prints the usage on standard output and succeeds, alone or after a command.
  for (const char* ask : {"--help", "-h", "help", "ui --help", "join --help"}) {
    Ran help = Brel(fresh, ask);
    EXPECT_EQ(help.status, 0) << ask;
    EXPECT_EQ(help.out.rfind("usage: brelmont ui ", 0), 0u) << ask << ": " << help.out << help.err;
    EXPECT_EQ(help.err, "") << ask;
  }
  EXPECT_EQ(inviter.Cmd("files"), files);
}

// "brelmont ui" serves its console on a free port by default and records the address in the
// node-state file beside the port; "--ui-port -1" turns the console off.
TEST(Brelmont, UIServesTheConsole) {
  signal(SIGPIPE, SIG_IGN);
  vexil::repo::testing::TempDir dir;
  auto runUI = [&](const std::string& lib, std::vector<std::string> extra) {
    const std::string cwd = dir.Sub(lib);
    EXPECT_TRUE(base::MakeDirs(cwd, 0755).ok());
    const std::string log = dir.Sub(lib + ".log");
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<std::string> args = {QF_BRELMONT_BIN, "ui", "--port", "0"};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> a;
      for (auto& x : args) a.push_back(x.data());
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      ::_exit(127);
    }
    return pid;
  };
  // The state file once it names a port: its text.
  auto state = [&](const std::string& lib) {
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60); std::chrono::steady_clock::now() < end;) {
      std::string s = base::ReadFile(dir.Sub(lib) + "/.vexil/node-state.json").value_or("");
      if (std::regex_search(s, std::regex("\"port\":[1-9]"))) return s;
      std::this_thread::sleep_for(50ms);
    }
    return std::string();
  };

  pid_t pid = runUI("withui", {});
  const std::string s = state("withui");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s, m, std::regex("\"ui\":\"http://127\\.0\\.0\\.1:([0-9]+)\""))) << s;
  const int port = std::stoi(m[1]);
  auto conn = base::DialTCP(base::JoinHostPort("127.0.0.1", port), 5s);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->Write("GET /api/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n").ok());
  (void)(*conn)->SetReadDeadline(base::DeadlineIn(10s));
  std::string got;
  char buf[4096];
  for (;;) {
    auto k = (*conn)->Read(buf, sizeof buf);
    if (!k.ok() || *k == 0) break;
    got.append(buf, *k);
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got;
  EXPECT_NE(got.find("\"library\":\"withui\""), std::string::npos) << got;
  StopByPid(pid);
  ::waitpid(pid, nullptr, 0);
  const std::string log = base::ReadFile(dir.Sub("withui.log")).value_or("");
  EXPECT_NE(log.find(fmt::format("ui: http://127.0.0.1:{}/", port)), std::string::npos) << log;

  pid_t off = runUI("noui", {"--ui-port", "-1"});
  const std::string s2 = state("noui");
  EXPECT_FALSE(s2.empty());
  EXPECT_EQ(s2.find("\"ui\""), std::string::npos) << s2;
  StopByPid(off);
  ::waitpid(off, nullptr, 0);
  EXPECT_NE(base::ReadFile(dir.Sub("noui.log")).value_or("").find("api off"), std::string::npos);
}

}  // namespace
