// Putting back what the tools drop: JPEG segments, PNG chunks and WebP chunks (libwebpmux), and the
// upright, sRGB input that cwebp gets for a turned or non-RGB picture.
#include "app/util/img/keep.h"

#include <lcms2.h>
#include <webp/mux.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "app/util/epegbinding/jpeg_codec.h"
#include "app/util/fileio.h"
#include "app/util/img/decode.h"
#include "app/util/img/format.h"
#include "app/util/img/icc.h"
#include "app/util/img/orientation.h"
#include "app/util/img/png.h"
#include "app/util/img/strip.h"

namespace quorv::img {
namespace {

constexpr std::string_view kExifHeader("Exif\0\0", 6);
constexpr std::string_view kIccHeader("ICC_PROFILE\0", 12);
constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTypeShort = 3;

bool isWebp(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP"; }
bool isJpeg(std::string_view b) { return b.size() >= 2 && b.substr(0, 2) == "\xff\xd8"; }
bool isPng(std::string_view b) { return b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8); }

bool isIccSegment(const JPGChunk& c) { return c.Type() == 0xE2 && c.Data().starts_with(kIccHeader); }

std::string_view bareTiff(std::string_view exif) {
  if (exif.starts_with(kExifHeader)) exif.remove_prefix(kExifHeader.size());
  return exif;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct MuxDeleter {
  void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};

uint16_t get16(const char* p, tiff::ByteOrder o) {
  auto u = [&](int k) { return static_cast<uint16_t>(static_cast<unsigned char>(p[k])); };
  return o == tiff::ByteOrder::LittleEndian ? u(0) | u(1) << 8 : u(0) << 8 | u(1);
}

void put16(char* p, uint16_t v, tiff::ByteOrder o) {
  const char lo = static_cast<char>(v & 0xFF), hi = static_cast<char>(v >> 8);
  p[0] = o == tiff::ByteOrder::LittleEndian ? lo : hi;
  p[1] = o == tiff::ByteOrder::LittleEndian ? hi : lo;
}

// The original JPEG's leading segments, or nullopt when it cannot be read as a JPEG.
std::optional<JPGChunks> jpegSegments(const std::string& path) {
  File f(std::fopen(path.c_str(), "rbe"));
  if (!f) return std::nullopt;
  auto chunks = ParseJPGChunksFromReader(NewFileReader(fileno(f.get())));
  if (!chunks) return std::nullopt;
  // The remainder is never read here, so the file may close when this returns.
  JPGChunks c;
  c.Chunks = std::move(chunks->Chunks);
  return c;
}

Error putBackJpeg(const std::string& original, const std::string& resultPath, std::string bytes) {
  auto from = jpegSegments(original);
  if (!from) return {};
  auto to = ParseJPGChunks(std::move(bytes));
  if (!to) return to.error();
  bool changed = CopyIccSegments(*from, *to);
  JPGChunkPtr exif = from->GetExif();
  if (exif && !to->GetExif()) {
    if (auto app1 = exif->App1()) {
      to->SetFirstApp1(*app1);
      // A thumbnail that cannot be cut stays, as for every JPEG the encoder writes.
      (void)to->StripThumbnail();
      changed = true;
    }
  }
  if (!changed) return {};
  auto out = to->Bytes();
  if (!out) return out.error();
  return util::WriteFile(resultPath, *out);
}

Error putBackPng(const std::string& original, const std::string& resultPath, const std::string& bytes) {
  auto orig = util::ReadFile(original);
  if (!orig || !isPng(*orig)) return {};
  auto out = PNGPutBackChunks(*orig, bytes);
  if (!out) return out.error();
  if (*out == bytes) return {};
  return util::WriteFile(resultPath, *out);
}

Error putBackWebp(const std::string& original, const std::string& resultPath, const std::string& bytes) {
  ImageMeta meta;
  auto cfg = readDecodeConfig(original, &meta);
  if (!cfg) return {};
  // Grey and CMYK profiles were applied to the pixels before encoding (UprightWebpInput).
  const bool icc = ProfileColorSpace(meta.icc) == cmsSigRgbData;
  const std::string exif = ExifForUprightPixels(meta.exif);
  if (!icc && exif.empty()) return {};

  const WebPData in{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
  std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxCreate(&in, 0));
  if (!mux) return Error::New("webp: the result cannot be read");
  // A tool that copied metadata of its own must not leave a second or a stale copy.
  for (const char* fourcc : {"ICCP", "EXIF", "XMP "}) (void)WebPMuxDeleteChunk(mux.get(), fourcc);
  if (icc) {
    const WebPData d{reinterpret_cast<const uint8_t*>(meta.icc.data()), meta.icc.size()};
    if (WebPMuxSetChunk(mux.get(), "ICCP", &d, 0) != WEBP_MUX_OK) return Error::New("webp: cannot add the profile");
  }
  if (!exif.empty()) {
    const WebPData d{reinterpret_cast<const uint8_t*>(exif.data()), exif.size()};
    if (WebPMuxSetChunk(mux.get(), "EXIF", &d, 0) != WEBP_MUX_OK) return Error::New("webp: cannot add the EXIF block");
  }
  WebPData assembled;
  WebPDataInit(&assembled);
  if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) return Error::New("webp: cannot assemble the result");
  std::unique_ptr<WebPData, void (*)(WebPData*)> guard(&assembled, WebPDataClear);
  return util::WriteFile(resultPath,
                         std::string_view(reinterpret_cast<const char*>(assembled.bytes), assembled.size));
}

// ---- The upright PAM for cwebp ----
//
// On the virtual machines these run on, the first touch of a fresh page of memory costs more than
// decoding the pixels that fill it: a 12-megapixel photo spends about 0.1 s of CPU faulting in a
// 36 MB buffer against 0.06 s decoding into it. So a turned JPEG is never decoded into a buffer made
// for it: a picture that keeps its rows (orientations 1 to 4) goes to the file a block of rows at a
// time as the decoder gives them, and one whose rows become columns (5 to 8), which has to be held
// whole, is decoded into a buffer kept from one conversion to the next.

// Shown rows are written in blocks of this many: few system calls, and a block of a turned photo's
// rows (a few hundred KB) stays in the cache while it is filled column by column.
constexpr int kBlockRows = 64;

// The largest buffer kept between conversions (a 21-megapixel RGB photo); a larger picture gets a
// buffer of its own that goes when its conversion ends.
constexpr size_t kKeptBufferLimit = size_t{64} << 20;

// Anonymous memory, not cleared by us, in huge pages where the system gives them: a turned photo is
// read column by column, and with 4 KB pages nearly every pixel read would be a page-table walk.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  explicit PixelBuffer(size_t n) {
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t len = (n + kHuge - 1) / kHuge * kHuge;
    void* m = ::mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return;
    // Trimmed to a huge-page boundary at both ends.
    auto* base = static_cast<uint8_t*>(m);
    auto* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + kHuge - 1) & ~(kHuge - 1));
    if (aligned > base) ::munmap(base, static_cast<size_t>(aligned - base));
    if (const size_t tail = static_cast<size_t>(base + len + kHuge - (aligned + len)); tail > 0) {
      ::munmap(aligned + len, tail);
    }
    (void)::madvise(aligned, len, MADV_HUGEPAGE);
    p_ = aligned;
    size_ = len;
  }
  ~PixelBuffer() {
    if (p_ != nullptr) ::munmap(p_, size_);
  }
  PixelBuffer(PixelBuffer&& o) noexcept : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  PixelBuffer& operator=(PixelBuffer&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(size_, o.size_);
    return *this;
  }

  uint8_t* get() const { return p_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  uint8_t* p_ = nullptr;
  size_t size_ = 0;
};

