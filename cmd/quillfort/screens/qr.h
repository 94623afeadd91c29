// Pairing codes and invite links as QR pictures.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "kit/kit.h"

namespace quillfort::screens {

// A QR symbol at error-correction level M: one entry per module, row by row, including the quiet
// zone of 4 modules on every side (the encoder adds none).
struct QR {
  int side = 0;               // modules across, quiet zone included
  std::vector<uint8_t> dark;  // side*side entries, 1 for a black module
  std::string text;
};

base::Result<QR> newQR(const std::string& text);

// The opaque white 272-dp card holding the picture at 240 dp, centred across the width, the
// same in both palettes. Modules are whole-pixel rectangles, so they stay sharp at any scale.
kit::Widget qrCard(kit::Kit& k, const QR& q);

// The clipboard's text (empty when it holds none).
std::string clipboardText();

}  // namespace quillfort::screens
