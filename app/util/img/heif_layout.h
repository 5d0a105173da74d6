// The layout of the derived images of a HEIF file (grids and overlays of other images), read from
// its boxes before libheif sees them: libheif 1.15 reads past its buffers for an overlay whose
// tiles stand outside its canvas. Only the boxes that say where tiles go are read (meta: iinf,
// iloc, iref, iprp, idat) and the grid and overlay descriptions they locate.
//
// Stateless; safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/error.h"

namespace quorv::img {

// Reads n bytes at `offset` of the file into *out; false when the file does not hold them.
using ReadAt = std::function<bool(uint64_t offset, uint64_t n, std::string* out)>;

// Nothing when every grid and overlay of the file places its tiles inside its canvas, a grid's
// tiles, all of one size, cover it, and every derived image (grid, overlay, iden) is made of items
// that are images libheif decodes (it asserts on any other); a file without a meta box or without
// derived images passes (it is libheif's to refuse). Otherwise the error says what is wrong ("heif:
// an overlay places a tile outside its canvas", "heif: a grid's tiles do not match its canvas",
// "heif: a derived image is made of an item that is no image", ...).
[[nodiscard]] Error CheckDerivedImages(const ReadAt& read, uint64_t fileSize);

}  // namespace quorv::img
