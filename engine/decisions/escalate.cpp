/*
 * Passes decisions on which the head abstained to a model behind a channel, and brings the answers
 * back. escalate records the question as a document, sends it and may wait a while; a watcher
 * thread per channel hands replies to settleReply, which updates the record, stores a good answer
 * as a training example and wakes the waiting decisions. The record is the lasting state, so an
 * answer that comes too late for one call serves the next call with the same text. Each repository
 * has at most one current Escalator, installed by UseChannels and ended by EndChannels or when the
 * repository closes.
 */
#include "decisions/escalate.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include "base/format.h"
#include "decisions/decide.h"
#include "lake/docs/docops.h"
#include "lake/embed/embed.h"
#include "lake/docs/put.h"

namespace vexil::decisions {

using base::Json;

namespace {

// Nanoseconds: 5 seconds of rest after a failed channel read, and 30 seconds for one read to wait
// for replies. Both are atomic because watcher threads read them while a test may set them.
std::atomic<int64_t> g_pause_ns{int64_t(5'000'000'000)};
std::atomic<int64_t> g_wait_ns{int64_t(30'000'000'000)};

// Bytes of an unreadable reply that are kept in its record.
constexpr size_t kReplyKeep = 2000;
const char* const kNoChannels = "this process has no channels (escalation runs in a node: use its API)";

// %v of a decoded JSON value.
std::string valueText(const Json& v) {
  // Works on nested values too: ["a", true] gives "[a true]" and {"b": null, "a": "x"} gives
  // "map[a:x b:<nil>]".
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return base::FormatFloatGeneral(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const Json& e : v) {
        if (!first) out += " ";
        first = false;
        out += valueText(e);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::vector<std::string> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
      // Sorted so that the text does not depend on the order in which the object holds its keys.
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i) out += " ";
        out += keys[i] + ":" + valueText(v[keys[i]]);
      }
      return out + "]";
    }
    default:
      return "";
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) ++b;
  while (e > b && isSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Lower-cases UTF-8 one code point at a time, since labels and replies need not be ASCII.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    base::DecodedRune d = base::DecodeRune(s.substr(i));
    if (d.size == 0) break;
    if (d.rune < 0x80) {
      // The cast to unsigned char matters because std::tolower is undefined for negative values
      // other than EOF.
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i]))));
    } else if (d.rune == 0xFFFD && d.size == 1) {
      out.push_back(s[i]);  // a stray byte stays as it is
    } else {
      utf8proc_uint8_t buf[4];
      auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune)), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    i += d.size;
  }
  return out;
}

// Trimmed of white space, then of quotes, punctuation and brackets at both ends, lower-cased.
std::string normalise(std::string_view s) {
  // Only the ends are cut, so " **Yes.** " becomes "yes" while "not spam!" keeps its inner space
  // and becomes "not spam".
  static constexpr std::string_view cut = " \t\n\"'`.*!:;,()[]{}";
  std::string t = trimSpace(s);
  size_t b = 0, e = t.size();
  while (b < e && cut.find(t[b]) != std::string_view::npos) ++b;
  while (e > b && cut.find(t[e - 1]) != std::string_view::npos) --e;
  return lower(std::string_view(t).substr(b, e - b));
}

// The labels an answer may take, in the spec's own spelling; parseAnswer returns one of these and
// not the model's wording.
std::vector<std::string> labelsOf(const Spec& s) {
  if (s.Type == "noul") return {"false", "true"};
  if (s.Type == "score") return s.Levels;
  return s.Options;
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// One waiting decision: room for one settled escalation.
struct Waiter {
  // Guards got and closed, which the watcher and the waiting thread both touch.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Escalation> got;
  bool closed = false;

  // The first settled escalation wins; later offers, and offers after close, are dropped.
  void offer(const Escalation& e) {
    std::lock_guard<std::mutex> l(mu);
    if (got || closed) return;
    got = e;
    cv.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> l(mu);
    closed = true;
    cv.notify_all();
  }
  // Returns early on an offer or a close, and empty if neither brought an escalation in time. The
  // predicate also covers an offer made before the wait began, whose notification nobody heard.
  std::optional<Escalation> wait(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, d, [&] { return got.has_value() || closed; });
    return got;
  }
};

