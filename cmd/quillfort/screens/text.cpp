/*
 * Turns times, login entries, paired-device records and failures into the sentences the screens
 * show. Times pass through local() into calendar fields; ago() words a distance, clock() compares
 * local midnights, and the device and sync texts join the two. Nothing is kept between calls: the
 * caller passes now in, so one value gives one consistent line. Where several conditions could
 * hold at once, the order of the early returns decides which text wins, so reordering them changes
 * what the user is told.
 */
#include "screens/text.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "repo/sqlite.h"


namespace quillfort::screens {

namespace {

// English in every locale: strftime's month names and AM/PM follow the locale.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Uses localtime_r, which fills the caller's struct, because plain localtime hands back a shared
// static buffer that a second call would overwrite; clock() holds two results at once.
struct tm local(time_t t) {
  struct tm out {};
  localtime_r(&t, &out);
  return out;
}

time_t epochSeconds(base::WallTime t) {
  // floor rounds toward the past also before 1970: half a second before the epoch gives -1, where
  // a plain duration_cast would give 0.
  return static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

std::string timeOfDay(const struct tm& t) {
  int h = t.tm_hour % 12;
  // Hours 0 and 12 both leave remainder 0 and are written as 12, so 00:05 is "12:05 AM" and 12:00
  // is "12:00 PM"; 13 becomes 1.
  if (h == 0) h = 12;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d:%02d %s", h, t.tm_min, t.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

std::string dayMonth(const struct tm& t) {
  return std::to_string(t.tm_mday) + " " + kMonths[t.tm_mon];
}

// Midnight starting the calendar day of t, days calendar days later (negative: earlier).
time_t midnight(struct tm t, int days) {
  // The day may leave the month's range: mktime normalises it, so 1 March with days = -1 becomes
  // day 0 of March, the last day of February. t is a copy, so the caller's fields stay as they
  // were.
  t.tm_mday += days;
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  // -1 makes mktime work out whether daylight saving applies on the target day. Keeping the flag
  // of t could put the result an hour off when the clocks changed in between.
  t.tm_isdst = -1;
  return mktime(&t);
}

std::string lower(std::string s) {
  // Works byte by byte, so a multibyte UTF-8 letter is not folded as one character. The lambda
  // takes unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  // b and e close in on the kept range [b, e). The second loop stops at b, so a string of blanks
  // only gives an empty result.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::string ago(base::WallTime t, base::WallTime now) {
  using namespace std::chrono;
  const auto d = now - t;
  // A time later than now makes d negative and also ends here, so a device whose clock runs
  // slightly ahead reads as "just now".
  if (d < 15s) return "just now";
  if (d < 1min) return std::to_string(duration_cast<seconds>(d).count()) + "s ago";
  if (d < 1h) return std::to_string(duration_cast<minutes>(d).count()) + "m ago";
  // Hours run on to 47 instead of changing to days, and the cast truncates: 47 h 59 min is "47h
  // ago". From 48 h on the date stands alone, without a year.
  if (d < 48h) return std::to_string(duration_cast<hours>(d).count()) + "h ago";
  return dayMonth(local(epochSeconds(t)));
}

std::string clock(base::WallTime t, base::WallTime now) {
  const time_t ts = epochSeconds(t);
  const struct tm lt = local(ts);
  const struct tm ln = local(epochSeconds(now));
  // Days are told apart by local midnights, not by elapsed hours: at 10:00, 23:59 of the evening
  // before is "yesterday" though only about ten hours old. A time later today also passes this
  // first test.
  if (ts >= midnight(ln, 0)) return timeOfDay(lt);
  if (ts >= midnight(ln, -1)) return "yesterday " + timeOfDay(lt);
  if (lt.tm_year == ln.tm_year) return dayMonth(lt) + " " + timeOfDay(lt);
  return dayMonth(lt) + " " + std::to_string(lt.tm_year + 1900) + " " + timeOfDay(lt);
}

std::string changedAt(int64_t unixMillis) {
  int64_t s = unixMillis / 1000;
  // Integer division rounds toward zero, so negative times with a remainder need one second less:
  // -1500 ms gives -1, corrected to -2. Exact multiples such as -2000 are already right.
  if (unixMillis < 0 && unixMillis % 1000 != 0) --s;
  const struct tm t = local(static_cast<time_t>(s));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d %s %d %02d:%02d", t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900,
                t.tm_hour, t.tm_min);
  return buf;
}

std::string subtitle(const ListItem& e) {
  std::vector<std::string> parts;
  if (!e.Username.empty()) parts.push_back(e.Username);
  if (!e.URL.empty()) {
    std::string_view u = e.URL;
    if (u.starts_with("https://")) u.remove_prefix(8);
    if (u.starts_with("http://")) u.remove_prefix(7);
    parts.emplace_back(u);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " · ";
    out += p;
  }
  return out;
}

// The result points into all and keeps its order, so it is valid only while that vector lives and
// is not changed. A query of blanks trims to empty and matches every login.
std::vector<const ListItem*> matching(const std::vector<ListItem>& all, std::string_view query) {
  const std::string q = lower(trim(query));
  std::vector<const ListItem*> out;
  for (const auto& e : all) {
    if (q.empty() || lower(e.Title).find(q) != std::string::npos ||
        lower(e.Username).find(q) != std::string::npos || lower(e.URL).find(q) != std::string::npos) {
      out.push_back(&e);
    }
  }
  return out;
}

std::string syncLine(const std::string& device, const std::vector<node::Peer>& peers, base::WallTime now,
                     const vault::RemovedDevice* removed) {
  // Comes before the look at peers, because a removed device may still have some listed and must
  // not claim to sync with them.
  if (removed != nullptr) {
    const base::WallTime at{std::chrono::milliseconds(removed->At)};
    return device + " · removed from the vault on " + removed->By + ", " + clock(at, now) +
           ": edits made here since then stay on this device";
  }
  if (peers.empty()) return device + " · no other devices paired yet";
  const node::Peer& p = peers.front();
  // A default WallTime marks a peer not seen yet; without this test it would be worded as a date
  // at the epoch.
  std::string when = p.LastSeen == base::WallTime{} ? std::string("not yet")
                                                    : ago(p.LastSeen, now) + " · " + clock(p.LastSeen, now);
  std::string out = device + " · synced with " + p.Name + " " + when;
  if (peers.size() > 1) out += " (+" + std::to_string(peers.size() - 1) + " more)";
  return out;
}

std::string removedSelfNote(const vault::RemovedDevice& removed, base::WallTime now) {
  const base::WallTime at{std::chrono::milliseconds(removed.At)};
  return "This device was removed from the vault on " + removed.By + ", " + clock(at, now) +
         ". Your other devices no longer sync with it: the logins here stay on this device, opened by the master "
         "password, and changes made here reach no other device.";
}

std::string deviceLine(const node::Peer& p, base::WallTime now) {
  const bool never = p.LastSeen == base::WallTime{};
  const std::string when = never ? std::string() : ago(p.LastSeen, now) + " (" + clock(p.LastSeen, now) + ")";
  std::string line;
  // Through outranks Joining: a peer with both set is described by the device that paired it. Only
  // the last branch shows host and port.
  if (!p.Through.empty()) {
    line = "paired through " + p.Through + (never ? std::string() : " · last heard of " + when);
  } else if (p.Joining) {
    line = "not finished joining";
  } else {
    line = (never ? std::string("never synced") : "synced " + when) + " · " + p.Host + ":" + std::to_string(p.Port);
  }
  return line + " · tap to remove";
}

std::string unreadLine(int skipped, int damaged, bool paired, const std::vector<std::string>& named,
                       const std::vector<std::string>& earlier, const std::vector<std::string>& held) {
  auto quoted = [](const std::vector<std::string>& titles) {
    std::string out;
    for (size_t i = 0; i < titles.size(); ++i) {
      // The last title is joined with "and", earlier ones with commas: three titles read “A”, “B”
      // and “C”.
      if (i > 0) out += i + 1 == titles.size() ? " and " : ", ";
      out += "“" + titles[i] + "”";
    }
    return out;
  };
  if (damaged > 0) {
    std::string line;
    // earlier and held are counted within skipped and get sentences of their own below, so they
    // are taken off here. With skipped 3 and two earlier titles, one item is left for the first
    // sentence; at 0 that sentence is dropped.
    const int unread = skipped - static_cast<int>(earlier.size() + held.size());
    if (unread > 0) {
      const std::string n = std::to_string(unread);
      // Titles replace the number only when there is one for each unread item. With 3 unread and
      // one title, both appear: "3 item(s) here, “Shop” among them,".
      line = named.empty()                                  ? n + " item(s) here"
             : named.size() == static_cast<size_t>(unread) ? quoted(named)
                                                            : n + " item(s) here, " + quoted(named) + " among them,";
      line += " could not be read: a damaged copy was removed. ";
    }
    if (!held.empty()) {
      line += quoted(held) + (held.size() == 1 ? " is" : " are") +
              " shown as read before the copy here was found damaged and removed, until QuillFort locks: copy "
              "what you need now. ";
    }
    if (!earlier.empty()) {
      line += quoted(earlier) +
              (earlier.size() == 1 ? " shows its earlier version: the newest copy here was damaged and removed. "
                                   : " show their earlier versions: the newest copies here were damaged and removed. ");
    }
    return line + (paired ? std::string("It comes back from a paired device on the next sync.")
                          : std::string("No paired device can send it again."));
  }
  const std::string n = std::to_string(skipped);
  if (paired) return n + " item(s) still arriving from a paired device.";
  return n + " item(s) here cannot be opened, and no paired device can send them again.";
}

namespace {

// How far a clock is ahead, roughly: "1 day", "3 hours", "25 minutes".
std::string roughly(int64_t ms) {
  auto count = [&](int64_t unit, const char* one) {
    // Adding half a unit rounds to the nearest: 89 minutes is (89 + 30) / 60 = 1 hour, 90 minutes
    // is 2. The floor of 1 prevents "0 minutes".
    const int64_t k = std::max<int64_t>(1, (ms + unit / 2) / unit);
    return std::to_string(k) + " " + one + (k == 1 ? "" : "s");
  };
  constexpr int64_t kMinute = 60'000, kHour = 60 * kMinute;
  // From 23 h 30 min rounding to hours would give "24 hours", so days take over exactly there and
  // it reads "1 day".
  if (ms >= 23 * kHour + 30 * kMinute) return count(24 * kHour, "day");
  if (ms >= 55 * kMinute) return count(kHour, "hour");
  return count(kMinute, "minute");
}

}  // namespace

std::string noticeText(const vault::Notice& n) {
  // Handled ahead of the switch because it speaks of a device, not a login, and needs no title.
  // The kClock case below only completes the list of kinds.
  if (n.kind == vault::Notice::kClock) {
    return "The clock of " + n.Device + " is about " + roughly(n.Ahead) +
           " ahead of this device's, so its changes count as later than they are: check the date and time on both.";
  }
  const std::string login = "“" + n.Title + "”";
  switch (n.kind) {
    case vault::Notice::kKept:
      return "Kept " + login + ": it was changed on " + n.Device +
             " while it was being deleted here. Delete it again if it should go.";
    case vault::Notice::kReplaced:
      return "Your change to the " + n.Field + " of " + login + " was not kept: the one made on " + n.Device +
             (n.Value.empty() ? std::string() : " (“" + n.Value + "”)") + " replaced it.";
    case vault::Notice::kLost:
      return "The last change of " + login + " made on " + n.Device + " could not be fetched before " + n.Device +
             " was removed; this device goes on with the newest version it holds.";
    case vault::Notice::kClock:
      break;
  }
  return std::string();
}

WaitingText waitingText(bool headerListed, int damaged, const std::string& peer) {
  WaitingText t;
  // A paired device settles the matter first: it may still send the vault, so offerNew stays false
  // on this path, and damage only changes the body text.
  if (!peer.empty()) {
    t.hero = "Waiting for your vault";
    t.sub = "Paired with " + peer;
    t.body = damaged > 0 ? "The copy of the vault on this device was damaged and has been removed. It comes back "
                           "from " + peer + " on the next sync, as long as QuillFort is open there too."
                         : "The vault arrives on the next sync, as long as QuillFort is open there too.";
    return t;
  }
  t.offerNew = true;
  // Only a library that lists no header and found no damage counts as having no vault; either sign
  // alone leads to the "cannot be opened" text below.
  if (!headerListed && damaged == 0) {
    t.hero = "No vault here yet";
    t.body = "This device has a library but no vault in it yet.";
    return t;
  }
  t.hero = "Your vault cannot be opened here";
  t.body = std::string(damaged > 0 ? "The vault's key file on this device was damaged and has been removed"
                                   : "The vault's key file is missing on this device") +
           ", and no paired device can send it again. Without it the logins here cannot be opened. A new "
           "vault made here starts empty.";
  return t;
}

std::string diskFullNote() {
  return "This device's disk is full. Changes from your other devices are not saved here until there is room; "
         "everything already saved here is kept. Make room on the disk and they arrive at the next sync.";
}

std::string diskFullText() {
  return "This device's disk is full. Free some space (empty the trash, or move or delete large files you do not "
         "need), then try again.";
}

std::string notDone(const base::Status& st, const std::string& title, const std::string& verb) {
  // Only a full disk gets the wording with title and verb; for other failures both are ignored.
  if (!vexil::repo::sql::IsFull(st)) return st.message();
  const std::string what = title.empty() ? std::string("This login") : "“" + title + "”";
  return "This device's disk is full: " + what + " was not " + verb +
         ". What is in the form stays here: make room on the disk, then try again.";
}

std::string failedText(const std::string& err, const std::string& libraryDir) {
  // Recognised by comparing the whole text, so the message must arrive exactly as diskFullText()
  // returns it; a prefix added on the way would send it to the general answer at the end.
  if (err == diskFullText()) {
    return "Your vault has not been changed, and nothing in it is lost. It opens as soon as there is room on the "
           "disk.";
  }
  const std::string e = lower(err);
  // Searches the lower-cased message, so the parts passed in must be lower case themselves.
  auto has = [&](const char* part) { return e.find(part) != std::string::npos; };
  // The settings file is tested first, so a message naming config.json and also saying "corrupt"
  // is put down to that file, not the database. An empty result means no damage was recognised.
  const std::string what = has("config.json") ? "settings file (config.json)"
                           : has("not a database") || has("malformed") || has("corrupt") ? "database"
                                                                                          : "";
  if (!what.empty()) {
    return "The library's " + what + " on this device is damaged, so the vault here cannot be opened. Nothing "
           "was changed, and your other devices are not affected. To use QuillFort here again, move the folder " +
           libraryDir + " somewhere else (keep it), then pair this device with one that has your vault, or "
           "start a new vault.";
  }
  if (has("address already in use")) {
    return "Another copy of QuillFort (or another program) is using this device's sync port. Close the other copy "
           "and try again.";
  }
  return "Your vault has not been changed. If another copy of QuillFort is open on this device, close it and try "
         "again.";
}

}  // namespace quillfort::screens
