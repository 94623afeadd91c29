/*
 * Checks the picture helpers against small hand-worked frames, and the camera package through a
 * fake camera that reports into the feed it was started with. The package's state is process-wide,
 * so the fixture resets it before and after each test. Starts and stops run on the worker's
 * thread, so tests drain the worker before they rely on what the camera has seen. Other tests
 * count the secret bytes held and run a feeder thread against a reader.
 */
#include "scanner/scanner.h"

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scanner/testing/fake_camera.h"

namespace quillfort::scanner {
namespace {

using ::testing::ElementsAre;

std::vector<uint8_t> pixels(const Image& g) { return {g.Pix.begin(), g.Pix.end()}; }

// The caller must give exactly w × h bytes; nothing here checks it.
Image picture(int w, int h, std::vector<uint8_t> pix) {
  Image g;
  g.Width = w;
  g.Height = h;
  g.Pix.assign(pix.begin(), pix.end());
  return g;
}

// A fake camera whose focus requests wait until the test opens the gate.
class GatedCamera : public FakeCamera {
 public:
  // Runs on the camera worker, so blocking here also holds back every request queued behind it.
  // Draining before open() would therefore never return.
  void FocusAt(double u, double v) override {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return open_; });
    FakeCamera::FocusAt(u, v);
  }
  void open() {
    std::lock_guard<std::mutex> l(m_);
    // Stays open, so later focus requests pass straight through.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes first because it also removes the installed camera.
    ResetForTest();
    cam = std::make_shared<FakeCamera>();
    SetCamera(cam);
  }
  void TearDown() override { ResetForTest(); }
  // Starts page photos on the fake camera and waits until it runs.
  void startPhoto() {
    // The fake may have been started earlier in the test, so the wait is for one start more than
    // before.
    const int before = cam->starts();
    StartPhoto(nullptr);
    ASSERT_TRUE(cam->WaitStarts(before + 1));
    // Seeing the start counted does not prove that the request has returned; draining does.
    DrainForTest();
  }
  std::shared_ptr<FakeCamera> cam;
};

// A 4 × 2 frame with rows 6 bytes apart; the padding bytes (0xEE) must never show.
//   1 2 3 4
//   5 6 7 8
const std::vector<uint8_t> kFrame = {1, 2, 3, 4, 0xEE, 0xEE, 5, 6, 7, 8};

// At 90 the pixel at (x, y) moves to (h − 1 − y, x): the 5 at (0, 1) goes to (0, 0) and comes
// first. Values such as 45 and −90 are not rounded or normalised, so those frames come out
// unturned.
TEST(Upright, TurnsAFrameWithPaddedRows) {
  struct Case {
    int rotation;
    int w, h;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {0, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}},
      // Clockwise: the left column read bottom-up becomes the top row.
      {90, 2, 4, {5, 1, 6, 2, 7, 3, 8, 4}},
      {180, 4, 2, {8, 7, 6, 5, 4, 3, 2, 1}},
      {270, 2, 4, {4, 8, 3, 7, 2, 6, 1, 5}},
      {45, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}},
      {-90, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    Image g = upright(kFrame.data(), 4, 2, 6, c.rotation, 1);
    EXPECT_EQ(g.Width, c.w);
    EXPECT_EQ(g.Height, c.h);
    EXPECT_EQ(pixels(g), c.want);
  }
  // At 90 the source's top-left pixel lands top-right.
  Image g = upright(kFrame.data(), 4, 2, 6, 90, 1);
  EXPECT_EQ(g.At(g.Width - 1, 0), 1);
}

// Step 2 makes 4 × 2 into 2 × 1, taking columns 0 and 2 of the first row: 1 and 3. Turned by 270,
// the sampled row becomes a column read from its right end, so 3 comes first.
TEST(Upright, SamplesEveryStepthPixel) {
  Image g = upright(kFrame.data(), 4, 2, 6, 0, 2);
  EXPECT_EQ(g.Width, 2);
  EXPECT_EQ(g.Height, 1);
  EXPECT_EQ(pixels(g), (std::vector<uint8_t>{1, 3}));
  g = upright(kFrame.data(), 4, 2, 6, 270, 2);
  EXPECT_EQ(g.Width, 1);
  EXPECT_EQ(g.Height, 2);
  EXPECT_EQ(pixels(g), (std::vector<uint8_t>{3, 1}));
  EXPECT_TRUE(upright(kFrame.data(), 4, 2, 6, 90, 3).Empty());  // 4/3 × 2/3 has no rows
  // A step of 0 must give the same picture as a step of 1.
  EXPECT_EQ(pixels(upright(kFrame.data(), 4, 2, 6, 0, 0)), pixels(upright(kFrame.data(), 4, 2, 6, 0, 1)));
}

