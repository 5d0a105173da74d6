// Fuzz target: StripXMP and StripThumbnail on parsed segments. Bytes must still succeed afterwards,
// and every EXIF segment that was cut must be a block whose directories and values all lie inside
// it, with IFD0's link to IFD1 cleared. The check below walks the block on its own, independently of
// the stripping code's own safety test.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "app/util/img/jpg_chunk.h"
#include "fuzz/readers.h"
#include "tiff/tiff.h"

using namespace quorv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::silenceStdout();
  return 0;
}

namespace {

// True when IFD0 and every sub-IFD reached through the EXIF, GPS and Interoperability pointers, and
// every out-of-entry value in them, lie inside block.
bool selfContained(const std::string& block) {
  if (block.size() < 8) return false;
  auto o = block[0] == 'M' && block[1] == 'M' ? tiff::ByteOrder::BigEndian : tiff::ByteOrder::LittleEndian;
  auto size = static_cast<uint64_t>(block.size());
  std::vector<uint64_t> todo = {tiff::Get32(o, block.data() + 4)};
  std::set<uint64_t> seen;
  bool first = true;
  while (!todo.empty()) {
    uint64_t d = todo.back();
    todo.pop_back();
    if (!seen.insert(d).second) continue;
    if (d + 2 > size) return false;
    uint64_t n = tiff::Get16(o, block.data() + d);
    uint64_t end = d + 2 + 12 * n;
    if (end + 4 > size) return false;
    if (first && tiff::Get32(o, block.data() + end) != 0) return false;  // IFD0 must no longer link anywhere
    first = false;
    for (uint64_t i = 0; i < n; i++) {
      const char* e = block.data() + d + 2 + 12 * i;
      uint16_t id = tiff::Get16(o, e), type = tiff::Get16(o, e + 2);
      uint64_t len = tiff::typeSize(type) * uint64_t{tiff::Get32(o, e + 4)};
      if (len > 4 && tiff::Get32(o, e + 8) + len > size) return false;
      bool pointer = id == 0x8769 || id == 0x8825 || id == 0xA005;
      if (pointer && (type == tiff::DTLong || type == tiff::DTShort) && len > 0 && len <= 4) {
        todo.push_back(type == tiff::DTLong ? tiff::Get32(o, e + 8) : tiff::Get16(o, e + 8));
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto p = img::ParseJPGChunks(in);
  if (!p) return 0;
  std::vector<std::pair<img::JPGChunkPtr, std::string>> before;
  for (const auto& c : p->Chunks) before.emplace_back(c, c->data);

  p->StripXMP();
  Error err = p->StripThumbnail();
  auto out = p->Bytes();
  if (!out) abort();

  for (const auto& [c, old] : before) {
    if (c->data == old) continue;
    // Only a cut EXIF segment may change: shorter and self-contained. (An error from a later segment
    // leaves the segments already cut as they are.)
    auto a = c->App1();
    if (!a || a->Key != "Exif" || c->data.size() >= old.size() || c->data.size() < 14) abort();
    if (c->length.size() != 2 || c->Length() != c->data.size() + 4) abort();
    if (!selfContained(c->data.substr(6))) abort();
  }

  // A second run changes nothing more.
  std::string again = p->Data();
  if (p->StripThumbnail() && !err) abort();
  if (p->Data() != again) abort();
  return 0;
}
