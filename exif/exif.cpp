// EXIF decoding: finding the EXIF block, mapping tags by name, following the sub-IFD pointers and
// cutting out the embedded JPEG thumbnail.
#include "exif/exif.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace quorv::exif {

namespace {

// The six-byte header that opens an EXIF APP1 payload and a raw EXIF block. The explicit length
// keeps the two trailing NUL bytes, which would otherwise end the literal.
constexpr std::string_view kExifHeader("Exif\0\0", 6);

// errNoIntro comes from exifReader when the first matching segment lacks the header.
// errInvalidData comes from the parser when the TIFF block holds no directory.
const Error errNoIntro = Error::New("exif: failed to find exif intro marker");
const Error errRawHeaderRead = Error::New("exif: unexpected raw exif header read error");
const Error errInvalidData = Error::New("Invalid exif data");

// The stream with a few already-read bytes put back in front of it.
class prefixStream : public tiff::Stream {
 public:
  // rest_ is held by reference, so the wrapped stream must outlive this object.
  prefixStream(std::string prefix, tiff::Stream& rest) : p_(std::move(prefix)), rest_(rest) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    // A read that spans the end of the prefix returns only what is left of the prefix, which is a
    // short read. Callers that need more, such as readCounted, read again and then reach rest_.
    if (i_ < p_.size()) {
      size_t k = std::min(n, p_.size() - i_);
      std::memcpy(buf, p_.data() + i_, k);
      i_ += k;
      return k;
    }
    return rest_.Read(buf, n);
  }

 private:
  std::string p_;
  size_t i_ = 0;
  tiff::Stream& rest_;
};

// A 4096-byte read-ahead buffer: the segment scan goes byte by byte.
class bufStream : public tiff::Stream {
 public:
  explicit bufStream(tiff::Stream& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    // With the buffer empty, a request of 4096 bytes or more reads straight from r_ without
    // copying through b_. Smaller requests refill the buffer first.
    if (i_ == len_) {
      if (n >= sizeof b_) return r_.Read(buf, n);
      if (auto e = fill()) return Fail(e);
    }
    size_t k = std::min(n, len_ - i_);
    std::memcpy(buf, b_ + i_, k);
    i_ += k;
    return k;
  }
  Result<uint8_t> ReadByte() {
    if (i_ == len_) {
      if (auto e = fill()) return Fail(e);
    }
    return static_cast<uint8_t>(b_[i_++]);
  }

 private:
  // tiff::ErrEOF comes only when the buffer is empty and a refill yields zero bytes. Bytes read
  // ahead into b_ are lost with the object, so the wrapped stream ends up past whatever the caller
  // consumed.
  Error fill() {
    auto k = r_.Read(b_, sizeof b_);
    if (!k) return k.error();
    if (*k == 0) return tiff::ErrEOF;
    i_ = 0;
    len_ = *k;
    return {};
  }
  tiff::Stream& r_;
  char b_[4096];
  size_t i_ = 0, len_ = 0;
};

// The parser registered at start-up: loads IFD0, IFD1 and the three sub-IFDs.
class parser : public Parser {
 public:
  // IFD0 and IFD1 fill the one map. IFD1 is loaded with thumbnailFields, so its 0x0201/0x0202
  // entries get the Thumb names and do not replace IFD0's JPEGInterchangeFormat entries.
  Error Parse(Exif& x) override {
    if (x.Tiff.Dirs.empty()) return errInvalidData;
    x.LoadTags(x.Tiff.Dirs[0], exifFields, false);
    if (x.Tiff.Dirs.size() >= 2) x.LoadTags(x.Tiff.Dirs[1], thumbnailFields, false);
    // The Interoperability pointer lives in the EXIF sub-IFD, so it is loaded last.
    std::map<int, Error> failed;
    // Every stage runs even when an earlier one failed, and the map key is that stage's index into
    // stagePrefix. Sub-IFD tags join the same map, so an EXIF sub-IFD tag replaces an IFD0 tag of
    // the same name.
    if (auto e = loadSubDir(x, ExifIFDPointer, exifFields)) failed[0] = e;
    if (auto e = loadSubDir(x, GPSInfoIFDPointer, gpsFields)) failed[1] = e;
    if (auto e = loadSubDir(x, InteroperabilityIFDPointer, interopFields)) failed[2] = e;
    if (!failed.empty()) return tiffErrors(failed);
    return {};
  }
};

