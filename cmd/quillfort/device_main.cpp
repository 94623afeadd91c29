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
//   save-site <title> <user> <password> <website>   a new login with its website
//   bridge                start the browser bridge (manifests under the user's configuration
//                         directory, "bridge.json" in the data directory)
//   wait-title <t> <s>    drain until a login titled t is listed: "seen <ms>" or "missing"
//   bulk <n>              save n logins at once
//   cpu                   this process's CPU seconds so far
//   pass-cost <n>         run n passes here; CPU milliseconds per pass
//   joined                rounds, rounds ms and pull ms of the join that made this library
//   addresses             this device's pairing addresses, best first
//   heads <prefix>        how many current versions the library holds under the prefix
//   drain <s>             run completions for s seconds
//   know <name> <id> <host> <port>   remember a peer at that address
//   removed-self          who removed this device and when, as its screens show it
//   edit <id> <field>=<value> …   open that login, type into the named fields (title, user, pass,
//                         url, notes; values without spaces) and Save; "type" does the same
//                         without saving
//   slow <s>              (before home) the vault's clock runs s seconds behind (ahead when negative)
//   name <device>         the device name used by create and join
//   arriving <id>         "arriving <1 when a version of that login is on its way> <versions skipped>"
//   resave                Save the open form again
//   delete <id>           open that login and delete it (confirmed)
//   show <id>             one login's fields: "login <title>|<user>|<pass>|<url>|<notes>" or "login none"
//   hide <id> | unhide    move the blobs of that login's current versions out of this device's
//                         store (a version whose bytes no peer can fetch from here) and back
//   damage <id>           flip a byte of the copy here of that login's current versions
//   unread                the list's note about logins that cannot be read (empty when none)
//   sync-line             the sync line of the unlock and list screens
//   disk                  the full-disk note the screens show ("disk room" when there is none)
//   close-notes           close the one-time notes (state ends in " notes=…" while there are any,
//                         " | " between them)
//   retry                 the failure screen's "Try again" (waits)
//   failure               the failure screen's text: "failure <body>"
//   change-pw <new> <old> change the master password (waits; the old one may hold spaces)
//   devices               the Devices screen's rows of the other devices, in its order:
//                         "<name>=<id> · <its line>|" each
//   peers | id | state | lastsync | remove <id> | lock | stop
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>

#include "app.h"
#include "bridge_app.h"
#include "repo/repo.h"
#include "screens/text.h"

using namespace quillfort;

namespace {

std::unique_ptr<App> app;

void say(const std::string& s) {
  std::cout << s << std::endl;
}

// The clock of a device whose clock is wrong: the system's, some time behind.
struct SlowClock : base::Clock {
  base::WallTime Now() const override { return base::SystemClock().Now() - behind; }
  std::chrono::seconds behind{0};
} slowClock;

std::string state() {
  std::string notes;
  for (const std::string& n : app->notes) notes += (notes.empty() ? " notes=" : " | ") + n;
  return "screen=" + std::to_string(app->scr) + " busy=" + app->busy + " err=" + app->err + " flash=" + app->flash +
         notes;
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

// Standard input is read on a thread of its own, so the main thread (the App's window thread) keeps
// running completions between commands, as a window's frame loop would.
std::mutex linesMu;
std::condition_variable linesCv;
std::deque<std::string> lines;
bool eof = false;
std::atomic<App*> current{nullptr};

bool nextLine(std::string& line) {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(linesMu);
      if (!lines.empty()) {
        line = std::move(lines.front());
        lines.pop_front();
        return true;
      }
      if (eof) return false;
      if (!app) {
        linesCv.wait(l, [] { return !lines.empty() || eof; });
        continue;
      }
    }
    // A new line posts a no-op, which ends this wait at once.
    app->DrainWait(std::chrono::seconds(10));
  }
}

