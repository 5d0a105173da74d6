// Frame delays as viewers show them. A GIF or APNG frame with no delay (or a GIF's 1/100 s) is
// shown by browsers for 1/10 s, while JPEG XL takes a frame of no duration for a layer of the next
// frame that is never shown on its own: converted as stored, the first frame of such an animation
// would be lost.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorv::img {

// The GIF or APNG with each frame delay of at most 1/100 s set to 1/10 s (a GIF frame without a
// graphic control extension gets one of 1/10 s), the rest byte for byte; nullopt when it has fewer than two frames, no such delay, or cannot be walked.
std::optional<std::string> WithShownDelays(std::string_view file);

}  // namespace quorv::img
