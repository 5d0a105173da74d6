// Format detection by leading bytes, header reading, whole-image decoding and dimensions.
#include "app/util/img/format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/log.h"
#include "app/util/fileio.h"
#include "app/util/img/decode.h"

namespace quorv::img {

Result<FilePtr> OpenImageFile(const std::string& path) {
  auto fd = util::OpenRegularFile(path);
  if (!fd) return Fail(fd.error());
  FilePtr f(::fdopen(fd->get(), "rb"));
  if (!f) return Fail(SysError("open", path, errno));
  fd->release();  // the stream owns it now
  return f;
}

namespace {

uint32_t be32(std::string_view b, size_t at) {
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(b[at + k])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}
uint16_t be16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]));
}

// One ISO-BMFF box inside `b`: its type and payload. A box that runs past the data is cut at its end
// (the head of a file is all that is looked at); a malformed size ends the walk.
struct Box {
  std::string_view type, payload;
  size_t next = 0;
};
std::optional<Box> boxAt(std::string_view b, size_t at) {
  if (at + 8 > b.size()) return std::nullopt;
  uint64_t size = be32(b, at);
  size_t header = 8;
  if (size == 1) {
    if (at + 16 > b.size()) return std::nullopt;
    size = static_cast<uint64_t>(be32(b, at + 8)) << 32 | be32(b, at + 12);
    header = 16;
  } else if (size == 0) {
    size = b.size() - at;  // to the end of the file
  }
  if (size < header) return std::nullopt;
  const size_t end = size > b.size() - at ? b.size() : at + static_cast<size_t>(size);
  return Box{b.substr(at + 4, 4), b.substr(at + header, end - at - header), end};
}

std::string_view heifFormatOfBrand(std::string_view brand) {
  for (std::string_view heic : {"heic", "heix", "hevc", "heim", "heis", "hevm", "hevs"}) {
    if (brand == heic) return "heic";
  }
  if (brand == "avif" || brand == "avis") return "avif";
  return {};
}

std::string_view heifFormatOfItemType(std::string_view type) {
  if (type == "hvc1") return "heic";
  if (type == "av01") return "avif";
  return {};
}

// A mif1/msf1 file names no codec in its brands: the primary item's type does. A derived primary
// (a grid of tiles, an overlay) is named by the first coded item of the file.
std::string_view heifFormatOfMeta(std::string_view file) {
  std::string_view meta;
  for (auto box = boxAt(file, 0); box; box = boxAt(file, box->next)) {
    if (box->type == "meta") {
      meta = box->payload;
      break;
    }
  }
  if (meta.size() < 4) return {};
  std::optional<uint32_t> primary;
  std::string_view primaryType, firstCoded;
  std::vector<std::pair<uint32_t, std::string_view>> items;
  for (auto box = boxAt(meta, 4); box; box = boxAt(meta, box->next)) {
    const std::string_view p = box->payload;
    if (box->type == "pitm" && p.size() >= 6) {
      primary = p[0] == 0 ? be16(p, 4) : (p.size() >= 8 ? be32(p, 4) : 0);
    } else if (box->type == "iinf" && p.size() >= 6) {
      const size_t first = p[0] == 0 ? 6 : 8;
      for (auto infe = boxAt(p, first); infe; infe = boxAt(p, infe->next)) {
        const std::string_view q = infe->payload;
        if (infe->type != "infe" || q.size() < 4 || q[0] < 2) continue;
        const size_t idSize = q[0] == 2 ? 2 : 4;
        if (q.size() < 4 + idSize + 2 + 4) continue;
        const uint32_t id = idSize == 2 ? be16(q, 4) : be32(q, 4);
        items.emplace_back(id, q.substr(4 + idSize + 2, 4));
      }
    }
  }
  for (const auto& [id, type] : items) {
    if (primary && id == *primary) primaryType = type;
    if (firstCoded.empty()) firstCoded = heifFormatOfItemType(type);
  }
  if (!primary) return {};
  if (auto f = heifFormatOfItemType(primaryType); !f.empty()) return f;
  if (primaryType == "grid" || primaryType == "iovl" || primaryType == "iden") return firstCoded;
  return {};
}

