// What an S3-compatible store answers: listing pages (XML), error bodies (their Code and the text
// of the error, with the secret and session token masked), the URIs that name a bucket, and the
// instance-metadata service's credentials (served on loopback by this target: the document as
// the input gives it, or a good document whose expiry time is the input).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "base/net.h"
#include "s3lite/client.h"
#include "s3lite/s3lite.h"

using namespace vexil::s3lite;

namespace {

// A metadata service on loopback: a token, one role, and the credentials document of the moment.
class Imds {
 public:
  Imds() {
    auto ln = base::ListenTCP("127.0.0.1:0");
    if (!ln.ok()) std::abort();
    ln_ = std::move(ln).value();
    std::thread([this] { serve(); }).detach();
  }
  std::string endpoint() const { return "http://" + ln_->Addr(); }
  void set(std::string doc) {
    std::lock_guard l(mu_);
    doc_ = std::move(doc);
  }

 private:
  void serve() {
    for (;;) {
      auto c = ln_->Accept();
      if (!c.ok()) return;
      (void)(*c)->SetDeadline(base::DeadlineIn(std::chrono::seconds(5)));
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n.ok()) break;
        req.append(buf, *n);
      }
      std::string body;
      if (req.rfind("PUT /latest/api/token", 0) == 0) {
        body = "token";
      } else if (req.rfind("GET /latest/meta-data/iam/security-credentials/ ", 0) == 0) {
        body = "role\n";
      } else {
        std::lock_guard l(mu_);
        body = doc_;
      }
      std::string ans = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
      (void)(*c)->Write(ans);
      (void)(*c)->Close();
    }
  }
  std::unique_ptr<base::Listener> ln_;
  std::mutex mu_;
  std::string doc_;
};

void credentials(const std::string& doc) {
  static Imds* imds = new Imds();
  imds->set(doc);
  const std::string endpoint = imds->endpoint();
  auto chain = DefaultChain([endpoint](const std::string& name) -> std::optional<std::string> {
    if (name == "AWS_EC2_METADATA_SERVICE_ENDPOINT") return endpoint;
    return std::nullopt;
  });
  (void)chain(base::Context::Background());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      (void)ParseListing(body);
      return 0;
    case 1: {
      Credentials c;
      c.AccessKey = "AKIDEXAMPLE";
      c.SecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
      c.SessionToken = "IQoJb3JpZ2luX2VjEXAMPLETOKEN";
      // The secret and the token somewhere in the body, as a store may echo a request back.
      std::string b = body;
      if (b.size() > 2) {
        b.insert(data[1] % b.size(), c.SessionToken);
        b.insert(data[2] % b.size(), c.SecretKey);
      }
      Error e;
      e.Op = "GET";
      e.Key = "k";
      e.Status = 400 + data[0] % 100;
      e.Body = b;
      base::Status st = MakeError(e, c);
      const Error* d = st.As<Error>();
      for (const std::string* text : {&st.message(), d ? &d->Body : nullptr, d ? &d->Code : nullptr}) {
        if (text == nullptr) continue;
        if (text->find(c.SecretKey) != std::string::npos || text->find(c.SessionToken) != std::string::npos) {
          std::fprintf(stderr, "an error shows a secret: %s\n", text->c_str());
          std::abort();
        }
      }
      (void)NotFound(st);
      return 0;
    }
    case 3: {
      base::Json doc = {{"Code", "Success"}, {"AccessKeyId", "AKID"}, {"SecretAccessKey", "secret"}, {"Token", "t"},
                        {"Expiration", body}};
      credentials(doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      return 0;
    }
    case 4:
      credentials(body);
      return 0;
    default: {
      auto u = ParseURI(body);
      if (u.ok()) {
        if (u->first.empty() || (!u->second.empty() && (u->second.front() == '/' || u->second.back() == '/'))) {
          std::fprintf(stderr, "URI %s read as bucket %s prefix %s\n", body.c_str(), u->first.c_str(),
                       u->second.c_str());
          std::abort();
        }
      }
      return 0;
    }
  }
}
