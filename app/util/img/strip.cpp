// Removing XMP packets and the EXIF thumbnail from a parsed JPEG, in memory.
//
// The thumbnail goes by cutting the EXIF block at IFD1's offset and clearing IFD0's link to it. That
// is only sound when everything the kept directories refer to lies in front of IFD1, as cameras and
// editors lay it out; a block arranged otherwise is left as it is rather than written with offsets
// that point past its new end.
#include "app/util/img/strip.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "app/log.h"
#include "app/util/img/jpg_chunk.h"

namespace quorv::img {

namespace {

// The first 20 bytes of the XMP namespace identifier that opens an XMP APP1 segment; the standard
// ("http://ns.adobe.com/xap/1.0/") and the extended ("http://ns.adobe.com/xmp/extension/") identifier
// share them.
constexpr std::string_view kXMPPrefix = "http://ns.adobe.com/";
static_assert(kXMPPrefix.size() == 20);

constexpr std::string_view kExifHeader("Exif\0\0", 6);

const Error errTiffLength = Error::New("tiff length < 8");
const Error errNotTiff = Error::New("not tiffBuf");

// More directories than any camera writes; a crafted pointer web must not make the check expensive.
constexpr size_t kMaxCheckedDirs = 16;

bool isXMP(const JPGChunk& c) {
  return c.isApp1() && c.data.size() >= kXMPPrefix.size() && std::string_view(c.data).substr(0, kXMPPrefix.size()) == kXMPPrefix;
}

bool isSubIFDPointer(uint16_t id) { return id == 0x8769 || id == 0x8825 || id == 0xA005; }

// The first value of an integer entry as the EXIF decoder would read it; nullopt for other types.
std::optional<int64_t> firstInt(tiff::ByteOrder o, uint16_t type, const char* v) {
  switch (type) {
    case tiff::DTByte: return static_cast<uint8_t>(v[0]);
    case tiff::DTSByte: return static_cast<int8_t>(v[0]);
    case tiff::DTShort: return tiff::Get16(o, v);
    case tiff::DTSShort: return static_cast<int16_t>(tiff::Get16(o, v));
    case tiff::DTLong: return tiff::Get32(o, v);
    case tiff::DTSLong: return static_cast<int32_t>(tiff::Get32(o, v));
    default: return std::nullopt;
  }
}

// True when IFD0, the sub-IFDs it leads to (EXIF, GPS, Interoperability, however nested) and every
// value they hold, maker notes included, lie wholly in the first cut bytes of the block.
bool everythingBefore(const Tiff& t, uint64_t cut) {
  auto block = t.raw;
  auto o = t.Order;
  if (cut < 8 || cut > block.size()) return false;
  std::vector<int64_t> todo = {t.Ifds[0].raw.data() - block.data()};
  std::set<int64_t> seen;
  while (!todo.empty()) {
    int64_t d = todo.back();
    todo.pop_back();
    if (!seen.insert(d).second) continue;
    if (seen.size() > kMaxCheckedDirs) return false;
    if (d < 0 || static_cast<uint64_t>(d) + 2 > cut) return false;
    const char* dir = block.data() + d;
    uint64_t n = tiff::Get16(o, dir);
    if (static_cast<uint64_t>(d) + 2 + 12 * n + 4 > cut) return false;
    for (uint64_t i = 0; i < n; i++) {
      const char* e = dir + 2 + 12 * i;
      uint16_t id = tiff::Get16(o, e), type = tiff::Get16(o, e + 2);
      uint64_t size = uint64_t{tiff::typeSize(type)} * tiff::Get32(o, e + 4);
      const char* value = e + 8;
      if (size > 4) {
        uint64_t off = tiff::Get32(o, e + 8);
        if (off + size > cut) return false;
        value = block.data() + off;
      }
      if (size == 0 || !isSubIFDPointer(id)) continue;
      if (auto p = firstInt(o, type, value); p && *p >= 0) todo.push_back(*p);
    }
  }
  return true;
}

}  // namespace

void IFD::SetNextIfdOffset(uint32_t v) { tiff::Put32(order, raw.data() + EndPosition, v); }

Result<IFD> parseIFD(std::span<char> buf, tiff::ByteOrder order) {
  if (buf.size() < 2) {
    return Fail(Error::New(fmt::format("tiff: IFD entry count needs 2 bytes, {} left in the block", buf.size())));
  }
  IFD d;
  d.raw = buf;
  d.order = order;
  d.TagCount = tiff::Get16(order, buf.data());
  d.EndPosition = static_cast<uint16_t>(2 + 12 * d.TagCount);
  if (size_t{d.EndPosition} + 4 > buf.size()) {
    return Fail(Error::New(fmt::format("tiff: next-IFD field at {} of an IFD with {} entries lies past the {} bytes left in the block",
                                       d.EndPosition, d.TagCount, buf.size())));
  }
  d.NextIfdOffset = tiff::Get32(order, buf.data() + d.EndPosition);
  // Compared with what is left after this directory, not with the block: a link into the last bytes
  // of the block ends the chain too.
  if (d.NextIfdOffset > buf.size()) d.NextIfdOffset = 0;
  return d;
}

Result<std::optional<IFD>> nextIFD(std::span<char> block, const IFD& ifd, tiff::ByteOrder order) {
  if (ifd.NextIfdOffset == 0) return std::optional<IFD>();
  if (ifd.NextIfdOffset > block.size()) {
    return Fail(Error::New(fmt::format("tiff: IFD offset {} past the end of the {}-byte block", ifd.NextIfdOffset, block.size())));
  }
  auto next = parseIFD(block.subspan(ifd.NextIfdOffset), order);
  if (!next) return Fail(next.error());
  return std::optional<IFD>(*next);
}

Result<Tiff> parseTiff(std::span<char> block) {
  if (block.size() < 8) return Fail(errTiffLength);
  Tiff t;
  t.raw = block;
  t.Order = block[0] == 'M' && block[1] == 'M' ? tiff::ByteOrder::BigEndian : tiff::ByteOrder::LittleEndian;
  if (tiff::Get16(t.Order, block.data() + 2) != 42) return Fail(errNotTiff);
  uint32_t first = tiff::Get32(t.Order, block.data() + 4);
  if (first > block.size()) {
    return Fail(Error::New(fmt::format("tiff: IFD offset {} past the end of the {}-byte block", first, block.size())));
  }
  auto ifd0 = parseIFD(block.subspan(first), t.Order);
  if (!ifd0) return Fail(ifd0.error());
  t.Ifds.push_back(*ifd0);
  std::set<uint32_t> visited = {first};
  while (t.Ifds.back().NextIfdOffset != 0) {
    // A chain that loops back ends quietly: the directories read so far are all there is.
    if (!visited.insert(t.Ifds.back().NextIfdOffset).second) break;
    auto next = nextIFD(block, t.Ifds.back(), t.Order);
    if (!next) return Fail(next.error());
    t.Ifds.push_back(**next);
  }
  return t;
}

void JPGChunks::StripXMP() {
  std::vector<JPGChunkPtr> kept;
  kept.reserve(Chunks.size());
  for (auto& c : Chunks) {
    if (!isXMP(*c)) kept.push_back(c);
  }
  Chunks = std::move(kept);
}

Error JPGChunks::StripThumbnail() {
  for (auto& c : Chunks) {
    auto a = c->App1();
    if (!a || a->Key != "Exif") continue;
    log::Println(fmt::format("get exif {}", c->Length()));
    std::span<char> block;
    if (c->data.size() >= kExifHeader.size()) block = std::span<char>(c->data).subspan(kExifHeader.size());
    auto t = parseTiff(block);
    if (!t) return t.error();
    if (t->Ifds.size() < 2) return {};
    uint32_t cut = t->Ifds[0].NextIfdOffset;
    // Checked before any write, so a segment is either stripped whole or not touched.
    if (!everythingBefore(*t, cut)) continue;
    t->Ifds[0].SetNextIfdOffset(0);
    std::string d = std::move(c->data);
    d.resize(kExifHeader.size() + cut);
    c->SetData(std::move(d));
    log::Println(fmt::format("get exif after {}", c->Length()));
  }
  return {};
}

}  // namespace quorv::img