std::mutex keptMutex;
PixelBuffer kept;  // guarded by keptMutex

// A buffer of at least n bytes: the kept one when it is free and large enough.
PixelBuffer takeBuffer(size_t n) {
  {
    std::lock_guard<std::mutex> lock(keptMutex);
    if (kept && kept.size() >= n) return std::exchange(kept, PixelBuffer{});
  }
  return PixelBuffer(n);
}

// Keeps b for the next conversion when it is within the limit and larger than the one kept.
void keepBuffer(PixelBuffer b) {
  if (!b || b.size() > kKeptBufferLimit) return;
  // The system may take the pages back whenever it needs memory (an idle back-end should not
  // hold tens of megabytes for good); until it does, the next conversion writes into them
  // without faulting them in again. Every pixel is written before it is read, so pages that
  // were taken back and come back as zeros do no harm.
  (void)::madvise(b.get(), b.size(), MADV_FREE);
  std::lock_guard<std::mutex> lock(keptMutex);
  if (b.size() > kept.size()) kept = std::move(b);
}

// One pixel of C stored channels (1 grey, 2 grey+alpha, 3 RGB, 4 RGBA) as RGB or RGBA.
template <int C>
inline void putPixel(const uint8_t* s, uint8_t* d) {
  if constexpr (C == 3) {
    d[0] = s[0], d[1] = s[1], d[2] = s[2];
  } else if constexpr (C == 4) {
    std::memcpy(d, s, 4);
  } else {
    d[0] = d[1] = d[2] = s[0];
    if constexpr (C == 2) d[3] = s[1];
  }
}
constexpr int shownChannels(int c) { return c == 2 || c == 4 ? 4 : 3; }

