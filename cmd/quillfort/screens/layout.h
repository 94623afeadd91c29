// Small layout helpers the screens share.
#pragma once

#include <vector>

#include "kit/kit.h"

namespace quillfort::screens {

using kit::Widget;

// The widget centred across the full width.
Widget centred(Widget w);
// Widgets one under another, each centred across the full width.
Widget column(std::vector<Widget> ws);
// The widget moved right by left dp, with top and bottom dp of room around it.
Widget inset(Widget w, double left, double top = 0, double bottom = 0);

}  // namespace quillfort::screens
