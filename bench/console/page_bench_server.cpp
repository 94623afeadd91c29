// The two servers the page-load benchmark compares: the console over a library of N head files
// (default 10,000), and a raw Beast handler that answers the requests of the page's first load
// with the console's own answers, recorded once (same bytes, same headers, a thread per connection
// as the console has). Prints "console URL" and "raw URL", then runs until its standard input ends.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "repo/repo.h"
#include "ui/server.h"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace vexil;

struct Answer {
  int status = 404;
  std::map<std::string, std::string> headers;
  std::string body;
};

Answer record(ui::Server& s, const std::string& target) {
  ui::Request r = ui::Request::Make("GET", target);
  ui::Recorder w;
  s.Handler()(r, w);
  return Answer{w.Code(), w.Headers(), w.Body};
}

void serveConn(tcp::socket sock, const std::map<std::string, Answer>* answers, const Answer* missing) {
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(sock, buf, req, ec);
    if (ec) return;
    auto it = answers->find(std::string(req.target()));
    const Answer& a = it == answers->end() ? *missing : it->second;
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    for (const auto& [k, v] : a.headers) res.set(k, v);
    res.body() = a.body;
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  if (!base::InitCrypto().ok()) return 1;
  auto dir = base::MakeTempDir("console-page-bench");
  if (!dir.ok()) return 1;
  const std::string libDir = *dir + "/shelf";
  repo::Options o;
  o.commit_sync = "NORMAL";
  auto opened = repo::Repo::Init(libDir, "shelf", "bench", o);
  if (!opened.ok()) {
    std::fprintf(stderr, "init: %s\n", opened.status().message().c_str());
    return 1;
  }
  std::unique_ptr<repo::Repo> lib = std::move(*opened);
  for (int i = 0; i < files; ++i) {
    base::Json body = {{"hash", fmt::format("{:064x}", i + 1)},
                       {"name", fmt::format("document-{:05d}.txt", i)},
                       {"length", 1000 + i},
                       {"piece_length", 262144},
                       {"mime", "text/plain"}};
    if (auto op = lib->AppendOp("file_add", body); !op.ok()) {
      std::fprintf(stderr, "file_add: %s\n", op.status().message().c_str());
      return 1;
    }
  }

  ui::Server console;
  console.Repo = lib.get();
  if (auto st = console.Listen("127.0.0.1", 0); !st.ok()) return 1;
  std::thread serving([&] { (void)console.Serve(false); });

  // The first load asks for the page, the status, the list and the transfers.
  std::map<std::string, Answer> answers;
  for (const char* t : {"/", "/api/status", "/api/search", "/api/transfers"}) answers[t] = record(console, t);
  const Answer missing = record(console, "/favicon.ico");

  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int rawPort = acceptor.local_endpoint().port();
  std::thread raw([&] {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(io);
      acceptor.accept(sock, ec);
      if (ec) return;
      std::thread(serveConn, std::move(sock), &answers, &missing).detach();
    }
  });

  std::printf("console http://%s\nraw http://127.0.0.1:%d\n", console.BoundAddr().c_str(), rawPort);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  // The raw handler's threads block in accept and read; the process ends under them.
  raw.detach();
  (void)console.Shutdown(base::Context::Background());
  serving.join();
  (void)lib->Close();
  (void)base::RemoveAll(*dir);
  std::fflush(nullptr);
  std::_Exit(0);
}