// A function-local static is built on first call. A RegisterParsers call from another file's
// static initialiser therefore finds the list ready, whatever the order of initialisation.
std::vector<Parser*>& parserList() {
  static std::vector<Parser*> list;
  return list;
}

// Runs during static initialisation. p is a function-local static, so the pointer stored in the
// list stays valid for the life of the program.
const bool registered = [] {
  static parser p;
  RegisterParsers(&p);
  return true;
}();

// Reads up to n bytes, repeating reads; gives how many arrived and the error that stopped it.
std::pair<size_t, Error> readCounted(tiff::Stream& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(buf + got, n - got);
    // A zero-byte read counts as end of stream. With nothing read yet the error stays EOF; after a
    // partial read it becomes ErrUnexpectedEOF. For the 4-byte header, 0 bytes give "got 0, EOF"
    // and 2 bytes give "got 2, unexpected EOF".
    if (!k || *k == 0) {
      Error e = k ? tiff::ErrEOF : k.error();
      if (e == tiff::ErrEOF && got > 0) e = tiff::ErrUnexpectedEOF;
      return {got, e};
    }
    got += *k;
  }
  return {got, {}};
}

// A TIFF decode failure gives no Exif. Otherwise parsers run in list order until the first
// failure. A stage error from tiffErrors passes up as it is; any other error is wrapped with the
// parser's index. res.x stays set in both cases.
DecodeResult decodeBlock(std::string block) {
  auto t = tiff::Decode(std::string_view(block));
  if (!t) return {std::nullopt, decodeError(t.error())};
  DecodeResult res;
  res.x.emplace();
  res.x->Tiff = std::move(*t);
  res.x->Raw = std::move(block);
  const auto& list = parsers();
  for (size_t i = 0; i < list.size(); i++) {
    if (auto e = list[i]->Parse(*res.x)) {
      res.err = isTiffErrors(e) ? e : Error::New(fmt::format("exif: parser {} failed ({})", i, e.Text()));
      break;
    }
  }
  return res;
}

}  // namespace

Parser::~Parser() = default;

void RegisterParsers(Parser* p) { parserList().push_back(p); }
const std::vector<Parser*>& parsers() { return parserList(); }

// ---- errors ----

Error decodeError(const Error& cause) { return Error::New(fmt::format("exif: decode failed ({}) ", cause.Text())); }

Error TagNotPresentError(const FieldName& name) {
  return Error::New(fmt::format("exif: tag {} is not present", quote(name)));
}

// Stages come out in ascending key order. Each line ends with a newline and another newline
// separates lines, so two stages give a blank line between them. A key outside stagePrefix gets an
// empty head, as in ": text".
Error tiffErrors(const std::map<int, Error>& stages) {
  std::string text;
  bool first = true;
  for (const auto& [stage, e] : stages) {
    if (!first) text += "\n";
    first = false;
    bool known = stage >= 0 && static_cast<size_t>(stage) < stagePrefix.size();
    text += fmt::format("{}: {}\n", known ? std::string_view(stagePrefix[stage]) : std::string_view(), e.Text());
  }
  return Error::New(std::move(text));
}

// Recognises a stage error only by its text starting with one of the prefixes followed by ": ".
// Any other error worded that way counts too.
bool isTiffErrors(const Error& e) {
  if (!e) return false;
  const std::string& t = e.Text();
  return std::any_of(stagePrefix.begin(), stagePrefix.end(),
                     [&](const std::string& p) { return t.starts_with(p + ": "); });
}

