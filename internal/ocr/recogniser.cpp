/*
 * Keeps the process-wide recogniser and checks what a platform returns. ReadPage and ReadLine wrap
 * the virtual readPage and readLine and pass readings through cleanReading, so that later code can
 * index Conf and Alts by character. The installed recogniser is guarded by a mutex and handed out
 * as a shared_ptr, so replacing it leaves one still in use alive.
 */
#include "ocr/recogniser.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace quillfort::ocr {

namespace {
std::mutex g_mu;
std::shared_ptr<Recogniser>& installed() {
  static std::shared_ptr<Recogniser> r = std::make_shared<UnavailableRecogniser>();
  return r;
}
}  // namespace

void SetRecogniser(std::shared_ptr<Recogniser> r) {
  std::lock_guard<std::mutex> l(g_mu);
  installed() = r ? std::move(r) : std::make_shared<UnavailableRecogniser>();
}

std::shared_ptr<Recogniser> PlatformRecogniser() {
  std::lock_guard<std::mutex> l(g_mu);
  return installed();
}

void cleanReading(Reading& r) {
  if (r.Conf.size() != r.Text.size()) r.Conf.clear();
  if (r.Alts.size() != r.Text.size()) r.Alts.clear();
  // NaN is tested first because std::clamp would let it through.
  for (float& c : r.Conf) c = std::isnan(c) ? 0.0f : std::clamp(c, 0.0f, 1.0f);
}

base::Result<std::vector<TextBox>> Recogniser::ReadPage(const scanner::Image& page) {
  auto got = readPage(page);
  if (!got.ok()) return got.status();
  std::vector<TextBox> out;
  out.reserve(got->size());
  for (TextBox& b : *got) {
    b.Rect = b.Rect.Canon().Intersect(page.Bounds());
    if (b.Rect.Empty() || b.Reading.Text.empty()) continue;
    cleanReading(b.Reading);
    out.push_back(std::move(b));
  }
  return out;
}

base::Result<std::vector<Reading>> Recogniser::ReadLine(const std::vector<scanner::Image>& frames,
                                                        const Rect& line, bool harder) {
  Rect r = line.Canon();
  // One rectangle must fit every frame: x from 300 to 500 over frames 400 and 350 wide becomes 300
  // to 350.
  for (const scanner::Image& f : frames) r = r.Intersect(f.Bounds());
  if (r.Empty() || frames.empty()) return std::vector<Reading>{};
  auto got = readLine(frames, r, harder);
  if (!got.ok()) return got.status();
  for (Reading& rd : *got) cleanReading(rd);
  return std::move(*got);
}

}  // namespace quillfort::ocr