// Declared ahead because the watcher inside the class calls it, while its body needs the complete
// class.
void settleReply(class Escalator& e, const Reply& rep);

// Owns the threads, the waiters and the channel access for one repository. Channel calls go
// through call(), so Stop can refuse new ones and see the running ones finish before it returns.
class Escalator {
 public:
  Escalator(const base::Context& parent, repo::Repo& r, std::shared_ptr<Channels> ch, base::Logger log)
      : r_(r), ch_(std::move(ch)), log_(std::move(log)) {
    // A child context lets Stop cancel this escalator without ending the parent, while the
    // parent's end still reaches it.
    auto [c, cancel] = base::Context::WithCancel(parent);
    ctx_ = c;
    cancel_ = cancel;
    // Decisions waiting for an answer end with the context.
    onDone_ = ctx_.OnDone([this] { closeWaiters(); });
  }
  ~Escalator() { Stop(); }

  repo::Repo& repo() { return r_; }
  const base::Context& ctx() const { return ctx_; }
  bool live() const { return !ctx_.Done(); }

  void logf(const std::string& line) const {
    if (log_) log_(line);
  }

  // A call into the channel system; refused once the escalator stops.
  template <typename F>
  auto call(F f) -> decltype(f(std::declval<Channels&>())) {
    {
      // The call is counted under the lock but runs without it, since a channel read may block for
      // the whole wait time and others need mu_ meanwhile.
      std::lock_guard<std::mutex> l(mu_);
      if (stopped_) return base::Error("channels are closed");
      ++calls_;
    }
    auto out = f(*ch_);
    std::lock_guard<std::mutex> l(mu_);
    if (--calls_ == 0) callsCv_.notify_all();
    return out;
  }

  // Starts the resume task.
  void Start() {
    std::lock_guard<std::mutex> l(mu_);
    threads_.emplace_back([this] { resume(); });
  }

  void Stop() {
    // Cancelling comes first so that blocked reads can end; otherwise the wait for running calls
    // below could last a full read.
    cancel_();
    std::vector<std::thread> ts;
    {
      std::unique_lock<std::mutex> l(mu_);
      stopped_ = true;
      callsCv_.wait(l, [&] { return calls_ == 0; });
      // The threads are moved out so they can be joined without holding mu_, which they may still
      // need in order to finish.
      ts.swap(threads_);
    }
    closeWaiters();
    for (std::thread& t : ts) {
      if (t.joinable()) t.join();
    }
    // Watchers started while joining (the resume task's) end at once too.
    std::vector<std::thread> more;
    {
      std::lock_guard<std::mutex> l(mu_);
      more.swap(threads_);
    }
    for (std::thread& t : more) {
      if (t.joinable()) t.join();
    }
  }

