// GET /api/files of the console for libraries of 100 and 10,000 head files, driven by wrk with a
// fixed number of connections, against a raw Boost.Beast handler that answers every request with
// the same recorded bytes and headers on the same thread-per-connection model. The difference is
// what the console's own work per request costs: the dispatcher, the catalog listing and its rows,
// and the JSON writer.
//
//   console_api_bench [seconds=8] [connections=16] [wrk threads=2]
#include <utility>  // before Asio with g++ 12

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <list>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/net.h"
#include "repo/repo.h"
#include "ui/server.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace vexil;

// Prints a Markdown table with one row per library size, giving the request rate and latencies of
// the console and of a server that replays its answer. For each size, main fills a library, serves
// it on a free port, records one answer and puts wrk on the same path. The replay server starts
// only after the console has shut down and its thread has joined, so the two never share the
// machine during a run. It keeps its own copy of the recorded answer, which its connection threads
// read without a lock because nothing changes it once they run.
struct Recorded {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One blocking request over a fresh connection: the answer's headers and body.
Recorded fetchOnce(int port, const std::string& path) {
  Recorded r;
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  http::request<http::empty_body> req(http::verb::get, path, 11);
  req.set(http::field::host, "localhost");
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  // Raises the limit to 4 GiB, as Beast's default for response bodies would fail the read of a
  // larger listing.
  p.body_limit(1ull << 32);
  http::read(s, buf, p);
  for (const auto& f : p.get()) {
    std::string name(f.name_string());
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char can hold.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // These two describe one connection and its framing, so the replay sets its own through
    // keep_alive and prepare_payload.
    if (name == "connection" || name == "transfer-encoding") continue;
    r.headers.emplace_back(name, std::string(f.value()));
  }
  r.body = p.get().body();
  return r;
}

// The anchor: thread per connection, keep-alive, every request answered with the recorded bytes.
class RawServer {
 public:
  explicit RawServer(Recorded rec) : rec_(std::move(rec)), acc_(io_) {
    // Port 0 lets the system pick a free port, which is read back after the bind.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acc_.open(ep.protocol());
    acc_.set_option(tcp::acceptor::reuse_address(true));
    acc_.bind(ep);
    acc_.listen();
    port_ = acc_.local_endpoint().port();
    // Started last, when the socket already listens and the port is known, so a client can connect
    // as soon as the constructor returns.
    thread_ = std::thread([this] { loop(); });
  }
  ~RawServer() {
    // Set before the shutdown below, which wakes the blocked accept with an error; loop then tests
    // the flag again and must find it true to end.
    stop_ = true;
    ::shutdown(acc_.native_handle(), SHUT_RDWR);
    beast::error_code ec;
    acc_.close(ec);
    // This join comes before the walk over conns_, because loop may still be adding to that list
    // until it ends.
    thread_.join();
    // A connection thread ends when its client hangs up, so a client that stays connected would
    // hold the destructor here.
    for (auto& t : conns_) t.join();
  }
  int Port() const { return port_; }

