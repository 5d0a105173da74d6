// The screen a GIF is shown on. A GIF names a logical screen, but its frames may reach past it;
// viewers (browsers, libnsgif and so libvips) grow the screen to hold the first frame and clip the
// later ones to that. gifsicle instead grows its output's screen to hold every frame.
#pragma once

#include <string>

#include "app/error.h"

namespace quorv::img {

struct GifScreen {
  int width = 0;  // the logical screen, as the header says
  int height = 0;
  int shownWidth = 0;  // grown to hold the first frame
  int shownHeight = 0;
  bool framePast = false;  // some frame reaches past the logical screen
};

// Reads the header and every image descriptor; no pixel data is decoded.
[[nodiscard]] Result<GifScreen> ReadGifScreen(const std::string& path);

}  // namespace quorv::img
