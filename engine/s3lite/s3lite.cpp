#include "s3lite/s3lite.h"

#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"

namespace vexil::s3lite {

namespace {

// The result points into s, so s must outlive it. Input of nothing but whitespace gives an empty
// view.
std::string_view TrimView(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// Replaces every occurrence of a non-empty secret by "****".
std::string Mask(std::string text, const Credentials& c) {
  for (const std::string* secret : {&c.SecretKey, &c.SessionToken}) {
    // find matches an empty string at once, and each insertion would make room for another match,
    // so the inner loop would never end.
    if (secret->empty()) continue;
    // The search resumes behind the four asterisks just written. Resuming at the same spot would
    // loop forever on a secret that itself consists of asterisks.
    for (size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at + 4)) {
      text.replace(at, secret->size(), "****");
    }
  }
  return text;
}

// A plain text search for the first Code element, not an XML parse. If either tag is absent, as in
// a body cut off midway, the result is empty and Error::Text falls back to the body.
std::string ErrorCode(std::string_view body) {
  // The Code element of an XML error answer (<Error><Code>…</Code>…</Error>).
  const size_t open = body.find("<Code>");
  if (open == std::string_view::npos) return "";
  const size_t start = open + 6;
  const size_t close = body.find("</Code>", start);
  if (close == std::string_view::npos) return "";
  return std::string(body.substr(start, close - start));
}

}  // namespace

base::Result<std::pair<std::string, std::string>> ParseURI(std::string_view uri) {
  // The match is case-sensitive. It also guarantees the five bytes that substr(5) needs, as substr
  // throws when the start lies past the end.
  if (uri.substr(0, 5) != "s3://") return base::Errorf("not an s3:// URI: {}", base::Quote(uri));
  std::string_view rest = uri.substr(5);
  // Without a slash this is npos, so the bucket takes everything that is left and the prefix stays
  // empty.
  const size_t slash = rest.find('/');
  std::string_view bucket = rest.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (bucket.empty()) return base::Errorf("no bucket in {}", base::Quote(uri));
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return std::make_pair(std::string(bucket), std::string(prefix));
}

std::string Error::Text() const {
  std::string tail = Code;
  if (tail.empty()) {
    // Trimming comes before the cut, so leading whitespace does not use up the 200 bytes.
    std::string_view b = TrimView(Body);
    tail = std::string(b.substr(0, 200));
  }
  return fmt::format("s3 {} {}: HTTP {} {}", Op, Key, Status, tail);
}

// The order matters: Code is read from the masked body, and the message is built from that Code or
// body. A Code set by the caller is overwritten.
base::Status MakeError(Error e, const Credentials& creds) {
  e.Body = Mask(e.Body.substr(0, 4096), creds);
  e.Code = ErrorCode(e.Body);
  // Built before e is moved into the detail, because the move leaves its strings unspecified.
  std::string text = e.Text();
  return base::Status::WithDetail(std::move(text), std::make_shared<Error>(std::move(e)));
}

bool NotFound(const base::Status& st) {
  const Error* e = st.As<Error>();
  return e != nullptr && e->Status == 404;
}

EnvFunc ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // An unset name gives null, from which a std::string must not be built.
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// A path named in the environment is final: if it cannot be opened, the home directory is not
// tried. Sections with the same heading add up, and a later value replaces an earlier one.
std::optional<Credentials> sharedFile(const EnvFunc& env) {
  auto get = [&](const char* k) {
    auto v = env(k);
    return v ? *v : std::string();
  };
  std::string path = get("AWS_SHARED_CREDENTIALS_FILE");
  if (path.empty()) {
    const std::string home = get("HOME");
    if (home.empty()) return std::nullopt;
    path = home + "/.aws/credentials";
  }
  std::string profile = get("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  std::ifstream in(path);
  if (!in) return std::nullopt;
  Credentials c;
  bool inSection = false;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = TrimView(raw);
    if (!line.empty() && line.front() == '[') {
      // The whole heading must match, so "[profile work]" does not select the profile "work". A
      // different heading ends the section.
      inSection = line == "[" + profile + "]";
      continue;
    }
    if (!inSection) continue;
    // Only the first '=' splits the line, so a token that ends in "=" keeps it.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimView(line.substr(0, eq));
    std::string value(TrimView(line.substr(eq + 1)));
    if (key == "aws_access_key_id") c.AccessKey = value;
    if (key == "aws_secret_access_key") c.SecretKey = value;
    if (key == "aws_session_token") c.SessionToken = value;
  }
  if (c.AccessKey.empty() || c.SecretKey.empty()) return std::nullopt;
  return c;
}

// ---- Signing --------------------------------------------------------------------------------

std::string awsEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() * 3);
  // The bytes are read as unsigned so that 0xC3 prints as "C3" and not as a negative number. A
  // slash is escaped too, so a path has to be escaped segment by segment.
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
        ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

