/*
 * Walks a GIF's records with giflib to find the screen viewers show, without decoding pixels.
 * Extension and image-data blocks are read only to skip them. The first frame's extent grows the
 * shown size. Any frame past the logical screen sets framePast. A read error after opening ends
 * the walk and keeps what was found.
 */
#include "app/util/img/gif_screen.h"

#include <fcntl.h>
#include <gif_lib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace quorv::img {
namespace {

struct GifClose {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};

// Uses giflib's text for the code, or the bare number when giflib has none.
Error gifError(const std::string& path, int code) {
  const char* s = GifErrorString(code);
  return Error::New("gif " + path + ": " + (s != nullptr ? std::string(s) : "error " + std::to_string(code)));
}

}  // namespace

Result<GifScreen> ReadGifScreen(const std::string& path) {
  int err = 0;
  std::unique_ptr<GifFileType, GifClose> g(DGifOpenFileName(path.c_str(), &err));
  if (!g) return Fail(gifError(path, err));
  GifScreen s{.width = g->SWidth, .height = g->SHeight, .shownWidth = g->SWidth, .shownHeight = g->SHeight};
  bool first = true;
  for (;;) {
    GifRecordType rt = UNDEFINED_RECORD_TYPE;
    // A file cut short keeps the screen of the frames read so far, as a viewer shows them.
    if (DGifGetRecordType(g.get(), &rt) == GIF_ERROR || rt == TERMINATE_RECORD_TYPE) break;
    if (rt == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g.get(), &code, &ext) == GIF_ERROR) break;
      while (ext != nullptr) {
        // A failing sub-block read ends like a truncated file, keeping the screen read so far.
        if (DGifGetExtensionNext(g.get(), &ext) == GIF_ERROR) return s;
      }
      continue;
    }
    if (rt != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(g.get()) == GIF_ERROR) break;
    const GifImageDesc& d = g->Image;
    const int right = d.Left + d.Width;
    const int bottom = d.Top + d.Height;
    // On a 100x100 screen, a frame with Left 90 and Width 20 gives right 110, so framePast is set.
    if (right > s.width || bottom > s.height) s.framePast = true;
    // Only the first frame grows the shown size: 110 in that example, whatever later frames reach.
    if (first) {
      s.shownWidth = std::max(s.shownWidth, right);
      s.shownHeight = std::max(s.shownHeight, bottom);
      first = false;
    }
    int size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(g.get(), &size, &block) == GIF_ERROR) break;
    // The image data must be consumed before giflib can give the next record type.
    while (block != nullptr) {
      if (DGifGetCodeNext(g.get(), &block) == GIF_ERROR) return s;
    }
  }
  return s;
}

}  // namespace quorv::img