  // Starts at most one watcher per channel, which then runs until the escalator ends. A negative
  // position means "from now on": a read with no waiting time supplies the next position.
  void Watch(const std::string& channel, int64_t after) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopped_ || watching_.count(channel)) return;
      // Entered before the position is looked up, so a second caller arriving meanwhile does not
      // start another watcher.
      watching_.insert(channel);
    }
    int64_t cursor = after;
    if (cursor < 0) {
      auto cur = call([&](Channels& c) { return c.Wait(ctx_, channel, -1, std::chrono::nanoseconds(0)); });
      // If the position can't be had, reading starts at 0. Old replies then come by again, and
      // settleReply passes over escalations already answered.
      cursor = cur.ok() ? cur->Next : 0;
    }
    std::lock_guard<std::mutex> l(mu_);
    // Stop may have run while the lock was free; a thread added after that might never be joined.
    if (stopped_) return;
    threads_.emplace_back([this, channel, cursor] { watcher(channel, cursor); });
  }

  std::shared_ptr<Waiter> Register(const std::string& id) {
    auto w = std::make_shared<Waiter>();
    std::lock_guard<std::mutex> l(mu_);
    // Hands out a waiter that is already closed, so waiting on it returns at once with nothing.
    if (stopped_ || ctx_.Done()) {
      w->closed = true;
      return w;
    }
    waiters_[id].push_back(w);
    return w;
  }

  // Removes one waiter by identity, as several decisions may wait on the same id. The entry goes
  // with its last waiter so the map does not keep growing.
  void Unregister(const std::string& id, const std::shared_ptr<Waiter>& w) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return;
    auto& list = it->second;
    auto pos = std::find(list.begin(), list.end(), w);
    if (pos != list.end()) list.erase(pos);
    if (list.empty()) waiters_.erase(it);
  }

  // Returns a copy, so the caller can offer to the waiters without holding mu_.
  std::vector<std::shared_ptr<Waiter>> WaitersOf(const std::string& id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = waiters_.find(id);
    return it == waiters_.end() ? std::vector<std::shared_ptr<Waiter>>{} : it->second;
  }

 private:
  void closeWaiters() {
    std::vector<std::shared_ptr<Waiter>> all;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& [id, list] : waiters_) all.insert(all.end(), list.begin(), list.end());
    }
    for (auto& w : all) w->close();
  }

  // Picks up questions left open by an earlier run. Channels with records still at "sent" are read
  // from position 0, so replies that arrived while nobody watched are found.
  void resume() {
    auto specs = List(r_);
    if (!specs.ok()) return;
    for (const Spec& s : *specs) {
      if (ctx_.Done()) return;
      if (!s.Escalate) continue;
      auto n = lake::DocCount(r_, EscalationsCollection(s.ID), Json{{"status", "sent"}});
      if (n.ok() && *n > 0) Watch(s.Escalate->Channel, 0);
    }
  }

  void watcher(const std::string& channel, int64_t cursor) {
    while (!ctx_.Done()) {
      auto got = call([&](Channels& c) {
        return c.Wait(ctx_, channel, cursor, std::chrono::nanoseconds(g_wait_ns.load()));
      });
      // Checked before the error, because a read that failed through cancellation is no fault
      // worth logging.
      if (ctx_.Done()) return;
      if (!got.ok()) {
        logf(fmt::format("decisions: watching channel {}: {}", channel, got.status().message()));
        if (!ctx_.SleepFor(std::chrono::nanoseconds(g_pause_ns.load()))) return;
        // The cursor stays where it was, so the next try reads from the same place and skips no
        // replies.
        continue;
      }
      for (const Reply& rep : got->Replies) settleReply(*this, rep);
      // Moves on only after the replies of this round are settled.
      cursor = got->Next;
    }
  }

  repo::Repo& r_;
  std::shared_ptr<Channels> ch_;
  base::Logger log_;
  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;

  // Guards the members from here down to threads_; the waiters have locks of their own.
  std::mutex mu_;
  std::condition_variable callsCv_;
  int calls_ = 0;
  bool stopped_ = false;
  std::set<std::string> watching_;
  std::map<std::string, std::vector<std::shared_ptr<Waiter>>> waiters_;
  std::vector<std::thread> threads_;
  // Last, so it goes first: no late callback finds the members above gone.
  std::unique_ptr<base::Context::Registration> onDone_;
};

std::mutex escMu;
std::map<repo::Repo*, std::shared_ptr<Escalator>> escalators;
// Repositories that already carry the close hook, so that calling UseChannels again does not add a
// second one.
std::set<repo::Repo*> escHooked;

// Null when no escalator was installed or its context has ended. The shared pointer keeps the
// object alive for the caller even if it is replaced meanwhile.
std::shared_ptr<Escalator> escalatorFor(repo::Repo& r) {
  std::lock_guard<std::mutex> l(escMu);
  auto it = escalators.find(&r);
  if (it == escalators.end() || !it->second->live()) return nullptr;
  return it->second;
}

