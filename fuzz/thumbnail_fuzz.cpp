// Fuzz target: MakeThumbnail on arbitrary file contents (the input is written to a temporary file,
// as the image endpoint hands it a path). It must never crash or read out of bounds; a failure must
// carry a text; a picture that comes back must be consistent (its pixel buffer matches its size)
// and small: a PNG or GIF fits the 120 × 120 box, a JPEG stays within the thumbnail pixel limit
// (an embedded EXIF picture is returned at its own size).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/util/img/thumbnail.h"
#include "fuzz/readers.h"

using namespace quorv;

namespace {
std::string dir;
std::string file;

void cleanUp() {
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::silenceStdout();  // "decode failed" lines
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/thumbfuzz.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) abort();
  dir = tmpl;
  file = dir + "/image";
  std::atexit(cleanUp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);

  auto t = img::MakeThumbnail(file);
  if (!t) {
    if (t.error().Text().empty()) abort();
    return 0;
  }
  const img::Image& im = *t;
  if (im.width <= 0 || im.height <= 0 || im.channels < 1 || im.channels > 4) abort();
  if (im.pix.size() != static_cast<size_t>(im.width) * im.height * im.channels) abort();
  const bool jpeg = size >= 2 && data[0] == 0xff && data[1] == 0xd8;
  if (jpeg) {
    if (static_cast<int64_t>(im.width) * im.height > img::maxThumbnailMemorySize / 8) abort();
  } else if (im.width > img::thumbnailBoxSize || im.height > img::thumbnailBoxSize) {
    abort();
  }
  return 0;
}
