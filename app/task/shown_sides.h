// The sides of a picture as a viewer shows it, read from its header only: turned by its EXIF
// orientation where that applies (a HEIC's or AVIF's transforms are in its header's sides already).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quorv::task {

// Width and height; 0, 0 when the header does not read (a JPEG XL, a file gone).
std::pair<int64_t, int64_t> ShownSides(const std::string& path);

}  // namespace quorv::task