// "heic" or "avif" for an ISO-BMFF file of HEIF still images, by its brands (the major brand first)
// and, for the codec-neutral brands, its primary item; "" for anything else (video, JPEG 2000).
std::string_view heifFormat(std::string_view b) {
  auto ftyp = boxAt(b, 0);
  if (!ftyp || ftyp->type != "ftyp" || ftyp->payload.size() < 4) return {};
  const std::string_view p = ftyp->payload;
  std::vector<std::string_view> brands{p.substr(0, 4)};
  for (size_t at = 8; at + 4 <= p.size(); at += 4) brands.push_back(p.substr(at, 4));
  for (std::string_view brand : brands) {
    if (auto f = heifFormatOfBrand(brand); !f.empty()) return f;
  }
  for (std::string_view brand : brands) {
    if (brand == "mif1" || brand == "msf1") return heifFormatOfMeta(b);
  }
  return {};
}

bool isBmff(std::string_view b) { return b.size() >= 8 && b.substr(4, 4) == "ftyp"; }

}  // namespace

std::string DetectBytesFormat(std::string_view b) {
  if (b.size() >= 2 && b.substr(0, 2) == "\xff\xd8") return "jpg";
  if (b.size() >= 2 && b.substr(0, 2) == "BM") return "bmp";
  if (b.size() >= 4 && b.substr(0, 4) == "\x89PNG") return "png";
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "gif";
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
  if (isBmff(b)) return std::string(heifFormat(b));
  return "";
}

size_t FormatHeadSize(std::string_view start) { return isBmff(start) ? formatHeadMaxBytes : formatHeadMinBytes; }

Result<std::string> DetectFileFormat(const std::string& path) {
  auto opened = util::OpenRegularFile(path);
  if (!opened) {
    log::Warn("!!!DetectFileFormat " + opened.error().Text());
    return Fail(opened.error());
  }
  const int fd = opened->get();
  std::string head(formatHeadMinBytes, '\0');
  size_t got = 0;
  // Up to `want` bytes from the start; fewer at the end of the file or on a read failure.
  auto readTo = [&](size_t want) {
    head.resize(want);
    while (got < want) {
      ssize_t n = ::pread(fd, head.data() + got, want - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    head.resize(got);
  };
  readTo(formatHeadMinBytes);
  if (got < 4) return std::string();  // too short to tell
  if (const size_t more = FormatHeadSize(head); more > got && got == formatHeadMinBytes) readTo(more);
  return DetectBytesFormat(head);
}

Result<DecodeConfig> readDecodeConfig(const std::string& path, ImageMeta* meta) {
  auto f = OpenImageFile(path);
  if (!f) return Fail(f.error());
  return decodeConfigFile(f->get(), meta);
}

Result<Image> openImage(const std::string& path, ImageMeta* meta) {
  auto f = OpenImageFile(path);
  if (!f) return Fail(f.error());
  return decodeFile(f->get(), meta);
}

Error CheckPicture(const std::string& path, const std::string& format) {
  auto f = OpenImageFile(path);
  if (!f) return f.error();
  std::string head(formatHeadMinBytes, '\0');
  head.resize(std::fread(head.data(), 1, head.size(), f->get()));
  if (head.empty()) return Error::New("empty file");
  if (format == "jxl") {
    const bool bare = head.starts_with("\xff\x0a");
    const bool boxed = head.starts_with(std::string_view("\0\0\0\x0cJXL \r\n\x87\n", 12));
    return bare || boxed ? Error() : Error::New("not a jxl");
  }
  auto detected = DetectFileFormat(path);
  if (!detected) return detected.error();
  if (*detected != format) return Error::New("not a " + format);
  auto cfg = readDecodeConfig(path);
  if (!cfg) return cfg.error();
  if (cfg->Width <= 0 || cfg->Height <= 0) return Error::New("no pixels");
  // A screen with no frame shows nothing. The first frame costs little beside the tool's own work,
  // up to a size that only a dimension bomb passes.
  if (format == "gif" && int64_t{cfg->Width} * cfg->Height <= int64_t{64} << 20) {
    if (auto frame = openImage(path); !frame) return frame.error();
  }
  return {};
}

Error CheckDecodeSize(std::string_view codec, int64_t w, int64_t h) {
  // Divided, not multiplied: an overlay's 32-bit sides would overflow the product.
  if (w <= 0 || h <= 0 || w <= maxDecodePixels / h) return {};
  return Error::New(fmt::format("{}: a {}x{} image is too large to decode", codec, w, h));
}

Error OutOfMemory(std::string_view what) { return Error::New(fmt::format("not enough memory to {} the image", what)); }

Result<std::pair<int, int>> GetDimensions(const std::string& path) {
  auto im = openImage(path);
  if (!im) return Fail(im.error());
  return std::pair{im->MaxX(), im->MaxY()};
}

}  // namespace quorv::img
