/*
 * Keeps one process-wide camera state behind a mutex and ties each camera report to a session
 * number. A start opens the session on the caller's thread, then queues the camera call for the
 * worker, which hands the camera a Feed carrying that number. The Feed compares it under the lock
 * before storing anything, so a stale report changes nothing. The redraw callback is copied under
 * the lock and run after its release.
 */
#include "scanner/scanner.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "base/log.h"

namespace quillfort::scanner {

struct feedAccess {
  static Feed make(uint64_t s) { return Feed(s); }
};

namespace {

// One kept camera frame: compact rows (stride = width) and its rotation.
struct frameCopy {
  Bytes pix;
  int width = 0;
  int height = 0;
  int rotation = 0;
};

class NoCamera : public Camera {
 public:
  bool Available() const override { return false; }
  base::Status StartQR(Feed) override { return ErrUnavailable; }
  base::Status StartPhoto(Feed) override { return ErrUnavailable; }
  void Stop() override {}
  void FocusAt(double, double) override {}
};

// Runs camera requests one at a time, in order, on a thread of its own.
class worker {
 public:
  // Requests still queued are run before the thread ends, because loop() returns only on an empty
  // queue.
  ~worker() {
    {
      std::lock_guard<std::mutex> l(m_);
      quit_ = true;
    }
    cv_.notify_all();
    if (t_.joinable()) t_.join();
  }
  void post(std::function<void()> f) {
    std::lock_guard<std::mutex> l(m_);
    q_.push_back(std::move(f));
    posted_++;
    if (!t_.joinable()) t_ = std::thread([this] { loop(); });
    cv_.notify_all();
  }
  // Counts requests instead of testing for an empty queue, since a request leaves the queue before
  // it runs. With posted_ at 5 it waits until done_ is 5. Calling it from inside a request would
  // wait forever.
  void drain() {
    std::unique_lock<std::mutex> l(m_);
    const uint64_t target = posted_;
    cv_.wait(l, [&] { return done_ >= target; });
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      cv_.wait(l, [&] { return quit_ || !q_.empty(); });
      if (q_.empty()) return;  // quitting with nothing left
      auto f = std::move(q_.front());
      q_.pop_front();
      // Unlocked while the request runs, so post() does not wait for a slow camera.
      l.unlock();
      f();
      l.lock();
      done_++;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  uint64_t posted_ = 0, done_ = 0;
  bool quit_ = false;
  std::thread t_;
};

struct package {
  std::mutex mu;
  State state;
  std::deque<frameCopy> ring;  // oldest first
  std::function<void()> onUpdate;
  uint64_t session = 0;
  uint64_t refused = 0;
  std::shared_ptr<Camera> camera = std::make_shared<NoCamera>();
  base::LogLimiter refusedLog;
  worker camWorker;  // last: joined first at exit, while the rest still stands
};

package& pkg() {
  static package p;
  return p;
}

// The returned pointer keeps the camera alive through a call even if SetCamera replaces it
// meanwhile. Callers use it unlocked, because the camera may report through a Feed, which takes
// the same mutex.
std::shared_ptr<Camera> camera() {
  std::lock_guard<std::mutex> l(pkg().mu);
  return pkg().camera;
}

// Calls the redraw callback (outside the lock).
void notify(std::function<void()> cb) {
  if (cb) cb();
}

// Opens a new session: the old one's text, error, preview and frames go now.
uint64_t newSession() {
  package& p = pkg();
  std::lock_guard<std::mutex> l(p.mu);
  // The number and the clearing change under one lock, so no report of the old session can land
  // after the clearing.
  p.session++;
  p.state = State{};
  p.ring.clear();  // each frame's memory is zeroed as it goes
  return p.session;
}

// If a Stop or another start comes before the worker gets here, the camera is still started, but
// its feed is already stale and a failure is not passed on.
void start(bool qr, std::function<void(base::Status)> failed) {
  const uint64_t s = newSession();
  pkg().camWorker.post([s, qr, failed = std::move(failed)] {
    Feed f = feedAccess::make(s);
    auto cam = camera();
    base::Status st = qr ? cam->StartQR(f) : cam->StartPhoto(f);
    if (!st.ok() && f.Live() && failed) failed(st);
  });
}

}  // namespace

// ---- Feed (the camera's side) -------------------------------------------------------------------

bool Feed::Live() const {
  std::lock_guard<std::mutex> l(pkg().mu);
  return pkg().session == session_;
}

// Checks the session and stores in one locked step; a separate Live() call could be outdated by
// the time of the store.
void Feed::SetPreview(std::shared_ptr<const Image> preview) {
  package& p = pkg();
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (p.session != session_) return;
    p.state.Preview = std::move(preview);
    cb = p.onUpdate;
  }
  notify(std::move(cb));
}

void Feed::SetText(std::string text) {
  package& p = pkg();
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (p.session != session_) return;
    p.state.Text = std::move(text);
    cb = p.onUpdate;
  }
  notify(std::move(cb));
}

