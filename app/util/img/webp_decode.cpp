// libwebp behind the WebP decoding: WebPGetFeatures for the header, WebPDecodeRGB(A)Into a buffer
// of our own (so that its size is checked before anything is allocated), WebPAnimDecoder for the
// first frame of an animation, and WebPDemux for the metadata chunks.
#include "app/util/img/webp_decode.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace quorv::img {
namespace {

// A RIFF container holds at most 4 GiB; no real WebP comes near this.
constexpr int64_t kMaxFileBytes = int64_t{1} << 30;

const Error errorWebpInvalid = Error::New("webp: invalid image");

// The whole file, or the bytes given.
struct Data {
  std::string owned;
  std::string_view bytes;
};
Result<Data> load(FILE* file, std::string_view bytes) {
  Data d;
  if (file == nullptr) {
    d.bytes = bytes;
    return d;
  }
  if (std::fseek(file, 0, SEEK_END) != 0) return Fail(Error::New("webp: cannot read the file"));
  const int64_t size = ::ftello(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return Fail(Error::New("webp: cannot read the file"));
  if (size > kMaxFileBytes) return Fail(Error::New("webp: the file is too large"));
  try {
    d.owned.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return Fail(Error::New("webp: not enough memory to read the file"));
  }
  d.owned.resize(std::fread(d.owned.data(), 1, d.owned.size(), file));
  d.bytes = d.owned;
  return d;
}

WebPData webpData(std::string_view b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

struct DemuxDelete {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};

// A chunk's payload, or empty when the file has none or cannot be read that far.
std::string chunk(WebPDemuxer* dmux, const char* fourcc) {
  WebPChunkIterator it;
  std::string out;
  if (WebPDemuxGetChunk(dmux, fourcc, 1, &it)) {
    out.assign(reinterpret_cast<const char*>(it.chunk.bytes), it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  }
  return out;
}

void fillMeta(std::string_view b, ImageMeta* meta) {
  if (meta == nullptr) return;
  // A WebP's pixels are as stored; its EXIF orientation, like a JPEG's, says how it is shown.
  meta->upright = false;
  const WebPData data = webpData(b);
  // Partial: a file cut short still gives the chunks before the cut (ICCP leads the image data).
  WebPDemuxState state;
  std::unique_ptr<WebPDemuxer, DemuxDelete> dmux(WebPDemuxPartial(&data, &state));
  if (!dmux) return;
  meta->icc = chunk(dmux.get(), "ICCP");
  meta->exif = chunk(dmux.get(), "EXIF");
}

Result<WebPBitstreamFeatures> features(std::string_view b) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(reinterpret_cast<const uint8_t*>(b.data()), b.size(), &f) != VP8_STATUS_OK) {
    return Fail(errorWebpInvalid);
  }
  if (f.width <= 0 || f.height <= 0) return Fail(errorWebpInvalid);
  return f;
}

Result<Image> blank(int w, int h, int channels) {
  if (int64_t{w} * h > maxDecodePixels) {
    return Fail(Error::New("webp: a " + std::to_string(w) + "x" + std::to_string(h) + " image is too large to decode"));
  }
  Image im;
  im.width = w, im.height = h, im.channels = channels;
  try {
    im.pix.resize(im.Stride() * h);
  } catch (const std::bad_alloc&) {
    return Fail(Error::New("webp: not enough memory for a " + std::to_string(w) + "x" + std::to_string(h) + " image"));
  }
  return im;
}

struct AnimDelete {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

Result<Image> firstFrame(std::string_view b) {
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) return Fail(errorWebpInvalid);
  opts.color_mode = MODE_RGBA;
  opts.use_threads = 0;
  const WebPData data = webpData(b);
  WebPDemuxState state;
  // The canvas size is checked before the animation decoder allocates a canvas for it.
  std::unique_ptr<WebPDemuxer, DemuxDelete> dmux(WebPDemuxPartial(&data, &state));
  if (!dmux || state == WEBP_DEMUX_PARSE_ERROR) return Fail(errorWebpInvalid);
  const int w = static_cast<int>(WebPDemuxGetI(dmux.get(), WEBP_FF_CANVAS_WIDTH));
  const int h = static_cast<int>(WebPDemuxGetI(dmux.get(), WEBP_FF_CANVAS_HEIGHT));
  auto im = blank(w, h, 4);
  if (!im) return im;
  std::unique_ptr<WebPAnimDecoder, AnimDelete> dec(WebPAnimDecoderNew(&data, &opts));
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!dec || !WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp) || frame == nullptr) {
    return Fail(errorWebpInvalid);
  }
  std::copy(frame, frame + im->pix.size(), im->pix.begin());
  return im;
}

}  // namespace

Result<DecodeConfig> DecodeWebpConfig(FILE* file, std::string_view bytes, ImageMeta* meta) {
  auto d = load(file, bytes);
  if (!d) return Fail(d.error());
  auto f = features(d->bytes);
  if (!f) return Fail(f.error());
  fillMeta(d->bytes, meta);
  return DecodeConfig{
      .Width = f->width, .Height = f->height, .ColorModel = f->has_alpha ? "rgba" : "rgb", .Format = "webp"};
}

Result<Image> DecodeWebp(FILE* file, std::string_view bytes, ImageMeta* meta) {
  auto d = load(file, bytes);
  if (!d) return Fail(d.error());
  auto f = features(d->bytes);
  if (!f) return Fail(f.error());
  fillMeta(d->bytes, meta);
  // A file cut short fails only once the decoder reaches the cut; its pixels are not allocated for.
  const std::string_view b = d->bytes;
  const auto u = [&](size_t k) { return static_cast<uint64_t>(static_cast<unsigned char>(b[k])); };
  if (b.size() < 12 || 8 + (u(4) | u(5) << 8 | u(6) << 16 | u(7) << 24) > b.size()) {
    return Fail(Error::New("webp: the file is cut short"));
  }
  if (f->has_animation) return firstFrame(d->bytes);
  auto im = blank(f->width, f->height, f->has_alpha ? 4 : 3);
  if (!im) return im;
  const auto* in = reinterpret_cast<const uint8_t*>(d->bytes.data());
  const uint8_t* ok =
      im->channels == 4
          ? WebPDecodeRGBAInto(in, d->bytes.size(), im->pix.data(), im->pix.size(), static_cast<int>(im->Stride()))
          : WebPDecodeRGBInto(in, d->bytes.size(), im->pix.data(), im->pix.size(), static_cast<int>(im->Stride()));
  if (ok == nullptr) return Fail(errorWebpInvalid);
  return im;
}

}  // namespace quorv::img