// ASCII controls and DEL get their C escape or \x with two hex digits. Quotes and backslashes are
// escaped; other printable ASCII is copied.
std::string quote(std::string_view s) {
  std::string out = "\"";
  auto hex = [&](unsigned v, int digits, const char* prefix) { out += fmt::format("{}{:0{}x}", prefix, v, digits); };
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
          if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
          } else {
            hex(c, 2, "\\x");
          }
      }
      i++;
      continue;
    }
    // A multi-byte UTF-8 sequence stays as it is when valid and printable.
    int len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    uint32_t r = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; k++) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      r = r << 6 | (cc & 0x3F);
    }
    if (ok) {
      // Rejects overlong three- and four-byte forms, code points past 0x10FFFF, and UTF-16
      // surrogates.
      ok = !(len == 3 && r < 0x800) && !(len == 4 && (r < 0x10000 || r > 0x10FFFF)) && !(r >= 0xD800 && r <= 0xDFFF);
    }
    if (!ok) {
      hex(c, 2, "\\x");
      i++;
      continue;
    }
    if (r < 0xA0 || r == 0xAD || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) {
      hex(r, 4, "\\u");
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += "\"";
  return out;
}

// ---- Exif ----

Result<tiff::Tag> Exif::Get(const FieldName& name) const {
  auto it = main.find(name);
  if (it == main.end()) return Fail(TagNotPresentError(name));
  return it->second;
}

void Exif::LoadTags(const tiff::Dir& d, const FieldTable& fields, bool showMissing) {
  for (const auto& t : d.Tags) {
    auto it = fields.find(t.Id);
    if (it != fields.end()) {
      main[it->second] = t;
    } else if (showMissing) {
      main[fmt::format("0x{:04x}", t.Id)] = t;
    }
  }
}

Result<std::string> Exif::JpegThumbnail() const {
  auto offTag = Get(ThumbJPEGInterchangeFormat);
  if (!offTag) return Fail(offTag.error());
  auto off = offTag->Int(0);
  if (!off) return Fail(off.error());
  auto lenTag = Get(ThumbJPEGInterchangeFormatLength);
  if (!lenTag) return Fail(lenTag.error());
  auto len = lenTag->Int(0);
  if (!len) return Fail(len.error());
  auto size = static_cast<int64_t>(Raw.size());
  // Comparing len with size - off, rather than off + len with size, cannot overflow. With a
  // 100-byte block, offset 40 and length 1000 fail since 1000 > 60. An offset of 0xFFFFFFF0 fails
  // on off > size before any subtraction.
  if (*off < 0 || *len < 0 || *off > size || *len > size - *off) {
    return Fail(Error::New(fmt::format("exif: thumbnail at offset {} with length {} lies outside the {}-byte EXIF block",
                                       *off, *len, size)));
  }
  return Raw.substr(static_cast<size_t>(*off), static_cast<size_t>(*len));
}

Error loadSubDir(Exif& x, const FieldName& ptr, const FieldTable& fields) {
  auto tag = x.Get(ptr);
  // A missing pointer, or one that does not convert to an integer (a rational, say), is skipped
  // without error, so that sub-IFD is simply not loaded.
  if (!tag) return {};
  auto offset = tag->Int64(0);
  if (!offset) return {};
  tiff::ByteReader r(x.Raw);
  if (auto e = r.Seek(*offset)) return Error::New(fmt::format("exif: seek to sub-IFD {} failed: {}", ptr, e.Text()));
  // The sub-IFD is decoded from Raw because its offset counts from the TIFF header. Only the
  // directory in d->first is loaded.
  auto d = tiff::DecodeDir(r, x.Tiff.Order);
  if (!d) return Error::New(fmt::format("exif: sub-IFD {} decode failed: {}", ptr, d.error().Text()));
  x.LoadTags(d->first, fields, false);
  return {};
}

// ---- locating the block ----

Result<std::string_view> appSec::exifReader() const {
  // The result is a view into data, so it is valid only while this appSec lives. Decode copies it
  // into a string before sec goes away.
  if (data.size() < kExifHeader.size() || std::string_view(data).substr(0, kExifHeader.size()) != kExifHeader) {
    return Fail(errNoIntro);
  }
  return std::string_view(data).substr(kExifHeader.size());
}

