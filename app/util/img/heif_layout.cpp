// ISO-BMFF boxes of the meta box, as far as grids and overlays need them. See heif_layout.h.
#include "app/util/img/heif_layout.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/util/img/format.h"

namespace quorv::img {
namespace {

// The meta box of a picture is a few kilobytes; one of more than this is not read here.
constexpr uint64_t kMaxMetaBytes = 16u << 20;
// A grid or overlay description: a few bytes per tile.
constexpr uint64_t kMaxDerivedBytes = 1u << 20;

const Error errorCutShort = Error::New("heif: the description of a derived image is cut short");

// Big-endian fields of a box's payload; reading past the end marks the cursor bad and gives 0.
class Cursor {
 public:
  explicit Cursor(std::string_view b) : b_(b) {}
  uint64_t U(int bytes) {
    if (bytes < 0 || static_cast<size_t>(bytes) > b_.size() - std::min(at_, b_.size())) {
      bad_ = true;
      at_ = b_.size();
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(b_[at_++]);
    return v;
  }
  uint32_t U8() { return static_cast<uint32_t>(U(1)); }
  uint32_t U16() { return static_cast<uint32_t>(U(2)); }
  uint32_t U32() { return static_cast<uint32_t>(U(4)); }
  int64_t S(int bytes) {  // two's complement of `bytes` bytes
    const uint64_t v = U(bytes);
    const uint64_t sign = uint64_t{1} << (8 * bytes - 1);
    return static_cast<int64_t>(v ^ sign) - static_cast<int64_t>(sign);
  }
  std::string_view Rest() const { return b_.substr(std::min(at_, b_.size())); }
  bool Bad() const { return bad_; }

 private:
  std::string_view b_;
  size_t at_ = 0;
  bool bad_ = false;
};

struct Box {
  std::string type;
  std::string_view payload;
};

// The boxes one after the other in b; a box that runs past the end ends the list, marked bad.
std::vector<Box> children(std::string_view b, bool* bad) {
  std::vector<Box> out;
  size_t at = 0;
  while (b.size() - at >= 8) {
    Cursor c(b.substr(at));
    uint64_t size = c.U32();
    std::string type(b.substr(at + 4, 4));
    c.U32();
    size_t header = 8;
    if (size == 1) {
      size = c.U(8);
      header = 16;
    } else if (size == 0) {
      size = b.size() - at;
    }
    if (c.Bad() || size < header || size > b.size() - at) {
      *bad = true;
      break;
    }
    out.push_back(Box{std::move(type), b.substr(at + header, size - header)});
    at += size;
  }
  return out;
}

struct Extent {
  uint64_t offset = 0, length = 0;
};
struct Location {
  int method = 0;  // 0 file offsets, 1 idat offsets
  std::vector<Extent> extents;
};
struct Size {
  uint32_t w = 0, h = 0;
};

struct Meta {
  std::map<uint32_t, std::string> types;               // item id -> item type
  std::map<uint32_t, Location> locations;              // item id -> where its data is
  std::map<uint32_t, std::vector<uint32_t>> tiles;     // derived item id -> dimg references
  std::map<uint32_t, Size> sizes;                      // item id -> ispe
  std::string_view idat;
};

bool readIinf(std::string_view p, Meta* m) {
  Cursor c(p);
  const uint32_t version = c.U8();
  c.U(3);
  c.U(version == 0 ? 2 : 4);
  if (c.Bad()) return false;
  bool bad = false;
  for (const Box& e : children(c.Rest(), &bad)) {
    if (e.type != "infe") continue;
    Cursor i(e.payload);
    const uint32_t v = i.U8();
    i.U(3);
    if (v < 2) continue;
    const uint32_t id = static_cast<uint32_t>(i.U(v == 2 ? 2 : 4));
    i.U16();
    const std::string_view rest = i.Rest();
    if (i.Bad() || rest.size() < 4) return false;
    m->types[id] = std::string(rest.substr(0, 4));
  }
  return !bad;
}

bool readIloc(std::string_view p, Meta* m) {
  Cursor c(p);
  const uint32_t version = c.U8();
  c.U(3);
  const uint32_t sizes = c.U8();
  const int offsetSize = static_cast<int>(sizes >> 4), lengthSize = static_cast<int>(sizes & 15);
  const uint32_t more = c.U8();
  const int baseSize = static_cast<int>(more >> 4);
  const int indexSize = version == 1 || version == 2 ? static_cast<int>(more & 15) : 0;
  if (version > 2) return false;
  const uint64_t count = c.U(version < 2 ? 2 : 4);
  for (uint64_t k = 0; k < count && !c.Bad(); ++k) {
    const uint32_t id = static_cast<uint32_t>(c.U(version < 2 ? 2 : 4));
    Location loc;
    if (version == 1 || version == 2) loc.method = static_cast<int>(c.U16() & 15);
    c.U16();  // data reference index
    const uint64_t base = c.U(baseSize);
    const uint32_t extents = c.U16();
    for (uint32_t e = 0; e < extents && !c.Bad(); ++e) {
      c.U(indexSize);
      const uint64_t offset = c.U(offsetSize);
      const uint64_t length = c.U(lengthSize);
      loc.extents.push_back(Extent{base + offset, length});
    }
    m->locations[id] = std::move(loc);
  }
  return !c.Bad();
}

bool readIref(std::string_view p, Meta* m) {
  Cursor c(p);
  const uint32_t version = c.U8();
  c.U(3);
  if (c.Bad()) return false;
  const int idSize = version == 0 ? 2 : 4;
  bool bad = false;
  for (const Box& r : children(c.Rest(), &bad)) {
    if (r.type != "dimg") continue;
    Cursor i(r.payload);
    const uint32_t from = static_cast<uint32_t>(i.U(idSize));
    const uint32_t n = i.U16();
    std::vector<uint32_t>& to = m->tiles[from];
    for (uint32_t k = 0; k < n && !i.Bad(); ++k) to.push_back(static_cast<uint32_t>(i.U(idSize)));
    if (i.Bad()) return false;
  }
  return !bad;
}

bool readIprp(std::string_view p, Meta* m) {
  bool bad = false;
  std::vector<Box> properties;
  std::vector<Box> ipmas;
  for (const Box& b : children(p, &bad)) {
    if (b.type == "ipco") properties = children(b.payload, &bad);
    if (b.type == "ipma") ipmas.push_back(b);
  }
  for (const Box& b : ipmas) {
    Cursor c(b.payload);
    const uint32_t version = c.U8();
    const uint32_t flags = static_cast<uint32_t>(c.U(3));
    const uint32_t entries = c.U32();
    for (uint32_t e = 0; e < entries && !c.Bad(); ++e) {
      const uint32_t id = static_cast<uint32_t>(c.U(version < 1 ? 2 : 4));
      const uint32_t n = c.U8();
      for (uint32_t k = 0; k < n && !c.Bad(); ++k) {
        const uint32_t index = (flags & 1) != 0 ? (c.U16() & 0x7fff) : (c.U8() & 0x7f);
        if (index == 0 || index > properties.size() || properties[index - 1].type != "ispe") continue;
        Cursor s(properties[index - 1].payload);
        s.U32();  // version and flags
        const uint32_t w = s.U32(), h = s.U32();
        if (!s.Bad()) m->sizes[id] = Size{w, h};
      }
    }
    if (c.Bad()) bad = true;
  }
  return !bad;
}

// The data of an item, from the file or the idat box.
bool itemData(const Meta& m, uint32_t id, const ReadAt& read, uint64_t fileSize, std::string* out) {
  auto it = m.locations.find(id);
  if (it == m.locations.end()) return false;
  out->clear();
  for (const Extent& e : it->second.extents) {
    if (e.length > kMaxDerivedBytes - out->size()) return false;
    if (it->second.method == 1) {
      if (e.offset > m.idat.size() || e.length > m.idat.size() - e.offset) return false;
      out->append(m.idat.substr(e.offset, e.length));
    } else if (it->second.method == 0) {
      // A length of 0 means the rest of the file.
      const uint64_t n = e.length != 0 ? e.length : (e.offset < fileSize ? fileSize - e.offset : 0);
      if (n > kMaxDerivedBytes - out->size() || e.offset > fileSize || n > fileSize - e.offset) return false;
      std::string part;
      if (!read(e.offset, n, &part)) return false;
      out->append(part);
    } else {
      return false;
    }
  }
  return true;
}

// The sizes of the tiles of a derived item; false when one has none.
bool tileSizes(const Meta& m, const std::vector<uint32_t>& tiles, std::vector<Size>* out) {
  for (uint32_t t : tiles) {
    auto it = m.sizes.find(t);
    if (it == m.sizes.end()) return false;
    out->push_back(it->second);
  }
  return true;
}

// The canvas a derived image's description gives is the picture libheif allocates: it must be the
// size the item declares (its ispe, which the size checks before decoding read) and within the
// decoders' limit.
Error checkCanvas(int64_t w, int64_t h, const std::optional<Size>& declared) {
  if (declared && (declared->w != w || declared->h != h)) {
    return Error::New(fmt::format("heif: a derived image of {}x{} pixels declares {}x{}", w, h, declared->w, declared->h));
  }
  return CheckDecodeSize("heif", w, h);
}

Error checkOverlay(std::string_view data, const std::vector<Size>& tiles, const std::optional<Size>& declared) {
  Cursor c(data);
  c.U8();  // version
  const uint32_t flags = c.U8();
  const int field = (flags & 1) != 0 ? 4 : 2;
  for (int k = 0; k < 4; ++k) c.U16();  // fill colour
  const int64_t w = static_cast<int64_t>(c.U(field)), h = static_cast<int64_t>(c.U(field));
  if (c.Bad()) return errorCutShort;
  if (Error e = checkCanvas(w, h, declared)) return e;
  for (const Size& t : tiles) {
    const int64_t x = c.S(field), y = c.S(field);
    if (c.Bad()) return errorCutShort;
    if (x < 0 || y < 0 || x + t.w > w || y + t.h > h) {
      return Error::New("heif: an overlay places a tile outside its canvas");
    }
  }
  return c.Bad() ? errorCutShort : Error();
}

Error checkGrid(std::string_view data, const std::vector<Size>& tiles, const std::optional<Size>& declared) {
  Cursor c(data);
  c.U8();  // version
  const uint32_t flags = c.U8();
  const int64_t rows = c.U8() + 1, columns = c.U8() + 1;
  const int field = (flags & 1) != 0 ? 4 : 2;
  const int64_t w = static_cast<int64_t>(c.U(field)), h = static_cast<int64_t>(c.U(field));
  if (c.Bad()) return errorCutShort;
  if (Error e = checkCanvas(w, h, declared)) return e;
  if (static_cast<int64_t>(tiles.size()) != rows * columns) {
    return Error::New("heif: a grid has not as many tiles as rows and columns");
  }
  const Size first = tiles.front();
  const bool sameSize =
      std::all_of(tiles.begin(), tiles.end(), [&](const Size& t) { return t.w == first.w && t.h == first.h; });
  // The tiles cover the canvas, and none of them lies wholly beyond its right or bottom edge.
  const int64_t tw = first.w, th = first.h;
  if (!sameSize || tw == 0 || th == 0 || columns * tw < w || rows * th < h || (columns - 1) * tw >= w ||
      (rows - 1) * th >= h) {
    return Error::New("heif: a grid's tiles do not match its canvas");
  }
  return {};
}

}  // namespace

Error CheckDerivedImages(const ReadAt& read, uint64_t fileSize) {
  // The top-level boxes up to meta.
  std::string meta;
  for (uint64_t at = 0; at + 8 <= fileSize;) {
    std::string head;
    if (!read(at, std::min<uint64_t>(16, fileSize - at), &head) || head.size() < 8) return {};
    Cursor c(head);
    uint64_t size = c.U32();
    const std::string type = head.substr(4, 4);
    c.U32();
    uint64_t header = 8;
    if (size == 1) {
      size = c.U(8);
      header = 16;
    } else if (size == 0) {
      size = fileSize - at;
    }
    if (c.Bad() || size < header || size > fileSize - at) return {};  // libheif's to refuse
    if (type == "meta") {
      if (size - header > kMaxMetaBytes) return Error::New("heif: the meta box is too large");
      if (!read(at + header, size - header, &meta)) return {};
      break;
    }
    at += size;
  }
  if (meta.size() < 4) return {};

  Meta m;
  bool bad = false;
  const std::vector<Box> boxes = children(std::string_view(meta).substr(4), &bad);  // after version, flags
  for (const Box& b : boxes) {
    if (b.type == "idat") m.idat = b.payload;
  }
  for (const Box& b : boxes) {
    bool ok = true;
    if (b.type == "iinf") ok = readIinf(b.payload, &m);
    if (b.type == "iloc") ok = readIloc(b.payload, &m);
    if (b.type == "iref") ok = readIref(b.payload, &m);
    if (b.type == "iprp") ok = readIprp(b.payload, &m);
    bad = bad || !ok;
  }

  // The item types libheif 1.15 decodes. It asserts (ends the process) when a derived image
  // refers to an item of any other type.
  const auto isImage = [](const std::string& t) {
    return t == "av01" || t == "hvc1" || t == "grid" || t == "iovl" || t == "iden";
  };
  for (const auto& [id, type] : m.types) {
    if (type != "iovl" && type != "grid" && type != "iden") continue;
    if (bad) return Error::New("heif: the boxes of a derived image cannot be read");
    auto refs = m.tiles.find(id);
    if (refs == m.tiles.end() || refs->second.empty()) return Error::New("heif: a derived image has no tiles");
    for (uint32_t tile : refs->second) {
      auto t = m.types.find(tile);
      if (t == m.types.end() || !isImage(t->second)) {
        return Error::New("heif: a derived image is made of an item that is no image");
      }
    }
    if (type == "iden") continue;
    std::vector<Size> sizes;
    if (!tileSizes(m, refs->second, &sizes)) return Error::New("heif: a tile has no size");
    std::string data;
    if (!itemData(m, id, read, fileSize, &data)) return errorCutShort;
    std::optional<Size> declared;
    if (auto it = m.sizes.find(id); it != m.sizes.end()) declared = it->second;
    if (Error e = type == "iovl" ? checkOverlay(data, sizes, declared) : checkGrid(data, sizes, declared)) return e;
  }
  return {};
}

}  // namespace quorv::img