void applyAnswer(const Spec& s, const Escalation& e, Result& res) {
  // The head's own value is saved before the answer overwrites it.
  res.HeadValue = res.Value;
  if (s.Type == "noul") {
    res.Value = e.Answer == "true";
  } else {
    res.Value = e.Answer;
  }
  res.AnsweredBy = "llm";
}

// What a settled escalation tells a waiting decision.
void applySettled(const Spec& s, const std::optional<Escalation>& got, Result& res) {
  // On a timeout the result keeps the head's value. The same holds for an unreadable reply, whose
  // status "unparsed" matches neither branch.
  if (!got) return;
  if (got->Status == "answered") {
    applyAnswer(s, *got, res);
  } else if (got->Status == "error") {
    res.EscalationError = got->Reply;
  }
}

std::optional<Escalation> awaitOn(Escalator& e, const std::string& id, const std::shared_ptr<Waiter>& w,
                                  int64_t ms) {
  auto got = w->wait(std::chrono::milliseconds(ms));
  // Done after a timeout too; a later reply then reaches the record alone.
  e.Unregister(id, w);
  return got;
}

void settleReply(Escalator& esc, const Reply& rep) {
  // A question asked again goes out under its escalation id plus "." and a number (see escalate).
  std::string id = rep.InReplyTo;
  // Cuts a trailing number, so "esc-spam-ab12.1700" becomes "esc-spam-ab12". An id whose last dot
  // is followed by anything but digits stays whole.
  if (size_t dot = id.rfind('.'); dot != std::string::npos && dot + 1 < id.size() &&
                                  id.find_first_not_of("0123456789", dot + 1) == std::string::npos) {
    id.resize(dot);
  }
  if (id.rfind("esc-", 0) != 0) return;
  const std::string rest = id.substr(4);
  // The last dash splits name from digest, so a name may hold dashes itself: "my-rule-ab12" gives
  // "my-rule".
  const size_t dash = rest.rfind('-');
  if (dash == std::string::npos || dash == 0) return;
  const std::string name = rest.substr(0, dash);
  repo::Repo& r = esc.repo();
  auto spec = Get(r, name);
  if (!spec.ok()) return;
  auto stored = readEscalation(r, name, id);
  // An answer is final, and a reply without a record is ignored. Records at "error" or "unparsed"
  // can still be settled by a later reply.
  if (!stored || stored->Status == "answered") return;
  Escalation e = *stored;
  // Only the node the question went to answers it.
  if (e.ToNode.empty() || rep.From != e.ToNode) return;

  ReplyText rt = replyText(rep.Body);
  e.CostUSD = rt.CostUSD;
  e.AnsAt = r.NowMillis();
  if (!rt.Failure.empty()) {
    e.Status = "error";
    e.Reply = rt.Failure;
  } else if (auto label = parseAnswer(*spec, rt.Text)) {
    e.Status = "answered";
    e.Answer = *label;
    e.Reply.clear();
    const std::string prefix = "esc-" + name + "-";
    // The example's id reuses the digest of the text, "esc-spam-ab12" giving "llm-ab12", so the
    // same text does not pile up as several examples.
    Json ex{{"_id", "llm-" + e.ID.substr(prefix.size())},
            {"text", e.Text},
            {"label", e.Answer},
            {"source", "llm"},
            {"escalation", e.ID},
            {"at", e.AnsAt}};
    auto put = lake::DocPutTS(r, ExamplesCollection(name), {ex});
    // A failed put is logged only; the escalation still counts as answered.
    if (!put.ok()) {
      esc.logf(fmt::format("decisions: {}: storing the answer as an example: {}", name, put.status().message()));
    }
  } else {
    e.Status = "unparsed";
    e.Reply = rt.Text.size() > kReplyKeep ? rt.Text.substr(0, kReplyKeep) + "…" : rt.Text;
  }
  // The record is written before the waiters are told. escalate registers first and reads the
  // record second, so an answer shows up in at least one of the two places.
  if (base::Status st = putEscalation(r, name, e); !st.ok()) {
    esc.logf(fmt::format("decisions: {}: recording escalation {}: {}", name, id, st.message()));
  }
  // Failures and unreadable replies are offered as well, which ends the wait early instead of
  // letting it run out.
  for (auto& w : esc.WaitersOf(id)) w->offer(e);
}