// A stored row of n pixels as a shown row, mirrored left to right or not.
template <int C>
void shownRowOf(const uint8_t* src, int n, bool mirror, uint8_t* d) {
  constexpr int D = shownChannels(C);
  if (C == D && !mirror) {
    std::memcpy(d, src, static_cast<size_t>(n) * C);
    return;
  }
  if (mirror) {
    src += static_cast<ptrdiff_t>(n - 1) * C;
    for (int i = 0; i < n; ++i, src -= C, d += D) putPixel<C>(src, d);
  } else {
    for (int i = 0; i < n; ++i, src += C, d += D) putPixel<C>(src, d);
  }
}

void shownRow(const uint8_t* src, int c, int n, bool mirror, uint8_t* d) {
  switch (c) {
    case 1: shownRowOf<1>(src, n, mirror, d); break;
    case 2: shownRowOf<2>(src, n, mirror, d); break;
    case 4: shownRowOf<4>(src, n, mirror, d); break;
    default: shownRowOf<3>(src, n, mirror, d); break;
  }
}

// Shown rows [Y0, Y1) of a stored w × h picture of C channels whose orientation (5 to 8) makes its
// columns rows, into `out` (rows of h shown pixels). Each stored row is read once, along its run
// of the block's columns, and spread over the block's rows.
template <int C>
void swappedRowsOf(const uint8_t* pix, int w, int h, int orientation, int Y0, int Y1, uint8_t* out) {
  constexpr int D = shownChannels(C);
  const size_t outStride = static_cast<size_t>(h) * D;
  // Shown (X, Y) is stored (x, y): x = Y (5, 6) or w - 1 - Y (7, 8); y = X (5, 8) or h - 1 - X (6, 7).
  const bool xBack = orientation == 7 || orientation == 8;
  const bool yBack = orientation == 6 || orientation == 7;
  const int x0 = xBack ? w - 1 - Y0 : Y0;
  const ptrdiff_t xStep = xBack ? -C : C;
  const size_t storedStride = static_cast<size_t>(w) * C;
  const uint8_t* first = pix + static_cast<size_t>(x0) * C;
  // Each shown pixel of a row comes from another stored row, a jump the hardware does not foresee:
  // the stored run of a few rows ahead is fetched while this one is copied.
  constexpr int kAhead = 8;
  const int runBytes = (Y1 - Y0) * C;
  for (int X = 0; X < h; ++X) {
    const int y = yBack ? h - 1 - X : X;
    const uint8_t* s = first + static_cast<size_t>(y) * storedStride;
    if (X + kAhead < h) {
      const uint8_t* ahead = first + static_cast<size_t>(yBack ? y - kAhead : y + kAhead) * storedStride;
      const uint8_t* lo = xBack ? ahead - runBytes + C : ahead;
      for (int k = 0; k < runBytes; k += 64) __builtin_prefetch(lo + k);
      __builtin_prefetch(lo + runBytes - 1);
    }
    uint8_t* d = out + static_cast<size_t>(X) * D;
    for (int Y = Y0; Y < Y1; ++Y, s += xStep, d += outStride) putPixel<C>(s, d);
  }
}

