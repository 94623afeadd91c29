// The application's half of the browser bridge: the handler that answers the native-messaging
// host from the unlocked vault, and the bridge's start at application start-up.
#pragma once

#include <string>
#include <vector>

#include "app.h"
#include "bridge/server.h"

namespace quillfort {

// Answers the bridge server's requests. Runs on the server's connection threads: it reads the
// vault only through App::shared and hands everything that touches the window to the window
// thread through App::post.
class bridgeApp : public bridge::Handler {
 public:
  explicit bridgeApp(App& a) : a_(a) {}
  base::Status Fill(const std::string& id, const std::string& url, std::string& username,
                    std::string& password) override;
  base::Result<std::vector<bridge::Login>> Logins(const std::string& url) override;
  void Show() override;
  void Status(bool& locked, bool& hello) override;
  base::Status Unlock() override;

 private:
  App& a_;
};

// Registers the host manifests in the browsers' directories for this program and starts the
// bridge server over the App's data directory, keeping it in App::bridge (App::shutdown closes
// it). Failures are logged and the application goes on without. Called once on the window
// thread at start-up.
void startBridge(App& a);
// The same with the manifest directories given (tests pass temporary ones) and server options.
void startBridge(App& a, const std::vector<std::string>& hostDirs,
                 bridge::ServerOptions opts = {});

}  // namespace quillfort
