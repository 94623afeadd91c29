/*
 * Turns a connection that a remote node opened into a request channel running the other way. Adopt
 * lists the connection under its node id and stays in a read loop on its caller's thread. Request
 * methods on other threads look the channel up, write a numbered message and wait on a queue that
 * the loop fills with the matching answers. Do waits for one answer and DoStream for a run of
 * them; the ping, estimate, blob and query calls are built on those two. Locks nest in one order:
 * the hub's mu_, then a channel's pmu, then a queue's mu.
 */
#include "sync/revhub.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/format.h"
#include "base/net.h"
#include "merkle/merkle.h"
#include "wire/wire.h"

namespace vexil::sync {

namespace {

using Clock = std::chrono::steady_clock;

// A request's answer queue: bounded, closable.
struct Pending {
  // Do asks for room for one answer and DoStream for 16. The stream flag also tells Adopt whether
  // the entry stays registered after its first answer.
  explicit Pending(size_t cap, bool stream) : cap(cap), stream(stream) {}
  const size_t cap;
  const bool stream;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<bencode::Dict> q;
  // Once set it stays set: Put refuses from then on, while Take still hands out what was queued
  // before.
  bool closed = false;

  // False when the queue did not take it within wait (or is closed).
  bool Put(bencode::Dict d, std::chrono::nanoseconds wait) {
    // The wait releases mu, so Take can make room meanwhile. Put runs on the channel's read loop,
    // so nothing else is read from that connection while it waits here.
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, wait, [&] { return closed || q.size() < cap; })) return false;
    if (closed) return false;
    q.push_back(std::move(d));
    // Put and Take wait on the same condition variable for different conditions, so every waiter
    // is woken to recheck its own.
    cv.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> lk(mu);
    closed = true;
    cv.notify_all();
  }
  enum class Got { kAnswer, kClosed, kTimeout };
  Got Take(std::chrono::nanoseconds wait, bencode::Dict& out) {
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, wait, [&] { return closed || !q.empty(); })) return Got::kTimeout;
    // Closing counts only once the queue is empty. With two answers queued at Close, the next two
    // calls return kAnswer and the third returns kClosed.
    if (q.empty()) return Got::kClosed;
    out = std::move(q.front());
    q.pop_front();
    cv.notify_all();
    return Got::kAnswer;
  }
};

// A missing or non-integer value reads as 0. For "id" that matches no request, because ids start
// at 1.
int64_t intOf(const bencode::Dict& d, std::string_view key) {
  auto v = bencode::GetInt(d, key);
  return v ? *v : 0;
}
// Missing and empty text look the same to callers, which is why an empty "error" is taken as no
// error.
std::string textOf(const bencode::Dict& d, std::string_view key) {
  const std::string* s = bencode::GetString(d, key);
  return s ? *s : std::string();
}
std::string shortID(const std::string& id) { return std::string(base::Short(id, 10)); }

}  // namespace

// State of one adopted connection, shared between Adopt's read loop and the requesting threads.
// The two pointers are borrowed from Adopt's caller and not owned. wmu serialises writes on the
// connection; pmu guards pending, nextID and closed.
struct Hub::Chan {
  wire::Conn* c = nullptr;
  base::Conn* sock = nullptr;
  std::mutex wmu;
  std::mutex pmu;
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  int64_t nextID = 0;
  bool closed = false;

  // Wakes every waiting request with kClosed, then closes the socket so that the read in Adopt
  // fails and its loop ends. It may run more than once, from a replacement, from CloseAll and from
  // Adopt itself; the closed flag keeps the queue work to the first call.
  void Shutdown() {
    {
      std::lock_guard<std::mutex> lk(pmu);
      if (!closed) {
        closed = true;
        for (auto& [id, p] : pending) p->Close();
        pending.clear();
      }
    }
    (void)sock->Close();
  }
  // Erasing an id that is already gone does nothing, so callers need not know whether Adopt or
  // Shutdown removed it first.
  void Forget(int64_t id) {
    std::lock_guard<std::mutex> lk(pmu);
    pending.erase(id);
  }
};