void swappedRows(const uint8_t* pix, int w, int h, int c, int orientation, int Y0, int Y1, uint8_t* out) {
  switch (c) {
    case 1: swappedRowsOf<1>(pix, w, h, orientation, Y0, Y1, out); break;
    case 2: swappedRowsOf<2>(pix, w, h, orientation, Y0, Y1, out); break;
    case 4: swappedRowsOf<4>(pix, w, h, orientation, Y0, Y1, out); break;
    default: swappedRowsOf<3>(pix, w, h, orientation, Y0, Y1, out); break;
  }
}

// The PAM file being written: its header first, then shown rows by block, at their places, in any
// order of blocks.
class PamFile {
 public:
  explicit PamFile(std::string path) : path_(std::move(path)) {}
  ~PamFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PamFile(const PamFile&) = delete;
  PamFile& operator=(const PamFile&) = delete;

  Error Open(int shownW, int shownH, bool alpha) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return SysError("open", path_, errno);
    rowBytes_ = static_cast<size_t>(shownW) * (alpha ? 4 : 3);
    const std::string header = "P7\nWIDTH " + std::to_string(shownW) + "\nHEIGHT " + std::to_string(shownH) +
                               "\nDEPTH " + std::to_string(alpha ? 4 : 3) + "\nMAXVAL 255\nTUPLTYPE " +
                               (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
    headerBytes_ = header.size();
    return put(header.data(), header.size(), 0);
  }
  size_t RowBytes() const { return rowBytes_; }
  // Shown rows [Y0, Y1), held one after the other at `rows`.
  Error PutRows(int Y0, int Y1, const uint8_t* rows) {
    return put(rows, static_cast<size_t>(Y1 - Y0) * rowBytes_, headerBytes_ + static_cast<size_t>(Y0) * rowBytes_);
  }
  Error Close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return SysError("close", path_, errno);
    return {};
  }

 private:
  Error put(const void* data, size_t n, size_t at) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t k = ::pwrite(fd_, p, n, static_cast<off_t>(at));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return SysError("write", path_, k < 0 ? errno : EIO);
      p += k, at += static_cast<size_t>(k), n -= static_cast<size_t>(k);
    }
    return {};
  }

  std::string path_;
  int fd_ = -1;
  size_t rowBytes_ = 0;
  size_t headerBytes_ = 0;
};

// The block [Y0, Y1) of kBlockRows shown rows that holds Y.
std::pair<int, int> blockOf(int Y, int shownH) {
  const int Y0 = Y - Y % kBlockRows;
  return {Y0, std::min(Y0 + kBlockRows, shownH)};
}

// Writes the stored picture as a PAM the way `orientation` says it is shown: RGB or RGB_ALPHA, grey
// expanded (cwebp encodes RGB in any case).
Error writeUprightPam(const Image& im, int orientation, const std::string& path) {
  const int w = im.width, h = im.height, c = im.channels;
  const bool swap = OrientationSwapsSides(orientation);
  const int shownH = swap ? w : h;
  PamFile pam(path);
  if (Error e = pam.Open(swap ? h : w, shownH, im.HasAlpha())) return e;
  std::vector<uint8_t> block(pam.RowBytes() * kBlockRows);
  const bool mirror = orientation == 2 || orientation == 3;
  const bool upsideDown = orientation == 3 || orientation == 4;
  for (int Y0 = 0; Y0 < shownH; Y0 += kBlockRows) {
    const int Y1 = std::min(Y0 + kBlockRows, shownH);
    if (swap) {
      swappedRows(im.pix.data(), w, h, c, orientation, Y0, Y1, block.data());
    } else {
      for (int Y = Y0; Y < Y1; ++Y) {
        const int y = upsideDown ? h - 1 - Y : Y;
        shownRow(im.pix.data() + static_cast<size_t>(y) * im.Stride(), c, w, mirror,
                 block.data() + static_cast<size_t>(Y - Y0) * pam.RowBytes());
      }
    }
    if (Error e = pam.PutRows(Y0, Y1, block.data())) return e;
  }
  return pam.Close();
}

