// A camera for tests: the test decides what it shows and when.
//
// Install it with scanner::SetCamera. It reports itself available; a start records its mode and
// keeps the feed (or fails with the error set by FailStarts). The test then pushes grey frames
// (page mode) or decoded text and errors (QR mode) at its own pace; Stop and FocusAt are recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "scanner/scanner.h"

namespace quillfort::scanner {

class FakeCamera : public Camera {
 public:
  enum class Mode { None, QR, Photo };

  bool Available() const override { return true; }
  base::Status StartQR(Feed feed) override { return start(Mode::QR, feed); }
  base::Status StartPhoto(Feed feed) override { return start(Mode::Photo, feed); }
  void Stop() override;
  void FocusAt(double u, double v) override;

  // Every later start fails with err (ok makes starts succeed again).
  void FailStarts(base::Status err);

  // Shows pic as the preview and, in page mode, pushes it as a frame with its rotation. False when
  // no camera session is running or the frame was refused.
  bool Show(const Image& pic, int rotation = 0);
  // Pushes raw bytes as a frame (no preview), for frames of odd shapes.
  bool PushRaw(const std::vector<uint8_t>& pix, int width, int height, int stride, int rotation);
  bool ShowText(std::string text);
  bool ShowError(std::string err);

  Mode mode() const;
  int starts() const;
  int stops() const;
  std::vector<std::pair<double, double>> focuses() const;
  // Waits until the camera has been started n times in all (true) or the time is up (false).
  bool WaitStarts(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  base::Status start(Mode m, Feed feed);
  std::optional<Feed> feed() const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Mode mode_ = Mode::None;
  std::optional<Feed> feed_;
  base::Status startErr_;
  int starts_ = 0;
  int stops_ = 0;
  std::vector<std::pair<double, double>> focuses_;
};

// Reads a binary grey PGM file (P5, maxval up to 255), as ImageMagick writes with "pgm:".
base::Result<Image> ReadPGM(const std::string& path);

}  // namespace quillfort::scanner
