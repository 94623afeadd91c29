// The platform's text recogniser, and reading one field of a photo with it.
//
// A Recogniser reads a whole upright page (for the live page) or one line rectangle over the
// captured frames (for a field). What a platform returns is cleaned here before anyone uses it:
// rectangles ordered and clipped to the image, boxes without area or characters dropped,
// confidences or alternatives that are not one per character dropped (the text stays),
// confidences held to 0..1 with NaN read as 0. Implementations map their own confidence scale
// onto 0..1.
//
// This build has no recogniser: every call answers errUnavailable, unless a program installs
// another one with SetRecogniser at start-up (the window tests install a scripted one).
#pragma once

#include <memory>
#include <vector>

#include "base/status.h"
#include "ocr/ocr.h"
#include "scanner/image.h"

namespace quillfort::ocr {

inline const base::Status& errUnavailable =
    base::Sentinel("reading text is not available on this device");

class Recogniser {
 public:
  virtual ~Recogniser() = default;
  // The text boxes found on one upright grey page, in reading order.
  base::Result<std::vector<TextBox>> ReadPage(const scanner::Image& page);
  // The readings of one line rectangle over the frames (in the frames' pixels); harder asks the
  // recogniser to try harder. A rectangle outside a frame gives no readings.
  base::Result<std::vector<Reading>> ReadLine(const std::vector<scanner::Image>& frames,
                                              const Rect& line, bool harder);

 protected:
  // The platform's work, cleaned by the calls above. The page is handed over as it is; a
  // detector scales it to detLong on its long side itself, and a line reader each line to
  // recHeight pixels high.
  virtual base::Result<std::vector<TextBox>> readPage(const scanner::Image& page) = 0;
  virtual base::Result<std::vector<Reading>> readLine(const std::vector<scanner::Image>& frames,
                                                      const Rect& line, bool harder) = 0;
};

// The recogniser of a device without one.
class UnavailableRecogniser : public Recogniser {
 protected:
  base::Result<std::vector<TextBox>> readPage(const scanner::Image&) override {
    return errUnavailable;
  }
  base::Result<std::vector<Reading>> readLine(const std::vector<scanner::Image>&, const Rect&,
                                              bool) override {
    return errUnavailable;
  }
};

// Installs the recogniser (at start-up, or in a test); nullptr restores this build's: none.
void SetRecogniser(std::shared_ptr<Recogniser> r);
std::shared_ptr<Recogniser> PlatformRecogniser();

// Makes a reading fit for voting: conf and alternatives one per character or none, conf in 0..1.
void cleanReading(Reading& r);

// ---- Reading a field ---------------------------------------------------------------------------

// A reading of a field and whether it may be offered: false when no line gave a candidate, or when
// every text that could be offered was rejected (then the top-ranked, rejected build).
struct Choice {
  Candidate Cand;
  bool Ok = false;
};

// Reads a field's lines over the frames: each line's readings (plus its live text) are voted, one
// candidate per line chosen and joined by line feeds. Rejected texts are skipped: first the other
// candidates of each line, then, for one line, single-character substitutions. The error is the
// recogniser's. rejected may be null.
base::Result<Choice> readField(Recogniser& rec, const std::vector<scanner::Image>& frames,
                               ocr::Field field, const std::vector<readLine>& lines, bool harder,
                               const Rejected* rejected);
// Per line (lines in order), that line's ranked candidates.
Choice choose(const std::vector<std::vector<Candidate>>& choices, const Rejected& rejected);
// The next guess of c by changing one character to an alternative, least confident first.
Choice nextGuess(const Candidate& c, const Rejected& rejected);
// Overwrites every reading's characters and alternatives with zeros and empties the list.
void forget(std::vector<Reading>& readings);

}  // namespace quillfort::ocr