// Ends a repository's escalator, whichever way it goes.
void endFor(repo::Repo* r) {
  std::shared_ptr<Escalator> old;
  {
    std::lock_guard<std::mutex> l(escMu);
    auto it = escalators.find(r);
    if (it == escalators.end()) return;
    old = std::move(it->second);
    escalators.erase(it);
  }
  // Stopped outside escMu, because joining threads can take a while and would block the other
  // repositories.
  old->Stop();
}

}  // namespace

// ---- Records -------------------------------------------------------------------------------------

std::string EscalationsCollection(std::string_view name) { return "decisions." + std::string(name) + ".escalations"; }

// Depends on nothing but decision and text, so asking the same question again finds the earlier
// record.
std::string EscalationID(std::string_view name, std::string_view text) {
  return "esc-" + std::string(name) + "-" + lake::TextDigest(text);
}

// Empty texts and zero numbers are left out where they mean "not known yet"; EscalationFrom reads
// missing keys back as those same defaults.
Json EscalationJSON(const Escalation& e) {
  Json j = Json::object();
  j["_id"] = e.ID;
  j["decision"] = e.Decision;
  j["text"] = e.Text;
  j["status"] = e.Status;
  if (!e.Head.empty()) j["head_value"] = e.Head;
  if (e.HeadP != 0) j["head_p"] = e.HeadP;
  if (!e.Answer.empty()) j["answer"] = e.Answer;
  if (!e.Reply.empty()) j["reply"] = e.Reply;
  if (e.CostUSD != 0) j["cost_usd"] = e.CostUSD;
  if (!e.ToNode.empty()) j["to_node"] = e.ToNode;
  j["sent_at"] = e.SentAt;
  if (e.AnsAt != 0) j["answered_at"] = e.AnsAt;
  return j;
}

base::Result<Escalation> EscalationFrom(const Json& doc) {
  if (!doc.is_object()) return base::Error("an escalation is a JSON object");
  Escalation e;
  // These readers leave the default for a missing or null key, but a value of the wrong type fails
  // the whole record.
  auto text = [&](const char* k, std::string& out) -> base::Status {
    auto it = doc.find(k);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Errorf("escalation: {} is not a string", base::Quote(k));
    out = it->get<std::string>();
    return {};
  };
  auto num = [&](const char* k, double& out) -> base::Status {
    auto it = doc.find(k);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_number()) return base::Errorf("escalation: {} is not a number", base::Quote(k));
    out = it->get<double>();
    return {};
  };
  auto whole = [&](const char* k, int64_t& out) -> base::Status {
    double d = 0;
    RETURN_IF_ERROR(num(k, d));
    out = static_cast<int64_t>(d);
    return {};
  };
  RETURN_IF_ERROR(text("_id", e.ID));
  RETURN_IF_ERROR(text("decision", e.Decision));
  RETURN_IF_ERROR(text("text", e.Text));
  RETURN_IF_ERROR(text("status", e.Status));
  RETURN_IF_ERROR(text("head_value", e.Head));
  RETURN_IF_ERROR(num("head_p", e.HeadP));
  RETURN_IF_ERROR(text("answer", e.Answer));
  RETURN_IF_ERROR(text("reply", e.Reply));
  RETURN_IF_ERROR(num("cost_usd", e.CostUSD));
  RETURN_IF_ERROR(text("to_node", e.ToNode));
  // Whole numbers are taken directly, since a double is exact only up to 2^53. Other numbers go
  // through whole, which drops the fraction: 12.9 becomes 12.
  if (auto it = doc.find("sent_at"); it != doc.end() && it->is_number_integer()) {
    e.SentAt = it->get<int64_t>();
  } else {
    RETURN_IF_ERROR(whole("sent_at", e.SentAt));
  }
  if (auto it = doc.find("answered_at"); it != doc.end() && it->is_number_integer()) {
    e.AnsAt = it->get<int64_t>();
  } else {
    RETURN_IF_ERROR(whole("answered_at", e.AnsAt));
  }
  return e;
}