Result<appSec> newAppSec(uint8_t marker, tiff::Stream& r) {
  // bufStream reads ahead, so r is left at a position past the segment that cannot be relied on.
  bufStream br(r);
  appSec sec;
  sec.marker = marker;
  int dataLen = 0;
  // A segment whose length field is 2 has no data and leaves dataLen at 0, so the scan goes on to
  // the next matching marker. The first matching segment with data ends the scan even when it is
  // not EXIF, as with XMP in an APP1.
  while (dataLen == 0) {
    // The scan goes byte by byte and does not follow segment lengths.
    for (;;) {
      auto b = br.ReadByte();
      if (!b) return Fail(b.error());
      if (*b == 0xFF) break;
    }
    auto m = br.ReadByte();
    if (!m) return Fail(m.error());
    if (*m != marker) continue;
    char l[2];
    if (auto k = tiff::ReadFull(br, l, sizeof l); !k) return Fail(k.error());
    // The big-endian length counts its own two bytes: a length of 16 leaves 14 bytes of data.
    dataLen = static_cast<int>(tiff::Get16(tiff::ByteOrder::BigEndian, l)) - 2;
  }
  if (dataLen < 0) return sec;  // a length field of 0 or 1: empty data
  sec.data.resize(static_cast<size_t>(dataLen));
  if (auto k = tiff::ReadFull(br, sec.data.data(), sec.data.size()); !k) return Fail(k.error());
  return sec;
}

DecodeResult Decode(tiff::Stream& r) {
  char head[4];
  auto [got, err] = readCounted(r, head, sizeof head);
  if (err) return {std::nullopt, Error::New(fmt::format("exif: error reading 4 byte header, got {}, {}", got, err.Text()))};
  std::string_view h(head, 4);
  bool isTiff = h == std::string_view("II*\0", 4) || h == std::string_view("MM\0*", 4);
  bool isRawExif = h == "Exif";
  // prefixStream puts the four bytes back, so every path below reads the stream from its first
  // byte. The raw check re-reads them as the start of its six bytes.
  prefixStream all(std::string(h), r);

  if (isRawExif) {
    char raw[6];
    // After "Exif", at least two more bytes are needed; a shorter stream gives errRawHeaderRead,
    // whatever the read error was. Once the header matches, all stands at the TIFF header and the
    // rest of the stream becomes the block.
    if (auto [n, e] = readCounted(all, raw, sizeof raw); e) return {std::nullopt, errRawHeaderRead};
    if (std::string_view(raw, 6) != kExifHeader) {
      return {std::nullopt, Error::New(fmt::format("exif: unexpected raw exif header; got {}, want {}",
                                                   quote(std::string_view(raw, 6)), quote(kExifHeader)))};
    }
    isTiff = true;
  }
  if (isTiff) {
    auto block = tiff::ReadAll(all);
    // The read error's own text is dropped; only this fixed cause is reported.
    if (!block) return {std::nullopt, decodeError(Error::New("tiff: could not read data"))};
    return decodeBlock(std::move(*block));
  }
  // Anything that is neither TIFF nor raw EXIF is scanned as a JPEG for its first APP1 (0xE1)
  // segment. A stream with none ends with the scan's EOF.
  auto sec = newAppSec(0xE1, all);
  if (!sec) return {std::nullopt, sec.error()};
  auto block = sec->exifReader();
  if (!block) return {std::nullopt, block.error()};
  return decodeBlock(std::string(*block));
}

DecodeResult Decode(std::string_view bytes) {
  tiff::BytesStream s{std::string(bytes)};
  return exif::Decode(s);
}

Result<std::string> GetThumbnail(int fd) {
  tiff::FdStream s(fd);
  auto res = exif::Decode(s);
  // Decode returns an empty error only from decodeBlock, which then always sets x, so the
  // dereference below has an Exif.
  if (res.err) return Fail(res.err);
  return res.x->JpegThumbnail();
}

}  // namespace quorv::exif
