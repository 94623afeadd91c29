#include "bridge/server.h"

#include <algorithm>
#include <cstdio>

#include <sodium.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"

namespace quillfort::bridge {

bool TokenEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Server::Server(std::string path, std::shared_ptr<Handler> h, ServerOptions opts)
    : path_(std::move(path)), h_(std::move(h)), opts_(opts) {}

base::Result<std::unique_ptr<Server>> Server::Serve(const std::string& dir,
                                                    std::shared_ptr<Handler> h,
                                                    ServerOptions opts) {
  RETURN_IF_ERROR(base::InitCrypto());
  std::unique_ptr<Server> s(new Server(base::JoinPath(dir, kAddressFile), std::move(h), opts));
  auto ln = base::ListenTCP("127.0.0.1:0");
  if (!ln.ok()) return ln.status();
  s->ln_ = std::move(*ln);
  s->port_ = s->ln_->Port();
  s->token_ = base::HexEncode(base::RandomBytes(32));

  // A unique temporary name, created 0600 and renamed over the file: a host never reads half a
  // file, and two instances starting together never mix theirs.
  std::string body = EncodeAddress(Address{s->port_, s->token_});
  base::Status st = base::WriteFileAtomic(s->path_, body, 0600);
  base::Wipe(body);
  if (!st.ok()) {
    s->ln_->Close();
    return st;
  }
  s->acceptor_ = std::thread([srv = s.get()] { srv->accept(); });
  return s;
}

Server::~Server() { Close(); }

void Server::accept() {
  for (;;) {
    auto c = ln_->Accept();
    if (!c.ok()) {
      if (c.status().Is(base::ErrClosed)) return;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) return;
      }
      // A transient failure (a connection reset before it was taken, no descriptor free): try
      // again shortly rather than spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::shared_ptr<base::Conn> conn(std::move(*c));
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) {
      conn->Close();
      return;
    }
    reap(false);
    if (tasks_.size() >= static_cast<size_t>(std::max(1, opts_.maxConns))) {
      conn->Close();  // nothing read or written
      continue;
    }
    auto task = std::make_unique<Task>();
    Task* t = task.get();
    t->c = conn;
    t->t = std::thread([this, t] {
      serve(*t->c);
      t->c->Close();
      t->done = true;
    });
    tasks_.push_back(std::move(task));
  }
}

// Joins finished connection tasks (all of them when all is set); called with mu_ held, except by
// Close, which owns the list by then.
void Server::reap(bool all) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (all || (*it)->done) {
      if ((*it)->t.joinable()) (*it)->t.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::serve(base::Conn& c) {
  for (;;) {
    if (!c.SetDeadline(base::DeadlineIn(opts_.idle)).ok()) return;
    Envelope env;
    base::Status st = ReadMessage(c, env);
    bool allowed = st.ok() && TokenEqual(env.Token, token_);
    base::Wipe(env.Token);
    if (!st.ok()) {
      WipeRequest(env.Req);
      return;  // malformed, oversize, silent too long or closed: no answer
    }
    if (!allowed) {
      WipeRequest(env.Req);
      Response no;
      no.Error = "not allowed";
      WriteMessage(c, no);
      return;
    }
    Response r = answer(env.Req);
    WipeRequest(env.Req);
    // The answer may have taken a while (an unlock waits for the user): it goes out in time of
    // its own.
    if (!c.SetDeadline(base::DeadlineIn(opts_.idle)).ok()) {
      WipeResponse(r);
      return;
    }
    st = WriteMessage(c, r);
    WipeResponse(r);
    if (!st.ok()) return;
  }
}

Response Server::answer(const Request& req) {
  Response r;
  h_->Status(r.Locked, r.Hello);
  if (req.Type == "status") {
    // nothing more
  } else if (req.Type == "logins") {
    if (!r.Locked) {
      auto list = h_->Logins(req.URL);
      if (list.ok()) {
        r.Logins = std::move(*list);
      } else {
        r.Error = list.status().message();
      }
    }
  } else if (req.Type == "fill") {
    if (!r.Locked) {
      base::Status st = h_->Fill(req.ID, req.URL, r.Username, r.Password);
      if (!st.ok()) {
        base::Wipe(r.Username);
        base::Wipe(r.Password);
        r.Error = st.message();
      }
    }
  } else if (req.Type == "show") {
    h_->Show();
  } else if (req.Type == "unlock") {
    base::Status st = h_->Unlock();
    if (!st.ok()) r.Error = st.message();
  } else {
    r.Error = "unknown request";
  }
  return r;
}

void Server::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (ln_) ln_->Close();

  // Remove the published address only while it is still ours: a newer instance may have
  // replaced it.
  auto data = base::ReadFile(path_);
  if (data.ok()) {
    Address a;
    if (DecodeAddress(*data, a).ok() && TokenEqual(a.Token, token_)) {
      std::remove(path_.c_str());
    }
    base::Wipe(a.Token);
    base::Wipe(*data);
  }

  if (acceptor_.joinable()) acceptor_.join();
  // No task starts any more: end the open connections and wait for their tasks, so that none
  // touches the application after it shut down.
  std::list<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t->c->Close();
  for (auto& t : tasks) {
    if (t->t.joinable()) t->t.join();
  }
  base::Wipe(token_);
}

}  // namespace quillfort::bridge
