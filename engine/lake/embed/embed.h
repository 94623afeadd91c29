// This folder (embed/) holds text embedders (outside server, sidecars, the built-in static
// model) and agent memory over them. It uses docs/ for the memory collection.
//
// Text embedders: the node's general embedder (an outside Ollama-style server or the built-in
// llama-server sidecar), the decision embedder (a second sidecar running bge-small), the stored
// forms of vectors, and the embedding directory with its status report.
//
// Settings (VEXIL_EMBEDDER, VEXIL_EMBED_MODEL, VEXIL_EMBED_DIR, VEXIL_EMBED_PORT,
// VEXIL_EMBED_THREADS) are read through the lake's environment lookup at every use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/status.h"

namespace vexil::lake {

using Vector = std::vector<double>;

// ---- The general embedder -----------------------------------------------------------------------

inline constexpr size_t embedHeadBytes = 6000;

// Embeds the first 6000 bytes of text through VEXIL_EMBEDDER's "/api/embed" when set, else through
// the built-in sidecar when installed, else fails with advice.
base::Result<Vector> EmbedText(std::string_view text, const base::Context& ctx = base::Context::Background());
// The model name reported and sent to the outside server.
std::string EmbedderModel();
// Whether this node can embed at all (nothing is asked).
bool EmbedderConfigured();

int64_t EstimateTokens(std::string_view text);
int64_t EstimateTokensJSON(const base::Json& v);

// "[c1,c2,…]": each component rounded to a 32-bit float, in its shortest general form.
std::string VectorJSON(const Vector& v);
// Base64 of little-endian 32-bit floats; empty when it does not decode to a whole number of floats.
Vector DecodeVector(std::string_view text);
// 16 hex digits of the SHA-256 of the text's first 1500 bytes (cut back to valid UTF-8).
std::string TextDigest(std::string_view text);
// The shortest general text of f as a 32-bit float ("0.1", "1e-05", "1.5e+06").
std::string Float32Text(float f);

// ---- Local sidecars -----------------------------------------------------------------------------

inline constexpr int BgeSmallDims = 384;
inline constexpr size_t bgeHeadBytes = 1500;
inline constexpr size_t bgeBatch = 64;
inline constexpr int64_t embedDefaultPort = 11435;
inline constexpr std::string_view embedServerBuild = "b10830";

std::string EmbedDir();
std::string EmbedServerPath();
std::string EmbedModelPath();
std::string BgeSmallPath();
std::string StaticDir();
std::string embedLogPath();
std::string bgeLogPath();
bool EmbedInstalled();
bool BgeSmallInstalled();
int64_t EmbedPort();
std::string embedBaseURL();
std::string bgeURL();
// The servers' -t value: VEXIL_EMBED_THREADS trimmed, else max(2, processors / 2).
std::string embedThreads(int processors);
// The exact argument lists (program first) of the two sidecars.
std::vector<std::string> embedArgv(int64_t port, const std::string& threads);
std::vector<std::string> bgeArgv(int64_t port, const std::string& threads);
// The child's environment: env with LD_LIBRARY_PATH and DYLD_LIBRARY_PATH replaced by entries at
// its end that put dir in front of their previous values.
std::vector<std::string> sidecarEnv(const std::vector<std::string>& env, const std::string& dir);

// Makes sure the built-in server answers; returns its base URL.
base::Result<std::string> EnsureEmbedServer(const base::Context& ctx = base::Context::Background());
base::Result<std::string> ensureBge(const base::Context& ctx = base::Context::Background());
base::Result<Vector> embedBuiltin(std::string_view text, const base::Context& ctx = base::Context::Background());
// One vector of 384 numbers (each a 32-bit float) per text, in order.
base::Result<std::vector<Vector>> EmbedBgeSmall(const std::vector<std::string>& texts,
                                                const base::Context& ctx = base::Context::Background());
// The longest valid UTF-8 prefix of text's first max bytes.
std::string bgeCut(std::string_view text, size_t max);
bool errTooLong(const base::Status& e);
// The decision embedder's provenance ("llama.cpp b10830 linux/amd64 cpu").
std::string EmbedBuild();

struct EmbedServerStatus {
  bool Installed = false;
  std::string Dir;
  bool Running = false;
  std::string URL;
  std::string Version;
  std::string Model;
  double ModelMB = 0;
  std::string Threads;
  std::vector<std::string> Devices;
  std::string Problem;
  bool DecideInstalled = false;
  bool DecideRunning = false;
  std::string DecideModel;
};
base::Json EmbedServerStatusJSON(const EmbedServerStatus& s);
EmbedServerStatus EmbedStatus();
std::vector<std::string> EmbedDevices();
// The devices and problem read from one "--list-devices" output (exit ok or not).
void parseDeviceListing(const std::string& server, const std::string& output, const base::Status& run,
                        std::vector<std::string>* devices, std::string* problem);
std::string missingSharedLib(const std::string& output);
std::string embedMissingLibAdvice(const std::string& server, const std::string& lib);

using ProgressLog = std::function<void(const std::string& line)>;
// Fetches an http(s) address or copies a local file to dest.
base::Status downloadTo(const base::Context& ctx, const std::string& src, const std::string& dest,
                        const ProgressLog& log);
base::Result<std::string> fileSHA256(const std::string& path);

// ---- The static model ---------------------------------------------------------------------------

// Both files of the static model exist in StaticDir() and have bytes.
bool StaticInstalled();
// One vector per text from the static model (loaded once per model directory).
base::Result<std::vector<Vector>> EmbedStatic(const std::vector<std::string>& texts);

// ---- Test support -------------------------------------------------------------------------------

// Forgets the loaded static model.
void ResetStaticForTest();
// Ends the sidecar processes this process started (and waits for them); forgets the device list.
void StopSidecarsForTest();
// Replaces how the owner of a listening loopback port is found (nullptr: /proc/net/tcp).
void SetPortOwnerForTest(std::function<int64_t(int64_t port)> f);
// The uid that owns the socket listening on 127.0.0.1:port (or any address), -1 when none is found.
int64_t listenerUID(int64_t port);

}  // namespace vexil::lake
