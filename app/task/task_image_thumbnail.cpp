// The stored thumbnail of a task image: made once from the original picture, kept as a PNG in
// the cache directory's "thumbnail" folder under the cache name of the image's path, and served by
// path afterwards.
//
// That folder outlives the process and other programs may read it, so its layout does not change
// when the pictures do. A version file in it says which pictures the files there are; at start a
// missing or older version clears the folder's thumbnails (they are made again on request) before
// the current version is written.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "app/settings.h"
#include "app/task/task_image.h"
#include "app/util/cache_name.h"
#include "app/util/fileio.h"
#include "app/util/img/png.h"
#include "app/util/img/thumbnail.h"
#include "app/util/path.h"

namespace quorv::task {
namespace {

// The images whose stored thumbnail a request is making, so that one image's is made by one
// request at a time; the others wait for it here, holding no lock, and then take what it made. A
// request for an image under compression waits for that compression (it needs the picture as it
// was), while requests for other images go on.
struct Making {
  std::mutex mu;
  std::condition_variable done;
  std::unordered_set<const TaskImage*> images;
};
Making& making() {
  // Never destroyed: requests on other threads may still end while the process exits.
  static Making* const m = new Making();
  return *m;
}

// Held by a request from its mark until it has made the thumbnail or failed.
class MakingMark {
 public:
  explicit MakingMark(const TaskImage& image) : image_(image) {
    Making& m = making();
    std::unique_lock l(m.mu);
    m.done.wait(l, [&] { return !m.images.contains(&image_); });
    m.images.insert(&image_);
  }
  ~MakingMark() {
    Making& m = making();
    {
      std::lock_guard l(m.mu);
      m.images.erase(&image_);
    }
    m.done.notify_all();
  }
  MakingMark(const MakingMark&) = delete;
  MakingMark& operator=(const MakingMark&) = delete;

 private:
  const TaskImage& image_;
};

// Thumbnails of different images are made in parallel, one per logical processor at most:
// decoding a large PNG in full is costly, and the image endpoint may ask for many thumbnails at
// once. Taken under the image's lock, whose holder waits for nothing else.
class MakingSlot {
 public:
  MakingSlot() { slots().acquire(); }
  ~MakingSlot() { slots().release(); }
  MakingSlot(const MakingSlot&) = delete;
  MakingSlot& operator=(const MakingSlot&) = delete;

 private:
  static std::counting_semaphore<>& slots() {
    static auto* const s = new std::counting_semaphore<>(std::max(1u, std::thread::hardware_concurrency()));
    return *s;
  }
};

// Raised whenever the pictures made for the same source change. 2: turned by the EXIF orientation
// and converted to sRGB (those back-ends kept them in the sub-folder "v2"); 3: an embedded EXIF
// thumbnail only when it has the picture's shape, the box rounded to the nearest pixel; 4: an
// embedded thumbnail only when it looks like the picture, in its own colours rather than the
// picture's profile, large JPEGs scaled instead of refused, a WebP turned by its EXIF orientation.
constexpr int thumbnailVersion = 4;
// Starts with ".", which no cache name holds, so it is never taken for a thumbnail.
constexpr const char* thumbnailVersionFile = ".version";
// Where the back-ends of version 2 kept their files.
constexpr const char* thumbnailV2Dir = "v2";

// Whether a name is one that CacheName gives: the URL-safe Base64 alphabet with its padding, or
// "sha256-" and hexadecimal digits, which that alphabet covers as well.
bool isCacheName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// The version the folder's files were made by; 0 when the file is missing or unreadable.
int storedVersion(const std::string& dir) {
  auto text = util::ReadFile(util::JoinPath(dir, thumbnailVersionFile));
  if (!text) return 0;
  int v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  return ec == std::errc() ? v : 0;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::string ThumbnailDir() { return util::JoinPath(app::CacheDir, "thumbnail"); }

Error CleanStaleThumbnails() {
  const std::string dir = ThumbnailDir();
  if (storedVersion(dir) >= thumbnailVersion) return {};
  if (Error err = util::MkdirAll(dir)) return err;

  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return SysError("open", dir, errno);
  for (struct dirent* e; (e = ::readdir(d.get())) != nullptr;) {
    const std::string_view name = e->d_name;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string path = util::JoinPath(dir, std::string(name));
    if (S_ISDIR(st.st_mode)) {
      if (name != thumbnailV2Dir) continue;
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (ec) return Error::New("remove " + path + ": " + ec.message());
    } else if (S_ISREG(st.st_mode) && isCacheName(name)) {
      if (Error err = util::RemoveFile(path)) return err;
    }
  }
  // Written whole under another name first: a version file cut short by a crash must not pass
  // for a current one.
  const std::string version = util::JoinPath(dir, thumbnailVersionFile);
  const std::string tmp = version + ".tmp";
  if (Error err = util::WriteFile(tmp, std::to_string(thumbnailVersion) + "\n")) return err;
  return util::RenameFile(tmp, version);
}

Result<std::string> TaskImage::ThumbnailImagePath() {
  // A made thumbnail is handed out without waiting, even while the image is being compressed.
  if (std::string made = thumbnailPath(); !made.empty()) return made;

  MakingMark mark(*this);
  // Another request may have made it while this one waited for its mark. Making it again would
  // rewrite the file in place while that request's answer is still reading it, cutting it short.
  if (std::string made = thumbnailPath(); !made.empty()) return made;
  if (Error err = initThumbnailPath()) return Fail(err);
  return thumbnailPath();
}

Error TaskImage::initThumbnailPath() {
  std::scoped_lock lock(Mutex());
  MakingSlot slot;
  // The picture as it was before compression: the backup when compressed in place.
  auto thumb = img::MakeThumbnail(OriginalImagePath());
  if (!thumb) return thumb.error();
  auto png = img::PNGImageToBytes(*thumb);
  if (!png) return png.error();
  const std::string dir = ThumbnailDir();
  const std::string file = util::JoinPath(dir, util::CacheName(Path));
  if (Error err = util::MkdirAll(dir)) return err;
  if (Error err = util::WriteFile(file, *png)) return err;
  setThumbnailPath(file);
  return {};
}

}  // namespace quorv::task