// A missing record and an unreadable one look the same to callers: escalate treats both as never
// asked, and settleReply drops the reply.
std::optional<Escalation> readEscalation(repo::Repo& r, std::string_view name, std::string_view id) {
  auto got = lake::DocGet(r, EscalationsCollection(name), id);
  if (!got.ok() || got->empty()) return std::nullopt;
  auto doc = base::ParseJson(*got);
  if (!doc.ok()) return std::nullopt;
  auto e = EscalationFrom(*doc);
  if (!e.ok()) return std::nullopt;
  return *e;
}

base::Status putEscalation(repo::Repo& r, std::string_view name, const Escalation& e) {
  auto put = lake::DocPutTS(r, EscalationsCollection(name), {EscalationJSON(e)});
  return put.ok() ? base::OkStatus() : put.status();
}

// ---- Reading replies -----------------------------------------------------------------------------

ReplyText replyText(const Json& body) {
  ReplyText out;
  if (body.is_object()) {
    // A non-empty error outranks everything else in the body, and returns before the cost is read.
    if (auto it = body.find("error"); it != body.end() && it->is_string() && !it->get<std::string>().empty()) {
      out.Failure = it->get<std::string>();
      return out;
    }
    if (auto it = body.find("total_cost_usd"); it != body.end() && it->is_number()) out.CostUSD = it->get<double>();
    if (auto it = body.find("answer"); it != body.end()) {
      // The answer may be of any JSON type, so true becomes "true" and can be matched like text.
      out.Text = valueText(*it);
      return out;
    }
    if (auto it = body.find("text"); it != body.end() && it->is_string()) {
      out.Text = it->get<std::string>();
      return out;
    }
  } else if (body.is_string()) {
    out.Text = body.get<std::string>();
    return out;
  }
  // Nothing recognised: the whole body becomes the text, and a cost read above is dropped.
  out.Text = base::CanonicalJson(body);
  if (body.is_object()) out.CostUSD = 0;
  return out;
}

// Goes from strict to loose: yes/no words, then the whole reply as a label, then a label mentioned
// within it. Returns nothing when no label or more than one fits.
std::optional<std::string> parseAnswer(const Spec& s, std::string_view replyIn) {
  const std::vector<std::string> labels = labelsOf(s);
  std::string reply(replyIn);
  // A model may reply with JSON of its own, such as {"answer": "spam"}; then only that value is
  // judged.
  if (auto v = base::ParseJson(trimSpace(reply)); v.ok() && v->is_object() && v->contains("answer")) {
    reply = valueText((*v)["answer"]);
  }
  const std::string norm = normalise(reply);
  const bool noul = s.Type == "noul";
  if (noul) {
    if (norm == "n" || norm == "no" || norm == "false") return std::string("false");
    if (norm == "y" || norm == "yes" || norm == "true") return std::string("true");
  }
  for (const std::string& l : labels) {
    if (normalise(l) == norm) return l;
  }
  // Labels mentioned inside the reply.
  static const RE2 wordRe("([\\p{L}\\p{N}_-]+)");
  const std::string low = lower(reply);
  std::set<std::string> words;
  {
    re2::StringPiece in(low);
    std::string w;
    while (RE2::FindAndConsume(&in, wordRe, &w)) words.insert(w);
  }
  // The padding lets a label of several words match between spaces, also at the ends of the reply.
  // The word set covers single words next to punctuation, as in "spam, surely".
  const std::string padded = " " + low + " ";
  std::optional<std::string> found;
  for (const std::string& l : labels) {
    const std::string n = normalise(l);
    if (n.empty()) continue;
    if (padded.find(" " + n + " ") != std::string::npos || words.count(n)) {
      // Two labels in one reply leave it undecided. With "spam" and "not spam" as options, "it is
      // not spam" contains both and gives no answer.
      if (found) return std::nullopt;
      found = l;
    }
  }
  if (found) return found;
  if (noul) {
    const bool yes = words.count("yes") > 0, no = words.count("no") > 0;
    // Only one of the two words may occur: "yes, it is" gives "true", while a reply holding both
    // yes and no stays unread.
    if (yes != no) return std::string(yes ? "true" : "false");
  }
  return std::nullopt;
}