// A JPEG decoded straight into the upright PAM. Orientations 1 to 4: each stored row is a shown row
// (mirrored for 2 and 3, counted from the bottom for 3 and 4), put into its block as it comes; a
// block goes to the file when its last row is in. 5 to 8: the stored rows go into a kept buffer,
// and the shown rows are made from it once the decode is done (Finish).
class UprightPamSink final : public epegbinding::RowSink {
 public:
  UprightPamSink(PamFile* pam, int orientation) : pam_(pam), orientation_(orientation) {}
  ~UprightPamSink() override { keepBuffer(std::move(stored_)); }
  UprightPamSink(const UprightPamSink&) = delete;
  UprightPamSink& operator=(const UprightPamSink&) = delete;

  bool Begin(int width, int height, int channels) override {
    w_ = width, h_ = height, c_ = channels;
    const bool swap = OrientationSwapsSides(orientation_);
    shownH_ = swap ? w_ : h_;
    if ((error_ = pam_->Open(swap ? h_ : w_, shownH_, false))) return false;
    const size_t storedRow = static_cast<size_t>(w_) * c_;
    try {
      block_.resize(pam_->RowBytes() * kBlockRows);
      if (!swap) row_.resize(storedRow);
    } catch (const std::bad_alloc&) {
      error_ = Error::New("webp: not enough memory for the upright picture");
      return false;
    }
    if (swap) {
      stored_ = takeBuffer(storedRow * h_);
      if (!stored_) {
        error_ = Error::New("webp: not enough memory for a " + std::to_string(w_) + "x" + std::to_string(h_) +
                            " picture");
        return false;
      }
    }
    return true;
  }

  uint8_t* Row(int y) override {
    if (stored_) return stored_.get() + static_cast<size_t>(y) * w_ * c_;
    return row_.data();
  }

  bool RowDone(int y) override {
    if (stored_) return true;
    const bool upsideDown = orientation_ == 3 || orientation_ == 4;
    const int Y = upsideDown ? h_ - 1 - y : y;
    const auto [Y0, Y1] = blockOf(Y, shownH_);
    shownRow(row_.data(), c_, w_, orientation_ == 2 || orientation_ == 3,
             block_.data() + static_cast<size_t>(Y - Y0) * pam_->RowBytes());
    // Rows come top to bottom, so a block is complete at its last row, or its first upside down.
    if (Y != (upsideDown ? Y0 : Y1 - 1)) return true;
    return !(error_ = pam_->PutRows(Y0, Y1, block_.data()));
  }

  // The error that stopped the decode, if the sink stopped it.
  const Error& SinkError() const { return error_; }

  Error Finish() {
    if (stored_) {
      for (int Y0 = 0; Y0 < shownH_; Y0 += kBlockRows) {
        const int Y1 = std::min(Y0 + kBlockRows, shownH_);
        swappedRows(stored_.get(), w_, h_, c_, orientation_, Y0, Y1, block_.data());
        if (Error e = pam_->PutRows(Y0, Y1, block_.data())) return e;
      }
    }
    return pam_->Close();
  }

 private:
  PamFile* pam_;
  const int orientation_;
  int w_ = 0, h_ = 0, c_ = 0, shownH_ = 0;
  std::vector<uint8_t> row_, block_;
  PixelBuffer stored_;
  Error error_;
};

Error decodeJpegUpright(FILE* f, int orientation, const epegbinding::CmykToRgb& cmyk, const std::string& path) {
  PamFile pam(path);
  UprightPamSink sink(&pam, orientation);
  if (Error e = epegbinding::DecodeJpegRows({.file = f, .bytes = {}}, sink, cmyk)) {
    return sink.SinkError() ? sink.SinkError() : e;
  }
  return sink.Finish();
}

}  // namespace

Error PutBackWhatToolsDrop(const std::string& original, const std::string& result) {
  auto bytes = util::ReadFile(result);
  if (!bytes) return bytes.error();
  if (isJpeg(*bytes)) return putBackJpeg(original, result, std::move(*bytes));
  if (isPng(*bytes)) return putBackPng(original, result, *bytes);
  if (isWebp(*bytes)) return putBackWebp(original, result, *bytes);
  return {};
}

