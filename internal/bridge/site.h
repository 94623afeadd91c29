// Site matching: whether a stored login belongs to the page the browser is on.
//
// Two hosts belong together when they share a registrable domain (the public suffix by the Public
// Suffix List, private entries included, plus one label), so subdomains match each other and
// their parent; IP literals, dotless names and "localhost" are compared exactly. A login whose
// website states "https://" is never offered on a plain http page. Host names are read the way
// browsers report them: user information and ports dropped, lower case, one trailing dot
// dropped, internationalised names in their ASCII form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillfort::bridge {

// Whether the login's website (a full address or a bare host) matches the page address.
bool Matches(std::string_view website, std::string_view page);

// A page address read once, for matching many websites against it.
class Page {
 public:
  explicit Page(std::string_view url);
  // The same answer as Matches(website, url).
  bool Matches(std::string_view website) const;

 private:
  bool ok_ = false;  // an http or https page with a host
  bool https_ = false;
  bool exact_ = false;
  std::string host_;
  std::string domain_;  // registrable domain, when the host is not exact
};

// The page's registrable domain; an exact host unchanged; the host itself when it has none; empty
// when the address cannot be read.
std::string Site(std::string_view page);

// Whether a (normalised) host is compared exactly: an IP literal, a name without a dot, or
// "localhost".
bool IsExactHost(std::string_view host);

// The parts of an address that matching reads.
struct ParsedURL {
  std::string scheme;  // lower case
  std::string host;    // normalised: lower case, ASCII form, no trailing dot, IPv6 unbracketed
};

// Reads scheme and host of an absolute address ("scheme://[user@]host[:port][/...]"); nothing when
// it is not one or its host cannot be normalised.
std::optional<ParsedURL> ParseURL(std::string_view url);

// The registrable domain of a normalised host, or empty when it has none (it is a public suffix
// itself, or malformed).
std::string RegistrableDomain(const std::string& host);

}  // namespace quillfort::bridge