// Asks for yes or no where the labels are true and false; parseAnswer maps the words back. Without
// instructions the question is just "Decision" and the id.
std::string prompt(const Spec& s, std::string_view text) {
  std::string q = s.Instructions.empty() ? "Decision " + s.ID : s.Instructions;
  std::string out = "You are labelling data for a classifier. Answer the question about the text.\n\n";
  out += "Question: " + q + "\n\nText:\n\"\"\"\n" + std::string(text) + "\n\"\"\"\n\n";
  if (s.Type == "noul") {
    out += "Answer yes or no.";
  } else if (s.Type == "score") {
    out += "Answer with one level, from lowest to highest: " + joined(s.Levels, ", ") + ".";
  } else {
    out += "Answer with exactly one of: " + joined(s.Options, ", ") + ".";
  }
  out += "\nReply with the answer only, nothing else.";
  return out;
}

// ---- Escalating ----------------------------------------------------------------------------------

void escalate(repo::Repo& r, const Spec& s, std::string_view text, Result& res) {
  // Blank text is not sent, as there would be nothing to judge.
  if (!s.Escalate || !res.Abstained || trimSpace(text).empty()) return;
  const decisions::Escalate& cfg = *s.Escalate;
  const std::string id = EscalationID(s.ID, text);
  // May be null. It is not checked yet, because an answer already on record can be used without
  // channels.
  std::shared_ptr<Escalator> esc = escalatorFor(r);

  bool resend = false;
  if (auto stored = readEscalation(r, s.ID, id)) {
    // Stays true only for records that ended in an error or an unreadable reply, since the other
    // two states return below. Those questions are asked again.
    resend = true;
    res.Escalation = id;
    if (stored->Status == "answered") {
      applyAnswer(s, *stored, res);
      return;
    }
    // The question is already out, so it is not sent twice; the call waits for the pending reply
    // or returns with the id alone.
    if (stored->Status == "sent") {
      if (cfg.WaitMs > 0 && esc) {
        // The waiter goes first, then the record is read again: an answer settled in between is
        // either in the record or offered to the waiter.
        auto w = esc->Register(id);
        auto again = readEscalation(r, s.ID, id);
        if (again && (again->Status == "answered" || again->Status == "error")) {
          esc->Unregister(id, w);
          applySettled(s, again, res);
          return;
        }
        applySettled(s, awaitOn(*esc, id, w, cfg.WaitMs), res);
      }
      return;
    }
  }
  if (!esc) {
    res.EscalationError = kNoChannels;
    return;
  }

  // The body carries the question twice: as a prompt for a model, and as fields with the allowed
  // answers for a program.
  Json decide = Json::object();
  decide["decision"] = s.ID;
  decide["type"] = s.Type;
  if (s.Type == "noul") {
    decide["answers"] = Json::array({"false", "true"});
  } else if (s.Type == "score") {
    decide["answers"] = s.Levels;
  } else {
    decide["answers"] = s.Options;
  }
  decide["state"] = std::string(text);
  Json body = Json::object();
  body["text"] = prompt(s, text);
  body["decide"] = std::move(decide);
  if (!cfg.Model.empty()) body["model"] = cfg.Model;

  // The watcher's position is fixed before sending, and the waiter registered too, so that even an
  // immediate reply is seen.
  esc->Watch(cfg.Channel, -1);
  std::shared_ptr<Waiter> w;
  if (cfg.WaitMs > 0) w = esc->Register(id);
  auto withdraw = [&] {
    if (w) esc->Unregister(id, w);
  };

  Escalation e;
  e.ID = id;
  e.Decision = s.ID;
  e.Text = std::string(text);
  e.Status = "sent";
  e.Head = valueText(res.Value);
  e.HeadP = res.P;
  e.SentAt = r.NowMillis();
  // The node is resolved before sending because settleReply accepts replies only from the node on
  // record.
  auto to = esc->call([&](Channels& c) { return c.Recipient(cfg.To); });
  if (!to.ok()) {
    withdraw();
    res.EscalationError = to.status().message();
    // Recorded as an error, so the next call with this text tries again instead of waiting for a
    // reply.
    e.Status = "error";
    e.Reply = res.EscalationError;
    (void)putEscalation(r, s.ID, e);
    return;
  }
  e.ToNode = *to;
  // The record must exist before the message leaves, as settleReply drops replies it finds no
  // record for.
  if (base::Status st = putEscalation(r, s.ID, e); !st.ok()) {
    withdraw();
    res.EscalationError = st.message();
    return;
  }
  // Channels keep one message per id: sent again under the same id, a question that came back
  // with an error or an unreadable answer would reach nobody. A repeat carries a number of its own
  // after a "." (which neither names nor digests hold), and its reply settles the same escalation.
  const std::string msgID = resend ? id + "." + std::to_string(e.SentAt) : id;
  auto sent = esc->call([&](Channels& c) { return c.Send(cfg.Channel, cfg.To, body, msgID); });
  if (!sent.ok()) {
    withdraw();
    res.EscalationError = sent.status().message();
    e.Status = "error";
    e.Reply = res.EscalationError;
    (void)putEscalation(r, s.ID, e);
    return;
  }
  if (*sent != e.ToNode) {
    // The message went elsewhere than the name resolved to a moment before: that node answers.
    e.ToNode = *sent;
    (void)putEscalation(r, s.ID, e);
  }
  res.Escalation = id;
  // After WaitMs without an answer the result goes out with the head's value and the escalation
  // id; the answer will serve a later call.
  if (w) applySettled(s, awaitOn(*esc, id, w, cfg.WaitMs), res);
}

