/*
 * Registers an S3 backend for the repo's tier storage. The opener holds two callbacks: one checks
 * a root string, the other builds client options, opens a client and wraps it in a TierStore that
 * forwards to it. Installing opens no client; that waits until the open callback runs.
 */
#include "repo/s3tier/s3tier.h"

#include "repo/tierstore.h"
#include "s3lite/client.h"

namespace vexil::repo {

namespace {

// Statuses from the client pass through unchanged, which lets NotFound classify them with the
// client library's own test.
class S3Store final : public TierStore {
 public:
  explicit S3Store(std::unique_ptr<s3lite::Client> c) : c_(std::move(c)) {}
  base::Result<int64_t> Get(const base::Context& ctx, const std::string& key, const Sink& sink) override {
    return c_->Get(ctx, key, sink);
  }
  base::Result<std::pair<int64_t, bool>> Head(const base::Context& ctx, const std::string& key) override {
    return c_->Head(ctx, key);
  }
  base::Status PutFile(const base::Context& ctx, const std::string& key, const std::string& path) override {
    return c_->PutFile(ctx, key, path, "", "application/octet-stream");
  }
  base::Status Delete(const base::Context& ctx, const std::string& key) override { return c_->Delete(ctx, key); }
  base::Status List(const base::Context& ctx, const std::string& prefix,
                    const std::function<base::Status(const std::string& key, int64_t size)>& fn) override {
    return c_->List(ctx, prefix, fn);
  }
  bool NotFound(const base::Status& st) const override { return s3lite::NotFound(st); }

 private:
  std::unique_ptr<s3lite::Client> c_;
};

}  // namespace

void InstallS3TierStore() {
  TierStoreOpener o;
  // Only parses the root, so a malformed one is refused without opening a client.
  o.check = [](const std::string& root) -> base::Status {
    auto parsed = s3lite::ParseURI(root);
    return parsed.ok() ? base::Status() : parsed.status();
  };
  o.open = [](const std::string& root, const TierStoreParams& p)
      -> base::Result<std::pair<std::shared_ptr<TierStore>, std::string>> {
    s3lite::Options so;
    // A caller's env replaces the process environment entirely: a variable it lacks is not looked
    // up there.
    auto env = p.env ? p.env : s3lite::EnvFunc(s3lite::ProcessEnv());
    so.Endpoint = env("VEXIL_S3_ENDPOINT").value_or("");
    so.Region = env("VEXIL_S3_REGION").value_or("");
    so.Env = env;
    // Runs after the environment values are set, so it can override them before Open.
    if (p.adjust) p.adjust(so);
    ASSIGN_OR_RETURN(auto opened, s3lite::Open(root, so));
    return std::pair<std::shared_ptr<TierStore>, std::string>{std::make_shared<S3Store>(std::move(opened.first)),
                                                              std::move(opened.second)};
  };
  SetTierStoreOpener(std::move(o));
}

}  // namespace vexil::repo