void Feed::SetErr(std::string err) {
  package& p = pkg();
  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (p.session != session_) return;
    p.state.Err = std::move(err);
    cb = p.onUpdate;
  }
  notify(std::move(cb));
}

bool Feed::Push(const uint8_t* pix, size_t len, int width, int height, int stride, int rotation) {
  package& p = pkg();
  // The order matters: width and height are known positive, and stride at least width, before the
  // casts to unsigned, so a negative value cannot wrap. A 4 × 3 frame with stride 6 needs 6 × 2 +
  // 4 = 16 bytes, as the last row needs no padding.
  const bool bad = pix == nullptr || width <= 0 || height <= 0 || stride < width ||
                   int64_t{width} * height > maxFramePixels ||
                   len < static_cast<uint64_t>(stride) * static_cast<uint64_t>(height - 1) +
                             static_cast<uint64_t>(width);
  if (bad) {
    uint64_t n;
    {
      std::lock_guard<std::mutex> l(p.mu);
      n = ++p.refused;
    }
    if (p.refusedLog.Fail()) {
      base::Logf("scanner: refused a camera frame of {}x{} (stride {}, {} bytes); {} refused so far",
                 width, height, stride, len, n);
    }
    return false;
  }

  // Reuse the oldest frame's buffer when the ring is full; copy outside the lock.
  frameCopy fc;
  {
    std::lock_guard<std::mutex> l(p.mu);
    if (p.session != session_) return false;
    if (static_cast<int>(p.ring.size()) >= ringSize) {
      fc = std::move(p.ring.front());
      p.ring.pop_front();
    }
  }
  const size_t n = static_cast<size_t>(width) * height;
  // Growing the old buffer with resize could copy its stale pixels into the new memory and hold
  // both at once.
  if (fc.pix.capacity() < n) fc.pix = Bytes();  // the old buffer is zeroed as it goes
  fc.pix.resize(n);
  if (stride == width) {
    std::memcpy(fc.pix.data(), pix, n);
  } else {
    for (int y = 0; y < height; y++) {
      std::memcpy(fc.pix.data() + static_cast<size_t>(y) * width, pix + static_cast<size_t>(y) * stride,
                  static_cast<size_t>(width));
    }
  }
  fc.width = width;
  fc.height = height;
  fc.rotation = rotation;

  std::function<void()> cb;
  {
    std::lock_guard<std::mutex> l(p.mu);
    // The session may have ended while the pixels were copied outside the lock, so the first check
    // is not enough.
    if (p.session != session_) return false;  // fc is zeroed on the way out
    while (static_cast<int>(p.ring.size()) >= ringSize) p.ring.pop_front();
    p.ring.push_back(std::move(fc));
    cb = p.onUpdate;
  }
  notify(std::move(cb));
  return true;
}

// ---- The application's side --------------------------------------------------------------------

void SetCamera(std::shared_ptr<Camera> c) {
  std::lock_guard<std::mutex> l(pkg().mu);
  pkg().camera = c ? std::move(c) : std::make_shared<NoCamera>();
}

bool Available() { return camera()->Available(); }

