// libheif behind the HEIC/AVIF decoding. A file is read through a heif_reader over the open stream,
// so a header read touches only the boxes libheif asks for, never the whole file. Its grids and
// overlays are checked first (heif_layout.h): libheif 1.15 reads past its buffers for tiles placed
// outside their canvas. libheif is C++
// under its C interface; an exception it lets out (an allocation that fails) is caught here.
#include "app/util/img/heif_decode.h"

#include <libheif/heif.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "app/util/img/heif_layout.h"
#include "app/util/img/icc.h"

namespace quorv::img {
namespace {

// libheif refuses images whose width × height exceeds the square of this while it reads the file;
// the same side limit as the JPEG decoder's.
constexpr int kMaxSide = 65500;

void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { (void)heif_init(nullptr); });  // loads the codec plugins; never undone
}

struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleRelease {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageRelease {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using Handle = std::unique_ptr<heif_image_handle, HandleRelease>;
using HeifImage = std::unique_ptr<heif_image, ImageRelease>;

Error heifError(const heif_error& e) {
  return Error::New(std::string("heif: ") + (e.message != nullptr && *e.message ? e.message : "cannot decode"));
}

// heif_reader over a stdio stream; the stream's position is libheif's.
struct StreamReader {
  FILE* f;
  int64_t size;

  static int64_t position(void* u) { return ::ftello(static_cast<StreamReader*>(u)->f); }
  static int read(void* data, size_t n, void* u) {
    return std::fread(data, 1, n, static_cast<StreamReader*>(u)->f) == n ? 0 : 1;
  }
  static int seek(int64_t at, void* u) { return ::fseeko(static_cast<StreamReader*>(u)->f, at, SEEK_SET); }
  static heif_reader_grow_status wait(int64_t target, void* u) {
    return target <= static_cast<StreamReader*>(u)->size ? heif_reader_grow_status_size_reached
                                                         : heif_reader_grow_status_size_beyond_eof;
  }
};
constexpr heif_reader kStreamReader{1, &StreamReader::position, &StreamReader::read, &StreamReader::seek,
                                    &StreamReader::wait};

// A context over the file and its primary image. `reader` must outlive the context.
struct Opened {
  Context ctx;
  Handle primary;
};
Result<Opened> open(FILE* file, std::string_view bytes, StreamReader& reader) {
  initOnce();
  Context ctx(heif_context_alloc());
  if (!ctx) return Fail(Error::New("heif: cannot create a decoder"));
  heif_context_set_maximum_image_size_limit(ctx.get(), kMaxSide);
  heif_error err;
  if (file != nullptr) {
    if (::fseeko(file, 0, SEEK_END) != 0 || (reader.size = ::ftello(file)) < 0 || ::fseeko(file, 0, SEEK_SET) != 0) {
      return Fail(Error::New("heif: cannot read the file"));
    }
    const int fd = ::fileno(file);
    const ReadAt readFile = [fd](uint64_t offset, uint64_t n, std::string* out) {
      out->assign(n, '\0');
      for (uint64_t got = 0; got < n;) {
        const ssize_t k = ::pread(fd, out->data() + got, n - got, static_cast<off_t>(offset + got));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += static_cast<uint64_t>(k);
      }
      return true;
    };
    if (Error e = CheckDerivedImages(readFile, static_cast<uint64_t>(reader.size))) return Fail(e);
    reader.f = file;
    err = heif_context_read_from_reader(ctx.get(), &kStreamReader, &reader, nullptr);
  } else {
    const ReadAt readBytes = [bytes](uint64_t offset, uint64_t n, std::string* out) {
      if (offset > bytes.size() || n > bytes.size() - offset) return false;
      out->assign(bytes.substr(offset, n));
      return true;
    };
    if (Error e = CheckDerivedImages(readBytes, bytes.size())) return Fail(e);
    err = heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr);
  }
  if (err.code != heif_error_Ok) return Fail(heifError(err));
  heif_image_handle* h = nullptr;
  err = heif_context_get_primary_image_handle(ctx.get(), &h);
  if (err.code != heif_error_Ok) return Fail(heifError(err));
  return Opened{std::move(ctx), Handle(h)};
}

struct NclxFree {
  void operator()(heif_color_profile_nclx* n) const { heif_nclx_color_profile_free(n); }
};

// The handle's nclx description; null for none and for one libheif refuses. libheif 1.15 hands
// over the description it allocated also when it refuses a code point in it, so it is owned here
// whatever the answer.
std::unique_ptr<heif_color_profile_nclx, NclxFree> nclxOf(const heif_image_handle* h) {
  heif_color_profile_nclx* raw = nullptr;
  const heif_error err = heif_image_handle_get_nclx_color_profile(h, &raw);
  std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx(raw);
  if (err.code != heif_error_Ok) nclx.reset();
  return nclx;
}

// The profile of type prof or rICC; without one, a profile made for an nclx description of other
// colours than sRGB's (Display P3, BT.2020, ...), since nothing downstream reads nclx. Empty for
// none, for an nclx description of sRGB, and for one that no profile stands for (see IccFromCicp).
std::string iccOf(const heif_image_handle* h) {
  if (const size_t n = heif_image_handle_get_raw_color_profile_size(h); n > 0) {
    std::string icc(n, '\0');
    if (heif_image_handle_get_raw_color_profile(h, icc.data()).code != heif_error_Ok) return {};
    return icc;
  }
  const std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx = nclxOf(h);
  if (!nclx) return {};
  return IccFromCicp(nclx->color_primaries, nclx->transfer_characteristics);
}

// Whether a thumbnail's colours are described by its own colr box. One whose only box is an nclx of
// unspecified primaries is not: libheif (1.15) writes the thumbnails it scales with such a box
// (2/2/6), whatever the picture's colours, ICC profile or nclx.
bool describesOwnColours(const heif_image_handle* thumb) {
  const heif_color_profile_type type = heif_image_handle_get_color_profile_type(thumb);
  if (type == heif_color_profile_type_not_present) return false;
  if (type != heif_color_profile_type_nclx) return true;
  const std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx = nclxOf(thumb);
  return !nclx || nclx->color_primaries != heif_color_primaries_unspecified;
}

// The first Exif item as a TIFF block. The item starts with the offset of the TIFF header behind a
// 4-byte count (usually 0, or 6 for an "Exif\0\0" prefix).
std::string exifOf(const heif_image_handle* h) {
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(h, "Exif", &id, 1) < 1) return {};
  const size_t n = heif_image_handle_get_metadata_size(h, id);
  if (n < 4) return {};
  std::string raw(n, '\0');
  if (heif_image_handle_get_metadata(h, id, raw.data()).code != heif_error_Ok) return {};
  const auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(raw[k])); };
  const uint32_t offset = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  if (offset >= n - 4) return {};
  return raw.substr(4 + offset);
}