void Hub::logf(const std::string& line) {
  if (Log) Log(Prefix + line);
}

// The returned shared pointer keeps the Chan object alive even if Adopt drops it from open_ while
// a request is still using it.
std::shared_ptr<Hub::Chan> Hub::find(const std::string& node_id) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = open_.find(node_id);
  return it == open_.end() ? nullptr : it->second;
}

void Hub::Adopt(const std::string& node_id, wire::Conn& dialogue, base::Conn& sock) {
  auto ch = std::make_shared<Chan>();
  ch->c = &dialogue;
  ch->sock = &sock;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Tested under the lock that CloseAll holds, so a channel is either turned away here or
    // already listed when CloseAll shuts the listed ones down.
    if (closing_) return;
    auto it = open_.find(node_id);
    if (it != open_.end()) {
      // A node has one channel, and the newest wins. Replacing does not count against the limit:
      // with 256 channels open, a listed node can reconnect while an unlisted one is refused.
      it->second->Shutdown();
    } else if (open_.size() >= kReverseMaxChannels) {
      logf(fmt::format("refused reverse channel from {}…: {} channels are open", shortID(node_id), open_.size()));
      return;
    }
    open_[node_id] = ch;
  }
  logf(fmt::format("reverse channel open from {} ({}…)", sock.RemoteAddr(), shortID(node_id)));
  // The deadline is renewed before each read, so Silence bounds the gap between messages and not
  // the life of the channel. A keepalive has no other effect than that renewal.
  for (;;) {
    (void)sock.SetDeadline(base::DeadlineIn(Silence));
    auto msg = dialogue.ReadExt();
    if (!msg.ok()) break;
    const bencode::Dict& d = msg->Dict;
    if (textOf(d, "t") == "keepalive") continue;
    const int64_t id = intOf(d, "id");
    std::shared_ptr<Pending> p;
    {
      std::lock_guard<std::mutex> lk(ch->pmu);
      auto it = ch->pending.find(id);
      if (it != ch->pending.end()) {
        p = it->second;
        // A plain request is finished by its first answer, so its entry goes now and a second
        // answer with the same id finds nothing. A stream's entry stays until its reader forgets
        // it.
        if (!p->stream) ch->pending.erase(it);
      }
    }
    // Answers to requests that timed out or were abandoned are dropped here, and the channel
    // carries on.
    if (!p) continue;
    // Called without pmu held, so other threads can still register and forget requests while this
    // one waits for room. When HandOver runs out only this request is given up, not the channel.
    if (!p->Put(std::move(msg->Dict), HandOver)) {
      ch->Forget(id);
      logf(fmt::format("reverse request {} abandoned, nothing draining it", id));
    }
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = open_.find(node_id);
    // After a replacement the id already maps to the newer channel. Comparing the pointer keeps
    // the old loop from removing its successor.
    if (it != open_.end() && it->second == ch) open_.erase(it);
  }
  // Done after unlisting, so new lookups no longer find the channel while its waiting requests are
  // being failed.
  ch->Shutdown();
  logf(fmt::format("reverse channel from {}… closed", shortID(node_id)));
}

std::vector<std::string> Hub::Peers() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, ch] : open_) out.push_back(id);
  return out;
}

bool Hub::Has(const std::string& node_id) { return find(node_id) != nullptr; }

void Hub::CloseAll() {
  std::lock_guard<std::mutex> lk(mu_);
  closing_ = true;
  // The entries stay listed here; each Adopt call removes its own once its read fails. closing_ is
  // not reset, so the hub cannot be used again.
  for (auto& [id, ch] : open_) ch->Shutdown();
}

namespace {

// Registers a request and writes it; the pending entry and its id.
base::Result<std::pair<std::shared_ptr<Pending>, int64_t>> startRequest(Hub::Chan& ch, const std::string& node,
                                                                          const bencode::Dict& req, size_t cap,
                                                                          bool stream);

}  // namespace

