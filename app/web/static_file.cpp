// Static-file answers: content type, Last-Modified and If-Modified-Since, byte ranges, and the
// plain-text answers for files that cannot be opened.
#include "app/web/static_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace quorv::web {
namespace {

constexpr size_t kSniffLen = 512;
// Bytes read from the file per call of the body writer.
constexpr size_t kChunk = 64 * 1024;

// Closes the file once the last answer that streams from it is gone.
struct OpenFile {
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  const int fd;
};

// A piece of the body: literal text (multipart headers) or a span of the file.
struct Piece {
  std::string text;
  int64_t offset = 0;
  int64_t length = 0;  // file bytes; 0 for text
  int64_t size() const { return text.empty() ? length : static_cast<int64_t>(text.size()); }
};

struct Span {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeResult { kOk, kInvalid, kNoOverlap };

void plainError(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(text, "text/plain; charset=utf-8");
}

}  // namespace

void AnswerOpenError(httplib::Response& res, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return plainError(res, 404, "404 page not found");
    case EACCES:
    case EPERM:
      return plainError(res, 403, "403 Forbidden");
    default:
      return plainError(res, 500, "500 Internal Server Error");
  }
}

namespace {

// Reads up to n bytes at offset, retrying short reads; what was read (short only at the end of the
// file), or nullopt on a read error.
std::optional<std::string> readAt(int fd, int64_t offset, size_t n) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t k = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return std::nullopt;
    if (k == 0) break;
    got += static_cast<size_t>(k);
  }
  buf.resize(got);
  return buf;
}

// The request's ranges against a file of `size` bytes. httplib has parsed the header already:
// -1 marks a missing number, so (-1, n) is a suffix of n bytes and (a, -1) runs to the end.
RangeResult resolveRanges(const httplib::Ranges& ranges, int64_t size, std::vector<Span>& out) {
  bool noOverlap = false;
  for (const auto& [first, last] : ranges) {
    if (first < 0 && last < 0) return RangeResult::kInvalid;
    if (first < 0) {
      const int64_t n = std::min<int64_t>(last, size);
      if (n == 0) {
        noOverlap = true;
        continue;
      }
      out.push_back({size - n, n});
      continue;
    }
    if (first >= size) {
      noOverlap = true;
      continue;
    }
    const int64_t end = last < 0 ? size - 1 : std::min<int64_t>(last, size - 1);
    out.push_back({first, end - first + 1});
  }
  if (out.empty() && noOverlap) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

// A range request applies only while the file is the one the client's If-Range names (by date;
// there are no entity tags here).
bool rangesApply(const httplib::Request& req, int64_t mtime) {
  if (!req.has_header("If-Range")) return true;
  auto at = ParseHTTPDate(req.get_header_value("If-Range"));
  return at && mtime > 0 && *at == mtime;
}

std::string boundary() {
  std::random_device rd;
  std::array<uint32_t, 4> r{rd(), rd(), rd(), rd()};
  return fmt::format("{:08x}{:08x}{:08x}{:08x}", r[0], r[1], r[2], r[3]);
}

// Streams the pieces as the body of `res`.
void setBody(httplib::Response& res, std::shared_ptr<OpenFile> file, std::vector<Piece> pieces,
             const std::string& contentType) {
  int64_t total = 0;
  for (const Piece& p : pieces) total += p.size();
  if (total == 0) {
    // httplib sends no Content-Length for an empty provided body and ends the connection instead.
    res.set_content("", contentType);
    return;
  }
  res.set_content_provider(
      static_cast<size_t>(total), contentType,
      [file = std::move(file), pieces = std::move(pieces)](size_t offset, size_t, httplib::DataSink& sink) {
        int64_t at = static_cast<int64_t>(offset);
        for (const Piece& p : pieces) {
          if (at >= p.size()) {
            at -= p.size();
            continue;
          }
          if (!p.text.empty()) return sink.write(p.text.data() + at, p.text.size() - static_cast<size_t>(at));
          const size_t n = static_cast<size_t>(std::min<int64_t>(p.length - at, kChunk));
          auto bytes = readAt(file->fd, p.offset + at, n);
          // A file cut short since it was opened cannot give the length already announced.
          if (!bytes || bytes->empty()) return false;
          return sink.write(bytes->data(), bytes->size());
        }
        return false;
      });
}

// An ISO base media file (HEIF, AVIF) names what it is by the brands of its leading ftyp box: the
// major brand, then the compatible ones. AVIF before HEIC, as an AVIF file may list "mif1" first.
std::string isoMediaImageType(std::string_view head) {
  if (head.size() < 16 || head.substr(4, 4) != "ftyp") return "";
  const auto u8 = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
  const size_t boxSize = (u8(0) << 24) | (u8(1) << 16) | (u8(2) << 8) | u8(3);
  if (boxSize < 16) return "";
  std::vector<std::string_view> brands{head.substr(8, 4)};
  for (size_t at = 16; at + 4 <= std::min(boxSize, head.size()); at += 4) brands.push_back(head.substr(at, 4));
  const auto any = [&](std::initializer_list<std::string_view> names) {
    return std::ranges::any_of(brands, [&](std::string_view b) { return std::ranges::find(names, b) != names.end(); });
  };
  if (any({"avif", "avis"})) return "image/avif";
  if (any({"heic", "heix", "heim", "heis", "hevc", "hevx"})) return "image/heic";
  if (any({"mif1", "msf1"})) return "image/heif";
  return "";
}

}  // namespace