// Frames larger than one tile, with padding and sampling, against the turn done pixel by pixel.
TEST(Upright, LargeFramesMatchTheDefinition) {
  const int width = 150, height = 70, stride = 157;
  std::vector<uint8_t> src(size_t(stride) * height);
  // The product alone would repeat every 256 bytes; the slowly growing i / 13 breaks that, so a
  // pixel taken from the wrong row or column is likely to show.
  for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 7 + i / 13);
  for (int step : {1, 2}) {
    for (int rotation : {0, 90, 180, 270}) {
      SCOPED_TRACE(testing::Message() << "step " << step << ", rotation " << rotation);
      Image g = upright(src.data(), width, height, stride, rotation, step);
      // Sizes round down: at step 2 the 150 × 70 frame becomes 75 × 35.
      const int w = width / step, h = height / step;
      for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
          const uint8_t v = src[size_t(y) * step * stride + size_t(x) * step];
          int dx = x, dy = y;
          // These formulas place the sampled pixel, so w and h are the sizes before the turn. At
          // step 1 the pixel (0, 0) goes to (69, 0) for 90 and to (0, 149) for 270.
          if (rotation == 90) dx = h - 1 - y, dy = x;
          if (rotation == 180) dx = w - 1 - x, dy = h - 1 - y;
          if (rotation == 270) dx = y, dy = w - 1 - x;
          ASSERT_EQ(g.At(dx, dy), v) << x << "," << y;
        }
      }
    }
  }
}

// The rectangle from (−5, −5) to (2, 1) is cut to (0, 0)–(2, 1) and gives 1 and 2. Where nothing
// is left, both sizes must be 0, even if the rectangle still had a height.
TEST(CropOut, ClipsToThePicture) {
  Image g = picture(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
  struct Case {
    Rect r;
    int w, h;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {{{1, 0}, {3, 2}}, 2, 2, {2, 3, 6, 7}},
      {{{-5, -5}, {2, 1}}, 2, 1, {1, 2}},
      {{{3, 1}, {100, 100}}, 1, 1, {8}},
      {{{4, 0}, {6, 2}}, 0, 0, {}},    // beside the picture
      {{{2, 1}, {2, 2}}, 0, 0, {}},    // no width
  };
  for (const Case& c : cases) {
    Image out = cropOut(g, c.r);
    EXPECT_EQ(out.Width, c.w);
    EXPECT_EQ(out.Height, c.h);
    EXPECT_EQ(pixels(out), c.want);
  }
}

TEST(ReadPGM, GreyPictures) {
  const std::string dir = ::testing::TempDir();
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    // Binary mode keeps the newline bytes as written on every platform.
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
  };
  auto got = ReadPGM(write("ok.pgm", std::string("P5\n# made by a test\n3 2\n255\n") + "abcdef"));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->Width, 3);
  EXPECT_EQ(got->Height, 2);
  // Row 1, column 0 of a picture 3 wide is byte 1 × 3 + 0 = 3 of the pixels, the 'd'.
  EXPECT_EQ(got->At(0, 1), 'd');
  // Each of these breaks one thing: 3 pixel bytes where 3 × 2 = 6 are needed, the text form P2
  // instead of the binary P5, samples deeper than 8 bits, and a file that does not exist.
  EXPECT_FALSE(ReadPGM(write("short.pgm", "P5 3 2 255\nabc")).ok());
  EXPECT_FALSE(ReadPGM(write("ascii.pgm", "P2 1 1 255\n7")).ok());
  EXPECT_FALSE(ReadPGM(write("deep.pgm", "P5 1 1 65535\nab")).ok());
  EXPECT_FALSE(ReadPGM(dir + "/missing.pgm").ok());
}

// The x edges lie one step from the int limits, so growing by 5 must stop there instead of
// wrapping, while the y edges simply move from 0 to −5 and from 10 to 15.
TEST(Rect, GrowSaturates) {
  Rect r{{INT_MIN + 1, 0}, {INT_MAX - 1, 10}};
  Rect g = r.Grow(5);
  EXPECT_EQ(g.Min.X, INT_MIN);
  EXPECT_EQ(g.Max.X, INT_MAX);
  EXPECT_EQ(g.Min.Y, -5);
  EXPECT_EQ(g.Max.Y, 15);
}

