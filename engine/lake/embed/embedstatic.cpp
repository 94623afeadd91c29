// The static embedder of the embedding directory: found, loaded once, and used for lists of texts.
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "base/files.h"
#include "lake/embed/embed.h"
#include "staticembed/staticembed.h"

namespace vexil::lake {

namespace {

// Guards the four values below, which describe one load and must change together.
std::mutex staticMu;
std::shared_ptr<const staticembed::Model> staticModel;
base::Status staticErr;
bool staticCached = false;
std::string staticFrom;

// An empty file counts as missing, and so does a directory.
bool nonEmptyFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0;
}

}  // namespace

bool StaticInstalled() {
  const std::string d = StaticDir();
  return nonEmptyFile(base::JoinPath(d, "vocab.txt")) && nonEmptyFile(base::JoinPath(d, "model.safetensors"));
}

// Keeps the outcome of a load, model or error, for the directory it came from, so a broken model
// is not read again on each call. Absence is returned before anything is stored, so a model
// installed later is found without a restart.
base::Result<std::shared_ptr<const staticembed::Model>> loadStatic() {
  std::lock_guard<std::mutex> lk(staticMu);
  const std::string dir = StaticDir();
  if (staticCached && dir == staticFrom) {
    if (!staticErr.ok()) return staticErr;
    return staticModel;
  }
  if (!StaticInstalled()) {
    return base::Error("the static embedder is not installed — its model (129 MB) is not in the embedding directory");
  }
  auto m = staticembed::Load(dir);
  staticCached = true;
  staticFrom = dir;
  staticModel = m.ok() ? *m : nullptr;
  staticErr = m.ok() ? base::Status() : m.status();
  return m;
}

base::Result<std::vector<Vector>> EmbedStatic(const std::vector<std::string>& texts) {
  // The shared pointer keeps this model alive after the lock is released, even if another call
  // replaces it meanwhile.
  auto m = loadStatic();
  if (!m.ok()) return m.status();
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back((*m)->Embed(t));
  return out;
}

void ResetStaticForTest() {
  std::lock_guard<std::mutex> lk(staticMu);
  staticCached = false;
  staticModel = nullptr;
  staticErr = base::Status();
  staticFrom.clear();
}

}  // namespace vexil::lake
