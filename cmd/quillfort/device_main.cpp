// A test-only device: one headless App in this process, obeying one command per line on standard
// input and answering one line per command on standard output. Two of them, each in a network
// namespace of its own, make the two-device scenarios.
//
//   home <dir>            open the App over that data directory (first command)
//   create <password>     make the vault (waits for the job)
//   unlock <password>     unlock (waits)
//   save <title> <user> <password>   a new login; "save-id <id> <title> …" edits one
//   list                  the titles of the logins, "|"-separated
//   invite <address>      a pairing link naming the address
//   offer                 open a pairing offer and print its code
//   send-code <code>      answer a code (waits)
//   join <link>           pair by a pasted link (waits for the job)
//   wait-screen <n> <s>   drain until the screen is n, at most s seconds
//   sync                  a pass asked for by the user; waits for its report
//   peers | id | state | lastsync | remove <id> | lock | stop
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "app.h"

using namespace quillfort;

namespace {

std::unique_ptr<App> app;

void say(const std::string& s) {
  std::cout << s << std::endl;
}

std::string state() {
  return "screen=" + std::to_string(app->scr) + " busy=" + app->busy + " err=" + app->err + " flash=" + app->flash;
}

void waitJob(int seconds = 120) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  app->Drain();
  while (!app->busy.empty() && std::chrono::steady_clock::now() < until) {
    app->DrainWait(std::chrono::milliseconds(50));
  }
}

std::string rest(std::istringstream& in) {
  std::string r;
  std::getline(in, r);
  size_t b = r.find_first_not_of(' ');
  return b == std::string::npos ? "" : r.substr(b);
}

}  // namespace

int main() {
  std::string line;
  vault::Options fast;
  fast.kdf_time = 1;
  fast.kdf_memory_kib = 8 * 1024;
  fast.kdf_threads = 1;
  while (std::getline(std::cin, line)) {
    if (app) app->Drain();
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "home") {
      Seams s;
      s.vaultOpts = fast;
      app = std::make_unique<App>(s, rest(in));
      waitJob();
      say(state());
    } else if (!app) {
      say("error: no app yet");
    } else if (cmd == "create") {
      app->masterNew.setText(rest(in));
      app->masterRe.setText(app->masterNew.text());
      app->createVault();
      waitJob();
      say(state());
    } else if (cmd == "unlock") {
      app->unlockPw.setText(rest(in));
      app->unlock();
      waitJob();
      say(state());
    } else if (cmd == "save" || cmd == "save-id") {
      std::string id, title, user, pass;
      if (cmd == "save-id") in >> id;
      in >> title >> user >> pass;
      app->openEntry(id);
      app->fTitle.setText(title);
      app->fUser.setText(user);
      app->fPass.setText(pass);
      app->save();
      say(state());
    } else if (cmd == "list") {
      std::string out;
      for (const auto& e : app->rows) {
        auto full = app->v->Get(e.ID);
        out += e.Title + "=" + (full ? full->Password : std::string()) + "@" + e.ID + "|";
      }
      say("rows " + out);
    } else if (cmd == "invite") {
      app->inviteAddrs = {rest(in)};
      app->inviteAt = 0;
      say(app->makeInvite() ? "link " + app->inviteLink.text() : "error " + app->err);
    } else if (cmd == "offer") {
      app->scr = scrJoin;
      app->startOffer();
      say(app->offer ? "code " + app->offer->Code() : "error " + app->offerErr);
    } else if (cmd == "send-code") {
      app->sendToOffer(rest(in));
      waitJob();
      say(state());
    } else if (cmd == "join") {
      app->scr = scrJoin;
      std::string link = rest(in);
      app->joinLink.setText(link);
      app->startNode(link);
      waitJob();
      say(state());
    } else if (cmd == "wait-screen") {
      int want = 0, secs = 0;
      in >> want >> secs;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
      while (app->scr != want && std::chrono::steady_clock::now() < until) {
        app->DrainWait(std::chrono::milliseconds(50));
      }
      waitJob();
      say(state());
    } else if (cmd == "sync") {
      app->err.clear();
      app->flash.clear();
      app->syncNow();
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (app->syncAsked && std::chrono::steady_clock::now() < until) {
        app->DrainWait(std::chrono::milliseconds(50));
      }
      say(state());
    } else if (cmd == "peers") {
      std::string out;
      if (app->node) {
        for (const auto& p : app->node->Peers()) out += p.Name + "=" + p.ID + "|";
      }
      say("peers " + out);
    } else if (cmd == "id") {
      say("id " + (app->node ? app->node->ID() : std::string()));
    } else if (cmd == "lastsync") {
      auto [at, why] = app->node ? app->node->LastSync() : std::pair<base::WallTime, std::string>{};
      say("lastsync " + std::to_string(at.time_since_epoch().count() != 0) + " " + why);
    } else if (cmd == "remove") {
      std::string id = rest(in);
      node::Peer p;
      for (const auto& q : app->node->Peers()) {
        if (q.ID == id) p = q;
      }
      if (p.ID.empty()) {
        p.ID = id;
        p.Name = id.substr(0, 8);
      }
      app->removeDevice(p);
      waitJob();
      say(state());
    } else if (cmd == "lock") {
      app->lock();
      say(state());
    } else if (cmd == "state") {
      say(state());
    } else if (cmd == "stop") {
      auto t0 = std::chrono::steady_clock::now();
      app->shutdown();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      say("stopped " + std::to_string(ms));
      app.reset();
      return 0;
    } else {
      say("error: unknown command " + cmd);
    }
  }
  if (app) app->shutdown();
  return 0;
}
