// HEIC and AVIF decoding through libheif: the primary image as shown (its irot/imir and clap
// transforms applied), its Exif item and its ICC colour profile, and the thumbnails embedded in the
// file. Corrupt or truncated files and pictures past the decoder's limits are errors, never a crash.
//
// Safe to call from several threads at once (each call has a libheif context of its own).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/util/img/format.h"
#include "app/util/img/image.h"

namespace quorv::img {

// The file is read from its start through the stream (the caller owns it and it stays open); with
// no file, `bytes` holds the whole file. `format` is the name given to DecodeConfig::Format
// ("heic" or "avif"). With meta: the Exif item as a TIFF block, the profile of type prof or rICC
// or, for a picture described by nclx code points instead, a profile made for them (empty for
// sRGB; see IccFromCicp), and upright set.
[[nodiscard]] Result<DecodeConfig> DecodeHeifConfig(FILE* file, std::string_view bytes, std::string format,
                                                    ImageMeta* meta = nullptr);
[[nodiscard]] Result<Image> DecodeHeif(FILE* file, std::string_view bytes, ImageMeta* meta = nullptr);

// The largest thumbnail embedded for the primary image for which usable(width, height) holds, both
// sizes as shown, decoded as shown. `icc` gets the thumbnail's own profile (a profile made for nclx
// code points as above; empty for sRGB). A thumbnail's nclx box of unspecified primaries counts as
// no description. An error when the file has no such thumbnail, when it cannot be decoded, and when
// it has no colour description of its own while the primary image's colours are not sRGB: its own
// colours are then unknown.
[[nodiscard]] Result<Image> DecodeHeifThumbnail(FILE* file, const std::function<bool(int, int)>& usable,
                                                std::string* icc);

}  // namespace quorv::img
