#include "bridge/site.h"

#include <gtest/gtest.h>

namespace quillfort::bridge {
namespace {

TEST(Matches, Table) {
  struct Case {
    const char* website;
    const char* page;
    bool want;
  } cases[] = {
      // A bare registrable domain covers its subdomains and ports.
      {"example.com", "https://www.example.com/login", true},
      {"example.com", "https://mail.example.com/", true},
      {"example.com", "https://example.com:8443/x", true},
      {"https://www.example.com:8443/a", "https://login.example.com/", true},
      {"other.com", "https://example.com/", false},
      // Schemes: https stays on https; http matches both; no scheme counts as https.
      {"https://example.com", "http://example.com/", false},
      {"http://example.com", "http://example.com/", true},
      {"http://example.com", "https://example.com/", true},
      {"example.com", "http://example.com/", false},
      // Public suffixes, ICANN and private.
      {"alice.co.uk", "https://bob.co.uk/", false},
      {"co.uk", "https://co.uk/", false},
      {"example.com", "https://com/", false},
      {"alice.github.io", "https://bob.github.io/", false},
      {"alice.github.io", "https://alice.github.io/repo", true},
      {"https://mail.example.co.uk/", "https://example.co.uk/", true},
      // Exact hosts: equal names only, ports and implicit schemes do not matter.
      {"http://localhost:3000", "http://localhost:8080/", true},
      {"localhost", "http://localhost/", true},
      {"192.168.1.1", "http://192.168.1.1/", true},
      {"192.168.1.1", "http://192.168.1.2/", false},
      {"192.168.1.1", "http://router.example/", false},
      {"nas", "http://nas:5000/", true},
      {"nas", "http://nas.example/", false},
      // An exact host written with https is not offered on http.
      {"https://192.168.1.1", "http://192.168.1.1/", false},
      {"https://nas", "http://nas/", false},
      {"https://nas", "https://nas/", true},
      // IPv6 literals in brackets, any spelling.
      {"http://[::1]:8080", "http://[0:0::1]/", true},
      {"[::1]", "http://[::1]:9/", true},
      {"[::1]", "http://[::2]/", false},
      // Pages that are not web pages, and empty websites.
      {"example.com", "file:///etc/passwd", false},
      {"example.com", "chrome://settings", false},
      {"example.com", "https:///nohost", false},
      {"", "https://example.com/", false},
      {"   ", "https://example.com/", false},
      {"example.com", "not a url", false},
      // User information is not the host.
      {"bank.example", "https://bank.example@evil.example/", false},
      {"https://bank.example@evil.example/", "https://evil.example/", true},
      {"https://user:pw@bank.example/", "https://www.bank.example/", true},
      // Case, trailing dots and internationalised names.
      {"HTTPS://WWW.Example.COM", "https://example.com/", true},
      {"  example.com  ", "https://example.com/", true},
      {"example.com.", "https://www.example.com/", true},
      {"example.com", "https://example.com./", true},
      {"bücher.example", "https://www.xn--bcher-kva.example/", true},
      {"BÜCHER.example", "https://xn--bcher-kva.example/", true},
      {"bücher.example", "https://buecher.example/", false},
      // Malformed hosts.
      {"exa mple.com", "https://example.com/", false},
      {"example..com", "https://example.com/", false},
      {"https://example.com:port/", "https://example.com/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Matches(c.website, c.page), c.want) << c.website << " on " << c.page;
  }
}

TEST(Site, Table) {
  struct Case {
    const char* page;
    const char* want;
  } cases[] = {
      {"https://a.b.example.co.uk/x", "example.co.uk"},
      {"https://www.example.com/", "example.com"},
      {"http://intranet/", "intranet"},
      {"http://192.168.1.1:8080/", "192.168.1.1"},
      {"https://alice.github.io/", "alice.github.io"},
      {"https://WWW.Example.COM./", "example.com"},
      {"https://co.uk/", "co.uk"},
      {"https://bank.example@evil.example/", "evil.example"},
      {"not a url", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Site(c.page), c.want) << c.page;
}

}  // namespace
}  // namespace quillfort::bridge
