// The screens: one rows function per screen, called by the frame for the current screen. Each
// handles its controls' clicks and Enter presses first, sets the frame's top bar and floating
// button, and returns its rows.
#pragma once

#include <vector>

#include "kit/kit.h"

namespace quillfort {
class Frame;
}

namespace quillfort::screens {

using Rows = std::vector<kit::Widget>;

Rows welcomeRows(Frame& f);
Rows createRows(Frame& f);
Rows joinRows(Frame& f);
Rows waitingRows(Frame& f);
Rows failedRows(Frame& f);
Rows lockedRows(Frame& f);
Rows listRows(Frame& f);
Rows entryRows(Frame& f);
Rows devicesRows(Frame& f);
Rows inviteRows(Frame& f);
Rows changePwRows(Frame& f);
// The camera screens (drawn only where a camera is available).
Rows scanRows(Frame& f);
Rows photoRows(Frame& f);
Rows photoResultRows(Frame& f);

// The sync line of the unlock and list screens; empty without an open library.
std::string syncLineNow(Frame& f);
// The widget of an empty state: an icon on an accent disc, a title and a line.
kit::Widget empty(Frame& f, kit::Icon ic, std::string title, std::string text);

}  // namespace quillfort::screens