void OnUpdate(std::function<void()> callback) {
  std::lock_guard<std::mutex> l(pkg().mu);
  pkg().onUpdate = std::move(callback);
}

State Current() {
  std::lock_guard<std::mutex> l(pkg().mu);
  return pkg().state;
}

// The copies are made into memory prepared outside the lock, so the camera and the window thread
// never wait for the allocation and first touch of a full frame; only the copying is done under it.

std::optional<Image> Latest() {
  package& p = pkg();
  frameCopy c;
  // The first pass finds c without memory, notes the size and allocates, say 12,000,000 bytes for
  // 4000 × 3000; the next pass copies. If a larger frame arrives in between, it goes round again.
  for (;;) {
    size_t need;
    {
      std::lock_guard<std::mutex> l(p.mu);
      if (p.ring.empty()) return std::nullopt;
      const frameCopy& f = p.ring.back();
      need = f.pix.size();
      if (c.pix.capacity() >= need) {
        c.pix.assign(f.pix.begin(), f.pix.end());
        c.width = f.width;
        c.height = f.height;
        c.rotation = f.rotation;
        break;
      }
    }
    c.pix.resize(need);
  }
  if (c.rotation == 90 || c.rotation == 180 || c.rotation == 270) {
    // The intermediate copy is zeroed when c goes.
    return upright(c.pix.data(), c.width, c.height, c.width, c.rotation, 1);
  }
  Image img;
  img.Width = c.width;
  img.Height = c.height;
  img.Pix = std::move(c.pix);
  return img;
}

// Prepares one buffer per ring frame, then turns them all under a single lock, so the set shows
// one moment of the ring. Turning swaps width and height but keeps their product, so a buffer fits
// at any rotation. An empty ring is ready on the first pass.
FrameSet CaptureFrames() {
  package& p = pkg();
  auto frames = std::make_shared<std::vector<Image>>();
  for (;;) {
    std::vector<size_t> need;
    {
      std::lock_guard<std::mutex> l(p.mu);
      bool ready = frames->size() == p.ring.size();
      for (size_t i = 0; ready && i < p.ring.size(); i++) {
        ready = (*frames)[i].Pix.capacity() >= p.ring[i].pix.size();
      }
      if (ready) {
        for (size_t i = 0; i < p.ring.size(); i++) {
          const frameCopy& f = p.ring[i];
          uprightTo((*frames)[i], f.pix.data(), f.width, f.height, f.width, f.rotation, 1);
        }
        return frames;
      }
      for (const frameCopy& f : p.ring) need.push_back(f.pix.size());
    }
    frames->resize(need.size());
    for (size_t i = 0; i < need.size(); i++) (*frames)[i].Pix.resize(need[i]);
  }
}

// The session goes on, so a running camera can fill the ring again straight away.
void Forget() {
  package& p = pkg();
  std::lock_guard<std::mutex> l(p.mu);
  p.ring.clear();
  p.state.Preview.reset();
}

void StartQR(std::function<void(base::Status)> failed) { start(true, std::move(failed)); }
void StartPhoto(std::function<void(base::Status)> failed) { start(false, std::move(failed)); }

void Stop() {
  {
    std::lock_guard<std::mutex> l(pkg().mu);
    // Only the number changes, so the last frames and text stay readable after a stop.
    pkg().session++;
  }
  pkg().camWorker.post([] { camera()->Stop(); });
}

void FocusAt(double u, double v) {
  pkg().camWorker.post([u, v] { camera()->FocusAt(u, v); });
}

uint64_t RefusedFrames() {
  std::lock_guard<std::mutex> l(pkg().mu);
  return pkg().refused;
}

void DrainForTest() { pkg().camWorker.drain(); }

void ResetForTest() {
  // Drained before the lock is taken: queued requests lock the same mutex, so waiting for them
  // while holding it would deadlock.
  DrainForTest();
  package& p = pkg();
  std::lock_guard<std::mutex> l(p.mu);
  p.session++;
  p.state = State{};
  p.ring.clear();
  p.onUpdate = nullptr;
  p.refused = 0;
  p.camera = std::make_shared<NoCamera>();
}

}  // namespace quillfort::scanner
