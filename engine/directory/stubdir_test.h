// A stand-in for the library directory service, on loopback in the test process: it checks every
// publish and withdrawal as a careful service would (the node id in the path, the key, the
// signature over the canonical bytes; a withdrawal's label, time and signature), keeps what it
// accepted, and lists it with any extra records a test plants.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/http.h"
#include "base/json.h"
#include "base/net.h"
#include "directory/directory.h"
#include "keys/keys.h"

namespace vexil::directory::testing {

// A one-thread HTTP server whose behaviour tests steer while it runs. The test thread changes
// settings and reads back copies, the server thread answers requests, and mu_ stands between them.
class StubDirectory {
 public:
  struct Seen {
    std::string method, path, contentType, body;
  };

  StubDirectory() {
    // Port 0 lets the system pick a free port, which URL() reads back. Listening starts before the
    // thread does, so a client can connect as soon as the constructor returns.
    auto l = base::ListenTCP("127.0.0.1:0");
    if (!l.ok()) std::abort();
    listener_ = std::move(l).value();
    thread_ = std::thread([this] { serve(); });
  }
  // Closing the listener makes Accept fail, which ends serve(). The join must come before the
  // members are destroyed, because the thread uses them.
  ~StubDirectory() {
    (void)listener_->Close();
    thread_.join();
  }
  // The trailing slash makes the client's trimming part of what each test exercises.
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/", listener_->Port()); }

  // Records listed after the accepted ones, as given.
  void Plant(base::Json rec) {
    std::lock_guard<std::mutex> l(mu_);
    planted_.push_back(std::move(rec));
  }
  // A status and body the next requests get instead of the normal answer (0: normal again).
  void Fail(int status, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    failStatus_ = status;
    failBody_ = std::move(body);
  }
  // The list answer is padded past this many bytes (0: not padded).
  void PadListTo(size_t n) {
    std::lock_guard<std::mutex> l(mu_);
    pad_ = n;
  }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // The accepted records by node id.
  std::map<std::string, base::Json> Accepted() {
    std::lock_guard<std::mutex> l(mu_);
    return accepted_;
  }

