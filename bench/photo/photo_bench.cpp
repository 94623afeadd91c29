// Photo reading benchmarks.
//
// Field finding and voting run once per live read and once per field of a photo; the anchor is
// the live reader's 60 ms pause between reads: what they cost is a share of that period.
// The camera ring's copies (Latest: one copy and an upright turn; CaptureFrames: three upright
// copies, all under the ring's lock) are set against memcpy of the same bytes, the floor of any
// copy.

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ocr/ocr.h"
#include "page.h"
#include "ocr/recogniser.h"
#include "scanner/scanner.h"
#include "scanner/testing/fake_camera.h"

namespace ocr = quillfort::ocr;
namespace sc = quillfort::scanner;

namespace {

using quillfort::bench::pageOf;

void BM_FindFields(benchmark::State& state) {
  auto page = pageOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ocr::Fields f = ocr::FindFields(page);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_FindFields)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A recogniser that hands out the same readings at once: the job's cost without recognition.
class Canned : public ocr::Recogniser {
 public:
  explicit Canned(std::vector<ocr::Reading> rs) : rs_(std::move(rs)) {}

 protected:
  base::Result<std::vector<ocr::TextBox>> readPage(const sc::Image&) override { return std::vector<ocr::TextBox>{}; }
  base::Result<std::vector<ocr::Reading>> readLine(const std::vector<sc::Image>&, const ocr::Rect&, bool) override {
    return rs_;
  }

 private:
  std::vector<ocr::Reading> rs_;
};

// Three frames × five readings of a 24-character line, each with confidences and alternatives,
// one character in four read differently in some readings.
std::vector<ocr::Reading> readings24() {
  const std::string base = "Tr0ub4dor&3-correct-hors";
  std::mt19937 rng(9);
  std::vector<ocr::Reading> out;
  for (int i = 0; i < 15; i++) {
    std::string t = base;
    if (i % 3) t[rng() % t.size()] = 'l';
    ocr::Reading r;
    r.Text = ocr::runesOf(t);
    for (size_t k = 0; k < t.size(); k++) {
      r.Conf.push_back(0.5f + static_cast<float>(rng() % 50) / 100.0f);
      r.Alts.push_back(ocr::runesOf("Il1"));
    }
    out.push_back(std::move(r));
  }
  return out;
}

void BM_ReadingJobFiveFields(benchmark::State& state) {
  Canned rec(readings24());
  std::vector<sc::Image> frames(3);
  for (auto& f : frames) {
    f.Width = 4000;
    f.Height = 3000;
  }
  // Frames are never touched without a recogniser; give them a size only.
  const ocr::Field fields[] = {ocr::TitleField, ocr::UsernameField, ocr::PasswordField, ocr::URLField,
                               ocr::NotesField};
  std::vector<ocr::readLine> lines = {{{{100, 100}, {900, 140}}, "Tr0ub4dor&3-correct-hors"}};
  // The re-read path: the top reading was rejected.
  ocr::Rejected rejected = {"Tr0ub4dor&3-correct-hors"};
  for (auto _ : state) {
    for (ocr::Field f : fields) {
      auto got = ocr::readField(rec, frames, f, lines, true, &rejected);
      benchmark::DoNotOptimize(got);
    }
  }
}
BENCHMARK(BM_ReadingJobFiveFields)->Unit(benchmark::kMicrosecond);

// The ring filled with three full page frames.
std::shared_ptr<sc::FakeCamera> fillRing(int rotation) {
  sc::ResetForTest();
  auto cam = std::make_shared<sc::FakeCamera>();
  sc::SetCamera(cam);
  sc::StartPhoto(nullptr);
  cam->WaitStarts(1);
  sc::DrainForTest();
  std::vector<uint8_t> frame(size_t(sc::photoWidth) * sc::photoHeight, 0x80);
  for (int i = 0; i < sc::ringSize; i++) {
    cam->PushRaw(frame, sc::photoWidth, sc::photoHeight, sc::photoWidth, rotation);
  }
  return cam;
}

void BM_Latest(benchmark::State& state) {
  auto cam = fillRing(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto img = sc::Latest();
    benchmark::DoNotOptimize(img);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{sc::photoWidth} * sc::photoHeight);
  sc::ResetForTest();
}
BENCHMARK(BM_Latest)->Arg(0)->Arg(90)->Unit(benchmark::kMillisecond);

// Also measured: the longest wait of the window thread's Current() while captures run, which is
// how long the ring's lock is held at a stretch.
void BM_CaptureFrames(benchmark::State& state) {
  auto cam = fillRing(static_cast<int>(state.range(0)));
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longestNs{0};
  std::thread window([&] {
    while (!stop) {
      auto t0 = std::chrono::steady_clock::now();
      (void)sc::Current();
      const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - t0).count();
      if (ns > longestNs) longestNs = ns;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (auto _ : state) {
    sc::FrameSet fs = sc::CaptureFrames();
    benchmark::DoNotOptimize(fs);
  }
  stop = true;
  window.join();
  state.counters["longest_lock_wait_ms"] = static_cast<double>(longestNs.load()) / 1e6;
  state.SetBytesProcessed(state.iterations() * 3 * int64_t{sc::photoWidth} * sc::photoHeight);
  sc::ResetForTest();
}
BENCHMARK(BM_CaptureFrames)->Arg(0)->Arg(90)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  const size_t n = size_t(state.range(0)) * sc::photoWidth * sc::photoHeight;
  std::vector<uint8_t> src(n, 0x80);
  for (auto _ : state) {
    std::vector<uint8_t> dst(n);  // a fresh buffer each time, as the copies above make
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

// Frame memory held at the worst moment of an attempt: a full ring, a live read's copy and its
// upright turn in flight, and a capture's three copies, against the bound of 8 frames.
void BM_PeakFrameBytes(benchmark::State& state) {
  const int64_t before = sc::SecretBytesHeld();
  auto cam = fillRing(90);
  int64_t peak = 0;
  for (auto _ : state) {
    auto live = sc::Latest();
    sc::FrameSet fs = sc::CaptureFrames();
    // Latest's intermediate copy is gone once it returns; count it as in flight.
    peak = sc::SecretBytesHeld() - before + int64_t{sc::photoWidth} * sc::photoHeight;
    benchmark::DoNotOptimize(fs);
  }
  state.counters["peak_frames"] = static_cast<double>(peak) / (double(sc::photoWidth) * sc::photoHeight);
  sc::ResetForTest();
}
BENCHMARK(BM_PeakFrameBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
