// The application's side of the platform camera.
//
// The camera reports into this package: in QR mode its preview picture, the text of a decoded QR
// code and its error; in page-photo mode its preview and each new 8-bit grey frame, kept in a ring
// of the newest three. The window thread reads them (Current, Latest, CaptureFrames) and asks for a
// redraw callback (OnUpdate) that the camera side calls after each change. One mutex guards it all.
//
// Starting, stopping and focusing go to one ordered camera worker, so the caller never waits for
// the camera and a stop can never overtake the start that follows it. Each start opens a new camera
// session: it clears the old decoded text, error, preview and ring at once, and whatever a camera
// reports into an older session (after Stop, or after the next start) is dropped.
//
// This build has no camera: Available() is false and a start fails with ErrUnavailable, unless a
// program installs another Camera with SetCamera at start-up (the window tests install a fake).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "scanner/image.h"

namespace quillfort::scanner {

inline const base::Status& ErrUnavailable = base::Sentinel("scanning is not available on this device");

inline constexpr int ringSize = 3;
inline constexpr int qrWidth = 1280, qrHeight = 720;         // frame size asked for QR reading
inline constexpr int photoWidth = 4000, photoHeight = 3000;  // frame size asked for page photos
inline constexpr int64_t maxFramePixels = int64_t{8192} * 8192;  // larger pushed frames are refused

// What the camera reports.
struct State {
  std::shared_ptr<const Image> Preview;  // the latest preview picture, or none
  std::string Text;                      // text of a decoded QR code, empty while none
  std::string Err;                       // the camera's error text, empty while none
};

// Upright copies of the captured frames, oldest first, kept once and shared read-only by whoever
// needs them; the pictures are zeroed when the last holder lets go.
using FrameSet = std::shared_ptr<const std::vector<Image>>;

// What one started camera reports into. Everything reported after its session ended (a stop or
// another start) is dropped; a refused or dropped frame is never copied.
class Feed {
 public:
  void SetPreview(std::shared_ptr<const Image> preview);
  void SetText(std::string text);
  void SetErr(std::string err);
  // Copies one page frame (8-bit grey, width × height pixels, stride bytes per row, rotation =
  // degrees clockwise that turn it upright) into the ring, dropping the oldest beyond three. A frame
  // with a zero or negative size, a stride below its width, fewer than stride × (height − 1) +
  // width bytes or more than maxFramePixels pixels is refused. False when refused or dropped.
  bool Push(const uint8_t* pix, size_t len, int width, int height, int stride, int rotation);
  // Whether this feed's session is still the current one.
  bool Live() const;

 private:
  friend struct feedAccess;
  explicit Feed(uint64_t session) : session_(session) {}
  uint64_t session_;
};

// The platform camera. Its calls run on the camera worker, one at a time, in request order.
class Camera {
 public:
  virtual ~Camera() = default;
  // Whether the device has a camera this build can use (decides whether scan and photo controls
  // are drawn).
  virtual bool Available() const = 0;
  // Starts reading QR codes (frames of qrWidth × qrHeight): preview, decoded text and errors go
  // to feed. An error when the camera cannot start.
  virtual base::Status StartQR(Feed feed) = 0;
  // Starts page photos (frames of photoWidth × photoHeight): preview and frames go to feed.
  virtual base::Status StartPhoto(Feed feed) = 0;
  virtual void Stop() = 0;
  // Focus at (u, v), fractions 0..1 of the frame's width and height from its top-left corner.
  virtual void FocusAt(double u, double v) = 0;
};

// Installs the camera (at start-up, or in a test); nullptr restores this build's: none.
void SetCamera(std::shared_ptr<Camera> camera);
bool Available();

// Stores the redraw callback; an empty function clears it.
void OnUpdate(std::function<void()> callback);
// A copy of the camera's state.
State Current();
// An upright copy of the newest kept frame, or none.
std::optional<Image> Latest();
// Upright copies of every kept frame, oldest first (an empty list when there is none); the kept
// frames stay in the ring.
FrameSet CaptureFrames();
// Zeroes and drops every kept frame and the preview; Text and Err keep their values.
void Forget();

// Opens a new session (clearing Text, Err, Preview and the ring now) and asks the camera worker
// to start the camera in QR or page-photo mode. When the start fails while its session is still
// current, failed gets the error on the worker's thread (post it to the window thread).
void StartQR(std::function<void(base::Status)> failed);
void StartPhoto(std::function<void(base::Status)> failed);
// Ends the session now (later reports are dropped) and asks the worker to stop the camera.
void Stop();
// Asks the worker to focus the camera; returns at once.
void FocusAt(double u, double v);

// Frames refused since start (bad sizes); dropped frames of ended sessions are not counted.
uint64_t RefusedFrames();
// Waits until the camera worker has run every request made so far.
void DrainForTest();
// Back to the state at start: no camera installed, no callback, empty state and ring.
void ResetForTest();

}  // namespace quillfort::scanner
