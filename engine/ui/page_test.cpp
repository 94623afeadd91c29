// The console page as the server serves it: one self-contained document whose script and style
// sheet are the only ones its content policy lets run, with no outside resource and no way for
// catalog text to become markup.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "ui/server.h"

namespace vexil::ui {
namespace {

// The text of every <tag>…</tag> element of the page.
std::vector<std::string> elements(const std::string& page, const std::string& tag) {
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    size_t end = page.find(close, at);
    if (end == std::string::npos) break;
    out.push_back(page.substr(at + open.size(), end - at - open.size()));
  }
  return out;
}

std::string hashSource(const std::string& text) { return "'sha256-" + base::Base64Encode(base::Sha256(text)) + "'"; }

TEST(Page, ServedWithAPolicyThatAllowsOnlyItsOwnScriptAndStyle) {
  Server s;
  Request r = Request::Make("GET", "/?tab=peers&file=" + std::string(64, 'a'));
  Recorder w;
  s.Handler()(r, w);
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body, uiHTML());
  EXPECT_EQ(w.GetHeader("content-type"), "text/html; charset=utf-8");
  const std::string csp = w.GetHeader("content-security-policy");
  EXPECT_EQ(csp, uiCSP("http://localhost"));

  const auto scripts = elements(uiHTML(), "script");
  const auto styles = elements(uiHTML(), "style");
  ASSERT_EQ(scripts.size(), 1u);
  ASSERT_EQ(styles.size(), 1u);
  EXPECT_GT(scripts[0].size(), 10000u);
  // Of its own origin only the browser Python runtime's modules run, in the worker made from a blob.
  EXPECT_NE(csp.find("script-src " + hashSource(scripts[0]) + " http://localhost/pyodide/ 'wasm-unsafe-eval';"),
            std::string::npos)
      << csp;
  EXPECT_NE(csp.find("; worker-src blob:"), std::string::npos) << csp;
  EXPECT_NE(csp.find("style-src " + hashSource(styles[0]) + ";"), std::string::npos) << csp;
  for (const char* part : {"default-src 'none'", "connect-src 'self'", "base-uri 'none'", "form-action 'none'",
                           "frame-ancestors 'none'"}) {
    EXPECT_NE(csp.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(csp.find("'unsafe-"), std::string::npos);
  EXPECT_EQ(csp.find("'self' 'wasm"), std::string::npos);
  // A host that is no plain name puts nothing of itself in the policy.
  for (const char* host : {"x; script-src *", "a b", "x'y"}) {
    Request odd = Request::Make("GET", "/");
    odd.Headers["host"] = host;
    Recorder wo;
    s.Handler()(odd, wo);
    const std::string p = wo.GetHeader("content-security-policy");
    EXPECT_EQ(p.find("pyodide"), std::string::npos) << p;
    EXPECT_EQ(p.find("worker-src"), std::string::npos) << p;
  }

  // A revalidation still carries the policy, and other paths never get the page.
  Request again = Request::Make("GET", "/");
  again.Headers["if-none-match"] = uiETag();
  Recorder w304;
  s.Handler()(again, w304);
  EXPECT_EQ(w304.Code(), 304);
  EXPECT_EQ(w304.GetHeader("content-security-policy"), uiCSP("http://localhost"));
}

TEST(Page, NamesNoOutsideResourceAndBuildsNoMarkupFromText) {
  const std::string& page = uiHTML();
  // Relative paths only: no scheme or protocol-relative address in an attribute or a call.
  std::string hit;
  EXPECT_FALSE(RE2::PartialMatch(page, R"((?i)((?:src|href|action)\s*[=:]\s*["'`]?\s*(?:[a-z][a-z0-9+.-]*:|//)[^"' >]*))", &hit))
      << hit;
  EXPECT_FALSE(RE2::PartialMatch(page, R"(((?:fetch|api|post)\(\s*['"`](?:/|[a-z]+:)[^'"`]*))", &hit)) << hit;
  EXPECT_FALSE(RE2::PartialMatch(page, R"((@import|url\(\s*['"]?(?:[a-z]+:|//)))", &hit)) << hit;
  // Inline handlers in the markup would be refused by the policy anyway; the script never turns
  // text into markup or code.
  EXPECT_FALSE(RE2::PartialMatch(page, R"((<[a-z]+[^>]*\son[a-z]+\s*=))", &hit)) << hit;
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function",
                           "setAttribute('style'", "createContextualFragment"}) {
    EXPECT_EQ(page.find(sink), std::string::npos) << sink;
  }
}

}  // namespace
}  // namespace vexil::ui
