// Run by ctest under TZ=UTC and under TZ=America/New_York: times are built from local calendar
// fields, so the tables hold in both zones; the daylight-saving case differs by zone.
#include "screens/text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

namespace quillfort::screens {
namespace {

using namespace std::chrono_literals;

base::WallTime at(int y, int mo, int d, int h, int mi, int s = 0) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

base::WallTime utc(int y, int mo, int d, int h, int mi) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

bool newYork() {
  const char* tz = std::getenv("TZ");
  return tz != nullptr && std::string(tz) == "America/New_York";
}

TEST(Text, AgoAtEveryBoundary) {
  const base::WallTime now = at(2026, 3, 20, 15, 0);
  struct Case {
    std::chrono::milliseconds d;
    std::string want;
  } cases[] = {
      {-5000ms, "just now"},          // a time in the future
      {0ms, "just now"},
      {14900ms, "just now"},
      {15000ms, "15s ago"},
      {59900ms, "59s ago"},
      {60000ms, "1m ago"},
      {3599999ms, "59m ago"},
      {3600000ms, "1h ago"},
      {47h + 59min, "47h ago"},
      {48h, "18 Mar"},
      {24h * 400, "13 Feb"},  // the year never shows
  };
  for (const auto& c : cases) EXPECT_EQ(ago(now - c.d, now), c.want) << c.d.count();
}

TEST(Text, ClockByCalendarDay) {
  const base::WallTime now = at(2026, 1, 15, 10, 0);
  struct Case {
    base::WallTime t;
    std::string want;
  } cases[] = {
      {at(2026, 1, 15, 0, 0), "12:00 AM"},
      {at(2026, 1, 15, 0, 5), "12:05 AM"},
      {at(2026, 1, 15, 9, 41), "9:41 AM"},
      {at(2026, 1, 15, 12, 0), "12:00 PM"},
      {at(2026, 1, 15, 23, 59), "11:59 PM"},  // later today
      {at(2026, 1, 14, 23, 59), "yesterday 11:59 PM"},
      {at(2026, 1, 14, 0, 0), "yesterday 12:00 AM"},
      {at(2026, 1, 13, 23, 59), "13 Jan 11:59 PM"},
      {at(2026, 1, 1, 13, 5), "1 Jan 1:05 PM"},
      {at(2025, 12, 31, 23, 0), "31 Dec 2025 11:00 PM"},
  };
  for (const auto& c : cases) EXPECT_EQ(clock(c.t, now), c.want);
}

TEST(Text, ClockAcrossTheDaylightSavingDay) {
  // In New York 8 March 2026 has 23 hours. Seen at 01:00 on the 9th, 23:30 on the 7th is two
  // calendar days back although under 26 hours have passed.
  const base::WallTime now = utc(2026, 3, 9, 5, 0);
  const base::WallTime t = utc(2026, 3, 8, 4, 30);
  EXPECT_EQ(clock(t, now), newYork() ? "7 Mar 11:30 PM" : "yesterday 4:30 AM");
  EXPECT_EQ(ago(t, now), "24h ago");
}

TEST(Text, ChangedAtIsLocal24Hour) {
  auto ms = [](base::WallTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  EXPECT_EQ(changedAt(ms(at(2026, 3, 7, 9, 41))), "7 Mar 2026 09:41");
  EXPECT_EQ(changedAt(ms(at(2026, 12, 25, 23, 5)) + 999), "25 Dec 2026 23:05");
  EXPECT_EQ(changedAt(ms(at(2026, 1, 1, 0, 0))), "1 Jan 2026 00:00");
}

TEST(Text, Subtitle) {
  struct Case {
    ListItem e;
    std::string want;
  } cases[] = {
      {{"", "t", "ann", "https://bank.example/login"}, "ann · bank.example/login"},
      {{"", "t", "", "http://old.example"}, "old.example"},
      {{"", "t", "", "HTTPS://loud.example"}, "HTTPS://loud.example"},
      {{"", "t", "", "https://http://odd.example"}, "odd.example"},
      {{"", "t", "", "http://https://odd.example"}, "https://odd.example"},
      {{"", "t", "bob", ""}, "bob"},
      {{"", "t", "", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(subtitle(c.e), c.want);
}

TEST(Text, SearchOverTitleUsernameAndWebsite) {
  std::vector<ListItem> all = {
      {"1", "My bank", "ann", "https://bank.example"},
      {"2", "Mail", "bob@post.example", ""},
      {"3", "Shop", "", "https://shop.example"},
  };
  auto ids = [&](std::string_view q) {
    std::string out;
    for (const ListItem* e : matching(all, q)) out += e->ID;
    return out;
  };
  EXPECT_EQ(ids(""), "123");
  EXPECT_EQ(ids("   "), "123");
  EXPECT_EQ(ids("BANK"), "1");
  EXPECT_EQ(ids("  bank \t"), "1");
  EXPECT_EQ(ids("post"), "2");
  EXPECT_EQ(ids("example"), "123");  // order kept
  EXPECT_EQ(ids("secret"), "");
}

TEST(Text, SyncLine) {
  const base::WallTime now = at(2026, 5, 4, 10, 0);
  const base::WallTime seen = now - 3min - 5s;  // 9:56 AM
  node::Peer phone{"phone", "p", "", 0, seen}, tablet{"tablet", "t", "", 0, {}}, old{"old", "o", "", 0, {}};
  EXPECT_EQ(syncLine("studio", {}, now), "studio · no other devices paired yet");
  EXPECT_EQ(syncLine("studio", {phone}, now), "studio · synced with phone 3m ago · 9:56 AM");
  EXPECT_EQ(syncLine("studio", {phone, tablet, old}, now), "studio · synced with phone 3m ago · 9:56 AM (+2 more)");
  EXPECT_EQ(syncLine("studio", {tablet}, now), "studio · synced with tablet not yet");
  // Removed from the vault: not "no other devices paired yet", whatever is still listed.
  vault::RemovedDevice gone;
  gone.ID = "s";
  gone.Name = "studio";
  gone.By = "phone";
  gone.At = std::chrono::duration_cast<std::chrono::milliseconds>((now - 1h).time_since_epoch()).count();
  for (const auto& peers : {std::vector<node::Peer>{}, std::vector<node::Peer>{phone}}) {
    EXPECT_EQ(syncLine("studio", peers, now, &gone),
              "studio · removed from the vault on phone, 9:00 AM: edits made here since then stay on this device");
  }
  // The note over the screens of the removed device: the copy here still opens with the master
  // password; it is not "locked" for good.
  const std::string note = removedSelfNote(gone, now);
  EXPECT_EQ(note,
            "This device was removed from the vault on phone, 9:00 AM. Your other devices no longer sync with it: "
            "the logins here stay on this device, opened by the master password, and changes made here reach no "
            "other device.");
  EXPECT_EQ(note.find("locked"), std::string::npos) << note;
}

// A device's row on the Devices screen says how this device knows of it.
TEST(Text, DeviceLine) {
  const base::WallTime now = at(2026, 5, 4, 10, 0);
  const base::WallTime seen = now - 3min - 5s;  // 9:56 AM
  node::Peer paired{"phone", "p", "192.168.1.7", 27930, seen};
  node::Peer never{"tablet", "t", "192.168.1.8", 27930, {}};
  node::Peer joining{"spare", "s", "", 0, seen};
  joining.Joining = true;
  node::Peer through{"spare2", "s2", "", 0, seen};
  through.Through = "tablet";
  node::Peer throughUnheard = through;
  throughUnheard.LastSeen = {};
  const struct {
    const node::Peer& p;
    const char* line;
  } cases[] = {
      {paired, "synced 3m ago (9:56 AM) · 192.168.1.7:27930 · tap to remove"},
      {never, "never synced · 192.168.1.8:27930 · tap to remove"},
      {joining, "not finished joining · tap to remove"},
      {through, "paired through tablet · last heard of 3m ago (9:56 AM) · tap to remove"},
      {throughUnheard, "paired through tablet · tap to remove"},
  };
  for (const auto& c : cases) EXPECT_EQ(deviceLine(c.p, now), c.line) << c.p.Name;
}

// What the list and the waiting screen say of logins and a vault header this device cannot read:
// never "still arriving" without a paired device to send them, and a damaged copy is named.
TEST(Text, UnreadVersionsSayWhatHappened) {
  struct {
    int skipped, damaged;
    bool paired;
    const char* line;
  } lines[] = {
      {2, 0, true, "2 item(s) still arriving from a paired device."},
      {1, 0, false, "1 item(s) here cannot be opened, and no paired device can send them again."},
      {1, 1, true, "1 item(s) here could not be read: a damaged copy was removed. It comes back from a paired "
                   "device on the next sync."},
      {1, 1, false, "1 item(s) here could not be read: a damaged copy was removed. No paired device can send it "
                    "again."},
  };
  for (const auto& c : lines) EXPECT_EQ(unreadLine(c.skipped, c.damaged, c.paired), c.line);
  // A damaged login named by an older version held here.
  struct Named {
    int skipped, damaged;
    std::vector<std::string> titles;
    const char* line;
  } named[] = {
      {1, 1, {"Shop"}, "“Shop” could not be read: a damaged copy was removed. No paired device can send it again."},
      {2, 2, {"Shop", "Mail"},
       "“Shop” and “Mail” could not be read: a damaged copy was removed. No paired device can send it again."},
      {3, 2, {"Shop"},
       "3 item(s) here, “Shop” among them, could not be read: a damaged copy was removed. No paired device can "
       "send it again."},
  };
  for (const auto& c : named) EXPECT_EQ(unreadLine(c.skipped, c.damaged, false, c.titles), c.line);
  // A damaged login that the list shows in an earlier version (an older password, perhaps) is said
  // to be so, not passed over.
  struct Earlier {
    int skipped;
    std::vector<std::string> named, earlier;
    bool paired;
    const char* line;
  } earlier[] = {
      {1, {}, {"Shop"}, false,
       "“Shop” shows its earlier version: the newest copy here was damaged and removed. No paired device can send "
       "it again."},
      {2, {"Fresh"}, {"Shop"}, false,
       "“Fresh” could not be read: a damaged copy was removed. “Shop” shows its earlier version: the newest copy "
       "here was damaged and removed. No paired device can send it again."},
      {3, {}, {"Shop", "Mail"}, true,
       "1 item(s) here could not be read: a damaged copy was removed. “Shop” and “Mail” show their earlier "
       "versions: the newest copies here were damaged and removed. It comes back from a paired device on the next "
       "sync."},
  };
  for (const auto& c : earlier) {
    EXPECT_EQ(unreadLine(c.skipped, c.skipped, c.paired, c.named, c.earlier), c.line);
  }
  // One listed as it was read before its only copy was found damaged: until the lock.
  EXPECT_EQ(unreadLine(2, 2, false, {}, {"Shop"}, {"Fresh"}),
            "“Fresh” is shown as read before the copy here was found damaged and removed, until QuillFort locks: "
            "copy what you need now. “Shop” shows its earlier version: the newest copy here was damaged and "
            "removed. No paired device can send it again.");

  struct {
    bool listed;
    int damaged;
    const char* peer;
    const char* hero;
    bool offerNew;
    const char* bodyHas;
  } screens[] = {
      {false, 0, "", "No vault here yet", true, "no vault in it yet"},
      {true, 0, "phone", "Waiting for your vault", false, "arrives on the next sync"},
      {true, 1, "phone", "Waiting for your vault", false, "was damaged and has been removed. It comes back from phone"},
      {true, 1, "", "Your vault cannot be opened here", true, "was damaged and has been removed, and no paired device"},
      {true, 0, "", "Your vault cannot be opened here", true, "is missing on this device"},
  };
  for (const auto& c : screens) {
    WaitingText t = waitingText(c.listed, c.damaged, c.peer);
    EXPECT_EQ(t.hero, c.hero) << c.peer << c.damaged;
    EXPECT_EQ(t.offerNew, c.offerNew) << t.hero;
    EXPECT_NE(t.body.find(c.bodyHas), std::string::npos) << t.body;
  }
}

// A start that failed on a damaged library says what is damaged and what to do, not "close the
// other copy".
// A device whose clock is far ahead is named with how far, roughly.
TEST(Text, AClockAheadIsToldRoughlyHowFar) {
  struct Case {
    std::chrono::milliseconds ahead;
    const char* how;
  } cases[] = {
      {5min + 1ms, "5 minutes"}, {54min, "54 minutes"}, {55min, "1 hour"},      {89min, "1 hour"},
      {90min, "2 hours"},        {23h, "23 hours"},    {23h + 30min, "1 day"}, {24h - 3s, "1 day"},
      {36h, "2 days"},           {24h * 40, "40 days"},
  };
  for (const Case& c : cases) {
    vault::Notice n;
    n.kind = vault::Notice::kClock;
    n.Device = "fastpc";
    n.Ahead = c.ahead.count();
    EXPECT_EQ(noticeText(n), "The clock of fastpc is about " + std::string(c.how) +
                                 " ahead of this device's, so its changes count as later than they are: check the "
                                 "date and time on both.");
  }
}

TEST(Text, AFailedStartSaysWhatIsDamaged) {
  const std::string lib = "/home/ann/.config/QuillFort/library";
  struct {
    const char* err;
    const char* has;
    bool otherCopy;
  } cases[] = {
      {"config.json: invalid json: parse error at line 4, column 14", "The library's settings file (config.json) on "
                                                                       "this device is damaged", false},
      {"file is not a database (SQLITE_NOTADB)", "The library's database on this device is damaged", false},
      {"database disk image is malformed (SQLITE_CORRUPT)", "The library's database on this device is damaged", false},
      {"sync: listen :27930: address already in use", "using this device's sync port", true},
      {"something else", "Your vault has not been changed", true},
  };
  for (const auto& c : cases) {
    const std::string t = failedText(c.err, lib);
    EXPECT_NE(t.find(c.has), std::string::npos) << t;
    EXPECT_EQ(t.find("Close the other copy") != std::string::npos || t.find("close it") != std::string::npos,
              c.otherCopy)
        << t;
    if (!c.otherCopy) {
      EXPECT_NE(t.find("move the folder " + lib), std::string::npos) << t;
    }
  }
  // No room on the disk: nothing is damaged, no other copy is to blame, and no path is shown.
  const std::string full = failedText(diskFullText(), lib);
  EXPECT_EQ(full, "Your vault has not been changed, and nothing in it is lost. It opens as soon as there is room on "
                  "the disk.");
  EXPECT_EQ(diskFullText(), "This device's disk is full. Free some space (empty the trash, or move or delete large "
                            "files you do not need), then try again.");
}

}  // namespace
}  // namespace quillfort::screens
