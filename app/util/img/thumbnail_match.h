// Whether a thumbnail embedded in a file shows the file's picture. Cameras and phones write one
// when they take a photo, and editors that crop, retouch or turn the photo often leave it behind
// unchanged; its shape alone does not tell, so the two are compared as they look: both in sRGB,
// each from its own colour description, and both shrunk to the same coarse grid, where the
// differences of their sharpening, compression and resampling are lost and a different scene or
// crop is not.
//
// Stateless; safe to call from several threads at once.
#pragma once

#include <string_view>

#include "app/util/img/image.h"

namespace quorv::img {

// The long side of the grid the pictures are compared on.
inline constexpr int thumbnailMatchGrid = 24;
// The largest mean difference (in 8-bit sRGB levels, over red, green and blue) at which a thumbnail
// still shows its picture.
inline constexpr double maxThumbnailDifference = 8.0;

// The mean absolute difference between `thumb` and `picture`, both as stored (the same orientation
// applies to both) and each converted to sRGB from its profile (empty: sRGB already), on a grid of
// the picture's shape with a long side of thumbnailMatchGrid. Grey counts as equal red, green and
// blue; alpha is not compared. Negative when either cannot be resampled.
double ThumbnailDifference(const Image& thumb, std::string_view thumbIcc, const Image& picture,
                           std::string_view pictureIcc);

// ThumbnailDifference within maxThumbnailDifference.
bool ThumbnailShowsPicture(const Image& thumb, std::string_view thumbIcc, const Image& picture,
                           std::string_view pictureIcc);

}  // namespace quorv::img
