// JPEG marker segments: reading them off a stream, editing APP1 segments, and byte-exact reassembly.
#include "app/util/img/jpg_chunk.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "app/log.h"

namespace quorv::img {

namespace {

// SOI and EOI are the only markers read without a length field; a segment of type APP1 may be a
// key/value pair.
constexpr uint8_t kSOI = 0xD8, kEOI = 0xD9, kAPP1 = 0xE1;

// bytesReader's seek returns this when a move would land before the first byte, and then leaves
// the position unchanged.
const Error errNegativeSeek = Error::New("seek: negative position");

// The big-endian value counts its own 2 bytes: 16 data bytes give 18, written as 0x00 0x12.
std::string lengthField(size_t dataLen) {
  size_t n = dataLen + 2;
  return {static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

// Reads come from a tiff::BytesStream over the owned string. Seeking moves that stream's position
// pos_ directly.
class bytesReader : public Reader {
 public:
  explicit bytesReader(std::string b) : s_(std::move(b)) {}
  Result<size_t> Read(char* buf, size_t n) override { return s_.Read(buf, n); }
  Error SeekCurrent(int64_t delta) override { return s_.seek(delta); }

 private:
  struct stream : tiff::BytesStream {
    using BytesStream::BytesStream;
    Error seek(int64_t delta) {
      if (pos_ + delta < 0) return errNegativeSeek;
      pos_ += delta;
      return {};
    }
  } s_;
};

// Reads go through tiff::FdStream, but seeking calls lseek on the descriptor itself. The file
// position therefore moves relative to where the descriptor currently is.
class fileReader : public Reader {
 public:
  explicit fileReader(int fd) : s_(fd), fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override { return s_.Read(buf, n); }
  Error SeekCurrent(int64_t delta) override {
    if (::lseek(fd_, delta, SEEK_CUR) < 0) return Error::New("seek: " + ErrnoText(errno));
    return {};
  }

 private:
  tiff::FdStream s_;
  int fd_;
};

}  // namespace

Reader::~Reader() = default;

std::unique_ptr<Reader> NewBytesReader(std::string bytes) { return std::make_unique<bytesReader>(std::move(bytes)); }
std::unique_ptr<Reader> NewFileReader(int fd) { return std::make_unique<fileReader>(fd); }

// ---- JPGChunk ----

uint8_t JPGChunk::Type() const { return mark.size() < 2 ? 0 : static_cast<uint8_t>(mark[1]); }

// Only the marker changes; the length field and the data stay as they were.
void JPGChunk::SetType(uint8_t t) { mark = {'\xFF', static_cast<char>(t)}; }

// Clearing the length field makes Bytes give the bare marker, as for SOI and EOI.
void JPGChunk::SetData(std::string d) {
  data = std::move(d);
  if (data.empty()) {
    length.clear();
  } else {
    length = lengthField(data.size());
  }
}

// The extra 2 is the marker. An APP1 with 16 data bytes gives 2 + 16 + 2 = 20.
uint32_t JPGChunk::Length() const { return static_cast<uint32_t>(length.size() + data.size() + 2); }

std::string JPGChunk::Bytes() const { return mark + length + data; }

std::string JPGChunk::String() const {
  std::string hex;
  for (unsigned char c : mark) hex += fmt::format("{:02X}", c);
  std::string bytes = "[";
  size_t n = std::min<size_t>(20, data.size());
  for (size_t i = 0; i < n; i++) {
    if (i) bytes += ' ';
    bytes += std::to_string(static_cast<unsigned char>(data[i]));
  }
  bytes += ']';
  return fmt::format("<{} {} {}>", hex, Length(), bytes);
}

// A segment of type APP1 whose data has no zero byte gets no view. The key is copied, while the
// value views data.
std::optional<APP1> JPGChunk::App1() const {
  if (Type() != kAPP1) return std::nullopt;
  auto z = data.find('\0');
  if (z == std::string::npos) return std::nullopt;
  return APP1{data.substr(0, z), std::string_view(data).substr(z + 1)};
}

JPGChunkPtr APP1::chunk() const {
  std::string d;
  d.reserve(Key.size() + 1 + Value.size());
  d.append(Key).push_back('\0');
  d.append(Value);
  auto c = std::make_shared<JPGChunk>();
  c->SetType(kAPP1);
  c->SetData(std::move(d));
  return c;
}

// ---- JPGChunks ----

std::pair<JPGChunkPtr, int> JPGChunks::Next(const std::function<bool(const JPGChunk&)>& pred) const {
  for (size_t i = 0; i < Chunks.size(); i++) {
    if (pred(*Chunks[i])) return {Chunks[i], static_cast<int>(i)};
  }
  return {nullptr, -1};
}

std::pair<std::optional<APP1>, int> JPGChunks::GetFirstApp1() const {
  // App1 runs once inside the predicate and again here to build the returned view.
  auto [c, i] = Next([](const JPGChunk& c) { return c.App1().has_value(); });
  if (!c) return {std::nullopt, -1};
  return {c->App1(), i};
}

JPGChunkPtr JPGChunks::GetExif() const {
  return Next([](const JPGChunk& c) {
           auto a = c.App1();
           return a && a->Key == "Exif";
         })
      .first;
}

void JPGChunks::SetFirstApp1(const APP1& a) {
  auto seg = a.chunk();  // copy first: a may view a segment of this very list
  // When there is no APP1 (-1) or it is at index 0, the segment goes at index 1, behind the first
  // segment. For [SOI, APP0, APP1], it goes at 2 and the old APP1 moves to 3.
  int at = std::max(GetFirstApp1().second, 1);
  // An empty list gets the segment as its only one.
  at = std::min(at, static_cast<int>(Chunks.size()));
  Chunks.insert(Chunks.begin() + at, std::move(seg));
}

// Only the listed segments are written; the unparsed remainder is not included.
std::string JPGChunks::Data() const {
  std::string out;
  for (const auto& c : Chunks) out += c->Bytes();
  return out;
}

Result<std::string> JPGChunks::Bytes() {
  // The remainder is read at most once. After a failed read, left stays empty, so the next call
  // tries again.
  if (rest_ && !rest_->left) {
    auto left = tiff::ReadAll(*rest_->r);
    if (!left) return Fail(left.error());
    rest_->left = std::move(*left);
  }
  std::string out = Data();
  if (rest_) out += *rest_->left;
  return out;
}

// ---- parsing ----

Result<JPGChunk> ParserJPGChunkFromReader(Reader& r) {
  char m[2] = {0, 0};
  auto n = r.Read(m, 2);
  if (!n) return Fail(n.error());
  // This counts every byte taken, so that invalid() can move the reader back exactly to the
  // segment's start.
  auto consumed = static_cast<int64_t>(*n);
  auto invalid = [&]() -> Result<JPGChunk> {
    if (auto e = r.SeekCurrent(-consumed)) return Fail(e);
    return Fail(ErrInvalidChunkStart);
  };
  // A read that gave a single byte leaves the type as 0, which is rejected below.
  auto type = static_cast<uint8_t>(*n == 2 ? m[1] : 0);
  if (*n == 0 || static_cast<uint8_t>(m[0]) != 0xFF) return invalid();
  // 0x00 and 0xFF after an 0xFF do not start a marker.
  if (type == 0x00 || type == 0xFF) return invalid();
  JPGChunk c;
  c.mark.assign(m, 2);
  if (type == kSOI || type == kEOI) return c;

  char l[2];
  // A length field cut off by the end of input is returned as an error. The reader is not moved
  // back in that case.
  if (auto k = tiff::ReadFull(r, l, 2); !k) return Fail(k.error());
  consumed += 2;
  // Length bytes 0x00 0x10 give 16 - 2 = 14 data bytes.
  int dataLen = (static_cast<uint8_t>(l[0]) << 8 | static_cast<uint8_t>(l[1])) - 2;
  // A length field of 0 or 1 cannot count itself: no segment starts here.
  if (dataLen < 0) return invalid();
  c.length.assign(l, 2);

  c.data.resize(static_cast<size_t>(dataLen));
  size_t got = 0;
  // There is only one Read call here. Getting fewer bytes than the length asks for counts as a
  // segment cut short.
  if (dataLen > 0) {
    auto k = r.Read(c.data.data(), c.data.size());
    if (!k) return Fail(k.error());
    got = *k;
  }
  if (got < c.data.size()) {
    log::Println(fmt::format("data short, total {}, needed {}", got, dataLen));
    // The partial data is included in the move back. Marker 2, length 2 and 5 data bytes move the
    // reader back 9 bytes.
    consumed += static_cast<int64_t>(got);
    return invalid();
  }
  return c;
}

Result<JPGChunks> ParseJPGChunksFromReader(std::unique_ptr<Reader> r) {
  JPGChunks out;
  for (;;) {
    auto c = ParserJPGChunkFromReader(*r);
    // Any error other than ErrInvalidChunkStart, such as ErrEOF at a segment boundary, fails the
    // whole parse.
    if (!c) {
      if (c.error() == ErrInvalidChunkStart) break;
      return Fail(c.error());
    }
    out.Chunks.push_back(std::make_shared<JPGChunk>(std::move(*c)));
  }
  // The reader sits at the first byte that did not start a segment, ready for Bytes to read the
  // rest.
  out.rest_ = std::make_shared<JPGChunks::remainder>();
  out.rest_->r = std::move(r);
  return out;
}

Result<JPGChunks> ParseJPGChunks(std::string bytes) { return ParseJPGChunksFromReader(NewBytesReader(std::move(bytes))); }

}  // namespace quorv::img