base::Result<bencode::Dict> Hub::Do(const std::string& node_id, const bencode::Dict& req,
                                    std::chrono::nanoseconds timeout) {
  auto ch = find(node_id);
  if (!ch) return base::Errorf("no reverse channel from {}", shortID(node_id));
  auto started = startRequest(*ch, node_id, req, 1, false);
  if (!started.ok()) return started.status();
  auto [p, id] = *started;
  bencode::Dict ans;
  // Only the timeout has to forget the request: an answer was unregistered by Adopt, and a closed
  // channel has already cleared its table.
  switch (p->Take(timeout, ans)) {
    case Pending::Got::kAnswer:
      return ans;
    case Pending::Got::kClosed:
      return base::Errorf("reverse channel from {} closed mid-request", shortID(node_id));
    case Pending::Got::kTimeout:
      break;
  }
  ch->Forget(id);
  return base::Errorf("reverse request to {} timed out", shortID(node_id));
}

base::Status Hub::DoStream(const std::string& node_id, const bencode::Dict& req, std::chrono::nanoseconds idle,
                           const std::function<std::pair<bool, base::Status>(const bencode::Dict&)>& on_msg) {
  auto ch = find(node_id);
  if (!ch) return base::Errorf("no reverse channel from {}", shortID(node_id));
  auto started = startRequest(*ch, node_id, req, 16, true);
  if (!started.ok()) return started.status();
  auto [p, id] = *started;
  for (;;) {
    bencode::Dict ans;
    // The idle limit starts again for each answer, so a long stream may take any total time as
    // long as its gaps stay shorter.
    switch (p->Take(idle, ans)) {
      case Pending::Got::kAnswer:
        break;
      case Pending::Got::kClosed:
        return base::Errorf("reverse channel from {} closed mid-stream", shortID(node_id));
      case Pending::Got::kTimeout:
        ch->Forget(id);
        return base::Errorf("reverse stream from {} went quiet for {}", shortID(node_id), base::FormatDuration(idle));
    }
    // Runs on the calling thread with no lock held. A slow callback lets the queue fill to 16,
    // after which the channel's read loop waits in Put for up to HandOver.
    auto [finished, err] = on_msg(ans);
    if (!err.ok() || finished) {
      ch->Forget(id);
      return err;
    }
  }
}

namespace {

base::Result<std::pair<std::shared_ptr<Pending>, int64_t>> startRequest(Hub::Chan& ch, const std::string& node,
                                                                          const bencode::Dict& req, size_t cap,
                                                                          bool stream) {
  auto p = std::make_shared<Pending>(cap, stream);
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> lk(ch.pmu);
    // Shutdown sets closed under this same lock. Without the test, an entry added after Shutdown
    // would never be closed and its caller would wait out the full timeout.
    if (ch.closed) return base::Errorf("reverse channel from {} is closed", shortID(node));
    id = ++ch.nextID;
    // Registered before the message is written, because the answer may be read before WriteExt
    // returns here.
    ch.pending[id] = p;
  }
  bencode::Dict msg;
  msg["id"] = id;
  for (const auto& [k, v] : req) msg[k] = v;
  base::Status st;
  {
    // Requests from several threads share the connection, so messages are written one at a time. A
    // lock apart from pmu lets Adopt go on matching answers during a slow write.
    std::lock_guard<std::mutex> lk(ch.wmu);
    st = ch.c->WriteExt(wire::kSyncLocalID, msg);
  }
  if (!st.ok()) {
    ch.Forget(id);
    return st;
  }
  return std::make_pair(p, id);
}

}  // namespace

base::Status Hub::PingReverse(const std::string& node_id, std::chrono::nanoseconds timeout) {
  auto ans = Do(node_id, bencode::Dict{{"t", "ping"}}, timeout);
  if (!ans.ok()) return ans.status();
  if (std::string e = textOf(*ans, "error"); !e.empty()) return base::Error(e);
  return base::Status();
}

