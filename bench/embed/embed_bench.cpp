// EmbedBgeSmall of 10,000 short texts through the decision embedder's sidecar (a real llama-server
// serving a tiny random-weights BERT model this program writes), against posting the same 64-text
// batches to the same server with a bare libcurl loop: the difference is the client's own cost
// (request building, JSON encoding and decoding, checks, rounding to 32-bit floats).
#include <sys/stat.h>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "lake/duck.h"
#include "lake/embed/embed.h"
#include "llama/tinybert.h"

namespace {

using namespace vexil;

constexpr size_t kTexts = 10'000;

std::vector<std::string> Texts() {
  static const char* words[] = {"vault", "key", "note", "share", "peer", "login", "card", "sync", "lock", "device"};
  std::vector<std::string> out;
  for (size_t i = 0; i < kTexts; ++i) {
    out.push_back(std::string(words[i % 10]) + " " + words[(i / 10) % 10] + " entry " + std::to_string(i) +
                  " for the " + words[(i / 100) % 10] + " list");
  }
  return out;
}

struct Fixture {
  std::string dir;
  std::map<std::string, std::string> vars;
  std::string url;
  std::vector<std::string> texts = Texts();

  Fixture() {
    dir = *base::MakeTempDir("embed-bench");
    ::chmod(dir.c_str(), 0755);
    (void)base::MakeDirs(dir + "/bin", 0755);
    (void)base::WriteFile(dir + "/bin/llama-server", *base::ReadFile(QF_LLAMA_SERVER), 0755);
    ::chmod((dir + "/bin/llama-server").c_str(), 0755);
    (void)base::WriteFile(dir + "/bge-small-en-v1.5-q8_0.gguf", testing::TinyBertGGUF(3), 0644);
    auto l = base::ListenTCP("127.0.0.1:0");
    const int port = (*l)->Port() - 1;  // the decision server listens one above the node's port
    (*l)->Close();
    vars = {{"VEXIL_EMBED_DIR", dir}, {"VEXIL_EMBED_PORT", std::to_string(port)}};
    lake::SetEnvLookup([this](const std::string& n) -> std::optional<std::string> {
      auto it = vars.find(n);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    });
    auto u = lake::ensureBge();
    if (!u.ok()) {
      fprintf(stderr, "the sidecar did not start: %s\n", u.status().message().c_str());
      std::abort();
    }
    url = *u;
  }
  ~Fixture() {
    lake::StopSidecarsForTest();
    lake::SetEnvLookup(nullptr);
    (void)base::RemoveAll(dir);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_EmbedBgeSmall(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto v = lake::EmbedBgeSmall(f.texts);
    if (!v.ok() || v->size() != kTexts) state.SkipWithError("EmbedBgeSmall failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations() * kTexts);
}
BENCHMARK(BM_EmbedBgeSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// The same batches as JSON bodies built once, posted on one reused handle; replies only collected.
void BM_BareCurlBatches(benchmark::State& state) {
  auto& f = F();
  std::vector<std::string> bodies;
  for (size_t at = 0; at < kTexts; at += lake::bgeBatch) {
    base::Json b = {{"input", base::Json::array()}};
    for (size_t i = at; i < std::min(kTexts, at + lake::bgeBatch); ++i) b["input"].push_back(f.texts[i]);
    bodies.push_back(b.dump());
  }
  CURL* c = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string target = f.url + "/v1/embeddings";
  std::string reply;
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  for (auto _ : state) {
    for (const auto& body : bodies) {
      reply.clear();
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
      long code = 0;
      if (curl_easy_perform(c) != CURLE_OK || (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code), code != 200)) {
        state.SkipWithError("post failed");
        break;
      }
    }
  }
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  state.SetItemsProcessed(state.iterations() * kTexts);
}
BENCHMARK(BM_BareCurlBatches)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