int main() {
  std::thread([] {
    std::string l;
    while (std::getline(std::cin, l)) {
      {
        std::lock_guard<std::mutex> g(linesMu);
        lines.push_back(l);
      }
      linesCv.notify_all();
      if (App* a = current.load()) a->post([] {});
    }
    std::lock_guard<std::mutex> g(linesMu);
    eof = true;
    linesCv.notify_all();
    if (App* a = current.load()) a->post([] {});
  }).detach();

  std::string line;
  vault::Options fast;
  fast.kdf_time = 1;
  fast.kdf_memory_kib = 8 * 1024;
  fast.kdf_threads = 1;
  while (nextLine(line)) {
    if (app) app->Drain();
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "slow") {
      // Before "home": the vault's clock runs that many seconds behind (ahead when negative).
      long secs = 0;
      in >> secs;
      slowClock.behind = std::chrono::seconds(secs);
      fast.clock = &slowClock;
      say("slow " + std::to_string(secs));
    } else if (cmd == "home") {
      Seams s;
      s.vaultOpts = fast;
      app = std::make_unique<App>(s, rest(in));
      current.store(app.get());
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
    } else if (cmd == "edit" || cmd == "type") {
      std::string id, kv;
      in >> id;
      app->openEntry(id);
      const std::pair<const char*, Editor App::*> fields[] = {
          {"title", &App::fTitle}, {"user", &App::fUser}, {"pass", &App::fPass}, {"url", &App::fURL}, {"notes", &App::fNotes}};
      while (in >> kv) {
        const size_t eq = kv.find('=');
        for (const auto& [name, ed] : fields) {
          if (eq != std::string::npos && kv.compare(0, eq, name) == 0) ((*app).*ed).setText(kv.substr(eq + 1));
        }
      }
      if (cmd == "edit") app->save();
      say(state());
    } else if (cmd == "name") {
      app->deviceName.setText(rest(in));
      say("name " + app->deviceName.text());
    } else if (cmd == "arriving") {
      std::string id;
      in >> id;
      say("arriving " + std::to_string(app->v && app->v->Arriving(id)) + " " +
          std::to_string(app->v ? app->v->Skipped() : 0));
    } else if (cmd == "delete") {
      std::string id;
      in >> id;
      app->openEntry(id);
      app->confirmingDelete = true;
      app->deleteEntry();
      say(state());
    } else if (cmd == "resave") {
      app->save();
      say(state());
    } else if (cmd == "show") {
      std::string id;
      in >> id;
      auto e = app->v ? app->v->Get(id) : std::nullopt;
      say(e ? "login " + e->Title + "|" + e->Username + "|" + e->Password + "|" + e->URL + "|" + e->Notes
            : std::string("login none"));
    } else if (cmd == "hide" || cmd == "unhide") {
      static std::vector<std::string> hidden;
      int moved = 0;
      if (cmd == "hide") {
        std::string id;
        in >> id;
        auto h = app->node->Heads(std::string(vault::kEntryPrefix) + id);
        for (const auto& b : h.ok() ? *h : std::vector<vault::Blob>{}) {
          const std::string path = app->node->Repo().BlobPath(b.Hash);
          if (::rename(path.c_str(), (path + ".away").c_str()) == 0) {
            hidden.push_back(path);
            ++moved;
          }
        }
      } else {
        for (const auto& path : hidden) moved += ::rename((path + ".away").c_str(), path.c_str()) == 0;
        hidden.clear();
      }
      say(cmd + " " + std::to_string(moved));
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
    } else if (cmd == "devices") {
      // The Devices screen's rows of the other devices, in its order: "<name> · <line>|".
      std::string out;
      if (app->node) {
        const auto now = std::chrono::system_clock::now();
        for (const auto& p : app->node->Devices()) out += p.Name + "=" + p.ID + " · " + screens::deviceLine(p, now) + "|";
      }
      say("devices " + out);
    } else if (cmd == "id") {
      say("id " + (app->node ? app->node->ID() : std::string()));
    } else if (cmd == "lastsync") {
      auto [at, why] = app->node ? app->node->LastSync() : std::pair<base::WallTime, std::string>{};
      say("lastsync " + std::to_string(at.time_since_epoch().count() != 0) + " " + why);
    } else if (cmd == "remove") {
      std::string id = rest(in);
      node::Peer p;
      for (const auto& q : app->node->Devices()) {
        if (q.ID == id) p = q;
      }
      if (p.ID.empty()) {
        p.ID = id;
        p.Name = id.substr(0, 8);
      }
      app->removeDevice(p);
      waitJob();
      say(state());
    } else if (cmd == "save-site") {
      std::string title, user, pass, site;
      in >> title >> user >> pass >> site;
      app->openEntry("");
      app->fTitle.setText(title);
      app->fUser.setText(user);
      app->fPass.setText(pass);
      app->fURL.setText(site);
      app->save();
      say(state());
    } else if (cmd == "bridge") {
      startBridge(*app);
      say(app->bridge ? "bridge on" : "bridge off");
    } else if (cmd == "wait-title") {
      std::string title;
      int secs = 0;
      in >> title >> secs;
      auto t0 = std::chrono::steady_clock::now();
      auto until = t0 + std::chrono::seconds(secs);
      auto listed = [&title] {
        for (const auto& e : app->rows) {
          if (e.Title == title) return true;
        }
        return false;
      };
      while (!listed() && std::chrono::steady_clock::now() < until) app->DrainWait(std::chrono::milliseconds(500));
      auto ms = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
      say(listed() ? "seen " + std::to_string(ms / 1000.0) : "missing");
    } else if (cmd == "bulk") {
      int n = 0;
      in >> n;
      for (int i = 0; i < n; ++i) {
        vault::Entry e;
        e.Title = "login-" + std::to_string(i);
        e.Username = "user" + std::to_string(i) + "@example.org";
        e.Password = "password-" + std::to_string(i) + "-kept-secret";
        e.URL = "https://site" + std::to_string(i) + ".example.org";
        if (!app->v->Save(e).ok()) break;
      }
      app->reloadRows();
      say("rows " + std::to_string(app->rows.size()));
    } else if (cmd == "addresses") {
      std::string out;
      for (const auto& a : node::Addresses()) out += a + ",";
      say("addresses " + out);
    } else if (cmd == "blob-bytes") {
      long long total = 0;
      if (auto h = app->node->Heads("quillfort."); h.ok()) {
        for (const auto& b : *h) {
          if (auto d = app->node->Read(b.Hash); d.ok()) total += static_cast<long long>(d->size());
        }
      }
      say("blob-bytes " + std::to_string(total));
    } else if (cmd == "idle") {
      int secs = 0;
      in >> secs;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
      while (std::chrono::steady_clock::now() < until) {
        app->DrainWait(until - std::chrono::steady_clock::now());
      }
      say(state());
    } else if (cmd == "cpu") {
      rusage ru{};
      ::getrusage(RUSAGE_SELF, &ru);
      double s = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      say("cpu " + std::to_string(s));
    } else if (cmd == "pass-cost") {
      int n = 0;
      in >> n;
      timespec a{}, b{};
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
      for (int i = 0; i < n; ++i) app->node->Sync();
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
      double ms = ((b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec)) / 1e6 / (n > 0 ? n : 1);
      say("pass-cost " + std::to_string(ms));
    } else if (cmd == "joined") {
      auto j = app->node ? app->node->Joined() : node::Node::JoinStats{};
      using std::chrono::duration_cast;
      using std::chrono::milliseconds;
      say("joined " + std::to_string(j.Rounds) + " " + std::to_string(duration_cast<milliseconds>(j.RoundsTime).count()) +
          " " + std::to_string(duration_cast<milliseconds>(j.PullTime).count()));
    } else if (cmd == "heads") {
      auto h = app->node ? app->node->Heads(rest(in)) : base::Result<std::vector<vault::Blob>>(base::Error("no node"));
      say("heads " + (h.ok() ? std::to_string(h->size()) : h.status().message()));
    } else if (cmd == "drain") {
      int secs = 0;
      in >> secs;
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
      while (std::chrono::steady_clock::now() < until) app->DrainWait(std::chrono::milliseconds(50));
      say(state());
    } else if (cmd == "lock") {
      app->lock();
      say(state());
    } else if (cmd == "know") {
      // Teaches the node a peer's address again (a device that forgot the one that removed it).
      vexil::repo::PeerInfo p;
      in >> p.Name >> p.NodeID >> p.Host >> p.Port;
      p.WireTls = 1;
      base::Status st = app->node ? app->node->Repo().RememberPeer(p) : base::Error("no node");
      say(st.ok() ? "known" : "error " + st.message());
    } else if (cmd == "removed-self") {
      // This device's removal as the App shows it: "removed-self <by> <at ms> <name>", or "none".
      const auto& r = app->removedSelf;
      say(r ? "removed-self " + r->By + " " + std::to_string(r->At) + " " + r->Name : std::string("removed-self none"));
    } else if (cmd == "damage") {
      // Flips one byte of the copy here of that login's current versions.
      std::string id;
      in >> id;
      int flipped = 0;
      auto h = app->node->Heads(std::string(vault::kEntryPrefix) + id);
      for (const auto& b : h.ok() ? *h : std::vector<vault::Blob>{}) {
        const std::string path = app->node->Repo().BlobPath(b.Hash);
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        char c = 0;
        if (f && f.seekg(8) && f.get(c)) {
          f.seekp(8);
          f.put(static_cast<char>(c ^ 0x5a));
          flipped += static_cast<bool>(f);
        }
      }
      say("damaged " + std::to_string(flipped));
    } else if (cmd == "unread") {
      // The note under the list about logins that cannot be read, as the list screen shows it.
      app->reloadRows();
      say("unread " + (app->skipped > 0 ? screens::unreadLine(app->skipped, app->damaged,
                                                               app->node && !app->node->Peers().empty(),
                                                               app->damagedTitles, app->damagedEarlier,
                                                               app->damagedHeld)
                                        : std::string()));
    } else if (cmd == "sync-line") {
      say("sync-line " + app->syncLineNow());
    } else if (cmd == "disk") {
      // The full-disk note as the screens show it: "disk <note>", or "disk room".
      say("disk " + (app->diskFull.empty() ? std::string("room") : app->diskFull));
    } else if (cmd == "close-notes") {
      app->closeNotes();
      say(state());
    } else if (cmd == "retry") {
      app->retry();
      waitJob();
      say(state());
    } else if (cmd == "failure") {
      say("failure " + screens::failedText(app->err, node::Dir(app->dataDir)));
    } else if (cmd == "change-pw") {
      std::string newP;
      in >> newP;
      const std::string oldP = rest(in);
      app->scr = scrChangePw;
      app->oldPw.setText(oldP);
      app->newPw.setText(newP);
      app->newPwRe.setText(newP);
      app->changePassword();
      waitJob();
      say(state());
    } else if (cmd == "state") {
      say(state());
    } else if (cmd == "stop") {
      auto t0 = std::chrono::steady_clock::now();
      app->shutdown();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      say("stopped " + std::to_string(ms));
      current.store(nullptr);
      std::_Exit(0);  // the reader thread may still block on standard input
    } else {
      say("error: unknown command " + cmd);
    }
  }
  if (app) app->shutdown();
  current.store(nullptr);
  std::_Exit(0);
}
