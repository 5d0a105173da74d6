// Fuzz target: EXIF Decode and JpegThumbnail on JPEG, TIFF and raw EXIF input, through whole and
// piecewise reads. A thumbnail that comes back must be a range of the decoded block.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exif/exif.h"
#include "fuzz/readers.h"

using namespace quorv;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::silenceStdout();
  return 0;
}

namespace {
void check(const exif::DecodeResult& r) {
  if (!r.x) {
    if (!r.err) abort();  // no Exif must come with a reason
    return;
  }
  auto t = r.x->JpegThumbnail();
  if (t && (t->size() > r.x->Raw.size() || r.x->Raw.find(*t) == std::string::npos)) abort();
  for (const auto& [name, tag] : r.x->main) (void)tag.Int64(0);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto whole = exif::Decode(in);
  check(whole);

  fuzzing::trickleReader pieces(in, in.substr(0, 8));
  auto split = exif::Decode(pieces);
  check(split);
  // How the bytes arrive must not change the outcome.
  if (whole.err.Text() != split.err.Text() || whole.x.has_value() != split.x.has_value()) abort();
  if (whole.x && whole.x->Raw != split.x->Raw) abort();
  return 0;
}
