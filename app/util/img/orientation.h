// The EXIF Orientation of a picture and the turn or mirror that shows it the right way up.
//
// Stateless; safe to call from several threads at once.
#pragma once

#include <string_view>

#include "app/util/img/format.h"
#include "app/util/img/image.h"

namespace quorv::img {

// The Orientation (tag 0x0112) of IFD0 in an EXIF block, bare ("II*", "MM") or behind "Exif", 0,
// 0, read with the EXIF decoder. 1 (as stored) when the block, the tag or its value is missing,
// unreadable or outside 1..8: a picture is never refused for its orientation.
int ExifOrientation(std::string_view exif);

// The orientation that shows pixels decoded with `meta`: their EXIF orientation, or 1 when the
// decoder gave them upright already (HEIC, AVIF; see format.h).
int ShownOrientation(const ImageMeta& meta);

// True for the orientations that swap width and height (5 to 8).
inline bool OrientationSwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The stored picture turned and mirrored as its orientation says it is to be shown:
//   1 as stored        2 mirrored left-right   3 turned 180°           4 mirrored top-bottom
//   5 mirrored along the main diagonal         6 turned 90° clockwise
//   7 mirrored along the other diagonal        8 turned 90° anticlockwise
// Any other value returns the picture unchanged; a turned or mirrored result has its origin at 0,0.
Image Orient(Image im, int orientation);

}  // namespace quorv::img