TEST_F(ScannerTest, EmptyRing) {
  EXPECT_FALSE(Latest().has_value());
  FrameSet fs = CaptureFrames();
  // An empty ring still gives a list, so callers can use the result without a null test.
  ASSERT_NE(fs, nullptr);
  EXPECT_TRUE(fs->empty());
}

TEST_F(ScannerTest, RingKeepsTheNewestThree) {
  startPhoto();
  for (uint8_t v = 1; v <= 4; v++) {
    // Four pushes into three places drop frame 1. Only frame 4 carries a rotation, which shows
    // that each frame keeps its own.
    ASSERT_TRUE(cam->Show(picture(2, 1, {v, uint8_t(v + 10)}), v == 4 ? 90 : 0));
  }
  FrameSet fs = CaptureFrames();
  ASSERT_EQ(fs->size(), 3u);
  EXPECT_EQ(pixels((*fs)[0]), (std::vector<uint8_t>{2, 12}));
  EXPECT_EQ(pixels((*fs)[1]), (std::vector<uint8_t>{3, 13}));
  // The newest was pushed turned: it comes out upright, 1 wide and 2 high.
  EXPECT_EQ((*fs)[2].Width, 1);
  EXPECT_EQ(pixels((*fs)[2]), (std::vector<uint8_t>{4, 14}));

  auto latest = Latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->Width, 1);
  EXPECT_EQ(latest->Height, 2);
  EXPECT_EQ(pixels(*latest), (std::vector<uint8_t>{4, 14}));
  // Capturing leaves the ring as it was.
  EXPECT_EQ(CaptureFrames()->size(), 3u);
}

