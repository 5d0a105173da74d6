// WebP decoding through libwebp: the picture (an animated WebP's first frame on its canvas), its
// ICCP and EXIF chunks (libwebpdemux). Its pixels come back as stored: a WebP is shown
// turned by its EXIF orientation (see format.h). Corrupt or truncated files are errors.
//
// Safe to call from several threads at once.
#pragma once

#include <cstdio>
#include <string_view>

#include "app/error.h"
#include "app/util/img/format.h"
#include "app/util/img/image.h"

namespace quorv::img {

// The file is read whole from its start through the stream (the caller owns it and it stays open);
// with no file, `bytes` holds the whole file. With meta: the ICCP and EXIF chunks, upright false.
[[nodiscard]] Result<DecodeConfig> DecodeWebpConfig(FILE* file, std::string_view bytes, ImageMeta* meta = nullptr);
[[nodiscard]] Result<Image> DecodeWebp(FILE* file, std::string_view bytes, ImageMeta* meta = nullptr);

}  // namespace quorv::img