void fillMeta(const heif_image_handle* h, ImageMeta* meta) {
  if (meta == nullptr) return;
  meta->icc = iccOf(h);
  meta->exif = exifOf(h);
  meta->upright = true;
}

// The image of a handle as shown, 8-bit RGB or RGBA.
Result<Image> decodeHandle(const heif_image_handle* h) {
  const int w = heif_image_handle_get_width(h), ht = heif_image_handle_get_height(h);
  if (w <= 0 || ht <= 0) return Fail(Error::New("heif: the image has no size"));
  if (int64_t{w} * ht > maxDecodePixels) {
    return Fail(
        Error::New("heif: a " + std::to_string(w) + "x" + std::to_string(ht) + " image is too large to decode"));
  }
  const bool alpha = heif_image_handle_has_alpha_channel(h) != 0;
  std::unique_ptr<heif_decoding_options, OptionsFree> opts(heif_decoding_options_alloc());
  if (!opts) return Fail(Error::New("heif: cannot create a decoder"));
  opts->convert_hdr_to_8bit = 1;
  heif_image* raw = nullptr;
  heif_error err = heif_decode_image(h, &raw, heif_colorspace_RGB,
                                     alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, opts.get());
  HeifImage decoded(raw);
  if (err.code != heif_error_Ok) return Fail(heifError(err));
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  const int dw = heif_image_get_width(decoded.get(), heif_channel_interleaved);
  const int dh = heif_image_get_height(decoded.get(), heif_channel_interleaved);
  if (plane == nullptr || dw <= 0 || dh <= 0 ||
      heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved) != 8) {
    return Fail(Error::New("heif: the decoder gave no 8-bit picture"));
  }
  Image im;
  im.width = dw;
  im.height = dh;
  im.channels = alpha ? 4 : 3;
  try {
    im.pix.resize(im.Stride() * dh);
  } catch (const std::bad_alloc&) {
    return Fail(
        Error::New("heif: not enough memory for a " + std::to_string(dw) + "x" + std::to_string(dh) + " image"));
  }
  for (int y = 0; y < dh; ++y)
    std::memcpy(im.pix.data() + im.Stride() * y, plane + static_cast<size_t>(stride) * y, im.Stride());
  return im;
}

