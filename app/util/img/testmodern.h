// HEIC, AVIF and WebP test images made in memory: libheif's encoders (x265, aom) with irot/imir
// transforms, a colour profile, an Exif item and embedded thumbnails; libwebp's encoders with ICCP
// and EXIF chunks (libwebpmux) and animations. For tests and benchmarks only.
#pragma once

#include <libheif/heif.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/util/img/image.h"

namespace quorv::img::testmodern {

struct HeifOptions {
  bool avif = false;  // AV1 (aom) instead of HEVC (x265)
  int quality = 90;
  // An EXIF orientation value that libheif writes as irot/imir boxes: the file shows the pixels
  // given turned as that orientation says.
  int orientation = 1;
  bool tenBit = false;   // 10-bit samples (brand heix), as some cameras write them
  std::string icc = {};  // a colr box of type prof
  // When not all 0: an nclx colr box of these code points (colour primaries, transfer
  // characteristics, matrix coefficients), on the picture and its thumbnails.
  std::array<int, 3> cicp = {};
  std::string exif = {};  // a bare TIFF block, written as the Exif item
  // Thumbnails: each picture is scaled by the encoder into a box of the paired size.
  std::vector<std::pair<Image, int>> thumbnails = {};
  // The thumbnails' pictures are given no profile or code points of their own.
  bool untaggedThumbnails = false;
};

namespace detail {

inline void check(heif_error e, const char* what) {
  if (e.code != heif_error_Ok) throw std::runtime_error(std::string(what) + ": " + e.message);
}

// 10-bit samples, little-endian in 16 bits: each 8-bit value times 4.
inline heif_image* toHeif10(const Image& im) {
  heif_image* out = nullptr;
  check(heif_image_create(im.width, im.height, heif_colorspace_RGB, heif_chroma_interleaved_RRGGBB_LE, &out),
        "heif_image_create");
  check(heif_image_add_plane(out, heif_channel_interleaved, im.width, im.height, 10), "heif_image_add_plane");
  int stride = 0;
  uint8_t* p = heif_image_get_plane(out, heif_channel_interleaved, &stride);
  for (int y = 0; y < im.height; ++y) {
    for (size_t i = 0; i < im.Stride(); ++i) {
      const int v = im.pix[im.Stride() * y + i] * 4;
      p[static_cast<size_t>(stride) * y + 2 * i] = static_cast<uint8_t>(v & 0xFF);
      p[static_cast<size_t>(stride) * y + 2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
  return out;
}

inline heif_image* toHeif(const Image& im, const std::string& icc, const std::array<int, 3>& cicp) {
  heif_image* out = nullptr;
  const bool alpha = im.channels == 4;
  check(heif_image_create(im.width, im.height, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &out),
        "heif_image_create");
  check(heif_image_add_plane(out, heif_channel_interleaved, im.width, im.height, 8), "heif_image_add_plane");
  int stride = 0;
  uint8_t* p = heif_image_get_plane(out, heif_channel_interleaved, &stride);
  for (int y = 0; y < im.height; ++y)
    std::memcpy(p + static_cast<size_t>(stride) * y, &im.pix[im.Stride() * y], im.Stride());
  if (!icc.empty()) check(heif_image_set_raw_color_profile(out, "prof", icc.data(), icc.size()), "profile");
  if (cicp != std::array<int, 3>{}) {
    heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc();
    check(heif_nclx_color_profile_set_color_primaries(nclx, static_cast<uint16_t>(cicp[0])), "primaries");
    check(heif_nclx_color_profile_set_transfer_characteristics(nclx, static_cast<uint16_t>(cicp[1])), "transfer");
    check(heif_nclx_color_profile_set_matrix_coefficients(nclx, static_cast<uint16_t>(cicp[2])), "matrix");
    nclx->full_range_flag = 1;
    check(heif_image_set_nclx_color_profile(out, nclx), "nclx");
    heif_nclx_color_profile_free(nclx);
  }
  return out;
}

}  // namespace detail

// A HEIC (or AVIF) of an RGB or RGBA picture.
inline std::string Heif(const Image& im, const HeifOptions& o = {}) {
  heif_init(nullptr);
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  detail::check(heif_context_get_encoder_for_format(ctx, o.avif ? heif_compression_AV1 : heif_compression_HEVC, &enc),
                "encoder");
  detail::check(heif_encoder_set_lossy_quality(enc, o.quality), "quality");
  heif_encoding_options* opts = heif_encoding_options_alloc();
  opts->image_orientation = static_cast<heif_orientation>(o.orientation);
  // libheif leaves the nclx box out of HEIC files by default (older macOS showed them wrongly).
  if (o.cicp != std::array<int, 3>{}) opts->macOS_compatibility_workaround_no_nclx_profile = 0;
  heif_image* img = o.tenBit ? detail::toHeif10(im) : detail::toHeif(im, o.icc, o.cicp);
  heif_image_handle* handle = nullptr;
  detail::check(heif_context_encode_image(ctx, img, enc, opts, &handle), "encode");
  heif_image_release(img);
  if (!o.exif.empty()) {
    detail::check(heif_context_add_exif_metadata(ctx, handle, o.exif.data(), static_cast<int>(o.exif.size())), "exif");
  }
  for (const auto& [thumb, box] : o.thumbnails) {
    heif_image* t = o.untaggedThumbnails ? detail::toHeif(thumb, "", {}) : detail::toHeif(thumb, o.icc, o.cicp);
    heif_image_handle* th = nullptr;
    detail::check(heif_context_encode_thumbnail(ctx, t, handle, enc, opts, box, &th), "thumbnail");
    if (th != nullptr) heif_image_handle_release(th);
    heif_image_release(t);
  }
  heif_image_handle_release(handle);
  heif_encoding_options_free(opts);
  heif_encoder_release(enc);
  std::string out;
  heif_writer w{};
  w.writer_api_version = 1;
  w.write = [](heif_context*, const void* data, size_t size, void* u) {
    static_cast<std::string*>(u)->append(static_cast<const char*>(data), size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
  };
  detail::check(heif_context_write(ctx, &w, &out), "write");
  heif_context_free(ctx);
  return out;
}

struct WebpOptions {
  bool lossless = false;
  float quality = 90;
  std::string icc = {};   // an ICCP chunk
  std::string exif = {};  // an EXIF chunk
};

// A still WebP of an RGB or RGBA picture.
inline std::string Webp(const Image& im, const WebpOptions& o = {}) {
  uint8_t* out = nullptr;
  const int stride = static_cast<int>(im.Stride());
  size_t n = 0;
  if (im.channels == 4) {
    n = o.lossless ? WebPEncodeLosslessRGBA(im.pix.data(), im.width, im.height, stride, &out)
                   : WebPEncodeRGBA(im.pix.data(), im.width, im.height, stride, o.quality, &out);
  } else {
    n = o.lossless ? WebPEncodeLosslessRGB(im.pix.data(), im.width, im.height, stride, &out)
                   : WebPEncodeRGB(im.pix.data(), im.width, im.height, stride, o.quality, &out);
  }
  if (n == 0) throw std::runtime_error("webp encode failed");
  std::string bytes(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  if (o.icc.empty() && o.exif.empty()) return bytes;
  WebPData in{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  WebPMux* mux = WebPMuxCreate(&in, 1);
  auto set = [&](const char* fourcc, const std::string& payload) {
    if (payload.empty()) return;
    WebPData d{reinterpret_cast<const uint8_t*>(payload.data()), payload.size()};
    if (WebPMuxSetChunk(mux, fourcc, &d, 1) != WEBP_MUX_OK) throw std::runtime_error("webpmux");
  };
  set("ICCP", o.icc);
  set("EXIF", o.exif);
  WebPData assembled;
  WebPDataInit(&assembled);
  if (WebPMuxAssemble(mux, &assembled) != WEBP_MUX_OK) throw std::runtime_error("webpmux assemble");
  std::string withMeta(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return withMeta;
}

// An animated WebP of RGBA frames of one size, 100 ms each, lossless.
inline std::string AnimatedWebp(const std::vector<Image>& frames) {
  WebPAnimEncoderOptions eo;
  WebPAnimEncoderOptionsInit(&eo);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(frames[0].width, frames[0].height, &eo);
  WebPConfig cfg;
  WebPConfigInit(&cfg);
  cfg.lossless = 1;
  int t = 0;
  for (const Image& f : frames) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.use_argb = 1;
    pic.width = f.width, pic.height = f.height;
    WebPPictureImportRGBA(&pic, f.pix.data(), static_cast<int>(f.Stride()));
    if (!WebPAnimEncoderAdd(enc, &pic, t, &cfg)) throw std::runtime_error("webp anim add");
    WebPPictureFree(&pic);
    t += 100;
  }
  WebPAnimEncoderAdd(enc, nullptr, t, nullptr);
  WebPData data;
  WebPDataInit(&data);
  if (!WebPAnimEncoderAssemble(enc, &data)) throw std::runtime_error("webp anim assemble");
  std::string out(reinterpret_cast<const char*>(data.bytes), data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return out;
}

}  // namespace quorv::img::testmodern