namespace {

Result<std::string> uprightWebpInput(const std::string& in, const std::string& scratch) {
  // What cannot be read here is for the encoder to refuse with its own words.
  auto f = OpenImageFile(in);
  if (!f) return in;
  ImageMeta meta;
  auto cfg = decodeConfigFile(f->get(), &meta);
  if (!cfg || (cfg->Format != "jpeg" && cfg->Format != "png")) return in;
  const int orientation = ExifOrientation(meta.exif);
  const cmsColorSpaceSignature space = ProfileColorSpace(meta.icc);
  const bool cmyk = cfg->ColorModel == "cmyk" || cfg->ColorModel == "ycck";
  const bool otherSpace = space != 0 && space != cmsSigRgbData;
  if (orientation == 1 && !otherSpace && !cmyk) return in;

  // A JPEG whose colours stay as they are (RGB, or CMYK turned to sRGB by the decoder) goes from
  // the decoder straight into the PAM; a grey profile's conversion needs the whole picture.
  if (cfg->Format == "jpeg" && (cmyk || !otherSpace)) {
    if (std::fseek(f->get(), 0, SEEK_SET) != 0) return Fail(SysError("seek", in, errno));
    if (Error e = decodeJpegUpright(f->get(), orientation, cmyk ? CmykToSRGB(meta.icc) : epegbinding::CmykToRgb{},
                                    scratch)) {
      return Fail(e);
    }
    return scratch;
  }
  f->reset();
  auto decoded = openImage(in);
  if (!decoded) return Fail(decoded.error());
  Image im = std::move(*decoded);
  if (otherSpace) (void)ConvertToSRGB(im, meta.icc);
  if (Error e = writeUprightPam(im, orientation, scratch)) return Fail(e);
  return scratch;
}

}  // namespace

Result<std::string> UprightWebpInput(const std::string& in, const std::string& scratch) {
  try {
    return uprightWebpInput(in, scratch);
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory("turn"));
  }
}

bool CopyIccSegments(const JPGChunks& from, JPGChunks& to) {
  for (const auto& c : to.Chunks) {
    if (isIccSegment(*c)) return false;
  }
  std::vector<JPGChunkPtr> icc;
  for (const auto& c : from.Chunks) {
    if (isIccSegment(*c)) icc.push_back(std::make_shared<JPGChunk>(*c));
  }
  if (icc.empty()) return false;
  // Behind SOI and the APPn segments that follow it (JFIF, EXIF), where decoders look for them.
  size_t at = to.Chunks.empty() ? 0 : 1;
  while (at < to.Chunks.size() && (to.Chunks[at]->Type() & 0xF0) == 0xE0) ++at;
  to.Chunks.insert(to.Chunks.begin() + static_cast<std::ptrdiff_t>(at), icc.begin(), icc.end());
  return true;
}

bool SetExifOrientation(std::span<char> block, int orientation) {
  auto t = parseTiff(block);
  if (!t || t->Ifds.empty()) return false;
  const IFD& ifd0 = t->Ifds.front();
  for (uint16_t i = 0; i < ifd0.TagCount; ++i) {
    const size_t at = 2 + 12 * static_cast<size_t>(i);
    if (at + 12 > ifd0.raw.size()) return false;
    char* entry = ifd0.raw.data() + at;
    if (get16(entry, t->Order) != kOrientationTag) continue;
    if (get16(entry + 2, t->Order) != kTypeShort) return false;
    put16(entry + 8, static_cast<uint16_t>(orientation), t->Order);
    return true;
  }
  return false;
}

std::string ExifForUprightPixels(std::string_view exif) {
  const std::string_view tiffBlock = bareTiff(exif);
  if (tiffBlock.size() < 8) return {};
  // The thumbnail cut goes through the JPEG segment code, which works on an EXIF APP1 segment.
  JPGChunks segment;
  auto c = std::make_shared<JPGChunk>();
  c->mark = "\xff\xe1";
  c->data = std::string(kExifHeader) + std::string(tiffBlock);
  segment.Chunks.push_back(c);
  if (segment.StripThumbnail()) return {};
  std::string out = c->data.substr(kExifHeader.size());
  if (!parseTiff(std::span<char>(out))) return {};
  (void)SetExifOrientation(std::span<char>(out), 1);
  return out;
}

}  // namespace quorv::img