// Runs f, turning an exception out of libheif into an error.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    return Fail(Error::New("heif: not enough memory"));
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("heif: ") + e.what()));
  }
}

}  // namespace

Result<DecodeConfig> DecodeHeifConfig(FILE* file, std::string_view bytes, std::string format, ImageMeta* meta) {
  return guarded([&]() -> Result<DecodeConfig> {
    StreamReader reader{};
    auto o = open(file, bytes, reader);
    if (!o) return Fail(o.error());
    const heif_image_handle* h = o->primary.get();
    fillMeta(h, meta);
    const bool alpha = heif_image_handle_has_alpha_channel(h) != 0;
    return DecodeConfig{.Width = heif_image_handle_get_width(h),
                        .Height = heif_image_handle_get_height(h),
                        .ColorModel = alpha ? "ycbcr+alpha" : "ycbcr",
                        .Format = std::move(format)};
  });
}

Result<Image> DecodeHeif(FILE* file, std::string_view bytes, ImageMeta* meta) {
  return guarded([&]() -> Result<Image> {
    StreamReader reader{};
    auto o = open(file, bytes, reader);
    if (!o) return Fail(o.error());
    fillMeta(o->primary.get(), meta);
    return decodeHandle(o->primary.get());
  });
}

Result<Image> DecodeHeifThumbnail(FILE* file, const std::function<bool(int, int)>& usable, std::string* icc) {
  return guarded([&]() -> Result<Image> {
    StreamReader reader{};
    auto o = open(file, {}, reader);
    if (!o) return Fail(o.error());
    const heif_image_handle* primary = o->primary.get();
    const int n = heif_image_handle_get_number_of_thumbnails(primary);
    if (n <= 0) return Fail(Error::New("heif: no embedded thumbnail"));
    std::vector<heif_item_id> ids(static_cast<size_t>(n));
    const int got = heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), n);
    Handle best;
    int64_t bestPixels = 0;
    for (int i = 0; i < got; ++i) {
      heif_image_handle* t = nullptr;
      if (heif_image_handle_get_thumbnail(primary, ids[i], &t).code != heif_error_Ok) continue;
      Handle th(t);
      const int w = heif_image_handle_get_width(t), h = heif_image_handle_get_height(t);
      if (!usable(w, h) || int64_t{w} * h <= bestPixels) continue;
      bestPixels = int64_t{w} * h;
      best = std::move(th);
    }
    if (!best) return Fail(Error::New("heif: no usable embedded thumbnail"));
    // Without a description of its own, a thumbnail's colours are guessed: libheif scales the
    // picture's pixels unconverted, other writers convert them to sRGB first. The guess is safe only
    // when the picture is in sRGB itself.
    std::string colours;
    if (describesOwnColours(best.get())) {
      colours = iccOf(best.get());
    } else if (!iccOf(primary).empty()) {
      return Fail(Error::New("heif: the embedded thumbnail does not say its colours"));
    }
    auto im = decodeHandle(best.get());
    if (!im) return im;
    if (icc != nullptr) *icc = std::move(colours);
    return im;
  });
}

}  // namespace quorv::img
