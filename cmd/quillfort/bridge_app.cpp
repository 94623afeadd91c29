/*
 * Lists and fills logins for the page a browser names, and starts the server that carries those
 * requests. Handlers that read load App::shared once and work on that pointer, which may be null;
 * window work is posted to the App. Entries taken from the vault are wiped once the needed fields
 * are copied.
 */
#include "bridge_app.h"

#include <algorithm>

#include "base/log.h"
#include "bridge/host.h"
#include "bridge/register.h"
#include "bridge/site.h"

namespace quillfort {

namespace {

// The server as App holds it.
class heldServer : public BridgeServer {
 public:
  explicit heldServer(std::unique_ptr<bridge::Server> s) : s_(std::move(s)) {}
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<bridge::Server> s_;
};

}  // namespace

void bridgeApp::Status(bool& locked, bool& hello) {
  auto v = a_.shared.load();
  locked = !v || !v->Unlocked();
  hello = false;
}

base::Result<std::vector<bridge::Login>> bridgeApp::Logins(const std::string& url) {
  std::vector<bridge::Login> out;
  auto v = a_.shared.load();
  if (!v) return out;
  const bridge::Page page(url);
  std::vector<vault::Entry> entries = v->Entries();
  for (vault::Entry& e : entries) {
    // Only id, title and username go into the list; a password leaves through Fill alone.
    if (!e.Deleted && page.Matches(e.URL)) out.push_back({e.ID, e.Title, e.Username});
    // Runs for entries that were passed over too, so no element is left unwiped.
    vault::WipeEntry(e);
  }
  // Titles in byte order: "Bank" before "bank".
  std::stable_sort(out.begin(), out.end(),
                   [](const bridge::Login& x, const bridge::Login& y) { return x.Title < y.Title; });
  return out;
}

base::Status bridgeApp::Fill(const std::string& id, const std::string& url, std::string& username,
                             std::string& password) {
  auto v = a_.shared.load();
  if (!v) return base::Error("the vault is not open");
  auto e = v->Get(id);
  // The page must match again now: a login listed for one site is never filled into another.
  bool ok = e && !e->Deleted && bridge::Matches(e->URL, url);
  if (ok) {
    base::Logf("bridge: filled a login on {}", bridge::Site(url));
    username = e->Username;
    password = e->Password;
  }
  // The wipe comes before the refusal returns, so a login that was looked up but not filled is
  // cleared as well.
  if (e) vault::WipeEntry(*e);
  if (!ok) return base::Error("that login is not for this site");
  return {};
}

void bridgeApp::Show() {
  // The closure holds the App pointer and not the handler, so it does not depend on the handler
  // still existing when it runs.
  App* a = &a_;
  a_.post([a] {
    if (a->seams.raise) a->seams.raise();
  });
}

base::Status bridgeApp::Unlock() {
  Show();
  App* a = &a_;
  a_.post([a] {
    // Checked when the closure runs, not when the request arrived: a job started in between makes
    // busy non-empty and the request is dropped.
    if (a->scr == scrLocked && a->busy.empty() && a->bioEnabled && a->bioAvail) a->unlockBio();
  });
  return {};
}

void startBridge(App& a, const std::vector<std::string>& hostDirs, bridge::ServerOptions opts) {
  if (a.dataDir.empty()) return;
  if (auto exe = bridge::Executable(); exe.ok()) {
    base::Status st = bridge::Register(hostDirs, *exe);
    // A failed registration is only logged; the server below still starts.
    if (!st.ok()) base::Logf("bridge: registering with the browsers: {}", st.message());
  }
  auto srv = bridge::Server::Serve(a.dataDir, std::make_shared<bridgeApp>(a), opts);
  if (!srv.ok()) {
    base::Logf("bridge: {}", srv.status().message());
    return;
  }
  // Set on success only, so a null App::bridge means no server was started.
  a.bridge = std::make_unique<heldServer>(std::move(*srv));
}

void startBridge(App& a) {
  std::vector<std::string> dirs;
  auto cfg = bridge::UserConfigDir();
  if (cfg.ok()) {
    dirs = bridge::HostDirs(*cfg);
  } else if (!a.dataDir.empty()) {
    base::Logf("bridge: registering with the browsers: {}", cfg.status().message());
  }
  startBridge(a, dirs);
}

}  // namespace quillfort