// ---- Life ----------------------------------------------------------------------------------------

void UseChannels(const base::Context& ctx, repo::Repo& r, std::shared_ptr<Channels> ch, base::Logger log) {
  auto e = std::make_shared<Escalator>(ctx, r, std::move(ch), std::move(log));
  std::shared_ptr<Escalator> old;
  bool hook = false;
  {
    std::lock_guard<std::mutex> l(escMu);
    auto& slot = escalators[&r];
    old = std::move(slot);
    // The new escalator takes the slot before the old one is stopped outside the lock, so
    // decisions made meanwhile already find the new one.
    slot = e;
    hook = escHooked.insert(&r).second;
  }
  if (old) old->Stop();
  if (hook) {
    repo::Repo* rp = &r;
    r.OnClose([rp] {
      endFor(rp);
      std::lock_guard<std::mutex> l(escMu);
      // Forgotten on close, so a later repository at the same address gets a hook of its own.
      escHooked.erase(rp);
    });
  }
  e->Start();
}

// The close hook stays in place; if nothing is installed by then, it finds no escalator and does
// nothing.
void EndChannels(repo::Repo& r) { endFor(&r); }

void SetEscalationTimingsForTest(std::chrono::nanoseconds pause, std::chrono::nanoseconds wait) {
  // Watchers read these at their next turn; a read or pause already running keeps its old length.
  g_pause_ns = pause.count();
  g_wait_ns = wait.count();
}

}  // namespace vexil::decisions
