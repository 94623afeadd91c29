/*
 * Records the calls the scanner makes and feeds test input back through the Feed kept from the
 * last successful start. One mutex guards the mode, feed, counters and focus points. The pushing
 * methods copy the feed under that mutex and call it with the mutex released, so they return false
 * until a start has succeeded. ReadPGM stands apart from the camera and turns a picture file into
 * an Image.
 */
#include "scanner/testing/fake_camera.h"

#include <cctype>
#include <fstream>
#include <iterator>

#include "base/encoding.h"

namespace quillfort::scanner {

base::Status FakeCamera::start(Mode m, Feed feed) {
  std::lock_guard<std::mutex> l(mu_);
  starts_++;
  // Failed starts count too. A waiter woken here still needs mu_, so it goes on only after this
  // start has settled mode_ and feed_.
  cv_.notify_all();
  if (!startErr_.ok()) {
    mode_ = Mode::None;
    // Drops the feed of an earlier start as well, so pushes after a failed start return false.
    feed_.reset();
    return startErr_;
  }
  mode_ = m;
  feed_ = feed;
  return base::OkStatus();
}

void FakeCamera::Stop() {
  std::lock_guard<std::mutex> l(mu_);
  stops_++;
  mode_ = Mode::None;
  feed_.reset();
}

void FakeCamera::FocusAt(double u, double v) {
  std::lock_guard<std::mutex> l(mu_);
  focuses_.emplace_back(u, v);
}

void FakeCamera::FailStarts(base::Status err) {
  std::lock_guard<std::mutex> l(mu_);
  startErr_ = std::move(err);
}

std::optional<Feed> FakeCamera::feed() const {
  std::lock_guard<std::mutex> l(mu_);
  return feed_;
}

bool FakeCamera::Show(const Image& pic, int rotation) {
  auto f = feed();
  if (!f) return false;
  Mode m = mode();
  // The width doubles as the stride because the rows are passed as packed. A refused frame returns
  // here, before the preview changes.
  if (m == Mode::Photo &&
      !f->Push(pic.Pix.data(), pic.Pix.size(), pic.Width, pic.Height, pic.Width, rotation)) {
    return false;
  }
  auto preview = std::make_shared<Image>();
  preview->Width = pic.Width;
  preview->Height = pic.Height;
  preview->Pix = pic.Pix;
  f->SetPreview(std::move(preview));
  return f->Live();
}

bool FakeCamera::PushRaw(const std::vector<uint8_t>& pix, int width, int height, int stride,
                         int rotation) {
  auto f = feed();
  return f && f->Push(pix.data(), pix.size(), width, height, stride, rotation);
}

bool FakeCamera::ShowText(std::string text) {
  auto f = feed();
  if (!f) return false;
  f->SetText(std::move(text));
  return f->Live();
}

bool FakeCamera::ShowError(std::string err) {
  auto f = feed();
  if (!f) return false;
  f->SetErr(std::move(err));
  return f->Live();
}

FakeCamera::Mode FakeCamera::mode() const {
  std::lock_guard<std::mutex> l(mu_);
  return mode_;
}
int FakeCamera::starts() const {
  std::lock_guard<std::mutex> l(mu_);
  return starts_;
}
int FakeCamera::stops() const {
  std::lock_guard<std::mutex> l(mu_);
  return stops_;
}
std::vector<std::pair<double, double>> FakeCamera::focuses() const {
  std::lock_guard<std::mutex> l(mu_);
  return focuses_;
}

bool FakeCamera::WaitStarts(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  // The condition is tested before waiting, so starts already counted return true at once.
  return cv_.wait_for(l, timeout, [&] { return starts_ >= n; });
}

base::Result<Image> ReadPGM(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("open {}: cannot read", path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  // Skips blanks and # comments, then takes everything up to the next blank: "P5 4 3 255" gives
  // four tokens. At the end of the data it returns an empty string, which makes stoi throw.
  auto token = [&]() -> std::string {
    for (;;) {
      while (pos < data.size() && std::isspace(static_cast<unsigned char>(data[pos]))) pos++;
      if (pos < data.size() && data[pos] == '#') {
        while (pos < data.size() && data[pos] != '\n') pos++;
        continue;
      }
      break;
    }
    size_t start = pos;
    while (pos < data.size() && !std::isspace(static_cast<unsigned char>(data[pos]))) pos++;
    return data.substr(start, pos - start);
  };
  if (token() != "P5") return base::Errorf("{}: not a binary PGM file", path);
  int w = 0, h = 0, maxval = 0;
  try {
    w = std::stoi(token());
    h = std::stoi(token());
    maxval = std::stoi(token());
  } catch (...) {
    return base::Errorf("{}: bad PGM header", path);
  }
  pos++;  // the single blank after the header
  // The 64-bit product cannot wrap before it meets the limit. A 4 by 3 picture needs 12 bytes
  // after the header; extra bytes are ignored.
  if (w <= 0 || h <= 0 || maxval <= 0 || maxval > 255 || int64_t{w} * h > maxFramePixels ||
      data.size() < pos + static_cast<size_t>(w) * h) {
    return base::Errorf("{}: bad PGM size", path);
  }
  Image img;
  img.Width = w;
  img.Height = h;
  img.Pix.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                 data.begin() + static_cast<std::ptrdiff_t>(pos + static_cast<size_t>(w) * h));
  // The file text still holds the whole picture, while img has its own copy.
  base::Wipe(data);
  return img;
}

}  // namespace quillfort::scanner
