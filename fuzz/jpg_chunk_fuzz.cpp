// Fuzz target: the JPEG segment parser. Whenever a parse succeeds, reassembly must give back the
// input byte for byte, whether the reader hands out whole reads or short pieces; inserting an APP1
// must add exactly that segment's bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/util/img/jpg_chunk.h"
#include "fuzz/readers.h"

using namespace quorv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::silenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);

  auto p = img::ParseJPGChunks(in);
  if (p) {
    auto out = p->Bytes();
    if (!out || *out != in) abort();
    for (const auto& c : p->Chunks) (void)c->String();
    (void)p->GetExif();
    auto [a, i] = p->GetFirstApp1();
    if (a) {
      auto q = img::ParseJPGChunks(in);
      if (!q) abort();
      size_t added = a->chunk()->Length();
      if (a->Key.size() + 1 + a->Value.size() <= 65533) {
        q->SetFirstApp1(*a);
        auto qb = q->Bytes();
        if (!qb || qb->size() != in.size() + added) abort();
      }
    }
  }

  // The same input through a reader of short pieces: a different split is allowed, loss is not.
  std::string pattern = in.substr(0, 8);
  auto t = img::ParseJPGChunksFromReader(std::make_unique<fuzzing::trickleReader>(in, pattern));
  if (t) {
    auto out = t->Bytes();
    if (!out || *out != in) abort();
  }
  return 0;
}