 private:
  // Connections are handled one at a time, so requests are recorded in the order they were
  // accepted.
  void serve() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c.ok()) return;
      handle(**c);
      (void)(*c)->Close();
    }
  }

  static std::string lower(std::string s) {
    // The cast matters: tolower is undefined for negative values, which a plain char may hold.
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  // Reads one request, answers it and leaves the closing to serve(). A client that disconnects or
  // stalls before the full request arrives gets no answer and is not recorded.
  void handle(base::Conn& c) {
    (void)c.SetDeadline(base::DeadlineIn(std::chrono::seconds(10)));
    std::string in;
    char buf[65536];
    size_t headEnd = std::string::npos;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      in.append(buf, *n);
    }
    Seen s;
    // Splits the request line at its first two spaces: "PUT /v1/dir/ab HTTP/1.1" gives the method
    // "PUT" and the path "/v1/dir/ab".
    size_t sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
    s.method = in.substr(0, sp1);
    s.path = in.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    bool expect = false;
    // Starts after the request line. headEnd is where the last header's line break begins, so
    // stepping past that break ends the loop.
    for (size_t at = in.find("\r\n") + 2; at < headEnd;) {
      size_t nl = in.find("\r\n", at);
      std::string line = in.substr(at, nl - at);
      size_t colon = line.find(':');
      std::string name = lower(line.substr(0, colon)), value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (name == "content-length") length = std::stoul(value);
      if (name == "content-type") s.contentType = value;
      if (name == "expect") expect = true;
      at = nl + 2;
    }
    // A client that sent Expect may hold its body back until it sees this interim answer, so it
    // must go out before the body is read.
    if (expect) (void)c.Write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
    // The read that completed the head may have brought part of the body along; the loop below
    // fetches the rest.
    s.body = in.substr(headEnd + 4);
    while (s.body.size() < length) {
      auto n = c.Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) return;
      s.body.append(buf, *n);
    }
    auto [status, body] = answer(s);
    {
      // Recorded before the answer is written, so a test that has its answer finds the request in
      // Requests(). The lock is taken only now because answer() takes the same non-recursive mutex
      // itself.
      std::lock_guard<std::mutex> l(mu_);
      seen_.push_back(s);
    }
    (void)c.Write(fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                              "Connection: close\r\n\r\n",
                              status, base::HttpStatusReason(status), body.size()));
    (void)c.Write(body);
  }

  std::pair<int, std::string> answer(const Seen& s) {
    std::lock_guard<std::mutex> l(mu_);
    // A forced failure comes before any processing, so a publish sent meanwhile is not kept,
    // though it still appears in Requests().
    if (failStatus_ != 0) return {failStatus_, failBody_};
    const std::string prefix = "/v1/dir/";
    if (s.method == "GET" && s.path == "/v1/dir") {
      base::Json list = base::Json::array();
      // Accepted records come first, in node id order, then planted ones in the order they were
      // added; tests index the list by this.
      for (const auto& [id, rec] : accepted_) list.push_back(rec);
      for (const auto& rec : planted_) list.push_back(rec);
      std::string text = base::Json{{"entries", list}}.dump();
      if (pad_ > 0) {
        base::Json padded = base::Json{{"entries", list}, {"pad", std::string(pad_, 'x')}};
        text = padded.dump();
      }
      return {200, text};
    }
    if (s.path.rfind(prefix, 0) != 0) return {404, "{}"};
    const std::string id = s.path.substr(prefix.size());
    auto body = base::ParseJson(s.body);
    if (!body.ok() || !body->is_object()) return {400, "not json"};
    if (s.contentType != "application/json") return {400, "content type"};
    const std::string pubHex = base::JsonText(*body, "pubkey"), sigHex = base::JsonText(*body, "sig");
    if (s.method == "PUT") {
      Entry e = EntryFromJson((*body)["entry"]);
      if (e.NodeID != id) return {400, "the path names another node"};
      // Uses the client's own Verify, so publisher and stub agree on the canonical bytes. A
      // repeated publish replaces the node's earlier record.
      if (auto st = Verify(e, pubHex, sigHex); !st.ok()) return {400, "refused: " + st.message()};
      accepted_[id] = *body;
      return {200, "{\"ok\":true}"};
    }
    if (s.method == "DELETE") {
      const std::string nonce = base::JsonText(*body, "nonce");
      if (nonce.rfind(std::string(kUnpublishLabel), 0) != 0) return {400, "not a withdrawal"};
      // The leading "0" keeps stoll from throwing on an empty or non-numeric rest: it parses as 0,
      // and the time check then refuses it.
      const int64_t at = std::stoll("0" + nonce.substr(kUnpublishLabel.size()));
      const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      // Accepts five minutes (300,000 ms) of difference in either direction.
      if (at < now - 300'000 || at > now + 300'000) return {400, "stale withdrawal"};
      auto pub = base::HexDecode(pubHex);
      auto sig = base::HexDecode(sigHex);
      // Both decodes are tested before use. The key must hash to the id in the path, and the
      // signature must cover the nonce text exactly as received.
      if (!pub.ok() || !sig.ok() || NodeIDOf(*pub) != id || !keys::VerifyOp(*pub, nonce, *sig)) {
        return {400, "refused withdrawal"};
      }
      accepted_.erase(id);
      return {200, "{\"ok\":true}"};
    }
    return {404, "{}"};
  }

  std::unique_ptr<base::Listener> listener_;
  std::thread thread_;
  // Guards all the fields below it.
  std::mutex mu_;
  std::map<std::string, base::Json> accepted_;
  std::vector<base::Json> planted_;
  std::vector<Seen> seen_;
  int failStatus_ = 0;
  std::string failBody_;
  size_t pad_ = 0;
};

}  // namespace vexil::directory::testing
