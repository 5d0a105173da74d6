// Fuzz target: the full decode every conversion, score and rendering makes (DecodeBytes), the header
// read before it, and the check of a HEIF file's grids and overlays. It must never crash, read out
// of bounds or allocate past libFuzzer's memory limit (a dimension bomb claims gigabytes from a few
// bytes); a failure must carry a text; a picture that comes back must be consistent and within
// maxDecodePixels.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/util/img/decode.h"
#include "app/util/img/format.h"
#include "app/util/img/heif_layout.h"

using namespace quorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const img::ReadAt read = [&](uint64_t offset, uint64_t n, std::string* out) {
    if (offset > bytes.size() || n > bytes.size() - offset) return false;
    out->assign(bytes.substr(offset, n));
    return true;
  };
  (void)img::CheckDerivedImages(read, bytes.size());

  img::ImageMeta meta;
  auto cfg = img::DecodeConfigBytes(bytes, &meta);
  if (!cfg && cfg.error().Text().empty()) abort();

  // Pictures between these sizes are real and only cost memory: a 268-MP progressive JPEG takes
  // more than libFuzzer's 2 GB limit for its coefficients and pixels. Bombs above the limit are
  // decoded, since they must be refused from their header.
  constexpr int64_t kCostlyPixels = int64_t{64} << 20;
  if (cfg) {
    const int64_t pixels = int64_t{cfg->Width} * cfg->Height;
    if (pixels > kCostlyPixels && pixels <= img::maxDecodePixels) return 0;
  }
  auto im = img::DecodeBytes(bytes, &meta);
  if (!im) {
    if (im.error().Text().empty()) abort();
    return 0;
  }
  if (im->width <= 0 || im->height <= 0 || im->channels < 1 || im->channels > 4) abort();
  if (static_cast<int64_t>(im->width) * im->height > img::maxDecodePixels) abort();
  if (im->pix.size() != static_cast<size_t>(im->width) * im->height * im->channels) abort();
  return 0;
}
