#include "bridge/site.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <mutex>

#include <idn2.h>
#include <libpsl.h>

#include "vault/codec.h"

namespace quillfort::bridge {

namespace {

// The newest Public Suffix List on this system (Debian's publicsuffix package keeps it current),
// loaded once and shared by every thread.
const psl_ctx_t* psl() {
  static const psl_ctx_t* ctx = [] {
    const psl_ctx_t* c = psl_latest(nullptr);
    if (c == nullptr) c = psl_builtin();
    return c;
  }();
  return ctx;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// A host name (not an IPv6 literal) in the form browsers report: lower case, ASCII (IDNA),
// without one trailing dot. Nothing when it is empty or holds characters no host name can.
std::optional<std::string> normaliseName(std::string_view raw) {
  if (!raw.empty() && raw.back() == '.') raw.remove_suffix(1);
  if (raw.empty()) return std::nullopt;
  bool ascii = true;
  for (char c : raw) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      ascii = false;
    } else if (!(isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_')) {
      return std::nullopt;
    }
  }
  std::string host;
  if (ascii) {
    host = lowerASCII(raw);
  } else {
    std::string in(raw);
    uint8_t* out = nullptr;
    int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(in.c_str()), &out,
                            IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || out == nullptr) {
      idn2_free(out);
      return std::nullopt;
    }
    host = lowerASCII(reinterpret_cast<const char*>(out));
    idn2_free(out);
  }
  // Empty labels ("a..b", ".a") make no host.
  if (host.empty() || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string::npos) {
    return std::nullopt;
  }
  return host;
}

bool isIPv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool validPort(std::string_view p) {
  for (char c : p) {
    if (!isDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<ParsedURL> ParseURL(std::string_view url) {
  // Scheme.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  ParsedURL out;
  out.scheme = lowerASCII(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  // Authority: up to the path, query or fragment.
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('\\') != std::string_view::npos) return std::nullopt;
  // User information ends at the last "@": "https://bank.example@evil.example/" is evil.example.
  size_t at = authority.rfind('@');
  std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);

  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string literal(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty() && (after.front() != ':' || !validPort(after.substr(1)))) {
      return std::nullopt;
    }
    in6_addr a;
    if (inet_pton(AF_INET6, literal.c_str(), &a) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    if (inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) return std::nullopt;
    out.host = buf;
    return out;
  }

  std::string_view name = hostport;
  size_t pc = hostport.find(':');
  if (pc != std::string_view::npos) {
    if (!validPort(hostport.substr(pc + 1))) return std::nullopt;
    name = hostport.substr(0, pc);
  }
  auto host = normaliseName(name);
  if (!host) return std::nullopt;
  out.host = std::move(*host);
  return out;
}

bool IsExactHost(std::string_view host) {
  if (host == "localhost") return true;
  if (host.find('.') == std::string_view::npos) return true;  // includes IPv6 literals
  return isIPv4(std::string(host));
}

std::string RegistrableDomain(const std::string& host) {
  if (host.empty()) return {};
  const char* d = psl_registrable_domain(psl(), host.c_str());
  if (d == nullptr) return {};
  return d;
}

Page::Page(std::string_view url) {
  auto p = ParseURL(url);
  if (!p || (p->scheme != "http" && p->scheme != "https") || p->host.empty()) return;
  ok_ = true;
  https_ = p->scheme == "https";
  host_ = std::move(p->host);
  exact_ = IsExactHost(host_);
  if (!exact_) domain_ = RegistrableDomain(host_);
}

bool Page::Matches(std::string_view website) const {
  if (!ok_) return false;
  std::string_view site = vault::codec::TrimSpace(website);
  if (site.empty()) return false;
  bool implicit = site.find("://") == std::string_view::npos;
  std::string full = implicit ? "https://" + std::string(site) : std::string(site);
  auto l = ParseURL(full);
  if (!l || l->host.empty()) return false;

  // A website that states https is never offered on a plain http page, exact hosts included; one
  // written without a scheme counts as https, except on exact hosts (routers serve plain http).
  bool https_only = l->scheme == "https" && !https_;
  if (exact_ || IsExactHost(l->host)) {
    if (https_only && !implicit) return false;
    return host_ == l->host;
  }
  if (https_only || domain_.empty()) return false;
  return RegistrableDomain(l->host) == domain_;
}

bool Matches(std::string_view website, std::string_view page) { return Page(page).Matches(website); }

std::string Site(std::string_view page) {
  auto p = ParseURL(page);
  if (!p) return {};
  if (IsExactHost(p->host)) return p->host;
  std::string d = RegistrableDomain(p->host);
  return d.empty() ? p->host : d;
}

}  // namespace quillfort::bridge