// On failure only Err is set and Secs keeps its -1 default. An answer without a usable "secs"
// gives 0 instead.
Hub::Estimate Hub::EstimateReverse(const std::string& node_id, const std::string& /*library*/,
                                   const std::string& shape, int64_t n, int64_t budget_ms,
                                   std::chrono::nanoseconds timeout) {
  Estimate out;
  auto ans = Do(node_id, bencode::Dict{{"t", "estimate"}, {"shape", shape}, {"n", n}, {"budget_ms", budget_ms}},
                timeout);
  if (!ans.ok()) {
    out.Err = ans.status();
    return out;
  }
  if (std::string e = textOf(*ans, "error"); !e.empty()) {
    out.Err = base::Error(e);
    return out;
  }
  out.Take = intOf(*ans, "take");
  out.Secs = 0;
  auto it = ans->find("secs");
  if (it != ans->end()) {
    if (const int64_t* i = it->second.int_if()) {
      out.Secs = static_cast<double>(*i);
    } else if (const std::string* s = it->second.string_if()) {
      char* end = nullptr;
      double v = std::strtod(s->c_str(), &end);
      // The whole string must parse as a number: "2.5" gives 2.5, while "2.5s" stops early and
      // gives 0.
      out.Secs = (!s->empty() && end == s->c_str() + s->size()) ? v : 0;
    }
  }
  return out;
}

base::Result<std::vector<std::string>> Hub::BlobsReverse(const std::string& node_id,
                                                         std::chrono::nanoseconds timeout) {
  auto ans = Do(node_id, bencode::Dict{{"t", "blobs"}}, timeout);
  if (!ans.ok()) return ans.status();
  if (std::string e = textOf(*ans, "error"); !e.empty()) return base::Error(e);
  std::vector<std::string> out;
  if (const bencode::List* l = bencode::GetList(*ans, "blobs")) {
    for (const auto& v : *l) {
      if (const std::string* s = v.string_if()) out.push_back(*s);
    }
  }
  return out;
}

base::Result<int64_t> Hub::FetchReverse(const std::string& node_id, const std::string& hash, const std::string& dest,
                                        std::chrono::nanoseconds idle, int64_t max_len) {
  // A hash is accepted only as hex of exactly 32 bytes, and this is settled before a file is
  // created or a request sent.
  auto raw = base::HexDecode(hash);
  if (!raw.ok() || raw->size() != 32) return base::Errorf("not a content address: {}", base::Quote(hash));
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dest).parent_path(), ec);
  // Parts go to the destination as they come; nothing stays in memory but one block.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Errorf("create {}: {}", dest, std::strerror(errno));
  merkle::BlockHasher hasher;
  base::Status answer_err;
  base::Status st = DoStream(node_id, bencode::Dict{{"t", "blob"}, {"hash", hash}}, idle,
                             [&](const bencode::Dict& d) -> std::pair<bool, base::Status> {
                               const std::string t = textOf(d, "t");
                               if (t == "blob-part") {
                                 const std::string* data = bencode::GetString(d, "data");
                                 if (data == nullptr) return {false, base::Status()};
                                 // Checked before hashing and writing, so the file never grows
                                 // past the bound. With max_len 20000 and parts of 10000, two
                                 // parts fit exactly and the third is refused.
                                 if (max_len >= 0 && hasher.Length() + int64_t(data->size()) > max_len) {
                                   return {true, base::Errorf("the blob is longer than its {} byte(s)", max_len)};
                                 }
                                 hasher.Write(*data);
                                 size_t off = 0;
                                 while (off < data->size()) {
                                   // write may take only part of the data, so the loop continues
                                   // from off; an interrupted call is simply repeated.
                                   ssize_t w = ::write(fd, data->data() + off, data->size() - off);
                                   if (w < 0) {
                                     if (errno == EINTR) continue;
                                     return {true, base::Errorf("write {}: {}", dest, std::strerror(errno))};
                                   }
                                   off += size_t(w);
                                 }
                                 return {false, base::Status()};
                               }
                               if (t == "blob-result") {
                                 if (intOf(d, "ok") != 1) answer_err = base::Error(textOf(d, "error"));
                                 return {true, base::Status()};
                               }
                               // An answer of another kind ends the stream if it carries an error
                               // and is otherwise skipped.
                               if (std::string e = textOf(d, "error"); !e.empty()) answer_err = base::Error(e);
                               return {!answer_err.ok(), base::Status()};
                             });
  const int64_t n = hasher.Length();
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // Each failure from here on removes dest. The checks run from cause to effect, so a stream or
  // peer error is reported rather than the root mismatch it would also produce.
  auto fail = [&](base::Status s) -> base::Result<int64_t> {
    std::filesystem::remove(dest, ec);
    return s;
  };
  if (!st.ok()) return fail(st);
  if (!answer_err.ok()) return fail(answer_err);
  if (!synced) return fail(base::Errorf("sync {}", dest));
  merkle::FileHashes fh = hasher.Finish();
  merkle::Hash root = merkle::MerkleRoot(fh.Blocks, merkle::zeroHash);
  // The root is computed from the bytes that arrived, so the peer's own "ok" is not enough for
  // success.
  if (merkle::HashBytes(root) != *raw) {
    return fail(base::Errorf("verification failed: {} byte(s) arrived and the root does not match", n));
  }
  return n;
}

