// The console's channel routes: open and close channels, send with attachments, long-poll an
// inbox, fetch attachment files, list the open channels with their queues.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/format.h"
#include "channel/channel.h"
#include "ui/server.h"

namespace vexil::ui {

namespace {

using base::Json;

// The send body: 16 MiB of attachments in Base64 and 2 MiB for the rest.
constexpr size_t kSendLimit = size_t(16'777'216) * 4 / 3 + 2'097'152;

std::string trimmed(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.erase(s.begin());
  while (!s.empty() && blank(s.back())) s.pop_back();
  return s;
}

// A list of names: a JSON array's non-empty texts, or a text split at commas.
std::vector<std::string> nameList(const Json& body, const char* key) {
  // A missing key, or a value that is neither array nor text, gives an empty list. Array items
  // that are not texts are skipped.
  std::vector<std::string> out;
  auto it = body.find(key);
  if (it == body.end()) return out;
  if (it->is_array()) {
    for (const Json& e : *it) {
      if (!e.is_string()) continue;
      std::string s = trimmed(e.get<std::string>());
      if (!s.empty()) out.push_back(std::move(s));
    }
  } else if (it->is_string()) {
    const std::string s = it->get<std::string>();
    size_t at = 0;
    // "a, ,b" gives a and b: each piece is trimmed and empty ones are dropped. The piece after the
    // last comma is handled before the loop ends, and after a trailing comma it is empty.
    for (;;) {
      size_t comma = s.find(',', at);
      std::string piece = trimmed(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (!piece.empty()) out.push_back(std::move(piece));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  return out;
}

// A duration text: decimal numbers, each with a unit (ns, us, µs, ms, s, m, h), written together.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  // Each number is scaled to nanoseconds and added up: "1h30m" is 3600e9 + 30 * 60e9 = 5.4e12.
  // Anything unreadable gives nullopt, never a partial sum.
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may stand without a unit; any other reaches the unit test with an
  // empty unit and is refused.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    std::string num;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) num += s[i++];
    if (num.empty() || num == ".") return std::nullopt;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double scale = 0;
    // The micro sign has two spellings in UTF-8, the micro character and the Greek letter mu, and
    // both are accepted.
    if (unit == "ns") scale = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = 1e3;
    else if (unit == "ms") scale = 1e6;
    else if (unit == "s") scale = 1e9;
    else if (unit == "m") scale = 60e9;
    else if (unit == "h") scale = 3600e9;
    else return std::nullopt;
    char* end = nullptr;
    const long double v = std::strtold(num.c_str(), &end);
    // strtold stops at a second point, so "1.2.3" leaves text behind and is refused.
    if (end == nullptr || *end != '\0') return std::nullopt;
    total += v * scale;
    // Just below the int64 maximum of about 9.22e18, so the conversion at the end cannot overflow.
    // Testing inside the loop stops a long text early.
    if (total > 9.2e18L) return std::nullopt;
  }
  return std::chrono::nanoseconds(int64_t(neg ? -total : total));
}

// At most 18 digits, which always fit an int64, so the callers can use std::stoll without it
// throwing. One leading sign is let through.
bool allDigits(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Bare digits are seconds, so "40" is 40 s, and "1m30s" is 90 s. Text that cannot be read leaves
// the default of 25 s.
std::chrono::nanoseconds waitTimeout(const std::string& t) {
  using std::chrono::seconds;
  std::chrono::nanoseconds d = seconds(25);
  if (t.empty()) return d;
  if (allDigits(t)) {
    d = seconds(std::stoll(t));
  } else if (auto p = parseDuration(t)) {
    d = *p;
  }
  // A value outside 0..300 s goes back to the default and is not cut to the nearest limit: "600"
  // waits 25 s, not 300.
  if (d > seconds(300) || d < std::chrono::nanoseconds(0)) d = seconds(25);
  return d;
}

Json messageOut(const channel::Message& m) { return channel::MessageJson(m); }

// Serves a file whole or one byte range of it.
void serveRange(Request& r, Response& w, const std::string& path, const std::string& type, const std::string& etag) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sendError(w, 404, "this node holds no attachment with that sha256");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Opening a directory for reading succeeds, so the type is checked on the descriptor before any
  // header is set.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return sendError(w, 404, "this node holds no attachment with that sha256");
  }
  const int64_t size = st.st_size;
  w.SetHeader("content-type", type);
  w.SetHeader("x-content-type-options", "nosniff");
  w.SetHeader("accept-ranges", "bytes");
  w.SetHeader("etag", etag);
  // The caller's etag is the quoted sha256 of the content, so a match means the client has these
  // very bytes. This is settled before any range is considered.
  if (r.Header("if-none-match") == etag) {
    w.WriteHeader(304);
    return;
  }
  // Both ends are inclusive, so an empty file has to = -1 and needs its own case where the length
  // is worked out.
  int64_t from = 0, to = size - 1;
  int status = 200;
  const std::string range = r.Header("range");
  // Several ranges at once, another unit or an If-Range header all fall back to the whole file
  // with status 200, which HTTP allows a server to do.
  if (range.rfind("bytes=", 0) == 0 && range.find(',') == std::string::npos && r.Header("if-range").empty()) {
    const std::string spec = range.substr(6);
    const size_t dash = spec.find('-');
    bool ok = dash != std::string::npos;
    if (ok) {
      const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
      // A suffix range: "bytes=-500" of 2000 bytes gives 1500-1999. A suffix longer than the file
      // starts at 0.
      if (a.empty()) {
        ok = allDigits(b);
        if (ok) from = std::max<int64_t>(0, size - std::stoll(b));
      } else {
        ok = allDigits(a) && (b.empty() || allDigits(b));
        if (ok) {
          from = std::stoll(a);
          // An end past the file is cut to the last byte, so "bytes=0-9999" of 2000 bytes gives
          // 0-1999. A missing end keeps the last byte as it stands.
          if (!b.empty()) to = std::min<int64_t>(to, std::stoll(b));
          ok = from <= to && from < size;
        }
      }
    }
    if (!ok) {
      // A refused range still tells the client the real size, so it can ask again within it.
      w.SetHeader("content-range", fmt::format("bytes */{}", size));
      return sendError(w, 416, "invalid range");
    }
    status = 206;
    w.SetHeader("content-range", fmt::format("bytes {}-{}/{}", from, to, size));
  }
  // The range 1500-1999 is 1999 - 1500 + 1 = 500 bytes.
  const int64_t len = size == 0 ? 0 : to - from + 1;
  w.SetHeader("content-length", std::to_string(len));
  w.WriteHeader(status);
  if (r.Method == "HEAD" || len == 0) return;
  if (::lseek(fd, from, SEEK_SET) < 0) return;
  std::string buf(1 << 16, '\0');
  int64_t left = len;
  // Reads are limited by what is left, so nothing past the range's end is sent. The status is
  // already out, so an error can only end the body early.
  while (left > 0) {
    ssize_t k = ::read(fd, buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    if (!w.Write(std::string_view(buf.data(), size_t(k))).ok()) break;
    left -= k;
  }
}

}  // namespace

bool Server::routeChannels(Request& r, Response& w, bool get, bool post) {
  // The prefix covers both /api/channel/... and /api/channels. From here on each path is answered
  // in this method, the unknown ones with the 404 at its end.
  if (r.Path.rfind("/api/channel", 0) != 0) return false;
  channel::Hub* hub = Channels;
  if (hub == nullptr) {
    sendError(w, 200,
              "this node has no channels: they need the secure wire, and this library has no keys (or "
              "VEXIL_WIRE_TLS=0)");
    return true;
  }
  const std::string& p = r.Path;
  if (post && p == "/api/channel/open") {
    auto body = readJSON(r);
    // A body that cannot be read counts as an empty object, so the hub sees an empty channel name
    // and its own refusal is the answer.
    Json b = body.ok() ? std::move(*body) : Json::object();
    const std::string name = base::JsonText(b, "channel");
    if (auto st = hub->Open(name, nameList(b, "from"), nameList(b, "collect_from")); !st.ok()) {
      sendError(w, 200, st.message());
      return true;
    }
    auto chans = hub->Channels();
    Json out = Json::object();
    out["ok"] = true;
    out["channel"] = name;
    // The count comes first because operator[] would insert a blank entry for a missing name. A
    // channel closed since the Open gives null.
    out["opened"] = chans.count(name) ? channel::OpenedJson(chans[name]) : Json();
    sendJSON(w, 200, out);
    return true;
  }
  if (post && p == "/api/channel/close") {
    auto body = readJSON(r);
    hub->Close(body.ok() ? base::JsonText(*body, "channel") : "");
    sendJSON(w, 200, Json{{"ok", true}});
    return true;
  }
  if (post && p == "/api/channel/send") {
    // Base64 turns 3 bytes into 4, so the limit comes to 22,369,621 + 2,097,152 = 24,466,773
    // bytes.
    auto body = readJSONLimit(r, kSendLimit);
    if (!body.ok()) {
      sendError(w, 200, "the message is not JSON, or is larger than a message may be: " + body.status().message());
      return true;
    }
    const Json& b = *body;
    std::vector<channel::Attachment> atts;
    if (auto it = b.find("attachments"); it != b.end() && !it->is_null()) {
      base::Status bad;
      if (!it->is_array()) {
        bad = base::Error("not a list");
      } else {
        // The first attachment that does not parse ends the loop, and the send is refused as a
        // whole: the hub is called only once all of them have been read.
        for (const Json& a : *it) {
          auto at = channel::AttachmentFrom(a);
          if (!at.ok()) {
            bad = at.status();
            break;
          }
          atts.push_back(std::move(*at));
        }
      }
      if (!bad.ok()) {
        sendError(w, 200, "attachments: a list of {name, type, data}, data in base64: " + bad.message());
        return true;
      }
    }
    // A missing body is passed on as null, the same as one given as null.
    Json msgBody = b.contains("body") ? b.at("body") : Json();
    auto m = hub->Send(base::JsonText(b, "channel"), base::JsonText(b, "to"), msgBody, base::JsonText(b, "thread"),
                       base::JsonText(b, "in_reply_to"), base::JsonText(b, "id"), std::move(atts));
    if (!m.ok()) {
      sendError(w, 200, m.status().message());
      return true;
    }
    Json list;
    if (!m->Attachments.empty()) {
      list = Json::array();
      for (const channel::Attachment& a : m->Attachments) list.push_back(channel::AttachmentJson(a));
    }
    Json out = Json::object();
    out["id"] = m->ID;
    out["seq"] = m->Seq;
    out["to"] = m->To;
    out["status"] = m->Status;
    out["attachments"] = std::move(list);
    sendJSON(w, 200, out);
    return true;
  }
  if (get && p == "/api/channel/file") {
    const std::string sha = r.Query("sha256");
    const std::string path = hub->FindFile(sha);
    // The file is opened by the path the hub finds, never by the text from the query.
    if (path.empty()) {
      sendError(w, 404, "this node holds no attachment with that sha256");
      return true;
    }
    serveRange(r, w, path, channel::TypeFor(path), "\"" + sha + "\"");
    return true;
  }
  if (get && p == "/api/channel/wait") {
    int64_t after = 0;
    // A missing or unreadable cursor counts as 0.
    if (const std::string a = r.Query("after"); allDigits(a)) after = std::stoll(a);
    const auto timeout = waitTimeout(r.Query("timeout"));
    auto res = hub->Wait(JobsContext(), r.Query("channel"), after, timeout);
    if (!res.ok()) {
      sendError(w, 200, res.status().message());
      return true;
    }
    Json msgs = Json::array();
    for (const channel::Message& m : res->Messages) msgs.push_back(messageOut(m));
    sendJSON(w, 200, Json{{"messages", std::move(msgs)}, {"cursor", res->Cursor}});
    return true;
  }
  if (get && p == "/api/channels") {
    Json chans = Json::object();
    for (const auto& [name, o] : hub->Channels()) {
      Json queued = Json::object();
      // Only the length of each queue is shown, not the waiting messages.
      for (const auto& [to, list] : hub->Queued(name)) queued[to] = list.size();
      Json e = Json::object();
      e["from"] = o.From;
      e["collect_from"] = o.CollectFrom.empty() ? Json() : Json(o.CollectFrom);
      e["queued"] = std::move(queued);
      e["inbox"] = hub->Inbox(name);
      e["outbox"] = hub->Outbox(name);
      chans[name] = std::move(e);
    }
    const repo::Config& c = Repo->Config();
    sendJSON(w, 200, Json{{"node", c.NodeID}, {"name", c.NodeName}, {"channels", std::move(chans)}});
    return true;
  }
  sendError(w, 404, "no such channel call");
  return true;
}

}  // namespace vexil::ui