TEST_F(ScannerTest, PaddedRowsAreKeptCompact) {
  startPhoto();
  // The ten bytes are exactly the minimum for this shape, 6 × 1 + 4, because the last row carries
  // no padding. Turning by 180 reverses the pixels, so a padding byte copied by mistake would
  // show.
  ASSERT_TRUE(cam->PushRaw(kFrame, 4, 2, 6, 180));
  auto latest = Latest();
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(pixels(*latest), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST_F(ScannerTest, ForgetKeepsTextAndError) {
  StartQR(nullptr);
  ASSERT_TRUE(cam->WaitStarts(1));
  DrainForTest();
  ASSERT_TRUE(cam->Show(picture(1, 1, {9})));
  ASSERT_TRUE(cam->ShowText("vexil://x"));
  ASSERT_TRUE(cam->ShowError("lens covered"));
  Forget();
  State s = Current();
  EXPECT_EQ(s.Preview, nullptr);
  EXPECT_EQ(s.Text, "vexil://x");
  EXPECT_EQ(s.Err, "lens covered");
}

TEST_F(ScannerTest, RefusesMalformedFrames) {
  startPhoto();
  std::vector<uint8_t> buf(64, 7);
  struct Case {
    const char* name;
    int w, h, stride;
    size_t len;
    bool ok;
  };
  // For 4 × 3 with stride 6 the limit is 6 × 2 + 4 = 16 bytes: 15 are refused and 16 accepted.
  // 8193 × 8192 is 67,117,056 pixels, above the limit of 67,108,864, while 8192 × 8192 meets it
  // exactly and fails for want of bytes.
  const Case cases[] = {
      {"no width", 0, 2, 4, 64, false},
      {"no height", 4, 0, 4, 64, false},
      {"negative width", -4, 2, 4, 64, false},
      {"negative stride", 4, 2, -6, 64, false},
      {"stride below width", 4, 2, 3, 64, false},
      {"one byte short", 4, 3, 6, 6 * 2 + 4 - 1, false},
      {"just long enough", 4, 3, 6, 6 * 2 + 4, true},
      {"too many pixels", 8193, 8192, 8193, size_t(1) << 40, false},
      {"largest allowed shape, short buffer", 8192, 8192, 8192, 64, false},
  };
  uint64_t refused = RefusedFrames();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = [&] {
      // Push straight through a feed to give lengths that differ from the buffer's.
      std::vector<uint8_t> pix(std::min<size_t>(c.len, buf.size()), 7);
      return c.len <= buf.size() ? cam->PushRaw(pix, c.w, c.h, c.stride, 0)
                                 : cam->PushRaw(buf, c.w, c.h, c.stride, 0);
    };
    if (c.len > buf.size()) {
      // A claimed length beyond the buffer is only given for frames refused by their shape.
      EXPECT_FALSE(c.ok);
    }
    EXPECT_EQ(f(), c.ok);
    // Followed case by case, so a frame wrongly counted or missed fails under its own name.
    if (!c.ok) refused++;
    EXPECT_EQ(RefusedFrames(), refused);
  }
  // The 16-byte frame is the only one that entered the ring.
  EXPECT_EQ(CaptureFrames()->size(), 1u);
}

TEST_F(ScannerTest, NothingEntersAfterStop) {
  std::atomic<int> redraws{0};
  OnUpdate([&] { redraws++; });
  startPhoto();
  ASSERT_TRUE(cam->Show(picture(1, 1, {1})));
  EXPECT_GT(redraws.load(), 0);
  Stop();
  // The camera has not been told yet, but its reports are dropped already.
  EXPECT_FALSE(cam->Show(picture(1, 1, {2})));
  EXPECT_FALSE(cam->ShowText("late"));
  DrainForTest();
  EXPECT_EQ(cam->stops(), 1);
  // Stop advances the session but leaves the ring alone, so the frame from before it is still
  // there.
  EXPECT_EQ(pixels(*Latest()), (std::vector<uint8_t>{1}));
  EXPECT_EQ(Current().Text, "");

  OnUpdate(nullptr);
  // With the callback cleared, a frame must still be accepted but no longer counted as a redraw.
  const int seen = redraws.load();
  startPhoto();
  ASSERT_TRUE(cam->Show(picture(1, 1, {3})));
  EXPECT_EQ(redraws.load(), seen);
}

TEST_F(ScannerTest, StartClearsTheLastScanAtOnce) {
  StartQR(nullptr);
  ASSERT_TRUE(cam->WaitStarts(1));
  DrainForTest();
  ASSERT_TRUE(cam->ShowText("vexil://old"));
  ASSERT_TRUE(cam->ShowError("old error"));
  ASSERT_TRUE(cam->Show(picture(1, 1, {1})));
  Stop();
  StartQR(nullptr);
  // Before the worker has run the new start, the old scan's state is gone.
  State s = Current();
  EXPECT_EQ(s.Text, "");
  EXPECT_EQ(s.Err, "");
  EXPECT_EQ(s.Preview, nullptr);
  // The fake gets the new session's feed only when the worker runs the start; text shown before
  // that would go to the old feed and be dropped.
  DrainForTest();
  ASSERT_TRUE(cam->ShowText("vexil://new"));
  EXPECT_EQ(Current().Text, "vexil://new");
}

TEST_F(ScannerTest, AnOldSessionsFeedIsDropped) {
  startPhoto();
  auto oldCam = cam;
  // Keep the old feed alive in a second fake: the first start's feed is now stale.
  auto second = std::make_shared<FakeCamera>();
  SetCamera(second);
  StartPhoto(nullptr);
  ASSERT_TRUE(second->WaitStarts(1));
  DrainForTest();
  // The second start advanced the session, so the first camera's feed no longer matches, although
  // that camera was never told to stop.
  EXPECT_FALSE(oldCam->Show(picture(1, 1, {5})));
  EXPECT_FALSE(Latest().has_value());
  EXPECT_TRUE(second->Show(picture(1, 1, {6})));
  EXPECT_EQ(pixels(*Latest()), (std::vector<uint8_t>{6}));
}

// A start already overtaken by a stop is still carried out, so both starts and both stops reach
// the camera, and the last stop leaves it with no mode.
TEST_F(ScannerTest, RequestsRunInOrder) {
  StartQR(nullptr);
  Stop();
  StartPhoto(nullptr);
  FocusAt(0.25, 0.75);
  Stop();
  DrainForTest();
  EXPECT_EQ(cam->starts(), 2);
  EXPECT_EQ(cam->stops(), 2);
  EXPECT_EQ(cam->mode(), FakeCamera::Mode::None);
  EXPECT_THAT(cam->focuses(), ElementsAre(std::make_pair(0.25, 0.75)));
}

TEST_F(ScannerTest, StartFailures) {
  // This build's camera.
  ResetForTest();
  EXPECT_FALSE(Available());
  base::Status got;
  StartQR([&](base::Status st) { got = st; });
  // The callback writes got on the worker's thread; draining makes sure that write is finished
  // before it is read here.
  DrainForTest();
  EXPECT_TRUE(got.Is(ErrUnavailable));
  EXPECT_EQ(got.message(), "scanning is not available on this device");
  Stop();
  FocusAt(0.5, 0.5);  // nothing to do, nothing fails
  DrainForTest();

  // A failure of a start whose session already ended is not reported. The worker is held in a
  // focus request until the start has been overtaken by a stop.
  auto gated = std::make_shared<GatedCamera>();
  SetCamera(gated);
  EXPECT_TRUE(Available());
  gated->FailStarts(base::Error("camera busy"));
  got = base::OkStatus();
  FocusAt(0.5, 0.5);
  // Opens a session that the Stop below ends while the worker still waits in the focus request.
  // When the gate opens, the start fails, its feed is no longer live and the callback is skipped.
  StartPhoto([&](base::Status st) { got = st; });
  Stop();
  gated->open();
  DrainForTest();
  EXPECT_EQ(gated->starts(), 1);
  EXPECT_TRUE(got.ok());
  // The same failure without a stop in between must be reported.
  StartPhoto([&](base::Status st) { got = st; });
  DrainForTest();
  EXPECT_EQ(got.message(), "camera busy");
}

TEST_F(ScannerTest, FramesAreZeroedWhenLetGo) {
  const int64_t before = SecretBytesHeld();
  startPhoto();
  for (int i = 0; i < 5; i++) ASSERT_TRUE(cam->Show(picture(8, 8, std::vector<uint8_t>(64, 9))));
  FrameSet fs = CaptureFrames();
  auto latest = Latest();
  EXPECT_GT(SecretBytesHeld(), before);
  // Stopping before forgetting keeps a late frame from refilling the ring.
  Stop();
  Forget();
  DrainForTest();
  FrameSet shared = fs;  // a second holder
  // The set is shared, so dropping one holder frees nothing; its pictures go only with the last
  // one.
  fs.reset();
  latest.reset();
  EXPECT_GT(SecretBytesHeld(), before);
  shared.reset();
  EXPECT_EQ(SecretBytesHeld(), before);
}

TEST(Wiped, ReleasedMemoryIsCountedAndZeroed) {
  // Static, so the hook can reach it without capturing anything.
  static std::atomic<size_t> wiped{0};
  SetWipeHookForTest([](size_t n) { wiped += n; });
  const int64_t before = SecretBytesHeld();
  {
    SecretText t("hunter2 and a bit more than a small string");
    Wiped<char32_t> runes(10, U'x');
    Bytes b(100);
    // 42 bytes of text, 10 × 4 of runes and 100 of b make 182.
    EXPECT_EQ(SecretBytesHeld(), before + int64_t(t.size() + 10 * sizeof(char32_t) + 100));
    Bytes c = b;  // copies are counted too
    b = std::move(c);
    runes.clear();  // zeroed in place, memory kept until the end
    EXPECT_TRUE(runes.empty());
  }
  EXPECT_EQ(SecretBytesHeld(), before);
  // The 200 stands for the two 100-byte buffers of b and c. It is a lower bound, since clearing
  // runes may wipe the same memory more than once.
  EXPECT_GE(wiped.load(), size_t(42 + 40 + 200));
  SetWipeHookForTest(nullptr);
}

// A camera pushing full-size page frames at its own rate while the window thread reads.
TEST_F(ScannerTest, FeederAndReaderTogether) {
  startPhoto();
  std::atomic<bool> done{false};
  std::atomic<int> pushed{0};
  std::thread feeder([&] {
    std::vector<uint8_t> frame(size_t(photoWidth) * photoHeight);
    for (int i = 0; i < 10; i++) {
      frame[0] = static_cast<uint8_t>(i);
      // The last frame needs turning, so the reader can meet both ways through Latest(). Its byte
      // count stays the same, because width and height only change places.
      if (cam->PushRaw(frame, photoWidth, photoHeight, photoWidth, i == 9 ? 90 : 0)) pushed++;
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    done = true;
  });
  int reads = 0;
  while (!done) {
    (void)Current();
    if (auto f = Latest()) {
      EXPECT_EQ(f->Pix.size(), size_t(photoWidth) * photoHeight);
      reads++;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joined before the locals it refers to go out of scope.
  feeder.join();
  EXPECT_EQ(pushed.load(), 10);
  EXPECT_GT(reads, 0);
  // At most the ring's three frames remain held.
  EXPECT_EQ(CaptureFrames()->size(), size_t(ringSize));
  // Three frames of 12,000,000 bytes, 36,000,000 in all. After Forget less than that may be held,
  // which fails if the whole ring is still alive.
  const int64_t ringBytes = int64_t{ringSize} * photoWidth * photoHeight;
  Forget();
  EXPECT_LT(SecretBytesHeld(), ringBytes);
}

}  // namespace
}  // namespace quillfort::scanner