// If-None-Match takes precedence; without it, If-Modified-Since at or after the file's time (in
// whole seconds, as Last-Modified says) means the client's copy is current.
bool NotModified(const httplib::Request& req, int64_t mtime) {
  if (req.has_header("If-None-Match")) return false;
  if (mtime <= 0 || !req.has_header("If-Modified-Since")) return false;
  auto since = ParseHTTPDate(req.get_header_value("If-Modified-Since"));
  return since && mtime <= *since;
}

std::string ContentTypeByExtension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(path.substr(dot));
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".avif") return "image/avif";
  if (ext == ".jxl") return "image/jxl";
  if (ext == ".heic") return "image/heic";
  if (ext == ".heif") return "image/heif";
  return "";
}

std::string DetectContentType(std::string_view head) {
  head = head.substr(0, std::min(head.size(), kSniffLen));
  struct Sig {
    std::string_view prefix;
    const char* type;
  };
  static constexpr Sig sigs[] = {
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\xef\xbb\xbf", "text/plain; charset=utf-8"},
      {"\xfe\xff", "text/plain; charset=utf-16be"},
      {"\xff\xfe", "text/plain; charset=utf-16le"},
  };
  for (const Sig& s : sigs) {
    if (head.starts_with(s.prefix)) return s.type;
  }
  if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP") return "image/webp";
  if (std::string type = isoMediaImageType(head); !type.empty()) return type;
  // JPEG XL: a bare codestream, or the container's signature box.
  if (head.starts_with("\xff\x0a") || head.starts_with(std::string_view("\0\0\0\x0cJXL \r\n\x87\n", 12))) {
    return "image/jxl";
  }
  for (unsigned char c : head) {
    const bool binary = c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
    if (binary) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string HTTPDate(int64_t unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  const std::string s(text);
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), layout, &tm);
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

void ServeFile(Context& c, const std::string& path, bool (*accept)(int fd)) {
  httplib::Response& res = c.Res;
  // Non-blocking so that a FIFO in the file's place cannot hold the request; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return AnswerOpenError(res, errno);
  auto file = std::make_shared<OpenFile>(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return AnswerOpenError(res, errno);
  // Only regular files are answered: a directory or device in an image's place is not a picture.
  if (!S_ISREG(st.st_mode)) return AnswerOpenError(res, ENOENT);
  if (accept != nullptr && !accept(fd)) return c.NotFoundWithError("not an image");

  const int64_t size = st.st_size;
  const int64_t mtime = st.st_mtim.tv_sec;
  if (mtime > 0) res.set_header("Last-Modified", HTTPDate(mtime));
  if (NotModified(c.Req, mtime)) {
    res.status = 304;
    return;
  }

  std::string type = ContentTypeByExtension(path);
  if (type.empty()) {
    auto head = readAt(fd, 0, kSniffLen);
    if (!head) return plainError(res, 500, "500 Internal Server Error");
    type = DetectContentType(*head);
  }

  std::vector<Span> spans;
  if (!c.Ranges.empty() && rangesApply(c.Req, mtime)) {
    switch (resolveRanges(c.Ranges, size, spans)) {
      case RangeResult::kInvalid:
        return plainError(res, 416, "invalid range");
      case RangeResult::kNoOverlap:
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return plainError(res, 416, "invalid range: failed to overlap");
      case RangeResult::kOk:
        break;
    }
    // Ranges that add up to more than the file would make the answer larger than the file itself;
    // the whole file is the better answer then.
    int64_t sum = 0;
    for (const Span& s : spans) sum += s.length;
    if (sum > size) spans.clear();
  }

  res.set_header("Accept-Ranges", "bytes");
  if (spans.empty()) {
    res.status = 200;
    return setBody(res, std::move(file), {Piece{"", 0, size}}, type);
  }
  res.status = 206;
  if (spans.size() == 1) {
    const Span& s = spans.front();
    res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", s.start, s.start + s.length - 1, size));
    return setBody(res, std::move(file), {Piece{"", s.start, s.length}}, type);
  }
  const std::string b = boundary();
  std::vector<Piece> pieces;
  for (size_t i = 0; i < spans.size(); ++i) {
    const Span& s = spans[i];
    pieces.push_back(Piece{fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                                       i == 0 ? "" : "\r\n", b, s.start, s.start + s.length - 1, size, type),
                           0, 0});
    pieces.push_back(Piece{"", s.start, s.length});
  }
  pieces.push_back(Piece{fmt::format("\r\n--{}--\r\n", b), 0, 0});
  setBody(res, std::move(file), std::move(pieces), "multipart/byteranges; boundary=" + b);
}

}  // namespace quorv::web