base::Result<QueryOutcome> Hub::QueryReverse(const std::string& node_id, const std::string& sql,
                                             const std::vector<ViewSpec>& views, const std::string& spill,
                                             std::chrono::nanoseconds idle, int threads) {
  const int want = BoundMembers(views);
  bool paths = false;
  for (const ViewSpec& v : views) paths = paths || !v.Paths.empty();
  bencode::Dict req{{"t", "query"}, {"sql", sql}, {"views", ViewsJSON(views)}};
  if (threads > 0) req["threads"] = int64_t{threads};
  QueryOutcome out;
  int fd = -1;
  base::Status result;
  auto closeSpill = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  base::Status st = DoStream(node_id, req, idle, [&](const bencode::Dict& d) -> std::pair<bool, base::Status> {
    const std::string t = textOf(d, "t");
    if (t == "query-part") {
      // The spill file is opened at the first part, so a query refused before sending data does
      // not create it or truncate an existing one.
      if (fd < 0) {
        // Query results are the library's data: readable by this user only.
        fd = ::open(spill.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return {true, MakeQueryError(fmt::format("spill create: {}", std::strerror(errno)), true)};
      }
      const std::string data = textOf(d, "data");
      size_t off = 0;
      while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return {true, MakeQueryError(fmt::format("spill write: {}", std::strerror(errno)), true)};
        }
        off += size_t(w);
      }
      out.Bytes += int64_t(data.size());
      return {false, base::Status()};
    }
    if (t == "query-result") {
      closeSpill();
      if (intOf(d, "ok") == 1) {
        out.InRows = intOf(d, "inRows");
        // The member count is compared only when some view carries paths. A peer that bound fewer
        // members would return a plausible but partial result, so a missing or different count is
        // an error, and not a retryable one.
        if (paths && want > 0) {
          auto members = bencode::GetInt(d, "members");
          if (!members) {
            result = MakeQueryError(
                "peer did not report which members it bound \u2014 it is too old to understand this query and "
                "would answer for a subset of it",
                false);
          } else if (*members != want) {
            result = MakeQueryError(fmt::format("peer bound {} of {} member(s) \u2014 it dropped part of the query",
                                                *members, want),
                                    false);
          }
        }
      } else {
        // Parts may have been written before the peer reported failure, so the partial spill is
        // removed. The peer decides whether a retry makes sense.
        std::error_code ec;
        std::filesystem::remove(spill, ec);
        result = MakeQueryError(textOf(d, "error"), intOf(d, "retry") == 1);
      }
      return {true, base::Status()};
    }
    if (std::string e = textOf(d, "error"); !e.empty()) return {true, MakeQueryError(e, true)};
    return {false, base::Status()};
  });
  closeSpill();
  // Errors raised in the callback already carry a QueryError and pass unchanged. Those from
  // DoStream itself, such as a missing channel or a quiet stream, are wrapped as retryable.
  if (!st.ok()) {
    if (st.As<QueryError>() != nullptr) return st;
    return MakeQueryError(st.message(), true);
  }
  if (!result.ok()) return result;
  return out;
}

}  // namespace vexil::sync
