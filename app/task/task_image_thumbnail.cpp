// The stored thumbnail of a task image: made once from the original picture, kept as a PNG in
// the cache directory, and served by path afterwards.
#include <mutex>

#include "app/settings.h"
#include "app/task/task_image.h"
#include "app/util/base64.h"
#include "app/util/fileio.h"
#include "app/util/img/png.h"
#include "app/util/img/thumbnail.h"
#include "app/util/path.h"

namespace quorv::task {
namespace {

// Serialises the making of stored thumbnails across all images: decoding a large PNG in full is
// costly, and the image endpoint may ask for many thumbnails at once. Taken before an image lock.
std::mutex thumbnailLock;

}  // namespace

Result<std::string> TaskImage::ThumbnailImagePath() {
  // A made thumbnail is handed out without waiting, even while the image is being compressed.
  if (std::string made = thumbnailPath(); !made.empty()) return made;

  std::scoped_lock lock(thumbnailLock);
  // Another request may have made it while this one waited for the lock. Making it again would
  // rewrite the file in place while that request's answer is still reading it, cutting it short.
  if (std::string made = thumbnailPath(); !made.empty()) return made;
  if (Error err = initThumbnailPath()) return Fail(err);
  return thumbnailPath();
}

Error TaskImage::initThumbnailPath() {
  std::scoped_lock lock(Mutex());
  // The picture as it was before compression: the backup when compressed in place.
  auto thumb = img::MakeThumbnail(OriginalImagePath());
  if (!thumb) return thumb.error();
  auto png = img::PNGImageToBytes(*thumb);
  if (!png) return png.error();
  const std::string dir = util::JoinPath(app::CacheDir, "thumbnail");
  const std::string file = util::JoinPath(dir, util::CacheName(Path));
  if (Error err = util::MkdirAll(dir)) return err;
  if (Error err = util::WriteFile(file, *png)) return err;
  setThumbnailPath(file);
  return {};
}

}  // namespace quorv::task
