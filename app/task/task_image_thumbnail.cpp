// The stored thumbnail of a task image: made once from the original picture, kept as a PNG in
// the cache directory, and served by path afterwards.
//
// The files live in a sub-directory of "thumbnail" named by the version of the pictures made
// (thumbnailVersion). A file left by a back-end that made different pictures (before thumbnails
// were turned by their EXIF orientation and converted to sRGB) is in another directory, so it can
// never be taken for a current one, by this process or by anything that reads the cache.
#include <mutex>

#include "app/settings.h"
#include "app/task/task_image.h"
#include "app/util/cache_name.h"
#include "app/util/fileio.h"
#include "app/util/img/png.h"
#include "app/util/img/thumbnail.h"
#include "app/util/path.h"

namespace quorv::task {
namespace {

// Serialises the making of stored thumbnails across all images: decoding a large PNG in full is
// costly, and the image endpoint may ask for many thumbnails at once. Taken before an image lock.
std::mutex thumbnailLock;

// Raised whenever the pictures made for the same source change. "v2": turned by the EXIF
// orientation and converted to sRGB. (Unversioned files sit directly in "thumbnail"; their names are
// Base64 and a multiple of 4 characters long, so they can never be mistaken for this directory.)
constexpr const char* thumbnailVersion = "v2";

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
  const std::string dir = util::JoinPath(util::JoinPath(app::CacheDir, "thumbnail"), thumbnailVersion);
  const std::string file = util::JoinPath(dir, util::CacheName(Path));
  if (Error err = util::MkdirAll(dir)) return err;
  if (Error err = util::WriteFile(file, *png)) return err;
  setThumbnailPath(file);
  return {};
}

}  // namespace quorv::task