std::string hexSHA(std::string_view data) { return base::Sha256Hex(data); }

// Lengths are passed explicitly, so the key may be raw bytes including zeros, as the digests
// chained in Sign are.
std::string hmacSHA(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

namespace {

// (lower-case name, value) of every signed header, sorted by name.
std::vector<std::pair<std::string, std::string>> SignedHeaders(const SignInput& in,
                                                               const std::string& amzDate,
                                                               const std::string& token) {
  std::vector<std::pair<std::string, std::string>> h;
  h.emplace_back("host", in.Host);
  h.emplace_back("x-amz-content-sha256", in.PayloadHash);
  h.emplace_back("x-amz-date", amzDate);
  if (!token.empty()) h.emplace_back("x-amz-security-token", token);
  if (!TrimView(in.ContentType).empty()) h.emplace_back("content-type", std::string(TrimView(in.ContentType)));
  if (!TrimView(in.ContentLength).empty()) {
    h.emplace_back("content-length", std::string(TrimView(in.ContentLength)));
  }
  // The names are distinct, so this orders by name alone. With everything present: content-length,
  // content-type, host, x-amz-content-sha256, x-amz-date, x-amz-security-token.
  std::sort(h.begin(), h.end());
  return h;
}

std::string SignedNames(const std::vector<std::pair<std::string, std::string>>& h) {
  std::string out;
  for (const auto& [k, v] : h) {
    if (!out.empty()) out += ';';
    out += k;
  }
  return out;
}

}  // namespace

std::string CanonicalRequest(const SignInput& in, const std::string& amzDate, bool withToken,
                             const std::string& token) {
  std::vector<std::pair<std::string, std::string>> q = in.Query;
  std::sort(q.begin(), q.end());
  std::string query;
  for (const auto& [k, v] : q) {
    if (!query.empty()) query += '&';
    query += awsEscape(k) + "=" + awsEscape(v);
  }
  const auto headers = SignedHeaders(in, amzDate, withToken ? token : "");
  // Path goes in as it stands because it is already escaped; escaping it again would turn "%20"
  // into "%2520" and change the signature.
  std::string out = in.Method + "\n" + (in.Path.empty() ? "/" : in.Path) + "\n" + query + "\n";
  for (const auto& [k, v] : headers) out += k + ":" + v + "\n";
  // Each header line already ends in a newline, so the one added here makes the blank line that
  // closes the header block.
  out += "\n" + SignedNames(headers) + "\n" + in.PayloadHash;
  return out;
}

std::vector<std::pair<std::string, std::string>> Sign(const SignInput& in, const Credentials& creds,
                                                      const std::string& region,
                                                      std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // UTC, whatever the local time zone. Second 1767323045 gives "20260102T030405Z", whose first
  // eight characters become the date.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  const std::string amzDate = buf;
  const std::string date = amzDate.substr(0, 8);
  // For that time and eu-west-1 this is "20260102/eu-west-1/s3/aws4_request". The key below is
  // derived from the same four parts in the same order; the two must agree.
  const std::string scope = date + "/" + region + "/s3/aws4_request";
  const std::string canonical = CanonicalRequest(in, amzDate, true, creds.SessionToken);
  const std::string toSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + hexSHA(canonical);
  // Each raw digest becomes the key of the next step, so a change of order gives a different
  // signature.
  std::string key = hmacSHA("AWS4" + creds.SecretKey, date);
  key = hmacSHA(key, region);
  key = hmacSHA(key, "s3");
  key = hmacSHA(key, "aws4_request");
  const std::string signature = base::HexEncode(hmacSHA(key, toSign));
  base::Wipe(key);
  // Built from the same inputs as in CanonicalRequest, so the list in Authorization names the
  // signed headers in the signed order.
  const auto signedHeaders = SignedHeaders(in, amzDate, creds.SessionToken);
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("Host", in.Host);
  out.emplace_back("X-Amz-Date", amzDate);
  out.emplace_back("X-Amz-Content-Sha256", in.PayloadHash);
  if (!creds.SessionToken.empty()) out.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  if (!in.ContentType.empty()) out.emplace_back("Content-Type", in.ContentType);
  if (!in.ContentLength.empty()) out.emplace_back("Content-Length", in.ContentLength);
  out.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.AccessKey + "/" + scope +
                                        ", SignedHeaders=" + SignedNames(signedHeaders) +
                                        ", Signature=" + signature);
  return out;
}

}  // namespace vexil::s3lite