 private:
  void loop() {
    while (!stop_) {
      beast::error_code ec;
      tcp::socket s(io_);
      acc_.accept(s, ec);
      // An error leads back to the test of stop_, so a single failed accept does not end the
      // server.
      if (ec) continue;
      conns_.emplace_back([this, s = std::move(s)]() mutable { serve(s); });
    }
  }
  void serve(tcp::socket& s) {
    // Kept across requests, since a read may take in bytes of the next request that the following
    // round needs.
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(s, buf, req, ec);
      if (ec) break;
      http::response<http::string_body> res(http::status::ok, req.version());
      for (const auto& [k, v] : rec_.headers) res.set(k, v);
      res.body() = rec_.body;
      // Sets Content-Length from the body, so it has to follow the assignment above.
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::write(s, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    beast::error_code ec;
    s.shutdown(tcp::socket::shutdown_both, ec);
  }

  Recorded rec_;
  // Must stay declared before acc_, which is constructed from it and has to be destroyed first.
  asio::io_context io_;
  tcp::acceptor acc_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::list<std::thread> conns_;
};

struct WrkResult {
  double rps = 0;
  std::string p50, p99;
};

WrkResult runWrk(int port, int secs, int conns, int threads) {
  // Joining stderr to the output lets a failure message from the shell or wrk reach the text
  // printed below.
  const std::string cmd = fmt::format("wrk -t{} -c{} -d{}s --latency -H 'Host: localhost' http://127.0.0.1:{}/api/files 2>&1",
                                      threads, conns, secs, port);
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  WrkResult r;
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) r.rps = std::stod(m[1]);
  // The line start and spaces before 50% tie the match to the latency list, away from percentages
  // elsewhere in the report. The value stays text with its unit, such as 612.00us.
  if (std::regex_search(out, m, std::regex("\\n\\s+50%\\s+(\\S+)"))) r.p50 = m[1];
  if (std::regex_search(out, m, std::regex("\\n\\s+99%\\s+(\\S+)"))) r.p99 = m[1];
  // A rate of 0 means that no result was parsed; the table row is still printed, with 0 and empty
  // latencies.
  if (r.rps == 0) std::fprintf(stderr, "%s\n", out.c_str());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int secs = argc > 1 ? std::atoi(argv[1]) : 8;
  // Must be at least the number of threads, or wrk refuses to run.
  const int conns = argc > 2 ? std::atoi(argv[2]) : 16;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  std::printf("| head files | answer bytes | console req/s | console p50 | console p99 | raw Beast req/s | raw p50 | raw p99 |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (int files : {100, 10'000}) {
    auto dir = base::MakeTempDir("console-bench");
    if (!dir.ok()) return 1;
    repo::Options opts;
    opts.commit_sync = "off";
    auto r = repo::Repo::Init(*dir + "/lib", "lib", "bench", opts);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.status().message().c_str());
      return 1;
    }
    for (int i = 0; i < files; ++i) {
      const std::string src = fmt::format("{}/f{}.txt", *dir, i);
      (void)base::WriteFile(src, fmt::format("file number {} of the console benchmark", i));
      repo::AddOpts o;
      // Padding to five digits makes names sort in number order: file 42 becomes doc-00042.txt.
      o.Name = fmt::format("doc-{:05}.txt", i);
      o.Tags = {i % 2 == 0 ? "even" : "odd"};
      auto added = (*r)->AddFileFull(src, o);
      if (!added.ok()) {
        std::fprintf(stderr, "%s\n", added.status().message().c_str());
        return 1;
      }
      std::remove(src.c_str());
    }
    WrkResult console, raw;
    size_t bytes = 0;
    {
      // The block destroys both servers before the library is closed, since srv only borrows the
      // pointer to it.
      ui::Server srv;
      srv.Repo = r->get();
      if (!srv.Listen("127.0.0.1", 0).ok()) return 1;
      // Serve holds its thread until Shutdown is called, so the join has to come after that call.
      std::thread serving([&] { (void)srv.Serve(false); });
      Recorded rec = fetchOnce(srv.BoundPort(), "/api/files");
      bytes = rec.body.size();
      console = runWrk(srv.BoundPort(), secs, conns, threads);
      (void)srv.Shutdown(base::Context::Background());
      serving.join();
      RawServer rs(rec);
      raw = runWrk(rs.Port(), secs, conns, threads);
    }
    std::printf("| %d | %zu | %.0f | %s | %s | %.0f | %s | %s |\n", files, bytes, console.rps, console.p50.c_str(),
                console.p99.c_str(), raw.rps, raw.p50.c_str(), raw.p99.c_str());
    // Shows the finished row before the next, larger library is filled.
    std::fflush(stdout);
    (void)(*r)->Close();
    (void)base::RemoveAll(*dir);
  }
  return 0;
}
